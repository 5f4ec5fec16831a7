#include "core/free_list/block_placement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include "core/base_fs/fault_injection_fs.h"
#include "core/base_fs/test_dir_for_test.h"
#include "core/types/series_ids.h"
#include "foundation/concurrency/manual_clock.h"
#include "foundation/event/event_system.h"

namespace core {
namespace {

constexpr int64_t kRows = 2;
constexpr int64_t BS = kRows * 20 + 50;  // 90

std::shared_ptr<BlockIndexT> Series(int64_t id, int64_t s, int64_t e, int64_t min, int64_t rows) {
  auto m = std::make_shared<BlockIndexT>(id);
  m->SetS(s);
  m->SetE(e);
  m->SetMin(min);
  m->SetRowCount(rows);
  return m;
}

TEST(RecycleVictimTest, PicksTheOwnSeriesThenTheOldestQualifying) {
  struct Case {
    const char* name;
    int64_t asking;
    int64_t want;
  };
  MapIndexBlockT index;
  index.Store(1, Series(1, 90, 900, 500, 10));   // two blocks or more
  index.Store(2, Series(2, 180, 180, 10, 5));    // a single block: never a victim
  index.Store(3, Series(3, 270, 990, 100, 10));  // the oldest that qualifies
  index.Store(4, Series(4, 360, 1080, 50, 1));   // older, but fewer than 2 rows
  index.Store(SeriesInfoId, Series(SeriesInfoId, 450, 1170, 1, 10));
  const Case cases[] = {
      {"own series with several blocks", 1, 90},
      {"own single block: the oldest other", 2, 270},
      {"unknown series: the oldest other", 99, 270},
      {"the series catalogue never recycles itself", SeriesInfoId, 270},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RecycleVictim(index, c.asking).block, c.want);
  }
  MapIndexBlockT none;
  none.Store(2, Series(2, 180, 180, 10, 5));
  EXPECT_EQ(RecycleVictim(none, 2).block, kNoBlock);
}

// A series whose writer is busy may be rolling over without blockDBMutex:
// another is cut instead, and the chosen one's writer waits for the cut.
TEST(RecycleVictimTest, PassesOverABusyWriterAndHoldsTheChosenOnes) {
  MapIndexBlockT index;
  index.Store(3, Series(3, 270, 990, 100, 10));  // the oldest, its writer busy
  index.Store(5, Series(5, 540, 1260, 200, 10));
  index.Store(6, Series(6, 630, 1350, 300, 10));
  std::unique_lock<std::mutex> busy(index.Load(3)->writeMutex());
  // Chosen and let go on a thread of its own: the lock is that thread's.
  struct Seen {
    int64_t block;
    const std::mutex* held;
  };
  const Seen seen = std::async(std::launch::async, [&] {
                      RecycleVictimT v = RecycleVictim(index, 99);
                      return Seen{v.block, v.writer.owns_lock() ? v.writer.mutex() : nullptr};
                    }).get();
  EXPECT_EQ(seen.block, 540);
  EXPECT_EQ(seen.held, &index.Load(5)->writeMutex());
  // Every one busy: nothing now, and the caller learns to ask again.
  {
    std::unique_lock<std::mutex> b5(index.Load(5)->writeMutex());
    std::unique_lock<std::mutex> b6(index.Load(6)->writeMutex());
    const std::pair<int64_t, bool> none = std::async(std::launch::async, [&] {
                                            RecycleVictimT v = RecycleVictim(index, 99);
                                            return std::pair(v.block, v.busy);
                                          }).get();
    EXPECT_EQ(none, std::pair(kNoBlock, true));
  }

  busy.unlock();
  RecycleVictimT v = RecycleVictim(index, 99);
  EXPECT_EQ(v.block, 270);
  EXPECT_EQ(v.writer.mutex(), &index.Load(3)->writeMutex());
  // The own series is the caller's to hold.
  v = RecycleVictim(index, 5);
  EXPECT_EQ(v.block, 540);
  EXPECT_FALSE(v.writer.owns_lock());
}

class PlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    BaseInterface bi{BS, "/mem/placement", "b" + std::to_string(n++), "mem_fs", 1 << 20};
    auto fs = bi.OpenFile();
    ASSERT_TRUE(fs.ok());
    fs_ = std::make_unique<FaultInjectionFS>(std::move(*fs));
    ASSERT_FALSE(fs_->WriteAt(std::vector<uint8_t>(BS), 0));  // the info block
    ASSERT_FALSE(free_.Open(dir_.File("b")));
    base_ = std::make_unique<BaseT>(BaseSettingsT{.Name = "b"}, BaseT::EnvT{.bus = &bus_});
  }
  void TearDown() override { fs_->Remove(); }

  // A placer over a data space of `blocks` blocks (info block included).
  std::unique_ptr<BlockPlacerT> Placer(int64_t max_size, bool recycle = true) {
    BlockPlacerT::EnvT env{.fs = fs_.get(),
                           .free_list = &free_,
                           .base = base_.get(),
                           .index = recycle ? &index_ : nullptr,
                           .block_size = BS,
                           .max_size = max_size};
    // Stands for the block set's cut: the victim's place is handed over.
    env.cut = [this](int64_t first) -> cust_error::Result<int64_t> {
      cut_.push_back(first);
      // Rewriting a block inside the data space needs no new room.
      if (lift_on_cut_) fs_->SetPlan({});
      return first;
    };
    return std::make_unique<BlockPlacerT>(std::move(env));
  }
  void Grow(int64_t blocks) {
    ASSERT_FALSE(fs_->WriteAt(std::vector<uint8_t>(blocks * BS), *fs_->Stat()));
  }
  int64_t Size() { return *fs_->Stat(); }

  core::testing::TestDir dir_;
  std::unique_ptr<FaultInjectionFS> fs_;
  DeleteBlockT free_;
  MapIndexBlockT index_;
  concurrency::ManualClock clock_;
  event::EventSystemT bus_{&clock_};
  std::unique_ptr<BaseT> base_;
  std::vector<int64_t> cut_;
  bool lift_on_cut_ = false;
};

