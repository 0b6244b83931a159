// Answer bodies decoded while they arrive: whatever the pieces, the rows are
// those of the whole-body decoder, for our server's bodies, the layouts a
// FireDAC server sends and the real FireDAC streams (dictionary at the end);
// bad bodies give clear errors.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cloud/codec/adbs.hpp"
#include "cloud/codec/adbs_reader.hpp"
#include "cloud/codec/base64.hpp"
#include "cloud/codec/body_decoder.hpp"
#include "cloud/codec/dataset_list.hpp"
#include "cloud/codec/zlib.hpp"
#include "codec_test_util.hpp"

namespace kqz::codec {
namespace {

using ::testing::HasSubstr;

struct Collected : AdbsVisitor {
    std::vector<Column> columns;
    std::vector<Row> rows;
    int tables = 0;
    int ends = 0;
    void OnTable(const Dataset& h) override {
        ++tables;
        columns = h.columns;
    }
    void OnRow(Row& row) override { rows.push_back(std::move(row)); }
    void OnEnd(const Dataset&) override { ++ends; }
};

Collected Stream(const std::string& body, std::size_t piece, std::uint64_t* spooled = nullptr) {
    StreamingBodyDecoder decoder;
    for (std::size_t at = 0; at < body.size(); at += piece)
        decoder.Feed(std::string_view(body).substr(at, piece));
    Collected c;
    decoder.Finish(c);
    EXPECT_EQ(decoder.BodyBytes(), body.size());
    if (spooled != nullptr)
        *spooled = decoder.SpooledBytes();
    return c;
}

// A body in the plain-object layout around a given FireDAC stream.
std::string PlainBody(const std::string& adbs, const std::string& name = "qry") {
    return "{\"result\":[{\"" + name + "\":\"" + Base64Encode(ZlibCompress(adbs), false) + "\"}]}";
}

Dataset Wide(std::size_t rows, std::size_t chars, std::uint32_t seed) {
    Dataset ds;
    ds.name = "Query";
    Column id;
    id.name = "ID";
    id.type = DataType::Int32;
    Column text;
    text.name = "TEXTO";
    text.type = DataType::WideMemo;
    ds.columns = {id, text};
    std::mt19937 rng(seed);
    for (std::size_t r = 0; r < rows; ++r) {
        std::string s;
        for (std::size_t k = 0; k < chars; ++k)
            s.push_back(static_cast<char>('!' + rng() % 90));
        s += "\xC3\xA7\xE2\x82\xAC";
        ds.rows.push_back({static_cast<std::int64_t>(r), std::move(s)});
    }
    return ds;
}

TEST(StreamingBodyDecoder, SameRowsAsTheWholeBodyDecoder) {
    struct Case {
        std::string name;
        std::string body;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"StrBuffer", test::ReadFixture("constructed_rest_result_fdjsondatasets_strbuffer.json")});
    cases.push_back({"FValue", test::ReadFixture("constructed_rest_result_fdjsondatasets_fvalue.json")});
    for (const char* real : {"fdbin_memtable_date_double.bin", "fdbin_memtable_int32_widestring.bin",
                             "fdbin_memtable_meta_autoinc_memo.bin", "constructed_fdbin_types.bin"}) {
        cases.push_back({real, PlainBody(test::ReadFixture(real))});
    }
    const Dataset many = Wide(3000, 300, 1);
    cases.push_back({"OurServerManyRows", WriteResultBody({{"Query", &many}}, WriteOptions{1, 2})});
    Dataset empty = Wide(0, 0, 1);
    cases.push_back({"OurServerEmpty", WriteResultBody({{"Query", &empty}}, WriteOptions{1, 1})});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto list = ScanResultBody(c.body);
        ASSERT_TRUE(list);
        const Dataset expected = DecodeDataSet(list->front());
        for (const std::size_t piece : {std::size_t{1}, std::size_t{77}, std::size_t{65536}, c.body.size()}) {
            if (piece == 1 && c.body.size() > 200000)
                continue;
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            const Collected got = Stream(c.body, piece);
            EXPECT_EQ(got.tables, 1);
            EXPECT_EQ(got.ends, 1);
            EXPECT_EQ(got.columns, expected.columns);
            EXPECT_EQ(got.rows, expected.rows);
        }
    }
}

// More than 8 MB of compressed stream goes through the temporary file.
TEST(StreamingBodyDecoder, BigAnswerGoesThroughTheTemporaryFile) {
    const Dataset table = Wide(200, 60000, 2);  // random text: about 9 MB deflated
    const std::string body = WriteResultBody({{"Query", &table}}, WriteOptions{1, 2});
    std::uint64_t spooled = 0;
    const Collected got = Stream(body, 1 << 20, &spooled);
    EXPECT_GT(spooled, std::uint64_t{8} << 20);
    EXPECT_EQ(got.rows, table.rows);
}

