// The program's translation set up under one locale for a scope, and under
// the C locale again after it.
#pragma once

#include "test_support.hh"
#include "translation.hh"

#include <glib.h>

namespace murmel::testing_support {

class Language {
public:
    explicit Language(const char* locale) : locale_{"LC_ALL", locale} { set_up_translation(); }
    ~Language()
    {
        g_setenv("LC_ALL", "C.UTF-8", TRUE);
        set_up_translation();
    }
    Language(const Language&) = delete;
    Language& operator=(const Language&) = delete;

private:
    ScopedEnvironment locale_;
};

}  // namespace murmel::testing_support
