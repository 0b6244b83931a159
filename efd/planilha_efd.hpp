#pragma once

// The month's EFD totals as a sheet of the month's workbook ("Planilha").

#include "efd/escrituracao.hpp"
#include "summary/planilha.hpp"

namespace kqz::efd {

// "EFD (bloco C)": the month per CST x CFOP x rate (VL_OPR, VL_BC_ICMS,
// VL_ICMS of the sales that stand) with its total, then, as a second table on
// the same sheet, the SAT units' days (first and last number, cancellations,
// value) with a total per unit and for the month.
summary::Tabela TabelaEfd(const Escrituracao& escrituracao);

}  // namespace kqz::efd
