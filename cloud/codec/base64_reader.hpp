#pragma once

// The one base64 decoder of the codec (internal): whole texts, texts read
// piece by piece and the long JSON strings of an answer arriving off the
// network all go through Base64TextReader.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kqz::codec::detail {

// Decodes base64 text (RFC 4648 alphabet, "=" padding) that may arrive in
// pieces cut anywhere, even inside a group or an escape. CR, LF, TAB and
// blanks are skipped anywhere. With `jsonEscaped` the text is the raw inside
// of a JSON string: the escapes \r \n \t \/ and \uXXXX (of an ASCII
// character) are resolved on the way. Anything else throws CodecError naming
// where it stands.
class Base64TextReader {
  public:
    // How an error names the place of the character at fault: by its offset
    // in the text ("'!' na posição 4", counted from 0) or, in an answer's
    // long text, by its number ("0x21 no caractere 5", counted from 1).
    enum class Where { kOffset, kNumber };

    explicit Base64TextReader(bool jsonEscaped, Where where = Where::kOffset);

    // Decodes the next piece of the text, appending its bytes to `out`: every
    // whole group, at once (a group finished by "=" included).
    void Feed(std::string_view piece, std::string& out);

    // The text ends here: throws CodecError when it ends inside an escape
    // or a group.
    void End() const;

  private:
    // Whole plain groups from `s` up to the next escape, four characters at
    // a time; returns the characters used (0: the next group is not plain).
    std::size_t Groups(const unsigned char* s, std::size_t n, std::string& out);
    // One character the slow way: escapes, blanks, padding, a group's end.
    void One(unsigned char c, std::uint64_t at, std::string& out);
    // A character of the text (an escape resolved), by its class.
    void Sextet(std::uint8_t cls, unsigned char shown, std::uint64_t at, std::string& out);
    [[noreturn]] void Fail(const char* what, unsigned char shown, std::uint64_t at) const;

    bool jsonEscaped_;
    Where where_;
    std::uint64_t consumed_ = 0;  // characters of the pieces before this one
    std::uint32_t acc_ = 0;
    int have_ = 0;     // sextets (and "=") of the open group
    int padding_ = 0;  // "=" seen; 3 once a padded group ended the text
    int escape_ = 0;   // 0 none, 1 after "\", 2-5 reading the digits of \u
    unsigned unicode_ = 0;
    std::uint64_t escapeAt_ = 0;  // where the open escape began
};

// Decodes a whole base64 text into `out` (the rules of Base64TextReader).
void Base64DecodeInto(std::string_view text, bool jsonEscaped, std::string& out);

// Hands the bytes of a whole base64 text over piece by piece, so that they
// never have to be held whole.
class Base64Reader {
  public:
    Base64Reader(std::string_view text, bool jsonEscaped);
    // Appends about `maxBytes` (at least 1, at most maxBytes + 2) next bytes to
    // `out`; returns how many, 0 once the text is used up.
    std::size_t Read(std::string& out, std::size_t maxBytes);

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
    Base64TextReader reader_;
};

}  // namespace kqz::codec::detail
