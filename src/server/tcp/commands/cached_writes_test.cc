// Cached row writes: the error ring, the queue and its consumer, and the two
// commands, against a real catalogue.
#include "server/tcp/commands/cached_writes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"
#include "server/registry/registry_fixture_for_test.h"
#include "server/tcp/commands/row_writes_fixture_for_test.h"

namespace server::tcp::testing {
namespace {

// Flattens each entry to "number text", for example {0, "d"} to "0 d", so a whole ring can be
// compared with a list of strings.
std::vector<std::string> Names(const std::vector<ErrorInfoT>& v) {
  std::vector<std::string> out;
  for (const ErrorInfoT& e : v) out.push_back(std::to_string(e.Number) + " " + e.Name);
  return out;
}

// 1001 entries go into a ring of the default size, which holds 1000: e0 is pushed out and e1
// becomes the oldest. Get() also empties the ring, so the second call finds nothing.
TEST(ErrorRing, KeepsTheNewestOldestFirst) {
  StackT ring;
  for (int i = 0; i < 1001; ++i) ring.Add({i, "e" + std::to_string(i)});
  std::vector<ErrorInfoT> got = ring.Get();
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_EQ(got.front().Name, "e1");
  EXPECT_EQ(got.back().Name, "e1000");
  EXPECT_TRUE(ring.Get().empty());

  // After a fetch the ring starts where it stopped, wrapping over its end.
  StackT small(3);
  small.Add({1, "a"});
  small.Add({2, "b"});
  EXPECT_EQ(Names(small.Get()), (std::vector<std::string>{"1 a", "2 b"}));
  // Four entries for three slots: c is overwritten, and d, e and f come back in the order they
  // were added.
  for (const char* n : {"c", "d", "e", "f"}) small.Add({0, n});
  EXPECT_EQ(Names(small.Get()), (std::vector<std::string>{"0 d", "0 e", "0 f"}));
  // A ring that was full and then fetched must not hand out its old entries again beside the new
  // one.
  small.Add({0, "g"});
  EXPECT_EQ(Names(small.Get()), (std::vector<std::string>{"0 g"}));
}

using server_test::LogCapture;

class CachedWrites : public RowWritesFixture {
 protected:
  // The connection's own consumer runs from the start of each test. Tests that need batches to
  // stay queued hold the connection lock or build a separate queue.
  CachedWrites() { conn_->StartQueue(); }

