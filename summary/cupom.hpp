#pragma once

// The facts of one CF-e in their place in the document (CFe|CFeCanc / infCFe /
// ide, emit, det, total, pgto), rather than by the report's "last element of a
// name anywhere" rule: what the per-SAT sequences, the spreadsheets, the EFD
// records, the checks and the server's import work with (the one reading of a
// file, summary/leitura.hpp, says which rule serves whom); and the 44-digit
// access key taken apart.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "summary/numbers.hpp"

namespace pugi {
class xml_document;
}

namespace kqz::summary {

enum class TipoCupom {
    kVenda,         // root CFe
    kCancelamento,  // root CFeCanc
    kDesconhecido,  // any other root
};

// Money is kept in whole cents, read from the document's own text, so that
// sums and the spreadsheets carry no binary noise.
// Amounts below are in cents as LerCentavos reads them: empty when the
// element is missing or not a number. Rates (pICMS) are read the same way, in
// hundredths of a percent point ("18.00" is 1800).
struct ItemCupom {
    std::string cfop;
    std::optional<std::int64_t> centavos;  // vItem
    std::string vItem;                     // prod/vItem as written
    std::string nItem;                     // det/@nItem
    std::optional<std::int64_t> vProd;     // det/prod/...
    std::optional<std::int64_t> vDesc;
    std::optional<std::int64_t> vOutro;
    std::optional<std::int64_t> vRatDesc;
    std::optional<std::int64_t> vRatAcr;
    // det/imposto/ICMS: the name of its one group (ICMS00, ICMS40, ICMSSN102,
    // ICMSSN900; empty when the item has none, as a service under ISSQN) and
    // the group's fields as written.
    std::string grupoIcms;
    std::string orig;
    std::string cst;    // normal regime's groups
    std::string csosn;  // Simples Nacional's groups
    std::string pICMS;
    std::optional<std::int64_t> aliquota;  // pICMS in hundredths
    std::optional<std::int64_t> vICMS;
    bool issqn = false;  // det/imposto/ISSQN present
};

// total/ICMSTot and total/DescAcrEntr of a sale, in cents.
struct TotaisCupom {
    std::optional<std::int64_t> vICMS;
    std::optional<std::int64_t> vProd;
    std::optional<std::int64_t> vDesc;
    std::optional<std::int64_t> vPIS;
    std::optional<std::int64_t> vCOFINS;
    std::optional<std::int64_t> vPISST;
    std::optional<std::int64_t> vCOFINSST;
    std::optional<std::int64_t> vOutro;
    std::optional<std::int64_t> vDescSubtot;
    std::optional<std::int64_t> vAcresSubtot;
};

struct Cupom {
    std::string arquivo;  // path the coupon was read from
    TipoCupom tipo = TipoCupom::kDesconhecido;
    std::string id;      // infCFe/@Id as written ("CFe" + 44 digits)
    std::string chCanc;  // infCFe/@chCanc of a cancellation, as written
    std::string cUF;     // ide/...
    std::string mod;
    std::string serie;   // ide/nserieSAT
    std::string numero;  // ide/nCFe
    std::string dEmi;    // ide/dEmi (the document's own date, yyyymmdd)
    std::string hEmi;    // ide/hEmi
    std::string cDV;
    std::string cnpj;  // emit/CNPJ
    std::string nome;  // emit/xNome
    std::string fantasia;
    std::string ie;                        // emit/IE
    std::string cRegTrib;                  // emit/cRegTrib: "1" Simples Nacional, "3" normal regime
    std::string dEmiVenda;                 // infCFe/dEmi of a cancellation: the cancelled sale's date
    std::string hEmiVenda;                 // infCFe/hEmi of a cancellation
    std::string vCFe;                      // total/vCFe as written
    std::optional<std::int64_t> centavos;  // vCFe in cents
    TotaisCupom totais;                    // of a sale
    bool temMeioPagamento = false;         // pgto/MP/cMP of a sale present
    std::vector<ItemCupom> itens;          // det of a sale, in document order
};

// The key without its "CFe" prefix (compared case-insensitively, as early
// devices wrote "Cfe"); the text itself when there is no prefix.
std::string_view SemPrefixoCFe(std::string_view id);

// Check digit of the first 43 digits of an access key: module 11, weights 2..9
// from the rightmost digit; 0 when the remainder is 0 or 1. -1 when the text
// is not 43 decimal digits.
int DigitoVerificadorChave(std::string_view digitos43);

// The fields of a 44-digit key (by position; no field is checked here).
struct ChaveAcesso {
    std::string_view cUF;     // digits 1-2
    std::string_view aamm;    // 3-6, year and month of issue
    std::string_view cnpj;    // 7-20, emitter
    std::string_view mod;     // 21-22, "59"
    std::string_view serie;   // 23-31, nserieSAT
    std::string_view numero;  // 32-37, nCFe
    std::string_view cNF;     // 38-43
    std::string_view cDV;     // 44
};

// nullopt when `chave` is not 44 decimal digits. The views point into `chave`.
std::optional<ChaveAcesso> DecomporChave(std::string_view chave);

// A CF-e decimal text ("1234.56", "10", "-0.5", blanks around it) in whole
// cents, exactly: a third decimal rounds half away from zero ("0.005" is 1).
// Nothing for a text that is no such number or beyond 10^15.
std::optional<std::int64_t> LerCentavos(std::string_view text);

// Cents in the money format ("###,##0.00" with `format`'s separators).
std::string FormatarCentavos(std::int64_t centavos, const NumberFormat& format);

// Reads the facts of a parsed CF-e.
Cupom ExtrairCupom(const pugi::xml_document& doc, const std::string& arquivo);

// "yyyymmdd" as "dd/mm/yyyy"; the text itself when it is not 8 digits.
std::string DataBr(std::string_view aaaammdd);

}  // namespace kqz::summary
