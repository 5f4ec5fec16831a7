#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base_fs/crash_fs.h"
#include "core/base_fs/test_dir_for_test.h"
#include "core/engine/engine_fixture_for_test.h"
#include "core/engine/row_chain_for_test.h"
#include "core/engine/sorvik.h"
#include "foundation/config/config.h"
#include "foundation/cust_error/errors.h"
#include "foundation/util/big_endian.h"

namespace core {

inline void PrintTo(const RowT& r, std::ostream* os) {
  *os << "{" << r.Time << " q" << int(r.Q[0]) << "}";
}

inline std::ostream& operator<<(std::ostream& os, const BlockSubIndexT& r) {
  return os << "{" << r.Count << ", " << r.S << ", " << r.E << ", " << r.Min << ", " << r.Max
            << "}";
}

namespace {

using testing::Chain;
using testing::CheckInvariants;
using ::testing::ElementsAre;
using testing::EngineFixture;
using testing::Layout;
using testing::MemRowSeries;
using testing::Put;
using testing::Q;
using testing::RowAt;
using testing::RowCount;
using testing::SlotOf;
using testing::ValueAt;

using LayoutT = std::vector<std::vector<int64_t>>;

constexpr int64_t kId = 7;

// Two full blocks and the write block: {10..40} {50..80} {90}.
void Base(EngineFixture& f) {
  MemRowSeries(f, kId);
  testing::PutRange(f, kId, 10, 90, 10);
}

// No further block fits: the data space is at its maximum size.
void RunOutOfRoom(EngineFixture& f) {
  auto size = f.blocks().fs()->Stat();
  ASSERT_TRUE(size.ok());
  f.blocks().SetMaxSize(*size + f.blocks().BlockSize());
}

int64_t IndexMin(EngineFixture& f) {
  auto [m, found] = f.db()->GetBlockIndex(kId);
  EXPECT_TRUE(found);
  std::lock_guard<std::mutex> l(m->mutex());
  return m->Min();
}

// Every shape of the chain around an older row's time (rows per block 4,
// stored rows {10..40} {50..80} {90}): the older rows written first, the
// row, and the layout it leaves.
struct InsertShape {
  const char* name;
  std::vector<int64_t> before;  // older rows that shape the chain first
  int64_t t;
  LayoutT layout;
  int64_t added = 1;
  bool out_of_room = false;
  const cust_error::ErrorEntry* err = nullptr;
};
const InsertShape kInsertShapes[] = {
    {"between two full blocks: a new block",
     {},
     45,
     {{10, 20, 30, 40}, {45}, {50, 60, 70, 80}, {90}}},
    {"between blocks where only the next has room",
     {65},
     45,
     {{10, 20, 30, 40}, {45, 50, 60, 65}, {70, 80}, {90}}},
    {"between blocks where the earlier has room",
     {25},
     45,
     {{10, 20, 25}, {30, 40, 45}, {50, 60, 70, 80}, {90}}},
    {"inside a full older block: split", {}, 65, {{10, 20, 30, 40}, {50, 60, 65}, {70, 80}, {90}}},
    {"inside the block before the write block: split",
     {},
     75,
     {{10, 20, 30, 40}, {50, 60, 70, 75}, {80}, {90}}},
    {"inside the full first block: split",
     {},
     25,
     {{10, 20, 25}, {30, 40}, {50, 60, 70, 80}, {90}}},
    {"inside an older block with room",
     {65},
     55,
     {{10, 20, 30, 40}, {50, 55, 60, 65}, {70, 80}, {90}}},
    {"older than the first block, which has room",
     {25},
     5,
     {{5, 10, 20, 25}, {30, 40}, {50, 60, 70, 80}, {90}}},
    {"older than the full first block: a new first block",
     {},
     5,
     {{5}, {10, 20, 30, 40}, {50, 60, 70, 80}, {90}}},
    {"inside the first block, which has room",
     {25},
     15,
     {{10, 15, 20, 25}, {30, 40}, {50, 60, 70, 80}, {90}}},
    {"out of room: inside the full first block drops its oldest row",
     {},
     25,
     {{20, 25, 30, 40}, {50, 60, 70, 80}, {90}},
     0,
     true},
    {"out of room: older than the full first block",
     {},
     5,
     {{10, 20, 30, 40}, {50, 60, 70, 80}, {90}},
     0,
     true,
     &cust_error::DataInsertDataOutDiapason},
    // A new block beside the first one would be placed where that very
    // block is recycled.
    {"out of room: between the full first block and the next",
     {},
     45,
     {{10, 20, 30, 40}, {50, 60, 70, 80}, {90}},
     0,
     true,
     &cust_error::DataInsertDataOutDiapason},
    // A split further on takes the place of the recycled first block.
    {"out of room: a split recycles the first block",
     {},
     65,
     {{50, 60, 65}, {70, 80}, {90}},
     -3,
     true},
    {"out of room: older than the first block with room",
     {25},
     5,
     {{10, 20, 25}, {30, 40}, {50, 60, 70, 80}, {90}},
     0,
     true,
     &cust_error::DataInsertDataOutDiapason},
};

// Where an older row lands, for every shape of the chain around its time.
TEST(InsertOlder, RowLandsWhereItsTimeBelongs) {
  for (const InsertShape& c : kInsertShapes) {
    SCOPED_TRACE(c.name);
    EngineFixture f;
    f.MustOpen();
    Base(f);
    for (int64_t t : c.before) Put(f, kId, {t});
    if (c.out_of_room) RunOutOfRoom(f);
    const int64_t rows = RowCount(f, kId);

    auto r = f.db()->Add(kId, c.t, testing::ValueAt(c.t), Q(5));
    if (c.err != nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(cust_error::Is(r.error(), *c.err)) << r.error().Text();
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      std::optional<RowT> row = RowAt(f, kId, c.t);
      ASSERT_TRUE(row);
      EXPECT_EQ(row->Val, SlotOf(f, testing::ValueAt(c.t)));
      EXPECT_EQ(row->Q, Q(5));
    }
    EXPECT_EQ(Layout(f, kId), c.layout);
    EXPECT_EQ(RowCount(f, kId), rows + c.added);
    EXPECT_EQ(IndexMin(f), c.layout.front().front());
    CheckInvariants(*f.db());
    if (c.err == nullptr) {
      // The chain stays usable: a later row finds its place.
      Put(f, kId, {c.t + 1});
      CheckInvariants(*f.db());
    }
  }
}

// A row with the time of a stored row takes its value and its quality, in
// whichever block it lies: the first block with room, full or out of room
// included.
TEST(InsertOlder, EqualTimeReplacesValueAndQuality) {
  struct Case {
    const char* name;
    std::vector<int64_t> before;
    bool out_of_room;
    int64_t t;
  };
  const Case cases[] = {
      {"full first block", {}, false, 20},
      {"first block with room", {25}, false, 20},
      {"first row of the first block with room", {25}, false, 10},
      {"full first block, out of room", {}, true, 20},
      {"first block with room, out of room", {25}, true, 20},
      {"last row of the first block with room", {25}, false, 25},
      {"full older block", {}, false, 70},
      {"older block with room", {65}, false, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f;
    f.MustOpen();
    Base(f);
    for (int64_t t : c.before) Put(f, kId, {t});
    if (c.out_of_room) RunOutOfRoom(f);
    const LayoutT layout = Layout(f, kId);
    const int64_t rows = RowCount(f, kId);

    const cross_def::Value v = int64_t{-777};
    auto r = f.db()->Add(kId, c.t, v, Q(9));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    std::optional<RowT> row = RowAt(f, kId, c.t);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Val, SlotOf(f, v));
    EXPECT_EQ(row->Q, Q(9));
    EXPECT_EQ(Layout(f, kId), layout);
    EXPECT_EQ(RowCount(f, kId), rows);
    CheckInvariants(*f.db());
  }
}

// After every shape an older row gives the chain, batches that replace every
// row (before, at and after the older row's place; in the batch that puts it
// in and in the next ones) leave each row with the value and the quality
// written last, in memory and on disk.
TEST(InsertOlder, ReplacementsAfterEveryInsertShapeTakeValueAndQuality) {
  using Stored = std::pair<std::array<uint8_t, 8>, QualityT>;
  for (const InsertShape& c : kInsertShapes) {
    for (const bool same_batch : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (same_batch ? ", same batch" : ", next batch"));
      EngineFixture f;
      f.MustOpen();
      ASSERT_FALSE(f.AddSeries(kId, testing::kLint));
      testing::PutRange(f, kId, 10, 90, 10);
      for (int64_t t : c.before) Put(f, kId, {t});
      if (c.out_of_room) RunOutOfRoom(f);

      std::map<int64_t, Stored> want;
      for (const auto& block : c.layout) {
        for (int64_t t : block) want[t] = {SlotOf(f, ValueAt(t)), Q(1)};
      }
      if (c.err == nullptr) want[c.t] = {SlotOf(f, ValueAt(c.t)), Q(5)};
      int salt = 0;
      auto replace_all = [&](Sorvik::RowsWriter& w) {
        for (auto& [t, stored] : want) {
          ++salt;
          const cross_def::Value v = int64_t{-(t * 100 + salt)};
          const QualityT q{static_cast<uint8_t>(salt), 0x80, static_cast<uint8_t>(t), 7};
          const cust_error::Error err = w.Add(kId, t, v, q);
          ASSERT_FALSE(err) << "time " << t << ": " << err.Text();
          stored = {SlotOf(f, v), q};
        }
      };
      {
        Sorvik::RowsWriter w(*f.db());
        const cust_error::Error err = w.Add(kId, c.t, ValueAt(c.t), Q(5));
        if (c.err != nullptr) {
          EXPECT_TRUE(cust_error::Is(err, *c.err)) << err.Text();
          w.Release();
        } else {
          ASSERT_FALSE(err) << err.Text();
        }
        if (same_batch) replace_all(w);
      }
      for (int batch = 0; batch < 2; ++batch) {
        Sorvik::RowsWriter w(*f.db());
        replace_all(w);
      }

      auto expect_rows = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(Layout(f, kId), c.layout);
        std::map<int64_t, Stored> got;
        for (const RowBlockPtr& b : Chain(f, kId)) {
          for (int64_t i = 0; i < b->RowsInUse(); ++i) {
            const RowT& r = b->Rows[size_t(i)];
            got[r.Time] = {r.Val, r.Q};
          }
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(RowCount(f, kId), static_cast<int64_t>(want.size()));
        CheckInvariants(*f.db());
      };
      expect_rows("in memory");
      f.Reopen();
      expect_rows("after a reopen");
    }
  }
}

// A batch of older rows walks on from the block its last row went into:
// in time order, backwards, between stored rows and after that block was
// freed, every row lands where its time belongs and nothing else changes.
TEST(InsertOlder, BatchesOfOlderRowsLandWhereTheirTimesBelong) {
  EngineFixture f;
  f.MustOpen();
  MemRowSeries(f, kId);
  PutRange(f, kId, 10, 400, 10);  // ten blocks
  std::map<int64_t, cross_def::Value> want;
  for (int64_t t = 10; t <= 400; t += 10) want[t] = ValueAt(t);
  auto times = [](int64_t from, int64_t to, int64_t step) {
    std::vector<int64_t> out;
    for (int64_t t = from; step > 0 ? t <= to : t >= to; t += step) out.push_back(t);
    return out;
  };
  auto expect_rows = [&](const char* step) {
    SCOPED_TRACE(step);
    std::vector<std::pair<int64_t, std::array<uint8_t, 8>>> got, expected;
    for (const RowBlockPtr& b : Chain(f, kId)) {
      for (int64_t i = 0; i < b->RowsInUse(); ++i) {
        got.emplace_back(b->Rows[size_t(i)].Time, b->Rows[size_t(i)].Val);
      }
    }
    for (const auto& [t, v] : want) expected.emplace_back(t, SlotOf(f, v));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(RowCount(f, kId), static_cast<int64_t>(want.size()));
    CheckInvariants(*f.db());
  };
  struct Batch {
    const char* name;
    std::vector<int64_t> times;
  };
  const Batch batches[] = {
      {"replaced in order", times(10, 390, 10)},
      {"replaced backwards", times(390, 10, -10)},
      {"between stored rows", times(15, 385, 10)},
      {"between and replaced, out of order", {205, 35, 36, 37, 300, 45, 44, 200}},
  };
  int64_t salt = 0;
  for (const Batch& b : batches) {
    Sorvik::RowsWriter w(*f.db());
    for (int64_t t : b.times) {
      const cross_def::Value v(t * 1000 + ++salt);
      const cust_error::Error err = w.Add(kId, t, v, Q(2));
      ASSERT_FALSE(err) << b.name << " at " << t << ": " << err.Text();
      want[t] = v;
    }
    w.Release();
    expect_rows(b.name);
  }
  // The blocks the last rows went into go; the next batch starts over.
  auto del = f.db()->DelRows(kId, 30, 250);
  ASSERT_TRUE(del.ok()) << del.error().Text();
  want.erase(want.lower_bound(30), want.upper_bound(250));
  {
    Sorvik::RowsWriter w(*f.db());
    for (int64_t t : {245, 31, 100, 251}) {
      const cross_def::Value v(t * 1000 + ++salt);
      const cust_error::Error err = w.Add(kId, t, v, Q(2));
      ASSERT_FALSE(err) << "after the deletion at " << t << ": " << err.Text();
      want[t] = v;
    }
  }
  expect_rows("after a deletion");
}

// Changed older blocks reach the file: after close and reopen every row is
// where the writes put it, with its value.
TEST(InsertOlder, ChangedOlderBlocksSurviveReopen) {
  EngineFixture f;
  f.MustOpen();
  ASSERT_FALSE(f.AddSeries(kId, testing::kLint));
  testing::PutRange(f, kId, 10, 90, 10);
  Put(f, kId, {65, 45, 25, 5, 15, 55, 35, 85});
  Put(f, kId, {60}, 9);  // a replacement in an older block
  const LayoutT layout = Layout(f, kId);
  CheckInvariants(*f.db());
  f.Reopen();
  EXPECT_EQ(Layout(f, kId), layout);
  for (const auto& block : layout) {
    for (int64_t t : block) {
      std::optional<RowT> row = RowAt(f, kId, t);
      ASSERT_TRUE(row);
      EXPECT_EQ(row->Val, SlotOf(f, testing::ValueAt(t))) << "time " << t;
      EXPECT_EQ(row->Q, t == 60 ? Q(9) : Q(1)) << "time " << t;
    }
  }
  CheckInvariants(*f.db());
}

// A changed older block lives in the block cache; a flush (as the auto-save
// runs it) must put it on disk, not leave it for eviction or close.
TEST(InsertOlder, FlushWritesChangedCachedBlocks) {
  EngineFixture f;
  f.MustOpen();
  ASSERT_FALSE(f.AddSeries(kId, testing::kLint));
  testing::PutRange(f, kId, 10, 90, 10);
  Put(f, kId, {60}, 9);  // a replacement in an older, cached block
  ASSERT_FALSE(f.blocks().Flush());

  auto [m, found] = f.db()->GetBlockIndex(kId);
  ASSERT_TRUE(found);
  int64_t at;
  {
    std::lock_guard<std::mutex> l(m->mutex());
    at = m->S();
  }
  std::optional<std::array<uint8_t, 4>> quality;
  for (int n = 0; at != kNoBlock && n < 16 && !quality; ++n) {
    const BlockInfoT h = HeaderOnDisk(f, at);
    std::vector<uint8_t> rows(static_cast<size_t>(h.Offset) * 20);
    ASSERT_FALSE(f.blocks().fs()->ReadAt(rows, at + blockInfoSize));
    for (int64_t i = 0; i < h.Offset; ++i) {
      const uint8_t* r = rows.data() + i * 20;
      if (util::GetI64(r) != 60) continue;
      quality = std::array<uint8_t, 4>{r[16], r[17], r[18], r[19]};
    }
    at = h.NextBlock;
  }
  ASSERT_TRUE(quality) << "time 60 not on disk";
  EXPECT_EQ(*quality, Q(9));
}

// With ranges of four blocks: a block counted into a full range splits it
// by block count, and lookups keep finding rows in both halves.
TEST(InsertOlder, FullRangeIsSplitByBlockCount) {
  SorvikOptions so;
  so.index.index_block_size = 4;
  EngineFixture f({}, so);
  f.MustOpen();
  MemRowSeries(f, kId);
  testing::PutRange(f, kId, 10, 170, 10);  // four full blocks in one range, then the write block
  std::vector<RowBlockPtr> c = Chain(f, kId);
  ASSERT_EQ(c.size(), 5u);
  auto ranges = [&] {
    auto [m, found] = f.db()->GetBlockIndex(kId);
    EXPECT_TRUE(found);
    std::lock_guard<std::mutex> l(m->mutex());
    return m->SubIndex();
  };
  ASSERT_THAT(ranges(),
              ElementsAre(BlockSubIndexT{4, c[0]->BlockOffset, c[3]->BlockOffset, 10, 160},
                          BlockSubIndexT{1, c[4]->BlockOffset, c[4]->BlockOffset, 170, 170}));

  Put(f, kId, {45});  // a new block between the first two
  c = Chain(f, kId);
  ASSERT_EQ(c.size(), 6u);
  EXPECT_THAT(ranges(),
              ElementsAre(BlockSubIndexT{2, c[0]->BlockOffset, c[1]->BlockOffset, 10, 45},
                          BlockSubIndexT{3, c[2]->BlockOffset, c[4]->BlockOffset, 50, 160},
                          BlockSubIndexT{1, c[5]->BlockOffset, c[5]->BlockOffset, 170, 170}));
  CheckInvariants(*f.db());

  Put(f, kId, {95, 135});  // a split in each of the two later ranges
  c = Chain(f, kId);
  ASSERT_EQ(c.size(), 8u);
  std::vector<int64_t> counts;
  for (const BlockSubIndexT& r : ranges()) counts.push_back(r.Count);
  EXPECT_THAT(counts, ElementsAre(2, 2, 3, 1));
  CheckInvariants(*f.db());
  // Rows on both sides of every range border are found again.
  for (int64_t t : {40, 45, 50, 90, 95, 100, 120, 130, 135, 140, 160}) {
    Put(f, kId, {t}, 7);
    std::optional<RowT> row = RowAt(f, kId, t);
    ASSERT_TRUE(row) << t;
    EXPECT_EQ(row->Q, Q(7)) << t;
  }
  EXPECT_EQ(c.size(), Chain(f, kId).size());
  CheckInvariants(*f.db());
}

// A crash at any point of a split leaves every row in exactly one block of
// the chain on disk: the new block first, then the split block's whole
// image with its link, then the links of the neighbours.
TEST(InsertOlder, CrashDuringASplitNeverDuplicatesRows) {
  int64_t writes = -1;
  for (int64_t keep = 0; writes < 0 || keep <= writes; ++keep) {
    SCOPED_TRACE("writes kept: " + std::to_string(keep));
    CrashFS* crash = nullptr;
    EngineFixture f({}, testing::WrappedFs(crash));
    f.MustOpen();
    ASSERT_NE(crash, nullptr);
    Base(f);
    const int64_t first = Chain(f, kId).front()->BlockOffset;
    ASSERT_FALSE(crash->Sync());
    Put(f, kId, {65});  // splits {50..80}
    if (writes < 0) writes = crash->Unsynced();
    ASSERT_FALSE(crash->Crash({keep, 0}));

    // What a reopen would find: the chain on disk, followed forwards.
    BaseSettingsT s = f.base().Settings();
    BaseInterface bi{f.blocks().BlockSize(), s.Path, s.Name, s.FsType, 64 * MB};
    auto fs = bi.OpenFile();
    ASSERT_TRUE(fs.ok()) << fs.error().Text();
    std::vector<int64_t> times;
    std::vector<uint8_t> image(static_cast<size_t>(f.blocks().BlockSize()));
    for (int64_t at = first, n = 0; at != kNoBlock && n < 20; ++n) {
      ASSERT_FALSE((*fs)->ReadAt(image, at));
      const BlockInfoT h = DecodeBlockInfo(image);
      std::vector<RowT> rows(static_cast<size_t>(h.Offset));
      DecodeRows(image, rows);
      for (const RowT& r : rows) times.push_back(r.Time);
      at = h.NextBlock;
    }
    ASSERT_FALSE((*fs)->Close());
    for (size_t i = 1; i < times.size(); ++i) {
      ASSERT_LT(times[i - 1], times[i]) << "row " << times[i] << " appears out of place";
    }
    std::vector<int64_t> without_new;
    for (int64_t t : times)
      if (t != 65) without_new.push_back(t);
    // The write block's rows live in memory only until close.
    EXPECT_THAT(without_new, ElementsAre(10, 20, 30, 40, 50, 60, 70, 80));
    if (keep == writes) {
      EXPECT_THAT(times, ::testing::Contains(65));
    }
  }
  EXPECT_GE(writes, 3);
}

// An older block is changed only under its own lock: while another thread
// holds it, the writer waits and the block stays as it was.
TEST(InsertOlder, OlderBlockChangesWaitForItsLock) {
  struct Case {
    const char* name;
    int64_t t;
  };
  for (const Case& c : {Case{"replacement", 60}, Case{"split", 65}}) {
    SCOPED_TRACE(c.name);
    EngineFixture f;
    f.MustOpen();
    Base(f);
    RowBlockPtr older = Chain(f, kId)[1];
    std::vector<RowT> rows_before(older->Rows.begin(), older->Rows.begin() + older->Offset);

    std::atomic<bool> done{false};
    cust_error::Error err;
    std::unique_lock<std::mutex> held(older->mx);
    std::thread writer([&] {
      err = f.db()->Add(kId, c.t, int64_t{1}, Q(9)).error();
      done.store(true);
    });
    // Once the writer holds the file lock it is on its way into the block.
    while (!done.load() && f.blocks().blockDBMutex().try_lock()) {
      f.blocks().blockDBMutex().unlock();
      std::this_thread::yield();
    }
    for (int i = 0; i < 2000 && !done.load(); ++i) std::this_thread::yield();
    EXPECT_FALSE(done.load()) << "the block was written without its lock";
    EXPECT_EQ(std::vector<RowT>(older->Rows.begin(), older->Rows.begin() + older->Offset),
              rows_before);
    held.unlock();
    writer.join();
    EXPECT_FALSE(err) << err.Text();
    std::optional<RowT> row = RowAt(f, kId, c.t);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Q, Q(9));
    CheckInvariants(*f.db());
  }
}

