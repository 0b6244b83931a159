/*
 * Converts text between UTF-8, UTF-16LE and Windows-1252, and measures UTF-8 text in the other
 * two. UTF-8 is decoded through NextCodePoint, which rejects ill-formed sequences without moving
 * its index. The measuring functions return nullopt at the first such sequence. The converters
 * from UTF-8 put a replacement in its place and step one byte. Runs of ASCII go sixteen or eight
 * bytes at a time where possible, and the UTF-16 decoder converts into a per-thread scratch buffer
 * before appending.
 */
#include "cloud/codec/text.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kqz::codec::text {
namespace {

// The length of the run of ASCII bytes at the start of `s`, counted sixteen
// bytes at a time where the processor can (the documents are XML: long runs).
std::size_t AsciiRun(const char* s, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; n - i >= 16; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        // movemask sets one bit per byte whose high bit is set, so the lowest set bit marks the
        // first non-ASCII byte. For example, a bit at position 5 returns i + 5.
        if (const int high = _mm_movemask_epi8(x); high != 0) {
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high)));
        }
    }
#endif
    // The eight-byte loop only finds the word that holds a non-ASCII byte. The byte loop below
    // pinpoints that byte and also takes the last few bytes.
    for (; n - i >= 8; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s + i, 8);
        if ((w & 0x8080808080808080ULL) != 0) {
            break;
        }
    }
    while (i < n && static_cast<std::uint8_t>(s[i]) < 0x80) {
        ++i;
    }
    return i;
}

// A conversion buffer of at least `n` bytes, kept by the thread for the next
// text (up to kKeptScratch: longer texts get one of their own).
constexpr std::size_t kKeptScratch = std::size_t{4} << 20;

char* Scratch(std::size_t n) {
    // thread_local needs no lock and keeps the grown buffer for the next call on the same thread.
    // Its only caller asks for at most kKeptScratch.
    thread_local std::vector<char> buffer;  // cleared only when it grows
    if (buffer.size() < n) {
        buffer.resize(n);
    }
    return buffer.data();
}

// Writes `n` ASCII bytes as UTF-16LE units at `o` (2n bytes).
void WidenAscii(const char* s, std::size_t n, char* o) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; n - i >= 16; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        // Unpacking against zero interleaves each byte with a zero byte, which makes it a
        // little-endian UTF-16 unit. The input must be ASCII.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 2 * i), _mm_unpacklo_epi8(x, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 2 * i + 16), _mm_unpackhi_epi8(x, zero));
    }
#endif
    for (; i < n; ++i) {
        o[2 * i] = s[i];
        o[2 * i + 1] = '\0';
    }
}

// Windows-1252 bytes 0x80-0x9F; 0 marks the five unassigned bytes, which map
// to the C1 control of the same number.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

char32_t Cp1252ToCodePoint(std::uint8_t b) {
    if (b < 0x80 || b >= 0xA0) {
        return b;
    }
    const char16_t c = kCp1252High[b - 0x80u];
    return c == 0 ? char32_t{b} : char32_t{c};
}

// The Windows-1252 byte of a code point, or -1 when it has none.
int CodePointToCp1252(char32_t cp) {
    // Below 0x80 and from 0xA0 up, a Windows-1252 byte equals its code point, so only the 32 table
    // bytes need a search.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
        return static_cast<int>(cp);
    }
    for (std::size_t i = 0; i < kCp1252High.size(); ++i) {
        const char16_t c = kCp1252High[i];
        // An unassigned byte is decoded to its C1 control, so that control maps back to the same
        // byte.
        if ((c != 0 && c == cp) || (c == 0 && cp == 0x80 + i)) {
            return static_cast<int>(0x80 + i);
        }
    }
    return -1;
}

