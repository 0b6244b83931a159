/*
 * Works out, per SAT unit, the numbering of the coupons read: which sales are cancelled, where the
 * numbering starts and ends (also across a counter restart after 999999), which numbers are
 * missing, and totals per day; it then renders these as text lines. CasarCancelamentos pairs each
 * cancellation with its sale by key. CalcularSequencias uses those pairs, groups the coupons by
 * serial, orders them by position in the unit's numbering and derives missing ranges and days.
 * LinhasSequencia turns the resulting Sequencias into report lines, and MesAbreviado with
 * NomeArquivoSequencia builds the file name.
 */
#include "summary/sequencia.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace kqz::summary {

namespace {

constexpr int kMaiorNumero = 999999;

std::string Seis(std::int64_t n) {
    return FormatarNumero(n);
}

// The serial of a coupon: ide/nserieSAT, else the key's.
std::string SerieDe(const Cupom& c) {
    if (!c.serie.empty()) {
        return c.serie;
    }
    if (const auto k = DecomporChave(SemPrefixoCFe(c.id))) {
        return std::string(k->serie);
    }
    // A coupon with neither serial gets the empty one, so all such coupons share one unit, shown
    // as "(sem número de série)".
    return {};
}

// One numbered coupon of a unit; cupom points into the caller's vector, which must stay alive
// while the Docs are used.
struct Doc {
    int numero = 0;
    std::int64_t pos = 0;  // position in the unit's numbering order
    const Cupom* cupom = nullptr;
    bool cancelada = false;
};

}  // namespace

std::string FormatarFaixa(const FaixaFaltante& f) {
    // One missing number shows alone, a run as "de-ate".
    return f.de == f.ate ? Seis(f.de) : Seis(f.de) + "-" + Seis(f.ate);
}

Cancelamentos CasarCancelamentos(const std::vector<Cupom>& cupons) {
    // Sale ids without prefix, mapped to their index; emplace keeps the first sale when an id
    // repeats.
    std::unordered_map<std::string_view, std::size_t> vendas;
    for (std::size_t i = 0; i < cupons.size(); ++i) {
        if (cupons[i].tipo == TipoCupom::kVenda) {
            vendas.emplace(SemPrefixoCFe(cupons[i].id), i);
        }
    }
    Cancelamentos c;
    c.cancelada.assign(cupons.size(), false);
    c.casada.assign(cupons.size(), false);
    for (std::size_t i = 0; i < cupons.size(); ++i) {
        if (cupons[i].tipo != TipoCupom::kCancelamento) {
            continue;
        }
        // A cancellation pairs when its chCanc, without prefix, is a sale's id; several
        // cancellations of one sale all count as paired.
        const auto it = vendas.find(SemPrefixoCFe(cupons[i].chCanc));
        if (it != vendas.end()) {
            c.cancelada[it->second] = true;
            c.casada[i] = true;
        }
    }
    return c;
}

