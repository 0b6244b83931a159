#pragma once

// Reading a whole file as bytes: never in a text mode that drops or changes
// bytes, never waiting on a named pipe or a device.

#include <filesystem>
#include <string>
#include <system_error>

namespace kqz::platform {

struct ReadFailure {
    enum class Step {
        kNone,
        kOpen,        // the file could not be opened
        kFolder,      // the name is a folder
        kNotRegular,  // a pipe, a device...: not a file to read
        kRead,        // reading failed halfway
    };
    Step step = Step::kNone;
    std::error_code error;

    explicit operator bool() const { return step != Step::kNone; }
};

// Replaces `bytes` with the whole content of the regular file `path`.
ReadFailure ReadWholeFile(const std::filesystem::path& path, std::string& bytes);

}  // namespace kqz::platform