// The name dictionary a FireDAC stream ends with.
std::vector<std::string> DictionaryOf(const std::string& adbs) {
    const detail::AdbsHeader h = detail::ParseAdbsHeader(adbs, adbs.size());
    return detail::ParseAdbsDictionary(std::string_view(adbs).substr(h.dictionaryOffset), h.dictionaryOffset);
}

// {"result":[["xxx...","xxx...",...]]}: `count` texts just long enough to be lifted.
std::string ManyLongTexts(std::size_t count) {
    std::string body = "{\"result\":[[";
    for (std::size_t i = 0; i < count; ++i)
        body += (i ? ",\"" : "\"") + std::string(300, 'A') + "\"";
    return body + "]]}";
}

TEST(StreamingBodyDecoder, BadBodiesGiveClearErrors) {
    const std::string good = PlainBody(test::ReadFixture("fdbin_memtable_int32_widestring.bin"));
    const std::string text = good.substr(good.find(":\"") + 2, good.rfind('"') - good.find(":\"") - 2);
    std::string corrupt = good;
    corrupt[good.find(":\"") + 2 + text.size() / 2] = '#';
    std::string badAdler = PlainBody(test::ReadFixture("fdbin_memtable_int32_widestring.bin"));
    {
        std::string z = ZlibCompress(test::ReadFixture("fdbin_memtable_int32_widestring.bin"));
        z.back() = static_cast<char>(z.back() ^ 1);
        badAdler = "{\"result\":[{\"qry\":\"" + Base64Encode(z, false) + "\"}]}";
    }
    const std::string longError = std::string(600, 'x');
    const struct {
        const char* name;
        std::string body;
        std::string message;
    } cases[] = {
        {"ServerError", "{\"error\":\"tabela bloqueada: " + longError + "\"}", "tabela bloqueada"},
        {"NullList", std::string(kNullResultBody), "nenhuma lista de dados"},
        {"TwoDatasets", "{\"result\":[{\"a\":\"" + text + "\",\"b\":\"" + text + "\"}]}",
         "esperava exatamente um"},
        {"CorruptBase64", corrupt, "base64 inválido"},
        // Found inside a run of plain groups: the position counts from the text's first character.
        {"CorruptBase64Where", corrupt,
         "caractere inesperado 0x23 no caractere " + std::to_string(text.size() / 2 + 1)},
        {"WrongChecksum", badAdler, "Adler-32"},
        {"BytesAfterTheStream",
         "{\"result\":[{\"qry\":\"" +
             Base64Encode(ZlibCompress(test::ReadFixture("fdbin_memtable_int32_widestring.bin")) + "resto",
                          false) +
             "\"}]}",
         "bytes a mais depois do fim do fluxo"},
        {"TruncatedStream", "{\"result\":[{\"qry\":\"" + text.substr(0, text.size() / 2 / 4 * 4) + "\"}]}",
         "truncado"},
        {"BodyEndsInText", good.substr(0, good.size() / 2), "termina dentro de um texto"},
        // Each long text costs buffers while it is decoded: thousands of them
        // are refused instead of adding up.
        {"ThousandsOfLongTexts", ManyLongTexts(5000), "textos longos demais"},
    };
    // The same errors when the rows were being decoded while the body arrived
    // (the stream then inflated on the decoding's thread): never confirmed.
    const std::vector<std::string> dictionary =
        DictionaryOf(test::ReadFixture("fdbin_memtable_int32_widestring.bin"));
    for (const bool early : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (early ? ", early" : ""));
            try {
                if (early) {
                    StreamingBodyDecoder decoder;
                    Collected rows;
                    decoder.DecodeWhileArriving(dictionary, rows);
                    for (std::size_t at = 0; at < c.body.size(); at += 100)
                        decoder.Feed(std::string_view(c.body).substr(at, 100));
                    EXPECT_FALSE(decoder.FinishEarly());
                    Collected again;
                    decoder.Finish(again);
                } else {
                    Stream(c.body, 100);
                }
                FAIL() << "no error";
            } catch (const CodecError& e) {
                EXPECT_THAT(e.what(), HasSubstr(c.message));
            }
        }
    }
}

// A long text closes only at an unescaped quote, whichever piece its escapes
// and backslash runs fall in.
TEST(StreamingBodyDecoder, EscapedQuotesAndBackslashesInLongTextsWhateverThePieces) {
    const std::string body = "{\"error\":\"" + std::string(300, 'x') +
                             " \\\"citado\\\" c:\\\\pasta\\\\ \\\\\\\" \\\\\\\\\" , \"fim\":1}";
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, body.size()}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        try {
            Stream(body, piece);
            FAIL() << "no error";
        } catch (const CodecError& e) {
            EXPECT_THAT(e.what(), HasSubstr("x \"citado\" c:\\pasta\\ \\\" \\\\"));
        }
    }
}

