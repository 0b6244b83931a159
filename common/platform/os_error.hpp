#pragma once

// The operating system's reasons for a failure, in Portuguese whatever the
// machine's language: messages shown to the user put them between
// parentheses after what failed ("não foi possível criar o arquivo (disco
// cheio)").

#include <string>
#include <system_error>

namespace kqz::platform {

// The error of the last system call that failed on this thread (errno; on
// Windows, GetLastError for the calls of the Windows API).
std::error_code LastError();

// The error number of the C library (errno) as an error code.
std::error_code ErrnoError(int errnoValue);

// A short Portuguese reason for `error`: from the C library's numbers
// (generic category), from the system's own (system category: errno on
// Linux, the Windows API's codes on Windows) or, for any other category, its
// number. Never empty.
std::string Reason(const std::error_code& error);

}  // namespace kqz::platform
