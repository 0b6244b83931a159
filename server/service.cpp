#include "server/service.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "cloud/rest_error.hpp"
#include "server/documents.hpp"
#include "server/request_body.hpp"
#include "server/request_target.hpp"

namespace kqz::server {
namespace {

using nlohmann::json;

std::string Dump(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The session of a request is gone from the database (another server ended
// it, or the limit pushed it out) while the request was being answered.
class SessionGone : public std::runtime_error {
  public:
    SessionGone() : std::runtime_error("sessão encerrada") {}
};

constexpr auto kRefreshEvery = std::chrono::seconds(1);

HttpAnswer Expired() {
    HttpAnswer a;
    a.status = 403;
    a.body =
        nlohmann::json{{"SessionExpired", "Sessão expirada ou desconhecida. Conecte-se novamente."}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace);
    return a;
}

// What an answer may say of a failure: a storage failure without the
// database's file or address, anything else as it stands.
std::string ForClients(const std::exception& e) {
    if (const auto* storage = dynamic_cast<const StorageError*>(&e))
        return storage->ForClients();
    return e.what();
}

HttpAnswer Error(int status, const std::string& message) {
    HttpAnswer a;
    a.status = status;
    a.body = Dump(json{{"error", message}});
    return a;
}

HttpAnswer Result(json values) {
    HttpAnswer a;
    a.body = Dump(json{{"result", std::move(values)}});
    return a;
}

// The size of one piece of a streamed documents answer.
constexpr std::size_t kDocumentsPiece = std::size_t{1} << 20;

// Fills `buf` from `next` (a documents answer's Next, a kept answer's Read)
// until it is full or the answer ends; returns the bytes copied (fewer than
// `cap` only at the end).
using NextBytes = std::function<std::size_t(char*, std::size_t)>;
std::size_t FillPiece(const NextBytes& next, char* buf, std::size_t cap) {
    std::size_t done = 0;
    while (done < cap) {
        const std::size_t n = next(buf + done, cap - done);
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

// A documents answer sent with chunked encoding: `first`, then what `next`
// gives, in pieces of kDocumentsPiece. `next` (and what it holds) is let go
// on this worker as soon as the body ends or fails. With `keeper`, every
// piece is kept too, and the kept answer committed with the last one.
HttpAnswer StreamedDocuments(const AnswerCache::Head& head, std::string first, NextBytes next,
                             std::shared_ptr<AnswerCache::Writer> keeper) {
    HttpAnswer a;
    // What a client of ours may decode the rows against while they arrive
    // (the stream's dictionary follows its rows); others ignore these.
    a.headers = {{codec::kRowsHeader, std::to_string(head.rows)},
                 {codec::kDictionaryHeader, codec::JoinDictionary(head.dictionary)}};
    auto pending = std::make_shared<std::string>(std::move(first));
    a.produce = [pending, next = std::move(next), keeper = std::move(keeper)](std::string& piece) mutable {
        if (pending) {
            piece = std::move(*pending);
            pending.reset();
        } else {
            piece.resize(kDocumentsPiece);
            try {
                piece.resize(FillPiece(next, piece.data(), piece.size()));
            } catch (...) {
                next = nullptr;  // its memory goes back now
                keeper.reset();  // and nothing of it is kept
                throw;
            }
        }
        if (keeper)
            keeper->Append(piece);
        if (piece.size() < kDocumentsPiece) {
            next = nullptr;
            if (keeper) {
                keeper->Commit();
                keeper.reset();
            }
            return false;
        }
        return true;
    };
    return a;
}

// Reverses by characters, not bytes, so that accented text stays valid UTF-8.
std::string ReverseUtf8(const std::string& text) {
    std::vector<std::string> chars;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0xF0) {
            len = 4;
        } else if (c >= 0xE0) {
            len = 3;
        } else if (c >= 0xC0) {
            len = 2;
        }
        chars.push_back(text.substr(i, len));
        i += len;
    }
    std::string out;
    out.reserve(text.size());
    for (auto it = chars.rbegin(); it != chars.rend(); ++it)
        out += *it;
    return out;
}

codec::Column TextColumn(std::string name) {
    codec::Column c;
    c.name = std::move(name);
    c.type = codec::DataType::WideString;
    c.size = 1;
    return c;
}

codec::Column TypedColumn(std::string name, codec::DataType type) {
    codec::Column c;
    c.name = std::move(name);
    c.type = type;
    return c;
}

// Integers of the parameter table travel as dtInt32.
void NarrowToInt32(std::vector<codec::Row>& rows, std::size_t column, const std::string& name) {
    for (auto& row : rows) {
        if (const auto* v = std::get_if<std::int64_t>(&row[column])) {
            if (*v < std::numeric_limits<std::int32_t>::min() ||
                *v > std::numeric_limits<std::int32_t>::max()) {
                throw std::runtime_error("valor de " + name + " fora da faixa de um inteiro de 32 bits");
            }
        } else if (const auto* s = std::get_if<std::string>(&row[column])) {
            throw std::runtime_error("valor de " + name + " não é inteiro: " + s->substr(0, 40));
        }
    }
}

}  // namespace

Service::Service(Storage& storage, ServiceOptions options)
    : storage_(storage),
      options_(std::move(options)),
      ids_(storage_.SessionKey(), [this] { return NowMs(); }),
      sessions_(options_.sessionIdle, options_.maxSessions, options_.clock, [this] { return ids_.New(); }),
      cache_(options_.cacheBytes) {
    if (!options_.answersFolder.empty() && options_.answersBytes > 0)
        answers_ = std::make_unique<AnswerCache>(options_.answersFolder, options_.answersBytes);
    // A session this server pushes out to make room is over everywhere.
    sessions_.OnEvicted([this](const std::string& id) {
        try {
            storage_.EndSession(id);
        } catch (const std::exception&) {
            // The database expires it in its time.
        }
    });
}

// Wall-clock milliseconds as the service's clock sees them (the database
// compares them across servers; a test's clock moves them along).
std::int64_t Service::NowMs() const {
    const auto offset = options_.clock() - Clock::now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               (std::chrono::system_clock::now() + offset).time_since_epoch())
        .count();
}

void Service::CheckMayRead(Session& session, const std::string& cnpj) {
    auto mayRead = [&] {
        std::lock_guard lock(session.mutex);
        return session.MayRead(cnpj);
    };
    if (mayRead()) {
        return;
    }
    // What another server's identification released is read on a miss.
    if (!Refresh(session, true))
        throw SessionGone();
    if (!mayRead()) {
        throw std::runtime_error("o CNPJ " + cnpj.substr(0, 20) + " " +
                                 std::string(cloud::kCnpjNaoLiberadoNaSessao) +
                                 ": identifique o e-mail antes");
    }
}

bool Service::Refresh(Session& session, bool force) {
    const auto now = options_.clock();
    {
        std::lock_guard lock(session.mutex);
        if (!force && now - session.storedAt < kRefreshEvery)
            return true;
        session.storedAt = now;
    }
    const auto stored = storage_.TouchSession(session.id, NowMs(), options_.sessionIdle.count());
    if (!stored) {
        if (!session.identified)
            return true;
        sessions_.Close(session.id);
        return false;
    }
    std::lock_guard lock(session.mutex);
    session.admin = session.admin || stored->admin;
    session.cnpjs.insert(stored->cnpjs.begin(), stored->cnpjs.end());
    session.identified = true;
    return true;
}

std::shared_ptr<Session> Service::FindSession(const std::string& id) {
    if (!ids_.Genuine(id))
        return nullptr;
    if (auto session = sessions_.Find(id)) {
        if (session->identified && !Refresh(*session, false))
            return nullptr;
        return session;
    }
    // Given by another server, or dropped here: the database knows whether
    // an identification made it worth keeping.
    const auto stored = storage_.TouchSession(id, NowMs(), options_.sessionIdle.count());
    if (!stored && (sessions_.Dropped(id) || !ids_.Recent(id, options_.sessionIdle)))
        return nullptr;
    auto session = sessions_.Adopt(id);
    if (stored) {
        std::lock_guard lock(session->mutex);
        session->admin = session->admin || stored->admin;
        session->cnpjs.insert(stored->cnpjs.begin(), stored->cnpjs.end());
        session->storedAt = options_.clock();
        session->identified = true;
    }
    return session;
}

void Service::Remember(Session& session, bool admin, const std::vector<std::string>& cnpjs) {
    storage_.SaveSession(session.id, admin, cnpjs, NowMs(), options_.sessionIdle.count(),
                         options_.maxSessions);
    std::lock_guard lock(session.mutex);
    session.storedAt = options_.clock();
}

bool Service::IsBulk(const HttpRequest& request) const {
    try {
        const auto segments = ParseTarget(request.target).segments;
        // A cached result is a stored answer, often a month's documents.
        if (segments.size() >= 3 && segments[2] == "cache")
            return request.verb == "GET";
        // "", "datasnap", "rest", "TServerMethods1", "SelectCloud", sql
        if (segments.size() < 6 || segments[2] != "rest" || segments[4] != "SelectCloud")
            return false;
        return std::holds_alternative<DocumentsQuery>(ParseStatement(segments[5]));
    } catch (const std::exception&) {
        return false;
    }
}

HttpAnswer Service::Handle(const HttpRequest& request) {
    // Checked before anything looks at the body: nothing below may recurse
    // on an attacker's nesting.
    if (JsonNesting(request.body) > kMaxBodyNesting) {
        return Error(400, "corpo da requisição aninhado demais (mais de " + std::to_string(kMaxBodyNesting) +
                              " níveis)");
    }
    try {
        RequestTarget target;
        try {
            target = ParseTarget(request.target);
        } catch (const std::invalid_argument& e) {
            return Error(400, std::string("caminho inválido: ") + e.what());
        }
        const auto& segments = target.segments;
        // "/datasnap/rest/..." splits into "", "datasnap", "rest", ...
        if (segments.size() < 3 || !segments[0].empty() || segments[1] != "datasnap") {
            return Error(404, "caminho desconhecido: use /datasnap/rest/TServerMethods1/<Método>/");
        }
        const std::string& context = segments[2];
        if (context != "rest" && context != "cache") {
            return Error(501, "contexto desconhecido: " + context.substr(0, 40));
        }

        // The session: from Pragma, else ?sid=, else ?SESSIONID=; none makes a new one.
        std::string sessionId = SessionIdFromPragma(request.pragma);
        if (sessionId.empty() && target.hasQuery)
            sessionId = SessionIdFromQuery(target.query);
        std::shared_ptr<Session> session;
        if (!sessionId.empty()) {
            session = FindSession(sessionId);
            if (!session)
                return Expired();
        } else {
            session = sessions_.Create();
        }

        std::vector<std::string> rest(segments.begin() + 3, segments.end());
        if (target.trailingSlash && !rest.empty())
            rest.pop_back();

        HttpAnswer answer;
        try {
            answer = context == "rest" ? Rest(request, rest, *session) : Cache(request, rest, *session);
        } catch (const SessionGone&) {
            return Expired();
        } catch (const std::exception& e) {
            answer = Error(500, ForClients(e));
        }
        if (answer.pragma.empty() && sessions_.Find(session->id)) {
            answer.pragma = "dssession=" + session->id +
                            ",dssessionexpires=" + std::to_string(sessions_.RemainingMs(*session));
        }
        return answer;
    } catch (const std::exception& e) {
        return Error(500, ForClients(e));
    }
}

// One call of a method of TServerMethods1.
struct Service::Call {
    const HttpRequest& request;
    // As many as the method's inputs; a "null" argument or one left out is nullopt.
    std::vector<std::optional<std::string>> args;
    Session& session;
};

// A method of TServerMethods1: its name, its number of inputs and what
// answers it here (nullptr: a method of the protocol this server does not
// serve).
struct Service::Method {
    std::string_view name;
    std::size_t inputs;
    HttpAnswer (Service::*handler)(const Call&);
};

const Service::Method* Service::FindMethod(std::string_view name) {
    static constexpr Method kMethods[] = {
        {"EchoString", 1, &Service::EchoString},
        {"ReverseString", 1, &Service::ReverseString},
        {"RetornaGrid", 5, nullptr},
        {"IncluirPedido", 1, nullptr},
        {"RetornaCapaPedidoCliente", 2, nullptr},
        {"AtualizarValidade", 2, nullptr},
        {"RetornaEndereco", 2, nullptr},
        {"ValidarCpf", 1, &Service::CheckCpf},
        {"ValidaCNPJ", 1, &Service::CheckCnpj},
        {"SelectCloud", 1, &Service::SelectCloud},
        {"ExecuteCloud", 1, &Service::ExecuteCloud},
        {"UpdateImagem", 3, nullptr},
    };
    const auto* m = std::find_if(std::begin(kMethods), std::end(kMethods),
                                 [&](const Method& candidate) { return candidate.name == name; });
    return m == std::end(kMethods) ? nullptr : m;
}

HttpAnswer Service::Rest(const HttpRequest& request, const std::vector<std::string>& segments,
                         Session& session) {
    if (segments.empty() || segments[0].empty()) {
        return Error(500, "chamada sem classe: use /datasnap/rest/TServerMethods1/<Método>/");
    }
    if (segments[0] == "CloseSession" && segments.size() == 1) {
        sessions_.Close(session.id);
        // It may have identified through another server: over everywhere.
        storage_.EndSession(session.id);
        HttpAnswer a = Result(json::array({true}));
        a.pragma = "dssession=" + session.id + ",dssessionexpires=0";
        return a;
    }
    if (segments[0] != "TServerMethods1") {
        return Error(500, "classe desconhecida: " + segments[0].substr(0, 60));
    }
    if (segments.size() < 2 || segments[1].empty()) {
        return Error(500, "chamada sem método: use /datasnap/rest/TServerMethods1/<Método>/");
    }
    std::string method = segments[1];
    const bool quoted = method.size() >= 2 && method.front() == '"' && method.back() == '"';
    if (quoted) {
        method = method.substr(1, method.size() - 2);
    } else if (request.verb == "PUT") {
        method = "accept" + method;
    } else if (request.verb == "POST") {
        method = "update" + method;
    } else if (request.verb == "DELETE") {
        method = "cancel" + method;
    }
    const Method* info = FindMethod(method);
    if (!info)
        return Error(500, "método desconhecido: TServerMethods1." + method.substr(0, 60));
    if (!info->handler) {
        return Error(500, "o método TServerMethods1." + method + " não é suportado por este servidor");
    }

    Call call{request, {segments.begin() + 2, segments.end()}, session};
    auto& args = call.args;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "null") {
            args[i] = std::nullopt;
        } else if (FindInvalidUtf8(*args[i]) != std::string::npos) {
            return Error(500, "argumento " + std::to_string(i + 1) + " não é texto UTF-8 válido");
        }
    }
    if (args.size() < info->inputs && !request.body.empty()) {
        try {
            for (auto& v : BodyArguments(request.body))
                args.push_back(std::move(v));
        } catch (const std::invalid_argument& e) {
            return Error(500, e.what());
        }
    }
    if (args.size() > info->inputs) {
        return Error(500, "TServerMethods1." + method + " recebe " + std::to_string(info->inputs) +
                              " parâmetro(s), vieram " + std::to_string(args.size()));
    }
    args.resize(info->inputs);
    return (this->*info->handler)(call);
}

