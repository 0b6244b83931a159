/*
 * Encodes bytes to base64 text, optionally wrapped into lines, and decodes base64 text back into
 * bytes. Base64Writer takes its input in pieces through Write and keeps up to two leftover bytes
 * between calls. It emits four characters for every three bytes and puts the separator before any
 * character that would run past the line length. Finish must follow the last Write to flush and
 * pad the leftover bytes. Base64Encode runs one writer over the whole input with 76-character
 * lines and CR LF breaks, and Base64Decode decodes without JSON escapes.
 */
#include "cloud/codec/base64.hpp"

#include "cloud/codec/base64_internal.hpp"
#include "cloud/codec/base64_reader.hpp"

namespace kqz::codec {
namespace {

constexpr const char* kAlphabet = detail::kBase64Alphabet;

}  // namespace

namespace detail {

Base64Writer::Base64Writer(std::string& out, std::size_t lineLength, std::string_view separator)
    : out_(out), lineLength_(lineLength), separator_(separator) {}

void Base64Writer::PutChars(const char* chars, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
        // The separator is written before the next character, not after a full line, so text that
        // ends exactly at a line end gets no trailing break.
        if (lineLength_ != 0 && column_ == lineLength_) {
            out_.append(separator_);
            ++breaks_;
            column_ = 0;
        }
        out_.push_back(chars[k]);
        ++column_;
    }
    chars_ += n;
}

void Base64Writer::PutGroup(const unsigned char* p) {
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    const char chars[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
                           kAlphabet[v & 63]};
    PutChars(chars, 4);
}

void Base64Writer::Write(std::string_view data) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t n = data.size();
    if (pendingSize_ != 0) {
        // Complete the group left over from the last piece.
        while (pendingSize_ < 3 && n != 0) {
            pending_[pendingSize_++] = *p++;
            --n;
        }
        if (pendingSize_ < 3) {
            return;
        }
        PutGroup(pending_);
        pendingSize_ = 0;
    }
    // Whole lines at once while the text is at a line end and the input is long.
    const bool wholeLines = lineLength_ != 0 && lineLength_ % 4 == 0;
    const std::size_t lineBytes = lineLength_ / 4 * 3;
    while (n >= 3) {
        // With 76-character lines this takes 57 input bytes per pass and writes 76 characters
        // straight into the resized out_. It needs a line length divisible by 4 so that no group
        // straddles a break. It starts only at a line end or before any output, and it leaves
        // column_ at the full length.
        if (wholeLines && n >= lineBytes && (column_ == lineLength_ || chars_ == 0)) {
            if (column_ == lineLength_) {
                out_.append(separator_);
                ++breaks_;
            }
            const std::size_t start = out_.size();
            out_.resize(start + lineLength_);
            char* o = out_.data() + start;
            for (std::size_t k = 0; k < lineBytes; k += 3, o += 4) {
                const std::uint32_t v =
                    (std::uint32_t{p[k]} << 16) | (std::uint32_t{p[k + 1]} << 8) | p[k + 2];
                o[0] = kAlphabet[v >> 18];
                o[1] = kAlphabet[(v >> 12) & 63];
                o[2] = kAlphabet[(v >> 6) & 63];
                o[3] = kAlphabet[v & 63];
            }
            column_ = lineLength_;
            chars_ += lineLength_;
            p += lineBytes;
            n -= lineBytes;
            continue;
        }
        PutGroup(p);
        p += 3;
        n -= 3;
    }
    // At most two bytes remain here; they wait for the next Write or for Finish.
    for (std::size_t k = 0; k < n && k < 2; ++k) {
        pending_[k] = p[k];
    }
    pendingSize_ = n;
}

void Base64Writer::Finish() {
    if (pendingSize_ == 0) {
        return;
    }
    // Missing bytes count as zero. One leftover byte 0x4D gives v = 0x4D0000 and the text TQ==;
    // two leftover bytes give three digits and one '='.
    unsigned char last[3] = {pending_[0], pendingSize_ > 1 ? pending_[1] : std::uint8_t{0}, 0};
    const std::uint32_t v = (std::uint32_t{last[0]} << 16) | (std::uint32_t{last[1]} << 8);
    const char chars[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63],
                           pendingSize_ > 1 ? kAlphabet[(v >> 6) & 63] : '=', '='};
    PutChars(chars, 4);
    pendingSize_ = 0;
}

}  // namespace detail

std::string Base64Encode(std::string_view data, bool lineBreaks) {
    std::string out;
    const std::size_t chars = (data.size() + 2) / 3 * 4;
    // Four characters for each started group of three bytes, plus room for one CR LF per full
    // 76-character line.
    out.reserve(chars + (lineBreaks ? chars / 76 * 2 : 0));
    detail::Base64Writer w(out, lineBreaks ? 76 : 0, "\r\n");
    w.Write(data);
    w.Finish();
    return out;
}

std::string Base64Decode(std::string_view text) {
    std::string out;
    detail::Base64DecodeInto(text, false, out);
    return out;
}

}  // namespace kqz::codec
