/*
 * Parses CF-e numbers and formats money, zero-padded numbers and fixed-width text, independent of
 * the process locale. LerDecimal checks the whole text against its own grammar before
 * std::from_chars converts it; LerInteiro relies on from_chars alone. FormatarValor takes the
 * value at 15 significant digits in scientific text, then rounds the decimal digit string at the
 * second decimal and inserts the separators chosen by the NumberFormat helpers. Comprimento counts
 * UTF-8 code points, and Espacar uses that count to pad. No state is shared; only UserNumberFormat
 * reads the environment.
 */
#include "summary/numbers.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "common/platform/locale.hpp"

namespace kqz::summary {

namespace {

// Only these four ASCII blanks are trimmed; other whitespace makes LerDecimal fail.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && IsBlank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Validates [+-]? (d+ [. d*] | . d+) ([eE] [+-]? d+)? over the whole text.
bool IsDecimalText(std::string_view s) {
    // "1." and ".5" pass, "." fails for lack of digits, "1e" fails for lack of exponent digits,
    // and "1,5" fails because scanning stops at ',' before the end.
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        ++i;
    }
    std::size_t digits = 0;
    while (i < s.size() && IsDigit(s[i])) {
        ++i;
        ++digits;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && IsDigit(s[i])) {
            ++i;
            ++digits;
        }
    }
    if (digits == 0) {
        return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            ++i;
        }
        std::size_t expDigits = 0;
        while (i < s.size() && IsDigit(s[i])) {
            ++i;
            ++expDigits;
        }
        if (expDigits == 0) {
            return false;
        }
    }
    return i == s.size();
}

bool IsCLocaleName(const std::string& name) {
    // rfind with position 0 is a prefix test, so "C.UTF-8" counts as the C locale.
    return name.empty() || name == "C" || name == "POSIX" || name.rfind("C.", 0) == 0;
}

// Adds the thousands separator every three digits from the right.
std::string Group(std::string_view digits, const std::string& sep) {
    std::string out;
    out.reserve(digits.size() + digits.size() / 3 * sep.size());
    const std::size_t n = digits.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 && (n - i) % 3 == 0) {
            out += sep;
        }
        out += digits[i];
    }
    return out;
}

}  // namespace

NumberFormat BrazilianNumberFormat() {
    return NumberFormat{",", "."};
}

NumberFormat NumberFormatOf(const std::string& locale_name) {
    if (IsCLocaleName(locale_name)) {
        return BrazilianNumberFormat();
    }
    const auto separators = platform::SeparatorsOfLocale(locale_name);
    if (!separators) {
        return BrazilianNumberFormat();
    }
    // An empty decimal separator is replaced by ","; an empty thousands separator is kept, which
    // means no grouping.
    return NumberFormat{separators->decimal.empty() ? "," : separators->decimal, separators->thousands};
}

NumberFormat UserNumberFormat() {
    // The first non-empty variable decides even when it names C or an unknown locale; the regional
    // settings are consulted only when all three are unset or empty.
    for (const char* var : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
        const char* value = std::getenv(var);
        if (value != nullptr && *value != '\0') {
            return NumberFormatOf(value);
        }
    }
    if (const auto separators = platform::UserRegionalSeparators();
        separators && !separators->decimal.empty()) {
        return NumberFormat{separators->decimal, separators->thousands};
    }
    return BrazilianNumberFormat();
}

