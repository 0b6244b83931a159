/*
 * Tests that TServerMethods1Client builds each server call's request (HTTP method, path with
 * percent-encoded arguments, Accept header, body) and decodes the answer, using a FakeServer that
 * answers through ServerLike. Each test makes its own server, connection and proxy. The proxy
 * creates a RestCommand for a field on that field's first call and reuses it afterwards. The tests
 * also pin down list ownership between proxy, command and caller, and how a _Cache handle fetches
 * its list later from /datasnap/cache/ on the same connection.
 */
#include "cloud/server_methods.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/codec/dataset_list.hpp"
#include "tests/cloud/fake_server.hpp"
#include "tests/cloud/test_tables.hpp"

namespace kqz::cloud {
namespace {

using test::Answer;
using test::FakeServer;
using test::Received;
using Field = TServerMethods1Client::CommandField;

// Answers like the application server: the cache form with a reference, a
// dataset list for the list methods (one row: the request's number), a
// Boolean or a text for the others.
Answer ServerLike(const Received& request, std::size_t index) {
    // rfind at position 0 is a prefix test, and 16 is the length of "/datasnap/cache/". So
    // "/datasnap/cache/0/0/0" answers a table whose one cell is "cache 0/0/0".
    if (request.target.rfind("/datasnap/cache/", 0) == 0) {
        return {200, test::ListBody(test::TextTable({"ORIGEM"}, {{"cache " + request.target.substr(16)}}))};
    }
    // _Cache variants are recognised by this Accept value and get the reference "0/0/0". The check
    // comes before the name checks, so RetornaGrid_Cache gets a reference and not a list.
    if (request.accept == "application/rest") {
        return {200, R"({"result":["0/0/0"],"cacheId":0,"cmdIndex":0})"};
    }
    // The single cell holds index, the request's zero-based position on this server. The second
    // SelectCloud in SecondCallReusesTheCommand is request 1 and so reads "1".
    for (const char* method :
         {"RetornaGrid", "IncluirPedido", "RetornaCapaPedidoCliente", "RetornaEndereco", "SelectCloud"}) {
        if (request.target.find(method) != std::string::npos) {
            return {200, test::ListBody(test::TextTable({"N"}, {{std::to_string(index)}}))};
        }
    }
    // Methods that return a Boolean all get true.
    for (const char* method : {"ValidarCpf", "ValidaCNPJ", "ExecuteCloud", "UpdateImagem"}) {
        if (request.target.find(method) != std::string::npos) {
            return {200, R"({"result":[true]})"};
        }
    }
    // AtualizarValidade returns nothing, so an empty result array is enough.
    if (request.target.find("AtualizarValidade") != std::string::npos) {
        return {200, R"({"result":[]})"};
    }
    // Any other target, here EchoString and ReverseString, gets the text "eco".
    return {200, R"({"result":["eco"]})"};
}

// Flattens a list to "list" followed by name:row-count for each dataset, or "nil" for a null
// pointer. ServerLike's one-row list gives "list qry:1", so the cases compare plain strings.
std::string Summary(const DataSetsPtr& list) {
    if (!list) {
        return "nil";
    }
    std::string text = "list";
    for (std::size_t i = 0; i < list->Count(); ++i) {
        text += " " + list->Name(i) + ":" + std::to_string(list->DataSet(i).rows.size());
    }
    return text;
}

// Drives every method once through one proxy, in order, and checks the request it sent, the
// decoded result and the command it left behind.
TEST(TServerMethods1Client, EveryMethodSendsItsRequestAndReadsItsResult) {
    struct Case {
        Field field;
        std::function<std::string(TServerMethods1Client&)> call;
        std::string result;
        std::string method;
        std::string target;
        std::string accept;
    };
    // Expected targets are this prefix plus the method name and one path segment per argument. An
    // empty argument leaves an empty segment ("C//1"), and non-ASCII text is percent-encoded as
    // UTF-8 ("olá" becomes ol%C3%A1).
    const std::string rest = "/datasnap/rest/TServerMethods1/";
    const std::string json = "application/JSON";
    const std::string cache = "application/rest";
    // A cache handle is shown by its reference, e.g. "ref 0/0/0" for ServerLike's answer.
    auto ref = [](const IDSRestCachedTFDJSONDataSetsPtr& h) { return "ref " + h->CacheReference(); };
    const std::vector<Case> cases = {
        {Field::EchoString, [](auto& p) { return p.EchoString("olá mundo"); }, "eco", "GET",
         rest + "EchoString/ol%C3%A1%20mundo/", json},
        {Field::ReverseString, [](auto& p) { return p.ReverseString("abc"); }, "eco", "GET",
         rest + "ReverseString/abc/", json},
        {Field::RetornaGrid, [](auto& p) { return Summary(p.RetornaGrid("T", "C", "", "1", "E")); },
         "list qry:1", "GET", rest + "RetornaGrid/T/C//1/E/", json},
        {Field::RetornaGrid_Cache, [&](auto& p) { return ref(p.RetornaGrid_Cache("T", "C", "x", "1", "E")); },
         "ref 0/0/0", "GET", rest + "RetornaGrid/T/C/x/1/E/", cache},
        {Field::RetornaCapaPedidoCliente,
         [](auto& p) { return Summary(p.RetornaCapaPedidoCliente("E1", "IMEI")); }, "list qry:1", "GET",
         rest + "RetornaCapaPedidoCliente/E1/IMEI/", json},
        {Field::RetornaCapaPedidoCliente_Cache,
         [&](auto& p) { return ref(p.RetornaCapaPedidoCliente_Cache("E1", "IMEI")); }, "ref 0/0/0", "GET",
         rest + "RetornaCapaPedidoCliente/E1/IMEI/", cache},
        {Field::AtualizarValidade,
         [](auto& p) {
             // The slashes in the date are sent as %2F, so the value stays one path segment.
             p.AtualizarValidade("7", "31/01/2024");
             return std::string("done");
         },
         "done", "GET", rest + "AtualizarValidade/7/31%2F01%2F2024/", json},
        {Field::RetornaEndereco, [](auto& p) { return Summary(p.RetornaEndereco("E1", "01001-000")); },
         "list qry:1", "GET", rest + "RetornaEndereco/E1/01001-000/", json},
        {Field::RetornaEndereco_Cache,
         [&](auto& p) { return ref(p.RetornaEndereco_Cache("E1", "01001-000")); }, "ref 0/0/0", "GET",
         rest + "RetornaEndereco/E1/01001-000/", cache},
        {Field::ValidarCpf, [](auto& p) { return p.ValidarCpf("123") ? "true" : "false"; }, "true", "GET",
         rest + "ValidarCpf/123/", json},
        {Field::ValidaCNPJ, [](auto& p) { return p.ValidaCNPJ("456", "ss.c=1") ? "true" : "false"; }, "true",
         "GET", rest + "ValidaCNPJ/456/?ss.c=1", json},
        {Field::SelectCloud, [](auto& p) { return Summary(p.SelectCloud("SELECT 1")); }, "list qry:1", "GET",
         rest + "SelectCloud/SELECT%201/", json},
        {Field::SelectCloud_Cache, [&](auto& p) { return ref(p.SelectCloud_Cache("SELECT 1")); }, "ref 0/0/0",
         "GET", rest + "SelectCloud/SELECT%201/", cache},
        {Field::ExecuteCloud, [](auto& p) { return p.ExecuteCloud("DELETE") ? "true" : "false"; }, "true",
         "GET", rest + "ExecuteCloud/DELETE/", json},
        {Field::IncluirPedido,
         [](auto& p) {
             // Even a null list is POSTed; what that body decodes to is checked in
             // IncluirPedidoSendsTheListAndTakesItOnlyWhenOwner.
             std::unique_ptr<TFDJSONDataSets> none;
             return Summary(p.IncluirPedido(none));
         },
         "list qry:1", "POST", rest + "%22IncluirPedido%22/", json},
        {Field::IncluirPedido_Cache,
         [&](auto& p) {
             std::unique_ptr<TFDJSONDataSets> none;
             return ref(p.IncluirPedido_Cache(none));
         },
         "ref 0/0/0", "POST", rest + "%22IncluirPedido%22/", cache},
        {Field::UpdateImagem,
         [](auto& p) {
             // The object goes into the POST body rather than the path, as
             // UpdateImagemPutsEveryParameterInTheBody checks.
             auto object = std::make_unique<TJSONObject>(TJSONObject{{"a", 1}});
             return p.UpdateImagem(object, "E1", "logo") ? "true" : "false";
         },
         "true", "POST", rest + "%22UpdateImagem%22/", json},
    };
    FakeServer server(ServerLike);
    RestConnection connection(ParseServerUrl(server.Url()));
    TServerMethods1Client proxy(connection);
    // No command may exist for any field before that field's method has been called.
    for (std::size_t i = 0; i < TServerMethods1Client::kCommandCount; ++i) {
        EXPECT_EQ(proxy.Command(static_cast<Field>(i)), nullptr)
            << "command " << i << " made before its call";
    }
    // Distinct command addresses; the set's final size shows that no two fields share a command.
    std::set<const RestCommand*> commands;
    // All cases share one server, so after case i there are i + 1 requests and back() is the
    // request this case just made.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.target);
        EXPECT_EQ(c.call(proxy), c.result);
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), i + 1);
        EXPECT_EQ(requests.back().method, c.method);
        EXPECT_EQ(requests.back().target, c.target);
        EXPECT_EQ(requests.back().accept, c.accept);
        const RestCommand* command = proxy.Command(c.field);
        ASSERT_NE(command, nullptr);
        // An execution count of 1 shows that this field's command ran only for its own case.
        EXPECT_EQ(command->ExecutionCount(), 1u);
        commands.insert(command);
    }
    // A _Cache variant and its base method keep separate commands: 17 in all.
    EXPECT_EQ(commands.size(), TServerMethods1Client::kCommandCount);
}