TEST_F(PlacementTest, FreeListFirstThenEndThenRecycling) {
  Grow(3);  // blocks 1..3 exist; the data space is 4 blocks
  index_.Store(7, Series(7, BS, 2 * BS, 10, 4));
  {
    SCOPED_TRACE("a freed block before growth");
    ASSERT_FALSE(free_.Put(3 * BS));
    ASSERT_FALSE(free_.Put(2 * BS));
    auto p = Placer(100 * BS);
    EXPECT_EQ(*p->NextBlockForWrite(7), 3 * BS);
    EXPECT_EQ(*p->NextBlockForWrite(7), 2 * BS);
    EXPECT_EQ(*p->NextBlockForWrite(7), 4 * BS);  // the end
  }
  struct Case {
    const char* name;
    int64_t max_size;
    int64_t want;  // 0: "not free space for insert date"
    bool recycle;
    std::vector<int64_t> cut;
  };
  const Case cases[] = {
      {"size + block below the maximum grows", 5 * BS + 1, 4 * BS, true, {}},
      {"size + block equal to the maximum recycles", 5 * BS, BS, true, {BS}},
      {"nothing to recycle", 5 * BS, 0, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cut_.clear();
    auto p = Placer(c.max_size, c.recycle);
    cust_error::Result<int64_t> at = p->NextBlockForWrite(7);
    EXPECT_EQ(cut_, c.cut);
    if (c.want == 0) {
      ASSERT_FALSE(at.ok());
      EXPECT_EQ(at.error().Text(), "not free space for insert date");
      continue;
    }
    ASSERT_TRUE(at.ok()) << at.error().Text();
    EXPECT_EQ(*at, c.want);
  }
}

TEST_F(PlacementTest, PartialBlockAtTheEndIsSkippedToTheNextBoundary) {
  Grow(1);
  ASSERT_FALSE(fs_->WriteAt(std::vector<uint8_t>(BS / 2), 2 * BS));  // torn tail
  auto p = Placer(100 * BS);
  EXPECT_EQ(*p->NextBlockForWrite(7), 3 * BS);
}

TEST_F(PlacementTest, WritesANewBlockAtItsPlace) {
  Grow(1);
  auto p = Placer(100 * BS);
  auto b = RowBlockT::NewWriteBlock(7, kRows);
  b->Offset = 1;
  b->Rows[0] = RowT{.Time = 42};
  WrittenBlockT w = p->WriteNewBlock(*b);
  ASSERT_FALSE(w.err) << w.err.Text();
  EXPECT_EQ(w.offset, 2 * BS);
  EXPECT_EQ(b->BlockOffset, 2 * BS);
  EXPECT_FALSE(w.Moved());
  EXPECT_EQ(Size(), 3 * BS);
}

// The volume fills while the new block is appended: the torn tail is cut,
// the block goes to a recycled place, the caller learns both places, growth
// stops and the base reports overflow.
TEST_F(PlacementTest, DiskFullMovesTheBlockToARecycledPlace) {
  Grow(3);
  index_.Store(7, Series(7, BS, 3 * BS, 10, 6));
  auto p = Placer(100 * BS);
  fs_->SetPlan({.disk_full_after = BS / 3});
  lift_on_cut_ = true;
  auto b = RowBlockT::NewWriteBlock(7, kRows);
  WrittenBlockT w = p->WriteNewBlock(*b);
  ASSERT_FALSE(w.err) << w.err.Text();
  EXPECT_TRUE(w.Moved());
  EXPECT_EQ(w.abandoned, 4 * BS);
  EXPECT_EQ(w.offset, BS);
  EXPECT_EQ(b->BlockOffset, BS);
  EXPECT_EQ(cut_, (std::vector<int64_t>{BS}));
  EXPECT_EQ(Size(), 4 * BS);  // no torn tail
  EXPECT_TRUE(p->IsFreeSizeEnd());
  EXPECT_TRUE(base_->IsStatus(BASE_OVERFLOW));

  // No growth while the volume is full, even with room below the maximum.
  fs_->SetPlan({});
  index_.Store(7, Series(7, 2 * BS, 3 * BS, 20, 4));
  EXPECT_EQ(*p->NextBlockForWrite(7), 2 * BS);
  // Setting the maximum again lets it grow, on a block boundary.
  p->SetMaxSize(100 * BS);
  EXPECT_FALSE(p->IsFreeSizeEnd());
  EXPECT_EQ(*p->NextBlockForWrite(7), 4 * BS);
}

// A freed block whose rewrite met the full volume is still free: it goes
// back to the list instead of being lost.
TEST_F(PlacementTest, DiskFullOnAFreedBlockKeepsItListed) {
  Grow(3);
  index_.Store(7, Series(7, BS, 3 * BS, 10, 6));
  ASSERT_FALSE(free_.Put(2 * BS));
  auto p = Placer(100 * BS);
  fs_->SetPlan({.disk_full_after = 0});
  lift_on_cut_ = true;
  auto b = RowBlockT::NewWriteBlock(7, kRows);
  WrittenBlockT w = p->WriteNewBlock(*b);
  ASSERT_FALSE(w.err) << w.err.Text();
  EXPECT_EQ(w.abandoned, 2 * BS);
  EXPECT_EQ(w.offset, BS);
  EXPECT_EQ(free_.LiveForTest(), (std::vector<int64_t>{2 * BS}));
  EXPECT_EQ(Size(), 4 * BS);
}

TEST_F(PlacementTest, WriteFailuresAreReported) {
  Grow(1);
  struct Case {
    const char* name;
    FaultPlan plan;
    bool recycle;
    const char* want;
    bool free_size_end;
  };
  const Case cases[] = {
      {"disk full with nothing to recycle",
       {.disk_full_after = 0},
       false,
       "not free space for insert date",
       true},
      {"an I/O error is not retried", {.write_error_call = 1}, true, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Placer(100 * BS, c.recycle);
    fs_->SetPlan(c.plan);
    auto b = RowBlockT::NewWriteBlock(7, kRows);
    WrittenBlockT w = p->WriteNewBlock(*b);
    fs_->SetPlan({});
    ASSERT_TRUE(w.err);
    if (c.want != nullptr) {
      EXPECT_EQ(w.err.Text(), c.want);
    }
    if (c.want == nullptr) {
      EXPECT_EQ(w.offset, 2 * BS);
    }
    EXPECT_FALSE(w.Moved());
    EXPECT_EQ(p->IsFreeSizeEnd(), c.free_size_end);
    EXPECT_FALSE(base_->IsStatus(BASE_OVERFLOW));
    EXPECT_EQ(Size(), 2 * BS);
  }
}

// Places reserved for writes that run later, beside other placements: no
// place is handed out twice, and a reservation whose write failed is given
// back so that the data space neither loses the place nor keeps a hole.
TEST_F(PlacementTest, ReservedPlacesAreNeverHandedOutTwice) {
  Grow(1);  // blocks 0..1; the end is at 2 * BS
  // Below a shared stretch: places one at a time, as near the maximum size.
  auto p = Placer(40 * BS);
  auto a = p->Reserve(7);
  auto b = p->Reserve(8);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->offset, 2 * BS);
  EXPECT_EQ(b->offset, 3 * BS);
  EXPECT_TRUE(a->at_end && b->at_end);
  // The serialised path places behind the reservations, written or not.
  EXPECT_EQ(*p->NextBlockForWrite(9), 4 * BS);
  auto blk = RowBlockT::NewWriteBlock(8, kRows);
  blk->BlockOffset = b->offset;
  ASSERT_FALSE(p->WriteReserved(*blk));
  EXPECT_EQ(Size(), 4 * BS);  // a hole at a's place until a's write
  EXPECT_EQ(*p->NextBlockForWrite(9), 4 * BS);
  // A freed block goes first, and is taken from the list by the reservation.
  ASSERT_FALSE(free_.Put(BS));
  auto f = p->Reserve(7);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->offset, BS);
  EXPECT_FALSE(f->at_end);
  EXPECT_FALSE(free_.Listed(BS));
}