HttpAnswer Service::EchoString(const Call& call) {
    const auto& text = call.args[0];
    return Result(json::array({text ? json(*text) : json(nullptr)}));
}

HttpAnswer Service::ReverseString(const Call& call) {
    const auto& text = call.args[0];
    return Result(json::array({text ? json(ReverseUtf8(*text)) : json(nullptr)}));
}

HttpAnswer Service::CheckCpf(const Call& call) {
    return Result(json::array({call.args[0] && ValidarCpf(*call.args[0])}));
}

HttpAnswer Service::CheckCnpj(const Call& call) {
    return Result(json::array({call.args[0] && ValidaCNPJ(*call.args[0])}));
}

HttpAnswer Service::ExecuteCloud(const Call& call) {
    if (!options_.allowExecute) {
        return Error(500,
                     "ExecuteCloud está desativado neste servidor (o operador pode ativá-lo com "
                     "--allow-execute)");
    }
    if (!InAnyRange(options_.adminFrom, call.request.peer)) {
        return Error(500, "ExecuteCloud só é aceito a partir das redes de administração");
    }
    const auto& sql = call.args[0];
    if (!sql || sql->empty())
        return Error(500, "ExecuteCloud sem comando SQL");
    storage_.Execute(*sql);
    return Result(json::array({true}));
}

