/*
 * Checks how contexts end: by Cancel, by a deadline or through a parent, and that the first error
 * stays. Deadline cases run on a ManualClock, so time moves only when the test advances it and the
 * boundary can be tested to the millisecond. Cases with a blocked thread wait for it to appear as
 * a sleeper before moving the clock. The final case cancels a root while other threads derive from
 * it.
 */
#include "foundation/concurrency/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "foundation/concurrency/manual_clock.h"

namespace concurrency {
namespace {

using std::chrono::milliseconds;

TEST(ContextTest, ErrorTexts) {
  EXPECT_EQ(cust_error::Error(Canceled).Text(), "context canceled");
  EXPECT_EQ(cust_error::Error(DeadlineExceeded).Text(), "context deadline exceeded");
  EXPECT_EQ(cust_error::Error(Canceled).Code(), 0);
  // Callers wrap the error and still recognise it.
  EXPECT_TRUE(cust_error::Is(cust_error::Error::Plain("read: stopped", Canceled), Canceled));
  EXPECT_FALSE(cust_error::Is(cust_error::Error(Canceled), DeadlineExceeded));
}

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  // Contextually converted to bool, so this checks that there is no deadline at all.
  EXPECT_FALSE(bg.Deadline());
  // Children of Background are independent of each other.
  Context a = Context::WithCancel(bg);
  Context b = Context::WithCancel(Context());
  // Children of Background are not linked to it or to each other, so this cancel has nowhere to
  // spread.
  a.Cancel();
  EXPECT_TRUE(a.Done());
  EXPECT_FALSE(b.Done());
}

TEST(ContextTest, CancelIsSeenByEveryCopyAndKeepsTheFirstError) {
  ManualClock clock;
  Context ctx = Context::WithTimeout(Context::Background(), milliseconds(100), &clock);
  Context copy = ctx;
  EXPECT_FALSE(copy.Done());
  ctx.Cancel();
  EXPECT_TRUE(copy.Err() == Canceled);
  clock.Advance(milliseconds(200));
  EXPECT_TRUE(copy.Err() == Canceled);  // the deadline passing later changes nothing
}

TEST(ContextTest, DeadlineOnTheManualClock) {
  ManualClock clock;
  Context ctx = Context::WithTimeout(Context::Background(), milliseconds(100), &clock);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_EQ(*ctx.Deadline(), clock.Now() + milliseconds(100));
  clock.Advance(milliseconds(99));
  EXPECT_FALSE(ctx.Done());
  // The clock now stands exactly at the deadline, which already counts as passed: CheckDeadline
  // lets the context run only while Now() is less than it.
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(ctx.Err() == DeadlineExceeded);
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  // The Err() calls above have recorded the expiry, so Finish returns without replacing it.
  ctx.Cancel();
  EXPECT_TRUE(ctx.Err() == DeadlineExceeded);
}

TEST(ContextTest, ParentEndsChildrenNeverTheOtherWay) {
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent);
  Context grandchild = Context::WithCancel(child);
  Context sibling = Context::WithCancel(parent);

  // Finish walks downwards only: it reaches the grandchild, but neither the parent nor the
  // sibling.
  child.Cancel();
  EXPECT_TRUE(grandchild.Err() == Canceled);
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  parent.Cancel();
  EXPECT_TRUE(sibling.Err() == Canceled);
  // A context made from an ended parent is ended from the start.
  EXPECT_TRUE(Context::WithCancel(parent).Err() == Canceled);
}

TEST(ContextTest, ParentDeadlineReachesChildren) {
  ManualClock clock;
  Context parent = Context::WithTimeout(Context::Background(), milliseconds(100), &clock);
  Context child = Context::WithCancel(parent);
  Context later = Context::WithTimeout(parent, milliseconds(500), &clock);
  Context sooner = Context::WithTimeout(parent, milliseconds(50), &clock);
  // Derive replaced the requested 500 ms with the parent's 100 ms, as both are on the same clock.
  EXPECT_EQ(later.Deadline(), parent.Deadline());  // the earlier deadline wins
  EXPECT_LT(*sooner.Deadline(), *parent.Deadline());

  clock.Advance(milliseconds(50));
  EXPECT_TRUE(sooner.Err() == DeadlineExceeded);
  EXPECT_FALSE(parent.Done());
  clock.Advance(milliseconds(50));
  // Asked first, before the parent itself noticed its deadline.
  EXPECT_TRUE(child.Err() == DeadlineExceeded);
  // Each child carries a copy of the parent's deadline and clock, so it can find its own end
  // without the parent being asked.
  EXPECT_TRUE(later.Err() == DeadlineExceeded);
  EXPECT_TRUE(parent.Err() == DeadlineExceeded);
}

