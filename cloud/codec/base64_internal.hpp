#pragma once

// The base64 alphabet and the encoder of text that arrives in pieces
// (internal to the codec; the decoder is base64_reader.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kqz::codec::detail {

inline constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// What each byte is in base64 text: its digit's value (0-63) or one of these
// classes. A value below 64 is a digit; OR-ing several tells whether all are.
enum : std::uint8_t { kSpace = 64, kPad = 65, kEscape = 66, kBad = 67 };

constexpr std::array<std::uint8_t, 256> MakeBase64Classes() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) {
        v = kBad;
    }
    for (std::uint8_t i = 0; i < 64; ++i) {
        t[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
    }
    t[static_cast<unsigned char>(' ')] = kSpace;
    t[static_cast<unsigned char>('\t')] = kSpace;
    t[static_cast<unsigned char>('\r')] = kSpace;
    t[static_cast<unsigned char>('\n')] = kSpace;
    t[static_cast<unsigned char>('=')] = kPad;
    t[static_cast<unsigned char>('\\')] = kEscape;
    return t;
}

inline constexpr std::array<std::uint8_t, 256> kBase64Classes = MakeBase64Classes();

// Encodes a stream of bytes that arrives in pieces, appending the text to
// `out`; after every `lineLength` characters (0: never) it appends
// `separator` (e.g. "\r\n", or its JSON-escaped form).
class Base64Writer {
  public:
    Base64Writer(std::string& out, std::size_t lineLength, std::string_view separator);
    void Write(std::string_view data);
    // Writes the last partial group with "=" padding.
    void Finish();
    // Characters of the decoded text so far, counting each line break as the
    // two characters CR LF.
    std::uint64_t TextLength() const { return chars_ + 2 * breaks_; }

  private:
    void PutGroup(const unsigned char* p);
    void PutChars(const char* chars, std::size_t n);

    std::string& out_;
    std::size_t lineLength_;
    std::string separator_;
    unsigned char pending_[3] = {};
    std::size_t pendingSize_ = 0;
    std::size_t column_ = 0;
    std::uint64_t chars_ = 0;
    std::uint64_t breaks_ = 0;
};

}  // namespace kqz::codec::detail
