/*
 * Holds a decoded table in memory with one row cursor and converts its typed cell values to
 * strings, integers, floats and booleans. A Field is a table plus a column index, and each read
 * looks up the table's current row anew, so one Field follows the cursor as First and Next move
 * it. AppendData loads a Dataset into a closed table or appends rows of the same shape to an open
 * one; Close empties it. Failed conversions and bad indexes throw MemTableError naming the table
 * and the field.
 */
#include "cloud/mem_table.hpp"
#include "common/ascii.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <type_traits>

namespace kqz::cloud {
namespace {

// Milliseconds per day; it splits date-times into a day number and a time of day and turns times
// into fractions of a day.
constexpr double kMsPerDay = 86'400'000.0;
// Days from 0001-01-01 (day 1) to 1899-12-30, Delphi's date-time zero.
constexpr std::int32_t kDelphiDateDelta = 693'594;

// Strips only spaces and tabs from both ends; other whitespace stays, so ParseInteger rejects
// "7\n".
std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

std::string TwoDigits(long value) {
    std::string out = std::to_string(value);
    if (out.size() < 2) {
        out.insert(out.begin(), '0');
    }
    return out;
}

// Formats a day number, with 0001-01-01 as day 1, as dd/mm/yyyy with the year padded to four
// digits; e.g. day 1 gives 01/01/0001 and day 32 gives 01/02/0001.
std::string FormatDate(std::int32_t day) {
    using namespace std::chrono;
    if (day < 1 || day > 3'652'059) {  // outside 0001-01-01 .. 9999-12-31: the day number itself
        return std::to_string(day);
    }
    const year_month_day ymd{sys_days{year{1} / January / 1} + days{day - 1}};
    std::string yearText = std::to_string(static_cast<int>(ymd.year()));
    while (yearText.size() < 4) {
        yearText.insert(yearText.begin(), '0');
    }
    return TwoDigits(static_cast<long>(static_cast<unsigned>(ymd.day()))) + "/" +
           TwoDigits(static_cast<long>(static_cast<unsigned>(ymd.month()))) + "/" + yearText;
}

// Gives hh:mm:ss with milliseconds dropped and hours not wrapped at 24; e.g. 90,061,500 ms gives
// 25:01:01.
std::string FormatTime(std::int64_t msOfDay) {
    const std::int64_t seconds = msOfDay / 1000;
    return TwoDigits(static_cast<long>(seconds / 3600)) + ":" +
           TwoDigits(static_cast<long>(seconds / 60 % 60)) + ":" + TwoDigits(static_cast<long>(seconds % 60));
}

// Delphi's FloatToStr: general format, 15 significant digits, exponent
// without "+" and leading zeros.
std::string FormatFloat(double value) {
    if (std::isnan(value)) {
        return "NAN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "INF" : "-INF";
    }
    std::array<char, 64> buffer{};
    const int length = std::snprintf(buffer.data(), buffer.size(), "%.15G", value);
    std::string text(buffer.data(), static_cast<std::size_t>(length));
    // Rewrites the exponent that %G prints: 1E+20 becomes 1E20 and 1.5E-07 becomes 1.5E-7.
    if (const auto e = text.find('E'); e != std::string::npos) {
        std::string mantissa = text.substr(0, e);
        std::string exponent = text.substr(e + 1);
        std::string sign;
        if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
            if (exponent.front() == '-') {
                sign = "-";
            }
            exponent.erase(0, 1);
        }
        while (exponent.size() > 1 && exponent.front() == '0') {
            exponent.erase(0, 1);
        }
        text = mantissa + "E" + sign + exponent;
    }
    // Negative zero prints as "0".
    if (text == "-0") {
        text.assign(1, '0');
    }
    return text;
}

// An exact decimal's text without trailing fraction zeros ("12.50" -> "12.5").
std::string FormatDecimal(std::string text) {
    // Zeros are stripped only when there is a decimal point, so "100" keeps its zeros. "-0.00"
    // shrinks to "-0" and then becomes "0"; ".0" ends up empty and then becomes "0".
    if (text.find('.') != std::string::npos) {
        while (!text.empty() && text.back() == '0') {
            text.pop_back();
        }
        if (!text.empty() && text.back() == '.') {
            text.pop_back();
        }
    }
    if (text == "-0" || text.empty() || text == "-") {
        text.assign(1, '0');
    }
    return text;
}

// Parses the whole text, after trimming blanks, into an integer type. from_chars takes no '+', so
// one is removed first, and "+-3" is refused so the sign is not read twice. Out-of-range values,
// trailing characters and empty text return false; e.g. " +42 " gives 42 and "12a" fails.
template <class Int>
bool ParseInteger(std::string_view text, Int& out) {
    text = TrimBlanks(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return false;
        }
    }
    if (text.empty()) {
        return false;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

// Works like ParseInteger for doubles; from_chars also accepts scientific forms and inf/nan, and a
// value outside double's range returns false.
bool ParseFloat(std::string_view text, double& out) {
    text = TrimBlanks(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return false;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

// ---- Field -----------------------------------------------------------------

const std::string& Field::FieldName() const {
    // at() throws std::out_of_range when index_ is past the table's current columns.
    return table_->Columns().at(index_).name;
}

codec::DataType Field::DataType() const {
    return table_->Columns().at(index_).type;
}

// Reads the table's current row, so the value changes as the cursor moves; a table with no rows
// yields null.
const codec::Value& Field::Value() const {
    return table_->CurrentValue(index_);
}

bool Field::IsNull() const {
    return std::holds_alternative<std::monostate>(Value());
}

void Field::Fail(const std::string& what) const {
    throw MemTableError(table_->Name() + ": campo " + FieldName() + ": " + what);
}

// Renders each value kind as text: null as empty, booleans as True/False, floats and decimals
// trimmed, dates as dd/mm/yyyy and binary as its raw bytes.
std::string Field::AsString() const {
    return std::visit(
        [this](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return {};
            } else if constexpr (std::is_same_v<T, codec::TextLength>) {
                Fail("texto conhecido só pelo tamanho");
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? "True" : "False";
            } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
                return std::to_string(v);
            } else if constexpr (std::is_same_v<T, double>) {
                return FormatFloat(v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return v;
            } else if constexpr (std::is_same_v<T, codec::Bytes>) {
                return v.data;
            } else if constexpr (std::is_same_v<T, codec::Date>) {
                return FormatDate(v.day);
            } else if constexpr (std::is_same_v<T, codec::Time>) {
                return v.ms < 0 ? std::to_string(v.ms) : FormatTime(v.ms);
            } else if constexpr (std::is_same_v<T, codec::DateTime>) {
                // Not a date of the calendar (beyond 300,000 years or not a number): the stored number.
                if (!std::isfinite(v.ms) || std::fabs(v.ms) > 1e16) {
                    return FormatFloat(v.ms);
                }
                // floor keeps the time of day non-negative for negative values. E.g. 32 ×
                // 86,400,000 + 43,200,000 ms gives day 32 and 12:00:00, shown as 01/02/0001
                // 12:00:00; an exact midnight shows the date alone.
                const double day = std::floor(v.ms / kMsPerDay);
                const auto msOfDay = static_cast<std::int64_t>(v.ms - day * kMsPerDay);
                std::string text = FormatDate(static_cast<std::int32_t>(day));
                if (msOfDay != 0) {
                    text += ' ';
                    text += FormatTime(msOfDay);
                }
                return text;
            } else {
                static_assert(std::is_same_v<T, codec::Decimal>);
                return FormatDecimal(v.text);
            }
        },
        Value());
}

// Null reads as 0 and booleans as 0 or 1. Unsigned values above the int64 maximum, non-finite or
// out-of-range doubles and unparsable text throw. Doubles are rounded with nearbyint, which in the
// default rounding mode goes to the even neighbour (2.5 gives 2, 3.5 gives 4). Strings must hold
// an exact integer, so "2.0" fails.
std::int64_t Field::AsLargeInt() const {
    const auto& value = Value();
    auto fromDouble = [this](double d) -> std::int64_t {
        const double rounded = std::nearbyint(d);
        // 2^63 is exactly representable; anything at or beyond it does not fit.
        if (!std::isfinite(rounded) || rounded >= 9223372036854775808.0 || rounded < -9223372036854775808.0) {
            Fail("o valor " + FormatFloat(d) + " não cabe num inteiro");
        }
        return static_cast<std::int64_t>(rounded);
    };
    if (std::holds_alternative<std::monostate>(value)) {
        return 0;
    }
    if (const auto* b = std::get_if<bool>(&value)) {
        return *b ? 1 : 0;
    }
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
        return *i;
    }
    if (const auto* u = std::get_if<std::uint64_t>(&value)) {
        if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            Fail("o valor " + std::to_string(*u) + " não cabe num inteiro");
        }
        return static_cast<std::int64_t>(*u);
    }
    if (const auto* d = std::get_if<double>(&value)) {
        return fromDouble(*d);
    }
    // A decimal goes through double and then gets the same rounding and range check as a double.
    if (const auto* dec = std::get_if<codec::Decimal>(&value)) {
        double parsed = 0;
        if (!ParseFloat(dec->text, parsed)) {
            Fail("'" + dec->text + "' não é um número válido");
        }
        return fromDouble(parsed);
    }
    if (const auto* s = std::get_if<std::string>(&value)) {
        std::int64_t parsed = 0;
        if (!ParseInteger(*s, parsed)) {
            Fail("'" + *s + "' não é um valor inteiro válido");
        }
        return parsed;
    }
    // Dates, times, date-times and binary values end here; a length-only text throws from AsString
    // first.
    Fail("o valor '" + AsString() + "' não pode ser lido como inteiro");
}

// Strings parse straight into 32 bits, so "3000000000" fails as not a valid integer rather than as
// out of range. Every other kind goes through AsLargeInt and is then range-checked.
std::int32_t Field::AsInteger() const {
    const auto& value = Value();
    if (const auto* s = std::get_if<std::string>(&value)) {
        std::int32_t parsed = 0;
        if (!ParseInteger(*s, parsed)) {
            Fail("'" + *s + "' não é um valor inteiro válido");
        }
        return parsed;
    }
    const std::int64_t wide = AsLargeInt();
    if (wide < std::numeric_limits<std::int32_t>::min() || wide > std::numeric_limits<std::int32_t>::max()) {
        Fail("o valor " + std::to_string(wide) + " não cabe num inteiro de 32 bits");
    }
    return static_cast<std::int32_t>(wide);
}

// Dates and times become day counts offset by the 693,594-day delta: Date day 693,594 gives 0.0,
// day 693,595 gives 1.0, and a Time of 43,200,000 ms gives 0.5.
double Field::AsFloat() const {
    const auto& value = Value();
    return std::visit(
        [this](const auto& v) -> double {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return 0.0;
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? 1.0 : 0.0;
            } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
                return static_cast<double>(v);
            } else if constexpr (std::is_same_v<T, double>) {
                return v;
            } else if constexpr (std::is_same_v<T, std::string>) {
                double parsed = 0;
                if (!ParseFloat(v, parsed)) {
                    Fail("'" + v + "' não é um número válido");
                }
                return parsed;
            } else if constexpr (std::is_same_v<T, codec::Decimal>) {
                double parsed = 0;
                if (!ParseFloat(v.text, parsed)) {
                    Fail("'" + v.text + "' não é um número válido");
                }
                return parsed;
            } else if constexpr (std::is_same_v<T, codec::Date>) {
                return static_cast<double>(v.day - kDelphiDateDelta);
            } else if constexpr (std::is_same_v<T, codec::Time>) {
                return static_cast<double>(v.ms) / kMsPerDay;
            } else if constexpr (std::is_same_v<T, codec::DateTime>) {
                return v.ms / kMsPerDay - static_cast<double>(kDelphiDateDelta);
            } else if constexpr (std::is_same_v<T, codec::TextLength>) {
                Fail("texto conhecido só pelo tamanho");
            } else {
                static_assert(std::is_same_v<T, codec::Bytes>);
                Fail("um valor binário não pode ser lido como número");
            }
        },
        value);
}

