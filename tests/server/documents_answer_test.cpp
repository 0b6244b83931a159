// The documents answer streamed from storage: the same body the server's
// whole-answer path sends, on both databases, from one snapshot even while
// documents are imported in the middle of a download.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cloud/codec/adbs_reader.hpp"
#include "cloud/codec/dataset_list.hpp"
#include "server/answer_cache.hpp"
#include "server/documents.hpp"
#include "server/storage.hpp"
#include "summary/synth/cfe_synth.hpp"
#include "tests/server/support.hpp"

namespace kqz::server {
namespace {

using test::Backend;

constexpr const char* kCnpj = "11222333000181";
constexpr const char* kEmail = "contador@exemplo.com.br";

std::vector<StoredDocument> Month(int count, int firstNumber, std::uint64_t seed) {
    namespace synth = kqz::summary::synth;
    synth::MonthSpec spec;
    spec.emitter.cnpj = kCnpj;
    spec.emitter.fantasy = "PADARIA SÃO JOÃO";
    spec.count = count;
    spec.firstNumber = firstNumber;
    spec.seed = seed;
    spec.cancelPermille = 100;
    std::vector<StoredDocument> docs;
    synth::GenerateMonth(spec, [&](synth::Document&& d) { docs.push_back(test::MustReadCfe(d.xml)); });
    return docs;
}

std::string Pull(DocumentsAnswer& answer, std::size_t piece) {
    std::string body;
    std::vector<char> buf(piece);
    for (std::size_t n; (n = answer.Next(buf.data(), buf.size())) != 0;)
        body.append(buf.data(), n);
    return body;
}

std::string DocumentsSql(const std::string& month, const std::string& alias = "X_NUMERO") {
    return "SELECT *,LEFT(right(AD_NUMERO,16),6) as " + alias + " FROM KQZ_SAD where AD_CNPJ='" + kCnpj +
           "' AND AD_DATA='" + month + "'";
}

// The answer as `server` sends it, in a session that identified `kEmail`
// (none for `identify` false).
httplib::Result ServerAnswer(test::RunningServer& server, const std::string& month, bool identify = true,
                             const std::string& alias = "X_NUMERO") {
    httplib::Client http = server.Client();
    auto get = [&](const std::string& sql, const std::string& session) {
        httplib::Headers headers;
        if (!session.empty())
            headers.emplace("Pragma", "dssession=" + session);
        auto r =
            http.Get(("/datasnap/rest/TServerMethods1/SelectCloud/" + test::EncodeSegment(sql) + "/").c_str(),
                     headers);
        if (!r)
            throw std::runtime_error("no answer: " + sql);
        return r;
    };
    if (!identify)
        return get(DocumentsSql(month, alias), "");
    auto users = get(std::string("SELECT * FROM KQZ_SADu WHERE AU_EMAIL ='") + kEmail + "'", "");
    std::smatch m;
    const std::string pragma = users->get_header_value("Pragma");
    if (!std::regex_search(pragma, m, std::regex("dssession=([0-9A-F-]+)")))
        throw std::runtime_error("no session in \"" + pragma + "\"");
    return get(DocumentsSql(month, alias), m[1]);
}

httplib::Result ServerAnswer(Storage& storage, const std::string& month, bool identify = true) {
    test::RunningServer server(storage, {});
    return ServerAnswer(server, month, identify);
}

// The whole answer, written from the whole table as the server once did.
std::string WholeBody(Storage& storage, const std::string& month, const std::string& alias = "X_NUMERO") {
    codec::Dataset table = DocumentsTable(alias);
    storage.Documents(kCnpj, month, [&](codec::Row&& row) { table.rows.push_back(std::move(row)); });
    codec::FitStringSizes(table);
    return codec::WriteResultBody({{"Query", &table}});
}

class DocumentsAnswerTest : public testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        db_ = std::make_unique<test::TempDatabase>(GetParam());
        if (db_->Skipped())
            GTEST_SKIP() << "KQZ_TEST_PG_URL não definido: casos PostgreSQL pulados";
        db_->Open().AddUser(kEmail, kCnpj);
    }
    std::unique_ptr<test::TempDatabase> db_;
};

