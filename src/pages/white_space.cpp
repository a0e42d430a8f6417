#include "white_space.hh"

namespace murmel {

namespace {

// Whether a white-space character starts at `position`; its length in
// bytes goes to `length`. Bytes that are not UTF-8 are no white space.
bool white_space_at(std::string_view text, std::size_t position, std::size_t& length)
{
    const char* start = text.data() + position;
    const gssize available = static_cast<gssize>(text.size() - position);
    gunichar character = g_utf8_get_char_validated(start, available);
    if (character == static_cast<gunichar>(-1) || character == static_cast<gunichar>(-2))
        return false;
    length = static_cast<std::size_t>(g_utf8_next_char(start) - start);
    return is_white_space(character);
}

}  // namespace

bool is_white_space(gunichar c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
           || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
           || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t length = 0;
    while (begin < text.size() && white_space_at(text, begin, length))
        begin += length;

    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the first byte of the last code point.
        std::size_t last = end - 1;
        while (last > begin && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80)
            --last;
        if (!white_space_at(text.substr(0, end), last, length) || last + length != end)
            break;
        end = last;
    }
    return text.substr(begin, end - begin);
}

}  // namespace murmel