HttpAnswer Service::SelectCloud(const Call& call) {
    const auto& sql = call.args[0];
    const HttpRequest& request = call.request;
    Session& session = call.session;
    if (!sql || sql->empty())
        return Error(500, "SelectCloud sem comando SQL");
    Statement statement;
    try {
        statement = ParseStatement(*sql);
    } catch (const PolicyError& e) {
        return Error(500, e.what());
    }
    const bool cacheForm = request.accept.find("application/rest") != std::string::npos;
    if (const auto* docs = std::get_if<DocumentsQuery>(&statement); docs && !cacheForm) {
        return DocumentsAnswerOf(*docs, session);
    }
    codec::Dataset ds = RunSelect(statement, request.peer, session);
    codec::FitStringSizes(ds);
    const std::vector<codec::NamedDataset> sets{{"Query", &ds}};

    if (cacheForm) {
        // The cache form: keep the list in the session and answer its reference.
        const int cacheId =
            cache_.Put(session.shared_from_this(), codec::WriteMarshalledDataSets(sets, options_.write));
        HttpAnswer a;
        a.contentType = "application/rest";
        a.body = Dump(json{{"result", json::array({std::to_string(cacheId) + "/0/0"})},
                           {"cacheId", cacheId},
                           {"cmdIndex", 0}});
        return a;
    }
    HttpAnswer a;
    a.body = codec::WriteResultBody(sets, options_.write);
    return a;
}

