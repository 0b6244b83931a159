// What an operator runs beside the service: the health and metrics
// addresses, the JSON access log, and the online copy of an SQLite database.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "server/documents.hpp"
#include "server/server.hpp"
#include "tests/server/support.hpp"

namespace kqz::server {
namespace {

using test::EncodeSegment;

constexpr const char* kCnpj = "08723218000186";
const std::string kMethods = "/datasnap/rest/TServerMethods1/";
const std::string kEmail = "contador@exemplo.com.br";
// The identification query; the sample store holds a user with this email, so running it opens a
// session.
const std::string kUsersSql = "SELECT * FROM KQZ_SADu WHERE AU_EMAIL ='" + kEmail + "'";
const std::string kDocumentsSql =
    std::string("SELECT *,LEFT(right(AD_NUMERO,16),6) as X_NUMERO FROM KQZ_SAD where AD_CNPJ='") + kCnpj +
    "' AND AD_DATA='1509'";

// The whole statement is encoded into one path segment, and the trailing slash ends the method's
// argument list.
std::string Select(const std::string& sql) {
    return kMethods + "SelectCloud/" + EncodeSegment(sql) + "/";
}

std::string SessionOf(const httplib::Result& r) {
    // regex_match must cover the whole value, so a comma must follow the id; "dssession=0A-1B,x"
    // yields "0A-1B".
    static const std::regex pragma(R"(dssession=([0-9A-F-]+),.*)");
    std::smatch m;
    // A failed request reads as an empty header, so every miss gives an empty id, which callers
    // assert against.
    const std::string value = r ? r->get_header_value("Pragma") : std::string();
    return std::regex_match(value, m, pragma) ? m[1].str() : std::string();
}

// The database of a test, whose health check can be made to fail.
class SwitchedStorage final : public test::ForwardingStorage {
  public:
    explicit SwitchedStorage(Storage& inner) : ForwardingStorage(inner) {}
    // Atomic because the running server reads it while the test thread flips it.
    std::atomic<bool> down{false};