Sequencias CalcularSequencias(const std::vector<Cupom>& cupons) {
    const Cancelamentos cancelamentos = CasarCancelamentos(cupons);
    const std::vector<bool>& cancelada = cancelamentos.cancelada;
    const std::vector<bool>& casado = cancelamentos.casada;

    // std::map keeps the units in serial order; coupons of unknown type are left out of every
    // count and list.
    std::map<std::string, std::vector<std::size_t>> porSerie;
    for (std::size_t i = 0; i < cupons.size(); ++i) {
        if (cupons[i].tipo != TipoCupom::kDesconhecido) {
            porSerie[SerieDe(cupons[i])].push_back(i);
        }
    }

    Sequencias out;
    for (const auto& [serie, indices] : porSerie) {
        SequenciaSat sat;
        sat.serie = serie;
        std::vector<Doc> docs;
        for (const std::size_t i : indices) {
            const Cupom& c = cupons[i];
            const std::optional<std::int64_t> n = LerInteiro(c.numero);
            if (c.tipo == TipoCupom::kVenda) {
                ++sat.cupons;
                if (cancelada[i]) {
                    ++sat.cancelados;
                } else {
                    sat.centavos += c.centavos.value_or(0);
                }
            } else {
                // Every other known type counts as a cancellation.
                ++sat.cancelamentos;
            }
            // A number that does not parse or lies outside 1 to 999999 still counts above, but the
            // coupon is listed by file and kept out of the numbering.
            if (!n || *n < 1 || *n > kMaiorNumero) {
                sat.semNumero.push_back(c.arquivo);
                continue;
            }
            docs.push_back(Doc{static_cast<int>(*n), *n, &c, cancelada[i]});
            // An unpaired cancellation is reported apart; its sale number and month come from
            // chCanc only when the key decomposes, otherwise they stay empty.
            if (c.tipo == TipoCupom::kCancelamento && !casado[i]) {
                CancelamentoAvulso a;
                a.numero = static_cast<int>(*n);
                a.data = DataBr(c.dEmi);
                if (const auto k = DecomporChave(SemPrefixoCFe(c.chCanc))) {
                    a.numeroVenda = std::string(k->numero);
                    // AAMM "2403" gives "03/2024".
                    a.mesVenda =
                        std::string(k->aamm.substr(2, 2)) + "/20" + std::string(k->aamm.substr(0, 2));
                    // The key's AAMM against the cancellation's own yyyymmdd.
                    a.mesAnterior = c.dEmi.size() == 8 && std::string_view(c.dEmi).substr(2, 4) > k->aamm;
                }
                // E.g. dEmi "20240415" gives "2404", which sorts after a key AAMM of "2403", so
                // mesAnterior is true.
                sat.avulsos.push_back(std::move(a));
            }
        }
        if (!docs.empty()) {
            std::vector<int> numeros;
            numeros.reserve(docs.size());
            for (const Doc& d : docs) {
                numeros.push_back(d.numero);
            }
            std::sort(numeros.begin(), numeros.end());
            // Sorted and made unique, so every hole measured below lies between distinct
            // neighbours.
            numeros.erase(std::unique(numeros.begin(), numeros.end()), numeros.end());
            // The widest hole between neighbours against the hole across the
            // restart (after the last number up to 999999, then 1 up to the
            // first): when a hole inside is wider, the counter restarted and
            // the sequence begins after that hole.
            std::size_t maior = 0;
            int maiorBuraco = -1;
            for (std::size_t i = 0; i + 1 < numeros.size(); ++i) {
                const int buraco = numeros[i + 1] - numeros[i] - 1;
                if (buraco > maiorBuraco) {
                    maiorBuraco = buraco;
                    maior = i;
                }
            }
            // E.g. numbers 1, 2, 999998 and 999999: the widest inner hole is 999995 (after 2) and
            // the hole across the restart is 0, so the sequence begins at 999998. With one number
            // maiorBuraco stays -1, and a tie also keeps the plain order.
            const int buracoReinicio = (kMaiorNumero - numeros.back()) + (numeros.front() - 1);
            const int inicio = maiorBuraco > buracoReinicio ? numeros[maior + 1] : numeros.front();
            sat.reiniciou = maiorBuraco > buracoReinicio;
            for (Doc& d : docs) {
                // Numbers before the start move past 999999: in that example 1 and 2 take
                // positions 1000000 and 1000001, after 999998 and 999999.
                d.pos = d.numero >= inicio ? d.numero : static_cast<std::int64_t>(d.numero) + kMaiorNumero;
            }
            // stable_sort keeps coupons of equal number in their reading order.
            std::stable_sort(docs.begin(), docs.end(),
                             [](const Doc& a, const Doc& b) { return a.pos < b.pos; });
            // Taken in numbering order, so after a restart primeiro can be greater than ultimo.
            sat.primeiro = docs.front().numero;
            sat.ultimo = docs.back().numero;
            auto numeroDe = [](std::int64_t pos) {
                return static_cast<int>(pos > kMaiorNumero ? pos - kMaiorNumero : pos);
            };
            for (std::size_t i = 0; i + 1 < docs.size(); ++i) {
                const std::int64_t de = docs[i].pos + 1;
                const std::int64_t ate = docs[i + 1].pos - 1;
                // Duplicates and consecutive positions leave no hole.
                if (ate < de) {
                    continue;
                }
                sat.faltantes += ate - de + 1;
                // A hole across the restart is two ranges.
                if (de <= kMaiorNumero && ate > kMaiorNumero) {
                    // E.g. positions 999997 and 1000001 give de 999998 and ate 1000000: three
                    // missing numbers, in the ranges 999998-999999 and 1-1.
                    sat.faixas.push_back({numeroDe(de), kMaiorNumero});
                    sat.faixas.push_back({1, numeroDe(ate)});
                } else {
                    sat.faixas.push_back({numeroDe(de), numeroDe(ate)});
                }
            }
            // Keyed by dEmi, so days come out in text order of dEmi. Only numbered coupons reach
            // this point, so the sums of the days can fall below the unit's sums.
            std::map<std::string, DiaSat> dias;
            for (const Doc& d : docs) {
                const Cupom& c = *d.cupom;
                DiaSat& dia = dias[c.dEmi];
                // The first coupon of a day in numbering order sets its date and its first number;
                // each later coupon moves the last number.
                if (dia.data.empty()) {
                    dia.data = DataBr(c.dEmi);
                    dia.primeiro = d.numero;
                }
                dia.ultimo = d.numero;  // docs are in numbering order
                // Cancellations only widen the day's first and last numbers; counts and values
                // come from sales alone.
                if (c.tipo == TipoCupom::kVenda) {
                    ++dia.cupons;
                    if (d.cancelada) {
                        ++dia.cancelados;
                    } else {
                        dia.centavos += c.centavos.value_or(0);
                    }
                }
            }
            for (auto& [data, dia] : dias) {
                sat.dias.push_back(std::move(dia));
            }
        }
        // A unit whose coupons all lack a valid number is still listed, with no ranges and no
        // days, and primeiro and ultimo left at their defaults.
        out.sats.push_back(std::move(sat));
    }
    return out;
}

