#include "foundation/concurrency/group_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/concurrency/wait_for_test.h"

namespace concurrency {
namespace {

using cust_error::Error;
using testing::WaitFor;

// A flush that blocks until the test opens it, counting the ones that began.
class Gate {
 public:
  Error Flush(Error result) {
    std::unique_lock lk(mu_);
    ++begun_;
    cv_.wait(lk, [&] { return open_; });
    return result;
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Begun() {
    std::lock_guard lk(mu_);
    return begun_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int begun_ = 0;
};

TEST(GroupCommit, LoneCallersFlushEachTime) {
  GroupCommit g;
  int ran = 0;
  const GroupCommit::FlushFn count = [&] {
    ++ran;
    return Error();
  };
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(g.Run(count));
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(g.Flushes(), 3u);
  Error err = g.Run([] { return Error::Plain("sync: input/output error"); });
  EXPECT_EQ(err.Text(), "sync: input/output error");
}

// Callers that come while a flush runs are not covered by it: they wait for
// one more flush, which serves them all, and each round's result goes to its
// own callers only.
TEST(GroupCommit, ArrivalsDuringAFlushShareTheNextOne) {
  GroupCommit g;
  Gate first, second;
  Error first_result;
  std::thread lead(
      [&] { first_result = g.Run([&] { return first.Flush(Error::Plain("first failed")); }); });
  ASSERT_TRUE(WaitFor([&] { return first.Begun() == 1; }, "the first flush"));

  constexpr int kLate = 6;
  std::atomic<int> returned{0};
  std::vector<Error> late_results(kLate);
  std::vector<std::thread> late;
  for (int i = 0; i < kLate; ++i) {
    late.emplace_back([&, i] {
      late_results[i] = g.Run([&] { return second.Flush(Error()); });
      ++returned;
    });
  }
  ASSERT_TRUE(WaitFor([&] { return g.Waiting() == kLate; }, "the late callers to wait"));
  EXPECT_EQ(returned.load(), 0);
  first.Open();
  lead.join();
  EXPECT_EQ(first_result.Text(), "first failed");
  // The second round began only after the first ended, and runs once.
  ASSERT_TRUE(WaitFor([&] { return second.Begun() == 1; }, "the second flush"));
  EXPECT_EQ(returned.load(), 0) << "a late caller returned before a flush that began after it";
  second.Open();
  for (std::thread& t : late) t.join();
  EXPECT_EQ(second.Begun(), 1);
  EXPECT_EQ(g.Flushes(), 2u);
  for (const Error& e : late_results) EXPECT_FALSE(e) << e.Text();
}

}  // namespace
}  // namespace concurrency