void AppendCodePoint(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i,
// or returns nullopt on an ill-formed sequence (overlong, surrogate, > U+10FFFF).
std::optional<char32_t> NextCodePoint(std::string_view s, std::size_t& i) {
    // The caller must ensure i < s.size(). On failure, i is left where it was.
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1Fu;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0Fu;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07u;
        min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (s.size() - i < len) {
        return std::nullopt;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            return std::nullopt;
        }
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // min rejects overlong forms: C0 80 decodes to 0, which is below 0x80, so it is refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return std::nullopt;
    }
    i += len;
    return cp;
}

}  // namespace

std::optional<std::size_t> AppendUtf16LeAsUtf8(std::string& out, const std::uint8_t* bytes,
                                               std::size_t size) {
    // An odd last byte is not a whole unit and is ignored.
    const std::size_t units = size / 2;
    // Converted into a buffer of the most a UTF-16 unit can take in UTF-8
    // (three bytes), then appended: growing `out` that far would clear three
    // times the text's size first.
    const std::size_t most = 3 * units;
    std::unique_ptr<char[]> own;
    // Three bytes per unit also covers a surrogate pair, which takes two units and four bytes.
    char* const begin =
        most <= kKeptScratch ? Scratch(most) : (own = std::make_unique_for_overwrite<char[]>(most)).get();
    char* o = begin;
    // finish appends only what was converted, so after an early return `out` holds the text before
    // the bad unit.
    const auto finish = [&] { out.append(begin, static_cast<std::size_t>(o - begin)); };
    std::size_t i = 0;
    while (i < units) {
#if defined(__SSE2__)
        // Sixteen ASCII units at a time (the common case: XML).
        if (units - i >= 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * i + 16));
            // The OR of both halves, masked with 0xFF80 per unit, is zero only when all sixteen
            // units are below 0x80. packus then narrows them to sixteen bytes.
            const __m128i high =
                _mm_and_si128(_mm_or_si128(a, b), _mm_set1_epi16(static_cast<short>(0xFF80)));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) == 0xFFFF) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(a, b));
                o += 16;
                i += 16;
                continue;
            }
        }
#endif
        // Eight ASCII units at a time.
        if (units - i >= 8) {
            std::uint64_t a, b;
            std::memcpy(&a, bytes + 2 * i, 8);
            std::memcpy(&b, bytes + 2 * i + 8, 8);
            // The same test for eight units held in two 64-bit words.
            if (((a | b) & 0xFF80FF80FF80FF80ULL) == 0) {
                for (std::size_t k = 0; k < 8; ++k) {
                    o[k] = static_cast<char>(bytes[2 * (i + k)]);
                }
                o += 8;
                i += 8;
                continue;
            }
        }
        const char32_t u = bytes[2 * i] | (char32_t{bytes[2 * i + 1]} << 8);
        if (u < 0x80) {
            *o++ = static_cast<char>(u);
            ++i;
        } else if (u < 0x800) {
            *o++ = static_cast<char>(0xC0 | (u >> 6));
            *o++ = static_cast<char>(0x80 | (u & 0x3F));
            ++i;
        } else if (u < 0xD800 || u > 0xDFFF) {
            *o++ = static_cast<char>(0xE0 | (u >> 12));
            *o++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            *o++ = static_cast<char>(0x80 | (u & 0x3F));
            ++i;
        } else {
            // At the end there is no next unit, so lo is 0 and the high surrogate counts as
            // unpaired.
            const char32_t lo = i + 1 < units ? bytes[2 * i + 2] | (char32_t{bytes[2 * i + 3]} << 8) : 0;
            if (u > 0xDBFF || lo < 0xDC00 || lo > 0xDFFF) {
                finish();
                // Returns the byte offset of the unpaired or out-of-order surrogate; everything
                // before it has already been appended.
                return 2 * i;
            }
            // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            const char32_t cp = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            *o++ = static_cast<char>(0xF0 | (cp >> 18));
            *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *o++ = static_cast<char>(0x80 | (cp & 0x3F));
            i += 2;
        }
    }
    finish();
    return std::nullopt;
}

