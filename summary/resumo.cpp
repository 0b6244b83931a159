/*
 * Composes the fixed-width summary report as lines, from the document table and the item table.
 * ComporResumo walks the documents with the table cursor and uses SomarGrupo to total each run of
 * equal CFOP in the item view that follows the current document. It writes one block per document,
 * plus the missing numbers between that document and the next. It then clears the item filter to
 * total every CFOP, and last appends the sequence lines it gathered in a second list along the
 * way. Progresso feeds a ProgressSink throughout, and NumeroInteiro turns a document number that
 * is not a whole number into ResumoError.
 */
#include "summary/resumo.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include "summary/error.hpp"

namespace kqz::summary {

namespace {

constexpr std::string_view kSeparador =
    "+------------+------------+---------------+------+---------------+------------------------------+";
constexpr std::string_view kCabecalho =
    "| DATA       | NUMERO CFe |   VALOR TOTAL | CFOP | VALOR P/ CFOP | OBSERVACOES                  |";
constexpr std::string_view kFimLinhaFalta =
    " |  ** FALTA **  |      |               |                              |";
constexpr std::array<std::string_view, 3> kCabecalhoTotais{
    "+-----------------------+ ", "|    TOTAIS POR CFOP    |", "+-------+---------------+"};
constexpr std::string_view kSeparadorTotais = "+-------+---------------+";
constexpr std::string_view kFimTotais = "+-------+---------------+ ";
constexpr std::array<std::string_view, 5> kCabecalhoSequencia{"", "", "+---------------------------+",
                                                              "|    SEQUENCIA DE CUPONS    |",
                                                              "+------------+--------------+"};
constexpr std::string_view kFimSequencia = "+------------+--------------+";

// Used for the number and value columns, and L below for the CFOP and note columns; the two differ
// only in the mode text they pass to Espacar.
std::string R(std::string_view s, int w) {
    return Espacar(s, "D", w);
}
std::string L(std::string_view s, int w) {
    return Espacar(s, "E", w);
}

// Shortest fixed-point text of a counter (whole numbers print without decimals).
std::string Contador(double v) {
    std::array<char, 64> buf{};
    // With fixed format and no precision, to_chars writes the shortest text that reads back as the
    // same value, so 3.0 gives "3" and 12.5 gives "12.5".
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
    return std::string(buf.data(), res.ptr);
}

class Progresso {
  public:
    Progresso(ProgressSink& sink, double max) : sink_(sink), max_(max) {
        sink_.SetMax(max_);
        sink_.SetValue(0);
    }
    void Avancar() {
        ++value_;
        sink_.SetValue(value_);
        Mostrar();
    }
    // Refreshes the text and pumps the sink without moving the value, so CFOP sub-lines and total
    // lines also show progress.
    void Mostrar() {
        sink_.SetText(std::string(kPreparandoRelatorio) + Contador(value_) + "/" + Contador(max_));
        sink_.Pump();
    }

