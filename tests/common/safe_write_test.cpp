/*
 * Tests WriteFileSafely and WriteFileSafelyWith, which put content under a name either from given
 * bytes or through a writer that fills a path it is handed. Each test inspects the folder
 * afterwards. A link under the name is replaced, not followed. A replaced file keeps its mode,
 * while a new name gets 0666 less the umask. A failure leaves the old content in place and no
 * temporary behind. Write hides the choice between the two entry points, so one loop can cover
 * both with each durability.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/safe_write.hpp"
#include "tests/summary/helpers.hpp"

namespace kqz {
namespace {

namespace fs = std::filesystem;
using summary::test::ReadBytes;
using summary::test::TempDir;

// Both ways of writing: the bytes given, or a writer that fills the path.
void Write(bool withWriter, const std::string& path, const std::string& bytes, Durability durability) {
    // The writer writes to whatever path it receives; the test then expects the bytes under the
    // final name, so the function must move that path's content into place.
    if (withWriter) {
        WriteFileSafelyWith(
            path, "o teste", [&](const std::string& temp) { std::ofstream(temp, std::ios::binary) << bytes; },
            durability);
    } else {
        WriteFileSafely(path, bytes, "o teste", durability);
    }
}

TEST(WriteFileSafely, ALinkUnderTheNameIsReplacedAndItsTargetKept) {
    // Two ways times two durabilities gives four runs, each in a fresh TempDir; SCOPED_TRACE names
    // the run that failed.
    for (const bool withWriter : {false, true}) {
        for (const Durability durability : {Durability::kSynced, Durability::kDeferred}) {
            SCOPED_TRACE(std::string(withWriter ? "writer" : "bytes") +
                         (durability == Durability::kSynced ? ", synced" : ", deferred"));
            TempDir dir;
            const std::string precious = dir.Write("precious.txt", "precious");
            const std::string name = dir.Path("doc.XML");
            fs::create_symlink(precious, name);
            Write(withWriter, name, "document", durability);
            EXPECT_EQ(ReadBytes(precious), "precious");
            EXPECT_FALSE(fs::is_symlink(name));
            EXPECT_EQ(ReadBytes(name), "document");
            // Exactly two entries, precious.txt and doc.XML: no temporary survived and nothing
            // extra was created at the link's target.
            EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), {}), 2);
        }
    }
}

// A new name takes the file as it is made (0666 less the umask); a file
// already there is replaced and keeps its mode; no temporary is left.
TEST(WriteFileSafely, ANewNameGetsTheUsualModeAndAReplacedFileKeepsItsOwn) {
    // The umask can only be read by setting it, so 022 is set and the old mask restored at once;
    // with a mask of 022 a new name expects 0666 & ~022 = 0644.
    const mode_t umask = ::umask(022);
    ::umask(umask);
    struct Case {
        const char* what;
        std::optional<mode_t> existing;
        mode_t expected;
    };
    // 0640 and 0604 both differ from the 0644 a new file gets under the usual mask, so seeing them
    // after the write shows the mode was carried over.
    for (const Case& c : {Case{"new name", std::nullopt, 0666 & ~umask}, Case{"replaced 0640", 0640, 0640},
                          Case{"replaced 0604", 0604, 0604}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.Path("doc.XML");
        if (c.existing) {
            dir.Write("doc.XML", "old");
            ASSERT_EQ(::chmod(path.c_str(), *c.existing), 0);
        }
        WriteFileSafely(path, "new", "o teste", Durability::kDeferred);
        EXPECT_EQ(ReadBytes(path), "new");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // Masking with 07777 drops the file-type bits of st_mode, leaving permissions plus setuid,
        // setgid and sticky.
        EXPECT_EQ(st.st_mode & 07777, c.expected);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), {}), 1);
    }
    TempDir dir;
    try {
        // The parent folder does not exist; durability is left to its default, and the message
        // must carry the reason in Portuguese.
        WriteFileSafely(dir.Path("falta/doc.XML"), "x", "o teste");
        ADD_FAILURE() << "no error";
    } catch (const WriteError& e) {
        EXPECT_NE(std::string(e.what()).find("(arquivo ou pasta não encontrado)"), std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(fs::is_empty(dir.Path()));
}

TEST(WriteFileSafely, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    TempDir dir;
    const std::string path = dir.Write("r.txt", "old");
    // The writer leaves a partial temporary and then throws; the exception must reach the caller
    // as a std::runtime_error.
    EXPECT_THROW(WriteFileSafelyWith(path, "o teste",
                                     [](const std::string& temp) {
                                         std::ofstream(temp) << "half";
                                         throw std::runtime_error("disco cheio");
                                     }),
                 std::runtime_error);
    EXPECT_EQ(ReadBytes(path), "old");

    // A folder under the name is refused, and left as it is.
    fs::create_directory(dir.Path("pasta"));
    try {
        WriteFileSafely(dir.Path("pasta"), "x", "o teste");
        ADD_FAILURE() << "no error";
    } catch (const WriteError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Não foi possível gravar o teste em \"" + dir.Path("pasta") + "\": é uma pasta");
    }
    EXPECT_TRUE(fs::is_empty(dir.Path("pasta")));
    // Two entries, r.txt and pasta: neither failure left a temporary beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), {}), 2);
}

}  // namespace
}  // namespace kqz
