#include "translation.hh"

#include <clocale>
#include <locale>
#include <stdexcept>

namespace murmel {

void set_up_translation()
{
    std::setlocale(LC_ALL, "");
    const char* build_catalogues = g_getenv("MURMEL_GUI_LOCALEDIR");
    bindtextdomain(GETTEXT_PACKAGE, build_catalogues != nullptr && *build_catalogues != '\0' ? build_catalogues
                                                                                              : LOCALEDIR);
    bind_textdomain_codeset(GETTEXT_PACKAGE, "UTF-8");
    textdomain(GETTEXT_PACKAGE);
    try {
        std::locale::global(std::locale(""));
    } catch (const std::runtime_error&) {
        // A locale the C library does not know: numbers keep the C locale's form.
    }
}

}  // namespace murmel
