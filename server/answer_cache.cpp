/*
 * Keeps whole documents answers as files in one folder, each named by a hex digest of what its
 * bytes depend on, so a later download can read the file instead of rebuilding the answer. Prepare
 * computes the key, returns early when Open finds a valid entry, and otherwise streams a
 * DocumentsAnswer into a Writer from Create. Create writes the header with a zero body length
 * under a temporary name unique to process and call. FileWriter appends the body, patches the
 * length, renames the file to its entry name, then Trim removes least recently used entries until
 * the folder fits maxBytes_. Open checks the whole layout, removes a file that fails, and stamps
 * the file's modification time as its last use.
 */
#include "server/answer_cache.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "common/ascii.hpp"
#include "server/documents.hpp"
#include "server/storage.hpp"

namespace kqz::server {
namespace fs = std::filesystem;

namespace {

// An entry's file: this mark, the rows (8 bytes, little-endian), the
// dictionary's length (4 bytes) and its names joined by commas, the body's
// length (8 bytes), then the body.
constexpr std::string_view kMark = "KQZRESP1";
constexpr std::string_view kSuffix = ".resp";
// Temporaries end in ".tmp.<pid>.<serial>", not in kSuffix, so IsEntry, Bytes and Trim skip them.
constexpr std::string_view kTemporary = ".tmp";
// A temporary file not written to for this long was left by a writer that ended.
constexpr std::chrono::minutes kAbandonado{10};
// Neither a sane dictionary nor anything a damaged file should make us allocate.
constexpr std::uint32_t kMaxDictionary = 64 * 1024;

// Lowest byte first: value 0x0102 with bytes 2 appends 0x02 then 0x01.
void PutLittle(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFFu));
}

// Walks from the last byte down so in[0] ends lowest; it undoes PutLittle for the same byte count.
std::uint64_t GetLittle(const unsigned char* in, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | in[i];
    return value;
}

