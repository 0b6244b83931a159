#include "common/platform/paths.hpp"

namespace kqz::platform {

std::filesystem::path PathFromUtf8(std::string_view utf8) {
    // A path made from char8_t text is UTF-8 on every system.
    std::u8string text(utf8.size(), u8'\0');
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        text[i] = static_cast<char8_t>(utf8[i]);
    }
    return std::filesystem::path(text);
}

std::string Utf8Of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    std::string out(text.size(), '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        out[i] = static_cast<char>(text[i]);
    }
    return out;
}

}  // namespace kqz::platform
