/*
 * Checks that the ASCII helpers change case, compare and read hex digits only for ASCII
 * characters. Accented UTF-8 bytes and the characters just outside the letter and digit ranges are
 * left as they are or rejected.
 */
#include "common/ascii.hpp"

#include <gtest/gtest.h>

namespace kqz::ascii {
namespace {

TEST(Ascii, CasingTouchesAsciiLettersOnly) {
    EXPECT_EQ(Uppered("padaria são joão"), "PADARIA SãO JOãO");
    EXPECT_EQ(Lowered("ADMIN@KQZ.COM.BR ÁÉ"), "admin@kqz.com.br ÁÉ");
    EXPECT_EQ(Lowered("[@`{"), "[@`{");  // the neighbours of A-Z and a-z stay
    EXPECT_EQ(Uppered("[@`{"), "[@`{");
}

TEST(Ascii, ComparesIgnoringCase) {
    EXPECT_TRUE(EqualsIgnoringCase("ISO-8859-1", "iso-8859-1"));
    // A trailing space makes the lengths differ, so the strings are not equal.
    EXPECT_FALSE(EqualsIgnoringCase("utf-8", "utf-8 "));
    EXPECT_FALSE(EqualsIgnoringCase("É", "é"));
    EXPECT_TRUE(StartsWithIgnoringCase("Cfe3519", "CFe"));
    EXPECT_FALSE(StartsWithIgnoringCase("Cf", "CFe"));
}

TEST(Ascii, HexDigits) {
    // Includes the characters on each side of 0-9, A-F and a-f ('/', ':', '@', 'G', 'g'), all of
    // which must give -1.
    const struct {
        char c;
        int value;
    } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'F', 15}, {'g', -1},
                 {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(HexDigitValue(c.c), c.value) << c.c;
    }
}

}  // namespace
}  // namespace kqz::ascii
