/*
 * Windows versions of the console hooks. Arguments are rebuilt as UTF-8 from the wide command
 * line. The console's input and output code pages are set to UTF-8. Standard output can be
 * switched to binary mode.
 */
#include "common/platform/console.hpp"

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>

#include <cstdio>

#include "common/platform/windows/wide.hpp"

namespace kqz::platform {

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    // When the wide parse fails or counts differently from argc, the narrow argv is used as it is.
    if (wide == nullptr || count != argc) {
        if (wide != nullptr) {
            ::LocalFree(static_cast<HLOCAL>(wide));
        }
        return {argv, argv + argc};
    }
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        args.push_back(Utf8FromWide(wide[i]));
    }
    ::LocalFree(static_cast<HLOCAL>(wide));
    return args;
}

void UseUtf8Console() {
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleCP(CP_UTF8);
}

void BinaryStandardOutput() {
    // Flushing first writes out text buffered under the old mode before the mode changes.
    std::fflush(stdout);
    ::_setmode(::_fileno(stdout), _O_BINARY);
}

void SetEnvironment(const std::string& name, const std::string& value) {
    ::_putenv_s(name.c_str(), value.c_str());
}

// On Windows this always answers true.
bool TrustSystemCertificateStore() {
    return true;
}

}  // namespace kqz::platform
