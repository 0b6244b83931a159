/*
 * Looks up the decimal and thousands separators of a named locale, or of the user's regional
 * settings, through the Windows locale API and returns them as UTF-8. A POSIX-style name is first
 * cut to its language and region and rewritten as a Windows locale tag.
 */
#include "common/platform/locale.hpp"

#include <windows.h>

#include "common/platform/windows/wide.hpp"

namespace kqz::platform {
namespace {

std::optional<std::string> Info(const wchar_t* locale, LCTYPE what) {
    // Sixteen wide characters including the terminating NUL; a longer value makes GetLocaleInfoEx
    // fail, which gives nullopt.
    wchar_t buffer[16] = {};
    if (::GetLocaleInfoEx(locale, what, buffer, 16) == 0) {
        return std::nullopt;
    }
    return Utf8FromWide(buffer);
}

std::optional<NumberSeparators> SeparatorsOf(const wchar_t* locale) {
    auto decimal = Info(locale, LOCALE_SDECIMAL);
    auto thousands = Info(locale, LOCALE_STHOUSAND);
    if (!decimal || !thousands) {
        return std::nullopt;
    }
    return NumberSeparators{*decimal, *thousands};
}

}  // namespace

std::optional<NumberSeparators> SeparatorsOfLocale(const std::string& name) {
    // "pt_BR.UTF-8" is "pt-BR" to Windows.
    std::string tag = name.substr(0, name.find_first_of(".@"));
    for (char& c : tag) {
        if (c == '_') {
            c = '-';
        }
    }
    const std::wstring wide = WideFromUtf8(tag);
    if (wide.empty() || ::IsValidLocaleName(wide.c_str()) == 0) {
        return std::nullopt;
    }
    return SeparatorsOf(wide.c_str());
}

std::optional<NumberSeparators> UserRegionalSeparators() {
    return SeparatorsOf(LOCALE_NAME_USER_DEFAULT);
}

}  // namespace kqz::platform