// Two series that add block after block each get a run of places of their
// own, so that each one's blocks lie side by side; everything else places
// behind the runs. A clean close lists what nobody took inside the data
// space and gives up what lies behind its end.
TEST_F(PlacementTest, RunsKeepEachSeriesBlocksSideBySide) {
  Grow(1);  // the end is at 2 * BS
  auto p = Placer(1000 * BS);
  constexpr int64_t K = BlockPlacerT::kRunBlocks;
  auto at = [&](int64_t series, bool run) {
    auto r = p->Reserve(series, run);
    EXPECT_TRUE(r.ok() && r->at_end);
    if (!r.ok()) return int64_t{0};
    // The shared stretch is filled by whoever opens it, as a roll-over does;
    // the runs here are left unfilled, so that their tails lie behind the end.
    if (!run && r->fill_end != 0) p->RunFilled(*r, p->FillRun(*r));
    return r->offset;
  };
  EXPECT_EQ(at(7, true), 2 * BS);
  EXPECT_EQ(at(8, true), (2 + K) * BS);
  EXPECT_EQ(at(7, true), 3 * BS);
  EXPECT_EQ(at(8, true), (3 + K) * BS);
  // A run goes on for every reservation of its series; others do not start
  // one but share a stretch filled ahead.
  EXPECT_EQ(at(8, false), (4 + K) * BS);
  EXPECT_EQ(at(9, false), (2 + 2 * K) * BS);
  EXPECT_EQ(at(10, false), (3 + 2 * K) * BS);
  EXPECT_EQ(*p->NextBlockForWrite(10), (2 + 3 * K) * BS);
  // A freed block still goes first, and the run goes on after it.
  ASSERT_FALSE(free_.Put(BS));
  EXPECT_EQ(p->Reserve(7, true)->offset, BS);
  for (int64_t n = 4; n < 2 + K; ++n) EXPECT_EQ(at(7, true), n * BS);
  // Used up: the next run starts at the end.
  EXPECT_EQ(at(7, true), (2 + 3 * K) * BS);

  auto blk = RowBlockT::NewWriteBlock(7, kRows);
  blk->BlockOffset = (2 + 3 * K) * BS;
  ASSERT_FALSE(p->WriteReserved(*blk));
  ASSERT_FALSE(p->ReleaseRuns());
  for (int64_t n = 5 + K; n < 2 + 2 * K; ++n) EXPECT_TRUE(free_.Listed(n * BS)) << n;
  for (int64_t n = 4 + 2 * K; n < 2 + 3 * K; ++n) EXPECT_TRUE(free_.Listed(n * BS)) << n;
  EXPECT_FALSE(free_.Listed((3 + 3 * K) * BS));  // behind the end
  EXPECT_FALSE(free_.Listed((2 + 3 * K) * BS));  // taken
  EXPECT_EQ(free_.LiveCount(), 2 * K - 5);
}

