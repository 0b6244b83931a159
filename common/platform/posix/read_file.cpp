#include "common/platform/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/platform/os_error.hpp"

namespace kqz::platform {

ReadFailure ReadWholeFile(const std::filesystem::path& path, std::string& bytes) {
    using Step = ReadFailure::Step;
    bytes.clear();
    // O_NONBLOCK: opening a FIFO must not wait for a writer; the check below
    // then refuses it like any file that is not a regular one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return {Step::kOpen, LastError()};
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const std::error_code error = LastError();
        ::close(fd);
        return {Step::kNotRegular, error};
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return {S_ISDIR(st.st_mode) ? Step::kFolder : Step::kNotRegular, {}};
    }
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            bytes.resize(bytes.size() + 4096);  // the file may have grown
        }
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const std::error_code error = LastError();
            ::close(fd);
            bytes.clear();
            return {Step::kRead, error};
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(done);
    return {};
}

}  // namespace kqz::platform
