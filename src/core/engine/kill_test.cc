// A kill right after a write is acknowledged keeps every change it made
// outside the series' write block: the process dies with its memory (the
// block cache among it), while whatever it wrote is in the page cache. The
// instance is dropped without Close once the storage keeps every write made
// so far, and a new one opens on what the storage holds.
#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base_fs/crash_fs.h"
#include "core/engine/engine_fixture_for_test.h"
#include "core/engine/gated_fs_for_test.h"
#include "core/engine/row_chain_for_test.h"
#include "core/engine/sorvik.h"

namespace core {
namespace {

using testing::Chain;
using testing::RowAt;
using testing::EngineFixture;
using testing::Q;
using testing::SlotOf;

constexpr int64_t kId = 7;

struct Op {
  enum Kind { kBatch, kAdd, kDelete } kind;
  std::vector<int64_t> times;  // kDelete: from and to
  uint8_t q = 9;
};

using Stored = std::pair<std::array<uint8_t, 8>, QualityT>;

// The process dies: the storage keeps `keep` of its unsynced writes and the
// instance goes without Close. The caller reopens.
void Kill(EngineFixture& f, CrashFS& crash, int64_t keep) {
  EXPECT_FALSE(crash.Crash({keep, 0}));
  std::shared_ptr<Sorvik> dropped = f.db();
  f.base().ClearDb();
}

TEST(KillAfterAcknowledgement, ChangesOutsideTheWriteBlockAreOnTheStorage) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
  };
  // Stored first: {10..40} {50..80} and the write block {90}.
  const Case cases[] = {
      {"replacement in a full older block", {{Op::kBatch, {60}}}},
      {"replacements of every older row in one batch",
       {{Op::kBatch, {10, 20, 30, 40, 50, 60, 70, 80}}}},
      {"split of a full block, then rows on both sides replaced",
       {{Op::kBatch, {65, 60, 70, 65}, 3}}},
      {"new block between full blocks, replaced in the next batch",
       {{Op::kBatch, {45}, 3}, {Op::kBatch, {40, 45, 50}}}},
      {"row into an older block with room", {{Op::kAdd, {65}, 3}, {Op::kBatch, {55, 75}}}},
      {"new first block, then its neighbour replaced", {{Op::kBatch, {5, 10}}}},
      {"first block with room after a split, its rows replaced",
       {{Op::kBatch, {25}, 3}, {Op::kBatch, {10, 20, 25}}}},
      {"single-row writes", {{Op::kAdd, {65}, 3}, {Op::kAdd, {60, 65}}}},
      {"row deleted from an older block", {{Op::kDelete, {60, 60}}}},
      {"rows deleted after a split", {{Op::kBatch, {65}, 3}, {Op::kDelete, {55, 70}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrashFS* crash = nullptr;
    EngineFixture f({}, testing::WrappedFs(crash));
    f.MustOpen();
    ASSERT_FALSE(f.AddSeries(kId, testing::kLint));
    testing::PutRange(f, kId, 10, 90, 10);
    std::map<int64_t, Stored> want;
    for (int64_t t = 10; t <= 90; t += 10) want[t] = {SlotOf(f, testing::ValueAt(t)), Q(1)};

    int64_t salt = 0;
    for (const Op& op : c.ops) {
      if (op.kind == Op::kDelete) {
        auto n = f.db()->DelRows(kId, op.times[0], op.times[1]);
        ASSERT_TRUE(n.ok()) << n.error().Text();
        want.erase(want.lower_bound(op.times[0]), want.upper_bound(op.times[1]));
        continue;
      }
      Sorvik::RowsWriter w(*f.db());
      for (int64_t t : op.times) {
        const cross_def::Value v = int64_t{t * 1000 + ++salt};
        const QualityT q{op.q, static_cast<uint8_t>(salt), 0, 1};
        if (op.kind == Op::kBatch) {
          const cust_error::Error err = w.Add(kId, t, v, q);
          ASSERT_FALSE(err) << "time " << t << ": " << err.Text();
        } else {
          auto r = f.db()->Add(kId, t, v, q);
          ASSERT_TRUE(r.ok()) << "time " << t << ": " << r.error().Text();
        }
        want[t] = {SlotOf(f, v), q};
      }
    }
    // Every write above is acknowledged. The write block's rows live in
    // memory only: a kill may take them.
    const int64_t write_block_min = Chain(f, kId).back()->Min;
    ASSERT_FALSE(f.blocks().mapIndex().Save());
    ASSERT_NE(crash, nullptr);
    Kill(f, *crash, crash->Unsynced());

    f.MustOpen();
    std::map<int64_t, Stored> got;
    int64_t last = kEmptyMax;
    for (const RowBlockPtr& b : Chain(f, kId)) {
      for (int64_t i = 0; i < b->RowsInUse(); ++i) {
        const RowT& r = b->Rows[size_t(i)];
        if (last != kEmptyMax) {
          EXPECT_LT(last, r.Time) << "time " << r.Time << " out of order";
        }
        last = r.Time;
        got[r.Time] = {r.Val, r.Q};
      }
    }
    for (const auto& [t, stored] : want) {
      auto it = got.find(t);
      if (t >= write_block_min && it == got.end()) continue;
      ASSERT_NE(it, got.end()) << "time " << t << " was acknowledged and is gone";
      EXPECT_EQ(it->second, stored) << "time " << t << " reads back another value or quality";
    }
    for (const auto& [t, stored] : got) {
      EXPECT_EQ(want.count(t), 1u) << "time " << t << " was deleted and is back";
    }
  }
}

// A kill inside the write of a stored block whose rows changed leaves the
// block as it was or as it became, never a mix: for every number of the
// data file's writes that survive, the rows on the storage are the rows
// before the change or after it.
TEST(KillAfterAcknowledgement, KillInsideTheWriteOfAChangedBlockLeavesItWhole) {
  struct Case {
    const char* name;
    std::vector<int64_t> before;  // older rows that shape the chain first
    bool out_of_room;
    Op op;
  };
  const Case cases[] = {
      {"a row between rows of the first block with room", {25}, false, {Op::kAdd, {15}}},
      {"the full first block out of room drops its oldest row", {}, true, {Op::kAdd, {25}}},
      {"a row between rows of an older block with room", {65}, false, {Op::kAdd, {55}}},
      {"a replacement in the first block with room", {25}, false, {Op::kAdd, {20}}},
      {"a row deleted from an older block", {}, false, {Op::kDelete, {60, 60}}},
  };
  auto rows_of = [](EngineFixture& f) {
    std::map<int64_t, Stored> out;
    for (const RowBlockPtr& b : Chain(f, kId)) {
      for (int64_t i = 0; i < b->RowsInUse(); ++i) {
        const RowT& r = b->Rows[size_t(i)];
        if (out.count(r.Time) != 0) ADD_FAILURE() << "time " << r.Time << " twice";
        out[r.Time] = {r.Val, r.Q};
      }
    }
    // The write block's rows are not on the storage.
    for (auto it = out.begin(); it != out.end();) it = it->first >= 90 ? out.erase(it) : ++it;
    return out;
  };
  // One run on a fresh base, crashed with `keep` of the change's writes to
  // the data file; the number of those writes.
  auto run = [&](const Case& c, int64_t keep) -> int64_t {
    SCOPED_TRACE("writes kept: " + std::to_string(keep));
    CrashFS* crash = nullptr;
    EngineFixture f({}, testing::WrappedFs(crash));
    f.MustOpen();
    EXPECT_FALSE(f.AddSeries(kId, testing::kLint));
    testing::PutRange(f, kId, 10, 90, 10);
    for (int64_t t : c.before) testing::Put(f, kId, {t});
    if (c.out_of_room) {
      auto size = f.blocks().fs()->Stat();
      EXPECT_TRUE(size.ok());
      f.blocks().SetMaxSize(*size + f.blocks().BlockSize());
    }
    const std::map<int64_t, Stored> before = rows_of(f);
    // The index of the change's moment: the change moves no block. Its
    // save syncs the data space, so it comes first.
    EXPECT_FALSE(f.blocks().mapIndex().Save());
    EXPECT_FALSE(crash->Sync());
    if (c.op.kind == Op::kDelete) {
      auto n = f.db()->DelRows(kId, c.op.times[0], c.op.times[1]);
      EXPECT_TRUE(n.ok()) << n.error().Text();
    } else {
      auto r = f.db()->Add(kId, c.op.times[0], int64_t{-1}, Q(9));
      EXPECT_TRUE(r.ok()) << r.error().Text();
    }
    const std::map<int64_t, Stored> after = rows_of(f);
    EXPECT_NE(before, after);
    const int64_t writes = crash->Unsynced();
    Kill(f, *crash, keep);
    f.MustOpen();
    const std::map<int64_t, Stored> got = rows_of(f);
    EXPECT_TRUE(got == before || got == after) << "the block on the storage is neither";
    if (keep >= writes) {
      EXPECT_EQ(got, after);
    }
    return writes;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t writes = run(c, 0);
    EXPECT_GE(writes, 1);
    for (int64_t keep = 1; keep <= writes; ++keep) run(c, keep);
  }
}

// Two batches change the same older block. The first one's write of it is
// held up in the storage; the second batch, whose change that write took
// along, is acknowledged only once the block is on the storage, not as
// soon as it finds nothing left to write.
TEST(KillAfterAcknowledgement, BatchWaitsForTheWriteOfItsBlockByAnother) {
  std::mutex mu;
  std::condition_variable cv;
  int64_t hold_at = -1;  // the place whose next write waits for `open`
  bool held = false, open = false;
  EngineFixture f({}, testing::WithWriteGate([&](const BaseInterface&) {
                    return [&](int64_t pos, size_t) {
                      std::unique_lock l(mu);
                      if (pos == hold_at && !open) {
                        held = true;
                        cv.notify_all();
                        cv.wait(l, [&] { return open; });
                      }
                      return cust_error::Error();
                    };
                  }));
  f.MustOpen();
  ASSERT_FALSE(f.AddSeries(kId, testing::kLint));
  testing::PutRange(f, kId, 10, 90, 10);  // {10..40} {50..80} {90}
  const int64_t older = Chain(f, kId)[1]->BlockOffset;

  Sorvik::RowsWriter second(*f.db());
  ASSERT_FALSE(second.Add(kId, 60, int64_t{-60}, Q(6)));
  second.Release();  // its locks go; its block is not written yet
  {
    std::lock_guard l(mu);
    hold_at = older;
  }
  std::thread first([&] {
    Sorvik::RowsWriter w(*f.db());
    EXPECT_FALSE(w.Add(kId, 70, int64_t{-70}, Q(7)));
    EXPECT_FALSE(w.Finish());
  });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return held; });
  }
  std::thread opener([&] {
    for (int i = 0; i < 20000; ++i) std::this_thread::yield();
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  });
  EXPECT_FALSE(second.Finish());
  // Acknowledged: the block on the storage holds the second batch's row.
  std::vector<uint8_t> rows(4 * rowSize);
  EXPECT_FALSE(f.blocks().fs()->ReadAt(rows, older + blockInfoSize));
  std::vector<RowT> decoded(4);
  std::vector<uint8_t> image(static_cast<size_t>(blockInfoSize));
  image.insert(image.end(), rows.begin(), rows.end());
  DecodeRows(image, decoded);
  EXPECT_EQ(decoded[1].Time, 60);
  EXPECT_EQ(decoded[1].Val, SlotOf(f, int64_t{-60}));
  EXPECT_EQ(decoded[1].Q, Q(6));
  opener.join();
  first.join();
  std::optional<RowT> row = RowAt(f, kId, 70);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Q, Q(7));
}

}  // namespace
}  // namespace core
