#pragma once

// Reading many coupon files on every core while their facts are used in file
// order: worker threads read each file once (LerCupomDoArquivo) and, when
// asked, check it there (VerificarLido, the signature included); the calling
// thread receives every file's reading in order, as a loop over the files
// would, and reports progress ("Lendo i/n").

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/progress.hpp"
#include "summary/leitura.hpp"
#include "summary/verificacao.hpp"

namespace kqz::summary {

struct OpcoesLeitura {
    bool verificar = false;   // check each document (VerificarLido)
    bool assinaturas = true;  // with `verificar`: the signature too
    unsigned threads = 0;     // 0: one per core
};

// The options of a reading that checks as `verificar` says, or does not
// check when it is null.
OpcoesLeitura OpcoesPara(const OpcoesVerificacao* verificar);

// Calls `usar(i, lido, verificado)` on the calling thread for i = 0, 1, ...
// in order; `verificado` is null unless `opcoes.verificar`. A file that
// cannot be read, or is no well-formed document, raises its error when its
// turn comes (the files before it have been used), as does an exception from
// `usar` or from `progress`; the workers stop before the call returns.
void LerEmOrdem(const std::vector<std::string>& files, const OpcoesLeitura& opcoes, ProgressSink& progress,
                const std::function<void(std::size_t, CupomLido&, DocumentoVerificado*)>& usar);

}  // namespace kqz::summary
