// Base64 and zlib as the dataset strings use them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "cloud/codec/base64.hpp"
#include "cloud/codec/base64_reader.hpp"
#include "cloud/codec/zlib.hpp"

namespace kqz::codec {
namespace {

using ::testing::HasSubstr;

// Inputs of 0 to 6 bytes cover each padding case: one leftover byte gives two characters and "==",
// two give three characters and "=". A binary triple checks the '/' and '+' characters.
TEST(Base64, KnownVectorsBothWays) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xFF\xFE", 3), "AP/+"},
    };
    // Each pair is checked in both directions.
    for (const auto& [raw, text] : vectors) {
        EXPECT_EQ(Base64Encode(raw), text);
        EXPECT_EQ(Base64Decode(text), raw);
    }
}

// 76 characters a line, lines joined by CR LF, nothing after the last one;
// the pieces the streaming writer gets must not change the text.
TEST(Base64, LinesOf76JoinedByCrLf) {
    // 56 and 57 bytes both encode to exactly 76 characters, one full line with no break. 58 gives
    // 80 characters and one break, 114 gives 152 characters and one break, and 1000 gives 1336
    // characters and 17 breaks.
    for (const std::size_t size : {56u, 57u, 58u, 114u, 1000u}) {
        std::string raw(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            raw[i] = static_cast<char>(i * 37 + 11);
        const std::string text = Base64Encode(raw);
        std::size_t start = 0;
        std::size_t lines = 0;
        for (std::size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start)) {
            EXPECT_EQ(end - start, 76u);
            start = end + 2;
            ++lines;
        }
        // The padded length: every started group of three bytes gives four characters.
        const std::size_t chars = (size + 2) / 3 * 4;
        // There is no CR LF after the last line, so the breaks number (chars - 1) / 76. For 1000
        // bytes that is 1335 / 76 = 17.
        EXPECT_EQ(lines, (chars - 1) / 76) << size;
        EXPECT_EQ(text.size(), chars + 2 * lines);
        EXPECT_EQ(Base64Decode(text), raw);
        // Passing false gives the same characters with no line breaks.
        EXPECT_EQ(Base64Encode(raw, false).size(), chars);
    }
}

TEST(Base64, SkipsWhitespaceAnywhere) {
    // Whitespace is skipped anywhere, even between the two padding characters.
    EXPECT_EQ(Base64Decode(" Zm9v\r\nYm\tFy \n"), "foobar");
    EXPECT_EQ(Base64Decode("Zm9vYg=\r\n="), "foob");
    EXPECT_EQ(Base64Decode("\r\n"), "");
}

// An answer's long text arrives cut anywhere, inside a group, an escape or
// a \u sequence: whatever the pieces, the bytes and the error are those of
// the whole text at once (the error names the same character).
TEST(Base64, TextInPiecesDecodesAsTheWholeText) {
    // 203 bytes encoded with line breaks, so the text holds CR LF pairs that the JSON form must
    // escape.
    const std::string lines = Base64Encode(std::string(200, '\x5A') + "fim", true);
    std::string escaped;  // the lines as a JSON string carries them
    for (const char c : lines)
        escaped += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
    const struct {
        std::string text;
        bool json;
        std::string bytes;  // empty: an error
    } cases[] = {
        {lines, false, std::string(200, '\x5A') + "fim"},
        {escaped, true, std::string(200, '\x5A') + "fim"},
        {"Zm9v\\/w\\u003d\\u003D \\t", true, "foo\xFF"},
        {"Zm9vYg\\u003d=", true, "foob"},
        {"Zm9v\\u0041", true, ""},  // a group left open at the end
        {"Zm9v\\u00", true, ""},    // an escape left open at the end
        {"Zm9v\\u00zz", true, ""},  // not a hexadecimal digit
        {"Zm9v\\u005c", true, ""},  // an escaped backslash is no base64
        {"Zm9v\\x", true, ""},      // no such escape
        {"Zm9vYg==\\/", true, ""},  // data after the padding
        {"Zm9v\\/", false, ""},     // escapes only in a JSON string
        {"Zm9v\xC3\xA7YmFy", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string whole;
        std::string wholeError;
        try {
            // Decodes the whole text in one call. The json flag allows JSON escapes; without it, a
            // backslash is an error.
            detail::Base64DecodeInto(c.text, c.json, whole);
        } catch (const CodecError& e) {
            wholeError = e.what();
        }
        // An empty bytes field marks a case that must fail.
        if (c.bytes.empty()) {
            EXPECT_FALSE(wholeError.empty()) << "decoded to " << whole.size() << " bytes";
        } else {
            EXPECT_EQ(wholeError, "");
            EXPECT_EQ(whole, c.bytes);
        }
        for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            std::string bytes;
            std::string error;
            try {
                // The push reader takes the text piece by piece. End() raises any error that only
                // shows at the end, such as a group or escape left open.
                detail::Base64TextReader reader(c.json);
                for (std::size_t at = 0; at < c.text.size(); at += piece)
                    reader.Feed(std::string_view(c.text).substr(at, piece), bytes);
                reader.End();
            } catch (const CodecError& e) {
                error = e.what();
            }
            // The error must be the same text as for the whole input, so it names the same
            // character.
            EXPECT_EQ(error, wholeError);
            if (error.empty()) {
                EXPECT_EQ(bytes, whole);
            }
            // The reader that hands a whole text over in pieces of a few bytes.
            std::string read;
            error.clear();
            try {
                // The pull reader holds the whole text and hands out the decoded bytes in chunks.
                detail::Base64Reader reader(c.text, c.json);
                while (true) {
                    const std::size_t before = read.size();
                    const std::size_t n = reader.Read(read, piece);
                    EXPECT_EQ(read.size() - before, n);
                    // Each Read may return up to two bytes more than asked for, never more. A
                    // return of 0 means the end.
                    EXPECT_LE(n, piece + 2);
                    if (n == 0)
                        break;
                }
            } catch (const CodecError& e) {
                error = e.what();
            }
            EXPECT_EQ(error, wholeError);
            if (error.empty()) {
                EXPECT_EQ(read, whole);
            }
        }
    }
}

