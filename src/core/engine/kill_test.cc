// A kill right after a write is acknowledged keeps every change it made
// outside the series' write block: the process dies with its memory (the
// block cache among it), while whatever it wrote is in the page cache. The
// instance is dropped without Close once the storage keeps every write made
// so far, and a new one opens on what the storage holds.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base_fs/crash_fs.h"
#include "core/engine/engine_fixture_for_test.h"
#include "core/engine/row_chain_for_test.h"
#include "core/engine/sorvik.h"

namespace core {
namespace {

using testing::Chain;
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
    ASSERT_FALSE(crash->Crash({crash->Unsynced(), 0}));
    {
      std::shared_ptr<Sorvik> dropped = f.db();
      f.base().ClearDb();
    }

    f.MustOpen();
    std::map<int64_t, Stored> got;
    int64_t last = kEmptyMax;
    for (const RowBlockPtr& b : Chain(f, kId)) {
      for (int64_t i = 0; i < b->RowsInUse(); ++i) {
        const RowT& r = b->Rows[size_t(i)];
        if (last != kEmptyMax) EXPECT_LT(last, r.Time) << "time " << r.Time << " out of order";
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

}  // namespace
}  // namespace core
