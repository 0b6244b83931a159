/*
 * Renders the month as fixed-pitch text lines for the accountant, and defines PercorrerDias, which
 * this report and the sheet both use to group SAT days. The report runs top down: a header with
 * profile, CNPJ and month; the failed checks or a line saying none failed; the notes, if any; the
 * totals per CST × CFOP × rate with their sum; then the days per unit with unit and month totals.
 * Columns are padded by UTF-8 characters, and money goes through summary::FormatarCentavos with
 * the user's NumberFormat.
 */
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "efd/escrituracao.hpp"

namespace kqz::efd {

namespace {

// Width as the fixed-pitch text shows it: UTF-8 continuation bytes take no
// column.
std::size_t Colunas(std::string_view s) {
    // For example, "Último" is seven bytes, one of them a continuation byte, so it takes six
    // columns.
    std::size_t n = 0;
    for (const char c : s) {
        if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) {
            ++n;
        }
    }
    return n;
}

std::string Direita(std::string_view s, std::size_t largura) {
    const std::size_t n = Colunas(s);
    // A string as wide as the column or wider is returned unpadded, not cut, and pushes the rest
    // of its row to the right.
    std::string out(n < largura ? largura - n : 0, ' ');
    out.append(s);
    return out;
}

std::string Esquerda(std::string_view s, std::size_t largura) {
    std::string out(s);
    const std::size_t n = Colunas(s);
    out.append(n < largura ? largura - n : 0, ' ');
    return out;
}

// Pads to six digits with leading zeros, so 42 gives "000042"; longer numbers are kept whole, and
// a negative number prints "?".
std::string Seis(long n) {
    if (n < 0) {
        return "?";
    }
    std::string s = std::to_string(n);
    return std::string(s.size() < 6 ? 6 - s.size() : 0, '0') + s;
}

}  // namespace

std::vector<std::string> LinhasDoRelatorio(const Escrituracao& e, const summary::NumberFormat& format) {
    const auto dinheiro = [&](std::int64_t v) { return summary::FormatarCentavos(v, format); };
    std::vector<std::string> l;
    l.emplace_back(e.perfil == Perfil::kA ? "EFD ICMS/IPI - bloco C, perfil A (C800/C850)"
                                          : "EFD ICMS/IPI - bloco C, perfis B e C (C860/C890)");
    // A yyyymm month such as "202403" becomes "03/2024"; any other length is printed as it is
    // stored.
    const std::string mes = e.mes.size() == 6 ? e.mes.substr(4, 2) + "/" + e.mes.substr(0, 4) : e.mes;
    l.push_back("CNPJ: " + e.cnpj + "   Mês: " + mes);
    l.push_back("Cupons de venda: " + std::to_string(e.vendas) + " (cancelados: " +
                std::to_string(e.canceladas) + ")   Registros: " + std::to_string(e.registros.size()));
    l.emplace_back();
    if (e.problemas.empty()) {
        l.emplace_back("Verificação: nenhum problema encontrado.");
    } else {
        l.push_back("Verificação: " + std::to_string(e.problemas.size()) +
                    (e.problemas.size() == 1 ? " problema" : " problemas"));
        for (const Problema& p : e.problemas) {
            const std::string quem = !p.chave.empty() ? "CFe" + p.chave : p.arquivo;
            l.push_back("  " + quem + "  " + p.campo + ": " + p.mensagem);
        }
    }
    if (!e.avisos.empty()) {
        l.emplace_back();
        l.emplace_back("Avisos:");
        for (const std::string& a : e.avisos) {
            l.push_back("  " + a);
        }
    }
    l.emplace_back();
    l.emplace_back("Totais do mês por CST x CFOP x alíquota (vendas que ficaram de pé)");
    l.push_back(Esquerda("CST", 5) + Esquerda("CFOP", 6) + Direita("Alíquota", 9) +
                Direita("Valor da operação", 20) + Direita("Base de cálculo", 20) + Direita("ICMS", 18));
    std::int64_t opr = 0;
    std::int64_t bc = 0;
    std::int64_t icms = 0;
    for (const LinhaAnalitica& t : e.totais) {
        // The rate goes through the same two-decimal formatting as money, so 1800 hundredths of a
        // point shows as 18 with two decimals.
        l.push_back(Esquerda(t.cst, 5) + Esquerda(t.cfop, 6) + Direita(dinheiro(t.aliquota), 9) +
                    Direita(dinheiro(t.vlOpr), 20) + Direita(dinheiro(t.vlBcIcms), 20) +
                    Direita(dinheiro(t.vlIcms), 18));
        opr += t.vlOpr;
        bc += t.vlBcIcms;
        icms += t.vlIcms;
    }
    // The label spans the CST, CFOP and rate columns (5 + 6 + 9 = 20), so the sums line up under
    // the rows' amounts.
    l.push_back(Esquerda("Total", 20) + Direita(dinheiro(opr), 20) + Direita(dinheiro(bc), 20) +
                Direita(dinheiro(icms), 18));
    l.emplace_back();
    l.emplace_back("Por SAT e dia");
    l.push_back(Esquerda("SAT", 11) + Esquerda("Dia", 12) + Direita("Primeiro", 8) + Direita("Último", 8) +
                Direita("Cancelados", 12) + Direita("Valor", 18));
    PercorrerDias(
        e,
        [&](const DiaSat& d) {
            l.push_back(Esquerda(d.serie, 11) + Esquerda(summary::DataBr(d.data), 12) +
                        Direita(Seis(d.primeiro), 8) + Direita(Seis(d.ultimo), 8) +
                        Direita(std::to_string(d.cancelados), 12) + Direita(dinheiro(d.valor), 18) +
                        (d.reiniciou ? "  numeração recomeçou" : ""));
        },
        [&](const TotalSat& total) {
            // Width 39 is the SAT, day, first and last columns together (11 + 12 + 8 + 8), so the
            // count and the value fall under Cancelados and Valor.
            l.push_back(
                Esquerda(total.serie.empty() ? "Total do mês" : "Total do equipamento " + total.serie, 39) +
                Direita(std::to_string(total.cancelados), 12) + Direita(dinheiro(total.valor), 18));
        });
    return l;
}

void PercorrerDias(const Escrituracao& escrituracao, const std::function<void(const DiaSat&)>& dia,
                   const std::function<void(const TotalSat&)>& total) {
    TotalSat doSat;
    TotalSat doMes;
    for (const DiaSat& d : escrituracao.dias) {
        // A unit's total is sent only when the serie changes, so each unit's days must be adjacent
        // in dias; a unit split into two runs gets two totals.
        if (d.serie != doSat.serie && !doSat.serie.empty()) {
            total(doSat);
            doSat = TotalSat{};
        }
        doSat.serie = d.serie;
        dia(d);
        doSat.cancelados += d.cancelados;
        doSat.valor += d.valor;
        doMes.cancelados += d.cancelados;
        doMes.valor += d.valor;
    }
    if (!doSat.serie.empty()) {
        total(doSat);
    }
    // The month's total always comes last, even when there are no days; it then has a zero count
    // and value.
    total(doMes);
}

}  // namespace kqz::efd