TEST(ContextTest, WaitReturnsOnCancel) {
  Context ctx = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(ctx);
  std::thread t([&] { child.Wait(); });
  // The cancel may come before or after the thread blocks. Wait tests the error under the mutex
  // that Finish holds while setting it, so no wake-up is lost in either order.
  ctx.Cancel();
  t.join();
  EXPECT_TRUE(child.Err() == Canceled);
}

TEST(ContextTest, WaitReturnsAtTheDeadline) {
  ManualClock clock;
  Context ctx = Context::WithTimeout(Context::Background(), milliseconds(100), &clock);
  std::thread t([&] { ctx.Wait(); });
  // The deadline was fixed when the context was made, so the result does not depend on this line;
  // it makes sure that a thread already blocked is the one woken.
  clock.WaitForSleepers(1);
  clock.Advance(milliseconds(100));
  t.join();
  EXPECT_TRUE(ctx.Err() == DeadlineExceeded);
}

TEST(ContextTest, WaitForEndsAtItsOwnTimeOrTheContexts) {
  ManualClock clock;
  Context ctx = Context::WithTimeout(Context::Background(), milliseconds(300), &clock);
  // Starts as true, so the false expected below must have come from WaitFor.
  bool ended = true;
  std::thread t([&] { ended = ctx.WaitFor(milliseconds(100)); });
  // WaitFor adds its 100 ms to the time it reads on its own thread. Had the clock moved first, it
  // would wait until 200 ms, and the join would hang.
  clock.WaitForSleepers(1);
  clock.Advance(milliseconds(100));
  t.join();
  EXPECT_FALSE(ended);
  EXPECT_FALSE(ctx.Done());

  // A wait longer than the deadline ends with the context.
  std::thread u([&] { ended = ctx.WaitFor(milliseconds(1000)); });
  clock.WaitForSleepers(1);
  // Brings the clock to 300 ms, the context's deadline, long before the wait's own end at 100 +
  // 1000 = 1100 ms.
  clock.Advance(milliseconds(200));
  u.join();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(ctx.Err() == DeadlineExceeded);

  Context cancelled = Context::WithCancel(Context::Background());
  // This context runs on the real clock, so without the cancel the join would take an hour.
  std::thread v([&] { ended = cancelled.WaitFor(std::chrono::hours(1)); });
  cancelled.Cancel();
  v.join();
  EXPECT_TRUE(ended);
}

TEST(ContextTest, ConcurrentCancelWhileChildrenComeAndGo) {
  for (int round = 0; round < 20; ++round) {
    Context root = Context::WithCancel(Context::Background());
    std::vector<std::thread> makers;
    // These start as Background contexts, which do not end, so a slot left unfilled would fail the
    // last check.
    std::vector<Context> kept(4);
    for (int i = 0; i < 4; ++i) {
      makers.emplace_back([&, i] {
        for (int j = 0; j < 200; ++j) {
          Context c = Context::WithCancel(root);
          Context g = Context::WithCancel(c);
          if (j % 3 == 0) c.Cancel();
          (void)g.Done();
          // 100 % 3 is 1, so this `c` was not cancelled by its maker and `g` can end only through
          // the root. `c` itself goes out of scope, but `g` holds its state, which keeps the path
          // from the root intact.
          if (j == 100) kept[i] = g;
        }
      });
    }
    // Runs while the makers may still be deriving: a child is either in the map when Finish
    // collects it, or is made later and copies the error from its ended parent.
    root.Cancel();
    for (auto& t : makers) t.join();
    for (const Context& g : kept) EXPECT_TRUE(g.Done());
  }
}

}  // namespace
}  // namespace concurrency
