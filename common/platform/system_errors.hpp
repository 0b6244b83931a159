#pragma once

// Inside the platform library: what Reason() needs of each system.

#include <optional>
#include <system_error>

namespace kqz::platform {

// The portable condition of one of the system's own error codes (the
// system category), where there is one.
std::optional<std::errc> SystemErrorAsErrc(int value);

// The reason for codes that only this system has (a disk quota, a file
// locked by another program...), or nullptr.
const char* ReasonOnlyThisSystemHas(const std::error_code& error);

}  // namespace kqz::platform
