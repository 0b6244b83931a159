// What every system must do the same way: files complete or as they were,
// bytes read as they are, accents in names, scratch files that vanish,
// reasons in Portuguese, the user's decimal separator and Ctrl-C. These run
// on Linux and, cross-built, under Wine.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/platform/atomic_write.hpp"
#include "common/platform/interrupt.hpp"
#include "common/platform/locale.hpp"
#include "common/platform/os_error.hpp"
#include "common/platform/paths.hpp"
#include "common/platform/read_file.hpp"
#include "common/platform/temporary_file.hpp"

namespace kqz::platform {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with its content.
class Folder {
  public:
    // Two draws from random_device go into the folder name, so parallel runs are unlikely to share
    // a folder.
    Folder() {
        std::random_device seed;
        path_ = TemporaryFolder() / ("kqz-platform-" + std::to_string(seed()) + std::to_string(seed()));
        fs::create_directories(path_);
    }
    ~Folder() {
        // The error_code overload is used, so a failure to clean up in the destructor is swallowed
        // instead of thrown.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    const fs::path& Path() const { return path_; }
    // Names are converted with Utf8Of and sorted. Accented names then compare as UTF-8, and the
    // result does not depend on directory iteration order.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path_)) {
            names.push_back(Utf8Of(entry.path().filename()));
        }
        std::sort(names.begin(), names.end());
        return names;
    }

  private:
    fs::path path_;
};

