/*
 * Posts one CF-e reading into the summary tables. Both LerXml overloads only obtain a CupomLido,
 * one from the file on disk and one from text already in memory, and hand it to PostarCupom, which
 * does all the posting. A sale appends one CFOP row per CFOP entry, plus one document row when a
 * payment means is present. A cancellation appends its own document row, zeroes and annotates the
 * sale it names if that sale is already in the document table, and deletes that number's CFOP
 * rows. Failures throw ResumoError through Falha; rows appended before the failure stay.
 */
#include "summary/ler_xml.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "summary/error.hpp"
#include "summary/numbers.hpp"

namespace kqz::summary {

namespace {

// Prefixes of CZ_OBSERV; the trailing blank separates the prefix from the document number appended
// after it.
constexpr std::string_view kCancelamentoDoCfe = "CANCELAMENTO DO CFE ";
constexpr std::string_view kCanceladoPeloDoCfe = "CANCELADO PELO DO CFE ";

// Every error message starts with the quoted file name, so a batch of files shows which one
// failed.
[[noreturn]] void Falha(const std::string& arquivo, const std::string& oque) {
    throw ResumoError("Arquivo \"" + arquivo + "\": " + oque);
}

// Quotes the value so an empty or blank-padded text is still visible in the message.
std::string Entre(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    out += s;
    out += '"';
    return out;
}

}  // namespace

XmlLido LerXml(SummaryTables& tables, const std::string& _sArquivo) {
    // An empty file reads as an empty text does: no row, no error (a stored
    // document without XML gives one; files are written whole or not at all).
    CupomLido lido = LerCupomDoArquivo(_sArquivo);
    return PostarCupom(tables, _sArquivo, std::move(lido));
}

XmlLido LerXml(SummaryTables& tables, const std::string& _sArquivo, std::string texto) {
    CupomLido lido = LerCupom(_sArquivo, std::move(texto));
    return PostarCupom(tables, _sArquivo, std::move(lido));
}

XmlLido PostarCupom(SummaryTables& tables, const std::string& _sArquivo, CupomLido cupomLido) {
    XmlLido lido;
    // An empty reading returns with only vazio set: the tables are untouched and numero and cupom
    // keep their defaults.
    if (cupomLido.vazio) {
        lido.vazio = true;
        return lido;
    }
    // The reference stays valid after the move below because resumo and cupom are separate members
    // of cupomLido.
    const FatosDoResumo& c = cupomLido.resumo;
    lido.cancelamento = c.cancelamento;
    lido.cupom = std::move(cupomLido.cupom);
    // Read from lido.cupom, which already holds the moved data; cupomLido.cupom is moved-from at
    // this point.
    lido.emitCnpj = lido.cupom.cnpj;
    lido.emitXNome = lido.cupom.nome;
    lido.emitXFant = lido.cupom.fantasia;
    const std::string& serial = c.nserieSAT;
    const std::string& numero = c.nCFe;
    lido.numero = numero;
    // The length is checked before either branch, so a cancellation is rejected too. Comprimento
    // counts code points, not bytes.
    if (Comprimento(numero) > kLarguraNumDoc) {
        Falha(_sArquivo,
              "nCFe " + Entre(numero) + " tem mais de " + std::to_string(kLarguraNumDoc) + " caracteres");
    }
    const std::string& data = c.data;
    const std::string& documentoCancelado = c.documentoCancelado;

    if (!lido.cancelamento) {
        // The index runs over the CFOP entries, so vItem entries beyond their count are ignored.
        // With 3 CFOP and 2 vItem, items 1 and 2 are appended before item 3 fails.
        for (std::size_t i = 0; i < c.cfop.size(); ++i) {
            const std::string item = "item " + std::to_string(i + 1);
            // A CFOP element with no text becomes "" and still yields a row.
            const std::string cfop(c.cfop[i].value_or(std::string()));
            if (Comprimento(cfop) > kLarguraCfop) {
                Falha(_sArquivo, item + ": CFOP " + Entre(cfop) + " tem mais de " +
                                     std::to_string(kLarguraCfop) + " caracteres");
            }
            if (i >= c.vItem.size()) {
                Falha(_sArquivo, item + ": falta o elemento vItem (há " + std::to_string(c.cfop.size()) +
                                     " CFOP e " + std::to_string(c.vItem.size()) + " vItem)");
            }
            if (!c.vItem[i].has_value()) {
                Falha(_sArquivo, item + ": vItem vazio");
            }
            // LerDecimal accepts surrounding blanks and "." as the point; a comma makes it fail.
            const std::optional<double> valor = LerDecimal(*c.vItem[i]);
            if (!valor) {
                Falha(_sArquivo, item + ": vItem " + Entre(*c.vItem[i]) + " não é um número válido");
            }
            CfopRow row;
            row.Numero = numero;
            row.Serie = serial;
            row.CFOP = cfop;
            row.ValTot = *valor;
            tables.memTable_CFOP.Append(std::move(row));
        }
        // A sale without a payment means posts only its item rows.
        if (c.tem_cMP) {
            DoctoRow row;
            row.CZ_NUMDOC = numero;
            row.CZ_SERIAL = serial;
            // An empty vCFe leaves CZ_VALORCFE at DoctoRow's default rather than failing.
            if (!c.vCFe.empty()) {
                const std::optional<double> total = LerDecimal(c.vCFe);
                if (!total) {
                    Falha(_sArquivo, "vCFe " + Entre(c.vCFe) + " não é um número válido");
                }
                row.CZ_VALORCFE = *total;
            }
            row.CZ_DATA = data;
            tables.memTable_Docto.Append(std::move(row));
        }
        return lido;
    }

    // The cancellation is recorded with value 0 and an observation naming the cancelled number.
    DoctoRow canc;
    canc.CZ_NUMDOC = numero;
    canc.CZ_SERIAL = serial;
    canc.CZ_VALORCFE = 0.0;
    canc.CZ_DATA = data;
    canc.CZ_OBSERV = std::string(kCancelamentoDoCfe) + documentoCancelado;
    tables.memTable_Docto.Append(std::move(canc));

    // The lookup uses the cancelled number. If that sale has not been posted yet, nothing is
    // changed, so file order decides whether the sale is voided.
    if (DoctoRow* venda = tables.memTable_Docto.FindFirst(documentoCancelado)) {
        venda->CZ_VALORCFE = 0.0;
        venda->CZ_OBSERV = std::string(kCanceladoPeloDoCfe) + numero;
    }
    tables.memTable_CFOP.DeleteNumero(documentoCancelado);
    return lido;
}

}  // namespace kqz::summary