TEST_P(DocumentsAnswerTest, SameBodyAsTheWholeAnswer) {
    Storage& s = db_->Open();
    s.Import(Month(400, 999800, 7));  // numbers wrap at 999999: order by coupon number
    for (const unsigned threads : {1u, 2u}) {
        const codec::WriteOptions options{1, threads};
        for (const char* month : {"2103", "2104"}) {  // 400 documents, none
            SCOPED_TRACE(std::string(month) + ", threads " + std::to_string(threads));
            DocumentsAnswer answer(s, kCnpj, month, "X_NUMERO", options);
            const std::string body = Pull(answer, 3000);
            EXPECT_EQ(answer.Produced(), body.size());
            const std::string expected = WholeBody(s, month);  // with the default options
            const auto a = codec::ScanResultBody(body);
            const auto b = codec::ScanResultBody(expected);
            ASSERT_TRUE(a && b);
            ASSERT_EQ(a->size(), 1u);
            ASSERT_EQ(b->size(), 1u);
            EXPECT_TRUE(codec::InflateDataSet(a->front()) == codec::InflateDataSet(b->front()));
            if (options.level == codec::WriteOptions{}.level &&
                options.threads == codec::WriteOptions{}.threads) {
                EXPECT_TRUE(body == expected);
            }
            const auto list = codec::ScanResultBody(body);
            ASSERT_TRUE(list);
            const codec::Dataset ds = codec::DecodeDataSet(list->front());
            EXPECT_EQ(ds.rows.size(), std::string(month) == "2103" ? 400u : 0u);
        }
    }
}

TEST_P(DocumentsAnswerTest, TheServerStreamsTheWholeAnswersBytesAndRefusesWithTheUsualError) {
    Storage& s = db_->Open();
    s.Import(Month(300, 1, 5));
    for (const char* month : {"2103", "2104"}) {
        SCOPED_TRACE(month);
        const auto served = ServerAnswer(s, month);
        ASSERT_EQ(served->status, 200) << served->body.substr(0, 300);
        EXPECT_EQ(served->get_header_value("Transfer-Encoding"), "chunked");
        EXPECT_TRUE(served->body == WholeBody(s, month));
        // Announced before the body: the rows and the dictionary the stream ends with.
        const auto list = codec::ScanResultBody(served->body);
        ASSERT_TRUE(list);
        const std::string adbs = codec::InflateDataSet(list->front());
        const auto header = codec::detail::ParseAdbsHeader(adbs, adbs.size());
        std::string names;
        for (const auto& n : codec::detail::ParseAdbsDictionary(
                 std::string_view(adbs).substr(header.dictionaryOffset), header.dictionaryOffset)) {
            names += (names.empty() ? "" : ",") + n;
        }
        EXPECT_EQ(served->get_header_value(codec::kDictionaryHeader), names);
        EXPECT_EQ(served->get_header_value(codec::kRowsHeader), std::string(month) == "2103" ? "300" : "0");
    }
    // Refused before the first byte: a whole error answer, as any other query's.
    const auto refused = ServerAnswer(s, "2103", false);
    EXPECT_EQ(refused->status, 500);
    EXPECT_FALSE(refused->has_header("Transfer-Encoding"));
    EXPECT_EQ(refused->get_header_value("Content-Length"), std::to_string(refused->body.size()));
    EXPECT_NE(refused->body.find("{\"error\":\"o CNPJ 11222333000181 não foi liberado"), std::string::npos)
        << refused->body;
}

TEST_P(DocumentsAnswerTest, DocumentsImportedDuringTheDownloadWaitForTheNextOne) {
    Storage& s = db_->Open();
    s.Import(Month(120, 1, 11));
    DocumentsAnswer answer(s, kCnpj, "2103", "X_NUMERO", codec::WriteOptions{1, 2});
    std::vector<char> first(100);
    ASSERT_NE(answer.Next(first.data(), first.size()), 0u);  // rows measured, stream begun
    EXPECT_EQ(s.Import(Month(80, 500, 12)).inserted, 80u);
    const std::string body = std::string(first.data(), 100) + Pull(answer, 1 << 16);
    const auto list = codec::ScanResultBody(body);
    ASSERT_TRUE(list);
    EXPECT_EQ(codec::DecodeDataSet(list->front()).rows.size(), 120u);
    DocumentsAnswer next(s, kCnpj, "2103", "X_NUMERO", codec::WriteOptions{1, 2});
    const std::string nextBody = Pull(next, 1 << 16);
    const auto again = codec::ScanResultBody(nextBody);
    ASSERT_TRUE(again);
    EXPECT_EQ(codec::DecodeDataSet(again->front()).rows.size(), 200u);
}

