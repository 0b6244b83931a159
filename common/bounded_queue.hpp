#pragma once

// Items handed from one thread to another in order, with a bound on what
// waits in between: the one queue of the producer/consumer pairs of the
// client and the server.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace kqz {

// Holds at most `capacity` units: an item weighs 1 unless Push is told its
// weight (bytes, say). An item is let in while any room is left, so the
// queue may pass its capacity by one item, and a single item heavier than
// the whole capacity still goes through.
//
// Close: the producers are done; consumers take what is queued, then get
// nothing. Stop: either side gives up; both sides wake, Push refuses and Pop
// gets nothing, and the queued items are dropped.
template <class T>
class BoundedQueue {
  public:
    // What PopAllFor found.
    enum class Taken { kSome, kNoneYet, kEnded };

    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Waits for room, then queues `item`. False, and nothing queued, once
    // the queue was closed or stopped.
    bool Push(T item, std::size_t weight = 1) {
        std::unique_lock lock(mutex_);
        hasRoom_.wait(lock, [this] { return stopped_ || closed_ || used_ < capacity_; });
        if (stopped_ || closed_) {
            return false;
        }
        used_ += weight;
        items_.emplace_back(std::move(item), weight);
        lock.unlock();
        hasItems_.notify_all();
        return true;
    }

    // Waits for an item and takes it; nullopt once the queue is closed and
    // empty, or stopped.
    std::optional<T> Pop() {
        std::unique_lock lock(mutex_);
        hasItems_.wait(lock, [this] { return stopped_ || closed_ || !items_.empty(); });
        if (stopped_ || items_.empty()) {
            return std::nullopt;
        }
        auto [item, weight] = std::move(items_.front());
        items_.pop_front();
        used_ -= weight;
        lock.unlock();
        hasRoom_.notify_all();
        return std::move(item);
    }

    // Waits for an item, then takes every queued one (up to `most`) onto the
    // end of `out`: one wake-up for a batch. False, taking nothing, once the
    // queue is closed and empty, or stopped.
    bool PopAll(std::deque<T>& out, std::size_t most = static_cast<std::size_t>(-1)) {
        std::unique_lock lock(mutex_);
        hasItems_.wait(lock, [this] { return stopped_ || closed_ || !items_.empty(); });
        if (stopped_ || items_.empty()) {
            return false;
        }
        TakeLocked(out, most);
        lock.unlock();
        hasRoom_.notify_all();
        return true;
    }

    // As PopAll, waiting at most `timeout` for the first item (a loop that
    // must also attend to other work, such as a window's events): kNoneYet
    // when none came in time, kEnded once the queue is closed and empty, or
    // stopped.
    template <class Rep, class Period>
    Taken PopAllFor(std::deque<T>& out, std::chrono::duration<Rep, Period> timeout,
                    std::size_t most = static_cast<std::size_t>(-1)) {
        std::unique_lock lock(mutex_);
        if (!hasItems_.wait_for(lock, timeout, [this] { return stopped_ || closed_ || !items_.empty(); })) {
            return Taken::kNoneYet;
        }
        if (stopped_ || items_.empty()) {
            return Taken::kEnded;
        }
        TakeLocked(out, most);
        lock.unlock();
        hasRoom_.notify_all();
        return Taken::kSome;
    }

    void Close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        hasItems_.notify_all();
        hasRoom_.notify_all();
    }

    void Stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            items_.clear();
            used_ = 0;
        }
        hasItems_.notify_all();
        hasRoom_.notify_all();
    }

  private:
    void TakeLocked(std::deque<T>& out, std::size_t most) {
        for (std::size_t n = 0; n < most && !items_.empty(); ++n) {
            auto& [item, weight] = items_.front();
            used_ -= weight;
            out.push_back(std::move(item));
            items_.pop_front();
        }
    }

    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable hasItems_;
    std::condition_variable hasRoom_;
    std::deque<std::pair<T, std::size_t>> items_;
    std::size_t used_ = 0;
    bool closed_ = false;
    bool stopped_ = false;
};

}  // namespace kqz
