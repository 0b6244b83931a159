#include "common/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace kqz {
namespace {

// Whatever the threads' pace, the items come out in order and never more
// than the capacity wait in between.
TEST(BoundedQueue, KeepsOrderAndHoldsNoMoreThanItsCapacity) {
    for (const std::size_t capacity : {std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        BoundedQueue<int> queue(capacity);
        std::atomic<int> pushed{0};
        std::thread producer([&] {
            for (int i = 0; i < 5000; ++i) {
                if (!queue.Push(i)) {
                    ADD_FAILURE() << "refused " << i;
                    break;
                }
                pushed.store(i + 1);
            }
            queue.Close();
        });
        int popped = 0;
        int mostWaiting = 0;  // pushed and not yet taken, as the consumer sees it
        while (const auto item = queue.Pop()) {
            ASSERT_EQ(*item, popped);
            ++popped;
            mostWaiting = std::max(mostWaiting, pushed.load() - popped);
        }
        producer.join();
        EXPECT_EQ(popped, 5000);
        EXPECT_LE(mostWaiting, static_cast<int>(capacity));
    }
}

// Weighed items: one heavier than the capacity still passes alone; a batch
// takes what waits; after Close the rest comes out, then nothing, and Push
// refuses.
TEST(BoundedQueue, WeightsBatchesAndClose) {
    BoundedQueue<std::string> queue(10);
    ASSERT_TRUE(queue.Push("pesado", 25));
    EXPECT_EQ(queue.Pop().value_or(""), "pesado");
    ASSERT_TRUE(queue.Push("a", 4));
    ASSERT_TRUE(queue.Push("b", 4));
    ASSERT_TRUE(queue.Push("c", 4));  // room was left: may pass the capacity by one item
    std::deque<std::string> batch;
    ASSERT_TRUE(queue.PopAll(batch, 2));
    EXPECT_EQ(batch, (std::deque<std::string>{"a", "b"}));
    queue.Close();
    EXPECT_FALSE(queue.Push("d"));
    ASSERT_TRUE(queue.PopAll(batch));
    EXPECT_EQ(batch.back(), "c");
    EXPECT_FALSE(queue.Pop().has_value());
    EXPECT_FALSE(queue.PopAll(batch));
}

// A loop that attends to other work asks for what waits without blocking
// for long, and learns when nothing more will come.
TEST(BoundedQueue, TakesWhatWaitsWithinATimeOut) {
    using Taken = BoundedQueue<int>::Taken;
    BoundedQueue<int> queue(4);
    std::deque<int> got;
    EXPECT_EQ(queue.PopAllFor(got, std::chrono::milliseconds(0)), Taken::kNoneYet);
    ASSERT_TRUE(queue.Push(1));
    ASSERT_TRUE(queue.Push(2));
    EXPECT_EQ(queue.PopAllFor(got, std::chrono::seconds(10)), Taken::kSome);
    EXPECT_EQ(got, (std::deque<int>{1, 2}));
    ASSERT_TRUE(queue.Push(3));
    queue.Close();
    EXPECT_EQ(queue.PopAllFor(got, std::chrono::seconds(10)), Taken::kSome);
    EXPECT_EQ(queue.PopAllFor(got, std::chrono::seconds(10)), Taken::kEnded);
    EXPECT_EQ(got.back(), 3);
}

// Stop frees a producer waiting for room and a consumer waiting for an item,
// and drops what was queued.
TEST(BoundedQueue, StopWakesBothSides) {
    BoundedQueue<int> full(1);
    ASSERT_TRUE(full.Push(1));
    BoundedQueue<int> empty(1);
    bool pushed = true;
    bool popped = true;
    std::thread producer([&] { pushed = full.Push(2); });
    std::thread consumer([&] { popped = empty.Pop().has_value(); });
    full.Stop();
    empty.Stop();
    producer.join();
    consumer.join();
    EXPECT_FALSE(pushed);
    EXPECT_FALSE(popped);
    EXPECT_FALSE(full.Pop().has_value());
}

}  // namespace
}  // namespace kqz