// Series that roll over one at a time share one stretch at the end: grown
// and filled by the writer that opens it, so that no place of it needs a
// grow of its own and each block overwrites storage that is there, and
// handed out in order to whichever series comes next. A clean close cuts
// what nobody took; a reopened list agrees with the one in memory.
TEST_F(PlacementTest, SeriesInTurnShareOneStretchFilledAhead) {
  Grow(1);  // the end is at 2 * BS
  auto p = Placer(1000 * BS);
  constexpr int64_t K = BlockPlacerT::kRunBlocks;
  for (int64_t n = 0; n < K + 1; ++n) {
    SCOPED_TRACE(n);
    auto r = p->Reserve(100 + n % 7);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->offset, (2 + n) * BS);
    EXPECT_TRUE(r->at_end);
    // The first of each stretch opens it, and fills it.
    const bool opens = n % K == 0;
    EXPECT_EQ(r->fill_end, opens ? (2 + n + K) * BS : 0);
    if (opens) {
      // Until it is filled, nobody else takes from it.
      auto aside = p->Reserve(200);
      ASSERT_TRUE(aside.ok());
      EXPECT_EQ(aside->offset, (2 + n + K) * BS);
      EXPECT_EQ(aside->fill_end, 0);
      p->Abandon(*aside);
      ASSERT_FALSE(p->FillRun(*r));
      p->RunFilled(*r, {});
    }
    EXPECT_EQ(Size(), (2 + (n < K ? K : 2 * K)) * BS);
    EXPECT_EQ(r->grow, opens);
    EXPECT_FALSE(p->Ready(*r));
    auto blk = RowBlockT::NewWriteBlock(100 + n % 7, kRows);
    blk->BlockOffset = r->offset;
    ASSERT_FALSE(p->WriteReserved(*blk));
  }
  EXPECT_EQ(Size(), (2 + 2 * K) * BS);
  ASSERT_FALSE(p->ReleaseRuns());
  EXPECT_EQ(Size(), (3 + K) * BS) << "the untaken tail is cut off";
  EXPECT_EQ(free_.LiveCount(), 0);
  EXPECT_EQ(*p->NextBlockForWrite(1), (3 + K) * BS);
}