// A string is judged by its first non-blank character in any case: t, y or 1 give true and f, n or
// 0 give false, so "Yes" and "10" are true and an empty string throws. Numbers are true when
// AsFloat is non-zero; dates, times and binary values throw.
bool Field::AsBoolean() const {
    const auto& value = Value();
    if (std::holds_alternative<std::monostate>(value)) {
        return false;
    }
    if (const auto* b = std::get_if<bool>(&value)) {
        return *b;
    }
    if (const auto* s = std::get_if<std::string>(&value)) {
        const std::string_view text = TrimBlanks(*s);
        const char first = text.empty() ? '\0' : ascii::ToLower(text.front());
        if (first == 't' || first == 'y' || first == '1') {
            return true;
        }
        if (first == 'f' || first == 'n' || first == '0') {
            return false;
        }
        Fail("'" + *s + "' não é um valor lógico válido");
    }
    if (std::holds_alternative<std::int64_t>(value) || std::holds_alternative<std::uint64_t>(value) ||
        std::holds_alternative<double>(value) || std::holds_alternative<codec::Decimal>(value)) {
        return AsFloat() != 0.0;
    }
    Fail("o valor '" + AsString() + "' não pode ser lido como lógico");
}

// ---- MemTable --------------------------------------------------------------

void MemTable::Close() {
    // shrink_to_fit releases the rows' memory, not just their count. A closed table has both bof
    // and eof set.
    rows_.clear();
    rows_.shrink_to_fit();
    columns_.clear();
    cursor_ = 0;
    active_ = false;
    eof_ = true;
    bof_ = true;
}

