#pragma once

// A month's documents answer kept on disk once it was made whole, so that the
// next download of the same month, while none of its documents was added,
// changed or removed, reads a file instead of reading, converting and
// deflating every document again (docs/server.md).
//
// An entry is named by a digest of everything its bytes depend on: the
// database, the company, the month and the month's version
// (Storage::MonthVersion), the column alias the query asked for and the
// compression. A month that changes gets a new version, so its old entry is
// never asked for again and leaves with the oldest. The folder holds at most
// its limit in bytes: an entry used longest ago goes first, and an answer
// larger than the limit is not kept. An entry appears whole or not at all
// (written under a temporary name, renamed when complete); one that does not
// read back as written is ignored and removed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/codec/dataset_list.hpp"

namespace kqz::server {

class Storage;

// The column alias of the documents query as the desktop client and `kqz`
// spell it: the alias an answer is prepared with.
inline constexpr const char* kClientAlias = "X_NUMERO";

class AnswerCache {
  public:
    // What the answer's header fields announce: its rows and the name
    // dictionary its stream ends with.
    struct Head {
        std::uint64_t rows = 0;
        std::vector<std::string> dictionary;
    };

    // A kept answer being read.
    class Entry {
      public:
        virtual ~Entry() = default;
        virtual const Head& head() const = 0;
        // Copies up to `cap` next bytes of the body to `buf`; 0 at its end.
        // Throws std::runtime_error when the file cannot be read.
        virtual std::size_t Read(char* buf, std::size_t cap) = 0;
    };

    // An answer being kept while it is made. Nothing is kept unless Commit
    // is called once the body is complete; a failure to write (a full disk)
    // or a body larger than the limit quietly keeps nothing.
    class Writer {
      public:
        virtual ~Writer() = default;
        virtual void Append(std::string_view piece) = 0;
        virtual void Commit() = 0;
    };

    // Makes `folder` when it is missing (throws std::runtime_error, in
    // Portuguese, when it cannot) and removes what interrupted writers left
    // there (temporary files untouched for ten minutes).
    AnswerCache(std::filesystem::path folder, std::uint64_t maxBytes);

    static std::string Key(std::string_view database, std::string_view cnpj, std::string_view month,
                           std::int64_t version, std::string_view alias, const codec::WriteOptions& write);
    // The key of the answer `storage` gives now; nothing for a month without a version.
    static std::optional<std::string> KeyOf(Storage& storage, const std::string& cnpj,
                                            const std::string& month, std::string_view alias,
                                            const codec::WriteOptions& write);

    // The entry of `key`, or nothing when there is none (or it is damaged).
    std::unique_ptr<Entry> Open(const std::string& key);
    // A writer for the entry of `key`; nothing when the folder takes no file.
    std::unique_ptr<Writer> Create(const std::string& key, const Head& head);

    const std::filesystem::path& folder() const { return folder_; }
    // The bytes the entries take now.
    std::uint64_t Bytes() const;

    // Makes and keeps the answer of `cnpj` in `month`, as a download with
    // `alias` and `write` gets it, when it is not kept already.
    enum class Preparo { kFeito, kJaGuardado, kSemDocumentos, kNaoCabe };
    Preparo Prepare(Storage& storage, const std::string& cnpj, const std::string& month,
                    std::string_view alias, const codec::WriteOptions& write);

  private:
    class FileEntry;
    class FileWriter;
    // Removes the entries used longest ago until the rest fit the limit.
    void Trim();

    std::filesystem::path folder_;
    std::uint64_t maxBytes_;
    std::mutex trimming_;
};

}  // namespace kqz::server
