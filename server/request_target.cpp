#include "server/request_target.hpp"

#include <algorithm>
#include <stdexcept>

#include "common/ascii.hpp"

namespace kqz::server {

std::string PercentDecode(std::string_view text) {
    // Each text is parsed in order, one CIDR per text, keeping the order in which the options were
    // given.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Two characters must follow the '%'. "%4" at the end gives -1 for both digits and throws,
        // while "%41" decodes to one byte.
        const int high = i + 2 < text.size() ? ascii::HexDigitValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? ascii::HexDigitValue(text[i + 2]) : -1;
        if (high < 0 || low < 0)
            throw std::invalid_argument("escape % malformado na posição " + std::to_string(i));
        // The decoded byte can be any value, '/' and NUL included. SplitPath splits before
        // decoding, so "%2F" stays inside one segment.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

std::vector<std::string> SplitPath(const std::string& rawPath) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    for (;;) {
        const auto slash = rawPath.find('/', start);
        // When no slash is left, slash - start wraps to a huge count and substr takes the rest of
        // the path. "/a/" gives "", "a" and "", and an empty path gives one empty segment.
        segments.push_back(PercentDecode(std::string_view(rawPath).substr(start, slash - start)));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return segments;
}

RequestTarget ParseTarget(const std::string& target) {
    RequestTarget t;
    const auto q = target.find('?');
    t.rawPath = target.substr(0, q);
    t.hasQuery = q != std::string::npos;
    if (t.hasQuery)
        t.query = target.substr(q + 1);
    t.segments = SplitPath(t.rawPath);
    t.trailingSlash = !t.rawPath.empty() && t.rawPath.back() == '/';
    return t;
}

std::string_view TrimBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Items are separated by ',' or ';' and trimmed. The first one that starts with "dssession=", in
// that case, gives its value: "no-cache, dssession=ABC" gives "ABC". The loop runs while start <=
// size, so a trailing empty item is still looked at.
std::string SessionIdFromPragma(const std::string& pragma) {
    std::size_t start = 0;
    while (start <= pragma.size()) {
        auto end = pragma.find_first_of(",;", start);
        if (end == std::string::npos)
            end = pragma.size();
        const std::string_view item = TrimBlanks(std::string_view(pragma).substr(start, end - start));
        constexpr std::string_view key = "dssession=";
        // The key must be followed by at least one character, so a bare "dssession=" is skipped
        // and a later item can still match.
        if (item.size() > key.size() && item.substr(0, key.size()) == key)
            return std::string(item.substr(key.size()));
        start = end + 1;
    }
    return {};
}

std::string SessionIdFromQuery(const std::string& query) {
    std::string id;
    std::size_t s = 0;
    // The search goes on while the id is still empty, so "sid=&sid=X" gives "X".
    while (s <= query.size() && id.empty()) {
        auto amp = query.find('&', s);
        if (amp == std::string::npos)
            amp = query.size();
        const std::string pair = query.substr(s, amp - s);
        const auto eq = pair.find('=');
        if (eq != std::string::npos) {
            const std::string key = pair.substr(0, eq);
            if (key == "sid" || key == "SESSIONID") {
                try {
                    id = PercentDecode(pair.substr(eq + 1));
                } catch (const std::invalid_argument&) {
                    id = pair.substr(eq + 1);
                }
            }
        }
        s = amp + 1;
    }
    return id;
}

// Pieces are counted from the empty one before the first slash, so in "/datasnap/rest/C/M/arg" the
// argument is piece 5. A piece over 24 characters keeps 24 followed by "...".
std::string LoggablePath(const std::string& target) {
    constexpr std::size_t kPrefix = 24;
    const auto q = target.find('?');
    const std::string path = target.substr(0, q);
    std::string out;
    std::size_t start = 0;
    int index = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        std::string segment = path.substr(start, slash - start);
        // /datasnap/rest/Class/Method/args...: from the fifth piece on, arguments.
        if (index >= 5 && segment.size() > kPrefix)
            segment = segment.substr(0, kPrefix) + "...";
        if (index > 0)
            out += '/';
        out += segment;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
        ++index;
    }
    if (q != std::string::npos) {
        std::string keys;
        std::size_t s = q + 1;
        while (s <= target.size()) {
            auto amp = target.find('&', s);
            if (amp == std::string::npos)
                amp = target.size();
            const std::string pair = target.substr(s, amp - s);
            if (!keys.empty())
                keys += '&';
            // Each query key is cut to 32 characters and its value replaced by "=...". A pair
            // without '=' has npos reduced to 32, so "?sid=abc&x" logs as "?sid=...&x=...".
            keys += pair.substr(0, std::min(pair.find('='), std::size_t{32})) + "=...";
            s = amp + 1;
        }
        out += "?" + keys;
    }
    return out;
}

std::string RoutePath(const std::string& target) {
    std::string path = target.substr(0, target.find('?'));
    std::size_t end = 0;
    // Starting past position 0, it finds up to four more slashes and cuts at the fourth.
    // "/datasnap/rest/TServerMethods1/SelectCloud/arg" loses "/arg", and a path with fewer slashes
    // comes back whole, without its query.
    for (int slashes = 0; slashes < 4; ++slashes) {
        end = path.find('/', end + 1);
        if (end == std::string::npos)
            return path;
    }
    return path.substr(0, end);
}

}  // namespace kqz::server