std::string Bytes(const fs::path& path) {
    // Opened in binary mode so the check sees the file's bytes unchanged.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Bytes a text mode would change or cut: CR LF, a lone CR, Ctrl-Z (the old
// end of file), NUL, and UTF-8.
const std::string kAwkwardBytes = std::string(
                                      "a\r\nb\rc\x1A"
                                      "d\0e\n",
                                      10) +
                                  "São José\xC3";

TEST(Paths, AccentsSurviveTheWayToTheFileSystemAndBack) {
    Folder folder;
    const std::string name = "São José - ação.xml";
    const fs::path path = folder.Path() / PathFromUtf8(name);
    EXPECT_EQ(Utf8Of(path.filename()), name);
    // A falsy WriteFailure means success. The folder must then hold exactly the accented name.
    ASSERT_FALSE(WriteAtomically(path, "x", false));
    EXPECT_EQ(folder.Names(), std::vector<std::string>{name});
    EXPECT_TRUE(fs::exists(PathFromUtf8(Utf8Of(path))));
}

TEST(ReadWholeFile, GivesEveryByteAsItIsAndRefusesWhatIsNotAFile) {
    Folder folder;
    const fs::path path = folder.Path() / PathFromUtf8("cupom çã.xml");
    ASSERT_FALSE(WriteAtomically(path, kAwkwardBytes, false));
    // bytes starts non-empty to show that ReadWholeFile replaces the content rather than appending
    // to it.
    std::string bytes = "old";
    ASSERT_FALSE(ReadWholeFile(path, bytes));
    EXPECT_EQ(bytes, kAwkwardBytes);

    // A missing file fails at the open step and leaves bytes empty.
    ReadFailure failure = ReadWholeFile(folder.Path() / "missing.xml", bytes);
    EXPECT_EQ(failure.step, ReadFailure::Step::kOpen);
    EXPECT_EQ(Reason(failure.error), "arquivo ou pasta não encontrado");
    EXPECT_TRUE(bytes.empty());

    // Reading a folder is refused at its own step, kFolder.
    EXPECT_EQ(ReadWholeFile(folder.Path(), bytes).step, ReadFailure::Step::kFolder);
}

// Both ways of writing: the bytes given, or a writer that fills the file.
WriteFailure Write(bool withWriter, const fs::path& path, const std::string& bytes, bool flush) {
    if (!withWriter) {
        return WriteAtomically(path, bytes, flush);
    }
    return WriteAtomicallyWith(
        path,
        [&](const std::string& temporary) {
            // The writer gets the temporary's name as UTF-8 and fills that file; the test below
            // shows the final name keeps its old content when the writer throws.
            std::ofstream(PathFromUtf8(temporary), std::ios::binary) << bytes;
        },
        flush);
}

TEST(WriteAtomically, CreatesAndReplacesWholeFilesAndLeavesNothingElse) {
    // Runs all four combinations. The second write replaces the first, and the folder listing
    // shows that no temporary file is left behind.
    for (const bool withWriter : {false, true}) {
        for (const bool flush : {false, true}) {
            SCOPED_TRACE(std::string(withWriter ? "writer" : "bytes") + (flush ? ", flushed" : ""));
            Folder folder;
            const fs::path path = folder.Path() / PathFromUtf8("Resumo_mar21_ção.txt");
            ASSERT_FALSE(Write(withWriter, path, "first", flush));
            ASSERT_FALSE(Write(withWriter, path, kAwkwardBytes, flush));
            EXPECT_EQ(Bytes(path), kAwkwardBytes);
            EXPECT_EQ(folder.Names(), std::vector<std::string>{"Resumo_mar21_ção.txt"});
        }
    }
}

TEST(WriteAtomically, RefusesAFolderAndAMissingOneAndLeavesThemAsTheyWere) {
    Folder folder;
    const fs::path sub = folder.Path() / "pasta";
    fs::create_directory(sub);
    fs::create_directory(sub / "dentro");
    // Writing onto a folder is refused at kIsFolder, and the folder's content stays.
    const WriteFailure onFolder = WriteAtomically(sub, "x", true);
    EXPECT_EQ(onFolder.step, WriteFailure::Step::kIsFolder);
    EXPECT_TRUE(fs::is_directory(sub / "dentro"));

    // A missing parent folder fails at kCreate with the not-found reason.
    const WriteFailure inMissing = WriteAtomically(folder.Path() / "falta" / "doc.XML", "x", false);
    EXPECT_EQ(inMissing.step, WriteFailure::Step::kCreate);
    EXPECT_EQ(Reason(inMissing.error), "arquivo ou pasta não encontrado");

    // A writer that fails leaves the old file and no temporary.
    const fs::path path = folder.Path() / "r.txt";
    ASSERT_FALSE(WriteAtomically(path, "old", false));
    // The writer writes half a file and then throws. The exception reaches the caller, the old
    // content stays, and no temporary remains in the folder.
    EXPECT_THROW(WriteAtomicallyWith(
                     path,
                     [](const std::string& temporary) {
                         std::ofstream(PathFromUtf8(temporary)) << "half";
                         throw std::runtime_error("disco cheio");
                     },
                     true),
                 std::runtime_error);
    EXPECT_EQ(Bytes(path), "old");
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"pasta", "r.txt"}));
}

TEST(WriteAtomically, ReplacesALinkUnderTheNameAndKeepsWhatItPointedTo) {
    Folder folder;
    const fs::path precious = folder.Path() / "precious.txt";
    ASSERT_FALSE(WriteAtomically(precious, "precious", false));
    const fs::path name = folder.Path() / "doc.XML";
    std::error_code error;
    // Creating links can be denied to the user on some systems, so the test is skipped then.
    fs::create_symlink(precious, name, error);
    if (error) {
        GTEST_SKIP() << "this system gives no symbolic links to this user: " << Reason(error);
    }
    // Writing under the link's name replaces the link itself with a regular file, and the file it
    // pointed to keeps its bytes.
    ASSERT_FALSE(WriteAtomically(name, "document", false));
    EXPECT_EQ(Bytes(precious), "precious");
    EXPECT_FALSE(fs::is_symlink(name));
    EXPECT_EQ(Bytes(name), "document");
}

