#pragma once

// Rows of an answer received on one thread, taken by a visitor on another:
// the window receives off its own thread and writes and paints on it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "cloud/remote_query.hpp"
#include "common/bounded_queue.hpp"
#include "download/remote.hpp"

namespace kqz::download {

class RowRelay final : public cloud::EarlyRows {
  public:
    explicit RowRelay(cloud::EarlyRows& target) : target_(target) {}

    // The receiving thread's side: each call waits while many rows are
    // still to be taken. Once the taking side stopped on an error, they
    // throw, which ends the transfer. After Finish they go straight to
    // the destination, on the calling thread.
    void Announced(std::uint64_t rows) override;
    void OnTable(const codec::Dataset& header) override;
    void OnRow(codec::Row& row) override;
    void OnEnd(const codec::Dataset& header) override;

    // Nothing more comes from the receiving thread.
    void Finish();

    // The taking side: hands what is queued to the destination, waiting up
    // to `wait` for something. False once Finish was called and all was
    // handed over. What the destination throws stops the relay (and is
    // the destination's to report).
    bool Deliver(std::chrono::milliseconds wait);

  private:
    struct Event {
        enum Kind { kAnnounced, kTable, kRow, kEnd } kind;
        std::uint64_t rows = 0;
        codec::Dataset header;
        codec::Row row;
    };
    static constexpr std::size_t kMaxQueued = 256;

    void Push(Event&& e);
    static void Hand(cloud::EarlyRows& target, Event& e);

    cloud::EarlyRows& target_;
    BoundedQueue<Event> queue_{kMaxQueued};
    std::atomic<bool> finished_{false};
    std::atomic<bool> failed_{false};  // the destination threw: what follows is dropped
};

// The answer with the relay its rows still go to (the last ones are handed
// over when it is confirmed, on the taking thread): kept alive together.
std::unique_ptr<RespostaGrande> WithRelay(std::unique_ptr<RespostaGrande> answer,
                                          std::unique_ptr<RowRelay> relay);

}  // namespace kqz::download