// Counts UTF-16 units: one per code point, and two for each from U+10000. So "aé" followed by
// U+1F600 gives 4. Returns nullopt on ill-formed UTF-8.
std::optional<std::size_t> Utf16Length(std::string_view utf8) {
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        const std::size_t run = AsciiRun(utf8.data() + i, utf8.size() - i);
        i += run;
        n += run;
        if (i == utf8.size()) {
            break;
        }
        const auto cp = NextCodePoint(utf8, i);
        if (!cp) {
            return std::nullopt;
        }
        n += *cp >= 0x10000 ? 2u : 1u;
    }
    return n;
}

// One Windows-1252 byte per code point. Returns nullopt when any sequence is ill-formed or has no
// Windows-1252 byte.
std::optional<std::size_t> Cp1252Length(std::string_view utf8) {
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto cp = NextCodePoint(utf8, i);
        if (!cp || CodePointToCp1252(*cp) < 0) {
            return std::nullopt;
        }
        ++n;
    }
    return n;
}

void AppendUtf8AsUtf16Le(std::string& out, std::string_view utf8) {
    const std::size_t start = out.size();
    out.resize(start + 2 * utf8.size());  // never more units than bytes
    char* o = out.data() + start;
    auto put = [&o](char32_t unit) {
        *o++ = static_cast<char>(unit & 0xFF);
        *o++ = static_cast<char>(unit >> 8);
    };
    std::size_t i = 0;
    while (i < utf8.size()) {
        const std::size_t run = AsciiRun(utf8.data() + i, utf8.size() - i);
        WidenAscii(utf8.data() + i, run, o);
        o += 2 * run;
        i += run;
        if (i == utf8.size()) {
            break;
        }
        const std::size_t before = i;
        // Each ill-formed byte becomes one U+FFFD.
        const char32_t cp = NextCodePoint(utf8, i).value_or(0xFFFD);
        if (i == before) {
            ++i;  // only for unchecked input: never loop forever
        }
        if (cp >= 0x10000) {
            put(0xD800 + ((cp - 0x10000) >> 10));
            put(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            put(cp);
        }
    }
    // Shrinks to what was written, which is less than the reserve whenever multibyte sequences
    // occurred.
    out.resize(static_cast<std::size_t>(o - out.data()));
}

void AppendCp1252AsUtf8(std::string& out, const std::uint8_t* bytes, std::size_t size) {
    // Each byte gives at least one UTF-8 byte, so this reserve is a lower bound.
    out.reserve(out.size() + size);
    for (std::size_t i = 0; i < size; ++i) {
        AppendCodePoint(out, Cp1252ToCodePoint(bytes[i]));
    }
}

void AppendUtf8AsCp1252(std::string& out, std::string_view utf8) {
    std::size_t i = 0;
    while (i < utf8.size()) {
        const std::size_t before = i;
        const auto cp = NextCodePoint(utf8, i);
        const int b = cp ? CodePointToCp1252(*cp) : -1;
        // An ill-formed sequence gives one '?' per byte. A well-formed code point with no
        // Windows-1252 byte gives one '?' for its whole sequence.
        out.push_back(b < 0 ? '?' : static_cast<char>(b));
        if (i == before) {
            ++i;
        }
    }
}

// Positions are byte offsets into the UTF-8 text. The Windows-1252 check runs only when cp1252 is
// set.
std::string DescribeFirstProblem(std::string_view utf8, bool cp1252) {
    std::size_t i = 0;
    while (i < utf8.size()) {
        const std::size_t at = i;
        const auto cp = NextCodePoint(utf8, i);
        if (!cp) {
            return "byte inválido de UTF-8 na posição " + std::to_string(at);
        }
        if (cp1252 && CodePointToCp1252(*cp) < 0) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(*cp));
            return "caractere " + std::string(buf) + " sem equivalente em Windows-1252 na posição " +
                   std::to_string(at);
        }
    }
    return "texto válido";
}

}  // namespace kqz::codec::text
