/*
 * Turns the month and e-mail arguments into the forms the server queries use. Sessao wraps one
 * server connection and the identification of an e-mail. It turns every refusal into
 * std::runtime_error, so the commands can simply let the error propagate.
 */
#include "cli/session.hpp"

#include <chrono>
#include <stdexcept>

#include "cloud/server_address.hpp"
#include "common/ascii.hpp"
#include "download/empresas.hpp"
#include "download/identificacao.hpp"
#include "download/queries.hpp"
#include "download/text.hpp"

namespace kqz::cli {

std::string MesDoArgumento(const std::string& month) {
    if (month.empty()) {
        const auto today = std::chrono::year_month_day{
            std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
        // Subtracting one month from a year_month rolls the year back, so a run in January yields
        // December of the year before.
        const auto previous = today.year() / today.month() - std::chrono::months{1};
        return download::MesAnoTexto(static_cast<int>(previous.year()),
                                     static_cast<int>(static_cast<unsigned>(previous.month())));
    }
    // Exactly four digits, a dash and two: a sign, a blank or a digit more is
    // no month. The server keeps the month as "yyMM", so only the years
    // 2000 to 2099 can be asked for (1921-03 would fetch March 2021).
    const auto digits = [&month](std::size_t from, std::size_t count) {
        int value = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            if (month[i] < '0' || month[i] > '9') {
                return -1;
            }
            value = value * 10 + (month[i] - '0');
        }
        return value;
    };
    // The length and the dash at index 4 are checked before digits runs, so it never reads past
    // the text. A failed year of -1 also forces mon to -1, which the range check then rejects.
    const int year = month.size() == 7 && month[4] == '-' ? digits(0, 4) : -1;
    const int mon = year >= 0 ? digits(5, 2) : -1;
    // For example, "2021-03" gives year 2021 and mon 3, while "2021-3" fails the length check and
    // "2021-13" fails the month range.
    if (year < 2000 || year > 2099 || mon < 1 || mon > 12) {
        throw std::runtime_error("mês inválido: \"" + month +
                                 "\" (use AAAA-MM, de 2000-01 a 2099-12, por exemplo 2021-03)");
    }
    return download::MesAnoTexto(year, mon);
}

std::string EmailDoArgumento(const std::string& email) {
    return ascii::Lowered(download::Trim(email));
}

Sessao::Sessao(const std::string& serverOption) : conexao(cloud::ResolveServerAddress(serverOption)) {}

std::vector<std::string> Sessao::Identificar(const std::string& email) {
    // The identification reads through remoto and fills memTable_Usuarios, so the session keeps
    // the user table for later steps.
    const download::Identificacao resultado = download::Identificar(email, remoto, memTable_Usuarios);
    if (resultado.ignorada) {
        throw std::runtime_error(download::kInformeEmail);
    }
    if (!resultado.ok()) {
        throw std::runtime_error(resultado.MensagemDetalhada());
    }
    // An accepted identification that carries no CNPJ list yields an empty vector rather than an
    // error.
    return resultado.cnpjs.value_or(std::vector<std::string>{});
}

}  // namespace kqz::cli
