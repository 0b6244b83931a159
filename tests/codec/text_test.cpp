// The UTF-8 / UTF-16LE conversions of the wire: long runs of ASCII are taken
// many bytes at a time, so what breaks a run must be found wherever it falls.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cloud/codec/text.hpp"

namespace kqz::codec::text {
namespace {

TEST(Utf16Text, EveryCharacterKindAtEveryOffsetOfALongAsciiRun) {
    struct Kind {
        const char* name;
        std::string utf8;
        std::string utf16le;
    };
    const Kind kinds[] = {
        {"two bytes", "\xC3\xA7", std::string("\xE7\x00", 2)},
        {"three bytes", "\xE2\x82\xAC", std::string("\xAC\x20", 2)},
        {"four bytes", "\xF0\x9F\x98\x80", std::string("\x3D\xD8\x00\xDE", 4)},
    };
    for (const Kind& k : kinds) {
        for (std::size_t at = 0; at <= 40; ++at) {
            SCOPED_TRACE(std::string(k.name) + " at " + std::to_string(at));
            std::string text;
            std::string expected;
            for (std::size_t i = 0; i < 48; ++i) {
                if (i == at) {
                    text += k.utf8;
                    expected += k.utf16le;
                }
                const char c = static_cast<char>('A' + i % 26);
                text += c;
                expected += c;
                expected += '\0';
            }
            const auto units = Utf16Length(text);
            ASSERT_TRUE(units);
            EXPECT_EQ(*units, expected.size() / 2);
            std::string wide = "pre";
            AppendUtf8AsUtf16Le(wide, text);
            EXPECT_EQ(wide, "pre" + expected);
            std::string back;
            EXPECT_FALSE(AppendUtf16LeAsUtf8(back, reinterpret_cast<const std::uint8_t*>(expected.data()),
                                             expected.size()));
            EXPECT_EQ(back, text);

            // A lone surrogate in its place: the text before it is converted
            // and the surrogate's byte offset told.
            std::string lone =
                expected.substr(0, 2 * at) + std::string("\x00\xD8", 2) + expected.substr(2 * at);
            std::string upTo;
            EXPECT_EQ(
                AppendUtf16LeAsUtf8(upTo, reinterpret_cast<const std::uint8_t*>(lone.data()), lone.size()),
                2 * at);
            EXPECT_EQ(upTo, text.substr(0, at));

            // The same character cut short is not UTF-8, wherever it is.
            std::string cut = text;
            cut.erase(at + 1, k.utf8.size() - 1);
            EXPECT_FALSE(Utf16Length(cut));
        }
    }
}

}  // namespace
}  // namespace kqz::codec::text