// A place of the shared stretch whose write failed is listed free; when
// even its freed header cannot be written, the stretch hands it out again
// rather than lose it.
TEST_F(PlacementTest, AbandonedStretchPlaceIsListedOrHandedOutAgain) {
  for (bool writable : {true, false}) {
    SCOPED_TRACE(writable);
    auto p = Placer(1000 * BS);
    auto r = p->Reserve(7);
    ASSERT_TRUE(r.ok());
    p->RunFilled(*r, p->FillRun(*r));
    ASSERT_TRUE(p->Reserve(8).ok());  // the stretch goes on behind it
    auto last = p->Reserve(9);
    ASSERT_TRUE(last.ok());
    fs_->SetPlan({.write_error_call = writable ? 0 : 1, .persistent = true});
    p->Abandon(*last);
    fs_->SetPlan({});
    EXPECT_EQ(free_.Listed(last->offset), writable);
    auto again = p->Reserve(10);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->offset, last->offset);
    EXPECT_FALSE(free_.Listed(last->offset));
    ASSERT_FALSE(p->ReleaseRuns());
  }
}

// Places given back side by side: each inside the data space gets the
// header of a freed block, each is listed exactly once, a few dozen places
// go in one write, and the list reads back the same after a reopen.
struct FreedRunCase {
  const char* name;
  int64_t data_blocks;  // blocks of the data space past the info block
  int64_t from, count;  // the run, in blocks
  int64_t writes;       // storage writes it takes
};