HttpAnswer Service::DocumentsAnswerOf(const DocumentsQuery& query, Session& session) {
    CheckMayRead(session, query.cnpj);
    // The month as it was last answered, when nothing in it changed since.
    std::string key;
    if (answers_) {
        if (auto known = AnswerCache::KeyOf(storage_, query.cnpj, query.month, query.alias, options_.write)) {
            key = std::move(*known);
            if (auto kept = KeptAnswer(answers_->Open(key)))
                return std::move(*kept);
        }
    }
    // A month's documents are written while they are sent, never whole. The
    // first piece is made here: it reads every row once, so that a storage
    // failure still gets the usual error answer; a failure after that can only
    // cut the answer short.
    auto answer =
        std::make_shared<DocumentsAnswer>(storage_, query.cnpj, query.month, query.alias, options_.write);
    const NextBytes next = [answer](char* buf, std::size_t cap) { return answer->Next(buf, cap); };
    std::string first(kDocumentsPiece, '\0');
    first.resize(FillPiece(next, first.data(), first.size()));
    const AnswerCache::Head head{answer->Rows(), answer->ExpectedDictionary()};
    // Kept as it is made, for the next download of the same month.
    std::shared_ptr<AnswerCache::Writer> keeper;
    if (!key.empty())
        keeper = answers_->Create(key, head);
    return StreamedDocuments(head, std::move(first), next, std::move(keeper));
}