// Every row is checked against the dataset's columns before anything moves, so a dataset with a
// short or long row leaves the table unchanged. The error gives the row's 1-based number and both
// counts.
void MemTable::AppendData(codec::Dataset&& dataset) {
    for (std::size_t r = 0; r < dataset.rows.size(); ++r) {
        if (dataset.rows[r].size() != dataset.columns.size()) {
            throw MemTableError(name_ + ": a linha " + std::to_string(r + 1) + " tem " +
                                std::to_string(dataset.rows[r].size()) + " valores para " +
                                std::to_string(dataset.columns.size()) + " colunas");
        }
    }
    // A closed table takes the dataset's columns and rows as they are and starts at the first row.
    if (!active_) {
        columns_ = std::move(dataset.columns);
        rows_ = std::move(dataset.rows);
        active_ = true;
        First();
        return;
    }
    // An open table accepts only the same column count, with names equal ignoring case and
    // identical types, column by column.
    bool same = columns_.size() == dataset.columns.size();
    for (std::size_t c = 0; same && c < columns_.size(); ++c) {
        same = ascii::EqualsIgnoringCase(columns_[c].name, dataset.columns[c].name) &&
               columns_[c].type == dataset.columns[c].type;
    }
    if (!same) {
        throw MemTableError(name_ + ": as colunas dos dados novos não são as da tabela aberta");
    }
    rows_.reserve(rows_.size() + dataset.rows.size());
    for (auto& row : dataset.rows) {
        rows_.push_back(std::move(row));
    }
    dataset.rows.clear();
    // The cursor and bof stay as they were, and eof is cleared whenever rows exist, so a table
    // that had run past its last row can continue with Next into the new ones. E.g. with three
    // rows, the cursor on the third and eof set, appending two clears eof and Next moves to the
    // fourth.
    eof_ = rows_.empty();
}

