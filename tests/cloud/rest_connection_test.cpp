#include "cloud/rest_connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cloud/codec/dataset_list.hpp"
#include "cloud/server_address.hpp"
#include "cloud/server_methods.hpp"
#include "tests/cloud/fake_server.hpp"
#include "tests/cloud/hostile_server.hpp"

namespace kqz::cloud {
namespace {

using test::Always;
using test::Answer;
using test::FakeServer;

// Reads a fixture under KQZ_TEST_DATA/cloud in binary mode. A missing file gives an empty string
// instead of an exception.
std::string ReadData(const std::string& name) {
    std::ifstream in(std::string(KQZ_TEST_DATA) + "/cloud/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(MethodUrl, BuildsPathFromCommandTextArgumentsAndFilter) {
    struct Case {
        const char* what;
        ServerAddress address;
        std::string commandText;
        std::vector<std::string> arguments = {};
        std::string filter = {};
        std::string expected;
    };
    // An empty path puts "datasnap/rest" directly after the port.
    const ServerAddress local{"http", "localhost", 8080, ""};
    const std::vector<Case> cases = {
        {.what = "no arguments",
         .address = local,
         .commandText = "TServerMethods1.EchoString",
         .expected = "http://localhost:8080/datasnap/rest/TServerMethods1/EchoString/"},
        {.what = "SQL text",
         .address = local,
         .commandText = "TServerMethods1.SelectCloud",
         .arguments = {"SELECT * FROM M00 WHERE M00_CNPJ = 'a''b'"},
         .expected = "http://localhost:8080/datasnap/rest/TServerMethods1/SelectCloud/"
                     "SELECT%20%2A%20FROM%20M00%20WHERE%20M00_CNPJ%20%3D%20%27a%27%27b%27/"},
        {.what = "empty string is an empty segment",
         .address = local,
         .commandText = "TServerMethods1.RetornaEndereco",
         .arguments = {"", "x"},
         .expected = "http://localhost:8080/datasnap/rest/TServerMethods1/RetornaEndereco//x/"},
        {.what = "slash, percent, plus and UTF-8",
         .address = local,
         .commandText = "TServerMethods1.EchoString",
         .arguments = {"a/b%c+dç"},
         .expected = "http://localhost:8080/datasnap/rest/TServerMethods1/EchoString/a%2Fb%25c%2Bd%C3%A7/"},
        {.what = "unsafe characters",
         .address = local,
         .commandText = "TServerMethods1.EchoString",
         .arguments = {"`|{}^\\?#:"},
         .expected =
             "http://localhost:8080/datasnap/rest/TServerMethods1/EchoString/%60%7C%7B%7D%5E%5C%3F%23%3A/"},
        {.what = "unreserved characters stay",
         .address = local,
         .commandText = "TServerMethods1.EchoString",
         .arguments = {"AZaz09-._~"},
         .expected = "http://localhost:8080/datasnap/rest/TServerMethods1/EchoString/AZaz09-._~/"},
        {.what = "quoted method name",
         .address = local,
         .commandText = "TServerMethods1.\"IncluirPedido\"",
         .expected = "http://localhost:8080/datasnap/rest/TServerMethods1/%22IncluirPedido%22/"},
        {.what = "only the first dot becomes a slash",
         .address = local,
         .commandText = "A.B.C",
         .arguments = {"1"},
         .expected = "http://localhost:8080/datasnap/rest/A/B.C/1/"},
        {.what = "request filter",
         .address = local,
         .commandText = "TServerMethods1.EchoString",
         .arguments = {"x"},
         .filter = "ss.c=3",
         .expected = "http://localhost:8080/datasnap/rest/TServerMethods1/EchoString/x/?ss.c=3"},
        {.what = "https, port and URL path",
         .address = {"https", "nuvem.example", 8443, "/kqz/api/"},
         .commandText = "TServerMethods1.EchoString",
         .arguments = {"x"},
         .expected = "https://nuvem.example:8443/kqz/api/datasnap/rest/TServerMethods1/EchoString/x/"},
        {.what = "IPv6 host",
         .address = {"http", "::1", 8080, ""},
         .commandText = "C.M",
         .expected = "http://[::1]:8080/datasnap/rest/C/M/"},
    };
    // A new connection is built for every case, so no setting carries from one case to the next.
    for (const auto& c : cases) {
        RestConnection connection(c.address);
        EXPECT_EQ(connection.MethodUrl(c.commandText, c.arguments, c.filter), c.expected) << c.what;
    }
}

TEST(MethodUrl, ContextsAndCacheUrlFollowTheSettings) {
    RestConnection connection;
    // A default connection points at localhost:8080, and its cache URLs use "datasnap/cache/".
    EXPECT_EQ(connection.CacheUrl("0/0/1"), "http://localhost:8080/datasnap/cache/0/0/1");
    connection.Context = "ds/";
    connection.RESTContext = "r/";
    connection.CacheContext = "c/";
    // Context is placed before both RESTContext and CacheContext. A filter on a cache URL follows
    // a "?" directly, with no trailing slash.
    EXPECT_EQ(connection.MethodUrl("C.M", {"a"}), "http://localhost:8080/ds/r/C/M/a/");
    EXPECT_EQ(connection.CacheUrl("3/1/0", "json=true"), "http://localhost:8080/ds/c/3/1/0?json=true");
}

// Accepted forms show the rules. The scheme is matched in any case, and a bare "host:port" means
// http. A missing port means 8080. The path is kept without its outer slashes, so "/kqz/api/"
// becomes "kqz/api". Other schemes, an empty host, a port that is empty, 0, above 65535 or not a
// number, user info, a query, a fragment, escapes in the host and a backslash are all refused.
TEST(ServerAddress, ParsesUrlsAndRefusesBadOnes) {
    struct Case {
        std::string url;
        std::optional<ServerAddress> expected;  // nullopt: must be refused
    };
    const std::vector<Case> cases = {
        {"http://localhost:8080", ServerAddress{"http", "localhost", 8080, ""}},
        {"https://nuvem.example:8443/kqz/api/", ServerAddress{"https", "nuvem.example", 8443, "kqz/api"}},
        {"HTTP://10.0.0.5:9000", ServerAddress{"http", "10.0.0.5", 9000, ""}},
        {"servidor:81", ServerAddress{"http", "servidor", 81, ""}},
        {"http://servidor", ServerAddress{"http", "servidor", 8080, ""}},
        {"http://[::1]:8081", ServerAddress{"http", "::1", 8081, ""}},
        {"ftp://servidor:21", std::nullopt},
        {"http://:8080", std::nullopt},
        {"http://servidor:0", std::nullopt},
        {"http://servidor:65536", std::nullopt},
        {"http://servidor:80a", std::nullopt},
        {"http://servidor:", std::nullopt},
        {"http://user:pw@servidor:8080", std::nullopt},
        {"http://servidor:8080/?x=1", std::nullopt},
        {"", std::nullopt},
        // What a URL parser may take silently (an empty fragment or port, a
        // host after a third slash, an escaped host) is refused all the same.
        {"http://servidor/kqz#", std::nullopt},
        {"http://[::1]:", std::nullopt},
        {"http:///servidor", std::nullopt},
        {"http://serv%69dor:8080", std::nullopt},
        {"http://[fe80::1%25eth0]:8080", std::nullopt},
        {"http://servidor/kqz\\api", std::nullopt},
        {"HTTPS://[::1]/kqz/", ServerAddress{"https", "::1", 8080, "kqz"}},
    };
    for (const auto& c : cases) {
        if (c.expected) {
            EXPECT_EQ(ParseServerUrl(c.url), *c.expected) << c.url;
            // Formatting an address and parsing it back must give the same address.
            EXPECT_EQ(ParseServerUrl(FormatServerUrl(*c.expected)), *c.expected) << c.url;
        } else {
            try {
                ParseServerUrl(c.url);
                ADD_FAILURE() << "accepted " << c.url;
            } catch (const std::invalid_argument& e) {
                // The refusal message must quote the rejected URL.
                EXPECT_NE(std::string(e.what()).find("\"" + c.url + "\""), std::string::npos) << e.what();
            }
        }
    }
}

TEST(ServerAddress, OptionBeatsEnvironmentBeatsDefault) {
    // The variable's value is saved and restored at the end, so later tests see the environment as
    // it was. The checks are EXPECTs, so the restore still runs after a failure.
    const char* saved = std::getenv(kServerEnvironmentVariable);
    const std::string savedValue = saved != nullptr ? saved : "";
    ::unsetenv(kServerEnvironmentVariable);
    EXPECT_EQ(ResolveServerUrl(), kDefaultServerUrl);
    EXPECT_EQ(ResolveServerAddress(), (ServerAddress{"http", "localhost", 8080, ""}));
    ::setenv(kServerEnvironmentVariable, "http://env-host:9090", 1);
    EXPECT_EQ(ResolveServerUrl(), "http://env-host:9090");
    EXPECT_EQ(ResolveServerUrl("https://opt-host:1"), "https://opt-host:1");
    ::setenv(kServerEnvironmentVariable, "", 1);
    EXPECT_EQ(ResolveServerUrl(), kDefaultServerUrl);
    if (saved != nullptr) {
        ::setenv(kServerEnvironmentVariable, savedValue.c_str(), 1);
    } else {
        ::unsetenv(kServerEnvironmentVariable);
    }
}

// Items are split on commas. The dssession name matches in any case, with spaces around the name
// and the value trimmed. Without that item the id is empty.
TEST(SessionIdFromPragma, ReadsTheDssessionItem) {
    struct Case {
        std::string pragma;
        std::string id;
    };
    const std::vector<Case> cases = {
        {"dssession=123.456,dssessionexpires=1200000", "123.456"},
        {"dssessionexpires=1200000, DSSESSION = abc ", "abc"},
        {"no-cache", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SessionIdFromPragma(c.pragma), c.id) << c.pragma;
    }
}

// What a call through the proxy gives for each kind of answer.
TEST(Answers, EachKindOfBodyGivesItsResultOrError) {
    enum class Outcome { DataSets, NoList, Error };
    struct Case {
        const char* what;
        // Requests beyond the list get its last answer, as the lookup by index shows.
        std::vector<Answer> answers;  // one per request; the last repeats
        Outcome outcome;
        int status = 0;              // of the error
        std::string text = {};       // in the error message, or name of the dataset
        std::size_t requests = 1;    // sent in all
        const char* errorType = "";  // "rest", "expired", "format"
    };
    // The three fixtures hold the same result in different layouts. Each must decode to one
    // dataset named "qry" with two rows, whose first row has "Empresa Ação Ltda" in column 1.
    const std::string strBuffer = ReadData("result_strbuffer_layout.json");
    const std::string fValue = ReadData("result_fvalue_layout.json");
    // The plain fixture is a bare dataset object, wrapped here in a result array.
    const std::string plain = R"({"result":[)" + ReadData("datasets_plain_object.json") + "]}";
    const std::string html =
        "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1>"
        "<p>The requested URL was not found.</p></body></html>";
    const std::vector<Case> cases = {
        {.what = "null list", .answers = {{200, R"({"result":[null]})"}}, .outcome = Outcome::NoList},
        {.what = "bare array", .answers = {{200, "[null]"}}, .outcome = Outcome::NoList},
        {.what = "FStrBuffer layout",
         .answers = {{200, strBuffer}},
         .outcome = Outcome::DataSets,
         .text = "qry"},
        {.what = "FValue layout", .answers = {{200, fValue}}, .outcome = Outcome::DataSets, .text = "qry"},
        {.what = "plain object", .answers = {{200, plain}}, .outcome = Outcome::DataSets, .text = "qry"},
        {.what = "201 counts as success",
         .answers = {{201, plain}},
         .outcome = Outcome::DataSets,
         .text = "qry"},
        {.what = "error object with 500",
         .answers = {{500, R"({"error":"Tabela KQZ_X inexistente"})"}},
         .outcome = Outcome::Error,
         .status = 500,
         .text = "Tabela KQZ_X inexistente",
         .errorType = "rest"},
        {.what = "bare JSON string with 500",
         .answers = {{500, R"("Falha ao converter o resultado")"}},
         .outcome = Outcome::Error,
         .status = 500,
         .text = "Falha ao converter o resultado",
         .errorType = "rest"},
        {.what = "error object inside a 200",
         .answers = {{200, R"({"error":"SQL inválido"})"}},
         .outcome = Outcome::Error,
         .status = 200,
         .text = "SQL inválido",
         .errorType = "rest"},
        {.what = "HTML error page",
         .answers = {{404, html, "text/html"}},
         .outcome = Outcome::Error,
         .status = 404,
         .text = "Not Found: 404 Not Found Not Found The requested URL was not found.",
         .errorType = "rest"},
        {.what = "plain text error",
         .answers = {{409, "Parametro desconhecido: x", "text/plain"}},
         .outcome = Outcome::Error,
         .status = 409,
         .text = "Parametro desconhecido: x",
         .errorType = "rest"},
        {.what = "session expired, then success",
         .answers = {{403, R"({"SessionExpired":"Sessão expirada"})"}, {200, plain}},
         .outcome = Outcome::DataSets,
         .text = "qry",
         .requests = 2},
        {.what = "session expired twice",
         .answers = {{403, R"({"SessionExpired":"Sessão expirada"})"}},
         .outcome = Outcome::Error,
         .status = 403,
         .text = "Sessão expirada",
         .requests = 2,
         .errorType = "expired"},
        {.what = "success body that is not JSON",
         .answers = {{200, "<html>ok</html>", "text/html"}},
         .outcome = Outcome::Error,
         .status = 200,
         .text = "ilegível",
         .errorType = "format"},
        {.what = "dataset that does not decode",
         .answers = {{200, R"({"result":[{"qry":"eJzz@@@"}]})"}},
         .outcome = Outcome::Error,
         .status = 200,
         .text = "ilegível",
         .errorType = "format"},
    };
    // The error type is checked as well as the status and text, so a case can tell a server error
    // from an expired session or an unreadable answer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeServer server([&c](const test::Received&, std::size_t i) {
            // Clamping to the last answer lets a one-answer case repeat that answer on the retry
            // that follows an expired session.
            return c.answers[std::min(i, c.answers.size() - 1)];
        });
        RestConnection connection(ParseServerUrl(server.Url()));
        TServerMethods1Client proxy(connection, false);
        try {
            DataSetsPtr list = proxy.SelectCloud("SELECT 1", "");
            ASSERT_NE(c.outcome, Outcome::Error) << "no error raised";
            if (c.outcome == Outcome::NoList) {
                EXPECT_EQ(list, nullptr);
            } else {
                ASSERT_NE(list, nullptr);
                ASSERT_EQ(list->Count(), 1u);
                EXPECT_EQ(list->Name(0), c.text);
                ASSERT_EQ(list->DataSet(0).rows.size(), 2u);
                EXPECT_EQ(std::get<std::string>(list->DataSet(0).rows[0][1]), "Empresa Ação Ltda");
            }
        } catch (const RestError& e) {
            ASSERT_EQ(c.outcome, Outcome::Error) << e.what();
            EXPECT_EQ(e.Status(), c.status) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
            // SessionExpiredError is tested before ResponseFormatError, and any other RestError
            // counts as "rest".
            const std::string type = dynamic_cast<const SessionExpiredError*>(&e)   ? "expired"
                                     : dynamic_cast<const ResponseFormatError*>(&e) ? "format"
                                                                                    : "rest";
            EXPECT_EQ(type, c.errorType) << e.what();
        }
        // The count shows that an expired session is retried exactly once and that no other answer
        // causes a second request.
        EXPECT_EQ(server.Requests().size(), c.requests);
    }
}