class FreedRunTest : public PlacementTest, public ::testing::WithParamInterface<FreedRunCase> {};

TEST_P(FreedRunTest, EachPlaceIsFreeOnce) {
  const FreedRunCase& c = GetParam();
  Grow(c.data_blocks);
  const int64_t size = Size();
  // A place taken from the list before: the run's first item reuses its
  // item's position, the others go at the end of the list's file.
  constexpr int64_t kFar = 100000 * BS;
  ASSERT_FALSE(free_.Put(BS));
  ASSERT_FALSE(free_.Put(kFar));
  ASSERT_EQ(*free_.Get(), BS);
  fs_->SetPlan({});
  ASSERT_FALSE(ListFreedPlaces(*fs_, free_, BS, c.from * BS, (c.from + c.count) * BS));
  EXPECT_EQ(fs_->counts().writes, c.writes);
  EXPECT_EQ(Size(), size) << "the data space keeps its length";
  std::vector<int64_t> want{kFar};
  for (int64_t n = c.from; n < c.from + c.count; ++n) want.push_back(n * BS);
  EXPECT_EQ(free_.LiveForTest(), want);
  for (int64_t at : want) {
    if (at >= size || at == kFar) continue;
    std::vector<uint8_t> h(blockInfoSize);
    ASSERT_FALSE(fs_->ReadAt(h, at));
    const BlockInfoT got = DecodeBlockInfo(h);
    EXPECT_EQ(got.Delete, 1) << at;
    EXPECT_EQ(got.PreviewBlock, kNoBlock) << at;
    EXPECT_EQ(got.NextBlock, kNoBlock) << at;
  }
  // Listed once: none of them goes in again.
  EXPECT_TRUE(cust_error::Is(ListFreedPlace(*fs_, free_, BS, c.from * BS), ErrBlockAlreadyFree));
  ASSERT_FALSE(free_.Sync());
  ASSERT_FALSE(free_.Open(dir_.File("b")));
  EXPECT_THAT(free_.LiveForTest(), ::testing::UnorderedElementsAreArray(want));
}

INSTANTIATE_TEST_SUITE_P(Shapes, FreedRunTest,
                         ::testing::Values(FreedRunCase{"OnePlace", 10, 4, 1, 1},
                                           FreedRunCase{"RunInside", 70, 5, 63, 1},
                                           FreedRunCase{"RunPastTheEnd", 10, 6, 8, 1},
                                           FreedRunCase{"AllPastTheEnd", 10, 20, 3, 0},
                                           FreedRunCase{"LongerThanAWrite", 200, 3, 150, 3}),
                         [](const ::testing::TestParamInfo<FreedRunCase>& i) {
                           return std::string(i.param.name);
                         });