// The answer is measured from the lengths kept beside the documents; where a
// length is missing or was forgotten, from the text. Either way the body is
// the one the whole table gives. The fantasy name holds a character outside
// the BMP (two UTF-16 units, one code point, four UTF-8 bytes).
TEST_P(DocumentsAnswerTest, StoredLengthsMeasureTheAnswerAndMissingOnesFallBackToTheText) {
    const bool sqlite = GetParam() == Backend::Sqlite;
    struct Case {
        const char* what;
        std::vector<std::string> statements;
        bool reopen;  // the server starts again on the changed database
    };
    const std::vector<Case> cases = {
        {"lengths kept at import", {}, false},
        {"some lengths missing",
         {"UPDATE KQZ_SAD SET AD_XML_UTF16 = NULL WHERE AD_NUMERO LIKE '%1-VD'"},
         false},
        {"texts changed without their lengths",
         {"UPDATE KQZ_SAD SET AD_XML = AD_XML || '\xF0\x9F\x98\x80\xF0\x9F\x98\x80' WHERE AD_NUMERO "
          "LIKE '%2-VD'"},
         false},
        {"a database from before the lengths",
         sqlite ? std::vector<std::string>{"DROP TRIGGER KQZ_SAD_UTF16_UPD", "DROP INDEX KQZ_SAD_MES_ORDEM",
                                           "CREATE INDEX KQZ_SAD_CNPJ_DATA ON KQZ_SAD (AD_CNPJ, AD_DATA, "
                                           "AD_NUMERO)",
                                           "ALTER TABLE KQZ_SAD DROP COLUMN AD_XML_UTF16"}
                : std::vector<std::string>{"DROP TRIGGER KQZ_SAD_UTF16_UPD ON KQZ_SAD",
                                           "ALTER TABLE KQZ_SAD DROP COLUMN AD_XML_UTF16"},
         true},
    };
    namespace synth = kqz::summary::synth;
    synth::MonthSpec spec;
    spec.emitter.cnpj = kCnpj;
    spec.emitter.fantasy = "PADARIA \xF0\x9F\x8D\x9E SÃO JOÃO";
    spec.count = 150;
    spec.cancelPermille = 100;
    std::vector<StoredDocument> docs;
    synth::GenerateMonth(spec, [&](synth::Document&& d) { docs.push_back(test::MustReadCfe(d.xml)); });
    db_->Open().Import(docs);
    std::unique_ptr<Storage> reopened;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& sql : c.statements)
            db_->Open().Execute(sql);
        if (c.reopen)
            reopened = Storage::Open(db_->Target());
        Storage& s = reopened ? *reopened : db_->Open();
        DocumentsAnswer answer(s, kCnpj, "2103", "X_NUMERO", codec::WriteOptions{});
        std::string body;
        ASSERT_NO_THROW(body = Pull(answer, 1 << 16));
        EXPECT_TRUE(body == WholeBody(s, "2103"));
    }
    // Reopened, the lengths were filled in again: a document changed behind
    // the server's back is still measured from its text.
    reopened->Execute("UPDATE KQZ_SAD SET AD_XML = AD_XML || ' ' WHERE AD_NUMERO LIKE '%3-VD'");
    DocumentsAnswer answer(*reopened, kCnpj, "2103", "X_NUMERO", codec::WriteOptions{});
    EXPECT_TRUE(Pull(answer, 1 << 16) == WholeBody(*reopened, "2103"));
    // The lengths are what measures the answer: one set wrong by hand is
    // caught when the rows are written, and the body is left incomplete.
    reopened->Execute("UPDATE KQZ_SAD SET AD_XML_UTF16 = AD_XML_UTF16 + 1 WHERE AD_NUMERO LIKE '%4-VD'");
    DocumentsAnswer wrong(*reopened, kCnpj, "2103", "X_NUMERO", codec::WriteOptions{});
    EXPECT_THROW(Pull(wrong, 1 << 16), codec::CodecError);
}

