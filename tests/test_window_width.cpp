// The default window width from MURMEL_GUI_SNAPSHOT_WIDTH: only a whole
// signed 32-bit number that GTK accepts as a width is taken; everything else
// gives 880.
#include "main_width.hh"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

using namespace murmel;

namespace {

struct WidthCase {
    std::optional<std::string_view> setting;
    int width;
};

TEST(WindowWidth, FromSetting)
{
    const WidthCase cases[] = {
        {std::nullopt, 880},
        {"1200", 1200},
        {"+1200", 1200},
        {"0640", 640},
        {"0", 0},
        {"-1", -1},                   // GTK's "no default width"
        {"2147483647", 2147483647},
        {"", 880},
        {"+", 880},
        {"-", 880},
        {"12a0", 880},
        {"1200px", 880},
        {" 1200", 880},
        {"1200 ", 880},
        {"++1200", 880},
        {"+-1200", 880},
        {"1_200", 880},
        {"1e3", 880},
        {"2147483648", 880},          // one beyond the 32-bit range
        {"99999999999999999999", 880},
        {"-2147483649", 880},
        {"-2", 880},                  // GTK refuses widths below -1
        {"-2147483648", 880},
        {"\xd9\xa1\xd9\xa2", 880},    // Arabic-Indic digits are not ASCII digits
        {"\xff" "1200", 880},         // not valid UTF-8
    };
    for (const WidthCase& c : cases) {
        SCOPED_TRACE(c.setting ? "\"" + std::string{*c.setting} + "\"" : std::string{"absent"});
        EXPECT_EQ(window_width_from_setting(c.setting), c.width);
    }
}

}  // namespace
