/*
 * Splits the text at each tab and line break, escapes each piece between them, and copies the
 * separators through unescaped.
 */
#include "cli/print_tables.hpp"

#include "download/text.hpp"

namespace kqz::cli {

std::string EscapedTables(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (true) {
        const auto end = text.find_first_of("\t\n");
        out += download::EscaparControles(text.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        out += text[end];
        text.remove_prefix(end + 1);
    }
    return out;
}

}  // namespace kqz::cli
