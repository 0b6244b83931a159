#pragma once

// The one way this system writes a file: the name holds either the complete
// new content or what it held before, never a part of it.
//
// How each system does it is in common/platform/atomic_write.hpp: on Linux the
// content goes into a file that has no name yet and is then linked under the
// name, or to a hidden temporary name that is renamed; on Windows to a
// temporary name that replaces the file in one step. A symbolic link under
// the name is replaced, never written through; a folder under the name is
// refused. A new file gets the usual permissions; a replaced regular file
// keeps its own (Linux). On any failure nothing is left behind and
// WriteError names the path, the step and the system's reason in Portuguese.

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kqz {

// "Não foi possível gravar <what> em \"<path>\": <step> (<system reason>)".
class WriteError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class Durability {
    kSynced,    // the file is flushed to the disk before it takes the name
    kDeferred,  // no flush per file: the caller syncs the folder once at the end
};

// Creates or replaces `path` with `bytes`. `what` names the content in the
// error message ("o resumo", "a planilha", "o documento").
void WriteFileSafely(const std::filesystem::path& path, std::string_view bytes, std::string_view what,
                     Durability durability = Durability::kSynced);

// The same for a writer that needs a path of its own (a library that opens
// the file itself): `write` fills the temporary file whose path it gets (it may
// reopen and truncate it) and throws on failure; the file then gets its
// permissions, is flushed and takes the name.
void WriteFileSafelyWith(const std::filesystem::path& path, std::string_view what,
                         const std::function<void(const std::string& temporary)>& write,
                         Durability durability = Durability::kSynced);

// Flushes a folder's entries (the names given by the renames) to the disk;
// false when the folder cannot be opened or synced.
bool SyncFolder(const std::filesystem::path& folder);

}  // namespace kqz
