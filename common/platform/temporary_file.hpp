#pragma once

// A scratch file for data too large to keep in memory: it has no name anyone
// can open, it is gone when closed or when the process dies, and it is read
// back by offset.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace kqz::platform {

class TemporaryFile {
  public:
    TemporaryFile() = default;
    ~TemporaryFile();
    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&& other) noexcept;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Creates the file in `folder` (the system's temporary folder when empty).
    std::error_code Create(const std::filesystem::path& folder);
    bool IsOpen() const;

    // Appends `n` bytes at the end.
    std::error_code Append(const char* bytes, std::size_t n);
    // Reads exactly `n` bytes from `offset` into `out`.
    std::error_code ReadAt(std::uint64_t offset, char* out, std::size_t n) const;

  private:
    void Close() noexcept;
    static void CloseSystemHandle(std::intptr_t handle) noexcept;
    std::intptr_t handle_ = -1;  // a descriptor, or a HANDLE on Windows
};

// The folder Create uses when given none.
std::filesystem::path TemporaryFolder();

}  // namespace kqz::platform