// Reads exactly `size` bytes at `offset`; false at the end or on an error.
bool ReadAt(int fd, void* buf, std::size_t size, std::uint64_t offset) {
    auto* at = static_cast<char*>(buf);
    while (size > 0) {
        // pread leaves the descriptor's offset alone, so each reader tracks its own position.
        const ssize_t n = ::pread(fd, at, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        // A zero return is end of file before `size` bytes, so a truncated file counts as a failed
        // read.
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Loops over partial writes; a zero return or an error other than EINTR gives false.
bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The name needs at least one character before the suffix, so a file named just ".resp" is not an
// entry.
bool IsEntry(const fs::path& path) {
    const std::string name = path.filename().string();
    return name.size() > kSuffix.size() && name.ends_with(kSuffix);
}

}  // namespace

// Owns the descriptor Open checked and closes it when destroyed; at_ is the next body offset and
// end_ the offset just past the body.
class AnswerCache::FileEntry final : public Entry {
  public:
    FileEntry(int fd, Head head, std::uint64_t bodyAt, std::uint64_t bodyBytes)
        : fd_(fd), head_(std::move(head)), at_(bodyAt), end_(bodyAt + bodyBytes) {}
    ~FileEntry() override { ::close(fd_); }
    FileEntry(const FileEntry&) = delete;
    FileEntry& operator=(const FileEntry&) = delete;

    const Head& head() const override { return head_; }

    std::size_t Read(char* buf, std::size_t cap) override {
        // Clamps to what is left: with 50 body bytes left and cap 64 it reads 50, and the next
        // call returns 0.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, end_ - at_));
        if (want == 0)
            return 0;
        if (!ReadAt(fd_, buf, want, at_))
            throw std::runtime_error("não consegui ler a resposta guardada: " +
                                     std::string(std::strerror(errno)));
        at_ += want;
        return want;
    }

  private:
    int fd_;
    Head head_;
    std::uint64_t at_;
    std::uint64_t end_;
};

// written_ counts the whole file, header included, so the limit applies to the file's size; body_
// counts only the bytes patched into the length field.
class AnswerCache::FileWriter final : public Writer {
  public:
    FileWriter(AnswerCache& cache, fs::path entry, fs::path temporary, int fd, std::uint64_t lengthAt,
               std::uint64_t headBytes)
        : cache_(cache),
          entry_(std::move(entry)),
          temporary_(std::move(temporary)),
          fd_(fd),
          lengthAt_(lengthAt),
          written_(headBytes) {}
    ~FileWriter() override { Abandon(); }
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    void Append(std::string_view piece) override {
        if (fd_ < 0)
            return;
        // Past the limit or on a failed write the temporary is removed and fd_ becomes -1, so
        // later Append and Commit calls do nothing and no entry appears.
        if (written_ + piece.size() > cache_.maxBytes_ || !WriteAll(fd_, piece)) {
            Abandon();
            return;
        }
        written_ += piece.size();
        body_ += piece.size();
    }

    void Commit() override {
        if (fd_ < 0)
            return;
        std::string length;
        PutLittle(length, body_, 8);
        // Fills the zero placeholder Create left at lengthAt_ without moving the write offset.
        const bool written = ::pwrite(fd_, length.data(), length.size(), static_cast<off_t>(lengthAt_)) ==
                             static_cast<ssize_t>(length.size());
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        std::error_code ec;
        if (!written || !closed) {
            fs::remove(temporary_, ec);
            return;
        }
        // A POSIX rename replaces an existing entry of the same key in one step: readers see the
        // old file or the new one, and entries already open keep reading the old file through
        // their descriptors.
        fs::rename(temporary_, entry_, ec);
        if (ec) {
            fs::remove(temporary_, ec);
            return;
        }
        // The new entry has the newest modification time, so Trim removes it only after every
        // older entry.
        cache_.Trim();
    }

  private:
    // Guarded by fd_ < 0, so it runs once; the destructor calls it, so a writer dropped without
    // Commit leaves no file.
    void Abandon() {
        if (fd_ < 0)
            return;
        ::close(fd_);
        fd_ = -1;
        std::error_code ec;
        fs::remove(temporary_, ec);
    }

    AnswerCache& cache_;
    fs::path entry_;
    fs::path temporary_;
    int fd_;
    std::uint64_t lengthAt_;
    std::uint64_t written_;
    std::uint64_t body_ = 0;
};

AnswerCache::AnswerCache(fs::path folder, std::uint64_t maxBytes)
    : folder_(std::move(folder)), maxBytes_(maxBytes) {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec || !fs::is_directory(folder_)) {
        throw std::runtime_error("não consegui criar a pasta das respostas guardadas " + folder_.string() +
                                 ": " + (ec ? ec.message() : std::string("não é uma pasta")));
    }
    // What a writer interrupted by the end of its process left behind: a
    // temporary file nobody wrote to for a while (another server on the same
    // folder may be writing one now).
    const auto antes = fs::file_time_type::clock::now() - kAbandonado;
    // On an iteration error ec is set and the loop runs zero times; removal failures are ignored.
    for (const auto& item : fs::directory_iterator(folder_, ec)) {
        std::error_code ignored;
        if (item.path().filename().string().find(kTemporary) != std::string::npos &&
            item.last_write_time(ignored) < antes) {
            fs::remove(item.path(), ignored);
        }
    }
}

// Each part is preceded by its 8-byte length, so ("ab","c") and ("a","bc") hash differently; the
// SHA-256 digest comes back as hex.
std::string AnswerCache::Key(std::string_view database, std::string_view cnpj, std::string_view month,
                             std::int64_t version, std::string_view alias, const codec::WriteOptions& write) {
    // The parts with their lengths, so that no two lists of parts read alike.
    std::string parts;
    const auto add = [&parts](std::string_view part) {
        PutLittle(parts, part.size(), 8);
        parts.append(part);
    };
    add(kMark);
    add(database);
    add(cnpj);
    add(month);
    add(std::to_string(version));
    add(alias);
    // The stream's bytes depend on the level and on whether it is deflated
    // in blocks on several threads, not on how many.
    add(std::to_string(write.level) + (write.threads > 1 ? "/blocos" : "/um"));
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_Digest(parts.data(), parts.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return ascii::Hex(digest.data(), size);
}

std::optional<std::string> AnswerCache::KeyOf(Storage& storage, const std::string& cnpj,
                                              const std::string& month, std::string_view alias,
                                              const codec::WriteOptions& write) {
    // No version means no documents to key, which Prepare reports as kSemDocumentos.
    const std::optional<std::int64_t> version = storage.MonthVersion(cnpj, month);
    if (!version)
        return std::nullopt;
    return Key(storage.Describe(), cnpj, month, *version, alias, write);
}

AnswerCache::Preparo AnswerCache::Prepare(Storage& storage, const std::string& cnpj, const std::string& month,
                                          std::string_view alias, const codec::WriteOptions& write) {
    const std::optional<std::string> key = KeyOf(storage, cnpj, month, alias, write);
    if (!key)
        return Preparo::kSemDocumentos;
    // The returned entry is dropped at once, closing its descriptor; Open has already refreshed
    // its use time.
    if (Open(*key))
        return Preparo::kJaGuardado;
    DocumentsAnswer answer(storage, cnpj, month, std::string(alias), write);
    std::vector<char> piece(std::size_t{1} << 20);
    // The header needs Rows and ExpectedDictionary, which the answer knows only after this first
    // call.
    std::size_t n = answer.Next(piece.data(), piece.size());  // the first call measures the month
    const std::unique_ptr<Writer> writer = Create(*key, {answer.Rows(), answer.ExpectedDictionary()});
    // When no writer can be made, the answer is dropped without reading the rest of the body.
    if (!writer)
        return Preparo::kNaoCabe;
    for (; n != 0; n = answer.Next(piece.data(), piece.size()))
        writer->Append(std::string_view(piece.data(), n));
    writer->Commit();
    // Opening again tells whether Commit left a valid entry; over the limit or after a failed
    // write there is none.
    return Open(*key) ? Preparo::kFeito : Preparo::kNaoCabe;
}

std::unique_ptr<AnswerCache::Entry> AnswerCache::Open(const std::string& key) {
    const fs::path path = folder_ / (key + std::string(kSuffix));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // Closes and deletes a file that fails any check, so the next Prepare rebuilds it.
    const auto damaged = [&]() -> std::unique_ptr<Entry> {
        ::close(fd);
        std::error_code ec;
        fs::remove(path, ec);
        return nullptr;
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return damaged();
    const auto fileBytes = static_cast<std::uint64_t>(info.st_size);
    // Mark (8), rows (8) and dictionary length (4): 20 bytes.
    unsigned char fixed[kMark.size() + 12];
    if (!ReadAt(fd, fixed, sizeof fixed, 0) || std::memcmp(fixed, kMark.data(), kMark.size()) != 0)
        return damaged();
    Head head;
    head.rows = GetLittle(fixed + kMark.size(), 8);
    const auto dictionaryBytes = static_cast<std::uint32_t>(GetLittle(fixed + kMark.size() + 8, 4));
    if (dictionaryBytes > kMaxDictionary)
        return damaged();
    std::string names(dictionaryBytes, '\0');
    unsigned char length[8];
    // With a 30-byte dictionary the names sit at 20..49, the body length at 50 and the body at 58.
    const std::uint64_t lengthAt = sizeof fixed + dictionaryBytes;
    if (!ReadAt(fd, names.data(), names.size(), sizeof fixed) || !ReadAt(fd, length, sizeof length, lengthAt))
        return damaged();
    const std::uint64_t bodyAt = lengthAt + sizeof length;
    const std::uint64_t bodyBytes = GetLittle(length, 8);
    // bodyAt > fileBytes is checked first so the unsigned subtraction cannot wrap; the body must
    // end exactly at the end of the file.
    if (bodyAt > fileBytes || fileBytes - bodyAt != bodyBytes)
        return damaged();
    head.dictionary = codec::SplitDictionary(names);
    // Used now: the last to go.
    std::error_code ec;
    // The modification time serves as the last use time that Trim sorts by.
    fs::last_write_time(path, fs::file_time_type::clock::now(), ec);
    return std::make_unique<FileEntry>(fd, std::move(head), bodyAt, bodyBytes);
}

std::unique_ptr<AnswerCache::Writer> AnswerCache::Create(const std::string& key, const Head& head) {
    // The counter is shared by every AnswerCache in the process; with the pid it keeps temporary
    // names apart, and O_EXCL refuses a name that already exists.
    static std::atomic<std::uint64_t> serial{0};
    const std::string base = key + std::string(kSuffix);
    const fs::path temporary = folder_ / (base + std::string(kTemporary) + "." + std::to_string(::getpid()) +
                                          "." + std::to_string(serial.fetch_add(1)));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0)
        return nullptr;
    const std::string names = codec::JoinDictionary(head.dictionary);
    std::string start(kMark);
    PutLittle(start, head.rows, 8);
    PutLittle(start, names.size(), 4);
    start += names;
    const std::uint64_t lengthAt = start.size();
    PutLittle(start, 0, 8);  // the body's length, written when it is complete
    // A header that alone exceeds the limit, or a dictionary Open would reject, gives no writer.
    if (names.size() > kMaxDictionary || start.size() > maxBytes_ || !WriteAll(fd, start)) {
        ::close(fd);
        std::error_code ec;
        fs::remove(temporary, ec);
        return nullptr;
    }
    return std::make_unique<FileWriter>(*this, folder_ / base, temporary, fd, lengthAt, start.size());
}

// Only finished entries count, not temporaries.
std::uint64_t AnswerCache::Bytes() const {
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(folder_, ec)) {
        std::error_code ignored;
        if (IsEntry(item.path()))
            total += item.file_size(ignored);
    }
    return total;
}

void AnswerCache::Trim() {
    // Serializes Trim between writers of this instance only; other processes on the folder are not
    // excluded.
    std::lock_guard lock(trimming_);
    struct Kept {
        fs::path path;
        fs::file_time_type used;
        std::uint64_t bytes;
    };
    std::vector<Kept> kept;
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(folder_, ec)) {
        if (!IsEntry(item.path()))
            continue;
        std::error_code e1;
        std::error_code e2;
        const std::uint64_t bytes = item.file_size(e1);
        const fs::file_time_type used = item.last_write_time(e2);
        // An entry whose size or time cannot be read is neither counted nor removed.
        if (e1 || e2)
            continue;
        kept.push_back({item.path(), used, bytes});
        total += bytes;
    }
    if (total <= maxBytes_)
        return;
    // Oldest use first, so the least recently used entries are removed before the others.
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.used < b.used; });
    for (const Kept& k : kept) {
        if (total <= maxBytes_)
            break;
        std::error_code ignored;
        // A failed removal leaves total unchanged and the loop moves on to the next entry.
        if (fs::remove(k.path, ignored))
            total -= k.bytes;
    }
}

}  // namespace kqz::server