TEST(Answers, ServerTextIsKeptApartFromTheMessage) {
    FakeServer server(Always({500, R"({"error":"ORA-00942: tabela não existe"})"}));
    RestConnection connection(ParseServerUrl(server.Url()));
    TServerMethods1Client proxy(connection);
    try {
        proxy.ExecuteCloud("DELETE FROM X", "");
        FAIL() << "no error raised";
    } catch (const RestError& e) {
        // ServerText holds only the server's error string, without the wording that what() may
        // add.
        EXPECT_EQ(e.ServerText(), "ORA-00942: tabela não existe");
        EXPECT_EQ(e.Status(), 500);
    }
}

TEST(Transport, UnreachableOrSilentServerGivesTransportError) {
    struct Case {
        const char* what;
        bool listening;
    };
    // Refused: nobody listens on the port. Time-out: the server holds the request longer than the
    // 100 ms the client allows.
    for (const Case c : {Case{"refused", false}, Case{"time-out", true}}) {
        SCOPED_TRACE(c.what);
        // The silent server answers only once the client has given up (ten
        // seconds at most, should it never give up).
        std::promise<void> clientGaveUp;
        std::optional<FakeServer> server;
        // Release is declared after server, so it is destroyed first. The promise is set and the
        // silent handler returns before the server's destructor stops and joins its thread.
        struct Release {
            std::promise<void>& event;
            ~Release() { event.set_value(); }
        } release{clientGaveUp};  // before the server stops, however the case ends
        ServerAddress address{"http", "127.0.0.1", 1, ""};
        if (c.listening) {
            server.emplace([gaveUp = clientGaveUp.get_future().share()](const test::Received&, std::size_t) {
                gaveUp.wait_for(std::chrono::seconds(10));
                return Answer{200, R"({"result":[true]})"};
            });
            address.port = static_cast<std::uint16_t>(server->Port());
        } else {
            // Take a free port and let it go again: nobody listens there.
            FakeServer probe(Always({}));
            address.port = static_cast<std::uint16_t>(probe.Port());
        }
        RestConnection connection(address);
        connection.TimeoutMs = 100;
        TServerMethods1Client proxy(connection);
        try {
            proxy.EchoString("x");
            FAIL() << "no error raised";
        } catch (const TransportError& e) {
            // Transport errors carry status 0, and their message names the host.
            EXPECT_EQ(e.Status(), 0);
            EXPECT_NE(std::string(e.what()).find("127.0.0.1"), std::string::npos) << e.what();
        }
    }
}

