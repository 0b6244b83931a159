#pragma once

// The ASCII rules of the wire and of the documents: header names, hosts,
// XML encodings, file extensions and access keys compare without regard to
// the case of A-Z only. The C library's tolower/toupper follow the process
// locale and must not decide these.

#include <cstddef>
#include <string>
#include <string_view>

namespace kqz::ascii {

constexpr char ToLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char ToUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string Lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = ToLower(c);
    }
    return out;
}

inline std::string Uppered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = ToUpper(c);
    }
    return out;
}

constexpr bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ToLower(a[i]) != ToLower(b[i])) {
            return false;
        }
    }
    return true;
}

constexpr bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

constexpr bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// `size` bytes from `data` as hexadecimal digits, upper case, two per byte.
inline std::string Hex(const unsigned char* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0xFu];
    }
    return out;
}

// The value of a hexadecimal digit (either case); -1 for any other character.
constexpr int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace kqz::ascii
