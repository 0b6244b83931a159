/*
 * POSIX versions of the console hooks: arguments are copied unchanged from argv, and the console
 * setup calls do nothing here.
 */
#include "common/platform/console.hpp"

#include <stdlib.h>

namespace kqz::platform {

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
    return {argv, argv + argc};
}

void UseUtf8Console() {}

void BinaryStandardOutput() {}

void SetEnvironment(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

// On POSIX this always answers false.
bool TrustSystemCertificateStore() {
    return false;
}

}  // namespace kqz::platform
