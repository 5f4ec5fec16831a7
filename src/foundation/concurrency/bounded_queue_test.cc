/*
 * Exercises BoundedQueue on one thread for order, capacity and closing, then with several threads
 * for blocking, hand-off and wake-up. The main thread gives the others a chance to block by
 * yielding, or waits for a visible sign of it: a TryPush that succeeds or a sleeper on the
 * ManualClock. Plain variables written by a thread are read only after its join. The last case
 * sends 2000 numbers through queues of three capacities and checks their count and sum.
 */
#include "foundation/concurrency/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "foundation/concurrency/manual_clock.h"
#include "foundation/concurrency/wait_for_test.h"

namespace concurrency {
namespace {

using std::chrono::milliseconds;

// Gives a wrongly non-blocking call the chance to show itself; a correct one
// passes however the threads are scheduled.
void LetOthersRun() {
  for (int i = 0; i < 2000; ++i) std::this_thread::yield();
}

TEST(BoundedQueueTest, KeepsOrderAndCapacity) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.Push(2));
  // Both places are taken, so the room is 2 - 2 = 0; the TryPop below frees a place for the 3.
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_TRUE(q.TryPush(3));
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 3);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BoundedQueueTest, CloseDrainsThenEnds) {
  BoundedQueue<int> q(4);
  ASSERT_TRUE(q.Push(1));
  ASSERT_TRUE(q.Push(2));
  q.Close();
  EXPECT_FALSE(q.Push(3));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_EQ(q.PopFor(milliseconds(1)), std::nullopt);
}

TEST(BoundedQueueTest, FailedPushLeavesTheItemWithTheCaller) {
  for (size_t capacity : {0u, 1u}) {
    SCOPED_TRACE(capacity);
    BoundedQueue<std::unique_ptr<int>> q(capacity);
    if (capacity == 1) {
      ASSERT_TRUE(q.Push(std::make_unique<int>(0)));
    }
    auto item = std::make_unique<int>(7);
    // std::move is only a cast here: the queue takes the pointer by reference and moves from it
    // after its checks pass, so the same item can be offered again below.
    EXPECT_FALSE(q.TryPush(std::move(item)));  // full, or no popper waiting
    ASSERT_NE(item, nullptr);
    q.Close();
    EXPECT_FALSE(q.Push(std::move(item)));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(*item, 7);
  }
}

TEST(BoundedQueueTest, CloseWakesEveryWaiter) {
  BoundedQueue<int> empty(1);
  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.Push(0));
  BoundedQueue<std::unique_ptr<int>> handoff(0);
  std::atomic<int> popped_nothing{0}, push_failed{0};
  std::unique_ptr<int> kept = std::make_unique<int>(5);

  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] { popped_nothing += !empty.Pop().has_value(); });
  }
  waiters.emplace_back([&] { push_failed += !full.Push(1); });
  waiters.emplace_back([&] { push_failed += !handoff.Push(std::move(kept)); });
  // A waiter that starts after the close gives the same results, but then no wake-up is tested;
  // the yields make it likely that all five block first.
  LetOthersRun();
  empty.Close();
  full.Close();
  handoff.Close();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(popped_nothing, 3);
  EXPECT_EQ(push_failed, 2);
  ASSERT_NE(kept, nullptr);  // the hand-off that never happened kept its item
  EXPECT_EQ(full.Pop(), 0);  // what was queued before the close is still there
}

TEST(BoundedQueueTest, UnbufferedPushCompletesOnlyWhenTaken) {
  BoundedQueue<int> q(0);
  std::atomic<bool> pushed{false};
  std::thread pusher([&] {
    EXPECT_TRUE(q.Push(42));
    pushed = true;
  });
  LetOthersRun();
  EXPECT_FALSE(pushed);
  // The blocked pusher is held in pushers_, not in items_.
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_EQ(q.Pop(), 42);
  // Pop can return before the pusher's thread sets the flag, so the join must come before the
  // check.
  pusher.join();
  EXPECT_TRUE(pushed);
}

TEST(BoundedQueueTest, UnbufferedTryPushNeedsAWaitingPopper) {
  BoundedQueue<int> q(0);
  EXPECT_FALSE(q.TryPush(1));
  std::optional<int> got;
  std::thread popper([&] { got = q.Pop(); });
  // Once Pop has counted itself as waiting, 1 > 0 + 0 gives TryPush one place. If that does not
  // happen in time, the close lets Pop return, so the join cannot hang.
  if (!concurrency::testing::WaitFor([&] { return q.TryPush(2); }, "a waiting popper")) q.Close();
  popper.join();
  EXPECT_EQ(got, 2);
}

TEST(BoundedQueueTest, PopForGivesUpOnTheClock) {
  ManualClock clock;
  BoundedQueue<int> q(1);
  std::optional<int> got = 0;
  std::thread t([&] { got = q.PopFor(milliseconds(100), &clock); });
  // PopFor works out its end from Now() on its own thread. If the clock moved first, the end would
  // be 200 ms with the clock standing at 100, and the join would hang.
  clock.WaitForSleepers(1);
  clock.Advance(milliseconds(100));
  t.join();
  EXPECT_EQ(got, std::nullopt);

  std::thread u([&] { got = q.PopFor(milliseconds(100), &clock); });
  clock.WaitForSleepers(1);
  // The clock stands still in this half, so only the push can end the wait.
  ASSERT_TRUE(q.Push(9));
  u.join();
  EXPECT_EQ(got, 9);
}

TEST(BoundedQueueTest, EveryItemArrivesOnce) {
  for (size_t capacity : {0u, 1u, 8u}) {
    SCOPED_TRACE(capacity);
    constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 500;
    BoundedQueue<int> q(capacity);
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> producers, consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&] {
        // The condition asks whether there is a value, not what it is, so the item 0 does not end
        // the loop.
        while (auto v = q.Pop()) {
          sum += *v;
          ++count;
        }
      });
    }
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(q.Push(p * kPerProducer + i));
      });
    }
    for (auto& t : producers) t.join();
    // Closing only after the producers are joined means no Push is refused.
    q.Close();
    for (auto& t : consumers) t.join();
    const int n = kProducers * kPerProducer;
    EXPECT_EQ(count, n);
    // The producers' ranges do not overlap and together give 0 to 1999, so the sum is 2000 * 1999
    // / 2 = 1999000.
    EXPECT_EQ(sum, static_cast<long>(n) * (n - 1) / 2);
  }
}

}  // namespace
}  // namespace concurrency