// What is held in memory has a bound of its own, far below what may go
// through piece by piece (to the disk): an answer held whole, an error answer
// of a streamed call and a dataset whose stream inflates beyond the bound
// are refused; the streamed bound counts only what went to the sink.
TEST(Transport, AnswersBeyondTheirBoundAreRefused) {
    const std::string big = R"({"result":[")" + std::string(4096, 'x') + R"("]})";
    // The 64 rows of 32768 characters compress to a small body. The ASSERT below keeps it under 64
    // KB, so only the inflated size can exceed the 1 MB bound.
    codec::Dataset bomb;  // a few KB of zlib, 4 MB once inflated
    bomb.name = "Query";
    codec::Column text;
    text.name = "TEXTO";
    text.type = codec::DataType::WideMemo;
    bomb.columns = {text};
    for (int r = 0; r < 64; ++r)
        bomb.rows.push_back({std::string(32768, 'a')});
    const std::string bombBody = codec::WriteResultBody({{"Query", &bomb}});
    ASSERT_LT(bombBody.size(), 64u << 10);

    struct Case {
        const char* what;
        int status;
        std::string body;
        bool streamed;
        bool dataset;  // read as a dataset list (SelectCloud) rather than a text
        std::size_t memoryBound;
        bool refused;
    };
    // A body held whole must fit the memory bound. A streamed success body is not held, so it
    // passes the same 1024 bytes. The error answer of a streamed call is held, so it is refused.
    const Case cases[] = {
        {"held whole, beyond the memory bound", 200, big, false, false, 1024, true},
        {"streamed, beyond the memory bound only", 200, big, true, false, 1024, false},
        {"error answer of a streamed call", 500, R"({"error":")" + std::string(4096, 'e') + R"("})", true,
         false, 1024, true},
        {"dataset inflating beyond the memory bound", 200, bombBody, false, true, 1 << 20, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeServer server(Always({c.status, c.body}));
        RestConnection connection(ParseServerUrl(server.Url()));
        connection.MaxMemoryResponseBytes = c.memoryBound;
        RestRequest request;
        request.url = connection.MethodUrl("TServerMethods1.SelectCloud", {"x"});
        std::string received;
        try {
            if (c.streamed) {
                connection.CallStreaming(request, [&](std::string_view piece) { received += piece; });
                EXPECT_EQ(received, c.body);
            } else {
                TServerMethods1Client proxy(connection);
                if (c.dataset)
                    (void)proxy.SelectCloud("x");
                else
                    (void)proxy.EchoString("x");
            }
            EXPECT_FALSE(c.refused) << "not refused";
        } catch (const RestError& e) {
            EXPECT_TRUE(c.refused) << e.what();
            // The message must name the bound that applied, for example "limite de 1024 bytes".
            const std::string limit = "limite de " + std::to_string(c.memoryBound) + " bytes";
            EXPECT_NE(std::string(e.what()).find(limit), std::string::npos) << e.what();
        }
    }
    FakeServer server(Always({200, big}));
    RestConnection connection(ParseServerUrl(server.Url()));
    connection.MaxResponseBytes = 1024;
    RestRequest request;
    request.url = connection.MethodUrl("TServerMethods1.EchoString", {"x"});
    // A streamed body over MaxResponseBytes must fail as a TransportError.
    EXPECT_THROW(connection.CallStreaming(request, [](std::string_view) {}), TransportError);
}

// A server whose answer never ends: held whole, it is cut at the memory bound
// (16 MB by default); streamed, at the bound of what is kept.
TEST(Transport, AnswerWithoutEndIsCutAtItsBound) {
    std::atomic<std::uint64_t> sent{0};  // of the answer being sent
    test::HostileServer server([&sent](test::HostileServer::Peer& peer, const std::string&) {
        // The counter is reset for each connection, so it measures only the answer being sent.
        sent = 0;
        if (!peer.Send(
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                "c\r\n{\"result\":[\"\r\n"))
            return;
        // Chunk sizes are hex: "c" is the 12-byte {"result":[" prefix, and "10000" is 65536 bytes
        // of 'A'.
        const std::string chunk = "10000\r\n" + std::string(0x10000, 'A') + "\r\n";
        // 64 KB at a time, 4 GB at most: the client gives up long before.
        for (int i = 0; i < 65536 && peer.Send(chunk); ++i)
            sent += chunk.size();
    });
    RestConnection connection(ParseServerUrl(server.Url()));
    // With a 60 s timeout, the size bound and not the clock must end the call.
    connection.TimeoutMs = 60'000;  // the test's own deadline
    RestRequest request;
    request.url = connection.MethodUrl("TServerMethods1.EchoString", {"x"});
    try {
        (void)connection.Call(request);
        ADD_FAILURE() << "no error raised";
    } catch (const TransportError& e) {
        // 16777216 bytes is 16 MiB, the default memory bound.
        EXPECT_NE(std::string(e.what()).find("limite de 16777216 bytes"), std::string::npos) << e.what();
    }
    // What the client took before giving up: its bound and what the sockets
    // hold on the way (a few MB on loopback), never hundreds of MB.
    EXPECT_LT(sent.load(), std::uint64_t{64} << 20);
    // Raising MaxResponseBytes to 32 MiB lets the streamed call go past the memory bound.
    connection.MaxResponseBytes = std::size_t{32} << 20;
    std::uint64_t streamed = 0;
    try {
        connection.CallStreaming(request, [&](std::string_view piece) { streamed += piece.size(); });
        ADD_FAILURE() << "no error raised";
    } catch (const TransportError& e) {
        EXPECT_NE(std::string(e.what()).find("limite de 33554432 bytes"), std::string::npos) << e.what();
    }
    // Between 16 and 32 MiB reached the callback, so streaming passed the memory bound but stopped
    // at its own bound.
    EXPECT_LE(streamed, std::uint64_t{32} << 20);
    EXPECT_GT(streamed, std::uint64_t{16} << 20);
}

// A server that stops sending is given up on, whether it is silent from the
// start, sends its head and then nothing, or trickles a byte now and then;
// one that answers slowly but steadily is not. (The product waits 60 s and
// asks for 1 KB/s over three minutes; the cases use a fraction of that.)
TEST(Transport, StalledOrCrawlingServerIsGivenUp) {
    using std::chrono::milliseconds;
    // The body is 3015 bytes, 12 of prefix, 3000 x and 3 of closing, sent with a matching
    // Content-Length.
    const std::string body = R"({"result":[")" + std::string(3000, 'x') + R"("]})";
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    struct Case {
        const char* what;
        bool sendHead;
        std::size_t piece;  // bytes sent at a time (0: nothing after the head)
        milliseconds every;
        const char* expected;  // in the error; empty: the answer arrives
    };
    // A byte every 100 ms is about 10 bytes per second, far below the 200 required over 1500 ms.
    // The steady case sends 150 bytes every 50 ms, about 3000 per second, and the whole body in
    // roughly a second.
    const Case cases[] = {
        {"silent from the start", false, 0, milliseconds(0), "parou de responder: nada chegou em 600 ms"},
        {"head, then silence", true, 0, milliseconds(0), "parou de responder: nada chegou em 600 ms"},
        {"a byte every 100 ms", true, 1, milliseconds(100),
         "responde devagar demais: menos de 200 bytes por segundo em 1500 ms"},
        {"slow but steady", true, 150, milliseconds(50), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::HostileServer server([&](test::HostileServer::Peer& peer, const std::string&) {
            if (c.sendHead && !peer.Send(head))
                return;
            for (std::size_t at = 0; c.piece > 0 && at < body.size(); at += c.piece) {
                if (!peer.Send(std::string_view(body).substr(at, c.piece)) || !peer.Pause(c.every))
                    return;
            }
            // Silent until the client gives up (or the test ends).
            peer.Pause(milliseconds(30'000));
        });
        RestConnection connection(ParseServerUrl(server.Url()));
        // Scaled-down limits: 600 ms without any byte counts as a stall, and fewer than 200 bytes
        // per second over a 1500 ms window counts as too slow.
        connection.StallTimeoutMs = 600;
        connection.MinRateWindowMs = 1500;
        connection.MinBytesPerSecond = 200;
        connection.TimeoutMs = 15'000;  // the test's own deadline
        TServerMethods1Client proxy(connection);
        // An empty expected text marks the case whose answer must arrive whole.
        if (c.expected[0] == '\0') {
            EXPECT_EQ(proxy.EchoString("x"), std::string(3000, 'x'));
            continue;
        }
        try {
            proxy.EchoString("x");
            ADD_FAILURE() << "no error raised";
        } catch (const TransportError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
}

TEST(Transport, AHugeHeaderIsAMalformedAnswer) {
    struct Case {
        const char* what;
        std::size_t fields;
        std::size_t length;
    };
    // One line longer than libcurl takes (it says "out of memory"), and many
    // lines that are each short.
    for (const Case c : {Case{"one field of 500 KB", 1, 500 * 1024}, Case{"500 fields of 1 KB", 500, 1024}}) {
        SCOPED_TRACE(c.what);
        Answer answer{200, R"({"result":["x"]})"};
        for (std::size_t i = 0; i < c.fields; ++i) {
            answer.headers.emplace_back("X-Campo-" + std::to_string(i), std::string(c.length, 'a'));
        }
        FakeServer server(Always(answer));
        RestConnection connection(ParseServerUrl(server.Url()));
        TServerMethods1Client proxy(connection);
        try {
            proxy.EchoString("x");
            FAIL() << "no error raised";
        } catch (const TransportError& e) {
            EXPECT_NE(std::string(e.what()).find("resposta do servidor malformada"), std::string::npos)
                << e.what();
        }
    }
    // A header of a few kilobytes is an answer like any other.
    Answer normal{200, R"({"result":["x"]})"};
    // An 8 KB field is well within what the client accepts, so the call succeeds.
    normal.headers.emplace_back("X-Campo", std::string(8 * 1024, 'a'));
    FakeServer server(Always(normal));
    RestConnection connection(ParseServerUrl(server.Url()));
    TServerMethods1Client proxy(connection);
    EXPECT_EQ(proxy.EchoString("x"), "x");
}

TEST(Session, IdFromEveryAnswerIsSentBackAndHeadersAreThePlatforms) {
    // Only answers 0 and 2 carry a session id, so request 2 shows that an answer without one keeps
    // the previous id.
    FakeServer server([](const test::Received&, std::size_t i) {
        Answer answer{200, R"({"result":["ok"]})"};
        if (i == 0) {
            answer.pragma = "dssession=111.222,dssessionexpires=1200000";
        } else if (i == 2) {
            answer.pragma = "dssession=333.444,dssessionexpires=1199000";
        }
        return answer;
    });
    RestConnection connection(ParseServerUrl(server.Url()));
    TServerMethods1Client proxy(connection);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(proxy.EchoString("é"), "ok");
    }
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].pragma, "");
    // The id is sent back as "dssession=<id>" alone, without the expiry item.
    EXPECT_EQ(requests[1].pragma, "dssession=111.222");
    EXPECT_EQ(requests[2].pragma, "dssession=111.222");  // an answer without an id keeps the last one
    EXPECT_EQ(requests[3].pragma, "dssession=333.444");
    EXPECT_EQ(connection.SessionId(), "333.444");
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        // The é argument is sent as its UTF-8 bytes, %C3%A9. The method and the fixed headers are
        // checked on all four requests.
        EXPECT_EQ(request.target, "/datasnap/rest/TServerMethods1/EchoString/%C3%A9/");
        EXPECT_EQ(request.accept, "application/JSON");
        EXPECT_EQ(request.contentType, "text/plain;charset=UTF-8");
        EXPECT_EQ(request.ifModifiedSince, "Mon, 1 Oct 1990 05:00:00 GMT");
    }
}

TEST(Session, ExpiredSessionIsDroppedAndTheCallRepeatedWithout) {
    FakeServer server([](const test::Received& request, std::size_t) {
        // Only requests carrying the old id are answered with an expired session.
        if (request.pragma == "dssession=velha") {
            return Answer{403, R"({"SessionExpired":"Sessão expirada"})"};
        }
        return Answer{200, R"({"result":[true]})", "application/json", "dssession=nova,dssessionexpires=10"};
    });
    RestConnection connection(ParseServerUrl(server.Url()));
    connection.SetSessionId("velha");
    TServerMethods1Client proxy(connection);
    EXPECT_TRUE(proxy.ValidarCpf("123"));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].pragma, "dssession=velha");
    EXPECT_EQ(requests[1].pragma, "");
    EXPECT_EQ(connection.SessionId(), "nova");
}

}  // namespace
}  // namespace kqz::cloud