TEST(TemporaryFile, ReadsBackByOffsetAndIsGoneWhenClosed) {
    Folder folder;
    {
        TemporaryFile file;
        // Create returns a falsy result on success, like the other calls here.
        ASSERT_FALSE(file.Create(folder.Path()));
        // More than one write, with a read in between, as a spool is used.
        ASSERT_FALSE(file.Append(kAwkwardBytes.data(), kAwkwardBytes.size()));
        std::string middle(4, '\0');
        ASSERT_FALSE(file.ReadAt(2, middle.data(), middle.size()));
        EXPECT_EQ(middle, kAwkwardBytes.substr(2, 4));
        // 3 << 20 is 3 MiB of 'z'.
        const std::string big(3 << 20, 'z');
        ASSERT_FALSE(file.Append(big.data(), big.size()));
        std::string tail(8, '\0');
        // The offset is the total size minus 8, so the read takes the last 8 bytes of the second
        // write.
        ASSERT_FALSE(file.ReadAt(kAwkwardBytes.size() + big.size() - 8, tail.data(), tail.size()));
        EXPECT_EQ(tail, "zzzzzzzz");
        std::string past(1, '\0');
        // A read starting at the end of the file fails, giving a truthy result.
        EXPECT_TRUE(file.ReadAt(kAwkwardBytes.size() + big.size(), past.data(), 1));
        TemporaryFile moved = std::move(file);
        EXPECT_FALSE(file.IsOpen());
        EXPECT_TRUE(moved.IsOpen());
    }
    EXPECT_TRUE(folder.Names().empty());
}

TEST(Reason, IsPortugueseForTheFailuresAUserMeets) {
    struct Case {
        std::errc code;
        const char* reason;
    };
    for (const Case& c : {Case{std::errc::no_space_on_device, "não há espaço livre no disco"},
                          Case{std::errc::read_only_file_system, "o disco é somente leitura"},
                          Case{std::errc::permission_denied, "permissão negada"},
                          Case{std::errc::no_such_file_or_directory, "arquivo ou pasta não encontrado"}}) {
        EXPECT_EQ(Reason(std::make_error_code(c.code)), c.reason);
    }
    // A code with no Portuguese text falls back to a message carrying its number.
    EXPECT_EQ(Reason({987654, std::generic_category()}), "erro do sistema número 987654");
}

TEST(Locale, BrazilianPortugueseWritesDecimalsWithAComma) {
    const auto separators = SeparatorsOfLocale("pt_BR.UTF-8");
    // A locale that is not installed gives no separators, so the test is skipped rather than
    // failed.
    if (!separators) {
        GTEST_SKIP() << "pt_BR is not installed here";
    }
    EXPECT_EQ(separators->decimal, ",");
    EXPECT_EQ(separators->thousands, ".");
    EXPECT_FALSE(SeparatorsOfLocale("xx_NOWHERE.UTF-8"));
}

// Atomic because the handler may run on another thread while the test polls.
std::atomic<int> interrupts{0};

void CountInterrupt() {
    interrupts.fetch_add(1);
}

TEST(OnInterrupt, CallsTheHandlerAndLetsTheProgramGoOn) {
    interrupts.store(0);
    OnInterrupt(CountInterrupt);
#ifdef _WIN32
    // The handler runs on a thread the system starts for the event.
    if (::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) == 0) {
        RestoreInterruptHandlers();
        GTEST_SKIP() << "no console to send Ctrl-C to: " << Reason(LastError());
    }
#else
    // On POSIX, SIGINT is raised in this process.
    ASSERT_EQ(std::raise(SIGINT), 0);
#endif
    // The handler may run on another thread: wait for it, within a deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The test polls every 10 ms for up to 30 s, since delivery may happen on another thread.
    while (interrupts.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The handlers are restored before the checks, so a failed check leaves the usual Ctrl-C
    // behaviour.
    RestoreInterruptHandlers();
#ifdef _WIN32
    if (interrupts.load() == 0) {
        // Wine delivers a console's Ctrl-C only to a program on a terminal
        // (tests/windows/with_console); a CI run without one sends it nowhere.
        GTEST_SKIP() << "Ctrl-C sent, but the console delivered it to no handler";
    }
#endif
    // A single Ctrl-C must reach the handler exactly once.
    EXPECT_EQ(interrupts.load(), 1);
}

}  // namespace
}  // namespace kqz::platform
