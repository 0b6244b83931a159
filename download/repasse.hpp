#pragma once

// Rows of an answer received on one thread, taken by a visitor on another:
// the window receives off its own thread and writes and paints on it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "cloud/remote_query.hpp"
#include "download/remote.hpp"

namespace kqz::download {

class RepasseAoChegar final : public cloud::EarlyRows {
  public:
    explicit RepasseAoChegar(cloud::EarlyRows& destino) : destino_(destino) {}

    // The receiving thread's side: each call waits while many rows are
    // still to be taken. Once the taking side stopped on an error, they
    // throw, which ends the transfer. After Terminar they go straight to
    // the destination, on the calling thread.
    void Announced(std::uint64_t rows) override;
    void OnTable(const codec::Dataset& header) override;
    void OnRow(codec::Row& row) override;
    void OnEnd(const codec::Dataset& header) override;

    // Nothing more comes from the receiving thread.
    void Terminar();

    // The taking side: hands what is queued to the destination, waiting up
    // to `espera` for something. False once Terminar was called and all was
    // handed over. What the destination throws stops the repasse (and is
    // the destination's to report).
    bool Entregar(std::chrono::milliseconds espera);

  private:
    struct Evento {
        enum Tipo { kAnuncio, kTabela, kLinha, kFim } tipo;
        std::uint64_t linhas = 0;
        codec::Dataset cabecalho;
        codec::Row linha;
    };
    static constexpr std::size_t kMaxFila = 256;

    void Por(Evento&& e);
    static void Dar(cloud::EarlyRows& destino, Evento& e);

    cloud::EarlyRows& destino_;
    std::mutex mutex_;
    std::condition_variable mudou_;
    std::deque<Evento> fila_;
    bool terminado_ = false;
    bool parado_ = false;  // the destination threw
};

// The answer with the repasse its rows still go to (the last ones are handed
// over when it is confirmed, on the taking thread): kept alive together.
std::unique_ptr<RespostaGrande> ComRepasse(std::unique_ptr<RespostaGrande> resposta,
                                           std::unique_ptr<RepasseAoChegar> repasse);

}  // namespace kqz::download
