/*
 * Reads a whole file into a byte string and reports which step failed as a ReadFailure, with the
 * system error where there is one. Folders and handles that are not disk files are refused before
 * any read. The size taken at open only presizes the buffer, and reading goes on until ReadFile
 * returns zero bytes.
 */
#include "common/platform/read_file.hpp"

#include <windows.h>

#include "common/platform/os_error.hpp"

namespace kqz::platform {

ReadFailure ReadWholeFile(const std::filesystem::path& path, std::string& bytes) {
    using Step = ReadFailure::Step;
    bytes.clear();
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return {Step::kFolder, {}};
    }
    // Others may read and even replace the file while it is read, as on Linux.
    HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return {Step::kOpen, LastError()};
    }
    if (::GetFileType(file) != FILE_TYPE_DISK) {
        ::CloseHandle(file);
        return {Step::kNotRegular, {}};
    }
    LARGE_INTEGER size{};
    // If the size cannot be read, the buffer stays empty and the loop grows it 4096 bytes at a
    // time.
    if (::GetFileSizeEx(file, &size) != 0 && size.QuadPart > 0) {
        bytes.resize(static_cast<std::size_t>(size.QuadPart));
    }
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            bytes.resize(bytes.size() + 4096);  // the file may have grown
        }
        const std::size_t room = bytes.size() - done;
        // ReadFile takes a 32-bit count, so each call asks for at most 1 GiB.
        const DWORD ask = room > 0x40000000U ? 0x40000000U : static_cast<DWORD>(room);
        DWORD got = 0;
        if (::ReadFile(file, bytes.data() + done, ask, &got, nullptr) == 0) {
            const std::error_code error = LastError();
            ::CloseHandle(file);
            bytes.clear();
            return {Step::kRead, error};
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    ::CloseHandle(file);
    // Drops the unfilled tail left by the presize or by the last 4096-byte growth.
    bytes.resize(done);
    return {};
}

}  // namespace kqz::platform
