#include "download/row_relay.hpp"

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
    std::unique_lock lock(mutex_);
    if (finished_ && queue_.empty()) {
        lock.unlock();
        Hand(target_, e);
        return;
    }
    changed_.wait(lock, [this] { return stopped_ || queue_.size() < kMaxQueued; });
    if (stopped_) {
        throw std::runtime_error("download interrompido");
    }
    queue_.push_back(std::move(e));
    lock.unlock();
    changed_.notify_all();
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
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    changed_.notify_all();
}

bool RowRelay::Deliver(std::chrono::milliseconds wait) {
    std::deque<Event> ready;
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, wait, [this] { return !queue_.empty() || finished_; });
        ready.swap(queue_);
        if (ready.empty()) {
            return !finished_;
        }
    }
    changed_.notify_all();
    for (Event& e : ready) {
        try {
            Hand(target_, e);
        } catch (...) {
            // The destination keeps its own failure; the receiving side stops.
            {
                std::lock_guard lock(mutex_);
                stopped_ = true;
                queue_.clear();
            }
            changed_.notify_all();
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
