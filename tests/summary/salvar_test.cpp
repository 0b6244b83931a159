/*
 * Checks SalvarResumo, which writes report lines to a file. Lines are joined by CR LF and the text
 * is written as given. An existing file is replaced with its permission bits kept. On failure, a
 * ResumoError names the path in quotes and nothing is left in the folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "summary/error.hpp"
#include "summary/salvar.hpp"
#include "tests/summary/helpers.hpp"

namespace kqz::summary {
namespace {

using test::ReadBytes;
using test::TempDir;

TEST(SalvarResumo, BytesOfTheFile) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string bytes;
    };
    const std::vector<Case> cases{
        {"CR LF between lines, none after the last, trailing blanks kept",
         {"Empresa: 1 - X", "", "+---+ ", "fim"},
         "Empresa: 1 - X\r\n\r\n+---+ \r\nfim"},
        {"an empty last line leaves the file ending in CR LF", {"a", ""}, "a\r\n"},
        {"UTF-8 as it is, no byte-order mark", {"PÃO FRANCÊS"}, "P\xC3\x83O FRANC\xC3\x8AS"},
        {"no lines: empty file", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The file name follows the report's month-and-CNPJ pattern, though only the bytes are
        // checked.
        const std::string path = dir.Path("Resumo_mar21_08723218000186.txt");
        SalvarResumo(path, c.lines);
        EXPECT_EQ(ReadBytes(path), c.bytes);
        // Only the summary is left in the folder (no temporary file).
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
    }
}

TEST(SalvarResumo, ReplacesAnExistingFileAndKeepsItsMode) {
    TempDir dir;
    // The old content is longer than the new one, so stale bytes past the new end would show in
    // the comparison.
    const std::string path = dir.Write("r.txt", "a much longer first content\r\nwith two lines");
#ifndef _WIN32  // Windows files have no such mode
    // The mode is set beforehand so the check after saving shows it was carried over to the new
    // file.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
#endif
    SalvarResumo(path, {"x"});
    EXPECT_EQ(ReadBytes(path), "x");
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640U);
#endif
}

TEST(SalvarResumo, FailureNamesThePathAndLeavesNothing) {
    TempDir dir;
    // One path lies in a folder that does not exist, the other is the test folder itself, where no
    // file can be written in its place.
    const std::vector<std::string> paths{dir.Path("no/such/folder/r.txt"), dir.Path()};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        try {
            SalvarResumo(path, {"x"});
            ADD_FAILURE() << "no error";
        } catch (const ResumoError& e) {
            EXPECT_NE(std::string(e.what()).find("\"" + path + "\""), std::string::npos) << e.what();
        }
    }
    // Neither failure may leave a file, temporary or final.
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

}  // namespace
}  // namespace kqz::summary
