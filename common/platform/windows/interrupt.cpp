/*
 * Routes console Ctrl+C, Ctrl+Break and close events to one process-wide handler function, kept in
 * an atomic because the system calls the console callback on a thread of its own. OnInterrupt
 * stores the handler before registering the callback, and RestoreInterruptHandlers unregisters the
 * callback before clearing the handler.
 */
#include "common/platform/interrupt.hpp"

#include <windows.h>

#include <atomic>

namespace kqz::platform {
namespace {

std::atomic<void (*)()> current{nullptr};

// Runs on a thread of its own that the system starts for each request.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            // With no handler stored, returning FALSE passes the event on to the next handler in
            // the chain, which by default ends the process.
            if (auto* handler = current.load()) {
                handler();
                return TRUE;
            }
            return FALSE;
        default:
            return FALSE;
    }
}

}  // namespace

void OnInterrupt(void (*handler)()) {
    current.store(handler);
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void RestoreInterruptHandlers() {
    ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    current.store(nullptr);
}

void WriteToStandardError(std::string_view text) {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
                nullptr);
}

void ExitAtOnce(int code) {
    ::ExitProcess(static_cast<UINT>(code));
}

}  // namespace kqz::platform
