#include "common/platform/atomic_write.hpp"

// The new content goes to a new file of a temporary name in the same folder
// (".<name>.<pid>.<n>.tmp", created only where no file has that name, so
// never through a link), which then replaces the name with
// MoveFileExW(MOVEFILE_REPLACE_EXISTING): the name changes hands in one step
// on NTFS, and a link under the name is replaced, not written through.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "common/platform/os_error.hpp"
#include "common/platform/paths.hpp"

namespace kqz::platform {
namespace {

using Step = WriteFailure::Step;

WriteFailure Failed(Step step) {
    return {step, LastError()};
}

bool IsFolder(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

struct Temporary {
    std::filesystem::path path;
    HANDLE file = INVALID_HANDLE_VALUE;
};

WriteFailure CreateTemporary(const std::filesystem::path& path, Temporary& temp) {
    static std::atomic<std::uint64_t> sequence{0};
    const std::wstring prefix =
        L"." + path.filename().native() + L"." + std::to_wstring(::GetCurrentProcessId()) + L".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp.path = path.parent_path() /
                    (prefix + std::to_wstring(sequence.fetch_add(1, std::memory_order_relaxed)) + L".tmp");
        temp.file = ::CreateFileW(temp.path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (temp.file != INVALID_HANDLE_VALUE) {
            return {};
        }
        const DWORD err = ::GetLastError();
        if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
            return {Step::kCreate, {static_cast<int>(err), std::system_category()}};
        }
    }
    return {Step::kCreate, {ERROR_FILE_EXISTS, std::system_category()}};
}

WriteFailure WriteAll(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD ask = bytes.size() > 0x40000000U ? 0x40000000U : static_cast<DWORD>(bytes.size());
        DWORD done = 0;
        if (::WriteFile(file, bytes.data(), ask, &done, nullptr) == 0) {
            return Failed(Step::kWrite);
        }
        if (done == 0) {
            return {Step::kWrite, {ERROR_WRITE_FAULT, std::system_category()}};
        }
        bytes.remove_prefix(done);
    }
    return {};
}

// Flushes (when asked) and closes the temporary file, then lets it take the
// name. Removes it on any failure.
WriteFailure Finish(const std::filesystem::path& path, Temporary& temp, WriteFailure failure, bool flush) {
    if (!failure && flush && ::FlushFileBuffers(temp.file) == 0) {
        failure = Failed(Step::kFlush);
    }
    if (::CloseHandle(temp.file) == 0 && !failure) {
        failure = Failed(Step::kClose);
    }
    temp.file = INVALID_HANDLE_VALUE;
    const DWORD how = MOVEFILE_REPLACE_EXISTING | (flush ? MOVEFILE_WRITE_THROUGH : 0);
    if (!failure && ::MoveFileExW(temp.path.c_str(), path.c_str(), how) == 0) {
        failure = Failed(Step::kReplace);
    }
    if (failure) {
        ::DeleteFileW(temp.path.c_str());
    }
    return failure;
}

}  // namespace

WriteFailure WriteAtomically(const std::filesystem::path& path, std::string_view bytes, bool flush) {
    if (IsFolder(path)) {
        return {Step::kIsFolder, {}};
    }
    Temporary temp;
    if (WriteFailure failure = CreateTemporary(path, temp)) {
        return failure;
    }
    return Finish(path, temp, WriteAll(temp.file, bytes), flush);
}

WriteFailure WriteAtomicallyWith(const std::filesystem::path& path,
                                 const std::function<void(const std::string& temporary)>& write, bool flush) {
    if (IsFolder(path)) {
        return {Step::kIsFolder, {}};
    }
    Temporary temp;
    if (WriteFailure failure = CreateTemporary(path, temp)) {
        return failure;
    }
    ::CloseHandle(temp.file);
    try {
        write(Utf8Of(temp.path));
    } catch (...) {
        ::DeleteFileW(temp.path.c_str());
        throw;
    }
    // The writer may have replaced the file: open what has the temporary
    // name again, to flush it.
    temp.file = ::CreateFileW(temp.path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (temp.file == INVALID_HANDLE_VALUE) {
        const WriteFailure failure = Failed(Step::kReopen);
        ::DeleteFileW(temp.path.c_str());
        return failure;
    }
    return Finish(path, temp, {}, flush);
}

bool SyncFolder(const std::filesystem::path& /*folder*/) {
    // NTFS journals its names: a name that took a file survives a crash once
    // the file's own data is on the disk. There is nothing to flush here.
    return true;
}

}  // namespace kqz::platform