// A clean close gives up what runs left untaken: places that end the data
// space are cut off, places before a written block are listed, each with
// the header of a freed block, as the full repair writes over such a place.
TEST_F(PlacementTest, ReleasedRunPlacesAreCutOrListedWithAFreedHeader) {
  Grow(1);  // the end is at 2 * BS
  auto p = Placer(1000 * BS);
  constexpr int64_t K = BlockPlacerT::kRunBlocks;
  auto reserve = [&](int64_t series) {
    auto r = p->Reserve(series, true);
    EXPECT_TRUE(r.ok());
    if (r->fill_end != 0) p->RunFilled(*r, p->FillRun(*r));
    EXPECT_EQ(Size() % BS, 0);
    auto blk = RowBlockT::NewWriteBlock(series, kRows);
    blk->BlockOffset = r->offset;
    EXPECT_FALSE(p->Ready(*r));
    EXPECT_FALSE(p->WriteReserved(*blk));
    return r->offset;
  };
  EXPECT_EQ(reserve(7), 2 * BS);
  EXPECT_EQ(reserve(8), (2 + K) * BS);
  EXPECT_EQ(reserve(7), 3 * BS);
  EXPECT_EQ(Size(), (2 + 2 * K) * BS) << "the runs lie inside the data space";
  ASSERT_FALSE(p->ReleaseRuns());
  EXPECT_EQ(Size(), (3 + K) * BS) << "the untaken tail is cut off";
  for (int64_t n = 4; n < 2 + K; ++n) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(free_.Listed(n * BS));
    std::vector<uint8_t> h(blockInfoSize);
    ASSERT_FALSE(fs_->ReadAt(h, n * BS));
    const BlockInfoT got = DecodeBlockInfo(h);
    EXPECT_EQ(got.Delete, 1);
    EXPECT_EQ(got.PreviewBlock, kNoBlock);
    EXPECT_EQ(got.NextBlock, kNoBlock);
  }
  for (int64_t n : {int64_t{2}, int64_t{3}, 2 + K}) EXPECT_FALSE(free_.Listed(n * BS)) << n;
  EXPECT_EQ(free_.LiveCount(), K - 2);
}

// A fill that meets a full volume gives the run back and stops the growth
// with whole blocks left; once the volume has room the data space grows
// again without any new maximum size.
TEST_F(PlacementTest, AFullVolumeStopsTheGrowthUntilSpaceReturns) {
  Grow(1);
  auto p = Placer(1000 * BS);
  fs_->SetPlan({.disk_full_after = 3 * BS + 7});
  auto r = p->Reserve(7, true);
  ASSERT_TRUE(r.ok());
  ASSERT_NE(r->fill_end, 0);
  const cust_error::Error filled = p->FillRun(*r);
  EXPECT_TRUE(IsDiskFull(filled)) << filled.Text();
  p->RunFilled(*r, filled);
  EXPECT_TRUE(p->IsFreeSizeEnd());
  EXPECT_EQ(Size(), r->offset + BS) << "only the caller's own place is left";
  p->Abandon(*r);  // its write meets the full volume too
  EXPECT_EQ(Size(), 2 * BS);
  EXPECT_FALSE(p->NextBlockForWrite(7).ok()) << "nothing to recycle, no growth";

  fs_->SetPlan({});
  bool grows = false;
  for (int64_t i = 0; i <= BlockPlacerT::kFullRecheckTakes && !grows; ++i) {
    grows = p->NextBlockForWrite(7).ok();
  }
  EXPECT_TRUE(grows) << "space came back and the data space stays full";
  EXPECT_FALSE(p->IsFreeSizeEnd());
}

// Runs hold a bounded number of untaken places: the oldest run gives its
// places back for a new one, and they are handed out first. A run whose
// places are still being filled is never given back, as the fill would
// overwrite blocks placed there.
struct OldestRunCase {
  const char* name;
  bool first_filled;   // the oldest run's fill is done
  bool others_filled;  // the other runs' fills are done
  int64_t dropped;     // series whose run is given back; 0: none is
};

class OldestRunTest : public PlacementTest, public ::testing::WithParamInterface<OldestRunCase> {};

TEST_P(OldestRunTest, MakesRoomForANewOne) {
  const OldestRunCase& c = GetParam();
  Grow(1);
  auto p = Placer(100000 * BS);
  constexpr int64_t K = BlockPlacerT::kRunBlocks;
  constexpr int64_t kRuns = BlockPlacerT::kRunSpareMax / (K - 1);  // runs that fit together
  auto start = [](int64_t id) { return (2 + (id - 1) * K) * BS; };
  for (int64_t id = 1; id <= kRuns; ++id) {
    auto r = p->Reserve(id, true);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->offset, start(id));
    EXPECT_EQ(r->fill_end, start(id) + K * BS);
    if (id == 1 ? c.first_filled : c.others_filled) {
      p->FillRun(*r);
      p->RunFilled(*r, {});
      EXPECT_GE(Size(), r->fill_end);
    }
  }
  auto r = p->Reserve(99, true);
  ASSERT_TRUE(r.ok());
  if (c.dropped == 0) {
    // Room for no run: a place at the end, which opens the shared stretch.
    EXPECT_TRUE(r->at_end);
    EXPECT_EQ(r->fill_end, start(kRuns + 1) + K * BS);
    EXPECT_EQ(r->offset, start(kRuns + 1));
    EXPECT_EQ(p->Reserve(2, true)->offset, start(2) + BS);  // the runs go on
    return;
  }
  const int64_t first = start(c.dropped) + BS;  // the run's first untaken place
  EXPECT_EQ(r->offset, first);
  EXPECT_FALSE(r->at_end);
  for (int64_t n = 1; n < K - 1; ++n) EXPECT_TRUE(free_.Listed(first + n * BS)) << n;
  // The series of the dropped run places from the list like any other.
  EXPECT_EQ(p->Reserve(c.dropped, true)->offset, first + BS);
  EXPECT_EQ(p->Reserve(3, true)->offset, first + 2 * BS);  // the list goes first for a run too
}