// Counts how often the rows of a documents answer are read to measure it.
class CountedBatches final : public codec::RowBatches {
  public:
    CountedBatches(std::unique_ptr<codec::RowBatches> inner, int& passes)
        : inner_(std::move(inner)), passes_(passes) {}
    void RewindToMeasure() override {
        ++passes_;
        inner_->RewindToMeasure();
    }
    std::optional<codec::RowsMeasure> KnownMeasure() override { return inner_->KnownMeasure(); }
    void Rewind() override { inner_->Rewind(); }
    bool Next(std::vector<codec::Row>& batch) override { return inner_->Next(batch); }

  private:
    std::unique_ptr<codec::RowBatches> inner_;
    int& passes_;
};

class CountingStorage final : public test::ForwardingStorage {
  public:
    using ForwardingStorage::ForwardingStorage;
    std::unique_ptr<codec::RowBatches> DocumentBatches(const std::string& c, const std::string& m,
                                                       std::size_t batchBytes) override {
        return std::make_unique<CountedBatches>(ForwardingStorage::DocumentBatches(c, m, batchBytes),
                                                measuringPasses);
    }
    int measuringPasses = 0;
};

// Each document's row length in the answer is kept beside it, so that the
// answer's header is known before its first row is read: no measuring pass.
// A row whose length the database forgot (changed behind the server's back)
// or cannot keep has its month measured from the rows, until the length is
// filled again at the next open or import; a length set wrong by hand leaves
// the answer incomplete, never complete and wrong.
TEST_P(DocumentsAnswerTest, RowLengthsKeptBesideTheDocumentsSpareTheMeasuringPass) {
    const bool sqlite = GetParam() == Backend::Sqlite;
    struct Case {
        const char* what;
        std::vector<std::string> statements;
        bool reopen = false;  // the server starts again on the changed database
        int importMore = 0;   // documents imported after the statements
        int measuringPasses = 0;
    };
    const std::vector<Case> cases = {
        {.what = "lengths kept at import", .statements = {}},
        {.what = "a text changed through the database",
         .statements = {"UPDATE KQZ_SAD SET AD_XML = AD_XML || ' ' WHERE AD_NUMERO LIKE '%2-VD'"},
         .measuringPasses = 1},
        {.what = "filled again by the next import", .statements = {}, .importMore = 20},
        {.what = "a coupon number the database counts otherwise",
         .statements = {"UPDATE KQZ_SAD SET AD_NUMERO = AD_NUMERO || '\xF0\x9F\x98\x80' WHERE AD_NUMERO LIKE "
                        "'%3-VD'"},
         .reopen = true,
         .measuringPasses = 1},
        {.what = "back to plain numbers, filled at open",
         .statements = {"UPDATE KQZ_SAD SET AD_NUMERO = replace(AD_NUMERO, '\xF0\x9F\x98\x80', '')"},
         .reopen = true},
        {.what = "a database from before the row lengths",
         .statements =
             sqlite ? std::vector<std::string>{"DROP TRIGGER KQZ_SAD_BYTES_UPD",
                                               "DROP INDEX KQZ_SAD_MES_BYTES", "DROP INDEX KQZ_SAD_SEM_BYTES",
                                               "ALTER TABLE KQZ_SAD DROP COLUMN AD_ROW_BYTES"}
                    : std::vector<std::string>{"DROP TRIGGER KQZ_SAD_BYTES_UPD ON KQZ_SAD",
                                               "ALTER TABLE KQZ_SAD DROP COLUMN AD_ROW_BYTES"},
         .reopen = true},
    };
    db_->Open().Import(Month(200, 1, 21));
    std::unique_ptr<Storage> reopened;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Storage& current = reopened ? *reopened : db_->Open();
        for (const std::string& sql : c.statements)
            current.Execute(sql);
        if (c.reopen) {
            reopened.reset();
            reopened = Storage::Open(db_->Target());
        }
        Storage& s = reopened ? *reopened : db_->Open();
        if (c.importMore > 0)
            s.Import(Month(c.importMore, 5000, 22));
        CountingStorage counting(s);
        DocumentsAnswer answer(counting, kCnpj, "2103", "X_NUMERO", codec::WriteOptions{});
        std::string body;
        ASSERT_NO_THROW(body = Pull(answer, 1 << 16));
        EXPECT_EQ(counting.measuringPasses, c.measuringPasses);
        EXPECT_TRUE(body == WholeBody(s, "2103"));
    }
    Storage& s = *reopened;
    for (const int by : {2, -2}) {
        SCOPED_TRACE(by);
        auto shift = [&](int n) {
            s.Execute("UPDATE KQZ_SAD SET AD_ROW_BYTES = AD_ROW_BYTES + " + std::to_string(n) +
                      " WHERE AD_NUMERO LIKE '%4-VD'");
        };
        shift(by);
        DocumentsAnswer answer(s, kCnpj, "2103", "X_NUMERO", codec::WriteOptions{});
        EXPECT_THROW(Pull(answer, 1 << 16), codec::CodecError);
        shift(-by);
    }
}

