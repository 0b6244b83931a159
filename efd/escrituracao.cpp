/*
 * Writes a month of CF-e-SAT coupons as EFD block C records and checks them along the way.
 * Escritor first splits the month's and the next month's documents into sales and cancellations.
 * Escrever then marks the cancelled sales, adds sales known only from a cancellation's key and
 * sorts them. It runs the key and value checks, sums the analytic lines and groups the used
 * numbers by SAT and day. Profile A writes a C800 per sale with its C850 lines; any other profile
 * writes a C860 per day with its C890 lines. Problems and warnings go into the same Escrituracao,
 * and SalvarEfd joins its records with CRLF.
 */
#include "efd/escrituracao.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "common/platform/paths.hpp"
#include "common/safe_write.hpp"

namespace kqz::efd {

namespace {

using summary::Cupom;
using summary::ItemCupom;
using summary::TipoCupom;

bool SoDigitos(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A field the records take from the document only when it is what the field
// holds (digits, at most `max` of them): anything else would break the line
// or the file's ASCII, so it is left empty and a check says why.
std::string CampoNumerico(std::string_view s, std::size_t max) {
    // ("123", 3) keeps "123", while ("1234", 3) and ("12a", 3) both give "".
    return SoDigitos(s) && s.size() <= max ? std::string(s) : std::string();
}

long Numero(std::string_view s) {
    // At most 9 digits keep the value below 10^9, so it fits a long. Anything else, the empty
    // string included, gives -1.
    if (!SoDigitos(s) || s.size() > 9) {
        return -1;
    }
    long n = 0;
    for (char c : s) {
        n = n * 10 + (c - '0');
    }
    return n;
}

// Pads on the left to six digits: 42 becomes "000042", and a longer number stays whole.
std::string Seis(long n) {
    std::string s = std::to_string(n);
    if (s.size() < 6) {
        s.insert(0, 6 - s.size(), '0');
    }
    return s;
}

// Only the shape is checked: month 1 to 12 and day 1 to 31, with no look at the month's length, so
// 20210231 passes.
bool DataValida(std::string_view d) {
    if (d.size() != 8 || !SoDigitos(d)) {
        return false;
    }
    const int mes = (d[4] - '0') * 10 + (d[5] - '0');
    const int dia = (d[6] - '0') * 10 + (d[7] - '0');
    return mes >= 1 && mes <= 12 && dia >= 1 && dia <= 31;
}

// yyyymmdd as ddmmaaaa; empty when it is no date.
std::string DataEfd(std::string_view d) {
    if (!DataValida(d)) {
        return {};
    }
    std::string out;
    // For example, 20210315 becomes 15032021.
    out.append(d.substr(6, 2)).append(d.substr(4, 2)).append(d.substr(0, 4));
    return out;
}

int DiasDoMes(int ano, int mes) {
    static constexpr int kDias[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // This is the Gregorian leap rule. mes must be 1 to 12, because it indexes kDias; callers take
    // it from a date that passed DataValida.
    const bool bissexto = (ano % 4 == 0 && ano % 100 != 0) || ano % 400 == 0;
    return mes == 2 && bissexto ? 29 : kDias[mes - 1];
}

std::string MesBr(std::string_view aaaamm) {
    if (aaaamm.size() != 6) {
        // 202103 becomes 03/2021. A text of any other length is returned unchanged.
        return std::string(aaaamm);
    }
    return std::string(aaaamm.substr(4, 2)) + "/" + std::string(aaaamm.substr(0, 4));
}

std::string Chave(const Cupom& c) {
    return std::string(summary::SemPrefixoCFe(c.id));
}

std::string Dinheiro(const std::optional<std::int64_t>& v) {
    // An absent value leaves the field empty, where DinheiroOuZero writes 0,00.
    return v ? Decimal2(*v) : std::string();
}

std::string DinheiroOuZero(const std::optional<std::int64_t>& v) {
    return Decimal2(v.value_or(0));
}

// The text with its controls shown as "?", so that a document's text never
// reaches a message raw.
std::string Limpo(std::string_view s) {
    // Only the first 60 bytes are kept.
    std::string out(s.substr(0, 60));
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return out;
}

// The most frequent value (the lowest among equals); empty for none.
template <typename Range, typename Get>
std::string MaisFrequente(const Range& range, Get get) {
    // The std::map walks keys in order, and only a strictly higher count replaces the best, so
    // among equal counts the lowest string wins: {"a":2,"b":2} gives "a".
    std::map<std::string, int> vezes;
    for (const auto& x : range) {
        std::string v = get(x);
        if (!v.empty()) {
            ++vezes[std::move(v)];
        }
    }
    std::string melhor;
    int n = 0;
    for (const auto& [v, k] : vezes) {
        if (k > n) {
            melhor = v;
            n = k;
        }
    }
    return melhor;
}

using ChaveLinha = std::tuple<std::string, std::string, std::int64_t>;  // CST, CFOP, rate

// Sums in cents for one analytic line, keyed by CST, CFOP and rate: operation value, ICMS base and
// ICMS.
struct Valores {
    std::int64_t vlOpr = 0;
    std::int64_t vlBcIcms = 0;
    std::int64_t vlIcms = 0;
};

using Analitico = std::map<ChaveLinha, Valores>;

// CST_ICMS of an item: the CSOSN when its group has one, else Orig + CST;
// an item under ISSQN (no ICMS group) is "041", not taxed.
std::string CstDoItem(const ItemCupom& item) {
    if (item.grupoIcms.empty()) {
        return "041";
    }
    if (!item.csosn.empty()) {
        return item.csosn;
    }
    return item.orig + item.cst;
}

// True only for an ICMS group carrying a CSOSN; ChecarValores skips the normal regime's CST rules
// for these items.
bool EhCsosn(const ItemCupom& item) {
    return !item.grupoIcms.empty() && !item.csosn.empty();
}

void Somar(Analitico& analitico, const ItemCupom& item) {
    const bool temGrupo = !item.grupoIcms.empty();
    // An item without an ICMS group gets rate 0, whatever aliquota holds.
    const std::int64_t aliquota = temGrupo ? item.aliquota.value_or(0) : 0;
    const std::string cst = CampoNumerico(CstDoItem(item), 3);
    // A CST or CFOP that is not exactly 3 or 4 digits becomes an empty key part, so such items are
    // summed together in one line with empty fields.
    Valores& v =
        analitico[ChaveLinha{cst.size() == 3 ? cst : std::string(), CampoNumerico(item.cfop, 4), aliquota}];
    const std::int64_t opr = item.centavos.value_or(0);
    v.vlOpr += opr;
    // The whole operation value is the ICMS base when the rate is positive, and zero otherwise.
    if (aliquota > 0) {
        v.vlBcIcms += opr;
    }
    if (temGrupo) {
        v.vlIcms += item.vICMS.value_or(0);
    }
}

// Adds the lines of one sale into the month's totals or a day's lines, key by key.
void Somar(Analitico& destino, const Analitico& origem) {
    for (const auto& [chave, v] : origem) {
        Valores& d = destino[chave];
        d.vlOpr += v.vlOpr;
        d.vlBcIcms += v.vlBcIcms;
        d.vlIcms += v.vlIcms;
    }
}

// Each entry becomes "|reg|CST|CFOP|rate|operation|base|ICMS||" in key order. The rate is in
// hundredths, so 1800 is written 18,00.
void EscreverAnaliticas(std::vector<std::string>& registros, const char* reg, const Analitico& analitico) {
    for (const auto& [chave, v] : analitico) {
        const auto& [cst, cfop, aliquota] = chave;
        std::string linha = "|";
        linha.append(reg).append("|").append(cst).append("|").append(cfop).append("|");
        linha.append(Decimal2(aliquota)).append("|").append(Decimal2(v.vlOpr)).append("|");
        linha.append(Decimal2(v.vlBcIcms)).append("|").append(Decimal2(v.vlIcms)).append("||");
        registros.push_back(std::move(linha));
    }
}

// The unit's counter started again between two documents of a day, in the
// order of their time: after 999999, or on a reactivated unit, it goes back
// to 1. A few numbers out of time order (a cancellation issued minutes after
// its sale, while the next sale was already made; a clock set back) are no
// restart.
bool Recomeco(long anterior, long numero) {
    // From 999999 to 1 is a restart. From 500 to 480 is disorder. From 5000 to 3000 is a restart,
    // because the drop exceeds 1000.
    constexpr long kDesordemAceita = 1000;
    return numero < anterior && (numero == 1 || anterior - numero > kDesordemAceita);
}

// A sale of the month, and how the records see it.
struct Venda {
    const Cupom* cupom = nullptr;  // null: known only from its cancellation
    std::string chave;
    std::string serie;
    std::string numeroTexto;
    // -1 when the number is not up to 9 digits; such sales sort first within their series.
    long numero = -1;
    std::string data;  // yyyymmdd
    std::string hora;
    bool cancelada = false;
};

// A number the unit used on a day (a sale or a cancellation document).
struct Uso {
    std::string hora;
    long numero = -1;
    // Points to a Venda's key or to an entry of chavesCanc_, which both outlive CalcularDias's day
    // lists.
    const std::string* chave = nullptr;
};

class Escritor {
  public:
    Escritor(const std::vector<Cupom>& doMes, const std::vector<Cupom>& doMesSeguinte, const Opcoes& opcoes)
        : opcoes_(opcoes) {
        Separar(doMes, vendas_, cancelamentos_, true);
        std::vector<const Cupom*> vendasSeguinte;
        Separar(doMesSeguinte, vendasSeguinte, cancelamentosSeguinte_, false);
        // Any next-month documents at all, even ones that are all of unknown kind, switch off the
        // end-of-month warning.
        temMesSeguinte_ = !doMesSeguinte.empty();
    }

    Escrituracao Escrever() {
        Escrituracao e;
        e.perfil = opcoes_.perfil;
        // The month is the most frequent yyyymm among the month's sales and cancellations. A CNPJ
        // given in the options wins over the most frequent one.
        e.mes = MaisFrequente(todos_,
                              [](const Cupom* c) { return c->dEmi.size() == 8 ? c->dEmi.substr(0, 6) : ""; });
        e.cnpj = !opcoes_.cnpj.empty() ? opcoes_.cnpj
                                       : MaisFrequente(todos_, [](const Cupom* c) { return c->cnpj; });
        // out_ points at this local result, and every helper that reports or writes uses it, so
        // they can only run inside this call.
        out_ = &e;

        std::unordered_set<std::string> canceladas;
        // Cancellations from both months count, but only a chCanc that parses as a key is kept.
        for (const auto* lista : {&cancelamentos_, &cancelamentosSeguinte_}) {
            for (const Cupom* c : *lista) {
                if (summary::DecomporChave(summary::SemPrefixoCFe(c->chCanc))) {
                    canceladas.insert(std::string(summary::SemPrefixoCFe(c->chCanc)));
                }
            }
        }
        std::vector<Venda> vendas;
        vendas.reserve(vendas_.size());
        std::unordered_set<std::string> chavesDeVenda;
        for (const Cupom* c : vendas_) {
            Venda v;
            v.cupom = c;
            v.chave = Chave(*c);
            v.serie = c->serie;
            v.numeroTexto = c->numero;
            v.numero = Numero(c->numero);
            v.data = c->dEmi;
            v.hora = c->hEmi;
            v.cancelada = canceladas.contains(v.chave);
            chavesDeVenda.insert(v.chave);
            vendas.push_back(std::move(v));
        }
        // A cancellation of this month's sale whose file is missing: the
        // cancelled C800 needs nothing the cancelled sale's key does not hold.
        for (const Cupom* c : cancelamentos_) {
            const std::string chave(summary::SemPrefixoCFe(c->chCanc));
            const auto partes = summary::DecomporChave(chave);
            if (!partes || chavesDeVenda.contains(chave)) {
                continue;
            }
            // Without a sale date, the month comes from the key: aamm 2103 gives 202103.
            const std::string mesDaVenda =
                c->dEmiVenda.size() == 8 ? c->dEmiVenda.substr(0, 6) : "20" + std::string(partes->aamm);
            if (mesDaVenda != e.mes) {
                continue;
            }
            // Recording the key keeps a second cancellation of the same sale from adding it twice.
            chavesDeVenda.insert(chave);
            Venda v;
            v.chave = chave;
            v.serie = partes->serie;
            v.numeroTexto = partes->numero;
            v.numero = Numero(partes->numero);
            v.data = c->dEmiVenda;
            v.hora = c->hEmiVenda;
            v.cancelada = true;
            vendas.push_back(std::move(v));
            e.avisos.push_back("Venda " + chave +
                               " cancelada sem o XML da venda na pasta: C800 escrito a partir da chave.");
        }
        // Series then number comes first, so C800 records follow each SAT's numbering; date, time
        // and key only break ties.
        std::sort(vendas.begin(), vendas.end(), [](const Venda& a, const Venda& b) {
            return std::tie(a.serie, a.numero, a.data, a.hora, a.chave) <
                   std::tie(b.serie, b.numero, b.data, b.hora, b.chave);
        });

        for (const Cupom* c : desconhecidos_) {
            Reportar("", c->arquivo, "REG",
                     "o arquivo não é um CF-e de venda (CFe) nem de cancelamento (CFeCanc): ficou de fora");
        }
        // Only documents of this month are checked; sales known only from a cancellation's key are
        // not.
        for (const Cupom* c : todos_) {
            ChecarChave(*c);
        }
        // A duplicate is the same status, number and series, plus the same date for a standing
        // sale. Cancelled sales ignore the date, so two with the same number and series clash
        // across days.
        std::set<std::tuple<bool, long, std::string, std::string>> vistos;
        Analitico totais;
        std::vector<Analitico> porVenda(vendas.size());
        int fimDoMes = 0;
        for (std::size_t i = 0; i < vendas.size(); ++i) {
            const Venda& v = vendas[i];
            ++e.vendas;
            // Key-only sales are always cancelled, so v.cupom is read here only for sales that
            // have a file. A cancelled sale leaves its porVenda entry empty and adds nothing to
            // the totals.
            if (v.cancelada) {
                ++e.canceladas;
            } else {
                for (const ItemCupom& item : v.cupom->itens) {
                    Somar(porVenda[i], item);
                }
                ChecarValores(*v.cupom, porVenda[i]);
                Somar(totais, porVenda[i]);
                // Without next-month documents, each standing sale of the month's last 30 minutes
                // is counted for the warning below.
                if (!temMesSeguinte_ && NoFimDoMes(v, e.mes)) {
                    ++fimDoMes;
                }
            }
            if (!vistos.emplace(v.cancelada, v.numero, v.serie, v.cancelada ? std::string() : v.data)
                     .second) {
                Reportar(v.chave, v.cupom ? v.cupom->arquivo : "", "NUM_CFE",
                         "COD_SIT, NUM_CFE " + Limpo(v.numeroTexto) + ", NR_SAT " + Limpo(v.serie) +
                             " e DT_DOC repetidos em outro cupom");
            }
        }
        if (fimDoMes > 0) {
            e.avisos.push_back(std::to_string(fimDoMes) +
                               (fimDoMes == 1
                                    ? " venda dos últimos 30 minutos do mês pode ser cancelada"
                                    : " vendas dos últimos 30 minutos do mês podem ser canceladas") +
                               " no mês seguinte: informe a pasta do mês seguinte para conferir.");
        }

        // This must come before the writers: it fills out_->dias, linhasDoDia_ and diaTemVenda_,
        // which EscreverC860 reads by the same index.
        CalcularDias(vendas, porVenda);
        for (const auto& [chave, v] : totais) {
            e.totais.push_back(
                {std::get<0>(chave), std::get<1>(chave), std::get<2>(chave), v.vlOpr, v.vlBcIcms, v.vlIcms});
        }
        // porVenda[i] belongs to vendas[i], so the sorted order above is the C800 order.
        if (opcoes_.perfil == Perfil::kA) {
            for (std::size_t i = 0; i < vendas.size(); ++i) {
                EscreverC800(vendas[i], porVenda[i]);
            }
        } else {
            EscreverC860();
        }
        return e;
    }

  private:
    // Sales and cancellations, each key once; a document of neither kind is
    // reported (it may hold coupons the records would miss).
    void Separar(const std::vector<Cupom>& cupons, std::vector<const Cupom*>& vendas,
                 std::vector<const Cupom*>& cancelamentos, bool doMes) {
        // Keys are unique only within one call, and an empty key is never deduplicated, so every
        // document with an empty key is kept.
        std::unordered_set<std::string> chaves;
        for (const Cupom& c : cupons) {
            if (c.tipo == TipoCupom::kDesconhecido) {
                if (doMes) {
                    desconhecidos_.push_back(&c);
                }
                continue;
            }
            const std::string chave = Chave(c);
            if (!chave.empty() && !chaves.insert(chave).second) {
                continue;
            }
            (c.tipo == TipoCupom::kVenda ? vendas : cancelamentos).push_back(&c);
            if (doMes) {
                todos_.push_back(&c);
            }
        }
    }

    void Reportar(const std::string& chave, const std::string& arquivo, std::string campo,
                  std::string mensagem) {
        // The key is cleaned for messages; the file name goes in as it is.
        out_->problemas.push_back({Limpo(chave), arquivo, std::move(campo), std::move(mensagem)});
    }

    // A cancellation in the month's folder, issued in the next month, of a
    // sale of the month (within its 30 minutes, across the month's end): it
    // cancels the sale; its own number belongs to the next month's file.
    bool DoMesSeguinte(const Cupom& c) const {
        // Needs out_->mes already set to yyyymm and a valid issue date.
        if (c.tipo != TipoCupom::kCancelamento || !DataValida(c.dEmi) || out_->mes.size() != 6) {
            return false;
        }
        // Month 202112 gives 202201. A cancellation issued in 202201 whose sale date starts with
        // 202112 qualifies.
        int ano = std::stoi(out_->mes.substr(0, 4));
        int mes = std::stoi(out_->mes.substr(4, 2)) + 1;
        if (mes > 12) {
            mes = 1;
            ++ano;
        }
        const std::string seguinte = std::to_string(ano) + (mes < 10 ? "0" : "") + std::to_string(mes);
        return c.dEmi.substr(0, 6) == seguinte &&
               c.dEmiVenda.substr(0, std::min<std::size_t>(6, c.dEmiVenda.size())) == out_->mes;
    }

    void ChecarChave(const Cupom& c) {
        const std::string chave = Chave(c);
        const auto partes = summary::DecomporChave(chave);
        const auto reportar = [&](const char* campo, const std::string& mensagem) {
            Reportar(chave, c.arquivo, campo, mensagem);
        };
        if (!partes) {
            reportar("CHV_CFE", "a chave de acesso \"" + Limpo(chave) + "\" não tem 44 dígitos");
        } else {
            // The check digit is computed over the first 43 digits and compared with the 44th.
            const int dv = summary::DigitoVerificadorChave(chave.substr(0, 43));
            if (dv != partes->cDV[0] - '0') {
                reportar("CHV_CFE", "dígito verificador " + std::string(partes->cDV) +
                                        " errado; o correto é " + std::to_string(dv));
            }
            if (partes->mod != "59") {
                reportar("CHV_CFE", "modelo " + std::string(partes->mod) + " na chave; o do CF-e-SAT é 59");
            }
            if (partes->cnpj != out_->cnpj) {
                reportar("CHV_CFE", "CNPJ " + std::string(partes->cnpj) +
                                        " na chave não é o do estabelecimento (" + Limpo(out_->cnpj) + ")");
            }
            if (partes->serie != c.serie) {
                reportar("NR_SAT", "série " + std::string(partes->serie) + " na chave difere de nserieSAT " +
                                       Limpo(c.serie));
            }
            if (Numero(partes->numero) != Numero(c.numero)) {
                reportar("NUM_CFE", "número " + std::string(partes->numero) + " na chave difere de nCFe " +
                                        Limpo(c.numero));
            }
            // Characters 3 to 6 of yyyymmdd are yymm: 20210315 gives 2103, which is compared with
            // the key's aamm.
            if (DataValida(c.dEmi) && std::string_view(c.dEmi).substr(2, 4) != partes->aamm) {
                reportar("DT_DOC", "ano e mês da chave (" + std::string(partes->aamm) +
                                       ") diferem da data de emissão " + summary::DataBr(c.dEmi));
            }
        }
        if (c.tipo == TipoCupom::kCancelamento && !summary::DecomporChave(summary::SemPrefixoCFe(c.chCanc))) {
            reportar("CHV_CFE",
                     "o cancelamento não diz qual venda cancela (chCanc \"" + Limpo(c.chCanc) + "\")");
        }
        // A date outside the month is a problem, unless it is a next-month cancellation of this
        // month's sale, which is only a warning.
        if (!DataValida(c.dEmi)) {
            reportar("DT_DOC", "data de emissão \"" + Limpo(c.dEmi) + "\" inválida");
        } else if (DoMesSeguinte(c)) {
            out_->avisos.push_back(
                "Cancelamento " + Limpo(chave) + " de " + summary::DataBr(c.dEmi) +
                ": cancela uma venda do mês, mas seu número fica no arquivo do mês seguinte.");
        } else if (c.dEmi.substr(0, 6) != out_->mes) {
            reportar("DT_DOC", "emitido em " + summary::DataBr(c.dEmi) + ", fora do mês " + MesBr(out_->mes));
        }
        // Numero accepts up to 9 digits, so the size test narrows nCFe to 6.
        if (Numero(c.numero) < 0 || c.numero.size() > 6) {
            reportar("NUM_CFE", "nCFe \"" + Limpo(c.numero) + "\" não é um número de até 6 dígitos");
        }
        if (CampoNumerico(c.serie, 9).empty()) {
            reportar("NR_SAT", "nserieSAT \"" + Limpo(c.serie) + "\" não é um número de até 9 dígitos");
        }
    }

    void ChecarValores(const Cupom& c, const Analitico& linhas) {
        const std::string chave = Chave(c);
        const auto reportar = [&](const char* campo, const std::string& mensagem) {
            Reportar(chave, c.arquivo, campo, mensagem);
        };
        // Sums this sale's analytic lines, which hold every item, including those with an invalid
        // CST or CFOP.
        std::int64_t opr = 0;
        std::int64_t icms = 0;
        for (const auto& [k, v] : linhas) {
            opr += v.vlOpr;
            icms += v.vlIcms;
        }
        if (!c.centavos) {
            reportar("VL_CFE", "vCFe \"" + Limpo(c.vCFe) + "\" ausente ou inválido");
        } else if (*c.centavos != opr) {
            reportar("VL_CFE", "vCFe " + Decimal2(*c.centavos) + " difere da soma dos itens (vItem) " +
                                   Decimal2(opr) + ": o cupom não fecha");
        }
        // An absent total ICMS is compared as zero.
        if (c.totais.vICMS.value_or(0) != icms) {
            reportar("VL_ICMS", "vICMS do total " + Decimal2(c.totais.vICMS.value_or(0)) +
                                    " difere da soma do ICMS dos itens " + Decimal2(icms));
        }
        for (const ItemCupom& item : c.itens) {
            const std::string n = "item " + Limpo(item.nItem) + ": ";
            // Only a four-digit CFOP starting with 5 passes: 5102 does, but 6102 and 510 do not.
            if (!SoDigitos(item.cfop) || item.cfop.size() != 4 || item.cfop[0] != '5') {
                reportar("CFOP",
                         n + "CFOP \"" + Limpo(item.cfop) + "\" não é de saída dentro do estado (5xxx)");
            }
            // An ISSQN item is accepted and skips the ICMS checks. An item with neither group is
            // reported.
            if (item.grupoIcms.empty()) {
                if (!item.issqn) {
                    reportar("CST_ICMS", n + "sem grupo de ICMS nem de ISSQN");
                }
                continue;
            }
            const std::string cst = CstDoItem(item);
            if (!SoDigitos(cst) || cst.size() != 3) {
                reportar("CST_ICMS", n + "CST_ICMS \"" + Limpo(cst) + "\" inválido (" + item.grupoIcms + ")");
                continue;
            }
            if (!item.pICMS.empty() && !item.aliquota) {
                reportar("ALIQ_ICMS", n + "pICMS \"" + Limpo(item.pICMS) + "\" não é um número");
            }
            if (EhCsosn(item)) {
                continue;  // a CSOSN is no CST: the rules below are the normal regime's
            }
            // The last two characters of Orig + CST are the CST proper: "060" gives "60".
            const std::string_view tributacao = std::string_view(cst).substr(1);
            const std::int64_t aliquota = item.aliquota.value_or(0);
            const std::int64_t vIcms = item.vICMS.value_or(0);
            // CST 40, 41, 50 and 60 must have neither a rate nor ICMS, and CST 00 must have a
            // positive rate.
            if ((tributacao == "40" || tributacao == "41" || tributacao == "50" || tributacao == "60") &&
                (aliquota != 0 || vIcms != 0)) {
                std::string m = n;
                m.append("CST ").append(cst).append(" com alíquota ").append(Decimal2(aliquota));
                m.append(" e ICMS ").append(Decimal2(vIcms)).append("; devem ser zero");
                reportar("CST_ICMS", m);
            }
            if (tributacao == "00" && aliquota <= 0) {
                reportar("ALIQ_ICMS", std::string(n).append("CST ").append(cst).append(" sem alíquota"));
            }
        }
    }

    // A sale standing in the last 30 minutes of the month: its cancellation
    // may be issued in the next month.
    static bool NoFimDoMes(const Venda& v, const std::string& mes) {
        // The hour is compared as text, so it must be hhmmss with leading zeros. On the month's
        // last day by DiasDoMes, 233000 and later, such as 234512, count.
        if (!DataValida(v.data) || v.data.substr(0, 6) != mes) {
            return false;
        }
        const int ano = std::stoi(v.data.substr(0, 4));
        const int m = std::stoi(v.data.substr(4, 2));
        return std::stoi(v.data.substr(6, 2)) == DiasDoMes(ano, m) && v.hora >= "233000";
    }

    // Puts every dated sale and each non-next-month cancellation into days keyed by series and
    // date. std::map keeps the days sorted by series then date, and that is the order of
    // out_->dias and of both parallel vectors.
    void CalcularDias(const std::vector<Venda>& vendas, const std::vector<Analitico>& porVenda) {
        struct Dia {
            std::vector<Uso> usos;
            int cancelados = 0;
            std::int64_t valor = 0;
            Analitico linhas;
            bool temVenda = false;
        };
        std::map<std::pair<std::string, std::string>, Dia> dias;
        for (std::size_t i = 0; i < vendas.size(); ++i) {
            const Venda& v = vendas[i];
            if (!DataValida(v.data)) {
                continue;  // a sale known from its key alone, of no known day
            }
            Dia& d = dias[{v.serie, v.data}];
            // Each number counts as used whether the sale stands or not. The pointer refers into
            // vendas, which outlives this method.
            d.usos.push_back({v.hora, v.numero, &v.chave});
            // A sale known only from its key adds a used number but no value or lines.
            if (!v.cupom) {
                continue;
            }
            if (!v.cancelada) {
                d.temVenda = true;
                d.valor += v.cupom->centavos.value_or(0);
                Somar(d.linhas, porVenda[i]);
            }
        }
        for (const Cupom* c : cancelamentos_) {
            // Its number is left to the next month's file.
            if (DoMesSeguinte(*c)) {
                continue;
            }
            // The cancellation's own issue date and series decide its day, not its sale's.
            Dia& d = dias[{c->serie, c->dEmi}];
            // chavesCanc_ is a deque, so adding keys never moves the ones already pointed to.
            d.usos.push_back({c->hEmi, Numero(c->numero), &chavesCanc_.emplace_back(Chave(*c))});
            ++d.cancelados;
        }
        for (auto& [serieData, d] : dias) {
            const auto& [serie, data] = serieData;
            DiaSat dia;
            dia.serie = serie;
            dia.data = data;
            dia.cancelados = d.cancelados;
            dia.valor = d.valor;
            // Sorted by time, then number, to follow the order of issue; restarts are looked for
            // in that order.
            std::stable_sort(d.usos.begin(), d.usos.end(), [](const Uso& a, const Uso& b) {
                return std::tie(a.hora, a.numero) < std::tie(b.hora, b.numero);
            });
            // Each day holds at least one use, so front() exists. The range is the smallest and
            // the largest number of the day, and a -1 makes the first -1.
            dia.primeiro = d.usos.front().numero;
            dia.ultimo = d.usos.front().numero;
            for (std::size_t i = 0; i < d.usos.size(); ++i) {
                dia.primeiro = std::min(dia.primeiro, d.usos[i].numero);
                dia.ultimo = std::max(dia.ultimo, d.usos[i].numero);
                // Only a day's first restart is reported, with the key of the use where it
                // happened.
                if (i > 0 && Recomeco(d.usos[i - 1].numero, d.usos[i].numero) && !dia.reiniciou) {
                    dia.reiniciou = true;
                    Reportar(*d.usos[i].chave, "", "DOC_INI",
                             "a numeração do SAT " + Limpo(serie) + " recomeçou em " + summary::DataBr(data) +
                                 " (de " + Seis(d.usos[i - 1].numero) + " para " + Seis(d.usos[i].numero) +
                                 "): um C860 só guarda uma faixa por dia");
                }
            }
            out_->dias.push_back(dia);
            linhasDoDia_.push_back(std::move(d.linhas));
            diaTemVenda_.push_back(d.temVenda);
        }
    }

    void EscreverC800(const Venda& v, const Analitico& linhas) {
        // An invalid number, series or key becomes an empty field rather than breaking the line.
        const std::string num = CampoNumerico(v.numeroTexto, 6);
        const std::string sat = CampoNumerico(v.serie, 9);
        const std::string chv = CampoNumerico(v.chave, 44).size() == 44 ? v.chave : std::string();
        std::string r = "|C800|59|";
        // A cancelled sale writes status 02 with only number, series and key; the empty fields
        // keep the record's field count.
        if (v.cancelada) {
            r.append("02|").append(num).append("||||||").append(sat).append("|").append(chv).append(
                "|||||||");
            out_->registros.push_back(std::move(r));
            return;
        }
        const summary::TotaisCupom& t = v.cupom->totais;
        // A standing sale writes status 00 with date, value, taxes, series and key, then its C850
        // lines.
        r.append("00|").append(num).append("|").append(DataEfd(v.data)).append("|");
        r.append(Dinheiro(v.cupom->centavos)).append("|");
        r.append(Dinheiro(t.vPIS)).append("|").append(Dinheiro(t.vCOFINS)).append("||");
        r.append(sat).append("|").append(chv).append("|");
        // Absent discount, product, other and ICMS totals are written 0,00, while absent PIS,
        // COFINS and their ST values stay empty.
        r.append(DinheiroOuZero(t.vDesc)).append("|").append(DinheiroOuZero(t.vProd)).append("|");
        r.append(DinheiroOuZero(t.vOutro)).append("|").append(DinheiroOuZero(t.vICMS)).append("|");
        r.append(Dinheiro(t.vPISST)).append("|").append(Dinheiro(t.vCOFINSST)).append("|");
        out_->registros.push_back(std::move(r));
        EscreverAnaliticas(out_->registros, "C850", linhas);
    }

    // Relies on CalcularDias having filled out_->dias, linhasDoDia_ and diaTemVenda_ in the same
    // order.
    void EscreverC860() {
        for (std::size_t i = 0; i < out_->dias.size(); ++i) {
            const DiaSat& d = out_->dias[i];
            std::string r = "|C860|59|";
            r.append(CampoNumerico(d.serie, 9)).append("|").append(DataEfd(d.data)).append("|");
            // A day whose numbers were all non-numeric holds -1 and writes an empty field.
            r.append(d.primeiro >= 0 ? Seis(d.primeiro) : "").append("|");
            r.append(d.ultimo >= 0 ? Seis(d.ultimo) : "").append("|");
            out_->registros.push_back(std::move(r));
            // A day of only cancelled sales or cancellations still gets its C860, with a warning.
            if (!diaTemVenda_[i]) {
                out_->avisos.push_back(
                    "C860 do SAT " + Limpo(d.serie) + " em " + summary::DataBr(d.data) +
                    " sem C890 (nenhuma venda do dia ficou de pé): confira se o PVA o aceita.");
            }
            EscreverAnaliticas(out_->registros, "C890", linhasDoDia_[i]);
        }
    }

    // A reference, so the Escritor must not outlive the options it was given, as in Escriturar.
    const Opcoes& opcoes_;
    std::vector<const Cupom*> vendas_;
    std::vector<const Cupom*> cancelamentos_;
    std::vector<const Cupom*> cancelamentosSeguinte_;
    // The month's sales and cancellations in input order, each key once; the checks and the most
    // frequent month and CNPJ use it.
    std::vector<const Cupom*> todos_;
    std::vector<const Cupom*> desconhecidos_;
    bool temMesSeguinte_ = false;
    Escrituracao* out_ = nullptr;
    // Keys of the cancellations that CalcularDias points to from its uses.
    std::deque<std::string> chavesCanc_;
    std::vector<Analitico> linhasDoDia_;
    std::vector<bool> diaTemVenda_;
};

}  // namespace

Escrituracao Escriturar(const std::vector<Cupom>& doMes, const std::vector<Cupom>& doMesSeguinte,
                        const Opcoes& opcoes) {
    // The Escritor lives only for this one call to Escrever.
    return Escritor(doMes, doMesSeguinte, opcoes).Escrever();
}

// Negating in unsigned arithmetic handles the lowest int64 too. -5 gives -0,05, and 123456 gives
// 1234,56.
std::string Decimal2(std::int64_t centesimos) {
    const bool negativo = centesimos < 0;
    const std::uint64_t v =
        negativo ? 0 - static_cast<std::uint64_t>(centesimos) : static_cast<std::uint64_t>(centesimos);
    std::string s = std::to_string(v / 100);
    const std::uint64_t resto = v % 100;
    s.push_back(',');
    s.push_back(static_cast<char>('0' + resto / 10));
    s.push_back(static_cast<char>('0' + resto % 10));
    return negativo ? "-" + s : s;
}

std::string TextoDoArquivo(const Escrituracao& escrituracao) {
    // Each record takes its own size plus two bytes for CRLF.
    std::size_t tamanho = 0;
    for (const std::string& r : escrituracao.registros) {
        tamanho += r.size() + 2;
    }
    std::string texto;
    texto.reserve(tamanho);
    for (const std::string& r : escrituracao.registros) {
        texto.append(r).append("\r\n");
    }
    return texto;
}

std::string NomeArquivoEfd(const std::string& mmmaa, const std::string& cnpj) {
    return "EFD_C800_" + mmmaa + "_" + cnpj + ".txt";
}

void SalvarEfd(const std::string& arquivo, const Escrituracao& escrituracao) {
    // The records are joined with CRLF by TextoDoArquivo and written to the UTF-8 path through
    // WriteFileSafely.
    WriteFileSafely(platform::PathFromUtf8(arquivo), TextoDoArquivo(escrituracao), "os registros da EFD");
}

}  // namespace kqz::efd