INSTANTIATE_TEST_SUITE_P(
    Runs, OldestRunTest,
    ::testing::Values(OldestRunCase{"AllFilled", true, true, 1},
                      OldestRunCase{"OldestStillFilling", false, true, 2},
                      OldestRunCase{"AllStillFilling", false, false, 0}),
    [](const ::testing::TestParamInfo<OldestRunCase>& i) { return std::string(i.param.name); });

struct AbandonCase {
  const char* name;
  bool from_list;       // the place came from the free list
  bool later_reserved;  // another place was reserved behind it
  int64_t torn;         // bytes of the failed write that reached the data space
  bool listed;          // the place is free-listed afterwards
  int64_t size;         // data space afterwards
  int64_t next;         // the next place handed out
};

class AbandonTest : public PlacementTest, public ::testing::WithParamInterface<AbandonCase> {};

TEST_P(AbandonTest, ReservationGoesBackWhereItCameFrom) {
  const AbandonCase& c = GetParam();
  Grow(1);  // the end is at 2 * BS
  if (c.from_list) {
    ASSERT_FALSE(free_.Put(BS));
  }
  auto p = Placer(40 * BS);  // places one at a time
  auto r = p->Reserve(7);
  ASSERT_TRUE(r.ok());
  if (c.later_reserved) {
    ASSERT_TRUE(p->Reserve(8).ok());
  }
  if (c.torn > 0) {
    ASSERT_FALSE(fs_->WriteAt(std::vector<uint8_t>(c.torn), r->offset));
  }
  p->Abandon(*r);
  EXPECT_EQ(free_.Listed(r->offset), c.listed);
  EXPECT_EQ(Size(), c.size);
  if (c.listed) {
    ASSERT_TRUE(free_.Get().ok());  // the list is empty again
  }
  EXPECT_EQ(*p->NextBlockForWrite(9), c.next);
}

INSTANTIATE_TEST_SUITE_P(
    Places, AbandonTest,
    ::testing::Values(
        AbandonCase{"LastAtTheEndTornTailCut", false, false, BS / 3, false, 2 * BS, 2 * BS},
        AbandonCase{"ReservedBehindItFreeListed", false, true, 0, true, 2 * BS, 4 * BS},
        AbandonCase{"FreedBlockListedAgain", true, false, 0, true, 2 * BS, 2 * BS}),
    [](const ::testing::TestParamInfo<AbandonCase>& i) { return std::string(i.param.name); });

// A full base recycles for the reservation as for the serialised path: the
// series' own oldest block is cut and its place handed out.
TEST_F(PlacementTest, ReservationRecyclesWhenTheBaseIsFull) {
  Grow(3);
  index_.Store(7, Series(7, BS, 3 * BS, 10, 6));
  auto p = Placer(5 * BS);
  auto r = p->Reserve(7);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->offset, BS);
  EXPECT_FALSE(r->at_end);
  EXPECT_EQ(cut_, (std::vector<int64_t>{BS}));
  EXPECT_FALSE(free_.Listed(BS));
  auto none = Placer(5 * BS, /*recycle=*/false)->Reserve(7);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "not free space for insert date");
}

}  // namespace
}  // namespace core
