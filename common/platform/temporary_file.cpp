/*
 * Platform-independent ownership of the handle: -1 marks no file. A move hands the handle over and
 * leaves the source at -1. Close releases an owned handle through the platform's CloseSystemHandle
 * and then resets it to -1.
 */
#include "common/platform/temporary_file.hpp"

#include <utility>

namespace kqz::platform {

TemporaryFile::~TemporaryFile() {
    Close();
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
    // Without this guard, a self-move would close the handle it then keeps.
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

bool TemporaryFile::IsOpen() const {
    return handle_ != -1;
}

void TemporaryFile::Close() noexcept {
    if (handle_ != -1) {
        CloseSystemHandle(handle_);
        handle_ = -1;
    }
}

}  // namespace kqz::platform
