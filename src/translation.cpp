#include "translation.hh"

#include <climits>
#include <clocale>
#include <locale>
#include <stdexcept>

#include <langinfo.h>

namespace murmel {

void set_up_translation(const char* locale)
{
    std::setlocale(LC_ALL, locale);
    const char* build_catalogues = g_getenv("MURMEL_GUI_LOCALEDIR");
    bindtextdomain(GETTEXT_PACKAGE, build_catalogues != nullptr && *build_catalogues != '\0' ? build_catalogues
                                                                                              : LOCALEDIR);
    bind_textdomain_codeset(GETTEXT_PACKAGE, "UTF-8");
    textdomain(GETTEXT_PACKAGE);
    try {
        std::locale::global(std::locale(locale));
    } catch (const std::runtime_error&) {
        // A locale the C library does not know: numbers keep the C locale's form.
    }
}

std::string format_count(std::uint64_t count)
{
    const std::string digits = std::to_string(count);
    // nl_langinfo, unlike localeconv, may be called from the export's
    // worker thread. The separator is a whole string: several bytes in
    // UTF-8 for most spaces.
    const char* separator = nl_langinfo(THOUSEP);
    const char* grouping = nl_langinfo(GROUPING);
    if (separator == nullptr || *separator == '\0') {
        separator = ",";
        grouping = "\3";
    }
    // Group sizes from the right; the last one repeats, and CHAR_MAX (or
    // none at all) leaves the remaining digits whole.
    std::string grouped;
    std::size_t left = digits.size();
    std::size_t group = 0;
    while (left > 0) {
        if (grouping != nullptr && *grouping != '\0') {
            const auto size = static_cast<unsigned char>(*grouping);
            group = size >= CHAR_MAX ? 0 : size;
        }
        if (group == 0 || group >= left)
            break;
        grouped.insert(0, digits, left - group, group);
        grouped.insert(0, separator);
        left -= group;
        if (grouping != nullptr && *grouping != '\0' && grouping[1] != '\0')
            ++grouping;
    }
    grouped.insert(0, digits, 0, left);
    return grouped;
}

}  // namespace murmel
