#pragma once

// File names as this system holds them: UTF-8 text. The file system's own
// form differs (UTF-16 on Windows), and the narrow conversions of the
// standard library follow the system's code page there, which garbles every
// accent. Cross between the two only through these.

#include <filesystem>
#include <string>
#include <string_view>

namespace kqz::platform {

// The path named by the UTF-8 text `utf8`.
std::filesystem::path PathFromUtf8(std::string_view utf8);

// The UTF-8 text of `path`.
std::string Utf8Of(const std::filesystem::path& path);

}  // namespace kqz::platform
