#pragma once

// Tables from a server (or from a file saved from one) on the terminal.

#include <string>
#include <string_view>

namespace kqz::cli {

// `text` as printed tables, tab-separated with one row a line, with every
// other control character inside a value escaped (download::EscaparControles)
// so that nothing a server sent acts on the terminal. Tabs and line breaks
// inside a value are already written \t and \n by codec::PrintDataset.
std::string EscapedTables(std::string_view text);

}  // namespace kqz::cli