TEST(Base64, RejectsGarbageNamingThePosition) {
    // Positions count from 0. In "Zm9v!mFy" the '!' is at index 4, and in "Zm=v" the 'v' after "="
    // is at index 3. A byte outside ASCII is named in hex.
    const std::pair<const char*, const char*> cases[] = {
        {"Zm9v!mFy", "'!' na posição 4"},
        {"Zm9", "truncado"},
        {"Zm=v", "depois do \"=\" 'v' na posição 3"},
        {"Z===", "fora de lugar"},
        {"Zm9vYg==Zm9v", "depois do \"=\""},
        {"Zm9v\\r\\nYmFy", "'\\' na posição 4"},
        {"Zm9v\xC3\xA7", "0xC3 na posição 4"},
    };
    for (const auto& [text, message] : cases) {
        try {
            Base64Decode(text);
            ADD_FAILURE() << "no error for " << text;
        } catch (const CodecError& e) {
            EXPECT_THAT(e.what(), HasSubstr(message)) << text;
        }
    }
}

std::string Sample(std::size_t size) {
    // A fixed seed of 7 gives the same bytes on every run, so sizes and failures can be repeated.
    std::mt19937 rng(7);
    std::string s;
    s.reserve(size);
    while (s.size() < size) {
        // Compressible text with some noise.
        s += "<det nItem=\"" + std::to_string(rng() % 100) + "\"><prod><xProd>ITEM</xProd></prod></det>";
        // One random byte after each chunk of repeated markup keeps the data from being too easy
        // to compress.
        s.push_back(static_cast<char>(rng()));
    }
    // Cut to exactly size, since the last chunk can go past it.
    s.resize(size);
    return s;
}

// The input size, compression level and number of threads for one writer round trip.
struct ZlibCase {
    std::size_t size;
    int level;
    unsigned threads;
    friend void PrintTo(const ZlibCase& c, std::ostream* os) {
        *os << c.size << " bytes, level " << c.level << ", " << c.threads << " threads";
    }
};

class ZlibRoundTrip : public ::testing::TestWithParam<ZlibCase> {};

TEST_P(ZlibRoundTrip, WriterOutputInflatesToTheInput) {
    const auto [size, level, threads] = GetParam();
    const std::string data = Sample(size);
    std::string compressed;
    {
        // The writer hands its output to the lambda. The braces limit w's lifetime to the writing
        // steps.
        ZlibWriter w(
            level, [&](std::string_view piece) { compressed.append(piece); }, threads);
        // Uneven pieces, as the stream writer hands them over.
        for (std::size_t at = 0; at < data.size();) {
            // Pieces of 70001 bytes, an odd size that does not line up with the power-of-two sizes
            // used for inputs.
            const std::size_t n = std::min<std::size_t>(data.size() - at, 70001);
            w.Write(std::string_view(data).substr(at, n));
            at += n;
        }
        // Finish must be called before compressed holds the whole stream, trailer included.
        w.Finish();
    }
    ASSERT_GE(compressed.size(), 6u);
    // 0x78 is the zlib header byte for deflate with a 32 KiB window. The two header bytes read as
    // a 16-bit number must be a multiple of 31.
    EXPECT_EQ(static_cast<unsigned char>(compressed[0]), 0x78);
    EXPECT_EQ(
        (static_cast<unsigned char>(compressed[0]) * 256 + static_cast<unsigned char>(compressed[1])) % 31,
        0);
    EXPECT_EQ(ZlibDecompress(compressed), data);
    // Empty input is left out because even an empty stream has a header and trailer, so its output
    // is larger than its input.
    if (size > 0) {
        EXPECT_LT(compressed.size(), data.size());
    }
}

