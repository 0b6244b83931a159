/*
 * Checks the document functions against fixed tables of cases: CPF and CNPJ check digits, ReadCfe
 * turning a CFe into its stored row, ReadCfe refusing input with a reason, and FindInvalidUtf8's
 * offsets. Each test loops over its table under SCOPED_TRACE, so a failure names its case. ReadCfe
 * is judged by its truth value, its document's fields and its problem text. Inputs come from
 * sample files read by the test helpers, from synthesized sales and cancellations, or from one
 * sample changed by string replacement.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "server/documents.hpp"
#include "summary/synth/cfe_synth.hpp"
#include "tests/server/support.hpp"
#include "tests/summary/um_documento_cases.hpp"

namespace kqz::server {
namespace {

// Every text goes through both checks. The 11-digit texts are expected to pass only as CPF and the
// 14-digit ones only as CNPJ. "11222333000182" and "11222333000191" change one check digit of the
// valid "11222333000181", so both fail.
TEST(CheckDigits, CpfAndCnpj) {
    struct Case {
        const char* text;
        bool cpf;
        bool cnpj;
    };
    const Case cases[] = {
        {"529.982.247-25", true, false},
        {"52998224725", true, false},
        {"11144477735", true, false},
        {"52998224726", false, false},     // last check digit wrong
        {"52998224715", false, false},     // first check digit wrong
        {"111.111.111-11", false, false},  // digits all equal pass the arithmetic, not the rule
        {"5299822472", false, false},      // ten digits
        {"529.982.247-2a", false, false},
        {"529 982 247 25", false, false},
        {"", false, false},
        {"11.222.333/0001-81", false, true},
        {"08723218000186", false, true},
        {"11222333000182", false, false},
        {"11222333000191", false, false},
        {"00000000000000", false, false},
        {"11.222.333/0001-8", false, false},
        {"112223330001811", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ValidarCpf(c.text), c.cpf);
        EXPECT_EQ(ValidaCNPJ(c.text), c.cnpj);
    }
}

// The coupon number is the six characters that start 16 from the end of numero. In
// "...0000215133408-VD" the last 16 characters are "000021", "5133408" and "-VD", so it reads
// "000021".
TEST(ReadCfe, PublicSamplesGiveTheirStoredRow) {
    struct Case {
        const char* file;
        const char* cnpj;
        const char* month;
        const char* numero;
        const char* valor;
        const char* couponNumber;
    };
    const Case cases[] = {
        {"venda-1item.xml", "08723218000186", "1507", "CFe35150708723218000186599000040190000215133408-VD",
         "2.00", "000021"},
        {"venda-linha-unica.xml", "08723218000186", "1509",
         "CFe35150908723218000186599000040190000007972068-VD", "654.32", "000000"},
        {"cancelamento.xml", "08723218000186", "1509",
         "CFeCanc35150908723218000186599000040190000378585470-CA", "0.00", "000037"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string text = test::ReadTestFile(c.file);
        const CfeReading reading = ReadCfe(text);
        ASSERT_TRUE(reading) << reading.problem;
        const auto& doc = reading.document;
        EXPECT_EQ(doc->cnpj, c.cnpj);
        EXPECT_EQ(doc->month, c.month);
        EXPECT_EQ(doc->numero, c.numero);
        EXPECT_EQ(doc->valor, c.valor);
        EXPECT_EQ(doc->xml, text);  // stored unchanged
        EXPECT_EQ(doc->numero.substr(doc->numero.size() - 16, 6), c.couponNumber);
        // "CFeC" may appear in numero only when the expected key starts with "CFeCanc", which ties
        // the cancellation mark to the cancellation sample.
        EXPECT_EQ(doc->numero.find("CFeC") != std::string::npos,
                  std::string(c.numero).rfind("CFeCanc", 0) == 0);
    }
}

// A cancellation made after midnight of a month's last day belongs to the new
// month: its own date is ide/dEmi, not the sale's infCFe/dEmi that comes first.
TEST(ReadCfe, CancellationIsFiledUnderItsOwnDate) {
    namespace synth = kqz::summary::synth;
    // The sale is made at 23:50 on 31 March and cancelled at 00:10 on 1 April, so the cancellation
    // must be filed under month "2104".
    synth::SaleSpec sale;
    sale.number = 41;
    sale.date = {2021, 3, 31};
    sale.time = {23, 50, 0};
    sale.items = {{"5102", 1000, ""}};
    synth::CancSpec canc = synth::CancellationOf(sale, 42);
    canc.date = {2021, 4, 1};
    canc.time = {0, 10, 0};
    const CfeReading reading = ReadCfe(synth::MakeCancellation(canc));
    ASSERT_TRUE(reading) << reading.problem;
    const auto& doc = reading.document;
    EXPECT_EQ(doc->month, "2104");
    EXPECT_EQ(doc->numero, "CFeCanc" + synth::CancKey(canc) + "-CA");
    EXPECT_EQ(doc->numero.substr(doc->numero.size() - 16, 6), "000042");
}

TEST(ReadCfe, RefusesWhatIsNotAnIssuedCfe) {
    const std::string sale = test::ReadTestFile("venda-1item.xml");
    const std::string key = "35150708723218000186599000040190000215133408";
    // Each call copies the sample and replaces the first occurrence of `from`, so every case
    // differs from a valid sale in one place.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = sale;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    struct Case {
        const char* what;
        std::string text;
        const char* reasonPart;
    };
    // "wrong check digit" keeps the key's first 43 digits and ends it with 9, where the sample's
    // key ends in 8.
    const Case cases[] = {
        {"plain text", "isto não é XML", "XML mal formado"},
        {"truncated", sale.substr(0, sale.size() / 2), "XML mal formado"},
        {"another document", "<NFe><infNFe/></NFe>", "elemento raiz <NFe>"},
        {"request file without key", "<CFe><infCFe versaoDadosEnt=\"0.07\"><ide/><total/></infCFe></CFe>",
         "arquivo de envio"},
        {"wrong check digit", replaced(key, key.substr(0, 43) + "9"), "dígito verificador"},
        {"short key", replaced(key, key.substr(0, 40)), "chave de acesso inválida"},
        {"key of another shop", replaced("<CNPJ>08723218000186</CNPJ>", "<CNPJ>11222333000181</CNPJ>"),
         "difere do CNPJ da chave"},
        {"date of another month", replaced("<dEmi>20150718</dEmi>", "<dEmi>20150818</dEmi>"),
         "diferem de ide/dEmi"},
        {"month 13", replaced("<dEmi>20150718</dEmi>", "<dEmi>20151318</dEmi>"), "ide/dEmi) inválida"},
        {"total not a number", replaced("<vCFe>2.00</vCFe>", "<vCFe>2,00</vCFe>"), "total/vCFe"},
        {"latin-1 declaration",
         replaced("<?xml version=\"1.0\"?>", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"), "só UTF-8"},
        {"latin-1 bytes", replaced("<infCpl>", "<infCpl>\xE7\xE3o "), "não está em UTF-8 (byte"},
    };
    // Only a fragment of the reason is required here, so the wording around it may change. The
    // test below compares the whole message instead.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CfeReading reading = ReadCfe(c.text);
        EXPECT_FALSE(reading.document);
        EXPECT_NE(reading.problem.find(c.reasonPart), std::string::npos) << reading.problem;
    }
}

// Several documents in one file would be stored whole under the first one's
// key; a byte the declared encoding does not allow would be served as is.
TEST(ReadCfe, RefusesWhatIsNotOneDocument) {
    for (const kqz::test::NotOneDocument& c : kqz::test::NotOneDocumentCases()) {
        SCOPED_TRACE(c.file);
        // The file is read in binary so that its bytes reach ReadCfe unchanged, including any the
        // encoding check must catch.
        std::ifstream in(kqz::test::NotOneDocumentPath(c), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(text.empty());
        const CfeReading reading = ReadCfe(text);
        EXPECT_FALSE(reading.document);
        EXPECT_EQ(reading.problem, c.message);
    }
}

// FindInvalidUtf8 gives the offset of the first byte of the bad sequence, or npos when the text is
// all valid. In the last case, 16 ASCII bytes are followed by the valid pair C3 A3 at offsets 16
// and 17. That leaves the lone continuation byte at offset 18.
TEST(ReadCfe, Utf8CheckNamesTheFirstBadByte) {
    struct Case {
        std::string text;
        std::size_t offset;
    };
    const Case cases[] = {
        {"abc", std::string::npos},
        {"p\xC3\xA3o \xF0\x9F\x8D\x9E", std::string::npos},
        {"ab\xC3", 2},                         // cut sequence
        {"a\xC0\xAF", 1},                      // overlong "/"
        {"ab\xED\xA0\x80", 2},                 // surrogate
        {"\xF4\x90\x80\x80", 0},               // above U+10FFFF
        {"ok\x80", 2},                         // lone continuation byte
        {"0123456789abcdef\xC3\xA3\x80", 18},  // after a run of ASCII and a valid sequence
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FindInvalidUtf8(c.text), c.offset);
    }
}

}  // namespace
}  // namespace kqz::server