// With an owning proxy, the command keeps each returned list and frees it on that command's next
// execution.
TEST(TServerMethods1Client, SecondCallReusesTheCommandAndFreesTheFirstList) {
    FakeServer server(ServerLike);
    RestConnection connection(ParseServerUrl(server.Url()));
    TServerMethods1Client proxy(connection);
    DataSetsPtr first = proxy.SelectCloud("SELECT 1");
    ASSERT_NE(first, nullptr);
    const RestCommand* command = proxy.Command(Field::SelectCloud);
    ASSERT_NE(command, nullptr);
    // The list belongs to the command, and the caller's pointer has a deleter that does not free
    // it.
    EXPECT_TRUE(command->Owns(first.get()));
    EXPECT_FALSE(first.get_deleter().owns);
    const TFDJSONDataSets* firstRaw = first.get();
    first.reset();  // the caller's pointer does not free the command's list
    EXPECT_TRUE(command->Owns(firstRaw));

    DataSetsPtr second = proxy.SelectCloud("SELECT 2");
    ASSERT_NE(second, nullptr);
    // The second call finds the same command instead of making a new one.
    EXPECT_EQ(proxy.Command(Field::SelectCloud), command);
    EXPECT_EQ(command->ExecutionCount(), 2u);
    // The first list is freed: the command owns one list, the second. (Not
    // asked by the first one's address, which the second may reuse.)
    EXPECT_TRUE(command->Owns(second.get()));
    // An owned count of 1 after two executions shows the first list was dropped when the second
    // arrived.
    EXPECT_EQ(command->OwnedCount(), 1u);
    // "1" is this request's index on the server, which shows the second list is the new answer.
    EXPECT_EQ(std::get<std::string>(second->DataSet(0).rows[0][0]), "1");
    EXPECT_EQ(server.Requests().back().target, "/datasnap/rest/TServerMethods1/SelectCloud/SELECT%202/");
}

