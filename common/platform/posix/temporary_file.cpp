/*
 * Backs TemporaryFile with a descriptor from mkostemp whose name is removed at once, so only the
 * descriptor reaches the data. Append writes at the descriptor's offset, which starts at the end
 * of the new file. ReadAt uses pread, which leaves that offset alone, so reads and appends can
 * interleave.
 */
#include "common/platform/temporary_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/platform/os_error.hpp"

namespace kqz::platform {

void TemporaryFile::CloseSystemHandle(std::intptr_t handle) noexcept {
    ::close(static_cast<int>(handle));
}

std::error_code TemporaryFile::Create(const std::filesystem::path& folder) {
    // Closing first means a second Create drops the earlier file.
    Close();
    std::string pattern = ((folder.empty() ? TemporaryFolder() : folder) / "kqz-resposta-XXXXXX").string();
    // mkostemp replaces the XXXXXX in pattern in place, which is why pattern is a mutable string.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        return LastError();
    }
    ::unlink(pattern.c_str());  // gone when closed, whatever happens
    handle_ = fd;
    return {};
}

std::error_code TemporaryFile::Append(const char* bytes, std::size_t n) {
    while (n != 0) {
        const ssize_t w = ::write(static_cast<int>(handle_), bytes, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes is reported as EIO rather than retried forever. Partial writes
        // advance bytes and n until n reaches zero.
        if (w <= 0) {
            return w < 0 ? LastError() : ErrnoError(EIO);
        }
        bytes += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

std::error_code TemporaryFile::ReadAt(std::uint64_t offset, char* out, std::size_t n) const {
    std::size_t got = 0;
    while (got < n) {
        // Each retry continues where the last read stopped: for offset 100 with 40 bytes got, it
        // reads from 140.
        const ssize_t r =
            ::pread(static_cast<int>(handle_), out + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        // A read returning 0 means the file ended before n bytes, reported as EIO.
        if (r <= 0) {
            return r < 0 ? LastError() : ErrnoError(EIO);
        }
        got += static_cast<std::size_t>(r);
    }
    return {};
}

std::filesystem::path TemporaryFolder() {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    // When the standard library cannot name a temporary folder, /tmp is used.
    return ec ? std::filesystem::path("/tmp") : dir;
}

}  // namespace kqz::platform
