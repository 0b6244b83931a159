/*
 * Turns the text of a server address into a ServerAddress (protocol, host, port, path) and back
 * into a URL, and picks which text to use. ParseServerUrl trims spaces and tabs, refuses by hand
 * the forms that libcurl's parser would accept or quietly change, and then lets libcurl split the
 * text and checks each part it returns. ResolveServerUrl takes the option, then the environment
 * variable, then the default, and ResolveServerAddress parses whichever it picks. Each refusal
 * throws std::invalid_argument with a reason in Portuguese, and running out of memory throws
 * std::bad_alloc.
 */
#include "cloud/server_address.hpp"

#include <curl/curl.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#include "common/ascii.hpp"

namespace kqz::cloud {
namespace {

// Each refusal passes through here, and the message quotes `url` as the caller gave it, before
// trimming.
[[noreturn]] void Invalid(std::string_view url, const std::string& why) {
    throw std::invalid_argument("endereço do servidor inválido \"" + std::string(url) + "\": " + why);
}

// A part of a parsed URL; nullopt when the URL has none.
std::optional<std::string> Part(CURLU* parsed, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(parsed, which, &value, 0) != CURLUE_OK || value == nullptr) {
        return std::nullopt;
    }
    // The text is copied before curl_free releases libcurl's buffer. A failed get or a null value
    // counts as a part that is absent, so a missing port or user is not an error here.
    std::string text(value);
    curl_free(value);
    return text;
}

// Why libcurl's parser refused an address.
const char* Why(CURLUcode rc) {
    // Running out of memory is thrown on as std::bad_alloc instead of being reported as a bad
    // address, and any code not listed gets the generic reason.
    switch (rc) {
        case CURLUE_BAD_PORT_NUMBER:
            return "a porta deve ser um número de 1 a 65535";
        case CURLUE_NO_HOST:
            return "falta o nome do servidor";
        case CURLUE_BAD_IPV6:
            return "endereço IPv6 inválido";
        case CURLUE_BAD_HOSTNAME:
            return "caractere inválido no nome do servidor";
        case CURLUE_BAD_PATH:
            return "caractere inválido no caminho";
        case CURLUE_BAD_SCHEME:
            return "o protocolo deve ser http ou https";
        case CURLUE_BAD_LOGIN:
        case CURLUE_BAD_USER:
        case CURLUE_BAD_PASSWORD:
            return "usuário e senha no endereço não são aceitos";
        case CURLUE_OUT_OF_MEMORY:
            throw std::bad_alloc();
        default:
            return "formato não reconhecido";
    }
}

}  // namespace

ServerAddress ParseServerUrl(std::string_view url) {
    std::string_view rest = url;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
        rest.remove_prefix(1);
    }
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) {
        rest.remove_suffix(1);
    }
    if (rest.empty()) {
        Invalid(url, "vazio");
    }
    // What libcurl's parser lets pass or takes silently, and the programs
    // must not: a query or fragment, a port left empty, no host before the
    // path, an escaped host.
    if (rest.find_first_of("?#") != std::string_view::npos) {
        Invalid(url, "não pode ter consulta (?) nem fragmento (#)");
    }
    const auto scheme = rest.find("://");
    const std::string_view afterScheme = scheme == std::string_view::npos ? rest : rest.substr(scheme + 3);
    const std::string_view authority = afterScheme.substr(0, afterScheme.find('/'));
    if (authority.empty()) {
        Invalid(url, "falta o nome do servidor");
    }
    if (authority.find('@') != std::string_view::npos) {
        Invalid(url, "usuário e senha no endereço não são aceitos");
    }
    if (authority.front() == '[' && authority.find(']') == std::string_view::npos) {
        Invalid(url, "falta \"]\" no endereço IPv6");
    }
    // This catches "host:" and also "[::1]:", which libcurl could read as having no port.
    if (authority.back() == ':') {
        Invalid(url, "porta vazia");
    }
    if (authority.find('%') != std::string_view::npos) {
        Invalid(url, "caractere inválido no nome do servidor");
    }

    // The handle is freed by curl_url_cleanup on every path, including each throw from Invalid
    // below.
    const std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed) {
        throw std::bad_alloc();
    }
    // Without a scheme the address is http's (libcurl would guess https).
    const std::string text = (scheme == std::string_view::npos ? "http://" : "") + std::string(rest);
    if (const CURLUcode rc =
            curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK) {
        Invalid(url, Why(rc));
    }
    ServerAddress address;
    address.protocol = ascii::Lowered(Part(parsed.get(), CURLUPART_SCHEME).value_or(""));
    if (address.protocol != "http" && address.protocol != "https") {
        Invalid(url, "o protocolo deve ser http ou https");
    }
    if (Part(parsed.get(), CURLUPART_USER) || Part(parsed.get(), CURLUPART_PASSWORD) ||
        Part(parsed.get(), CURLUPART_OPTIONS)) {
        Invalid(url, "usuário e senha no endereço não são aceitos");
    }
    std::string host = Part(parsed.get(), CURLUPART_HOST).value_or("");
    // libcurl returns an IPv6 host inside brackets: "[::1]" is stored as "::1", and
    // FormatServerUrl puts the brackets back when the host holds a ':'.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host.empty()) {
        Invalid(url, "falta o nome do servidor");
    }
    for (char c : host) {
        if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\' || c == '%' || c == '"') {
            Invalid(url, "caractere inválido no nome do servidor");
        }
    }
    address.host = std::move(host);
    // With no port in the text, address.port keeps the ServerAddress default.
    if (const auto port = Part(parsed.get(), CURLUPART_PORT)) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
        // from_chars has to consume the whole text: "8080" passes, while "0" and "70000" are
        // refused.
        if (ec != std::errc{} || end != port->data() + port->size() || value == 0 || value > 65535) {
            Invalid(url, "a porta deve ser um número de 1 a 65535");
        }
        address.port = static_cast<std::uint16_t>(value);
    }
    const std::string wholePath = Part(parsed.get(), CURLUPART_PATH).value_or("");
    std::string_view path = wholePath;
    // Slashes are trimmed at both ends, so "/api/v1/" is stored as "api/v1" and "/" as empty.
    while (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    for (char c : path) {
        if (static_cast<unsigned char>(c) <= ' ' || c == '\\' || c == '"') {
            Invalid(url, "caractere inválido no caminho");
        }
    }
    address.urlPath = std::string(path);
    return address;
}

// An empty option or an empty environment variable counts as not given.
std::string ResolveServerUrl(std::string_view option) {
    if (!option.empty()) {
        return std::string(option);
    }
    if (const char* env = std::getenv(kServerEnvironmentVariable); env != nullptr && *env != '\0') {
        return env;
    }
    return std::string(kDefaultServerUrl);
}

ServerAddress ResolveServerAddress(std::string_view option) {
    return ParseServerUrl(ResolveServerUrl(option));
}

std::string FormatServerUrl(const ServerAddress& address) {
    std::string url = address.protocol + "://";
    if (address.host.find(':') != std::string::npos) {
        url += "[" + address.host + "]";
    } else {
        url += address.host;
    }
    url += ":" + std::to_string(address.port);
    if (!address.urlPath.empty()) {
        url += "/" + address.urlPath;
    }
    return url;
}

}  // namespace kqz::cloud
