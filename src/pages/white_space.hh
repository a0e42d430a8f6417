// Unicode white space, for the texts people type into the pages' fields.
#pragma once

#include <glib.h>

#include <string_view>

namespace murmel {

// Exactly Unicode's White_Space set: the space, line and paragraph
// separators, the ASCII controls tab to carriage return, and NEL.
bool is_white_space(gunichar character);

// `text` (UTF-8) without white space at either end. Text that is not
// valid UTF-8 is trimmed up to its first invalid byte from either side.
std::string_view trim_white_space(std::string_view text);

}  // namespace murmel
