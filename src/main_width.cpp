/*
 * Turns the raw width setting into a window width. It reads the text as a strict signed decimal,
 * then keeps only -1 and widths of zero or more.
 */
#include "main_width.hh"

#include <cstdint>
#include <limits>

namespace murmel {

namespace {

std::optional<int32_t> parse_int32(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;

    // Accumulate towards the sign's side so that INT32_MIN fits.
    constexpr int64_t lowest = std::numeric_limits<int32_t>::min();
    constexpr int64_t highest = std::numeric_limits<int32_t>::max();
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (negative ? -(c - '0') : (c - '0'));
        // The check runs after every digit, so a long run of digits stops at the first one past
        // the int32 range, well before int64 could overflow.
        if (value < lowest || value > highest)
            return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

}  // namespace

int window_width_from_setting(std::optional<std::string_view> setting)
{
    if (!setting)
        return DEFAULT_WINDOW_WIDTH;
    std::optional<int32_t> width = parse_int32(*setting);
    // Example: "-5" parses but falls back to 880, while "-1" and "0" pass through unchanged.
    if (!width || *width < -1)
        return DEFAULT_WINDOW_WIDTH;
    return *width;
}

}  // namespace murmel
