#include "common/platform/atomic_write.hpp"

// The new content goes into a file that has no name yet (O_TMPFILE), which is
// then linked under the name: the folder gets one entry per file and a
// process that dies halfway leaves nothing behind. Where the file system
// cannot, and for a name already taken, it goes to a new file of a hidden
// temporary name in the same folder (".<name>.<pid>.<n>.tmp", created
// exclusively, so never through a link), which then takes the name by rename.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>

#include "common/platform/os_error.hpp"

namespace kqz::platform {
namespace {

using Step = WriteFailure::Step;

WriteFailure Failed(Step step, int err) {
    return {step, ErrnoError(err)};
}

// The mode a replaced regular file keeps; nothing for a new name (the file
// is then created with 0666 less the umask) or a link (replaced like a
// missing name). A folder under the name is a failure.
std::optional<mode_t> ModeToKeep(const std::filesystem::path& path, WriteFailure& failure) {
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) != 0) {
        return std::nullopt;
    }
    if (S_ISDIR(existing.st_mode)) {
        failure = {Step::kIsFolder, {}};
        return std::nullopt;
    }
    if (!S_ISREG(existing.st_mode)) {
        return std::nullopt;
    }
    return existing.st_mode & 07777;
}

// Gives `make` (which creates a file under the name it gets and returns 0
// or the errno) hidden temporary names beside `path`,
// ".<name>.<pid>.<n>.tmp", until one is free. Returns the last name tried
// and make's last result.
template <class Make>
std::pair<std::string, int> OnTemporaryName(const std::filesystem::path& path, Make make) {
    static std::atomic<std::uint64_t> sequence{0};
    const std::string prefix =
        (path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) + "."))
            .string();
    std::string name;
    int err = EEXIST;
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
        name = prefix + std::to_string(sequence.fetch_add(1, std::memory_order_relaxed)) + ".tmp";
        err = make(name.c_str());
    }
    return {name, err};
}

// A new file of a temporary name beside the target, open for writing.
struct Temporary {
    std::string path;
    int fd = -1;
};

WriteFailure CreateTemporary(const std::filesystem::path& path, mode_t mode, Temporary& temp) {
    int err = 0;
    std::tie(temp.path, err) = OnTemporaryName(path, [&temp, mode](const char* name) {
        temp.fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        return temp.fd >= 0 ? 0 : errno;
    });
    return err != 0 ? Failed(Step::kCreate, err) : WriteFailure{};
}

int WriteAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            return errno;
        } else if (n == 0) {
            return EIO;
        }
    }
    return 0;
}

// The complete file, under its temporary name, replaces what has the name,
// keeping a regular file's mode. Removes the temporary file on any failure.
WriteFailure ReplaceWith(const std::filesystem::path& path, const std::string& temporary) {
    WriteFailure failure;
    const std::optional<mode_t> keep = ModeToKeep(path, failure);
    if (!failure) {
        if (keep && ::chmod(temporary.c_str(), *keep) != 0) {
            failure = Failed(Step::kPermissions, errno);
        } else if (::rename(temporary.c_str(), path.c_str()) != 0) {
            failure = Failed(Step::kReplace, errno);
        }
    }
    if (failure) {
        ::unlink(temporary.c_str());
    }
    return failure;
}

// Writes through a file that has no name until it is complete. False when
// the folder's file system cannot (or the file could not be linked for a
// reason the usual way reports better): nothing was created then.
bool WriteUnnamed(const std::filesystem::path& path, std::string_view bytes, bool flush,
                  WriteFailure& failure) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    if (const int err = WriteAll(fd, bytes); err != 0) {
        ::close(fd);
        failure = Failed(Step::kWrite, err);
        return true;
    }
    if (flush && ::fsync(fd) != 0) {
        failure = Failed(Step::kFlush, errno);
        ::close(fd);
        return true;
    }
    // Linking an open file by its descriptor needs no privilege through /proc.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const auto link = [&](const char* to) {
        return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    };
    int err = link(path.c_str());
    if (err == 0) {
        if (::close(fd) != 0) {
            failure = Failed(Step::kClose, errno);
            ::unlink(path.c_str());
        }
        return true;
    }
    if (err != EEXIST) {
        ::close(fd);
        return false;
    }
    // A file (or a link, or a folder) has the name: the new one takes a
    // temporary name first and then replaces it.
    std::string temporary;
    std::tie(temporary, err) = OnTemporaryName(path, link);
    if (::close(fd) != 0 && err == 0) {
        failure = Failed(Step::kClose, errno);
        ::unlink(temporary.c_str());
        return true;
    }
    if (err != 0) {
        return false;
    }
    failure = ReplaceWith(path, temporary);
    return true;
}

}  // namespace

WriteFailure WriteAtomically(const std::filesystem::path& path, std::string_view bytes, bool flush) {
    WriteFailure failure;
    if (WriteUnnamed(path, bytes, flush, failure)) {
        return failure;
    }
    // Most names are new (a download into a fresh folder): the complete file
    // takes its name only if the name is free, which spares looking the name
    // up first. When a file is there, it is replaced keeping its mode.
    Temporary temp;
    if (failure = CreateTemporary(path, 0666, temp); failure) {
        return failure;
    }
    if (const int err = WriteAll(temp.fd, bytes); err != 0) {
        ::close(temp.fd);
        ::unlink(temp.path.c_str());
        return Failed(Step::kWrite, err);
    }
    if (flush && ::fsync(temp.fd) != 0) {
        failure = Failed(Step::kFlush, errno);
    }
    if (::close(temp.fd) != 0 && !failure) {
        failure = Failed(Step::kClose, errno);
    }
    if (!failure) {
        if (::renameat2(AT_FDCWD, temp.path.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
            return {};
        }
        const int err = errno;
        if (err != EEXIST && err != EINVAL && err != ENOSYS) {
            failure = Failed(Step::kReplace, err);  // a missing folder, no permission...
        }
    }
    if (failure) {
        ::unlink(temp.path.c_str());
        return failure;
    }
    return ReplaceWith(path, temp.path);
}

WriteFailure WriteAtomicallyWith(const std::filesystem::path& path,
                                 const std::function<void(const std::string& temporary)>& write, bool flush) {
    WriteFailure failure;
    const std::optional<mode_t> keep = ModeToKeep(path, failure);
    if (failure) {
        return failure;
    }
    Temporary temp;
    if (failure = CreateTemporary(path, keep.value_or(0666), temp); failure) {
        return failure;
    }
    ::close(temp.fd);
    try {
        write(temp.path);
    } catch (...) {
        ::unlink(temp.path.c_str());
        throw;
    }
    // The writer may have replaced the file: reopen what is under the
    // temporary name, but never through a link.
    temp.fd = ::open(temp.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (temp.fd < 0) {
        failure = Failed(Step::kReopen, errno);
    } else {
        if (keep && ::fchmod(temp.fd, *keep) != 0) {
            failure = Failed(Step::kPermissions, errno);
        } else if (flush && ::fsync(temp.fd) != 0) {
            failure = Failed(Step::kFlush, errno);
        }
        if (::close(temp.fd) != 0 && !failure) {
            failure = Failed(Step::kClose, errno);
        }
    }
    if (!failure && ::rename(temp.path.c_str(), path.c_str()) != 0) {
        failure = Failed(Step::kReplace, errno);
    }
    if (failure) {
        ::unlink(temp.path.c_str());
    }
    return failure;
}

bool SyncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

}  // namespace kqz::platform
