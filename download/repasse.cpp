/*
 * Passes the events of an answer arriving on one thread to a visitor on another. They go through a
 * queue of at most kMaxFila events, guarded by one mutex and condition variable. The receiving
 * side queues through Por and blocks while the queue is full; the taking side drains it with
 * Entregar. A destination that throws sets parado_, so the receiving side fails at its next event.
 */
#include "download/repasse.hpp"

#include <stdexcept>
#include <utility>

namespace kqz::download {

void RepasseAoChegar::Dar(cloud::EarlyRows& destino, Evento& e) {
    // Each event kind goes to the matching EarlyRows call, in the order the events were queued.
    switch (e.tipo) {
        case Evento::kAnuncio:
            destino.Announced(e.linhas);
            break;
        case Evento::kTabela:
            destino.OnTable(e.cabecalho);
            break;
        case Evento::kLinha:
            destino.OnRow(e.linha);
            break;
        case Evento::kFim:
            destino.OnEnd(e.cabecalho);
            break;
    }
}

void RepasseAoChegar::Por(Evento&& e) {
    std::unique_lock lock(mutex_);
    // Direct delivery starts only once the queue is empty, so events still queued are never
    // overtaken by later ones.
    if (terminado_ && fila_.empty()) {
        lock.unlock();
        Dar(destino_, e);
        return;
    }
    // Blocks while 256 events are queued; Entregar's swap or a stop wakes it.
    mudou_.wait(lock, [this] { return parado_ || fila_.size() < kMaxFila; });
    if (parado_) {
        throw std::runtime_error("download interrompido");
    }
    fila_.push_back(std::move(e));
    lock.unlock();
    mudou_.notify_all();
}

void RepasseAoChegar::Announced(std::uint64_t rows) {
    Por({Evento::kAnuncio, rows, {}, {}});
}

void RepasseAoChegar::OnTable(const codec::Dataset& header) {
    Por({Evento::kTabela, 0, header, {}});
}

void RepasseAoChegar::OnRow(codec::Row& row) {
    Por({Evento::kLinha, 0, {}, std::move(row)});
}

void RepasseAoChegar::OnEnd(const codec::Dataset& header) {
    Por({Evento::kFim, 0, header, {}});
}

void RepasseAoChegar::Terminar() {
    {
        std::lock_guard lock(mutex_);
        terminado_ = true;
    }
    mudou_.notify_all();
}

bool RepasseAoChegar::Entregar(std::chrono::milliseconds espera) {
    std::deque<Evento> prontos;
    {
        std::unique_lock lock(mutex_);
        mudou_.wait_for(lock, espera, [this] { return !fila_.empty() || terminado_; });
        // Swapping takes every queued event at once, so the destination is called without the lock
        // held and the receiving thread can keep queuing.
        prontos.swap(fila_);
        if (prontos.empty()) {
            // Nothing arrived within espera. True keeps the caller polling; false comes only after
            // Terminar, once everything was delivered.
            return !terminado_;
        }
    }
    mudou_.notify_all();
    for (Evento& e : prontos) {
        try {
            Dar(destino_, e);
        } catch (...) {
            // The destination keeps its own failure; the receiving side stops.
            {
                std::lock_guard lock(mutex_);
                // Clearing drops the undelivered rest, and the notify wakes a blocked Por so that
                // it throws.
                parado_ = true;
                fila_.clear();
            }
            mudou_.notify_all();
            return true;
        }
    }
    return true;
}

namespace {

class RespostaComRepasse final : public RespostaGrande {
  public:
    RespostaComRepasse(std::unique_ptr<RespostaGrande> resposta, std::unique_ptr<RepasseAoChegar> repasse)
        : repasse_(std::move(repasse)), resposta_(std::move(resposta)) {}
    void Ler(codec::AdbsVisitor& visitor) override { resposta_->Ler(visitor); }
    bool ConfirmarAntecipada() override { return resposta_->ConfirmarAntecipada(); }

  private:
    std::unique_ptr<RepasseAoChegar> repasse_;  // outlives the answer that hands rows to it
    std::unique_ptr<RespostaGrande> resposta_;
};

}  // namespace

std::unique_ptr<RespostaGrande> ComRepasse(std::unique_ptr<RespostaGrande> resposta,
                                           std::unique_ptr<RepasseAoChegar> repasse) {
    if (!resposta) {
        return nullptr;
    }
    return std::make_unique<RespostaComRepasse>(std::move(resposta), std::move(repasse));
}

}  // namespace kqz::download