  private:
    ProgressSink& sink_;
    double max_;
    double value_ = 0;
};

// Sums the group of items of one CFOP from the cursor on; the cursor ends on
// the first item of the next group (or at the end).
void SomarGrupo(CfopTable& itens, std::string& cfop, double& total) {
    // At the end of the view the CFOP comes back empty and the total zero. Only consecutive items
    // with equal CFOP form a group, so a CFOP whose items are not adjacent in the view yields more
    // than one group.
    cfop = itens.Eof() ? std::string() : itens.Current().CFOP;
    total = 0.0;
    while (!itens.Eof() && itens.Current().CFOP == cfop) {
        total += itens.Current().ValTot;
        itens.Next();
    }
}

std::int64_t NumeroInteiro(const std::string& numdoc) {
    const std::optional<std::int64_t> n = LerInteiro(numdoc);
    if (!n) {
        throw ResumoError("CFe de número \"" + numdoc + "\": o número do documento não é um número inteiro");
    }
    return *n;
}

}  // namespace

std::optional<std::string> AvisoDeNumerosForaDaFaixa(const DoctoTable& doctos) {
    constexpr std::int64_t kMaiorNumero = 999999;
    std::size_t fora = 0;
    const std::string* primeiro = nullptr;
    for (const auto& [numero, row] : doctos.Rows()) {
        const std::optional<std::int64_t> n = LerInteiro(numero);
        // Numbers that do not parse are neither counted nor reported. The post-increment test lets
        // only the first out-of-range number met in Rows() order set primeiro; with only "0" and
        // "1000000" out of range, fora ends at 2.
        if (n && (*n < 1 || *n > kMaiorNumero) && fora++ == 0) {
            primeiro = &numero;
        }
    }
    if (fora == 0) {
        return std::nullopt;
    }
    return std::to_string(fora) +
           " CF-e com número fora de 1 a 999999 (não é número de cupom), o primeiro \"" + *primeiro + "\"";
}

std::vector<std::string> LinhasDeCabecalho(const std::string& cnpj, const std::string& nome) {
    return {"Empresa: " + cnpj + " - " + nome, ""};
}

void ComporResumo(SummaryTables& tables, std::vector<std::string>& memo2, const NumberFormat& format,
                  ProgressSink& progress) {
    DoctoTable& doctos = tables.memTable_Docto;
    CfopTable& itens = tables.memTable_CFOP;
    std::vector<std::string> memo3;

    doctos.First();  // narrows the items to the first document
    // Taken before the loop; with no documents, the first and last sequence lines carry an empty
    // number instead of reading Current().
    const bool vazia = doctos.RecordCount() == 0;
    // Only documents advance the value, so the value ends at the document count, below the maximum
    // whenever the first document has items.
    Progresso barra(progress,
                    static_cast<double>(doctos.RecordCount()) + 3.0 * static_cast<double>(itens.ViewCount()));

    memo3.push_back("| " + R(vazia ? std::string_view() : doctos.Current().CZ_NUMDOC, 9) +
                    " | Primeiro     |");
    memo2.emplace_back(kSeparador);
    memo2.emplace_back(kCabecalho);
    memo2.emplace_back(kSeparador);

    std::uint64_t faltas = 0;
    std::uint64_t naoListadas = 0;
    std::string cfop;
    double soma = 0.0;
    while (!doctos.Eof()) {
        barra.Avancar();
        const DoctoRow& doc = doctos.Current();
        const std::string valor = FormatarValor(doc.CZ_VALORCFE.value_or(0.0), format);

        // The cursor has narrowed the items to this document, so the first group gives the CFOP
        // and value of the main line; a document with no items gets an empty CFOP and a zero
        // value.
        SomarGrupo(itens, cfop, soma);
        memo2.push_back("| " + doc.CZ_DATA + " | " + R(doc.CZ_NUMDOC, 9) + " | " + R(valor, 12) + " | " +
                        L(cfop, 4) + "| " + R(FormatarValor(soma, format), 12) + " | " +
                        L(doc.CZ_OBSERV, 27) + " |");
        while (!itens.Eof()) {
            barra.Mostrar();
            SomarGrupo(itens, cfop, soma);
            memo2.push_back("|            | " + R("", 9) + " | " + R("", 12) + " | " + cfop + " | " +
                            R(FormatarValor(soma, format), 12) + " |");
        }
        memo2.emplace_back(kSeparador);

        // Gap rule: every number strictly between this one and the next (in
        // table order) is missing. Past the last row the next is this one.
        const std::int64_t atual = NumeroInteiro(doc.CZ_NUMDOC);
        // The current number must be read before Next, which moves both the cursor and the item
        // view to the next document for the next pass.
        doctos.Next();
        const std::int64_t proximo = NumeroInteiro(doctos.Current().CZ_NUMDOC);
        // An equal or lower next number, as with a duplicate or the last row, gives no gap. E.g.
        // 10 then 14 gives faltando 3, and 11, 12 and 13 go into both lists while the cap still
        // allows them.
        if (proximo > atual) {
            // The difference of two int64 fits in uint64 when proximo > atual.
            const std::uint64_t faltando =
                static_cast<std::uint64_t>(proximo) - static_cast<std::uint64_t>(atual) - 1;
            // Up to kMaxFaltas numbers are listed; beyond, they are only counted.
            const std::uint64_t listar = std::min(faltando, kMaxFaltas - faltas);
            faltas += listar;
            const std::uint64_t resto = faltando - listar;
            // Saturates at UINT64_MAX instead of wrapping.
            naoListadas = resto > UINT64_MAX - naoListadas ? UINT64_MAX : naoListadas + resto;
            // listar never exceeds proximo - atual - 1, so atual + listar stays below proximo and
            // the bound cannot overflow.
            for (std::int64_t k = atual + 1; k <= atual + static_cast<std::int64_t>(listar); ++k) {
                const std::string n = R(FormatarNumero(k), 9);
                memo2.push_back("|            | " + n + std::string(kFimLinhaFalta));
                memo3.push_back("| " + n + " | ***FALTA *** |");
            }
        }
    }
    // One line accounts for every number past the cap, and the sequence gets the same count.
    if (naoListadas > 0) {
        const std::string n = std::to_string(naoListadas);
        memo2.push_back("|            | " + L("** FALTAM MAIS " + n + " NUMEROS, NAO LISTADOS **", 79) +
                        " |");
        memo3.push_back("| " + R(n, 9) + " | NAO LISTADOS |");
    }
    // After the loop the cursor stands on the last row, which gives the last number.
    memo3.push_back("| " + R(vazia ? std::string_view() : doctos.Current().CZ_NUMDOC, 9) +
                    " | Ultimo       |");

    for (std::string_view linha : kCabecalhoTotais) {
        memo2.emplace_back(linha);
    }
    // Clearing the filter left by the document cursor makes the totals cover the items of all
    // documents, read again from the first.
    itens.ClearFilter();
    itens.First();
    double totalGeral = 0.0;
    while (!itens.Eof()) {
        barra.Mostrar();
        SomarGrupo(itens, cfop, soma);
        totalGeral += soma;
        memo2.push_back("|  " + cfop + " | " + R(FormatarValor(soma, format), 12) + " |");
    }

    memo2.emplace_back(kSeparadorTotais);
    memo2.push_back("|       | " + R(FormatarValor(totalGeral, format), 12) + " |");
    memo2.emplace_back(kFimTotais);
    for (std::string_view linha : kCabecalhoSequencia) {
        memo2.emplace_back(linha);
    }
    // The gathered sequence lines are moved rather than copied, and they come after the totals,
    // between their header and closing border.
    for (std::string& linha : memo3) {
        memo2.push_back(std::move(linha));
    }
    memo2.emplace_back(kFimSequencia);
}

}  // namespace kqz::summary