// Sizes of 0, 1000 bytes, 3 MiB + 17 and 2 MiB, at levels 1, 6 and 9 with one to three threads.
INSTANTIATE_TEST_SUITE_P(SizesLevelsThreads, ZlibRoundTrip,
                         ::testing::Values(ZlibCase{0, 6, 1}, ZlibCase{0, 1, 2}, ZlibCase{1000, 1, 1},
                                           ZlibCase{1000, 9, 2}, ZlibCase{(3u << 20) + 17, 1, 2},
                                           ZlibCase{(3u << 20) + 17, 6, 3}, ZlibCase{(2u << 20), 6, 1}));

TEST(ZlibCompress, HeaderSaysTheLevel) {
    // The second header byte follows the level: 0x9C for 6 and 0x01 for 1. Level 10 is outside 0
    // to 9 and must be rejected.
    EXPECT_EQ(ZlibCompress("abc", 6).substr(0, 2), "\x78\x9C");
    EXPECT_EQ(ZlibCompress("abc", 1).substr(0, 2), "\x78\x01");
    EXPECT_THROW(ZlibCompress("abc", 10), CodecError);
}

TEST(ZlibDecompress, RejectsCorruptTruncatedOrOversizedStreams) {
    const std::string data = Sample(100000);
    const std::string good = ZlibCompress(data, 6);
    std::string badSum = good;
    // The last byte belongs to the Adler-32 trailer, so flipping a bit there leaves the inflated
    // data intact but breaks the checksum.
    badSum.back() = static_cast<char>(badSum.back() ^ 1);
    std::string badHeader = good;
    // 0x78 * 256 + 0 = 30720, and 30720 % 31 = 30, so the header check fails.
    badHeader[1] = 0x00;
    std::string corrupt = good;
    // A byte flipped in the middle of the deflate data. The failure can take several forms, so
    // below only the exception type is checked.
    corrupt[good.size() / 2] = static_cast<char>(corrupt[good.size() / 2] ^ 0x55);
    const std::pair<std::string, const char*> cases[] = {
        {badSum, "Adler-32"},
        {badHeader, "cabeçalho"},
        {good.substr(0, good.size() - 3), "truncado"},
        {good.substr(0, 2), "truncado"},
        {"", "truncado"},
        {good + "xyz", "3 bytes a mais"},
    };
    for (const auto& [input, message] : cases) {
        try {
            ZlibDecompress(input);
            ADD_FAILURE() << "no error: " << message;
        } catch (const CodecError& e) {
            EXPECT_THAT(e.what(), HasSubstr(message));
        }
    }
    EXPECT_THROW(ZlibDecompress(corrupt), CodecError);
    try {
        // A limit of 99999 is one byte below the 100000 the stream inflates to. A limit of exactly
        // 100000 succeeds.
        ZlibDecompress(good, 99999);
        ADD_FAILURE() << "no error past the limit";
    } catch (const CodecError& e) {
        EXPECT_THAT(e.what(), HasSubstr("limite de 99999"));
    }
    EXPECT_EQ(ZlibDecompress(good, 100000), data);
}

// A bomb: a few KB that inflate to far more than the limit fail at the limit.
TEST(ZlibDecompress, BombStopsAtTheLimitWithoutGrowing) {
    // 64 MiB of zeros at level 9 shrinks to under 100000 bytes.
    const std::string bomb = ZlibCompress(std::string(std::size_t{64} << 20, '\0'), 9);
    ASSERT_LT(bomb.size(), 100000u);
    std::uint64_t seen = 0;
    // The sink counts the bytes it receives. Inflation must stop with CodecError once output would
    // go past the 1 MiB limit.
    EXPECT_THROW(ZlibInflateTo(
                     bomb, [&](std::string_view piece) { seen += piece.size(); }, std::uint64_t{1} << 20),
                 CodecError);
    // No more than the limit ever reaches the sink, so the output is not allowed to grow past the
    // limit before the error.
    EXPECT_LE(seen, std::uint64_t{1} << 20);
}

}  // namespace
}  // namespace kqz::codec