  // Sends a batch with command 29 and returns its reply.
  Reply Send(const Batch& b) { return Run(HandleDataAddRowCache, b.r); }
  // Send() returns at the acknowledgement, so a test must call this before it looks at rows or
  // errors.
  void WaitWritten() { conn_->CacheQueue()->WaitIdle(); }
  // Fetches the errors through the command and renders them as "code text". The command empties
  // the ring, so a second call shows only what failed in between.
  std::vector<std::string> Fetch() {
    (void)HandleGetAddRowCacheErrors(*conn_);
    Reply r = ParseOne(conn_->TakeOut());
    EXPECT_EQ(r.Kind(), "data");
    brisklet::BriskletT rd = brisklet::NewReader(r.payload);
    std::vector<std::string> out;
    // An unreadable count becomes -1, and the loop is then skipped.
    const int64_t n = rd.GetInt().value_or(-1);
    for (int64_t i = 0; i < n; ++i) {
      auto code = rd.GetInt();
      auto text = rd.GetString();
      // After one unreadable field the reader's position means nothing, so the remaining entries
      // are not tried.
      if (!code || !text) {
        ADD_FAILURE() << "entry " << i << " unreadable";
        break;
      }
      out.push_back(std::to_string(*code) + " " + *text);
    }
    EXPECT_EQ(rd.Remaining(), 0u);
    return out;
  }
  // The expected form of a catalogued error in Fetch(): its code, a space, then its numbered text.
  static std::string Entry(const cust_error::ErrorEntry& e) {
    return std::to_string(e.code) + " " + Numbered(e);
  }
  // A batch record as the queue holds it.
  std::unique_ptr<CachePackT> Pack(const Batch& b) {
    auto p = std::make_unique<CachePackT>();
    p->Pack = b.r.bytes;
    // The bytes start at the base id, without the frame length that Framed() adds. One fixed row
    // thus gives 8 + 29 = 37.
    p->Len = static_cast<int32_t>(b.r.bytes.size());
    p->RemoteIp = "127.0.0.1:40000";
    // Sharing the session's ring lets Fetch() see the failures of batches that go through a queue
    // local to the test.
    p->Ring = conn_->ErrorStack();
    return p;
  }
};

TEST_F(CachedWrites, GoldenReplies) {
  Batch b;
  b.Fixed(kFixed, 1, 1);
  conn_->Feed(b.r.Framed());
  ASSERT_FALSE(HandleDataAddRowCache(*conn_));
  // Type byte 0, payload length 8, then an I64 of 37: the size of the batch, 8 bytes of base id
  // and one 29-byte row.
  EXPECT_EQ(conn_->TakeOut(), (std::vector<uint8_t>{0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 37}));
  WaitWritten();
  ASSERT_FALSE(HandleGetAddRowCacheErrors(*conn_));
  // The same framing around a count of 0, with no entries after it.
  EXPECT_EQ(conn_->TakeOut(), (std::vector<uint8_t>{0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(CachedWrites, AcknowledgedBeforeWritten) {
  {
    // The consumer writes under the connection lock: held here, the batch
    // can only wait.
    std::lock_guard l(conn_->ConnLock());
    // Send() returns while this thread holds the lock, so the handler has to answer without taking
    // ConnLock(); if it did take it, the test would hang here.
    EXPECT_EQ(Send(Batch().Fixed(kFixed, 1, 5)).Kind(), "data");
    EXPECT_TRUE(Rows(kFixed).empty());
  }
  WaitWritten();
  EXPECT_EQ(Rows(kFixed), (std::map<int64_t, std::vector<uint8_t>>{{1, Word(5)}}));
  EXPECT_TRUE(Fetch().empty());
}

TEST_F(CachedWrites, EachFailingRowIsEnteredAndTheRestWritten) {
  struct Case {
    const char* name;
    Batch batch;
    std::string entry;
  };
  // Each case puts its bad row between good rows at times 1 and 3, so row 3 shows that the batch
  // went on after the failure.
  const Case cases[] = {
      {"fixed value for a text series",
       Batch().Fixed(kFixed, 1, 1).Fixed(kBlob, 2, 2).Fixed(kFixed, 3, 3),
       Entry(cust_error::DataClassMissMatch)},
      {"text for a fixed series",
       Batch().Fixed(kFixed, 1, 1).Blob(kOther, 2, "ab").Fixed(kFixed, 3, 3),
       Entry(cust_error::DataClassMissMatch)},
      {"unknown series", Batch().Fixed(kFixed, 1, 1).Fixed(kMissing, 2, 2).Fixed(kFixed, 3, 3),
       "0 series id '99' not found"},
      {"reserved id",
       Batch().Fixed(kFixed, 1, 1).Fixed(core::EndReservedId, 2, 2).Fixed(kFixed, 3, 3),
       Entry(cust_error::SeriesInvalidId)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Send(c.batch).Kind(), "data") << c.name;
    WaitWritten();
    EXPECT_EQ(Times(kFixed), (std::vector<int64_t>{1, 3})) << c.name;
    // The fetch empties the ring and the delete below clears the rows, so the next case starts
    // from nothing.
    EXPECT_EQ(Fetch(), std::vector<std::string>{c.entry}) << c.name;
    (void)db_->DelRows(kFixed, INT64_MIN, INT64_MAX);
  }
  EXPECT_TRUE(Rows(kBlob).empty());
  EXPECT_TRUE(Rows(kOther).empty());
}

TEST_F(CachedWrites, RingKeepsTheLastThousandFailures) {
  Batch b;
  // Both ends are included: 1001 rows for series that do not exist, one more than the ring holds.
  // The failure of id 1000 is the one pushed out.
  for (int64_t id = 1000; id <= 2000; ++id) b.Fixed(id, id, 1);
  EXPECT_EQ(Send(b).Kind(), "data");
  WaitWritten();
  std::vector<std::string> got = Fetch();
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_EQ(got.front(), "0 series id '1001' not found");
  EXPECT_EQ(got.back(), "0 series id '2000' not found");
  EXPECT_TRUE(Fetch().empty());
}

TEST_F(CachedWrites, BrokenBatchKeepsTheRowsBeforeAndIsOnlyLogged) {
  LogCapture log;
  // The reply is still data: the damage is in the third record and comes to light only when the
  // consumer reaches it.
  EXPECT_EQ(Send(Batch().Fixed(kFixed, 1, 1).Fixed(kFixed, 2, 2).Fixed(kFixed, 3, 3).Cut(5)).Kind(),
            "data");
  WaitWritten();
  EXPECT_EQ(Times(kFixed), (std::vector<int64_t>{1, 2}));
  EXPECT_NE(log.Text().find("broken packet from 127.0.0.1:40000"), std::string::npos) << log.Text();
  EXPECT_TRUE(Fetch().empty());
}

TEST_F(CachedWrites, EmptyTextEndingTheBatchIsWritten) {
  // 25 bytes: the smallest record there is.
  EXPECT_EQ(Send(Batch().Fixed(kFixed, 1, 1).Blob(kBlob, 2, "")).Kind(), "data");
  WaitWritten();
  EXPECT_EQ(Times(kFixed), std::vector<int64_t>{1});
  EXPECT_EQ(Rows(kBlob), (std::map<int64_t, std::vector<uint8_t>>{{2, {}}}));
  EXPECT_TRUE(Fetch().empty());
}

TEST_F(CachedWrites, RefusedWhileTheClientCanBeAnswered) {
  struct Case {
    const char* name;
    std::vector<uint8_t> batch;
    std::string want;
  };
  // These are checked before anything is queued. The second case has 7 bytes where the base id
  // needs 8; the third is well formed but names base id 7, which is not bound.
  const Case cases[] = {
      {"empty", {}, "error: broken packet from 127.0.0.1:40000"},
      {"shorter than its base id",
       {0, 0, 0, 0, 0, 0, 1},
       "error: broken packet from 127.0.0.1:40000"},
      {"unbound id", Batch(7).Fixed(kFixed, 1, 1).r.bytes,
       "error: " + Numbered(cust_error::BaseIdNotFound)},
  };
  for (const Case& c : cases) {
    Req r;
    r.Raw(c.batch);
    EXPECT_EQ(Run(HandleDataAddRowCache, r).Kind(), c.want) << c.name;
  }
  ASSERT_FALSE(db_->Close());
  EXPECT_EQ(Send(Batch().Fixed(kFixed, 1, 1)).Kind(),
            "error: " + Numbered(cust_error::BaseNotOpened));
  // A refused batch leaves no trace: it is not queued, and its error goes to the client in the
  // reply instead of into the ring.
  EXPECT_TRUE(conn_->CacheQueue()->Empty());
  EXPECT_TRUE(Fetch().empty());
}

TEST_F(CachedWrites, QueuedBatchesOfAGoneBaseAreEnteredOncePerBatch) {
  LogCapture log;
  // Closed first: unbinding then releases the base.
  for (const char* how : {"closed", "unbound"}) {
    CacheQueueT q(*conn_, 10);  // not started: the batches wait
    for (int i = 0; i < 2; ++i) {
      auto p = Pack(Batch().Fixed(kFixed, 1, 1).Fixed(kFixed, 2, 2).Fixed(kFixed, 3, 3));
      ASSERT_TRUE(q.Push(p));
    }
    if (std::string(how) == "unbound") {
      ASSERT_FALSE(conn_->UnbindBase(kBaseId));
    } else {
      ASSERT_FALSE(db_->Close());
    }
    // The consumer starts only after the base is gone, so both batches meet the missing base when
    // they are taken from the queue.
    q.Start();
    q.CloseAndDrain();
    // Two batches of three rows give two entries, not six. The unbound pass reports BaseNotOpened
    // as well, whereas the command itself answers BaseIdNotFound for an unbound id.
    EXPECT_EQ(Fetch(), (std::vector<std::string>(2, Entry(cust_error::BaseNotOpened)))) << how;
  }
  // They were acknowledged: each lost batch is logged with its rows.
  const std::string line = "cached batch from 127.0.0.1:40000: 3 of 3 rows not written: " +
                           Numbered(cust_error::BaseNotOpened);
  size_t lines = 0;
  // Stepping one past each match keeps the search from finding it again. Two passes of two batches
  // make the 4 lines expected below.
  for (size_t at = 0; (at = log.Text().find(line, at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 4u) << log.Text();
}

// Batches of many runs of rows, so that a stop looked at between two runs
// would cut each of them.
Batch LongBatch(int64_t first, int64_t rows) {
  Batch b;
  // Times run from first to first + rows - 1, so batches starting at 1 + i * kRows meet without
  // overlapping: i = 1 covers 1001 to 2000.
  for (int64_t t = first; t < first + rows; ++t) b.Fixed(kFixed, t, t);
  return b;
}

TEST_F(CachedWrites, StopWritesEveryAcknowledgedBatchWhole) {
  constexpr int64_t kRows = 1000;
  {
    // The consumer waits on the connection lock with the first batch; the
    // others are queued. The stop comes before any row is written.
    std::lock_guard l(conn_->ConnLock());
    for (int64_t i = 0; i < 4; ++i) {
      EXPECT_EQ(Send(LongBatch(1 + i * kRows, kRows)).Kind(), "data");
    }
    // Set before the lock is released, so the consumer already sees the stop when it gets to its
    // first row.
    conn_->stop = true;
  }
  conn_->DrainQueue();
  EXPECT_EQ(Times(kFixed).size(), static_cast<size_t>(4 * kRows));

  // Queued while stopping and drained by a queue that never had a consumer.
  CacheQueueT q(*conn_);
  for (int64_t i = 4; i < 6; ++i) {
    auto p = Pack(LongBatch(1 + i * kRows, kRows));
    ASSERT_TRUE(q.Push(p));
  }
  // Start() was never called on this queue, so the close itself has to write both batches, times
  // 4001 to 6000.
  q.CloseAndDrain();
  const std::vector<int64_t> times = Times(kFixed);
  ASSERT_EQ(times.size(), static_cast<size_t>(6 * kRows));
  EXPECT_EQ(times.back(), 6 * kRows);
  EXPECT_TRUE(Fetch().empty());
}

TEST_F(CachedWrites, OnlyTheBatchsOwnBytesAreRead) {
  // A reused buffer longer than the batch it now holds.
  auto p = Pack(Batch().Fixed(kFixed, 1, 1).Fixed(kOther, 2, 2));
  // The buffer holds 8 + 2 * 29 = 66 bytes but Len admits 37, so the kOther row lies past the end
  // and must be ignored.
  p->Len = 8 + 29;
  CacheQueueT q(*conn_);
  ASSERT_TRUE(q.Push(p));
  q.CloseAndDrain();
  EXPECT_EQ(Times(kFixed), std::vector<int64_t>{1});
  EXPECT_TRUE(Rows(kOther).empty());

  // The same through the command, whose records come from the pool.
  EXPECT_EQ(Send(Batch().Fixed(kFixed, 3, 3).Fixed(kOther, 4, 4)).Kind(), "data");
  WaitWritten();
  // Removes the row at time 4 so that it can come back only if the shorter batch below reads stale
  // bytes left in a reused buffer.
  ASSERT_TRUE(db_->DelRows(kOther, INT64_MIN, INT64_MAX).ok());
  EXPECT_EQ(Send(Batch().Fixed(kFixed, 5, 5)).Kind(), "data");
  WaitWritten();
  EXPECT_EQ(Times(kFixed), (std::vector<int64_t>{1, 3, 5}));
  EXPECT_TRUE(Rows(kOther).empty());
  EXPECT_TRUE(Fetch().empty());
}

TEST_F(CachedWrites, DrainWritesWhatWasQueuedIntoTheSessionsRing) {
  // Taken before the drain, so the entries can be read directly from the ring once the queue is
  // closed.
  std::shared_ptr<StackT> ring = conn_->ErrorStack();
  {
    std::lock_guard l(conn_->ConnLock());
    for (int64_t t = 1; t <= 3; ++t) {
      EXPECT_EQ(Send(Batch().Fixed(kFixed, t, t).Fixed(kMissing, t, t)).Kind(), "data");
    }
  }
  conn_->DrainQueue();
  EXPECT_EQ(Times(kFixed), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(ring->Get().size(), 3u);

  // Once closed, a batch is still written, on the connection's own thread.
  EXPECT_EQ(Send(Batch().Fixed(kFixed, 4, 4)).Kind(), "data");
  // No WaitWritten() is needed here: the row is stored by the time the handler returns.
  EXPECT_EQ(Times(kFixed), (std::vector<int64_t>{1, 2, 3, 4}));
}

TEST_F(CachedWrites, ClosingWakesASenderWaitingForRoom) {
  CacheQueueT q(*conn_, 1);
  auto first = Pack(Batch().Fixed(kFixed, 1, 1));
  ASSERT_TRUE(q.Push(first));
  std::unique_ptr<CachePackT> second = Pack(Batch().Fixed(kFixed, 2, 2));
  // The outcome does not depend on timing: Push() either waits on the full queue until the close
  // wakes it or arrives after the close. Both return false, and the room made by draining must not
  // be given to this batch.
  std::thread sender([&] { EXPECT_FALSE(q.Push(second)); });
  q.CloseAndDrain();
  sender.join();
  EXPECT_NE(second, nullptr);  // refused, so still the sender's
  EXPECT_EQ(Times(kFixed), std::vector<int64_t>{1});
  EXPECT_FALSE(q.Push(second));
  q.Start();  // no consumer after the close
  q.CloseAndDrain();
  EXPECT_TRUE(q.Empty());
}

TEST_F(CachedWrites, QueueIsBoundedByBytesAndTakesAnOversizedBatchAlone) {
  // The queue is charged for a buffer's capacity, not its Len. At a capacity of 37 the budget is
  // 111 bytes, and a fourth batch would need 148.
  const size_t cost = Pack(Batch().Fixed(kFixed, 1, 1))->Pack.capacity();
  CacheQueueT q(*conn_, 200, 3 * cost);
  for (int64_t t = 1; t <= 3; ++t) {
    auto p = Pack(Batch().Fixed(kFixed, t, t));
    ASSERT_TRUE(q.Push(p));
  }
  // The fourth waits for room; nothing acknowledged is dropped.
  std::atomic<bool> pushed{false};
  std::unique_ptr<CachePackT> fourth = Pack(Batch().Fixed(kFixed, 4, 4));
  std::thread sender([&] {
    EXPECT_TRUE(q.Push(fourth));
    pushed = true;
  });
  // Gives a Push() that wrongly succeeds time to show itself. A slow thread can only hide such a
  // fault, not make the test fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(pushed.load());
  ASSERT_FALSE(q.Start());
  // Joined before WaitIdle(), because the queue could be idle for a moment before the fourth batch
  // is in it.
  sender.join();
  q.WaitIdle();
  EXPECT_EQ(Times(kFixed), (std::vector<int64_t>{1, 2, 3, 4}));

  CacheQueueT tiny(*conn_, 200, 1);
  auto big = Pack(Batch().Fixed(kFixed, 5, 5));
  EXPECT_TRUE(tiny.Push(big));  // the queue is empty: it goes in alone
  tiny.CloseAndDrain();
  EXPECT_EQ(Times(kFixed).size(), 5u);
}

// Tells when the consumer has looked up the binding of its first batch.
class HookedConn : public FakeConn {
 public:
  const DbPair* FindBinding(int64_t id) const override {
    // The exchange lets only the first call fulfil the promise; a second set_value() would throw.
    // The signal comes just before the base class's lookup, while the caller holds ConnLock().
    if (!told_.exchange(true)) entered_.set_value();
    return FakeConn::FindBinding(id);
  }
  std::future<void> Entered() { return entered_.get_future(); }

 private:
  // Both members are mutable because FindBinding() is const.
  mutable std::atomic<bool> told_{false};
  mutable std::promise<void> entered_;
};

TEST_F(CachedWrites, UnbindingWaitsForTheBatchBeingWritten) {
  auto conn = std::make_unique<HookedConn>();
  ASSERT_FALSE(conn->BindBase(kBaseId, "b"));
  conn->StartQueue();
  std::future<void> entered = conn->Entered();
  Batch b;
  for (int64_t t = 1; t <= 2000; ++t) b.Fixed(kFixed, t, t);
  conn->Feed(b.r.Framed());
  ASSERT_FALSE(HandleDataAddRowCache(*conn));
  // Without this wait the unbinding could come before the consumer reaches the batch, which would
  // then find no base.
  entered.wait();
  ASSERT_FALSE(conn->UnbindBase(kBaseId));
  // There is no WaitWritten() before the count: UnbindBase() returning is itself the proof that
  // all 2000 rows were stored.
  EXPECT_EQ(Times(kFixed).size(), 2000u);
  conn->DrainQueue();
  EXPECT_TRUE(conn->ErrorStack()->Get().empty());
}

}  // namespace
}  // namespace server::tcp::testing
