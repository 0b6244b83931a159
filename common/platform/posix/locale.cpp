/*
 * Reads number separators through a locale object made for the numeric category only, so the
 * process's current locale is left untouched.
 */
#include "common/platform/locale.hpp"

#include <langinfo.h>
#include <locale.h>

namespace kqz::platform {

std::optional<NumberSeparators> SeparatorsOfLocale(const std::string& name) {
    locale_t loc = newlocale(LC_NUMERIC_MASK, name.c_str(), static_cast<locale_t>(nullptr));
    if (loc == static_cast<locale_t>(nullptr)) {
        return std::nullopt;
    }
    const char* radix = nl_langinfo_l(RADIXCHAR, loc);
    const char* thousands = nl_langinfo_l(THOUSEP, loc);
    // The texts are copied into strings before freelocale, because nl_langinfo_l's results belong
    // to loc.
    NumberSeparators separators{radix != nullptr ? radix : "", thousands != nullptr ? thousands : ""};
    freelocale(loc);
    return separators;
}

std::optional<NumberSeparators> UserRegionalSeparators() {
    return std::nullopt;  // the environment names the user's locale here
}

}  // namespace kqz::platform
