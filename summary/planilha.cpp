/*
 * Builds the report tables as rows of typed cells and writes them as XLSX through libxlsxwriter or
 * as CSV. TabelasDoMes turns a month's documents into sheets for documents, CFOP totals and
 * per-SAT sequences, plus checks when a Verificacao is given. LinhaDaEmpresa and TabelaEmpresas
 * summarize several companies into one sheet. A cell's Celula::Tipo decides both its CSV text and
 * its XLSX number format, so one Tabela serves both writers. Money stays in integer centavos until
 * written. Both writers hand the output to the WriteFileSafely helpers, wrapped in AsSummaryError.
 */
#include "summary/planilha.hpp"

#include <xlsxwriter.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <tuple>

#include "common/platform/paths.hpp"
#include "common/safe_write.hpp"
#include "summary/error.hpp"
#include "summary/numbers.hpp"

namespace kqz::summary {

namespace {

// Only the shape is checked: eight ASCII digits, with no calendar check.
bool OitoDigitos(std::string_view s) {
    return s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The money text of a CSV cell: decimal comma, two decimals, no grouping.
std::string ValorCsv(std::int64_t centavos) {
    NumberFormat f;
    f.decimal = ",";
    f.thousands = "";
    return FormatarCentavos(centavos, f);
}

// The same text is used for a CSV field and for column widths. kNumeroCfe is padded, so 42 becomes
// "000042", while kInteiro stays "42". The return after the switch covers values outside the enum.
std::string TextoDaCelula(const Celula& c) {
    switch (c.tipo) {
        case Celula::Tipo::kVazia:
            return {};
        case Celula::Tipo::kTexto:
            return c.texto;
        case Celula::Tipo::kValor:
            return ValorCsv(c.centavos);
        case Celula::Tipo::kNumeroCfe:
            return FormatarNumero(static_cast<std::int64_t>(c.numero));
        case Celula::Tipo::kInteiro:
            return std::to_string(static_cast<std::int64_t>(c.numero));
        case Celula::Tipo::kData:
            return DataBr(c.texto);
    }
    return {};
}

// A field is quoted only when it holds ';', '"', CR or LF, and inner quotes are doubled: a"b
// becomes "a""b".
std::string CampoCsv(const std::string& s) {
    if (s.find_first_of(";\"\r\n") == std::string::npos) {
        return s;
    }
    std::string out = "\"";
    for (char ch : s) {
        if (ch == '"') {
            out += '"';
        }
        out += ch;
    }
    out += '"';
    return out;
}

// Width in characters of what a cell shows (money with its grouping dots).
std::size_t Largura(const Celula& c) {
    if (c.tipo == Celula::Tipo::kValor) {
        return FormatarCentavos(c.centavos, BrazilianNumberFormat()).size();
    }
    return Comprimento(TextoDaCelula(c));
}

// libxlsxwriter's own texts are English; the user reads Portuguese.
const char* MotivoXlsx(lxw_error err) {
    switch (err) {
        case LXW_ERROR_MEMORY_MALLOC_FAILED:
            return "memória insuficiente";
        case LXW_ERROR_CREATING_XLSX_FILE:
            return "não foi possível criar o arquivo (permissão negada ou pasta inexistente)";
        case LXW_ERROR_CREATING_TMPFILE:
            return "não foi possível criar um arquivo temporário";
        case LXW_ERROR_READING_TMPFILE:
            return "erro ao ler um arquivo temporário";
        case LXW_ERROR_ZIP_FILE_OPERATION:
        case LXW_ERROR_ZIP_FILE_ADD:
        case LXW_ERROR_ZIP_CLOSE:
            return "erro ao gravar o arquivo (disco cheio ou sem permissão)";
        case LXW_ERROR_ZIP_PARAMETER_ERROR:
        case LXW_ERROR_ZIP_BAD_ZIP_FILE:
        case LXW_ERROR_ZIP_INTERNAL_ERROR:
            return "erro interno ao compactar a planilha";
        case LXW_ERROR_SHEETNAME_LENGTH_EXCEEDED:
        case LXW_ERROR_INVALID_SHEETNAME_CHARACTER:
        case LXW_ERROR_SHEETNAME_START_END_APOSTROPHE:
        case LXW_ERROR_SHEETNAME_ALREADY_USED:
            return "nome de folha inválido";
        case LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED:
        case LXW_ERROR_255_STRING_LENGTH_EXCEEDED:
            return "texto longo demais para uma célula";
        case LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE:
            return "linha ou coluna além do limite da planilha";
        default:
            return "erro da biblioteca de planilhas";
    }
}

// The library's numeric code follows the Portuguese reason so an unmapped error can still be told
// apart.
[[noreturn]] void FalhaXlsx(const std::string& path, lxw_error err) {
    throw ResumoError("Não foi possível gravar a planilha em \"" + path + "\": " + MotivoXlsx(err) + " (" +
                      std::to_string(static_cast<int>(err)) + ")");
}

}  // namespace

Celula Texto(std::string s) {
    Celula c;
    c.tipo = Celula::Tipo::kTexto;
    c.texto = std::move(s);
    return c;
}
Celula Valor(std::int64_t centavos) {
    Celula c;
    c.tipo = Celula::Tipo::kValor;
    c.centavos = centavos;
    return c;
}
// Stored as double; integers are exact up to 2^53, far beyond any document number.
Celula NumeroCfe(std::int64_t n) {
    Celula c;
    c.tipo = Celula::Tipo::kNumeroCfe;
    c.numero = static_cast<double>(n);
    return c;
}
Celula Inteiro(std::int64_t n) {
    Celula c;
    c.tipo = Celula::Tipo::kInteiro;
    c.numero = static_cast<double>(n);
    return c;
}
// Anything but eight digits becomes plain text, so the kData branch of SalvarXlsx only ever parses
// digits with stoi.
Celula Data(std::string aaaammdd) {
    if (!OitoDigitos(aaaammdd)) {
        return Texto(std::move(aaaammdd));
    }
    Celula c;
    c.tipo = Celula::Tipo::kData;
    c.texto = std::move(aaaammdd);
    return c;
}

std::vector<Tabela> TabelasDoMes(const std::vector<Cupom>& cupons, const Sequencias& seq,
                                 const Verificacao* verificacao) {
    // Indexed like cupons, which is why the rows below are sorted through an index vector instead
    // of reordering cupons.
    const std::vector<bool> cancelada = CasarCancelamentos(cupons).cancelada;
    // The std::set gives the distinct CFOPs in ascending text order; each becomes one column after
    // the six fixed ones.
    std::set<std::string> cfops;
    for (const Cupom& c : cupons) {
        for (const ItemCupom& i : c.itens) {
            cfops.insert(i.cfop);
        }
    }
    const std::vector<std::string> listaCfops(cfops.begin(), cfops.end());

    std::vector<Tabela> out;
    Tabela docs;
    docs.nome = "Documentos";
    docs.cabecalho = {"Data", "Número", "SAT", "Chave", "Situação", "Valor"};
    docs.cabecalho.insert(docs.cabecalho.end(), listaCfops.begin(), listaCfops.end());
    std::vector<std::size_t> ordem(cupons.size());
    for (std::size_t i = 0; i < ordem.size(); ++i) {
        ordem[i] = i;
    }
    // The keys are compared as texts. stable_sort keeps the input order of documents whose keys
    // are all equal.
    std::stable_sort(ordem.begin(), ordem.end(), [&](std::size_t a, std::size_t b) {
        const Cupom& x = cupons[a];
        const Cupom& y = cupons[b];
        return std::tie(x.dEmi, x.hEmi, x.serie, x.numero) < std::tie(y.dEmi, y.hEmi, y.serie, y.numero);
    });
    std::map<std::string, std::int64_t> totalCfop;
    std::map<std::string, std::int64_t> itensCfop;
    for (const std::size_t i : ordem) {
        const Cupom& c = cupons[i];
        if (c.tipo == TipoCupom::kDesconhecido) {
            continue;
        }
        std::vector<Celula> row;
        row.push_back(Data(c.dEmi));
        // A number that does not parse as an integer is shown as text instead of being dropped.
        const auto n = LerInteiro(c.numero);
        row.push_back(n ? NumeroCfe(*n) : Texto(c.numero));
        row.push_back(Texto(c.serie));
        row.push_back(Texto(std::string(SemPrefixoCFe(c.id))));
        const bool venda = c.tipo == TipoCupom::kVenda;
        // A document that is not a sale is labelled "Cancelamento"; a sale that CasarCancelamentos
        // matched becomes "Cancelada"; any other sale is "Venda".
        row.push_back(Texto(!venda ? "Cancelamento" : cancelada[i] ? "Cancelada" : "Venda"));
        // The value cell is filled only for a sale with known centavos; otherwise it is left
        // empty.
        row.push_back(venda && c.centavos ? Valor(*c.centavos) : Celula{});
        std::map<std::string, std::int64_t> porCfop;
        for (const ItemCupom& item : c.itens) {
            // The per-document CFOP cells include every document shown, but the CFOP sheet totals
            // count only sales that were not cancelled. An item without centavos adds 0 yet still
            // counts as an item.
            porCfop[item.cfop] += item.centavos.value_or(0);
            if (venda && !cancelada[i]) {
                totalCfop[item.cfop] += item.centavos.value_or(0);
                ++itensCfop[item.cfop];
            }
        }
        for (const std::string& cfop : listaCfops) {
            const auto it = porCfop.find(cfop);
            row.push_back(it != porCfop.end() ? Valor(it->second) : Celula{});
        }
        docs.linhas.push_back(std::move(row));
    }
    out.push_back(std::move(docs));

    Tabela cfop;
    cfop.nome = "CFOP";
    cfop.cabecalho = {"CFOP", "Itens", "Valor"};
    std::int64_t total = 0;
    std::int64_t itens = 0;
    // The rows follow the map's ascending CFOP order, and the Total row sums the same figures.
    for (const auto& [codigo, valor] : totalCfop) {
        cfop.linhas.push_back({Texto(codigo), Inteiro(itensCfop[codigo]), Valor(valor)});
        total += valor;
        itens += itensCfop[codigo];
    }
    cfop.linhas.push_back({Texto("Total"), Inteiro(itens), Valor(total)});
    out.push_back(std::move(cfop));

    Tabela sat;
    sat.nome = "Sequência por SAT";
    sat.cabecalho = {"SAT",        "Primeiro", "Último",    "Cupons",           "Cancelamentos",
                     "Cancelados", "Valor",    "Faltantes", "Números faltantes"};
    for (const SequenciaSat& s : seq.sats) {
        std::string faixas;
        for (const FaixaFaltante& f : s.faixas) {
            // The length is tested before appending, so the last range added may carry the text
            // somewhat past 32000 before ", ..." closes it.
            if (faixas.size() > 32000) {  // a cell holds at most 32,767 characters
                faixas += ", ...";
                break;
            }
            faixas += (faixas.empty() ? "" : ", ") + FormatarFaixa(f);
        }
        sat.linhas.push_back({Texto(s.serie), NumeroCfe(s.primeiro), NumeroCfe(s.ultimo), Inteiro(s.cupons),
                              Inteiro(s.cancelamentos), Inteiro(s.cancelados), Valor(s.centavos),
                              Inteiro(s.faltantes), Texto(faixas)});
    }
    // The blank row separates the two blocks. titulos records the index of the next row, the
    // second header, which SalvarXlsx writes in bold and uses to end the autofilter.
    sat.linhas.emplace_back();
    sat.titulos.push_back(sat.linhas.size());
    sat.linhas.push_back({Texto("SAT"), Texto("Data"), Texto("Primeiro"), Texto("Último"), Texto("Cupons"),
                          Texto("Cancelados"), Texto("Valor")});
    for (const SequenciaSat& s : seq.sats) {
        for (const DiaSat& d : s.dias) {
            // A 10-character date is taken as dd/mm/aaaa and reordered to aaaammdd; any other
            // length passes unchanged, and Data turns it into text if it is not eight digits.
            std::string aaaammdd = d.data.size() == 10
                                       ? d.data.substr(6, 4) + d.data.substr(3, 2) + d.data.substr(0, 2)
                                       : d.data;
            sat.linhas.push_back({Texto(s.serie), Data(std::move(aaaammdd)), NumeroCfe(d.primeiro),
                                  NumeroCfe(d.ultimo), Inteiro(d.cupons), Inteiro(d.cancelados),
                                  Valor(d.centavos)});
        }
    }
    out.push_back(std::move(sat));

    // The verification sheet appears only when checks were passed in; a null pointer yields three
    // sheets.
    if (verificacao != nullptr) {
        Tabela v;
        v.nome = "Verificação";
        v.cabecalho = {"Arquivo", "SAT", "Número", "Problema"};
        for (const Problema& p : verificacao->problemas) {
            v.linhas.push_back({Texto(p.arquivo), Texto(p.serie), Texto(p.numero), Texto(p.descricao)});
        }
        out.push_back(std::move(v));
    }
    return out;
}

// Only sales are counted. A cancelled sale adds to cupons and cancelados but not to the value sold
// or to porCfop.
LinhaEmpresa LinhaDaEmpresa(const std::string& cnpj, const std::string& nome,
                            const std::vector<Cupom>& cupons, const Sequencias& seq,
                            const std::string& situacao) {
    LinhaEmpresa e;
    e.cnpj = cnpj;
    e.nome = nome;
    e.situacao = situacao;
    const std::vector<bool> cancelada = CasarCancelamentos(cupons).cancelada;
    for (std::size_t i = 0; i < cupons.size(); ++i) {
        const Cupom& c = cupons[i];
        if (c.tipo != TipoCupom::kVenda) {
            continue;
        }
        ++e.cupons;
        if (cancelada[i]) {
            ++e.cancelados;
            continue;
        }
        e.centavosVendidos += c.centavos.value_or(0);
        for (const ItemCupom& item : c.itens) {
            e.porCfop[item.cfop] += item.centavos.value_or(0);
        }
    }
    // sats is the number of SAT sequences, and faltantes is the sum of their missing counts.
    e.sats = static_cast<std::int64_t>(seq.sats.size());
    for (const SequenciaSat& s : seq.sats) {
        e.faltantes += s.faltantes;
    }
    return e;
}

Tabela TabelaEmpresas(const std::vector<LinhaEmpresa>& empresas) {
    // The union of all companies' CFOPs, in ascending order, gives every row the same columns; a
    // company without a CFOP gets an empty cell there.
    std::set<std::string> cfops;
    for (const LinhaEmpresa& e : empresas) {
        for (const auto& [cfop, valor] : e.porCfop) {
            cfops.insert(cfop);
        }
    }
    Tabela t;
    t.nome = "Empresas";
    t.cabecalho = {"CNPJ", "Nome", "Cupons", "Cancelados", "Valor vendido"};
    t.cabecalho.insert(t.cabecalho.end(), cfops.begin(), cfops.end());
    t.cabecalho.insert(t.cabecalho.end(), {"SATs", "Cupons faltantes", "Situação"});
    for (const LinhaEmpresa& e : empresas) {
        std::vector<Celula> row{Texto(e.cnpj), Texto(e.nome), Inteiro(e.cupons), Inteiro(e.cancelados),
                                Valor(e.centavosVendidos)};
        for (const std::string& cfop : cfops) {
            const auto it = e.porCfop.find(cfop);
            row.push_back(it != e.porCfop.end() ? Valor(it->second) : Celula{});
        }
        row.push_back(Inteiro(e.sats));
        row.push_back(Inteiro(e.faltantes));
        row.push_back(Texto(e.situacao));
        t.linhas.push_back(std::move(row));
    }
    return t;
}

void SalvarXlsx(const std::string& path, const std::vector<Tabela>& tabelas) {
    AsSummaryError([&] {
        WriteFileSafelyWith(platform::PathFromUtf8(path), "a planilha", [&](const std::string& temp) {
            lxw_workbook_options opcoes{};
            // In this mode libxlsxwriter writes each row once, in ascending row order, which the
            // loops below keep.
            opcoes.constant_memory = LXW_TRUE;  // rows go to disk as they are written
            lxw_workbook* wb = workbook_new_opt(temp.c_str(), &opcoes);
            if (wb == nullptr) {
                throw ResumoError("Não foi possível gravar a planilha em \"" + path +
                                  "\": erro ao criar o arquivo");
            }
            // The bold, bottom-bordered header format is reused for title rows inside the data.
            lxw_format* cabecalho = workbook_add_format(wb);
            format_set_bold(cabecalho);
            format_set_bottom(cabecalho, LXW_BORDER_THIN);
            lxw_format* valor = workbook_add_format(wb);
            format_set_num_format(valor, "#,##0.00");
            lxw_format* numero = workbook_add_format(wb);
            format_set_num_format(numero, "000000");
            lxw_format* inteiro = workbook_add_format(wb);
            format_set_num_format(inteiro, "0");
            lxw_format* data = workbook_add_format(wb);
            format_set_num_format(data, "dd/mm/yyyy");
            for (const Tabela& t : tabelas) {
                lxw_worksheet* ws = workbook_add_worksheet(wb, t.nome.c_str());
                if (ws == nullptr) {
                    workbook_close(wb);
                    throw ResumoError("Não foi possível gravar a planilha em \"" + path +
                                      "\": nome de aba inválido \"" + t.nome + "\"");
                }
                // Column widths come from the header and every cell before any row is written.
                // They are padded by 2 and clamped to the range 6 to 80: "Valor" (5) with
                // "1.234,57" (8) gives 10.
                std::size_t colunas = t.cabecalho.size();
                std::vector<std::size_t> larguras(colunas, 0);
                for (std::size_t c = 0; c < colunas; ++c) {
                    larguras[c] = Comprimento(t.cabecalho[c]);
                }
                for (const auto& row : t.linhas) {
                    // A row longer than the header widens the width list so its extra columns also
                    // get a width.
                    if (row.size() > larguras.size()) {
                        larguras.resize(row.size(), 0);
                    }
                    for (std::size_t c = 0; c < row.size(); ++c) {
                        larguras[c] = std::max(larguras[c], Largura(row[c]));
                    }
                }
                for (std::size_t c = 0; c < larguras.size(); ++c) {
                    const double w = static_cast<double>(std::clamp<std::size_t>(larguras[c] + 2, 6, 80));
                    worksheet_set_column(ws, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c), w,
                                         nullptr);
                }
                // Freezing below row 0 keeps the header visible while scrolling.
                worksheet_freeze_panes(ws, 1, 0);
                // The filter covers only the first block and skips its trailing blank rows. Data
                // row r is sheet row r + 1, so on the SAT sheet with two SATs the title sits at
                // index 3, the blank row at 2 is dropped, and the filter spans rows 0 to 2.
                const std::size_t fimTabela = t.titulos.empty() ? t.linhas.size() : t.titulos.front();
                std::size_t fimFiltro = fimTabela;
                while (fimFiltro > 0 && t.linhas[fimFiltro - 1].empty()) {
                    --fimFiltro;
                }
                if (colunas > 0) {
                    worksheet_autofilter(ws, 0, 0, static_cast<lxw_row_t>(fimFiltro),
                                         static_cast<lxw_col_t>(colunas - 1));
                }
                for (std::size_t c = 0; c < colunas; ++c) {
                    worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), t.cabecalho[c].c_str(),
                                           cabecalho);
                }
                for (std::size_t r = 0; r < t.linhas.size(); ++r) {
                    const auto linha = static_cast<lxw_row_t>(r + 1);
                    // A title row's text cells get the header format; its other cells are written
                    // as usual.
                    const bool titulo = std::find(t.titulos.begin(), t.titulos.end(), r) != t.titulos.end();
                    const auto& row = t.linhas[r];
                    for (std::size_t c = 0; c < row.size(); ++c) {
                        const auto col = static_cast<lxw_col_t>(c);
                        const Celula& cel = row[c];
                        lxw_error err = LXW_NO_ERROR;
                        switch (cel.tipo) {
                            case Celula::Tipo::kVazia:
                                break;
                            case Celula::Tipo::kTexto:
                                err = worksheet_write_string(ws, linha, col, cel.texto.c_str(),
                                                             titulo ? cabecalho : nullptr);
                                break;
                            case Celula::Tipo::kValor:
                                // Centavos become the displayed value here, for example 123457
                                // becomes 1234.57.
                                err = worksheet_write_number(
                                    ws, linha, col, static_cast<double>(cel.centavos) / 100.0, valor);
                                break;
                            case Celula::Tipo::kNumeroCfe:
                                err = worksheet_write_number(ws, linha, col, cel.numero, numero);
                                break;
                            case Celula::Tipo::kInteiro:
                                err = worksheet_write_number(ws, linha, col, cel.numero, inteiro);
                                break;
                            // Data() guaranteed eight digits, so the three substrings are year,
                            // month and day.
                            case Celula::Tipo::kData: {
                                lxw_datetime dt{};
                                dt.year = std::stoi(cel.texto.substr(0, 4));
                                dt.month = std::stoi(cel.texto.substr(4, 2));
                                dt.day = std::stoi(cel.texto.substr(6, 2));
                                err = worksheet_write_datetime(ws, linha, col, &dt, data);
                                break;
                            }
                        }
                        // The workbook is closed before throwing so its handle is released.
                        if (err != LXW_NO_ERROR) {
                            workbook_close(wb);
                            FalhaXlsx(path, err);
                        }
                    }
                }
            }
            const lxw_error err = workbook_close(wb);
            if (err != LXW_NO_ERROR) {
                FalhaXlsx(path, err);
            }
        });
    });
}

std::string TextoCsv(const Tabela& tabela) {
    // The UTF-8 byte-order mark is written first, then the fields are separated by ';' and the
    // lines end in CRLF. Title rows get no special treatment, and an empty row becomes an empty
    // line.
    std::string out = "\xEF\xBB\xBF";
    auto linha = [&out](const std::vector<std::string>& campos) {
        for (std::size_t i = 0; i < campos.size(); ++i) {
            if (i > 0) {
                out += ';';
            }
            out += CampoCsv(campos[i]);
        }
        out += "\r\n";
    };
    linha(tabela.cabecalho);
    for (const auto& row : tabela.linhas) {
        std::vector<std::string> campos;
        campos.reserve(row.size());
        for (const Celula& c : row) {
            campos.push_back(TextoDaCelula(c));
        }
        linha(campos);
    }
    return out;
}

// The whole CSV text is built in memory and then written in one call.
void SalvarCsv(const std::string& path, const Tabela& tabela) {
    AsSummaryError([&] { WriteFileSafely(platform::PathFromUtf8(path), TextoCsv(tabela), "a planilha"); });
}

}  // namespace kqz::summary