std::optional<double> LerDecimal(std::string_view text) {
    std::string_view s = Trim(text);
    if (!IsDecimalText(s)) {
        return std::nullopt;
    }
    if (s.front() == '+') {
        s.remove_prefix(1);  // from_chars takes no "+"
    }
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    // from_chars reports an out-of-range value such as "1e999" through ec, and the isfinite test
    // also keeps infinities out.
    if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// Unlike LerDecimal, no blanks are trimmed, so " 5" fails.
std::optional<std::int64_t> LerInteiro(std::string_view text) {
    std::string_view s = text;
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        // After the "+" is dropped, from_chars would accept "-5", so "+-5" is refused here.
        if (!s.empty() && s.front() == '-') {
            return std::nullopt;
        }
    }
    if (s.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
    // A value past 64 bits gives result_out_of_range; trailing characters leave ptr short of the
    // end.
    if (ec != std::errc() || ptr != s.data() + s.size()) {
        return std::nullopt;
    }
    return value;
}

std::string FormatarValor(double value, const NumberFormat& format) {
    if (std::isnan(value)) {
        return "NAN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-INF" : "INF";
    }
    const bool negative = std::signbit(value);
    // 15 significant digits: d.dddddddddddddde[+-]xx
    std::array<char, 64> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(value),
                                   std::chars_format::scientific, 14);
    const std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
    const std::size_t e = sci.find('e');
    std::string digits;
    digits += sci[0];
    // digits receives the mantissa without its point: the first digit and the 14 after the ".".
    digits.append(sci.substr(2, e - 2));
    int exponent = 0;
    std::string_view expText = sci.substr(e + 1);
    if (!expText.empty() && expText.front() == '+') {
        expText.remove_prefix(1);
    }
    // The exponent text is always a valid integer here, so the result of from_chars is not
    // checked.
    std::from_chars(expText.data(), expText.data() + expText.size(), exponent);

    // `point` = number of integer digits in `digits`.
    long point = exponent + 1L;
    // For 0.004 the exponent is -3 and point is -2. Three zeros are prefixed, giving "000400...",
    // and point becomes 1.
    if (point <= 0) {
        digits.insert(0, static_cast<std::size_t>(1 - point), '0');
        point = 1;
    }
    const auto upoint = static_cast<std::size_t>(point);
    // Padding guarantees that the rounding digit at index upoint + 2 exists, even for an exponent
    // larger than the mantissa.
    if (digits.size() < upoint + 3) {
        digits.append(upoint + 3 - digits.size(), '0');
    }
    // For 1234.565 the digits are "123456500000000" and point is 4. Digit 6 is '5', so "123456"
    // rounds to "123457", which prints as "1.234,57".
    const bool roundUp = digits[upoint + 2] >= '5';
    digits.resize(upoint + 2);
    if (roundUp) {
        std::size_t i = digits.size();
        bool carry = true;
        while (carry && i > 0) {
            --i;
            if (digits[i] == '9') {
                digits[i] = '0';
            } else {
                ++digits[i];
                carry = false;
            }
        }
        // A carry out of the first digit adds a digit: 999.995 gives "99999", which becomes
        // "100000" and prints as "1.000,00".
        if (carry) {
            digits.insert(digits.begin(), '1');
        }
    }
    const std::size_t intLen = digits.size() - 2;
    std::string_view intPart(digits.data(), intLen);
    while (intPart.size() > 1 && intPart.front() == '0') {
        intPart.remove_prefix(1);
    }
    const std::string_view fracPart(digits.data() + intLen, 2);
    // Checked after rounding, so -0.004 prints "0,00" without a minus sign.
    const bool zero = intPart == "0" && fracPart == "00";

    std::string out;
    if (negative && !zero) {
        out += '-';
    }
    out += Group(intPart, format.thousands);
    out += format.decimal;
    out += fracPart;
    return out;
}

std::string FormatarNumero(std::int64_t value) {
    const bool negative = value < 0;
    // Magnitude without overflow for the smallest value.
    const std::uint64_t magnitude =
        negative ? static_cast<std::uint64_t>(-(value + 1)) + 1U : static_cast<std::uint64_t>(value);
    // -42 gives "-000042"; 1234567 keeps all seven digits.
    std::string digits = std::to_string(magnitude);
    if (digits.size() < 6) {
        digits.insert(0, 6 - digits.size(), '0');
    }
    return negative ? "-" + digits : digits;
}

std::size_t Comprimento(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = 1;
        // Lead bytes 0xC0, 0xC1 and 0xF5 through 0xFF, as well as stray continuation bytes, fall
        // through with len 1 and count as one character each.
        if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
        } else if (c >= 0xE0) {
            len = c <= 0xEF ? 3 : 1;
        } else if (c >= 0xC2) {
            len = 2;
        }
        // A sequence cut short or with bad continuation bytes counts byte by byte.
        bool ok = i + len <= text.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        }
        i += ok ? len : 1;
        // "ação", which is 6 bytes, counts 4.
        ++n;
    }
    return n;
}

std::string Espacar(std::string_view _sTexto, std::string_view _sTipo, int _iTam) {
    const auto len = static_cast<long long>(Comprimento(_sTexto));
    const long long diff = static_cast<long long>(_iTam) - len;
    // A negative difference returns the text as is; it is never cut.
    if (diff < 0) {
        return std::string(_sTexto);
    }
    // "abc" with type "D" and size 5 has diff 2 and gets 3 leading blanks: "   abc".
    const std::string blanks(static_cast<std::size_t>(diff + 1), ' ');
    if (_sTipo == "D") {
        return blanks + std::string(_sTexto);
    }
    return std::string(_sTexto) + blanks;
}

}  // namespace kqz::summary
