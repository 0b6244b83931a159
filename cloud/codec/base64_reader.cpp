/*
 * Decodes base64 text, which may contain JSON string escapes, and accepts that text in pieces.
 * Base64TextReader keeps the partial group, the padding count and the escape progress between Feed
 * calls. Feed uses the bulk path in Groups whenever no group or escape is open, and otherwise
 * falls back to One and Sextet for each character. End must follow the last piece to reject an
 * open escape or an incomplete group. Base64DecodeInto runs one reader over a whole string, while
 * Base64Reader cuts its text into pieces sized to the bytes each Read asks for.
 */
#include "cloud/codec/base64_reader.hpp"

#include <algorithm>
#include <cstring>

#include "cloud/codec/base64_internal.hpp"
#include "cloud/codec/error.hpp"
#include "common/ascii.hpp"

namespace kqz::codec::detail {
namespace {

constexpr const auto& kTable = kBase64Classes;

// Plain groups are decoded into a buffer on the stack and appended to the
// output in runs: neither a byte at a time nor a string grown ahead and cut
// back at every line break.
constexpr std::size_t kGroupsPerRun = 256;

}  // namespace

Base64TextReader::Base64TextReader(bool jsonEscaped, Where where)
    : jsonEscaped_(jsonEscaped), where_(where) {}

// For Where::kNumber the message gives a hex code and the 1-based character index. Otherwise it
// gives the character itself when it is printable ASCII, a hex code when it is not, and the
// 0-based position.
void Base64TextReader::Fail(const char* what, unsigned char shown, std::uint64_t at) const {
    static const char hex[] = "0123456789ABCDEF";
    const std::string code = std::string("0x") + hex[shown >> 4] + hex[shown & 15];
    if (where_ == Where::kNumber) {
        throw CodecError(std::string("base64 inválido: ") + what + " " + code + " no caractere " +
                         std::to_string(at + 1));
    }
    const std::string character =
        shown >= 0x20 && shown < 0x7F ? std::string("'") + static_cast<char>(shown) + "'" : code;
    throw CodecError(std::string("base64 inválido: ") + what + " " + character + " na posição " +
                     std::to_string(at));
}

std::size_t Base64TextReader::Groups(const unsigned char* s, std::size_t n, std::string& out) {
    if (jsonEscaped_) {
        // The bulk path stops before the first backslash, so One handles escapes one character at
        // a time.
        if (const void* escape = std::memchr(s, '\\', n); escape != nullptr)
            n = static_cast<std::size_t>(static_cast<const unsigned char*>(escape) - s);
    }
    unsigned char run[3 * kGroupsPerRun];
    std::size_t used = 0;
    while (n - used >= 4) {
        const std::size_t groups = std::min((n - used) / 4, kGroupsPerRun);
        const unsigned char* in = s + used;
        unsigned char* o = run;
        std::size_t g = 0;
        for (; g < groups; ++g, in += 4, o += 3) {
            const std::uint32_t a = kTable[in[0]];
            const std::uint32_t b = kTable[in[1]];
            const std::uint32_t c = kTable[in[2]];
            const std::uint32_t d = kTable[in[3]];
            // Digits are 0-63 and every class is 64 or more, so a single OR tests all four
            // characters at once.
            if ((a | b | c | d) >= 64)
                break;  // "=", a blank, an escape or a bad character: one by one from here
            const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
            o[0] = static_cast<unsigned char>(v >> 16);
            o[1] = static_cast<unsigned char>(v >> 8);
            o[2] = static_cast<unsigned char>(v);
        }
        out.append(reinterpret_cast<const char*>(run), 3 * g);
        used += 4 * g;
        // A group holding a non-digit ends the loop. Its characters are left for the caller,
        // because used counts only decoded groups.
        if (g < groups)
            break;
    }
    return used;
}

void Base64TextReader::Sextet(std::uint8_t cls, unsigned char shown, std::uint64_t at, std::string& out) {
    if (cls == kSpace)
        return;
    if (cls == kBad || cls == kEscape)
        Fail("caractere inesperado", shown, at);
    // '=' is accepted only as the third or fourth character of a group, and it shifts in a zero
    // sextet. For TQ==, acc_ goes 19, then 1232, then 1232 << 12 = 0x4D0000, and 3 - 2 = 1 byte,
    // 0x4D, is appended.
    if (cls == kPad) {
        if (have_ < 2)
            Fail("\"=\" fora de lugar", shown, at);
        ++padding_;
        ++have_;
        acc_ <<= 6;
    } else {
        if (padding_ > 0)
            Fail("dados depois do \"=\"", shown, at);
        acc_ = (acc_ << 6) | cls;
        ++have_;
    }
    if (have_ == 4) {
        const char bytes[3] = {static_cast<char>(acc_ >> 16), static_cast<char>((acc_ >> 8) & 0xFF),
                               static_cast<char>(acc_ & 0xFF)};
        out.append(bytes, static_cast<std::size_t>(3 - padding_));
        have_ = 0;
        acc_ = 0;
        if (padding_ > 0)
            padding_ = 3;  // the text must end here (blanks aside)
    }
}

void Base64TextReader::One(unsigned char c, std::uint64_t at, std::string& out) {
    if (escape_ == 1) {
        escape_ = 0;
        switch (c) {
            case 'r':
            case 'n':
            case 't':
                return;  // a line break or a tab: skipped
            case '/':
                Sextet(63, '\\', escapeAt_, out);
                return;
            case 'u':
                escape_ = 2;
                unicode_ = 0;
                return;
            default:
                Fail("caractere inesperado", '\\', escapeAt_);
        }
    }
    if (escape_ >= 2) {
        const int digit = ascii::HexDigitValue(static_cast<char>(c));
        if (digit < 0)
            Fail("escape inválido", '\\', escapeAt_);
        unicode_ = unicode_ * 16 + static_cast<unsigned>(digit);
        if (++escape_ < 6)
            return;
        escape_ = 0;
        Sextet(unicode_ < 0x80 ? kTable[unicode_] : std::uint8_t{kBad}, '\\', escapeAt_, out);
        return;
    }
    const std::uint8_t cls = kTable[c];
    if (cls == kEscape && jsonEscaped_) {
        escape_ = 1;
        escapeAt_ = at;
        return;
    }
    Sextet(cls, c, at, out);
}

void Base64TextReader::Feed(std::string_view piece, std::string& out) {
    const auto* s = reinterpret_cast<const unsigned char*>(piece.data());
    const std::size_t n = piece.size();
    std::size_t i = 0;
    while (i < n) {
        if (escape_ == 0 && have_ == 0 && padding_ == 0) {
            i += Groups(s + i, n - i, out);
            if (i == n)
                break;
        }
        // consumed_ + i is the position in the whole text across all pieces, so error messages
        // report it rather than the offset within the piece.
        One(s[i], consumed_ + i, out);
        ++i;
    }
    consumed_ += n;
}

void Base64TextReader::End() const {
    if (escape_ != 0)
        Fail("escape incompleto", '\\', escapeAt_);
    if (have_ != 0) {
        throw CodecError("base64 inválido: texto truncado (" + std::to_string(have_) +
                         " caracteres sobrando no fim)");
    }
}

void Base64DecodeInto(std::string_view text, bool jsonEscaped, std::string& out) {
    // Room for 3 bytes per 4 characters plus one more group.
    out.reserve(out.size() + text.size() / 4 * 3 + 3);
    Base64TextReader reader(jsonEscaped);
    reader.Feed(text, out);
    reader.End();
}

Base64Reader::Base64Reader(std::string_view text, bool jsonEscaped) : text_(text), reader_(jsonEscaped) {}

std::size_t Base64Reader::Read(std::string& out, std::size_t maxBytes) {
    const std::size_t start = out.size();
    // A request for zero bytes still decodes at least one group, so every call makes progress.
    maxBytes = std::max<std::size_t>(maxBytes, 1);
    while (out.size() - start < maxBytes && pos_ < text_.size()) {
        // Whole groups of text for what is still wanted: with the sextets a
        // piece may leave open, never more than 2 bytes beyond it.
        const std::size_t wanted = maxBytes - (out.size() - start);
        // Feeds four characters for every three wanted bytes, and at least one group. Wanting 10
        // bytes feeds 12 characters, which yield up to 9 bytes plus whatever completes a group
        // left open. End runs once the last character has been fed.
        const std::size_t chars = std::min(text_.size() - pos_, std::max<std::size_t>(wanted / 3, 1) * 4);
        reader_.Feed(text_.substr(pos_, chars), out);
        pos_ += chars;
        if (pos_ == text_.size())
            reader_.End();
    }
    return out.size() - start;
}

}  // namespace kqz::codec::detail