// With false as the second constructor argument, the proxy keeps nothing and the returned pointer
// frees its own list.
TEST(TServerMethods1Client, NonOwningProxyHandsListsOver) {
    FakeServer server(ServerLike);
    RestConnection connection(ParseServerUrl(server.Url()));
    TServerMethods1Client proxy(connection, false);
    DataSetsPtr list = proxy.RetornaEndereco("E", "C");
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list.get_deleter().owns);
    EXPECT_EQ(proxy.Command(Field::RetornaEndereco)->OwnedCount(), 0u);
}

// A JSON null result becomes a null pointer in both ownership modes, and nothing is stored in the
// command.
TEST(TServerMethods1Client, NullListGivesNoObject) {
    FakeServer server(test::Always({200, R"({"result":[null]})"}));
    RestConnection connection(ParseServerUrl(server.Url()));
    for (bool owner : {true, false}) {
        TServerMethods1Client proxy(connection, owner);
        EXPECT_EQ(proxy.SelectCloud("SELECT 1"), nullptr);
        EXPECT_EQ(proxy.Command(Field::SelectCloud)->OwnedCount(), 0u);
    }
}

// Covers three cases: an owning proxy takes the caller's list, a non-owning proxy leaves it with
// the caller, and a missing list still sends a body.
TEST(TServerMethods1Client, IncluirPedidoSendsTheListAndTakesItOnlyWhenOwner) {
    struct Case {
        bool owner;
        bool withList;
        bool callerKeepsList;
    };
    for (const Case c : {Case{true, true, false}, Case{false, true, true}, Case{true, false, false}}) {
        SCOPED_TRACE(std::string("owner ") + (c.owner ? "yes" : "no") + ", list " +
                     (c.withList ? "yes" : "no"));
        FakeServer server(ServerLike);
        RestConnection connection(ParseServerUrl(server.Url()));
        TServerMethods1Client proxy(connection, c.owner);
        std::unique_ptr<TFDJSONDataSets> pedido;
        if (c.withList) {
            pedido = std::make_unique<TFDJSONDataSets>();
            // "\N" becomes a NULL cell, which is checked after decoding as std::monostate in row
            // 1, column 1.
            pedido->Add("itens", test::TextTable({"ITEM", "QTD"}, {{"café", "2"}, {"pão", "\\N"}}));
        }
        proxy.IncluirPedido(pedido);
        // The caller's unique_ptr is emptied only when the proxy takes the list.
        EXPECT_EQ(pedido != nullptr, c.callerKeepsList);

        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].contentType, "text/plain;charset=UTF-8");
        // The body is parsed back with the codec. For the missing-list case it must decode to no
        // list at all.
        const auto sent = codec::ParseDataSetList(nlohmann::json::parse(requests[0].body));
        if (!c.withList) {
            EXPECT_FALSE(sent.has_value());
            continue;
        }
        ASSERT_TRUE(sent.has_value());
        ASSERT_EQ(sent->size(), 1u);
        EXPECT_EQ((*sent)[0].name, "itens");
        const codec::Dataset table = codec::ReadAdbs((*sent)[0].adbs);
        ASSERT_EQ(table.rows.size(), 2u);
        EXPECT_EQ(std::get<std::string>(table.rows[0][0]), "café");
        EXPECT_TRUE(std::holds_alternative<std::monostate>(table.rows[1][1]));
    }
}

