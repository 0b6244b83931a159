#pragma once

// LerXml: reads one CF-e file (a sale or the cancellation of a sale) into the
// summary tables.
//
// A file whose root element is CFeCanc, or whose name (without folder and
// extension) contains "CFeC", is a cancellation: it adds its own document row,
// voids the first sale of the cancelled number read before it (total 0 and a
// note) and deletes that sale's items. Any other file is a sale: one item row
// per CFOP element and, when the document has a payment means (cMP), one
// document row.
//
// The facts come from the one reading of the file (summary/leitura.hpp, which
// says which rule serves which consumer): the rows follow the report's rule;
// XmlLido::cupom carries the facts in their place, which the per-SAT
// sequences, the spreadsheets and the checks use.
//
// Choices where a file is not a proper CF-e:
//   - an element without any child reads as the empty text (a number, date or
//     CFOP then is empty); an element whose first child is another element
//     reads as the empty text too;
//   - an item whose vItem is empty, missing (fewer vItem than CFOP) or not a
//     number is an error naming the file and the item;
//   - a number (nCFe) longer than 9 characters or a CFOP longer than 5 is an
//     error: the columns hold no more and a cut value would link the wrong rows.
//
// The SAT unit's serial (nserieSAT, by the same rule) goes to CZ_SERIAL and to
// the items' Serie; the rows stay linked by number alone.
//
// Errors raise ResumoError with a Portuguese message naming the file and what
// failed; rows posted before the error stay in the tables.

#include <string>

#include "summary/cupom.hpp"
#include "summary/leitura.hpp"
#include "summary/tables.hpp"

namespace kqz::summary {

// What LerXml found in a file besides the rows it posted.
struct XmlLido {
    bool vazio = false;         // empty file: nothing was read
    bool cancelamento = false;  // read as a cancellation
    std::string numero;         // nCFe
    std::string emitCnpj;       // emitter of the document (infCFe/emit)
    std::string emitXNome;
    std::string emitXFant;
    Cupom cupom;  // the facts the per-SAT sequences, spreadsheets and checks use
};

// Reads the file at `_sArquivo` and records it in `tables`. A file that is not
// a regular file or unreadable is an error naming it; an empty file adds no
// row (XmlLido::vazio), as an empty text does.
XmlLido LerXml(SummaryTables& tables, const std::string& _sArquivo);

// The same for a file whose exact content is already in memory (`texto`, the
// bytes written to `_sArquivo`): nothing is read from disk; `_sArquivo` gives
// the name that decides sale or cancellation and names the file in errors.
// The text is consumed (parsed in place).
XmlLido LerXml(SummaryTables& tables, const std::string& _sArquivo, std::string texto);

// Records a document already read (LerCupom) in `tables`, as LerXml does.
XmlLido PostarCupom(SummaryTables& tables, const std::string& _sArquivo, CupomLido lido);

}  // namespace kqz::summary
