/*
 * Renders values and whole datasets as text for people to read. PrintDataset writes a '#' title
 * line, a tab-separated line of column names, then one tab-separated line per row. FormatValue
 * gives the same text for a single value. Each value goes through Append, whose visitor picks a
 * format by the variant's alternative. Text and bytes pass through Escaped, so a tab, line break
 * or backslash inside a value cannot split a column or a line.
 */
#include "cloud/codec/print.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "cloud/codec/adbs_internal.hpp"

namespace kqz::codec {
namespace {

// Doubling the backslash keeps the null marker \N distinct from a text that holds those same two
// characters.
void Escaped(std::string& out, std::string_view s) {
    for (const char c : s) {
        switch (c) {
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                out.push_back(c);
        }
    }
}

// A negative year is printed as a minus sign before its zero-padded absolute value, e.g. -0005,
// rather than the -005 that %04lld alone would give.
void DateText(std::string& out, std::int64_t days) {
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    detail::CivilFromDays(days, y, m, d);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%04lld-%02u-%02u", y < 0 ? "-" : "",
                  static_cast<long long>(y < 0 ? -y : y), m, d);
    out += buf;
}

// Hours are not wrapped at 24, so 90,000,000 ms prints as 25:00:00.000. Both callers pass only
// non-negative counts.
void TimeText(std::string& out, std::int64_t ms) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3600000),
                  static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                  static_cast<long long>(ms % 1000));
    out += buf;
}

// std::to_chars without a format gives the shortest text that reads back to the same number, for
// doubles as well as integers.
template <class T>
void Number(std::string& out, T v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void Append(std::string& out, const Value& value) {
    struct Visitor {
        std::string& out;
        void operator()(std::monostate) const { out += "\\N"; }
        void operator()(bool b) const { out += b ? "true" : "false"; }
        void operator()(std::int64_t v) const { Number(out, v); }
        void operator()(std::uint64_t v) const { Number(out, v); }
        void operator()(double v) const { Number(out, v); }
        void operator()(const std::string& s) const { Escaped(out, s); }
        void operator()(const Bytes& b) const { Escaped(out, b.data); }
        void operator()(const Date& d) const { DateText(out, d.day); }
        void operator()(const Time& t) const {
            if (t.ms < 0) {
                Number(out, t.ms);  // not a time of day: show the stored number
            } else {
                TimeText(out, t.ms);
            }
        }
        void operator()(const DateTime& dt) const {
            // Beyond +-10^16 ms (300,000 years) or not a number: show the stored number.
            if (!std::isfinite(dt.ms) || std::fabs(dt.ms) > 1e16) {
                Number(out, dt.ms);
                return;
            }
            const auto total = static_cast<std::int64_t>(std::floor(dt.ms));
            // Division rounds down, so an instant before day 0 still gets a time of day in range.
            // For example, total -1 gives days -1 and a time of 86,399,999 ms, printed as
            // 23:59:59.999 of the day before.
            const std::int64_t days = total >= 0 ? total / 86400000 : (total - 86399999) / 86400000;
            DateText(out, days);
            out.push_back('T');
            TimeText(out, total - days * 86400000);
        }
        void operator()(const Decimal& d) const { out += d.text; }
        void operator()(const TextLength& t) const {
            out += "<texto de " + std::to_string(t.utf16Units) + " unidades UTF-16>";
        }
    };
    std::visit(Visitor{out}, value);
}

}  // namespace

std::string FormatValue(const Value& value) {
    std::string s;
    Append(s, value);
    return s;
}

// Each line is built whole in a string and written with a single <<, so the stream gets one write
// per line.
void PrintDataset(std::ostream& out, std::string_view title, const Dataset& ds) {
    std::string line = "# ";
    Escaped(line, title);
    line.push_back('\n');
    for (std::size_t i = 0; i < ds.columns.size(); ++i) {
        if (i != 0)
            line.push_back('\t');
        Escaped(line, ds.columns[i].name);
    }
    line.push_back('\n');
    out << line;
    for (const Row& row : ds.rows) {
        line.clear();
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i != 0)
                line.push_back('\t');
            Append(line, row[i]);
        }
        line.push_back('\n');
        out << line;
    }
}

}  // namespace kqz::codec
