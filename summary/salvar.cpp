/*
 * Joins the report lines with CR LF between them and none after the last, reserving the full size
 * first, then writes the text through WriteFileSafely inside AsSummaryError.
 */
#include "summary/salvar.hpp"

#include "common/platform/paths.hpp"
#include "common/safe_write.hpp"
#include "summary/error.hpp"

namespace kqz::summary {

void SalvarResumo(const std::string& path, const std::vector<std::string>& lines) {
    std::string text;
    std::size_t size = 0;
    for (const std::string& line : lines) {
        // Two bytes per line cover every separator, one more than the text needs.
        size += line.size() + 2;
    }
    text.reserve(size);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            text += "\r\n";
        }
        text += lines[i];
    }

    AsSummaryError([&] { WriteFileSafely(platform::PathFromUtf8(path), text, "o resumo"); });
}

}  // namespace kqz::summary
