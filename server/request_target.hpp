#pragma once

// The request target of a DataSnap call taken apart: the percent-decoded
// pieces of its path, its query, the session id it names, and the shortened
// forms the access log shows of it.

#include <string>
#include <string_view>
#include <vector>

namespace kqz::server {

struct RequestTarget {
    std::string rawPath;  // before "?", still percent-encoded
    std::string query;    // after "?", still percent-encoded; empty without one
    bool hasQuery = false;
    // "/datasnap/rest/..." gives "", "datasnap", "rest", ...
    std::vector<std::string> segments;
    bool trailingSlash = false;
};

// Takes a raw target apart. Throws std::invalid_argument on a malformed
// escape in the path.
RequestTarget ParseTarget(const std::string& target);

// Splits a raw path on "/" and percent-decodes each piece. Throws
// std::invalid_argument on a malformed escape.
std::vector<std::string> SplitPath(const std::string& rawPath);

// Decodes %XX escapes (a "+" stays a "+"). Throws std::invalid_argument on a
// malformed escape.
std::string PercentDecode(std::string_view text);

// `text` without the blanks and tabs at either end.
std::string_view TrimBlanks(std::string_view text);

// The value of "dssession" in a Pragma header value, or "".
std::string SessionIdFromPragma(const std::string& pragma);

// The first "sid" or "SESSIONID" of a query string, decoded (as it stands
// when its escapes are malformed), or "".
std::string SessionIdFromQuery(const std::string& query);

// The access-log form of a raw target: each method argument cut to a short
// prefix, the query string reduced to its keys.
std::string LoggablePath(const std::string& target);

// The access-log form of a raw target without any method argument or query:
// "/datasnap/rest/TServerMethods1/SelectCloud".
std::string RoutePath(const std::string& target);

}  // namespace kqz::server
