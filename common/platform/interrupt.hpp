#pragma once

// The user's request to stop a console program: Ctrl-C (and SIGTERM on
// Linux; Ctrl-Break and closing the console on Windows).

#include <string_view>

namespace kqz::platform {

// Calls `handler` on each request until RestoreInterruptHandlers. On Linux it
// runs inside a signal handler: it may only touch lock-free atomics and call
// WriteToStandardError and ExitAtOnce. Returning from it lets the program go
// on.
void OnInterrupt(void (*handler)());

// Puts back what handled the requests before OnInterrupt.
void RestoreInterruptHandlers();

// Writes `text` to standard error without buffering or allocation.
void WriteToStandardError(std::string_view text);

// Ends the process at once with `code`, running no destructors.
[[noreturn]] void ExitAtOnce(int code);

}  // namespace kqz::platform
