#include "cloud/rest_connection.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "cloud/rest_command.hpp"
#include "common/ascii.hpp"
#include "common/platform/console.hpp"
#include "common/platform/paths.hpp"

namespace kqz::cloud {
namespace {

// Limit of the plain-text extract ShortText makes from an error page; the result can be this long
// plus the "..." marker.
constexpr std::size_t kErrorExtractChars = 300;

// Why a transfer failed, in Portuguese; libcurl's own English text (which
// names the host, port or certificate) follows in parentheses.
std::string MotivoDaFalha(CURLcode code, const char* curlText) {
    const char* motivo = nullptr;
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            motivo = "nome do servidor não encontrado";
            break;
        case CURLE_COULDNT_CONNECT:
            motivo = "o servidor não aceitou a conexão";
            break;
        case CURLE_OPERATION_TIMEDOUT:
            motivo = "tempo esgotado";
            break;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
            motivo = "a conexão caiu no meio da transferência";
            break;
        case CURLE_GOT_NOTHING:
            motivo = "o servidor fechou a conexão sem responder";
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            motivo = "falha na conexão segura (TLS)";
            break;
        case CURLE_PEER_FAILED_VERIFICATION:
            motivo = "certificado não confiável";
            break;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            motivo = "endereço do servidor inválido";
            break;
        case CURLE_OUT_OF_MEMORY:
            motivo = "memória insuficiente";
            break;
        case CURLE_WRITE_ERROR:
            motivo = "a resposta não pôde ser guardada";
            break;
        case CURLE_TOO_MANY_REDIRECTS:
            motivo = "redirecionamentos demais";
            break;
        default:
            motivo = "falha de comunicação";
            break;
    }
    // libcurl's error buffer is more specific and is preferred; when it is empty, the generic text
    // for the code is used instead.
    const std::string original =
        (curlText != nullptr && *curlText != '\0') ? curlText : curl_easy_strerror(code);
    return std::string(motivo) + " (" + original + ")";
}

// Strips only space, tab, CR and LF; other whitespace stays.
std::string_view Trim(std::string_view text) {
    while (!text.empty() &&
           (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n')) {
        text.remove_prefix(1);
    }
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// Plain text out of an error page: tags dropped, runs of blanks joined, cut
// to a short extract.
std::string ShortText(std::string_view body) {
    std::string out;
    bool inTag = false;
    bool blank = false;
    for (char c : body) {
        if (inTag) {
            // A tag ends at the next '>' and counts as a blank, so "<p>a</p><p>b</p>" yields "a
            // b".
            inTag = c != '>';
            if (!inTag) {
                blank = true;
            }
            continue;
        }
        if (c == '<') {
            inTag = true;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            blank = true;
            continue;
        }
        // Other control characters are dropped without counting as a blank.
        if (static_cast<unsigned char>(c) < 0x20) {
            continue;
        }
        // A blank is written only between two kept characters, never at the start or end of the
        // extract.
        if (blank && !out.empty()) {
            out += ' ';
        }
        blank = false;
        out += c;
        // Stops at 300 characters, so the result is at most 303 long with the marker.
        if (out.size() >= kErrorExtractChars) {
            out += "...";
            break;
        }
    }
    return out;
}

// The first key of a JSON object text, when the text is an object whose first
// key is a plain string; empty otherwise. Cheap on a 150 MB answer.
std::string_view FirstKey(std::string_view body) {
    // Only the first 256 bytes are examined. Example: "  {\"error\":\"x\"}" gives error.
    body = Trim(body.substr(0, std::min<std::size_t>(body.size(), 256)));
    if (body.empty() || body.front() != '{') {
        return {};
    }
    body = Trim(body.substr(1));
    if (body.empty() || body.front() != '"') {
        return {};
    }
    const auto end = body.find('"', 1);
    if (end == std::string_view::npos) {
        return {};
    }
    return body.substr(1, end - 1);
}

void GlobalInit() {
    static std::once_flag once;
    // curl_global_init must run before any easy handle is created; call_once runs it once per
    // process even when connections are built on several threads.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Keeps only unreserved characters and percent-encodes every other byte, UTF-8 byte by byte: "a
// b/ç" becomes "a%20b%2F%C3%A7".
std::string EncodeUrlSegment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Reserves the worst case, three output bytes per input byte.
    out.reserve(text.size() * 3);
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool bare = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (bare) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

// Only the first dot becomes a path separator and double quotes become %22:
// "TServerMethods1.SelectCloud" gives "TServerMethods1/SelectCloud"; other characters pass
// unchanged.
std::string CommandPath(std::string_view commandText) {
    std::string out;
    bool dotSeen = false;
    for (char c : commandText) {
        if (c == '.' && !dotSeen) {
            out += '/';
            dotSeen = true;
        } else if (c == '"') {
            out += "%22";
        } else {
            out += c;
        }
    }
    return out;
}

// Scans comma-separated items for a dssession key, ignoring case and blanks: "no-cache,
// dssession=ABC" gives "ABC". The first match wins, and the result is empty when there is none.
std::string SessionIdFromPragma(std::string_view pragma) {
    while (!pragma.empty()) {
        const auto comma = pragma.find(',');
        const std::string_view item = Trim(pragma.substr(0, comma));
        // Moves past the comma; the last item has none and ends the loop.
        pragma = comma == std::string_view::npos ? std::string_view{} : pragma.substr(comma + 1);
        const auto equals = item.find('=');
        if (equals != std::string_view::npos &&
            ascii::EqualsIgnoringCase(Trim(item.substr(0, equals)), "dssession")) {
            return std::string(Trim(item.substr(equals + 1)));
        }
    }
    return {};
}

namespace {

// What an answer that is not a success says, before it is thrown.
struct ReplyFailure {
    int status = 0;
    std::string message;
    // The server's own message without the Portuguese prefix, handed to the exception.
    std::string serverText;
    // Selects SessionExpiredError instead of RestError in Throw, and makes Exchange retry.
    bool sessionExpired = false;
};

ReplyFailure DescribeReply(int status, std::string_view reason, std::string_view body) {
    const std::string head = "o servidor respondeu HTTP " + std::to_string(status) +
                             (reason.empty() ? std::string{} : " " + std::string(reason));
    // Parsed without exceptions; a body that is not JSON falls through to ShortText below.
    const auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (!parsed.is_discarded()) {
        auto text = [](const nlohmann::json& value) {
            // Non-string values are kept as their JSON text.
            return value.is_string() ? value.get<std::string>() : value.dump();
        };
        // A SessionExpired key takes precedence over an error key in the same object.
        if (parsed.is_object() && parsed.contains("SessionExpired")) {
            std::string serverText = text(parsed["SessionExpired"]);
            return {status, "sessão expirada no servidor (" + head + "): " + serverText,
                    std::move(serverText), true};
        }
        if (parsed.is_object() && parsed.contains("error")) {
            std::string serverText = text(parsed["error"]);
            return {status, "erro no servidor (" + head + "): " + serverText, std::move(serverText)};
        }
        if (parsed.is_string()) {
            std::string serverText = parsed.get<std::string>();
            return {status, "erro no servidor (" + head + "): " + serverText, std::move(serverText)};
        }
    }
    // Typically an HTML error page, reduced to a short plain extract.
    std::string serverText = ShortText(body);
    if (serverText.empty()) {
        // An empty or all-markup body leaves the status line alone as the message.
        return {status, head, {}};
    }
    return {status, head + ": " + serverText, std::move(serverText)};
}

[[noreturn]] void Throw(ReplyFailure failure) {
    if (failure.sessionExpired) {
        throw SessionExpiredError(failure.message, std::move(failure.serverText));
    }
    throw RestError(failure.status, failure.message, std::move(failure.serverText));
}

}  // namespace

void ThrowReplyError(int status, std::string_view reason, std::string_view body) {
    // Public entry for code that checks an answer itself, with the same messages and exception
    // types as Exchange.
    Throw(DescribeReply(status, reason, body));
}

namespace detail {
struct HttpExchange {
    // Filled from libcurl only after curl_easy_perform succeeded.
    long status = 0;
    std::string reason;
    std::string contentType;
    std::string pragmaSession;
    // Holds error answers and non-streamed successes, bounded by memoryLimit.
    std::string body;
    std::size_t limit = 0;        // of what goes to `sink`
    std::size_t memoryLimit = 0;  // of `body`
    // Set by the write callback when a limit was crossed, so Perform can explain the resulting
    // write error.
    bool tooLarge = false;
    std::size_t headerBytes = 0;  // of the answer's header section so far
    bool headersDone = false;     // the blank line that ends it was seen
    bool headerTooLarge = false;
    // Streaming: a success answer's body goes to `sink` instead of `body`.
    const std::function<void(std::string_view)>* sink = nullptr;
    // The answer's own header fields (X-Kqz-...), when asked for.
    std::vector<std::pair<std::string, std::string>>* ownHeaders = nullptr;
    // Lets the write callback ask libcurl for the status code of the answer being received.
    void* curl = nullptr;
    // Bytes already handed to `sink`, checked against `limit`.
    std::uint64_t streamed = 0;
    // An exception from `sink` is stored here because it must not propagate through libcurl's C
    // frames; Perform rethrows it after the transfer.
    std::exception_ptr sinkError;
    // The stall and rate rules (see RestConnection::StallTimeoutMs).
    std::chrono::milliseconds stallTimeout{0};
    std::chrono::milliseconds rateWindow{0};
    std::uint64_t minBytesPerSecond = 0;
    // Time of the last change in the byte count, for the stall rule.
    std::chrono::steady_clock::time_point lastProgress{};
    std::uint64_t lastBytes = 0;
    // Bytes moved so far at moments of the exchange, oldest first: enough
    // to know what moved during the last rate window.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples;
    enum class Slow { No, Stalled, TooSlow };
    // Which rule ended the transfer, so Perform can tell it from other aborts.
    Slow slow = Slow::No;
};
}  // namespace detail

namespace {

std::size_t KqzCurlWrite(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<detail::HttpExchange*>(user);
    const std::size_t bytes = size * count;
    if (exchange->sink != nullptr) {
        long status = 0;
        curl_easy_getinfo(exchange->curl, CURLINFO_RESPONSE_CODE, &status);
        // Only 200, 201 and 202 bodies are streamed; an error answer's body is kept in `body` for
        // DescribeReply even on a streaming call.
        if (status == 200 || status == 201 || status == 202) {
            if (exchange->streamed + bytes > exchange->limit) {
                exchange->tooLarge = true;
                // Returning a count other than `bytes` makes libcurl abort with a write error;
                // tooLarge lets Perform report it as an oversize answer.
                return 0;
            }
            exchange->streamed += bytes;
            try {
                (*exchange->sink)(std::string_view(data, bytes));
            } catch (...) {
                exchange->sinkError = std::current_exception();
                return 0;  // aborts the transfer
            }
            return bytes;
        }
    }
    // memoryLimit also bounds error bodies of streaming calls.
    if (exchange->body.size() + bytes > exchange->memoryLimit) {
        exchange->tooLarge = true;
        return 0;  // aborts the transfer
    }
    exchange->body.append(data, bytes);
    return bytes;
}

// An answer's header section longer than this is not one a server of ours
// sends: the transfer stops there.
constexpr std::size_t kMaxHeaderBytes = std::size_t{64} * 1024;

std::size_t KqzCurlHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<detail::HttpExchange*>(user);
    const std::size_t bytes = size * count;
    // Counted before parsing, so one oversized header line still trips the limit.
    exchange->headerBytes += bytes;
    if (exchange->headerBytes > kMaxHeaderBytes) {
        exchange->headerTooLarge = true;
        return 0;  // aborts the transfer
    }
    // Trimming removes the CRLF, so the blank line that ends a header block becomes empty.
    const std::string_view line = Trim(std::string_view(data, bytes));
    if (line.empty()) {
        exchange->headersDone = true;
        return bytes;
    }
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
        exchange->headersDone = false;
        // Restarting the count at this line keeps an interim response's headers from counting
        // toward the 64 KB of the final one.
        exchange->headerBytes = bytes;
        // A new response begins (after a 100 Continue, say): forget the last one.
        exchange->reason.clear();
        exchange->contentType.clear();
        exchange->pragmaSession.clear();
        if (exchange->ownHeaders != nullptr)
            exchange->ownHeaders->clear();
        // The reason is the text after the second space: "HTTP/1.1 404 Not Found" gives "Not
        // Found", and "HTTP/2 200" gives none.
        const auto first = line.find(' ');
        const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        if (second != std::string_view::npos) {
            exchange->reason = std::string(Trim(line.substr(second + 1)));
        }
        return bytes;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        // Lines without a colon are skipped.
        return bytes;
    }
    const std::string_view name = Trim(line.substr(0, colon));
    const std::string_view value = Trim(line.substr(colon + 1));
    // Keeps at most 16 fields, and only names longer than the bare prefix.
    if (exchange->ownHeaders != nullptr && name.size() > 6 && ascii::StartsWithIgnoringCase(name, "X-Kqz-") &&
        exchange->ownHeaders->size() < 16) {
        exchange->ownHeaders->emplace_back(std::string(name), std::string(value));
    }
    if (ascii::EqualsIgnoringCase(name, "Pragma")) {
        if (auto id = SessionIdFromPragma(value); !id.empty()) {
            exchange->pragmaSession = std::move(id);
        }
    } else if (ascii::EqualsIgnoringCase(name, "Content-Type")) {
        exchange->contentType = std::string(value);
    } else if (ascii::EqualsIgnoringCase(name, "Content-Length")) {
        std::uint64_t length = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        // The whole value must be digits; a malformed length only skips the reservation.
        if (ec == std::errc{} && end == value.data() + value.size()) {
            // Reserve once for the whole answer instead of growing it step by step.
            const auto capped = std::min<std::uint64_t>(length, exchange->memoryLimit);
            exchange->body.reserve(static_cast<std::size_t>(capped));
        }
    }
    return bytes;
}

// Called by libcurl while the exchange runs (at least about once a second,
// even when nothing arrives): ends it when it has stalled or crawls.
int KqzCurlProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* exchange = static_cast<detail::HttpExchange*>(user);
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    // Uploaded bytes count as progress too, so sending a large request body is not taken for a
    // stall.
    const auto bytes = static_cast<std::uint64_t>(std::max<curl_off_t>(dlnow, 0)) +
                       static_cast<std::uint64_t>(std::max<curl_off_t>(ulnow, 0));
    // The first call sets the baseline for both rules.
    if (exchange->samples.empty()) {
        exchange->lastProgress = now;
        exchange->lastBytes = bytes;
        exchange->samples.emplace_back(now, bytes);
    }
    if (bytes != exchange->lastBytes) {
        exchange->lastBytes = bytes;
        exchange->lastProgress = now;
    }
    // Stalled means the byte count has not changed for stallTimeout; e.g. with 60 s, a minute
    // without a new byte ends the transfer.
    if (exchange->stallTimeout.count() > 0 && now - exchange->lastProgress >= exchange->stallTimeout) {
        exchange->slow = detail::HttpExchange::Slow::Stalled;
        // A non-zero return makes libcurl abort the transfer; Perform then reports it through
        // `slow`.
        return 1;
    }
    // The rate rule is off when either the window or the minimum is zero.
    if (exchange->rateWindow.count() <= 0 || exchange->minBytesPerSecond == 0)
        return 0;
    auto& samples = exchange->samples;
    // One sample per tenth of the window at most keeps the list short.
    if (now - samples.back().first >= exchange->rateWindow / 10)
        samples.emplace_back(now, bytes);
    // The newest sample at least a window old is where the window starts.
    while (samples.size() > 1 && now - samples[1].first >= exchange->rateWindow)
        samples.pop_front();
    // Example: window 30 s, minimum 1000 B/s; the front sample is 30.5 s old at 10000 bytes and
    // 35000 have moved now. 25000 < 30500, so the transfer is too slow.
    const auto [since, then] = samples.front();
    // Nothing is judged until the oldest sample spans a whole window, so the first window of a
    // transfer is never cut short.
    if (now - since >= exchange->rateWindow) {
        const double seconds = std::chrono::duration<double>(now - since).count();
        if (static_cast<double>(bytes - then) < seconds * static_cast<double>(exchange->minBytesPerSecond)) {
            exchange->slow = detail::HttpExchange::Slow::TooSlow;
            return 1;
        }
    }
    return 0;
}

// "60 s", or "250 ms" for what is not whole seconds.
std::string Duration(std::chrono::milliseconds ms) {
    // 60000 gives "60 s", 1500 gives "1500 ms".
    return ms.count() % 1000 == 0 ? std::to_string(ms.count() / 1000) + " s"
                                  : std::to_string(ms.count()) + " ms";
}

}  // namespace

RestConnection::RestConnection() : RestConnection(ServerAddress{}) {}

RestConnection::RestConnection(const ServerAddress& address)
    : Protocol(address.protocol), Host(address.host), Port(address.port), UrlPath(address.urlPath) {
    // Global initialisation comes before the handle is created.
    GlobalInit();
    curl_ = curl_easy_init();
    if (curl_ == nullptr) {
        // Throwing here means a constructed connection always holds a handle.
        throw TransportError("não foi possível iniciar a biblioteca de rede (curl_easy_init)");
    }
}

RestConnection::~RestConnection() {
    curl_easy_cleanup(curl_);
}

std::unique_ptr<RestCommand> RestConnection::CreateCommand() {
    return std::make_unique<RestCommand>(*this);
}

std::string RestConnection::BaseUrl() const {
    std::string url = Protocol + "://";
    url += Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
    // A port of zero or less is left out, so the scheme's default applies.
    if (Port > 0) {
        url += ":" + std::to_string(Port);
    }
    std::string_view path = UrlPath;
    while (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    if (!path.empty()) {
        url += "/";
        url += path;
    }
    url += "/";
    return url;
}

std::string RestConnection::MethodUrl(std::string_view commandText, const std::vector<std::string>& arguments,
                                      std::string_view requestFilter) const {
    // Context and RESTContext are joined as they are. MethodUrl("TServerMethods1.SelectCloud",
    // {"select 1"}) ends in "TServerMethods1/SelectCloud/select%201/".
    std::string url = BaseUrl() + Context + RESTContext + CommandPath(commandText) + "/";
    for (const auto& argument : arguments) {
        url += EncodeUrlSegment(argument);
        url += '/';
    }
    // requestFilter is appended raw, so callers pass it already encoded.
    if (!requestFilter.empty()) {
        url += '?';
        url += requestFilter;
    }
    return url;
}

std::string RestConnection::CacheUrl(std::string_view reference, std::string_view requestFilter) const {
    std::string url = BaseUrl() + Context + CacheContext;
    // Leading slashes of the reference are dropped; the reference and the filter are not encoded.
    while (!reference.empty() && reference.front() == '/') {
        reference.remove_prefix(1);
    }
    url += reference;
    if (!requestFilter.empty()) {
        url += '?';
        url += requestFilter;
    }
    return url;
}

namespace {

// Adds the CA certificates of a PEM text to the store libcurl's OpenSSL
// context has already filled from the system.
CURLcode KqzAddCa(CURL*, void* sslContext, void* pem) {
    const auto* text = static_cast<const std::string*>(pem);
    // The BIO reads straight from the string, which Perform keeps alive until curl_easy_perform
    // returns.
    BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
    if (bio == nullptr)
        return CURLE_OUT_OF_MEMORY;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    int added = 0;
    // Reads certificates until none remain; the final failed read leaves an entry on OpenSSL's
    // error queue, which ERR_clear_error empties below.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1)
            ++added;
        // The store takes its own reference to each added certificate, so ours is freed either
        // way.
        X509_free(cert);
    }
    ERR_clear_error();
    BIO_free(bio);
    // A PEM text yielding no usable certificate fails the TLS setup of the transfer.
    return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

void RestConnection::Perform(const RestRequest& request, detail::HttpExchange& exchange) {
    CURL* curl = curl_;
    // Resetting clears every option of the previous call, so nothing such as a POST body or custom
    // method carries over.
    curl_easy_reset(curl);  // keeps the open connection for reuse

    exchange.limit = MaxResponseBytes;
    exchange.memoryLimit = MaxMemoryResponseBytes;
    exchange.curl = curl;
    // libcurl writes its detailed error text here during this transfer only; MotivoDaFalha reads
    // it afterwards.
    std::array<char, CURL_ERROR_SIZE> errorBuffer{};

    // Frees the header list on every exit from Perform, including the throws below.
    struct HeaderList {
        curl_slist* list = nullptr;
        ~HeaderList() { curl_slist_free_all(list); }
        void Add(const std::string& line) {
            curl_slist* grown = curl_slist_append(list, line.c_str());
            if (grown == nullptr) {
                throw TransportError("sem memória para montar o pedido HTTP");
            }
            list = grown;
        }
    } headers;
    headers.Add("Accept: " + request.accept);
    headers.Add("Content-Type: text/plain;charset=UTF-8");
    headers.Add("If-Modified-Since: Mon, 1 Oct 1990 05:00:00 GMT");
    // An empty Expect header stops libcurl from adding "Expect: 100-continue" to requests with a
    // body.
    headers.Add("Expect:");
    if (!sessionId_.empty()) {
        // Sends the session id learned from an earlier answer, so the server keeps this client's
        // session.
        headers.Add("Pragma: dssession=" + sessionId_);
    }

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    // Stops libcurl from using signals for timeouts, which matters when transfers run off the main
    // thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, ConnectTimeoutMs);
    // TimeoutMs bounds the whole transfer, on top of the stall and rate rules.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, TimeoutMs);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer.data());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, KqzCurlWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, KqzCurlHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    // Negative settings count as zero, which turns the rule off.
    exchange.stallTimeout = std::chrono::milliseconds(std::max(StallTimeoutMs, 0L));
    exchange.rateWindow = std::chrono::milliseconds(std::max(MinRateWindowMs, 0L));
    exchange.minBytesPerSecond = MinBytesPerSecond;
    // The progress callback is installed only when a rule is active; NOPROGRESS must be 0 for
    // libcurl to call it.
    if (exchange.stallTimeout.count() > 0 ||
        (exchange.rateWindow.count() > 0 && exchange.minBytesPerSecond > 0)) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, KqzCurlProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    // Only http and https are allowed, including on redirects.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (platform::TrustSystemCertificateStore()) {
        // Windows keeps its authorities in its own store, not in a file OpenSSL finds.
        curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
    std::string caFile = CaFile;
    // CaFile takes precedence; KQZ_CA is read only when CaFile is empty.
    if (const char* env = std::getenv("KQZ_CA"); caFile.empty() && env != nullptr)
        caFile = env;
    std::string caPem;
    if (!caFile.empty()) {
        std::ifstream in(platform::PathFromUtf8(caFile), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        caPem = text.str();
        // A missing file, or one without a PEM certificate marker, fails before any request is
        // sent.
        if (!in || caPem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
            throw TransportError("não consegui ler certificados de autoridade (PEM) em " + caFile +
                                 " (--ca ou KQZ_CA)");
        }
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, KqzAddCa);
        // Points at the local caPem, which lives until curl_easy_perform below returns.
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &caPem);
    }
    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        // Methods other than GET and POST, such as PUT, are set as a custom request but keep the
        // POST body setup.
        if (request.method != "POST") {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // The size is given explicitly, so the body is not measured as a C string and embedded
        // zero bytes are sent.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
    }

    // Counts attempts, including those that fail.
    ++requestCount_;
    const CURLcode code = curl_easy_perform(curl);
    // An exception from the sink takes precedence over the curl code its abort produced.
    if (exchange.sinkError) {
        std::rethrow_exception(exchange.sinkError);
    }
    if (code != CURLE_OK) {
        // A header line longer than libcurl takes ends the transfer as "out of
        // memory" before it reaches us: still the server's fault.
        if (exchange.headerTooLarge || (code == CURLE_OUT_OF_MEMORY && !exchange.headersDone)) {
            throw TransportError("resposta do servidor malformada: cabeçalho maior que " +
                                 std::to_string(kMaxHeaderBytes) + " bytes (" + request.url + ")");
        }
        if (exchange.tooLarge) {
            // Names the streaming limit only when bytes already went to the sink; otherwise the
            // in-memory limit was crossed.
            const bool streamed = exchange.sink != nullptr && exchange.streamed > 0;
            throw TransportError("resposta do servidor maior que o limite de " +
                                 std::to_string(streamed ? MaxResponseBytes : MaxMemoryResponseBytes) +
                                 " bytes (" + request.url + ")");
        }
        if (exchange.slow == detail::HttpExchange::Slow::Stalled) {
            throw TransportError("o servidor " + BaseUrl() + " parou de responder: nada chegou em " +
                                 Duration(exchange.stallTimeout));
        }
        if (exchange.slow == detail::HttpExchange::Slow::TooSlow) {
            throw TransportError("o servidor " + BaseUrl() + " responde devagar demais: menos de " +
                                 std::to_string(exchange.minBytesPerSecond) + " bytes por segundo em " +
                                 Duration(exchange.rateWindow));
        }
        const std::string detail = MotivoDaFalha(code, errorBuffer.data());
        // A failed certificate check adds a hint about --ca and KQZ_CA.
        if (code == CURLE_PEER_FAILED_VERIFICATION) {
            throw TransportError("o certificado do servidor " + BaseUrl() + " não é confiável (" + detail +
                                 "); se o servidor usa uma autoridade certificadora própria, indique o "
                                 "certificado dela com --ca ARQUIVO ou KQZ_CA");
        }
        throw TransportError("falha ao acessar o servidor " + BaseUrl() + ": " + detail);
    }
    // HTTP error statuses are not curl failures; the status is read here and judged by Exchange.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &exchange.status);
}

detail::HttpExchange RestConnection::Exchange(const RestRequest& request,
                                              const std::function<void(std::string_view)>* sink,
                                              std::vector<std::pair<std::string, std::string>>* ownHeaders) {
    // Runs at most twice: once, plus one retry after an expired session.
    for (int attempt = 0;; ++attempt) {
        detail::HttpExchange exchange;
        exchange.sink = sink;
        exchange.ownHeaders = ownHeaders;
        Perform(request, exchange);
        // Adopted even from error answers, so the next call sends the newest id.
        if (!exchange.pragmaSession.empty()) {
            sessionId_ = exchange.pragmaSession;
        }
        const int status = static_cast<int>(exchange.status);
        const bool success = status == 200 || status == 201 || status == 202;
        // A server may also report a failure inside a success answer held
        // whole (a streamed one went to `sink`, whose reader finds it).
        const std::string_view firstKey = success ? FirstKey(exchange.body) : std::string_view{};
        // A 200 answer whose body is {"error":"x"} is not returned; it is thrown as a RestError
        // below.
        if (success && firstKey != "error" && firstKey != "SessionExpired") {
            return exchange;
        }
        ReplyFailure failure = DescribeReply(status, exchange.reason, exchange.body);
        if (failure.sessionExpired) {
            // The server forgot us: start a new session and repeat the call
            // once (nothing of an error answer went to `sink`).
            sessionId_.clear();
            if (attempt == 0) {
                continue;
            }
        }
        // Any other failure, or a second expired session, is thrown.
        Throw(std::move(failure));
    }
}

RestReply RestConnection::Call(const RestRequest& request) {
    // The whole body is held in memory, bounded by MaxMemoryResponseBytes.
    detail::HttpExchange exchange = Exchange(request, nullptr, nullptr);
    return RestReply{static_cast<int>(exchange.status), std::move(exchange.reason),
                     std::move(exchange.contentType), std::move(exchange.body)};
}

RestReply RestConnection::CallStreaming(const RestRequest& request,
                                        const std::function<void(std::string_view)>& body,
                                        std::vector<std::pair<std::string, std::string>>* ownHeaders) {
    // The reply's body is empty because a success body went to the `body` callback; `ownHeaders`,
    // when given, is filled with the answer's X-Kqz- fields.
    detail::HttpExchange exchange = Exchange(request, &body, ownHeaders);
    return RestReply{
        static_cast<int>(exchange.status), std::move(exchange.reason), std::move(exchange.contentType), {}};
}

}  // namespace kqz::cloud
