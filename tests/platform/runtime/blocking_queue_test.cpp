/*
 * Runs a bounded queue between threads and checks item order, the capacity bound and what closing
 * or aborting does to items and to waiting threads. Items enter through push or tryPush and leave
 * through pop or tryPop; an empty optional from pop means that nothing more will come, which is
 * what ends the draining loops. Threads are joined before the plain locals they wrote are read.
 */
#include "platform/runtime/blocking_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using runtime::BlockingQueue;

TEST(BlockingQueue, ItemsArriveInOrderThroughABoundedQueue) {
  BlockingQueue<int> q(2);
  // The producer alone writes this, so the separate load and store in the max below cannot lose an
  // update.
  std::atomic<int> mostQueued{0};
  std::thread producer([&] {
    for (int i = 0; i < 10000; ++i) {
      ASSERT_TRUE(q.push(i));
      mostQueued = std::max(mostQueued.load(), static_cast<int>(q.size()));
    }
    // Without this the consumer loop would wait in pop after the last item.
    q.close();
  });
  std::vector<int> got;
  while (auto i = q.pop()) got.push_back(*i);
  producer.join();
  ASSERT_EQ(got.size(), 10000u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(got[i], i);
  EXPECT_LE(mostQueued.load(), 2);
}

TEST(BlockingQueue, CloseDrainsAndAbortDrops) {
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "abort" : "close");
    BlockingQueue<std::string> q;
    ASSERT_TRUE(q.push("a"));
    ASSERT_TRUE(q.push("b"));
    abort ? q.abort() : q.close();
    EXPECT_TRUE(q.ended());
    EXPECT_FALSE(q.push("c"));
    std::string late = "d";
    EXPECT_FALSE(q.tryPush(late));
    EXPECT_EQ(late, "d") << "a refused item is left to the caller";
    std::vector<std::string> got;
    while (auto s = q.pop()) got.push_back(*s);
    const std::vector<std::string> want = abort ? std::vector<std::string>() : std::vector<std::string>{"a", "b"};
    EXPECT_EQ(got, want);
  }
}

TEST(BlockingQueue, TryPushAndTryPopNeverWait) {
  BlockingQueue<int> q(1);
  EXPECT_FALSE(q.tryPop());
  int one = 1, two = 2;
  EXPECT_TRUE(q.tryPush(one));
  EXPECT_FALSE(q.tryPush(two)) << "full";
  EXPECT_EQ(q.tryPop(), 1);
  EXPECT_FALSE(q.tryPop());
}

// Ending the queue releases waiters on both sides: a consumer on an empty
// queue and a producer on a full one.
TEST(BlockingQueue, EndingReleasesWaitersOnBothSides) {
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "abort" : "close");
    BlockingQueue<int> empty, full(1);
    ASSERT_TRUE(full.push(0));
    // Starts with a value, so that only the result of pop can empty it.
    std::optional<int> popped = 7;
    bool pushed = true;
    std::thread consumer([&] { popped = empty.pop(); });
    std::thread producer([&] { pushed = full.push(1); });
    // Either thread may not have reached its wait yet; the outcome must be the same, since pop and
    // push also fail on a queue that has already ended.
    abort ? (empty.abort(), full.abort()) : (empty.close(), full.close());
    consumer.join();
    producer.join();
    EXPECT_FALSE(popped);
    EXPECT_FALSE(pushed);
  }
}

}  // namespace
