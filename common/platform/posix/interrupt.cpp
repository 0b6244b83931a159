/*
 * Sends SIGINT and SIGTERM to one handler held in an atomic, and keeps the previous actions so
 * RestoreInterruptHandlers can put them back. The saved actions are filled only by OnInterrupt.
 */
#include "common/platform/interrupt.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace kqz::platform {
namespace {

// An atomic, so the signal handler reads it without a lock.
std::atomic<void (*)()> current{nullptr};
struct sigaction previousInt {};
struct sigaction previousTerm {};

void OnSignal(int) {
    if (auto* handler = current.load()) {
        handler();
    }
}

}  // namespace

void OnInterrupt(void (*handler)()) {
    current.store(handler);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // A system call interrupted by the signal resumes instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &previousInt);
    sigaction(SIGTERM, &action, &previousTerm);
}

void RestoreInterruptHandlers() {
    sigaction(SIGINT, &previousInt, nullptr);
    sigaction(SIGTERM, &previousTerm, nullptr);
    current.store(nullptr);
}

// A direct write to the descriptor, usable from a signal handler; its result is ignored.
void WriteToStandardError(std::string_view text) {
    (void)!::write(STDERR_FILENO, text.data(), text.size());
}

void ExitAtOnce(int code) {
    ::_exit(code);
}

}  // namespace kqz::platform
