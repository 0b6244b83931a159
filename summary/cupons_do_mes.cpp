/*
 * Turns a list of coupon files into their Cupom facts, with their signature checks when asked,
 * through one shared routine. LerEmOrdem hands each file's reading to a callback. The callback
 * runs it through the report's own posting step, keeps the non-empty coupons and collects each
 * verified document. The checks are concluded only after every file has been read.
 */
#include "summary/cupons_do_mes.hpp"

#include "summary/leitura_em_ordem.hpp"
#include "summary/ler_xml.hpp"
#include "summary/tables.hpp"

namespace kqz::summary {

namespace {

// A null `verificar` means reading only: no verified documents are reserved, collected or
// concluded.
CuponsDoMes Ler(const std::vector<std::string>& files, const OpcoesVerificacao* verificar,
                ProgressSink& progress) {
    CuponsDoMes mes;
    mes.cupons.reserve(files.size());
    std::vector<DocumentoVerificado> verificados;
    if (verificar != nullptr) {
        verificados.reserve(files.size());
    }
    // Coupons and verified documents are appended in the order the callback is called.
    LerEmOrdem(files, OpcoesPara(verificar), progress,
               [&](std::size_t i, CupomLido& lido, DocumentoVerificado* verificado) {
                   // Fresh tables per file: only the facts are kept, and a file the
                   // report could not take fails here as it would there.
                   SummaryTables tables;
                   XmlLido xml = PostarCupom(tables, files[i], std::move(lido));
                   if (!xml.vazio) {
                       mes.cupons.push_back(std::move(xml.cupom));
                   }
                   if (verificado != nullptr) {
                       verificados.push_back(std::move(*verificado));
                   }
               });
    if (verificar != nullptr) {
        mes.verificacao = ConcluirVerificacao(files, std::move(verificados), *verificar);
    }
    return mes;
}

}  // namespace

std::vector<Cupom> LerCupons(const std::vector<std::string>& files) {
    NoProgress none;
    return LerCupons(files, none);
}

std::vector<Cupom> LerCupons(const std::vector<std::string>& files, ProgressSink& progress) {
    // Passing no options makes the verification part of the result empty, and only the coupons are
    // returned.
    return Ler(files, nullptr, progress).cupons;
}

CuponsDoMes LerEVerificarCupons(const std::vector<std::string>& files, const OpcoesVerificacao& opcoes,
                                ProgressSink& progress) {
    return Ler(files, &opcoes, progress);
}

}  // namespace kqz::summary