// The image object and both strings travel in order in the body's "_parameters" array. An owning
// proxy also takes the caller's image.
TEST(TServerMethods1Client, UpdateImagemPutsEveryParameterInTheBody) {
    for (bool owner : {true, false}) {
        SCOPED_TRACE(owner ? "owner" : "not owner");
        FakeServer server(ServerLike);
        RestConnection connection(ParseServerUrl(server.Url()));
        TServerMethods1Client proxy(connection, owner);
        auto image = std::make_unique<TJSONObject>(TJSONObject{{"png", "iVBOR"}});
        EXPECT_TRUE(proxy.UpdateImagem(image, "Empresa 1", "logo"));
        EXPECT_EQ(image == nullptr, owner);
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, "/datasnap/rest/TServerMethods1/%22UpdateImagem%22/");
        EXPECT_EQ(nlohmann::json::parse(requests[0].body),
                  nlohmann::json::parse(R"({"_parameters":[{"png":"iVBOR"},"Empresa 1","logo"]})"));
    }
}

// A _Cache call returns a handle, and each GetValue on it sends its own GET to /datasnap/cache/
// with the reference.
TEST(TDSRestCachedTFDJSONDataSets, FetchesTheCachedListOnTheConnection) {
    FakeServer server(ServerLike);
    RestConnection connection(ParseServerUrl(server.Url()));
    TServerMethods1Client proxy(connection);
    IDSRestCachedTFDJSONDataSetsPtr handle = proxy.SelectCloud_Cache("SELECT 1");
    ASSERT_NE(handle, nullptr);
    for (bool owns : {true, false}) {
        DataSetsPtr list = handle->GetValue(connection, owns);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list.get_deleter().owns, !owns);
        ASSERT_EQ(list->Count(), 1u);
        EXPECT_EQ(std::get<std::string>(list->DataSet(0).rows[0][0]), "cache 0/0/0");
    }
    const auto requests = server.Requests();
    // Three requests: the SelectCloud_Cache call, then one cache fetch for each GetValue.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].target, "/datasnap/cache/0/0/0");
    EXPECT_EQ(requests[1].accept, "application/JSON");
}

}  // namespace
}  // namespace kqz::cloud
