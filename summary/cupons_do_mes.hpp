#pragma once

// The coupons' facts of files already on disk, read as the summary reads them.

#include <string>
#include <vector>

#include "common/progress.hpp"
#include "summary/cupom.hpp"
#include "summary/verificacao.hpp"

namespace kqz::summary {

// Reads every file once, on every core, and keeps the facts of every coupon,
// in file order; empty files are left out. A file the report could not take
// (LerXml's errors) fails the reading (ResumoError naming the file).
std::vector<Cupom> LerCupons(const std::vector<std::string>& files);

// The same, calling `progress`.Pump() after every file ("Lendo i/n"); an
// exception from the progress ends the reading.
std::vector<Cupom> LerCupons(const std::vector<std::string>& files, ProgressSink& progress);

// The coupons and their checks (as VerificarArquivos makes them) from the
// same reading of each file.
struct CuponsDoMes {
    std::vector<Cupom> cupons;
    Verificacao verificacao;
};
CuponsDoMes LerEVerificarCupons(const std::vector<std::string>& files, const OpcoesVerificacao& opcoes,
                                ProgressSink& progress);

}  // namespace kqz::summary
