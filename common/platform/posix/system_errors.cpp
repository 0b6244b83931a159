/*
 * On POSIX the system category's codes are errno values, so both categories reach std::errc by a
 * cast. EDQUOT is the one code given its own reason.
 */
#include <cerrno>

#include "common/platform/os_error.hpp"
#include "common/platform/system_errors.hpp"

namespace kqz::platform {

std::error_code LastError() {
    // Reads errno, so it must be called right after the failing call, before anything that could
    // change errno.
    return {errno, std::generic_category()};
}

std::optional<std::errc> SystemErrorAsErrc(int value) {
    return static_cast<std::errc>(value);  // the system's codes are errno's
}

const char* ReasonOnlyThisSystemHas(const std::error_code& error) {
    const bool isErrno =
        error.category() == std::generic_category() || error.category() == std::system_category();
    if (isErrno && error.value() == EDQUOT) {
        return "cota de disco esgotada";
    }
    return nullptr;
}

}  // namespace kqz::platform
