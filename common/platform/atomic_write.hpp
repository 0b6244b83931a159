#pragma once

// Replacing a file so that its name holds either the complete new content or
// what it held before, never a part of it, and never writing through a link
// found under the name. How it is done differs by system; what failed comes
// back as a step and the system's error, for the caller to put into words.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace kqz::platform {

struct WriteFailure {
    enum class Step {
        kNone,
        kIsFolder,     // a folder has the name: refused, left as it is
        kCreate,       // the new file could not be created
        kWrite,        // writing its bytes failed
        kFlush,        // flushing it to the disk failed
        kClose,        // closing it failed
        kPermissions,  // the replaced file's permissions could not be kept
        kReplace,      // it could not take the name
        kReopen,       // the writer's file could not be opened again
    };
    Step step = Step::kNone;
    std::error_code error;

    explicit operator bool() const { return step != Step::kNone; }
};

// Creates or replaces `path` with `bytes`; flushes the file to the disk
// before it takes the name when `flush` is set. A new file gets the usual
// permissions; a replaced regular file keeps its own (where the system has
// them). Nothing is left behind on failure.
WriteFailure WriteAtomically(const std::filesystem::path& path, std::string_view bytes, bool flush);

// The same for a writer that opens the file itself: `write` gets the UTF-8
// path of a new temporary file beside `path` (it may reopen and truncate it)
// and throws on failure, which is passed on after the temporary file is
// removed.
WriteFailure WriteAtomicallyWith(const std::filesystem::path& path,
                                 const std::function<void(const std::string& temporary)>& write, bool flush);

// Flushes a folder's entries (the names the files took) to the disk; false
// when the folder cannot be opened or flushed.
bool SyncFolder(const std::filesystem::path& folder);

}  // namespace kqz::platform
