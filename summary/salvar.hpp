#pragma once

#include <string>
#include <vector>

namespace kqz::summary {

// Writes the report lines to `path`, replacing any file of that name: UTF-8
// without byte-order mark, CR LF between lines and none after the last,
// trailing blanks kept. Written safely (common/safe_write.hpp): a failure
// never leaves a half-written summary nor a temporary file. Throws
// ResumoError naming the path on any failure.
void SalvarResumo(const std::string& path, const std::vector<std::string>& lines);

}  // namespace kqz::summary
