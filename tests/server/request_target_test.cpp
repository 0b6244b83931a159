// The request target taken apart: escapes, the session id of a query, and
// what the access log keeps of a target.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "server/request_target.hpp"

namespace kqz::server {
namespace {

TEST(RequestTarget, PathPiecesAreDecodedOrRefused) {
    struct Case {
        const char* target;
        std::vector<std::string> segments;  // empty: refused
        bool trailingSlash = false;
        const char* query = "";
    };
    const Case cases[] = {
        {"/datasnap/rest/TServerMethods1/EchoString/a%20b/",
         {"", "datasnap", "rest", "TServerMethods1", "EchoString", "a b", ""},
         true},
        {"/x/%C3%a9+%2F/y?sid=1", {"", "x", "é+/", "y"}, false, "sid=1"},
        {"/x/%25", {"", "x", "%"}},
        {"/x/%2", {}},
        {"/x/%", {}},
        {"/x/%g0", {}},
        {"/x/%0g/", {}},
        // A malformed escape in the query is not the path's concern.
        {"/x?sid=%zz", {"", "x"}, false, "sid=%zz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        if (c.segments.empty()) {
            EXPECT_THROW(ParseTarget(c.target), std::invalid_argument);
            continue;
        }
        const RequestTarget t = ParseTarget(c.target);
        EXPECT_EQ(t.segments, c.segments);
        EXPECT_EQ(t.trailingSlash, c.trailingSlash);
        EXPECT_EQ(t.query, c.query);
    }
}

// A Pragma header gives its trimmed "dssession" item; a query its first
// "sid" or "SESSIONID" with a value, decoded.
TEST(RequestTarget, SessionIdOfAPragmaOrAQuery) {
    struct Case {
        bool pragma;
        const char* text;
        const char* id;
    };
    const Case cases[] = {
        {false, "sid=A-1", "A-1"},
        {false, "x=1&SESSIONID=B%2D2&sid=C", "B-2"},
        {false, "sid=&sid=D", "D"},
        {false, "SID=E&xsid=F&sessionid=G", ""},
        {false, "sid=%zz", "%zz"},
        {true, "dssession=A-1", "A-1"},
        {true, "no-cache, \tdssession=B-2 \t;dssessionexpires=5", "B-2"},
        {true, "x=1;dssession=C,dssession=D", "C"},
        {true, "dssession=, dssession=E", "E"},
        {true, "DSSESSION=F", ""},
        {true, " \t ", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.pragma ? SessionIdFromPragma(c.text) : SessionIdFromQuery(c.text), c.id)
            << (c.pragma ? "Pragma: " : "?") << c.text;
    }
}

TEST(RequestTarget, TheLogKeepsRoutesAndShortArgumentsOnly) {
    const std::string secret = "SELECT%20*%20FROM%20KQZ_SADu%20WHERE%20AU_EMAIL%3D'a%40b.com'";
    const std::string target = "/datasnap/rest/TServerMethods1/SelectCloud/" + secret + "/?sid=XYZ&senha=123";
    EXPECT_EQ(LoggablePath(target), "/datasnap/rest/TServerMethods1/SelectCloud/" + secret.substr(0, 24) +
                                        ".../?sid=...&senha=...");
    EXPECT_EQ(RoutePath(target), "/datasnap/rest/TServerMethods1/SelectCloud");
    EXPECT_EQ(RoutePath("/health?x=1"), "/health");
}

}  // namespace
}  // namespace kqz::server
