/*
 * Windows side of TemporaryFile: a scratch file created under a unique name, opened for exclusive
 * read and write, and deleted by the system when its handle is closed. The handle is kept as an
 * integer in handle_ and turned back into a HANDLE for each call. Data is appended at the end and
 * read back at explicit offsets, so neither depends on a shared file position.
 */
#include "common/platform/temporary_file.hpp"

#include <windows.h>

#include <atomic>
#include <string>

#include "common/platform/os_error.hpp"

namespace kqz::platform {
namespace {

HANDLE AsHandle(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);  // NOLINT(performance-no-int-to-ptr): a HANDLE kept as an integer
}

}  // namespace

void TemporaryFile::CloseSystemHandle(std::intptr_t handle) noexcept {
    ::CloseHandle(AsHandle(handle));  // FILE_FLAG_DELETE_ON_CLOSE removes the file
}

std::error_code TemporaryFile::Create(const std::filesystem::path& folder) {
    // Releases any file already held before a new one is made.
    Close();
    // Shared by every TemporaryFile in the process, so two creations within the same tick still
    // get different names.
    static std::atomic<unsigned> sequence{0};
    const std::filesystem::path dir = folder.empty() ? TemporaryFolder() : folder;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path name =
            dir /
            (L"kqz-resposta-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
             std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(sequence.fetch_add(1)) + L".tmp");
        // CREATE_NEW fails with ERROR_FILE_EXISTS on a name clash instead of opening the existing
        // file, and share mode 0 keeps other opens out while the handle lives.
        HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            handle_ = reinterpret_cast<std::intptr_t>(h);
            return {};
        }
        if (::GetLastError() != ERROR_FILE_EXISTS) {
            return LastError();
        }
    }
    // After 100 clashes in a row, the clash itself is reported.
    return {ERROR_FILE_EXISTS, std::system_category()};
}

std::error_code TemporaryFile::Append(const char* bytes, std::size_t n) {
    // Every write goes to the end, whatever ReadAt did to the file position.
    while (n != 0) {
        const DWORD ask = n > 0x40000000U ? 0x40000000U : static_cast<DWORD>(n);
        OVERLAPPED at{};
        // An offset of all ones in both halves tells WriteFile to write at the current end of the
        // file.
        at.Offset = 0xFFFFFFFFU;
        at.OffsetHigh = 0xFFFFFFFFU;
        DWORD done = 0;
        if (::WriteFile(AsHandle(handle_), bytes, ask, &done, &at) == 0) {
            return LastError();
        }
        if (done == 0) {
            return {ERROR_WRITE_FAULT, std::system_category()};
        }
        bytes += done;
        n -= done;
    }
    return {};
}

std::error_code TemporaryFile::ReadAt(std::uint64_t offset, char* out, std::size_t n) const {
    std::size_t got = 0;
    while (got < n) {
        const std::uint64_t from = offset + got;
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(from & 0xFFFFFFFFU);
        at.OffsetHigh = static_cast<DWORD>(from >> 32);
        const std::size_t left = n - got;
        const DWORD ask = left > 0x40000000U ? 0x40000000U : static_cast<DWORD>(left);
        DWORD done = 0;
        if (::ReadFile(AsHandle(handle_), out + got, ask, &done, &at) == 0) {
            return LastError();
        }
        // Zero bytes read at an offset means the file ends before offset + n.
        if (done == 0) {
            return {ERROR_HANDLE_EOF, std::system_category()};
        }
        got += done;
    }
    return {};
}

std::filesystem::path TemporaryFolder() {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path(L"C:\\Windows\\Temp") : dir;
}

}  // namespace kqz::platform