std::optional<HttpAnswer> Service::KeptAnswer(std::unique_ptr<AnswerCache::Entry> kept) {
    if (!kept)
        return std::nullopt;
    // The first piece read here: an entry that cannot be read is answered
    // from the database instead.
    auto entry = std::shared_ptr<AnswerCache::Entry>(std::move(kept));
    const NextBytes next = [entry](char* buf, std::size_t cap) { return entry->Read(buf, cap); };
    std::string first(kDocumentsPiece, '\0');
    try {
        first.resize(FillPiece(next, first.data(), first.size()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return StreamedDocuments(entry->head(), std::move(first), next, nullptr);
}

HttpAnswer Service::Cache(const HttpRequest& request, const std::vector<std::string>& segments,
                          Session& session) {
    auto number = [](const std::string& s) -> int {
        if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
            return -1;
        return std::stoi(s);
    };
    const int cacheId = segments.empty() ? -1 : number(segments[0]);
    if (cacheId < 0)
        return Error(404, "item de cache inválido: use /datasnap/cache/<cacheId>/<cmdIndex>/<paramIndex>");
    std::lock_guard lock(session.mutex);
    auto it = session.cache.find(cacheId);
    if (request.verb == "DELETE") {
        const bool found = it != session.cache.end();
        if (found)
            session.cache.erase(it);
        return Result(json::array({found}));
    }
    if (segments.size() != 3 || number(segments[1]) != 0 || number(segments[2]) != 0 ||
        it == session.cache.end()) {
        return Error(404, "item de cache não encontrado nesta sessão");
    }
    HttpAnswer a;
    a.body.reserve(it->second->Text().size() + 16);
    a.body = "{\"result\":[";
    a.body += it->second->Text();
    a.body += "]}";
    return a;
}

codec::Dataset Service::RunSelect(const Statement& statement, const std::string& peer, Session& session) {
    codec::Dataset ds;
    ds.name = "Query";
    if (const auto* v = std::get_if<VersionQuery>(&statement)) {
        ds.columns = {TypedColumn(v->columns[0], codec::DataType::Int32), TextColumn(v->columns[1]),
                      TextColumn(v->columns[2])};
        ds.rows = storage_.Version(v->parameter);
        NarrowToInt32(ds.rows, 0, v->columns[0]);
    } else if (const auto* u = std::get_if<UsersQuery>(&statement)) {
        ds.columns = {TextColumn("AU_EMAIL"), TextColumn("AU_CNPJ")};
        ds.rows = storage_.Users(u->email);
        std::vector<std::string> released;
        for (const auto& row : ds.rows) {
            if (const auto* cnpj = std::get_if<std::string>(&row[1]))
                released.push_back(*cnpj);
        }
        if (!released.empty()) {
            Remember(session, false, released);
            std::lock_guard lock(session.mutex);
            session.cnpjs.insert(released.begin(), released.end());
            session.identified = true;
        }
    } else if (const auto* a = std::get_if<AdminUsersQuery>(&statement)) {
        if (!InAnyRange(options_.adminFrom, peer)) {
            throw std::runtime_error("a identificação do administrador não é aceita a partir do endereço " +
                                     peer);
        }
        ds.columns = {TextColumn(a->alias)};
        ds.rows = storage_.DocumentCnpjs();
        Remember(session, true, {});
        std::lock_guard lock(session.mutex);
        session.admin = true;
        session.identified = true;
    } else if (const auto* c = std::get_if<CompaniesQuery>(&statement)) {
        ds.columns = {TextColumn(c->columns[0]), TextColumn(c->columns[1])};
        std::vector<std::string> allowed;
        for (int attempt = 0; attempt < 2 && allowed.size() < c->cnpjs.size(); ++attempt) {
            // What another server's identification released is read on a miss.
            if (attempt == 1 && !Refresh(session, true))
                throw SessionGone();
            allowed.clear();
            std::lock_guard lock(session.mutex);
            for (const auto& cnpj : c->cnpjs) {
                if (session.MayRead(cnpj))
                    allowed.push_back(cnpj);
            }
        }
        if (!allowed.empty())
            ds.rows = storage_.Companies(allowed);
    } else {
        const std::string* cnpj = nullptr;
        const std::string* month = nullptr;
        const auto* count = std::get_if<CountQuery>(&statement);
        const auto* docs = std::get_if<DocumentsQuery>(&statement);
        if (count) {
            cnpj = &count->cnpj;
            month = &count->month;
        } else {
            cnpj = &docs->cnpj;
            month = &docs->month;
        }
        CheckMayRead(session, *cnpj);
        if (count) {
            ds.columns = {TypedColumn(count->alias, codec::DataType::Int32)};
            ds.rows.push_back({storage_.CountDocuments(*cnpj, *month)});
        } else {
            ds = DocumentsTable(docs->alias);
            storage_.Documents(*cnpj, *month, [&](codec::Row&& row) { ds.rows.push_back(std::move(row)); });
        }
    }
    return ds;
}

}  // namespace kqz::server
