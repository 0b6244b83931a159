/*
 * Turns Windows error codes into portable form. LastError wraps GetLastError in a std::error_code
 * of the system category. SystemErrorAsErrc maps a code to the nearest std::errc where one exists.
 * ReasonOnlyThisSystemHas gives a Portuguese message for some Windows errors that have no such
 * portable counterpart. Codes outside these lists give nullopt or nullptr, and the caller falls
 * back on its own text.
 */
#include <windows.h>

#include "common/platform/os_error.hpp"
#include "common/platform/system_errors.hpp"

namespace kqz::platform {
namespace {

// Not named by every version of the headers.
constexpr DWORD kErrorDiskQuotaExceeded = 1295;

}  // namespace

// Must be called right after the failing API call, before anything else that may set the thread's
// last error.
std::error_code LastError() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

// value is a raw Windows code as held in a system-category error_code. Several Windows codes fold
// into one errc: for example, both ERROR_FILE_NOT_FOUND and ERROR_BAD_NETPATH give
// no_such_file_or_directory, so the difference between them is lost.
std::optional<std::errc> SystemErrorAsErrc(int value) {
    switch (static_cast<DWORD>(value)) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            return std::errc::no_such_file_or_directory;
        case ERROR_ACCESS_DENIED:
        case ERROR_PRIVILEGE_NOT_HELD:
            return std::errc::permission_denied;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return std::errc::no_space_on_device;
        case ERROR_WRITE_PROTECT:
            return std::errc::read_only_file_system;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return std::errc::file_exists;
        case ERROR_DIRECTORY:
            return std::errc::not_a_directory;
        case ERROR_DIR_NOT_EMPTY:
            return std::errc::directory_not_empty;
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_BUFFER_OVERFLOW:
            return std::errc::filename_too_long;
        case ERROR_TOO_MANY_OPEN_FILES:
            return std::errc::too_many_files_open;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return std::errc::not_enough_memory;
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_PARAMETER:
            return std::errc::invalid_argument;
        case ERROR_NOT_SAME_DEVICE:
            return std::errc::cross_device_link;
        case ERROR_CRC:
        case ERROR_SEEK:
        case ERROR_READ_FAULT:
        case ERROR_WRITE_FAULT:
        case ERROR_GEN_FAILURE:
            return std::errc::io_error;
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_FUNCTION:
            return std::errc::operation_not_supported;
        case ERROR_INVALID_HANDLE:
            return std::errc::bad_file_descriptor;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
            return std::errc::broken_pipe;
        case ERROR_OPERATION_ABORTED:
            return std::errc::interrupted;
        case WAIT_TIMEOUT:
            return std::errc::timed_out;
        default:
            return std::nullopt;
    }
}

const char* ReasonOnlyThisSystemHas(const std::error_code& error) {
    // Codes of other categories, such as generic errc values, may share numbers with Windows
    // codes, so only system-category errors are matched.
    if (error.category() != std::system_category()) {
        return nullptr;
    }
    switch (static_cast<DWORD>(error.value())) {
        // A file held open, locked or mapped by another process, a case that has no errc
        // equivalent.
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_USER_MAPPED_FILE:
            return "o arquivo está aberto em outro programa";
        case ERROR_NOT_READY:
            return "o dispositivo não está pronto";
        case kErrorDiskQuotaExceeded:
            return "cota de disco esgotada";
        case ERROR_NETNAME_DELETED:
        case ERROR_UNEXP_NET_ERR:
            return "a conexão com a pasta da rede caiu";
        case ERROR_CANT_ACCESS_FILE:
            return "não foi possível acessar o arquivo";
        default:
            return nullptr;
    }
}

}  // namespace kqz::platform