TEST(InsertOlder, BlockOfAnotherSeriesIsRefused) {
  EngineFixture f;
  f.MustOpen();
  Base(f);
  const LayoutT layout = Layout(f, kId);
  RowBlockPtr older = Chain(f, kId)[1];
  older->Id = 99;
  auto r = f.db()->Add(kId, 65, int64_t{1}, Q(1));
  older->Id = kId;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(cust_error::Is(r.error(), cust_error::DataInvalidTimeBlockId)) << r.error().Text();
  EXPECT_EQ(Layout(f, kId), layout);
  EXPECT_EQ(RowCount(f, kId), 9);
}

// A clock that stands still until armed, then jumps an hour at every look.
class JumpingClock : public concurrency::Clock {
 public:
  time_point Now() override {
    const int64_t step = armed.load() ? std::chrono::nanoseconds(std::chrono::hours(1)).count() : 0;
    return time_point(duration(now_.fetch_add(step) + step));
  }
  void SleepFor(duration) override {}
  std::atomic<bool> armed{false};

 private:
  std::atomic<int64_t> now_{std::chrono::nanoseconds(std::chrono::hours(1000)).count()};
};

// The time limit of locating the block comes from the configuration; one
// near the largest duration must not wrap into a deadline in the past.
TEST(InsertOlder, LocatingTheBlockIsTimeLimited) {
  testing::TestDir dir;
  auto publish = [&](const std::string& timeout) {
    const std::string path = dir.File("config.db.json");
    std::ofstream(path) << R"({"web_client_api":{"timeout":")" << timeout << R"("}})";
    auto cfg = config::NewOptions(path);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  };
  struct Case {
    const char* name;
    std::string timeout;
    bool jump;
    const cust_error::ErrorEntry* err;
  };
  const Case cases[] = {
      {"limit near the largest duration", "9223372036s", false, nullptr},
      {"limit passes during the walk", "1m", true, &cust_error::DataTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.timeout);
    JumpingClock clock;
    SorvikOptions so;
    so.clock = &clock;
    EngineFixture f({}, so);
    f.MustOpen();
    Base(f);
    testing::PutRange(f, kId, 100, 210, 10);  // a longer chain to walk
    const LayoutT layout = Layout(f, kId);
    clock.armed.store(c.jump);
    auto r = f.db()->Add(kId, 155, int64_t{1}, Q(1));
    clock.armed.store(false);
    if (c.err == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(cust_error::Is(r.error(), *c.err)) << r.error().Text();
      EXPECT_EQ(Layout(f, kId), layout);
    }
    CheckInvariants(*f.db());
  }
  publish("1m");
}

}  // namespace
}  // namespace core