std::vector<std::string> LinhasSequencia(const Sequencias& seq, const std::string& cnpj,
                                         const std::string& nome, const NumberFormat& format) {
    std::vector<std::string> l;
    l.emplace_back("Empresa: " + cnpj + " - " + nome);
    l.emplace_back("");
    const std::string sep = "+------------+----------+----------+--------+------------+---------------+";
    if (seq.sats.empty()) {
        l.emplace_back("Nenhum CF-e lido.");
        return l;
    }
    for (const SequenciaSat& s : seq.sats) {
        l.emplace_back("SAT " + (s.serie.empty() ? std::string("(sem número de série)") : s.serie));
        l.emplace_back("  Primeiro: " + Seis(s.primeiro) + "   Último: " + Seis(s.ultimo) +
                       (s.reiniciou ? "   (a numeração reiniciou após 999999)" : ""));
        l.emplace_back("  Cupons: " + std::to_string(s.cupons) + "   Cancelamentos: " +
                       std::to_string(s.cancelamentos) + "   Cancelados: " + std::to_string(s.cancelados) +
                       "   Valor: " + FormatarCentavos(s.centavos, format));
        if (s.faixas.empty()) {
            l.emplace_back("  Faltantes: nenhum");
        } else {
            l.emplace_back("  Faltantes: " + std::to_string(s.faltantes));
            for (const FaixaFaltante& f : s.faixas) {
                l.emplace_back("    " + FormatarFaixa(f));
            }
        }
        for (const CancelamentoAvulso& a : s.avulsos) {
            // An empty numeroVenda means chCanc did not decompose into a key.
            const std::string venda = a.numeroVenda.empty() ? std::string("(chCanc inválido)")
                                                            : a.numeroVenda + " de " + a.mesVenda;
            if (a.mesAnterior) {
                l.emplace_back("  " + venda + ": " + std::string(kCanceladoNoMesSeguinte) +
                               " (cancelamento " + Seis(a.numero) + " de " + a.data + ")");
            } else {
                l.emplace_back("  " + venda + ": venda cancelada não encontrada (cancelamento " +
                               Seis(a.numero) + " de " + a.data + ")");
            }
        }
        for (const std::string& f : s.semNumero) {
            l.emplace_back("  Sem número válido (nCFe): " + f);
        }
        if (!s.dias.empty()) {
            l.emplace_back("  " + sep);
            l.emplace_back("  | DATA       | PRIMEIRO | ULTIMO   | CUPONS | CANCELADOS |         VALOR |");
            l.emplace_back("  " + sep);
            for (const DiaSat& d : s.dias) {
                l.emplace_back("  | " + Espacar(d.data, "E", 9) + " | " + Espacar(Seis(d.primeiro), "E", 7) +
                               " | " + Espacar(Seis(d.ultimo), "E", 7) + " | " +
                               Espacar(std::to_string(d.cupons), "D", 5) + " | " +
                               Espacar(std::to_string(d.cancelados), "D", 9) + " | " +
                               Espacar(FormatarCentavos(d.centavos, format), "D", 12) + " |");
            }
            l.emplace_back("  " + sep);
        }
        // Each unit ends with a blank line; the pop_back below removes the last one and is only
        // reached with at least one unit.
        l.emplace_back("");
    }
    l.pop_back();  // no empty line at the end
    return l;
}

std::string NomeArquivoSequencia(const std::string& mmmaa, const std::string& cnpj) {
    return "Sequencia_" + mmmaa + "_" + cnpj + ".txt";
}

std::string MesAbreviado(int ano, int mes) {
    static constexpr std::array<const char*, 12> kMeses{"jan", "fev", "mar", "abr", "mai", "jun",
                                                        "jul", "ago", "set", "out", "nov", "dez"};
    // A month outside 1 to 12 gives the empty text.
    if (mes < 1 || mes > 12) {
        return {};
    }
    // The double modulo keeps the year in 0 to 99 for negative years too. E.g. 2024 and 3 give
    // "mar24", and 2005 and 11 give "nov05".
    const int aa = ((ano % 100) + 100) % 100;
    return std::string(kMeses[static_cast<std::size_t>(mes - 1)]) + (aa < 10 ? "0" : "") + std::to_string(aa);
}

}  // namespace kqz::summary
