/*
 * Builds the EFD sheet from an Escrituracao as two tables stacked on one sheet. The first holds
 * the month's analytic totals per CST, CFOP and rate, followed by a summed total row and a blank
 * row. The second holds the SAT units' days in the order PercorrerDias walks them, with its
 * per-unit and month totals. Cells are typed (text, value, date, CFe number, integer), and a
 * default Celula leaves a cell blank.
 */
#include "efd/planilha_efd.hpp"

#include <string>
#include <utility>
#include <vector>

namespace kqz::efd {

namespace {

using summary::Celula;

// n default cells, used as a blank separator row as wide as the header.
std::vector<Celula> Vazias(std::size_t n) {
    return std::vector<Celula>(n);
}

}  // namespace

summary::Tabela TabelaEfd(const Escrituracao& e) {
    summary::Tabela t;
    t.nome = "EFD (bloco C)";
    t.cabecalho = {"CST_ICMS", "CFOP", "Alíquota", "Valor da operação", "Base de cálculo", "ICMS"};
    const std::size_t colunas = t.cabecalho.size();
    std::int64_t opr = 0;
    std::int64_t bc = 0;
    std::int64_t icms = 0;
    for (const LinhaAnalitica& l : e.totais) {
        t.linhas.push_back({summary::Texto(l.cst), summary::Texto(l.cfop), summary::Valor(l.aliquota),
                            summary::Valor(l.vlOpr), summary::Valor(l.vlBcIcms), summary::Valor(l.vlIcms)});
        opr += l.vlOpr;
        bc += l.vlBcIcms;
        icms += l.vlIcms;
    }
    t.linhas.push_back({summary::Texto("Total"), Celula{}, Celula{}, summary::Valor(opr), summary::Valor(bc),
                        summary::Valor(icms)});
    t.linhas.push_back(Vazias(colunas));

    // The index is taken before the push, so it points at the second table's header row and marks
    // that row as a title.
    t.titulos.push_back(t.linhas.size());
    t.linhas.push_back({summary::Texto("SAT"), summary::Texto("Dia"), summary::Texto("Primeiro"),
                        summary::Texto("Último"), summary::Texto("Cancelados"), summary::Texto("Valor")});
    PercorrerDias(
        e,
        [&](const DiaSat& d) {
            t.linhas.push_back({summary::Texto(d.serie), summary::Data(d.data),
                                summary::NumeroCfe(d.primeiro), summary::NumeroCfe(d.ultimo),
                                summary::Inteiro(d.cancelados), summary::Valor(d.valor)});
        },
        [&](const TotalSat& total) {
            // An empty serie is the month's total, which PercorrerDias sends once after every
            // unit's total.
            if (total.serie.empty()) {
                t.linhas.push_back({summary::Texto("Total do mês"), Celula{}, Celula{}, Celula{},
                                    summary::Inteiro(total.cancelados), summary::Valor(total.valor)});
            } else {
                t.linhas.push_back({summary::Texto(total.serie), summary::Texto("Total do equipamento"),
                                    Celula{}, Celula{}, summary::Inteiro(total.cancelados),
                                    summary::Valor(total.valor)});
            }
        });
    return t;
}

}  // namespace kqz::efd