// Counts what it is given and when: rows handed over before the last piece
// of body was fed came while the answer arrived.
struct Early : Collected {
    std::size_t beforeTheLastPiece = 0;
};

struct EarlyRun {
    Early early;
    bool confirmed = false;
    Collected again;  // Finish's rows when not confirmed
};

EarlyRun StreamEarly(const std::string& body, std::vector<std::string> dictionary, std::size_t piece) {
    EarlyRun run;
    StreamingBodyDecoder decoder;
    decoder.DecodeWhileArriving(std::move(dictionary), run.early);
    for (std::size_t at = 0; at < body.size(); at += piece) {
        if (at + piece >= body.size())
            run.early.beforeTheLastPiece = run.early.rows.size();
        decoder.Feed(std::string_view(body).substr(at, piece));
    }
    run.confirmed = decoder.FinishEarly();
    if (!run.confirmed)
        decoder.Finish(run.again);
    return run;
}

// Rows decoded while the answer arrives, against the dictionary the server
// announces: confirmed when the stream's own dictionary agrees on every name
// used; otherwise the kept bytes give the rows, whatever went before.
TEST(StreamingBodyDecoder, RowsWhileArrivingAreConfirmedOnlyByTheStreamsOwnDictionary) {
    const Dataset table = Wide(4000, 900, 3);  // about 7 MB of stream: many pieces
    const std::string adbs = WriteAdbs(table);
    const std::string body = PlainBody(adbs, "Query");
    const std::vector<std::string> real = DictionaryOf(adbs);
    ASSERT_GE(real.size(), 4u);
    std::vector<std::string> swapped = real;
    std::swap(swapped[1], swapped[2]);
    std::vector<std::string> longer = real;
    longer.push_back("NomeQueNinguemUsa");
    std::vector<std::string> renamed = real;
    renamed.back() += "X";
    // Two names of the same kind trade places: the rows decode alike, only
    // the dictionary tells.
    std::vector<std::string> sameKind = real;
    const auto name = std::find(sameKind.begin(), sameKind.end(), "Name");
    const auto source = std::find(sameKind.begin(), sameKind.end(), "SourceName");
    ASSERT_TRUE(name != sameKind.end() && source != sameKind.end());
    std::iter_swap(name, source);
    const struct {
        const char* name;
        std::vector<std::string> dictionary;
        bool confirmed;
    } cases[] = {
        {"the stream's own", real, true},
        {"an unused name more", longer, true},
        {"two names swapped", swapped, false},
        {"a name changed", renamed, false},
        {"two names of a kind swapped", sameKind, false},
        {"none", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const EarlyRun run = StreamEarly(body, c.dictionary, 64 << 10);
        EXPECT_EQ(run.confirmed, c.confirmed);
        if (c.confirmed) {
            EXPECT_EQ(run.early.tables, 1);
            EXPECT_EQ(run.early.ends, 1);
            EXPECT_EQ(run.early.rows, table.rows);
            EXPECT_GT(run.early.beforeTheLastPiece, 0u);  // not all at the end
        } else {
            EXPECT_EQ(run.early.ends, 0);
            EXPECT_EQ(run.again.rows, table.rows);
            EXPECT_EQ(run.again.ends, 1);
        }
    }
    // A real FireDAC stream decodes either way.
    const std::string real0 = test::ReadFixture("fdbin_memtable_int32_widestring.bin");
    const EarlyRun fromFireDac = StreamEarly(PlainBody(real0), real, 100);
    EXPECT_EQ(fromFireDac.confirmed ? fromFireDac.early.rows : fromFireDac.again.rows, ReadAdbs(real0).rows);
}

TEST(StreamingBodyDecoder, AnErrorAnswerIsNeverConfirmedAndWhatTheVisitorThrowsLeavesFeed) {
    const Dataset table = Wide(3000, 900, 4);
    const std::string adbs = WriteAdbs(table);
    {
        StreamingBodyDecoder decoder;
        Early early;
        decoder.DecodeWhileArriving(DictionaryOf(adbs), early);
        decoder.Feed("{\"error\":\"tabela bloqueada\"}");
        EXPECT_FALSE(decoder.FinishEarly());
        Collected none;
        EXPECT_THROW(decoder.Finish(none), CodecError);
    }
    struct Refusing : AdbsVisitor {
        void OnTable(const Dataset&) override {}
        void OnRow(Row&) override { throw std::logic_error("disco cheio"); }
    } refusing;
    const std::string body = PlainBody(adbs, "Query");
    StreamingBodyDecoder decoder;
    decoder.DecodeWhileArriving(DictionaryOf(adbs), refusing);
    try {
        for (std::size_t at = 0; at < body.size(); at += 4096)
            decoder.Feed(std::string_view(body).substr(at, 4096));
        (void)decoder.FinishEarly();
        FAIL() << "the visitor's error was lost";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "disco cheio");
    }
}

}  // namespace
}  // namespace kqz::codec