void MemTable::First() {
    cursor_ = 0;
    bof_ = true;
    eof_ = rows_.empty();
}

// At the last row Next only sets eof and leaves the cursor in place, so CurrentValue still reads
// that row; cursor_ thus stays below rows_.size() whenever rows exist.
void MemTable::Next() {
    if (cursor_ + 1 < rows_.size()) {
        ++cursor_;
        bof_ = false;
    } else {
        eof_ = true;
    }
}

Field MemTable::Fields(std::size_t index) const {
    if (index >= columns_.size()) {
        throw MemTableError(name_ + ": não existe o campo de número " + std::to_string(index) +
                            " (a tabela tem " + std::to_string(columns_.size()) + " campos" +
                            (active_ ? "" : " e está fechada") + ")");
    }
    return Field(*this, index);
}

// Returns the first column whose name matches ignoring case, so a later duplicate name is never
// found.
std::optional<Field> MemTable::FindField(std::string_view name) const {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (ascii::EqualsIgnoringCase(columns_[i].name, name)) {
            return Field(*this, i);
        }
    }
    return std::nullopt;
}

Field MemTable::FieldByName(std::string_view name) const {
    if (auto found = FindField(name)) {
        return *found;
    }
    throw MemTableError(name_ + ": campo '" + std::string(name) + "' não encontrado" +
                        (active_ ? "" : " (a tabela está fechada)"));
}

// A table with no rows, open or closed, or a column past the end reads as the shared null value.
const codec::Value& MemTable::CurrentValue(std::size_t column) const {
    static const codec::Value kNull{};
    if (rows_.empty() || column >= columns_.size()) {
        return kNull;
    }
    return rows_[cursor_][column];
}

}  // namespace kqz::cloud
