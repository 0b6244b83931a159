/*
 * Runs the client's remote SELECT calls and statements over one RestConnection, in one of two
 * ways. SelectMemTable and ExecuteSQL use a short-lived TServerMethods1Client proxy kept in
 * ClientREST_. SelectStream and ReceberResposta build the SelectCloud URL themselves and stream
 * the body into a codec::StreamingBodyDecoder. Each entry point first frees any proxy left behind,
 * so ClientREST_ refers to at most the current call's proxy. SelectMemTable and ReceberResposta
 * turn any exception into lastError_ text through FailureText, while SelectStream and ExecuteSQL
 * let failures reach the caller.
 */
#include "cloud/remote_query.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "cloud/codec/body_decoder.hpp"
#include "cloud/codec/dataset_list.hpp"
#include "common/ascii.hpp"

namespace kqz::cloud {
namespace {

// What LastError() says of the failure being handled (called inside a catch).
std::string FailureText() {
    // Rethrows the exception being handled so its type can be matched below; with no active
    // exception a bare throw calls std::terminate, so this must only run inside a catch block.
    try {
        throw;
    } catch (const std::exception& e) {
        const std::string text = e.what();
        // An exception with an empty what() still yields a non-empty fixed text, so LastError() is
        // never empty after a caught failure.
        return text.empty() ? "falha sem mensagem" : text;
    } catch (...) {
        return "falha desconhecida";
    }
}

}  // namespace

RemoteQuery::~RemoteQuery() {
    LiberarClientREST();
}

void RemoteQuery::LiberarClientREST() noexcept {
    // Moving the pointer out first leaves the member null before the proxy's destructor runs, so
    // anything reached from that destructor sees no proxy in ClientREST.
    std::unique_ptr<TServerMethods1Client> proxy = std::move(ClientREST_);
    ClientREST_ = nullptr;
    proxy.reset();
}

bool RemoteQuery::SelectMemTable(const std::string& _Sintaxe, MemTable& Sender) {
    // Cleared at the start so a successful load leaves LastError() empty.
    lastError_.clear();
    // A proxy left behind by a failed ExecuteSQL is freed, not just overwritten.
    LiberarClientREST();
    bool loaded = false;
    try {
        ClientREST_ = std::make_unique<TServerMethods1Client>(DSRestConnection1_);
        DataSetsPtr list = ClientREST_->SelectCloud(_Sintaxe, "");
        if (!list) {
            throw std::runtime_error("o servidor não devolveu nenhuma lista de dados");
        }
        // Only exactly one dataset is accepted; zero or several are thrown here and end up in
        // lastError_ through the catch below.
        if (list->Count() != 1) {
            throw std::logic_error("Assertion failure");
        }
        // The list belongs to the proxy and dies with it: move the rows out
        // instead of copying them. Until here the table is untouched.
        codec::Dataset dataset = list->TakeDataSet(0);
        Sender.Close();
        Sender.AppendData(std::move(dataset));
        Sender.First();
        // Set only after Close, AppendData and First all returned; an exception from any of them
        // is caught below and the method returns false.
        loaded = true;
    } catch (...) {
        lastError_ = FailureText();
    }
    // Reached on both paths because the catch swallows every exception, so ClientREST() is null
    // whenever SelectMemTable returns.
    LiberarClientREST();
    return loaded;
}

std::uint64_t RemoteQuery::SelectStream(const std::string& _Sintaxe, codec::AdbsVisitor& visitor,
                                        const std::string& tempDir) {
    lastError_.clear();
    // No proxy is created here and nothing is caught: transport, REST and decoding errors
    // propagate to the caller.
    LiberarClientREST();
    RestRequest request;
    request.method = "GET";
    request.accept = "application/JSON";
    request.url = DSRestConnection1_.MethodUrl("TServerMethods1.SelectCloud", {_Sintaxe});
    codec::StreamingBodyDecoder decoder(tempDir);
    // KqzCurlWrite passes only 200/201/202 bodies to this callback; for any other status Exchange
    // throws out of CallStreaming before Finish, and no byte of the error body reaches the
    // decoder.
    DSRestConnection1_.CallStreaming(request, [&decoder](std::string_view piece) { decoder.Feed(piece); });
    decoder.Finish(visitor);
    // Counts the body's bytes as received, not the decoded rows.
    return decoder.BodyBytes();
}

// Header names are compared ignoring case, and the first field with a matching name wins.
std::optional<Announcement> ReadAnnouncement(
    const std::vector<std::pair<std::string, std::string>>& headers) {
    auto find = [&headers](std::string_view wanted) -> const std::string* {
        for (const auto& [name, value] : headers) {
            if (ascii::EqualsIgnoringCase(name, wanted)) {
                return &value;
            }
        }
        return nullptr;
    };
    const std::string* rows = find(codec::kRowsHeader);
    const std::string* names = find(codec::kDictionaryHeader);
    // Allowing at most 12 decimal digits keeps the largest value, 999999999999, far inside 64
    // bits, so std::stoull below cannot overflow or throw.
    if (rows == nullptr || names == nullptr || rows->empty() || rows->size() > 12 ||
        rows->find_first_not_of("0123456789") != std::string::npos || names->empty()) {
        return std::nullopt;
    }
    Announcement a;
    a.rows = std::stoull(*rows);
    a.dictionary = codec::SplitDictionary(*names);
    // Names of a FireDAC stream: identifiers, and the writer's <begin>/<end> markers.
    if (a.dictionary.size() > 1024) {
        return std::nullopt;
    }
    for (const std::string& name : a.dictionary) {
        // Each name must be 1 to 64 characters of letters, digits, underscore or angle brackets;
        // one bad name rejects the whole announcement, and early decoding is then not started.
        if (name.empty() || name.size() > 64 ||
            name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_<>") !=
                std::string::npos) {
            return std::nullopt;
        }
    }
    return a;
}

std::unique_ptr<codec::StreamingBodyDecoder> RemoteQuery::ReceberResposta(const std::string& _Sintaxe,
                                                                          const std::string& tempDir,
                                                                          EarlyRows* early) {
    lastError_.clear();
    LiberarClientREST();
    try {
        RestRequest request;
        request.method = "GET";
        request.accept = "application/JSON";
        request.url = DSRestConnection1_.MethodUrl("TServerMethods1.SelectCloud", {_Sintaxe});
        auto decoder = std::make_unique<codec::StreamingBodyDecoder>(tempDir);
        // Receives the X-Kqz- header fields; CallStreaming is given it only when `early` is set,
        // so without `early` it stays empty.
        std::vector<std::pair<std::string, std::string>> own;
        bool started = false;
        DSRestConnection1_.CallStreaming(
            request,
            [&](std::string_view piece) {
                // libcurl delivers all header fields before the first body piece, so the
                // announcement is read once, on that first piece. A success answer with an empty
                // body never starts early decoding.
                if (!started) {
                    started = true;
                    if (early != nullptr) {
                        if (auto announced = ReadAnnouncement(own)) {
                            early->Announced(announced->rows);
                            // The dictionary is moved into the decoder; from here on each Feed
                            // also hands decoded rows to `early`.
                            decoder->DecodeWhileArriving(std::move(announced->dictionary), *early);
                        }
                    }
                }
                // Every piece, the first included, still goes to Feed, so the decoder keeps the
                // whole body for the later Finish or FinishEarly.
                decoder->Feed(piece);
            },
            early != nullptr ? &own : nullptr);
        // Reached only when the transfer completed with a success status. An exception from
        // `early` inside Feed is caught in KqzCurlWrite, rethrown by Perform and lands in the
        // catch below.
        return decoder;
    } catch (...) {
        lastError_ = FailureText();
    }
    // A null decoder is the failure signal; lastError_ holds the reason.
    return nullptr;
}

void RemoteQuery::ExecuteSQL(const std::string& _Sintaxe) {
    LiberarClientREST();
    ClientREST_ = std::make_unique<TServerMethods1Client>(DSRestConnection1_);
    (void)ClientREST_->ExecuteCloud(_Sintaxe, "");
    LiberarClientREST();
}

}  // namespace kqz::cloud
