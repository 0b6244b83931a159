#include "summary/safe_write.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>

namespace kqz::summary {
namespace {

[[noreturn]] void Fail(std::string_view what, const std::filesystem::path& path, const char* step, int err) {
    throw WriteError("Não foi possível gravar " + std::string(what) + " em \"" + path.string() +
                     "\": " + step + " (" + std::strerror(err) + ")");
}

// The mode a replaced regular file keeps; nothing for a new name (the file
// is then created with 0666 less the umask). A folder under the name is
// refused; a link is replaced like a missing name.
std::optional<mode_t> ModeToKeep(const std::filesystem::path& path, std::string_view what) {
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) != 0) {
        return std::nullopt;
    }
    if (S_ISDIR(existing.st_mode)) {
        Fail(what, path, "é uma pasta", EISDIR);
    }
    if (!S_ISREG(existing.st_mode)) {
        return std::nullopt;
    }
    return existing.st_mode & 07777;
}

// A new file of a temporary name beside `path`, open for writing.
struct Temporary {
    std::string path;
    int fd = -1;
};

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

Temporary CreateTemporary(const std::filesystem::path& path, std::string_view what, mode_t mode) {
    Temporary temp;
    int err = 0;
    std::tie(temp.path, err) = OnTemporaryName(path, [&temp, mode](const char* name) {
        temp.fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        return temp.fd >= 0 ? 0 : errno;
    });
    if (err != 0) {
        Fail(what, path, "não foi possível criar o arquivo", err);
    }
    return temp;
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

// Gives the open temporary file its mode, flushes it when asked, closes it
// and lets it take the name. Removes it on any failure.
void Finish(const std::filesystem::path& path, std::string_view what, const Temporary& temp,
            std::optional<mode_t> keep, Durability durability) {
    const char* step = nullptr;
    int err = 0;
    if (keep && ::fchmod(temp.fd, *keep) != 0) {
        step = "erro ao ajustar as permissões";
        err = errno;
    } else if (durability == Durability::kSynced && ::fsync(temp.fd) != 0) {
        step = "erro ao gravar no disco";
        err = errno;
    }
    if (::close(temp.fd) != 0 && step == nullptr) {
        step = "erro ao fechar";
        err = errno;
    }
    if (step == nullptr && ::rename(temp.path.c_str(), path.c_str()) != 0) {
        step = "erro ao substituir o arquivo";
        err = errno;
    }
    if (step != nullptr) {
        ::unlink(temp.path.c_str());
        Fail(what, path, step, err);
    }
}

// The name is taken (or the file system cannot tell): the complete file,
// under its temporary name, replaces what is there, keeping a regular file's
// mode. Removes the temporary file on any failure.
void ReplaceWith(const std::filesystem::path& path, std::string_view what, const std::string& temporary) {
    std::optional<mode_t> keep;
    try {
        keep = ModeToKeep(path, what);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    const char* step = nullptr;
    int err = 0;
    if (keep && ::chmod(temporary.c_str(), *keep) != 0) {
        step = "erro ao ajustar as permissões";
        err = errno;
    } else if (::rename(temporary.c_str(), path.c_str()) != 0) {
        step = "erro ao substituir o arquivo";
        err = errno;
    }
    if (step != nullptr) {
        ::unlink(temporary.c_str());
        Fail(what, path, step, err);
    }
}

// Writes through a file that has no name until it is complete (O_TMPFILE):
// the folder gets one new entry per file instead of a temporary one that is
// then renamed, and a process that dies halfway leaves nothing behind. False
// when the folder's file system cannot (or the file could not be linked for
// a reason the usual way reports better): nothing was created then.
bool WriteUnnamed(const std::filesystem::path& path, std::string_view bytes, std::string_view what,
                  Durability durability) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    if (const int err = WriteAll(fd, bytes); err != 0) {
        ::close(fd);
        Fail(what, path, "erro ao gravar", err);
    }
    if (durability == Durability::kSynced && ::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        Fail(what, path, "erro ao gravar no disco", err);
    }
    // Linking an open file by its descriptor needs no privilege through /proc.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const auto link = [&](const char* to) {
        return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    };
    int err = link(path.c_str());
    if (err == 0) {
        if (::close(fd) != 0) {
            err = errno;
            ::unlink(path.c_str());
            Fail(what, path, "erro ao fechar", err);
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
        err = errno;
        ::unlink(temporary.c_str());
        Fail(what, path, "erro ao fechar", err);
    }
    if (err != 0) {
        return false;
    }
    ReplaceWith(path, what, temporary);
    return true;
}

}  // namespace

void WriteFileSafely(const std::filesystem::path& path, std::string_view bytes, std::string_view what,
                     Durability durability) {
    if (WriteUnnamed(path, bytes, what, durability)) {
        return;
    }
    // Most names are new (a download into a fresh folder): the complete file
    // takes its name only if the name is free, which spares looking the name
    // up first. When a file is there, it is replaced keeping its mode.
    Temporary temp = CreateTemporary(path, what, 0666);
    if (const int err = WriteAll(temp.fd, bytes); err != 0) {
        ::close(temp.fd);
        ::unlink(temp.path.c_str());
        Fail(what, path, "erro ao gravar", err);
    }
    const char* step = nullptr;
    int err = 0;
    if (durability == Durability::kSynced && ::fsync(temp.fd) != 0) {
        step = "erro ao gravar no disco";
        err = errno;
    }
    if (::close(temp.fd) != 0 && step == nullptr) {
        step = "erro ao fechar";
        err = errno;
    }
    temp.fd = -1;
    if (step == nullptr) {
        if (::renameat2(AT_FDCWD, temp.path.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
            return;
        err = errno;
        if (err != EEXIST && err != EINVAL && err != ENOSYS) {
            step = "erro ao substituir o arquivo";  // a missing folder, no permission...
        }
    }
    if (step != nullptr) {
        ::unlink(temp.path.c_str());
        Fail(what, path, step, err);
    }
    ReplaceWith(path, what, temp.path);
}

void WriteFileSafelyWith(const std::filesystem::path& path, std::string_view what,
                         const std::function<void(const std::string& temporary)>& write,
                         Durability durability) {
    const std::optional<mode_t> keep = ModeToKeep(path, what);
    Temporary temp = CreateTemporary(path, what, keep.value_or(0666));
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
        const int err = errno;
        ::unlink(temp.path.c_str());
        Fail(what, path, "erro ao reabrir o arquivo", err);
    }
    Finish(path, what, temp, keep, durability);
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

}  // namespace kqz::summary