// Counts the documents answers made from the database.
class AnswersMade final : public test::ForwardingStorage {
  public:
    using ForwardingStorage::ForwardingStorage;
    std::unique_ptr<codec::RowBatches> DocumentBatches(const std::string& c, const std::string& m,
                                                       std::size_t batchBytes) override {
        ++made;
        return ForwardingStorage::DocumentBatches(c, m, batchBytes);
    }
    int made = 0;
};

// A month's answer is kept once it was sent whole, and the next download of
// the month is that answer, byte for byte, until a document of the month is
// added, changed or removed by any road (an import, a statement through the
// database); then it is made again, and kept again.
TEST_P(DocumentsAnswerTest, AKeptAnswerServesItsMonthUntilADocumentOfTheMonthChanges) {
    const bool sqlite = GetParam() == Backend::Sqlite;
    Storage& s = db_->Open();
    s.Import(Month(150, 1, 31));
    AnswersMade counting(s);
    ServerOptions options;
    options.service.answersFolder = db_->Folder() / "respostas";
    test::RunningServer server(counting, options);
    struct Case {
        const char* what;
        std::vector<std::string> statements = {};
        int importMore = 0;
        bool made = true;  // made from the database (else read from the kept answer)
        std::string alias = "X_NUMERO";
    };
    std::vector<Case> cases = {
        {.what = "the first download", .made = true},
        {.what = "the same month again", .made = false},
        {.what = "the alias spelt otherwise", .made = true, .alias = "x_numero"},
        {.what = "that one again", .made = false, .alias = "x_numero"},
        {.what = "documents imported", .importMore = 5, .made = true},
        {.what = "after the import, again", .made = false},
        {.what = "a text changed through the database",
         .statements = {"UPDATE KQZ_SAD SET AD_XML = AD_XML || ' ' WHERE AD_NUMERO LIKE '%2-VD'"},
         .made = true},
        {.what = "a value changed",
         .statements = {"UPDATE KQZ_SAD SET AD_VALOR = AD_VALOR + 1"},
         .made = true},
        {.what = "a document removed",
         .statements = {"DELETE FROM KQZ_SAD WHERE AD_NUMERO LIKE '%3-VD'"},
         .made = true},
        {.what = "a document moved to another month",
         .statements = {"UPDATE KQZ_SAD SET AD_DATA = '2104' WHERE AD_NUMERO LIKE '%4-VD'"},
         .made = true},
        {.what = "unchanged since", .made = false},
        {.what = "a statement that changes nothing of the month",
         .statements = {"UPDATE KQZ_SAD SET AD_VALOR = AD_VALOR WHERE AD_DATA = '1901'"},
         .made = false},
    };
    if (!sqlite) {
        cases.push_back({.what = "emptied at once and imported again",
                         .statements = {"TRUNCATE KQZ_SAD"},
                         .importMore = 150,
                         .made = true});
        cases.push_back({.what = "then kept again", .made = false});
    }
    int madeBefore = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& sql : c.statements)
            s.Execute(sql);
        if (c.importMore > 0)
            s.Import(Month(c.importMore, 7000, 32));
        const auto served = ServerAnswer(server, "2103", true, c.alias);
        ASSERT_EQ(served->status, 200) << served->body.substr(0, 300);
        EXPECT_TRUE(served->body == WholeBody(s, "2103", c.alias));
        EXPECT_EQ(served->get_header_value(codec::kRowsHeader),
                  std::to_string(s.CountDocuments(kCnpj, "2103")));
        EXPECT_FALSE(served->get_header_value(codec::kDictionaryHeader).empty());
        EXPECT_EQ(counting.made - madeBefore, c.made ? 1 : 0);
        madeBefore = counting.made;
    }
    // The month a document moved to is answered with it, not from what was kept of it before.
    const auto other = ServerAnswer(server, "2104");
    EXPECT_TRUE(other->body == WholeBody(s, "2104"));
}

