// The documents query through the client's streaming path against a real
// kqz-server: every document comes back row by row, in order; a refused
// query is an error and hands over no row.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/mem_table.hpp"
#include "cloud/remote_query.hpp"
#include "cloud/rest_connection.hpp"
#include "cloud/rest_error.hpp"
#include "server/documents.hpp"
#include "summary/synth/cfe_synth.hpp"
#include "tests/server/support.hpp"

namespace kqz::server {
namespace {

constexpr const char* kCnpj = "11222333000181";

// Collects what a stream hands over: the column names of the table head, the AD_NUMERO and AD_XML
// pair of each row (positions 2 and 4 in the column order checked below), and how many times the
// end came. std::get throws if either value is not a string.
struct Rows : codec::AdbsVisitor {
    std::vector<std::string> columns;
    std::vector<std::pair<std::string, std::string>> numeroXml;
    int ends = 0;
    void OnTable(const codec::Dataset& h) override {
        for (const auto& c : h.columns)
            columns.push_back(c.name);
    }
    void OnRow(codec::Row& row) override {
        numeroXml.emplace_back(std::get<std::string>(row[2]), std::get<std::string>(row[4]));
    }
    void OnEnd(const codec::Dataset&) override { ++ends; }
};

// Builds the documents query for one month; X_NUMERO is the six characters that start sixteen from
// the end of AD_NUMERO.
std::string DocumentsSql(const std::string& month) {
    return std::string("SELECT *,LEFT(right(AD_NUMERO,16),6) as X_NUMERO FROM KQZ_SAD where AD_CNPJ='") +
           kCnpj + "' AND AD_DATA='" + month + "'";
}

TEST(ClientStream, DocumentsArriveRowByRowInOrder) {
    test::TempDatabase db(test::Backend::Sqlite);
    Storage& storage = db.Open();
    namespace synth = kqz::summary::synth;
    synth::MonthSpec spec;
    spec.emitter.cnpj = kCnpj;
    spec.emitter.fantasy = "PADARIA SÃO JOÃO";
    spec.count = 500;
    spec.cancelPermille = 80;
    std::vector<StoredDocument> docs;
    // Every generated XML must parse as a stored document before it is imported.
    synth::GenerateMonth(spec, [&](synth::Document&& d) { docs.push_back(test::MustReadCfe(d.xml)); });
    storage.Import(docs);
    storage.AddUser("contador@exemplo.com.br", kCnpj);
    std::vector<std::pair<std::string, std::string>> expected;
    // The expected pairs come straight from storage, without the server, so the streamed rows are
    // checked against the order storage itself yields for month 2103.
    storage.Documents(kCnpj, "2103", [&](codec::Row&& r) {
        expected.emplace_back(std::get<std::string>(r[2]), std::get<std::string>(r[4]));
    });
    ASSERT_EQ(expected.size(), 500u);
    test::RunningServer server(storage, {});

    cloud::RestConnection connection;
    connection.Host = "127.0.0.1";
    connection.Port = server.Port();
    cloud::RemoteQuery helper(connection);

    // Refused before the e-mail is identified: an error, no row.
    Rows refused;
    // No KQZ_SADu query has run on this connection yet, so the server refuses the documents query
    // and the visitor must stay empty.
    try {
        helper.SelectStream(DocumentsSql("2103"), refused, db.Folder().string());
        FAIL() << "no error";
    } catch (const cloud::RestError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("não foi liberado"));
    }
    EXPECT_TRUE(refused.numeroXml.empty());

    // Reading the user's row identifies the e-mail for this session, which the documents query
    // needs.
    cloud::MemTable table;
    ASSERT_TRUE(
        helper.SelectMemTable("SELECT * FROM KQZ_SADu WHERE AU_EMAIL ='contador@exemplo.com.br'", table))
        << helper.LastError();
    Rows rows;
    const std::uint64_t bytes = helper.SelectStream(DocumentsSql("2103"), rows, db.Folder().string());
    EXPECT_GT(bytes, 0u);
    EXPECT_EQ(rows.columns, (std::vector<std::string>{"AD_CNPJ", "AD_DATA", "AD_NUMERO", "AD_VALOR", "AD_XML",
                                                      "X_NUMERO"}));
    EXPECT_EQ(rows.ends, 1);
    // Comparing with == keeps a failure from printing all 500 XMLs; equality of the vectors also
    // proves the order.
    EXPECT_TRUE(rows.numeroXml == expected);

    Rows none;
    // A month without documents still brings a table head and exactly one end, only no rows.
    helper.SelectStream(DocumentsSql("2104"), none);
    EXPECT_EQ(none.ends, 1);
    EXPECT_TRUE(none.numeroXml.empty());

    // Our server announces its rows: they arrive while the answer does, and
    // the stream's own dictionary confirms them.
    struct WhileArriving : cloud::EarlyRows {
        Rows rows;
        std::uint64_t announced = 0;
        void Announced(std::uint64_t n) override { announced = n; }
        void OnTable(const codec::Dataset& h) override { rows.OnTable(h); }
        void OnRow(codec::Row& row) override { rows.OnRow(row); }
        void OnEnd(const codec::Dataset& h) override { rows.OnEnd(h); }
    } early;
    auto decoder = helper.ReceberResposta(DocumentsSql("2103"), db.Folder().string(), &early);
    ASSERT_TRUE(decoder) << helper.LastError();
    // The count of 500 is already known here, before FinishEarly reads the rest of the answer.
    EXPECT_EQ(early.announced, 500u);
    EXPECT_TRUE(decoder->FinishEarly());
    EXPECT_EQ(early.rows.ends, 1);
    EXPECT_TRUE(early.rows.numeroXml == expected);
}

}  // namespace
}  // namespace kqz::server