namespace kqz::cloud {
namespace {

// A success answer's body reaches the callback in pieces and nowhere else;
// error answers are thrown without touching it; an expired session is
// repeated once; what the callback throws ends the call.
TEST(CallStreaming, BodyGoesToTheCallbackOnlyForSuccess) {
    // A 300000-byte body is large enough to arrive in more than one piece, which is checked for
    // bodies over 100000 bytes.
    const std::string big(300000, 'x');
    struct Case {
        const char* what;
        std::vector<Answer> answers;
        bool throwInSink = false;
        const char* error = nullptr;  // nullptr: success
        std::string streamed = {};
        std::size_t requests = 1;
    };
    // Cases cover a success, a server error, an expired session retried once, and a callback that
    // throws on the first piece.
    const Case cases[] = {
        {.what = "success",
         .answers = {{200, "{\"result\":[\"" + big + "\"]}"}},
         .streamed = "{\"result\":[\"" + big + "\"]}"},
        {.what = "server error",
         .answers = {{500, R"({"error":"tabela bloqueada"})"}},
         .error = "tabela bloqueada"},
        {.what = "expired, then success",
         .answers = {{403, R"({"SessionExpired":"Sessão expirada"})"}, {200, R"({"result":[1]})"}},
         .streamed = R"({"result":[1]})",
         .requests = 2},
        {.what = "callback fails",
         .answers = {{200, "{\"result\":[\"" + big + "\"]}"}},
         .throwInSink = true,
         .error = "leitor recusou"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeServer server([&c](const test::Received&, std::size_t i) {
            return c.answers[std::min(i, c.answers.size() - 1)];
        });
        RestConnection connection(ParseServerUrl(server.Url()));
        RestRequest request;
        request.url = connection.MethodUrl("TServerMethods1.SelectCloud", {"SELECT 1"});
        std::string streamed;
        std::size_t pieces = 0;
        try {
            const RestReply reply = connection.CallStreaming(request, [&](std::string_view piece) {
                if (c.throwInSink)
                    throw std::runtime_error("leitor recusou");
                streamed.append(piece);
                ++pieces;
            });
            ASSERT_EQ(c.error, nullptr) << "no error raised";
            EXPECT_EQ(reply.status, 200);
            // The success body went to the callback, so the returned reply holds only the status.
            EXPECT_TRUE(reply.body.empty());
        } catch (const std::exception& e) {
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        // For the server error nothing reached the callback. The throwing callback never appended
        // anything, so streamed stays empty in both cases.
        EXPECT_TRUE(streamed == c.streamed);
        if (c.streamed.size() > 100000) {
            EXPECT_GT(pieces, 1u);
        }
        EXPECT_EQ(server.Requests().size(), c.requests);
    }
}

}  // namespace
}  // namespace kqz::cloud