    void Ping() override {
        // The first message carries the file's path and the second does not;
        // HealthFollowsTheDatabase checks that only the pathless reason reaches /health.
        if (down)
            throw StorageError("conexão perdida com /var/lib/kqz/kqz.sqlite", "conexão perdida");
        ForwardingStorage::Ping();
    }
};

class OperationsTest : public testing::Test {
  protected:
    void SetUp() override {
        // Each test gets its own fresh SQLite database, so counts and sessions never leak between
        // tests.
        db_ = std::make_unique<test::TempDatabase>(test::Backend::Sqlite);
        Storage& s = db_->Open();
        test::FillSampleStore(s, kEmail);
    }
    std::unique_ptr<test::TempDatabase> db_;
};

TEST_F(OperationsTest, HealthFollowsTheDatabase) {
    SwitchedStorage storage(db_->Open());
    test::RunningServer server(storage, {});
    auto http = server.Client();
    auto r = http.Get("/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // /health is checked on every call and not cached: it turns to 503 at once and back to 200
    // once down is cleared.
    storage.down = true;
    r = http.Get("/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_NE(r->body.find("conexão perdida"), std::string::npos) << r->body;
    EXPECT_EQ(r->body.find("/var/lib"), std::string::npos) << r->body;
    storage.down = false;
    r = http.Get("/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

// A small file system of its own for a test (a tmpfs, mounted by root),
// unmounted and removed at the end.
class SmallDisk {
  public:
    // The pid in the folder name keeps test processes running at the same time apart.
    explicit SmallDisk(const std::string& size)
        : folder_(std::filesystem::temp_directory_path() / ("kqz-disco-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(folder_);
        // Mounting is tried only as root; otherwise mounted_ stays false and the caller skips,
        // though the plain folder is still created and later removed.
        mounted_ =
            ::geteuid() == 0 && ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~SmallDisk() {
        // A detached unmount succeeds even while files on the tmpfs are still open.
        if (mounted_)
            ::umount2(folder_.c_str(), MNT_DETACH);
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing.
        std::filesystem::remove_all(folder_, ec);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool Mounted() const { return mounted_; }
    const std::filesystem::path& Folder() const { return folder_; }

    // Writes a filler file until the disk refuses (ENOSPC); true then.
    bool Fill() {
        const int fd = ::open((folder_ / "enchimento").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            return false;
        const std::string block(4096, 'x');
        // full turns true only on a short write that reports ENOSPC; a partly written last block
        // counts.
        bool full = false;
        for (int i = 0; i < 1 << 20 && !full; ++i)  // a 4 GB bound on a disk of a few MB
            full = ::write(fd, block.data(), block.size()) < static_cast<ssize_t>(block.size()) &&
                   errno == ENOSPC;
        ::close(fd);
        // False when the loop reaches its bound without the disk refusing.
        return full;
    }
    void Free() { std::filesystem::remove(folder_ / "enchimento"); }

  private:
    std::filesystem::path folder_;
    bool mounted_ = false;
};

// The database's disk fills up (a real one: a tmpfs of 4 MB): /health says
// the store cannot write, with the reason and without its path; an
// identification fails without naming the file; what needs no write, the
// counts and documents of a session that identified before, goes on; with
// room again, all is well.
TEST(StorageFull, HealthTellsItAndWhatOnlyReadsGoesOn) {
    SmallDisk disk("4m");
    if (!disk.Mounted())
        GTEST_SKIP() << "sem tmpfs próprio (é preciso ser root para montar um)";
    // The database lives on the small tmpfs, so its writes hit the 4 MB limit.
    auto storage = Storage::Open((disk.Folder() / "kqz.sqlite").string());
    test::FillSampleStore(*storage, kEmail);
    // The service's clock, moved along by the test.
    auto later = std::make_shared<std::atomic<int>>(0);
    ServerOptions options;
    options.service.clock = [later] { return Clock::now() + std::chrono::seconds(later->load()); };
    test::RunningServer server(*storage, options);
    auto http = server.Client();
    // The session is opened before the disk fills, since opening one needs a write.
    const std::string id = SessionOf(http.Get(Select(kUsersSql).c_str()));
    ASSERT_FALSE(id.empty());
    const std::string countSql =
        std::string("SELECT COUNT(*) AS QuantidadeDeRegistros FROM KQZ_SAD where AD_CNPJ='") + kCnpj +
        "' AND AD_DATA='1509'";
    const std::string path = disk.Folder().string();

    // Filling happens after the server is up and the session exists; later writes then fail.
    ASSERT_TRUE(disk.Fill());
    auto r = http.Get("/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_NE(r->body.find("disco cheio"), std::string::npos) << r->body;
    EXPECT_EQ(r->body.find(path), std::string::npos) << r->body;

    // A new identification must store a session, so it fails with 500 and gives the reason without
    // the path.
    r = http.Get(Select(kUsersSql).c_str());  // a new session to remember: a write
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_NE(r->body.find("disco cheio"), std::string::npos) << r->body;
    EXPECT_EQ(r->body.find(path), std::string::npos) << r->body;

    // Each a few seconds later: the session's last use is due to be recorded.
    for (const auto& sql : {countSql, kDocumentsSql, countSql}) {
        *later += 5;
        r = http.Get(Select(sql).c_str(), {{"Pragma", "dssession=" + id}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body.substr(0, 300);
    }

    // Removing the filler gives room back, and health recovers with no restart.
    disk.Free();
    r = http.Get("/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
}

// The value of one sample line of a Prometheus text, or -1 when missing.
double Sample(const std::string& text, const std::string& name) {
    // The leading newline and trailing space make the match a whole sample line, so "x_count" is
    // not found inside "y_x_count" or a labelled "x_count{...}"; callers prepend "\n" so the first
    // line is found too.
    const auto at = text.find("\n" + name + " ");
    if (at == std::string::npos)
        return -1;
    // Skips the newline and the space; stod stops at the line's end, so "\nfoo 3\n" with name
    // "foo" gives 3.
    return std::stod(text.substr(at + name.size() + 2));
}

TEST_F(OperationsTest, MetricsCountRequestsBytesAndDurations) {
    test::RunningServer server(db_->Open(), {});
    auto http = server.Client();
    auto r = http.Get(Select(kUsersSql).c_str());
    ASSERT_TRUE(r);
    const std::string session = SessionOf(r);
    // Counts the bodies of all three responses: identification, documents and the unknown method's
    // 500.
    std::uint64_t bytes = r->body.size();
    r = http.Get(Select(kDocumentsSql).c_str(), {{"Pragma", "dssession=" + session}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    bytes += r->body.size();
    r = http.Get((kMethods + "Inexistente/").c_str());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 500);
    bytes += r->body.size();

    r = http.Get("/metrics");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    // The const reference keeps the concatenated temporary alive; the added newline lets Sample
    // find the first line.
    const std::string& text = "\n" + r->body;
    EXPECT_EQ(r->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
    // Two 200s (identification and documents) and one 500; the /metrics request itself is not in
    // these counts.
    EXPECT_EQ(Sample(text, R"(kqz_http_requests_total{method="GET",status="200"})"), 2);
    EXPECT_EQ(Sample(text, R"(kqz_http_requests_total{method="GET",status="500"})"), 1);
    EXPECT_EQ(Sample(text, "kqz_http_response_bytes_total"), static_cast<double>(bytes));
    EXPECT_EQ(Sample(text, "kqz_http_request_duration_seconds_count"), 3);
    // The +Inf bucket must hold every request, the same as the count.
    EXPECT_EQ(Sample(text, R"(kqz_http_request_duration_seconds_bucket{le="+Inf"})"), 3);
    EXPECT_GE(Sample(text, "kqz_sessions_live"), 1);
    EXPECT_EQ(Sample(text, "kqz_downloads_in_progress"), 0);
    // Buckets are cumulative and end with every request.
    double previous = 0;
    std::size_t buckets = 0;
    for (std::size_t at = text.find("_bucket{"); at != std::string::npos;
         at = text.find("_bucket{", at + 1)) {
        // The sample value follows the closing brace of the labels and a space.
        const double v = std::stod(text.substr(text.find("} ", at) + 2));
        EXPECT_GE(v, previous);
        previous = v;
        ++buckets;
    }
    // One line per configured bound plus the +Inf line.
    EXPECT_EQ(buckets, Metrics::kBuckets.size() + 1);

    // Only the networks allowed read them.
    ServerOptions closed;
    closed.metricsFrom = {Cidr::Parse("192.0.2.0/24")};
    test::RunningServer other(db_->Open(), closed);
    r = other.Client().Get("/metrics");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
}

TEST_F(OperationsTest, JsonAccessLogHasOneObjectPerRequestWithoutEmailOrStatement) {
    std::mutex mutex;
    std::vector<std::string> lines;
    ServerOptions options;
    options.logFormat = ServerOptions::LogFormat::Json;
    // The server may call log from its own threads, so appends are guarded by the mutex.
    options.log = [&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    };
    {
        // The server is destroyed at the end of this block, so all three requests are logged
        // before the lines are read.
        test::RunningServer server(db_->Open(), options);
        auto http = server.Client();
        auto r = http.Get(Select(kUsersSql).c_str());
        ASSERT_TRUE(r);
        const std::string session = SessionOf(r);
        ASSERT_FALSE(session.empty());
        // The session goes in the query string here; the log must record it without the "sid"
        // parameter.
        r = http.Get((Select(kDocumentsSql) + "?sid=" + session).c_str());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        // Echoes the email in a POST body; the log line must not contain it.
        r = http.Post((kMethods + "%22EchoString%22/").c_str(), "{\"_parameters\":[\"" + kEmail + "\"]}",
                      "text/plain");
        ASSERT_TRUE(r);
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(line.find('\n'), std::string::npos);
        const auto j = nlohmann::json::parse(line);
        for (const char* key : {"time", "client", "method", "path", "status", "bytes", "ms", "session"})
            EXPECT_TRUE(j.contains(key)) << key;
        EXPECT_EQ(j["client"], "127.0.0.1");
        EXPECT_EQ(line.find("contador"), std::string::npos);
        EXPECT_EQ(line.find("SELECT"), std::string::npos);
        EXPECT_EQ(line.find("KQZ_SAD"), std::string::npos);
        EXPECT_EQ(line.find("sid"), std::string::npos);
    }
    const auto first = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(first["method"], "GET");
    // The logged path stops at the method name, dropping the encoded SQL segment.
    EXPECT_EQ(first["path"], "/datasnap/rest/TServerMethods1/SelectCloud");
    EXPECT_EQ(first["status"], 200);
    EXPECT_GT(first["bytes"].get<std::int64_t>(), 0);
    EXPECT_FALSE(first["session"].get<std::string>().empty());
    // The session sent through ?sid is logged as the same id the identification opened.
    EXPECT_EQ(nlohmann::json::parse(lines[1])["session"], first["session"]);
    EXPECT_EQ(nlohmann::json::parse(lines[2])["method"], "POST");
}

TEST_F(OperationsTest, BackupCopiesALiveDatabaseWithWhatIsStillInItsLog) {
    Storage& live = db_->Open();  // open, with the import above still in its write-ahead log
    const auto folder = db_->Folder();
    const std::string copy = (folder / "copia.sqlite").string();
    // Target() is the database's location; a temporary ".parcial" file must not be left behind
    // after a successful copy.
    BackupSqlite(db_->Target(), copy);
    EXPECT_FALSE(std::filesystem::exists(copy + ".parcial"));
    {
        // The restored store is closed at the end of this block, before the failure cases run.
        auto restored = Storage::Open(copy);
        const auto a = live.GetStats();
        const auto b = restored->GetStats();
        EXPECT_EQ(b.documents, 2);
        EXPECT_EQ(b.documents, a.documents);
        EXPECT_EQ(b.users, a.users);
        EXPECT_EQ(b.companies, a.companies);
        EXPECT_EQ(restored->CountDocuments(kCnpj, "1509"), live.CountDocuments(kCnpj, "1509"));
    }
    struct Case {
        const char* name;
        std::string source;
        std::string destination;
        const char* message;
    };
    // The first case reuses the copy just made, so its destination already exists.
    const Case cases[] = {
        {"an existing destination is never overwritten", db_->Target(), copy, "já existe"},
        {"a missing source", (folder / "nao-existe.sqlite").string(), (folder / "x.sqlite").string(),
         "não existe"},
        {"PostgreSQL has its own tools", "postgresql://kqz@127.0.0.1/kqz", (folder / "y.sqlite").string(),
         "pg_dump"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            BackupSqlite(c.source, c.destination);
            // Reached only when BackupSqlite returns without throwing a StorageError.
            ADD_FAILURE() << "no error";
        } catch (const StorageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace kqz::server
