// The program's texts in the user's language: gettext's `_()`, `N_()`,
// `C_()` and `ngettext`, and formatting helpers for texts with `{}`
// placeholders. A translation whose placeholders do not fit its arguments
// falls back to the English text instead of throwing from a handler.
#pragma once

#include "config.h"

#include <glib/gi18n.h>

#include <cstdint>
#include <format>
#include <string>

namespace murmel {

// Binds the catalogue: from MURMEL_GUI_LOCALEDIR when set (a build tree's
// catalogues, for the tests and the demo), else from the installed locale
// directory. Also makes the user's locale the C++ global one, so that a
// translation can ask for the locale's decimal comma ("{:.1Lf}"). The
// locale is the one `locale` names; empty, the user's, from the environment.
void set_up_translation(const char* locale = "");

// A count as the user's language writes it: "3,412" in English, "3.412" in
// German, "3 412" (a narrow no-break space) in French. The C locale groups
// nothing, so there it gets English's form.
std::string format_count(std::uint64_t count);

namespace translation_detail {

template<typename... Args>
std::string format_or_english(const char* translated, const char* english, const Args&... args)
{
    try {
        return std::vformat(translated, std::make_format_args(args...));
    } catch (const std::format_error&) {
        return std::vformat(english, std::make_format_args(args...));
    }
}

}  // namespace translation_detail

template<typename... Args>
std::string translated_format(const char* english, const Args&... args)
{
    return translation_detail::format_or_english(g_dgettext(GETTEXT_PACKAGE, english), english, args...);
}

// For an English text that means more than one thing ("{}s" as a duration).
template<typename... Args>
std::string translated_format_in(const char* context, const char* english, const Args&... args)
{
    return translation_detail::format_or_english(g_dpgettext2(GETTEXT_PACKAGE, context, english), english, args...);
}

// Counts: the translation picks the plural form for `count`.
template<typename... Args>
std::string translated_plural_format(const char* singular, const char* plural, unsigned long count,
                                     const Args&... args)
{
    return translation_detail::format_or_english(g_dngettext(GETTEXT_PACKAGE, singular, plural, count),
                                                 count == 1 ? singular : plural, args...);
}

}  // namespace murmel
