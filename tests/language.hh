// The program's translation set up under one locale for a scope, and under
// the C locale again after it. The locale is named to the program, not put
// into the environment, which other threads may be reading.
#pragma once

#include "translation.hh"

namespace murmel::testing_support {

class Language {
public:
    explicit Language(const char* locale) { set_up_translation(locale); }
    ~Language() { set_up_translation("C.UTF-8"); }
    Language(const Language&) = delete;
    Language& operator=(const Language&) = delete;
};

}  // namespace murmel::testing_support