// The month prepared ahead (kqz-server prepare, after the month closed) is
// what its first download gets, without reading the database.
TEST_P(DocumentsAnswerTest, APreparedMonthIsItsFirstDownload) {
    Storage& s = db_->Open();
    s.Import(Month(80, 1, 51));
    const std::filesystem::path folder = db_->Folder() / "respostas";
    {
        AnswerCache answers(folder, std::uint64_t{1} << 30);
        using Preparo = AnswerCache::Preparo;
        EXPECT_EQ(answers.Prepare(s, kCnpj, "2103", kClientAlias, codec::WriteOptions{}), Preparo::kFeito);
        EXPECT_EQ(answers.Prepare(s, kCnpj, "2103", kClientAlias, codec::WriteOptions{}),
                  Preparo::kJaGuardado);
        EXPECT_EQ(answers.Prepare(s, kCnpj, "2104", kClientAlias, codec::WriteOptions{}),
                  Preparo::kSemDocumentos);
        AnswerCache small(db_->Folder() / "pequena", 100000);
        EXPECT_EQ(small.Prepare(s, kCnpj, "2103", kClientAlias, codec::WriteOptions{}), Preparo::kNaoCabe);
        EXPECT_TRUE(std::filesystem::is_empty(small.folder()));
    }
    AnswersMade counting(s);
    ServerOptions options;
    options.service.answersFolder = folder;
    test::RunningServer server(counting, options);
    const auto served = ServerAnswer(server, "2103");
    ASSERT_EQ(served->status, 200);
    EXPECT_TRUE(served->body == WholeBody(s, "2103"));
    EXPECT_EQ(served->get_header_value(codec::kRowsHeader), "80");
    EXPECT_EQ(counting.made, 0);
}

// A database from before the months' versions gets one for every month when
// it is opened, and from then on a new one with each change.
TEST_P(DocumentsAnswerTest, ADatabaseFromBeforeTheMonthVersionsGetsThemAtOpen) {
    const bool sqlite = GetParam() == Backend::Sqlite;
    db_->Open().Import(Month(20, 1, 41));
    const std::vector<std::string> before =
        sqlite ? std::vector<std::string>{"DROP TRIGGER KQZ_SAD_QTD_INS", "DROP TRIGGER KQZ_SAD_QTD_DEL",
                                          "DROP TRIGGER KQZ_SAD_QTD_UPD",
                                          "ALTER TABLE KQZ_SAD_QTD DROP COLUMN VERSAO"}
               : std::vector<std::string>{"ALTER TABLE KQZ_SAD_QTD DROP COLUMN VERSAO"};
    for (const std::string& sql : before)
        db_->Open().Execute(sql);
    const auto reopened = Storage::Open(db_->Target());
    const auto first = reopened->MonthVersion(kCnpj, "2103");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(reopened->MonthVersion(kCnpj, "2104"), std::nullopt);  // no documents there
    reopened->Import(Month(2, 900, 42));
    const auto second = reopened->MonthVersion(kCnpj, "2103");
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*first, *second);
    EXPECT_EQ(reopened->CountDocuments(kCnpj, "2103"), 22);
}

INSTANTIATE_TEST_SUITE_P(Backends, DocumentsAnswerTest, testing::Values(Backend::Sqlite, Backend::Postgres),
                         test::BackendName);

}  // namespace
}  // namespace kqz::server
