// The main window's default size. The width can be chosen through the
// environment (MURMEL_GUI_SNAPSHOT_WIDTH), mostly for screenshots at a
// given size; the height is fixed.
#pragma once

#include <optional>
#include <string_view>

namespace murmel {

inline constexpr int DEFAULT_WINDOW_WIDTH = 880;
inline constexpr int DEFAULT_WINDOW_HEIGHT = 700;

// The width for the raw text of the setting, or DEFAULT_WINDOW_WIDTH when it
// is absent or not a whole signed 32-bit decimal number (an optional single
// "+" or "-", then ASCII digits and nothing else). -1 passes through: for
// GTK it means "no default width". Anything below -1 is not a size GTK
// accepts, so it falls back to the default as well.
int window_width_from_setting(std::optional<std::string_view> setting);

}  // namespace murmel
