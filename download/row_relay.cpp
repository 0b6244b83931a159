#include "download/row_relay.hpp"

#include <deque>
#include <stdexcept>
#include <utility>

namespace kqz::download {

void RowRelay::Hand(cloud::EarlyRows& target, Event& e) {
    if (e.kind == Event::kAnnounced) {
        target.Announced(e.rows);
    } else if (e.kind == Event::kTable) {
        target.OnTable(e.header);
    } else if (e.kind == Event::kRow) {
        target.OnRow(e.row);
    } else {
        target.OnEnd(e.header);
    }
}

void RowRelay::Push(Event&& e) {
    // After the answer (its confirmation, on the taking thread): nothing is
    // queued any more, so the order holds.
    if (finished_) {
        Hand(target_, e);
        return;
    }
    if (failed_ || !queue_.Push(std::move(e))) {
        throw std::runtime_error("download interrompido");
    }
}

void RowRelay::Announced(std::uint64_t rows) {
    Push({Event::kAnnounced, rows, {}, {}});
}

void RowRelay::OnTable(const codec::Dataset& header) {
    Push({Event::kTable, 0, header, {}});
}

void RowRelay::OnRow(codec::Row& row) {
    Push({Event::kRow, 0, {}, std::move(row)});
}

void RowRelay::OnEnd(const codec::Dataset& header) {
    Push({Event::kEnd, 0, header, {}});
}

void RowRelay::Finish() {
    finished_ = true;
    queue_.Close();
}

bool RowRelay::Deliver(std::chrono::milliseconds wait) {
    std::deque<Event> ready;
    if (queue_.PopAllFor(ready, wait) == BoundedQueue<Event>::Taken::kEnded) {
        return false;
    }
    if (failed_) {
        return true;  // taken only to let the receiving side run to its end
    }
    for (Event& e : ready) {
        try {
            Hand(target_, e);
        } catch (...) {
            // The destination keeps its own failure; the receiving side stops
            // at its next row.
            failed_ = true;
            return true;
        }
    }
    return true;
}

namespace {

class AnswerWithRelay final : public RespostaGrande {
  public:
    AnswerWithRelay(std::unique_ptr<RespostaGrande> answer, std::unique_ptr<RowRelay> relay)
        : relay_(std::move(relay)), answer_(std::move(answer)) {}
    void Ler(codec::AdbsVisitor& visitor) override { answer_->Ler(visitor); }
    bool ConfirmarAntecipada() override { return answer_->ConfirmarAntecipada(); }

  private:
    std::unique_ptr<RowRelay> relay_;  // outlives the answer that hands rows to it
    std::unique_ptr<RespostaGrande> answer_;
};

}  // namespace

std::unique_ptr<RespostaGrande> WithRelay(std::unique_ptr<RespostaGrande> answer,
                                          std::unique_ptr<RowRelay> relay) {
    if (!answer) {
        return nullptr;
    }
    return std::make_unique<AnswerWithRelay>(std::move(answer), std::move(relay));
}

}  // namespace kqz::download
