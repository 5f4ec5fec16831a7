// The background tasks of an open base: retention, auto-save and the index
// saver, all driven by a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base_fs/test_dir_for_test.h"
#include "core/engine/engine_fixture_for_test.h"
#include "core/engine/sorvik.h"
#include "core/engine/sorvik_for_test.h"
#include "core/series/series.h"
#include "foundation/concurrency/manual_clock.h"
#include "foundation/concurrency/wait_for_test.h"
#include "foundation/config/config.h"
#include "foundation/cust_error/errors.h"

namespace core {
namespace {

using std::chrono::seconds;
using testing::CheckInvariants;
using testing::EngineFixture;
using testing::TestDir;

constexpr int64_t kMin = 60'000'000'000;  // one minute in nanoseconds
constexpr int64_t kHour = 60 * kMin;

config::LoopingT Rule(uint8_t type, int64_t life) {
  config::LoopingT l;
  l.Type = type;
  l.LifeTime = life;
  return l;
}

// A series recorded in the catalogue, with its first block.
void PutSeries(EngineFixture& f, int64_t id, int64_t type, config::LoopingT looping = {}) {
  SeriesT s;
  s.Id = id;
  s.Name = "s" + std::to_string(id);
  s.Type = type;
  s.Looping = looping;
  cust_error::Error err = f.db()->Series().Add(s);
  ASSERT_FALSE(err) << err.Text();
  std::lock_guard<std::mutex> l(f.blocks().blockDBMutex());
  auto b = f.blocks().AddNewBlockIndex(id, true);
  ASSERT_TRUE(b.ok()) << b.error().Text();
}

// Appends a row newer than every row of the series the way the row path
// does: under the file lock and the write block's lock, rolling a full write
// block over first, keeping block and index bounds. Retention is not told.
void AppendRow(EngineFixture& f, int64_t id, int64_t t) {
  BlocksT& bl = f.blocks();
  std::lock_guard<std::mutex> file(bl.blockDBMutex());
  RowBlockPtr w = bl.operateBlocks().Load(id);
  ASSERT_TRUE(w != nullptr);
  std::lock_guard<std::mutex> wl(w->mx);
  if (w->Offset >= w->Size) {
    auto r = bl.GetLastBlockById(id, true);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ASSERT_EQ(r->get(), w.get());
  }
  MapIndexBlockT::Entry m = bl.mapIndex().Load(id);
  ASSERT_TRUE(m != nullptr);
  std::lock_guard<std::mutex> ml(m->mutex());
  RowT& row = w->Rows[static_cast<size_t>(w->Offset)];
  row.Time = t;
  row.Val.fill(static_cast<uint8_t>(t));
  ++w->Offset;
  w->Min = std::min(w->Min, t);
  w->Max = std::max(w->Max, t);
  w->NeedUpdate = true;
  w->LastUpdate = SorvikTestPeer(*f.db()).UnixNow();
  m->SetMin(std::min(m->Min(), t));
  m->SetMax(std::max(m->Max(), t));
  m->AddRowCount(1);
  BlockSubIndexT& last = m->MutableSubIndex().back();
  last.Min = std::min(last.Min, t);
  last.Max = std::max(last.Max, t);
  last.E = w->BlockOffset;
}

// Rows at 0, 15, 30, ... minutes: with 4 rows per block, block k holds
// k h .. k h + 45 min.
void AppendQuarterHours(EngineFixture& f, int64_t id, int rows) {
  for (int k = 0; k < rows; ++k) AppendRow(f, id, k * 15 * kMin);
}

MapIndexBlockT::Entry Index(EngineFixture& f, int64_t id) { return f.blocks().mapIndex().Load(id); }

// Retention steps until one keeps everything; the number of steps that
// dropped something. A step drops at most one row block or one blob record
// (of `blocks_per_drop` blocks).
int RunRetention(EngineFixture& f, int64_t id, int64_t blocks_per_drop = 1) {
  MapIndexBlockT::Entry m = Index(f, id);
  int drops = 0;
  for (int step = 0; step < 50; ++step) {
    const int64_t before = m->Count();
    cust_error::Error err = SorvikTestPeer(*f.db()).Retention().Step(*m);
    EXPECT_FALSE(err) << err.Text();
    const int64_t lost = before - m->Count();
    if (lost == 0) break;
    EXPECT_EQ(lost, blocks_per_drop) << "step " << step;
    ++drops;
  }
  return drops;
}

// The process configuration with a retention rule, set back to none at the
// end. The record itself lives on: it is made once and never destroyed.
class ConfigRule {
 public:
  ConfigRule(uint8_t type, const char* lt) {
    if (config::Cfg() == nullptr) {
      TestDir dir;
      const std::string path = dir.File("config.db.json");
      std::ofstream(path) << "{}";
      auto r = config::NewOptions(path);
      EXPECT_TRUE(r.ok()) << r.error().Text();
    }
    if (config::Cfg() != nullptr) {
      EXPECT_FALSE(config::Cfg()->SetLooping(type, lt));
    }
  }
  ~ConfigRule() {
    if (config::Cfg() != nullptr) config::Cfg()->SetLooping(config::LoopInherit, "");
  }
};

TEST(LoopingRetention, DropsOnlyBlocksOlderThanTheLifetime) {
  struct Case {
    int rows;
    int drops;
    const char* why;
  } cases[] = {
      {5, 0, "span equal to the lifetime"},
      {6, 0, "span longer, first block's newest row 30 min old"},
      {8, 0, "first block's newest row exactly one lifetime old"},
      {9, 1, "first block's newest row 75 min old"},
      {17, 3, "three blocks behind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EngineFixture f;
    f.MustOpen();
    PutSeries(f, 7, 6, Rule(config::LoopDuration, kHour));
    AppendQuarterHours(f, 7, c.rows);
    const int64_t blocks = Index(f, 7)->Count();
    EXPECT_EQ(RunRetention(f, 7), c.drops);
    MapIndexBlockT::Entry m = Index(f, 7);
    EXPECT_EQ(m->Count(), blocks - c.drops);
    EXPECT_EQ(m->RowCount(), c.rows - 4 * c.drops);
    EXPECT_EQ(m->Min(), c.drops * kHour);
    CheckInvariants(*f.db());
    f.Reopen();
    EXPECT_EQ(Index(f, 7)->Count(), blocks - c.drops);
    CheckInvariants(*f.db());
  }
}

TEST(LoopingRetention, SeriesSettingBeatsBaseBeatsConfiguration) {
  struct Case {
    config::LoopingT series;
    StoredLoopingT base;
    std::optional<std::pair<uint8_t, const char*>> cfg;  // none: no configuration
    bool drop;
    bool ruled;  // a lifetime applies, so writers hand the series to the worker
  } cases[] = {
      {Rule(0, 0), {0, ""}, std::nullopt, false, false},
      {Rule(2, kHour), {1, ""}, {{1, "1h"}}, true, true},
      {Rule(2, 10 * kHour), {2, "1h"}, {{2, "1h"}}, false, true},
      {Rule(1, 0), {2, "1h"}, {{2, "1h"}}, false, false},
      {Rule(3, kHour), {2, "1h"}, {{2, "1h"}}, false, false},
      {Rule(2, 0), {2, "1h"}, {{2, "1h"}}, false, false},
      {Rule(0, 0), {2, "1h"}, {{1, "1h"}}, true, true},
      {Rule(0, 0), {2, "10h"}, {{2, "1h"}}, false, true},
      {Rule(0, 0), {1, ""}, {{2, "1h"}}, false, false},
      {Rule(0, 0), {3, "1h"}, {{2, "1h"}}, false, false},
      {Rule(0, 0), {0, ""}, {{2, "1h"}}, true, true},
      {Rule(0, 0), {0, ""}, {{3, "1h"}}, false, false},
      {Rule(0, 0), {0, ""}, {{1, "1h"}}, false, false},
      {Rule(0, 0), {0, ""}, {{0, ""}}, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n++));
    // The process configuration cannot be unmade once another test made it.
    if (!c.cfg && config::Cfg() != nullptr) continue;
    std::optional<ConfigRule> cfg;
    if (c.cfg) cfg.emplace(c.cfg->first, c.cfg->second);
    EngineFixture f;
    BaseSettingsT s = f.base().Settings();
    s.Looping = c.base;
    f.base().SetSettings(s);
    f.MustOpen();
    PutSeries(f, 7, 6, c.series);
    AppendQuarterHours(f, 7, 9);
    EXPECT_EQ(SorvikTestPeer(*f.db()).Retention().Life(7) > 0, c.ruled);
    if (!c.ruled) {
      // Nothing to drop ever: the worker is not woken for it.
      EXPECT_TRUE(SorvikTestPeer(*f.db()).Retention().HandOver(Index(f, 7)));
      EXPECT_EQ(Index(f, 7)->HandedOver(), 0);
      EXPECT_EQ(SorvikTestPeer(*f.db()).Retention().QueueSizeForTest(), 0u);
    }
    EXPECT_EQ(RunRetention(f, 7), c.drop ? 1 : 0);
    CheckInvariants(*f.db());
  }
}

TEST(LoopingRetention, SingleBlockIsNeverDropped) {
  EngineFixture f;
  f.MustOpen();
  PutSeries(f, 7, 6, Rule(config::LoopDuration, kHour));
  for (int k = 0; k < 4; ++k) AppendRow(f, 7, k * 2 * kHour);  // one full block, 6 h
  EXPECT_EQ(RunRetention(f, 7), 0);
  EXPECT_EQ(Index(f, 7)->Count(), 1);
  EXPECT_EQ(Index(f, 7)->RowCount(), 4);
  CheckInvariants(*f.db());
}

// The cached newest time of the first block may only spare a block when it
// still describes the index's first block; a drop is always decided on the
// block itself.
TEST(LoopingRetention, FirstBlockCacheIsTrustedOnlyWhenItMatches) {
  struct Case {
    const char* why;
    bool newer_row_in_first_block;  // the first block got a row at 55 min
    // The entry is built from the true one (min 0, newest 45 min, S).
    int64_t entry_min_shift, entry_max, entry_offset_shift;
    bool drop;
  } cases[] = {
      {"entry for another first block", false, 0, 110 * kMin, 1, true},
      {"entry for another oldest row", false, -1, 110 * kMin, 0, true},
      {"entry older than the first block", true, 0, 45 * kMin, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EngineFixture f;
    f.MustOpen();
    PutSeries(f, 7, 6, Rule(config::LoopDuration, kHour));
    AppendQuarterHours(f, 7, 8);  // 0..105 min in two blocks
    MapIndexBlockT::Entry m = Index(f, 7);
    const int64_t s = m->S();
    if (c.newer_row_in_first_block) {
      // As an older-row insert would leave it: the first block's last row
      // replaced by a newer one, index Min and S unchanged.
      std::lock_guard<std::mutex> file(f.blocks().blockDBMutex());
      auto b = f.blocks().GetBlockFullData(s, 7);
      ASSERT_TRUE(b.ok()) << b.error().Text();
      (*b)->Rows[3].Time = 55 * kMin;
      (*b)->Max = 55 * kMin;
      ASSERT_FALSE(f.blocks().UpdateBlock(**b));
    }
    f.blocks().cacheFirstBlock().Store(
        7, {c.entry_min_shift, c.entry_max, s + c.entry_offset_shift * f.blocks().BlockSize()});
    // A row at 110 min makes a newest row of 45 min too old, not one of 55.
    AppendRow(f, 7, 110 * kMin);
    const int64_t before = m->Count();
    ASSERT_FALSE(SorvikTestPeer(*f.db()).Retention().Step(*m));
    EXPECT_EQ(before - m->Count(), c.drop ? 1 : 0);
    if (!c.drop) {
      // The stale entry was replaced by what the block holds.
      auto e = f.blocks().cacheFirstBlock().Lookup(7);
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->max, 55 * kMin);
      EXPECT_EQ(e->blockOffset, s);
    }
    CheckInvariants(*f.db());
  }
}

// A step that waited for the file lock must not act on a series that went
// away meanwhile.
TEST(LoopingRetention, StepRechecksTheSeriesUnderTheFileLock) {
  EngineFixture f;
  std::atomic<int> at_lock{0};
  f.sorvik_options().retention_before_lock = [&] { ++at_lock; };
  f.MustOpen();
  PutSeries(f, 7, 6, Rule(config::LoopDuration, kHour));
  AppendQuarterHours(f, 7, 9);
  MapIndexBlockT::Entry m = Index(f, 7);
  int64_t blocks = 0;
  {
    std::unique_lock<std::mutex> file(f.blocks().blockDBMutex());
    // Steps of the writes before may still run; none drops a block while
    // the lock is held here, and a step that reaches the lock from now on
    // queues on it.
    blocks = m->Count();
    at_lock = 0;
    ASSERT_TRUE(SorvikTestPeer(*f.db()).Retention().Push(m));
    // The worker has passed its first look and goes for the lock.
    concurrency::testing::WaitFor([&] { return at_lock.load() > 0; }, "the retention step at the file lock");
    f.db()->Series().DelSeries(7);
    ASSERT_FALSE(f.blocks().mapIndex().Delete(7));
  }
  auto db = f.db();
  ASSERT_FALSE(db->Close());  // drains the queue
  f.base().ClearDb();
  EXPECT_EQ(m->Count(), blocks);
  EXPECT_EQ(m->Min(), 0);
}

// Writers hand indexes over through Push after the step has run
// through its queue; Close drains it, so the end state is known.
TEST(LoopingRetention, WorkerDropsOneBlockPerWrite) {
  EngineFixture f;
  f.MustOpen();
  PutSeries(f, 7, 6, Rule(config::LoopDuration, kHour));
  for (int k = 0; k < 17; ++k) {
    AppendRow(f, 7, k * 15 * kMin);
    ASSERT_TRUE(SorvikTestPeer(*f.db()).Retention().Push(Index(f, 7)));
  }
  f.Reopen();
  MapIndexBlockT::Entry m = Index(f, 7);
  EXPECT_EQ(m->Count(), 2);
  EXPECT_EQ(m->Min(), 3 * kHour);
  EXPECT_EQ(m->RowCount(), 5);
  CheckInvariants(*f.db());
}

// Writers hand a series over once while it waits in the queue, and the one
// step drops every block that aged out meanwhile: many writers of one base
// neither fill the queue nor need a step per block.
TEST(LoopingRetention, HandOverQueuesASeriesOnceAndItsStepCatchesUp) {
  EngineFixture f;
  std::atomic<int> at_lock{0};
  f.sorvik_options().retention_before_lock = [&] { ++at_lock; };
  f.MustOpen();
  PutSeries(f, 7, 6, Rule(config::LoopDuration, kHour));
  AppendQuarterHours(f, 7, 17);  // blocks 0..4; 0, 1 and 2 are older than 1 h
  MapIndexBlockT::Entry m = Index(f, 7);
  ASSERT_EQ(m->Count(), 5);
  {
    std::unique_lock<std::mutex> file(f.blocks().blockDBMutex());
    at_lock = 0;
    ASSERT_TRUE(SorvikTestPeer(*f.db()).Retention().HandOver(m));
    concurrency::testing::WaitFor([&] { return at_lock.load() > 0; },
                                  "the retention step at the file lock");
    // Taken off the queue: the next hand-over queues it again, once.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(SorvikTestPeer(*f.db()).Retention().HandOver(m));
    EXPECT_EQ(SorvikTestPeer(*f.db()).Retention().QueueSizeForTest(), 1u);
  }
  f.Reopen();  // the worker has run through the queue
  m = Index(f, 7);
  EXPECT_EQ(m->Count(), 2);
  EXPECT_EQ(m->Min(), 3 * kHour);
  EXPECT_EQ(m->RowCount(), 5);
  CheckInvariants(*f.db());
  // A closed queue takes nothing, and the series is not left counted.
  auto db = f.db();
  ASSERT_FALSE(db->Close());
  f.base().ClearDb();
  EXPECT_FALSE(SorvikTestPeer(*db).Retention().HandOver(m));
  EXPECT_EQ(m->HandedOver(), 0);
}

// Through the row path: a writer holding the file lock while it waits on the
// full queue would never be served, as each step takes that lock.
TEST(LoopingRetention, WritersThroughAddNeverStallTheWorker) {
  EngineFixture f;
  f.MustOpen();
  constexpr int kRows = 200;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int64_t id : {7, 8}) {
    PutSeries(f, id, 6, Rule(config::LoopDuration, kHour));
    writers.emplace_back([&, id] {
      for (int k = 0; k < kRows; ++k) {
        auto r = f.db()->Add(id, k * 15 * kMin, cross_def::Value(int64_t{k}), QualityT{});
        if (!r.ok() && failures++ == 0) ADD_FAILURE() << r.error().Text();
      }
    });
  }
  for (std::thread& t : writers) t.join();
  ASSERT_EQ(failures.load(), 0);
  f.Reopen();
  for (int64_t id : {7, 8}) {
    SCOPED_TRACE(id);
    // Every block whose newest row is more than 1 h older than the newest
    // row is gone: blocks 0..47.
    MapIndexBlockT::Entry m = Index(f, id);
    EXPECT_EQ(m->Min(), 48 * kHour);
    EXPECT_EQ(m->RowCount(), kRows - 48 * 4);
  }
  CheckInvariants(*f.db());
}

TEST(LoopingRetention, BlobSeriesLosesItsWholeOldestRecord) {
  EngineFixture f;
  f.MustOpen();
  PutSeries(f, 9, 20, Rule(config::LoopDuration, kHour));
  // Records at 0, 70, 100, 120 min, 100 bytes in two 80-byte blocks each:
  // only the first is more than 1 h older than the newest.
  const int64_t times[] = {0, 70, 100, 120};
  for (int k = 0; k < 4; ++k) {
    auto r = f.db()->Add(9, times[k] * kMin, cross_def::Value(std::string(100, 'a' + k)), {});
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  f.Reopen();  // the worker has run through every write's step
  MapIndexBlockT::Entry m = Index(f, 9);
  EXPECT_EQ(m->RowCount(), 3);
  EXPECT_EQ(m->Min(), 70 * kMin);
  EXPECT_EQ(m->Count(), 3 * 2 + 1);  // and the empty write block
  EXPECT_EQ(RunRetention(f, 9, 2), 0);
  CheckInvariants(*f.db());
}

// Waits until the retention worker has run every step queued so far: it
// takes a series off the queue only after the step before has ended.
void AwaitRetention(EngineFixture& f) {
  auto mark = std::make_shared<BlockIndexT>();  // no series: its step does nothing
  mark->HandOverBlock();
  ASSERT_TRUE(SorvikTestPeer(*f.db()).Retention().Push(mark));
  concurrency::testing::WaitFor([&] { return mark->HandedOver() == 0; }, "the retention worker");
}

// Retention runs as of every row, not only as of a row that starts a block:
// the oldest block goes at the first write after its newest row aged out.
// Rows every 15 min, 4 per block: block k holds k h .. k h + 45 min; the
// worker catches up after each write, as with rows that come over time.
TEST(LoopingRetention, OldestBlockGoesAtTheFirstWriteAfterItAgedOut) {
  struct Case {
    int rows;
    int64_t life;
    int64_t kept_from;
    const char* why;
  } cases[] = {
      // Newest row 3 h 45: block 2 (newest 2 h 45) is 60 min old.
      {16, 50 * kMin, 3 * kHour, "aged out by the write block's last row"},
      {16, kHour, 2 * kHour, "exactly one lifetime old is kept"},
      // Newest row 3 h 15: block 2 is 30 min old.
      {14, 20 * kMin, 3 * kHour, "aged out by the write block's second row"},
      // Newest row 3 h 30: block 1 is 105 min old, block 2 45 min.
      {15, 100 * kMin, 2 * kHour, "one block aged out mid-block"},
  };
  // One row per write through Add, or two per batch (the second appended
  // within the batch's run).
  for (int per_write : {1, 2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(per_write) + " per write, " + c.why);
      EngineFixture f;
      f.MustOpen();
      PutSeries(f, 7, 6, Rule(config::LoopDuration, c.life));
      for (int k = 0; k < c.rows; k += per_write) {
        if (per_write == 1) {
          ASSERT_TRUE(f.db()->Add(7, k * 15 * kMin, cross_def::Value(int64_t{k}), {}).ok());
        } else {
          Sorvik::RowsWriter w(*f.db());
          for (int j = k; j < std::min(c.rows, k + per_write); ++j) {
            ASSERT_FALSE(w.Add(7, j * 15 * kMin, cross_def::Value(int64_t{j}), {}));
          }
        }
        AwaitRetention(f);
      }
      MapIndexBlockT::Entry m = Index(f, 7);
      EXPECT_EQ(m->Min(), c.kept_from);
      EXPECT_EQ(m->RowCount(), c.rows - c.kept_from / kHour * 4);
      CheckInvariants(*f.db());
    }
  }
}

// A writer blocked on the full queue is let go by Close, and a push after
// Close fails at once; the step waits for the file lock meanwhile.
TEST(LoopingQueue, BlockedPushEndsWhenCloseClosesTheQueue) {
  EngineFixture f;
  f.MustOpen();
  PutSeries(f, 7, 6, Rule(config::LoopDuration, kHour));
  AppendQuarterHours(f, 7, 9);
  MapIndexBlockT::Entry m = Index(f, 7);
  std::shared_ptr<Sorvik> db = f.db();

  std::unique_lock<std::mutex> file(f.blocks().blockDBMutex());
  std::atomic<int> pushed{0};
  std::atomic<bool> last_push{true};
  std::thread writer([&] {
    for (int i = 0; i < 12; ++i) {
      const bool ok = SorvikTestPeer(*db).Retention().Push(m);
      if (ok) ++pushed;
      last_push = ok;
    }
  });
  // One step waits for the file lock, ten indexes fill the queue, the
  // twelfth push waits.
  concurrency::testing::WaitFor(
      [&] {
        return (pushed.load() == 11 && SorvikTestPeer(*db).Retention().QueueSizeForTest() == 10) ||
               pushed.load() >= 12;
      },
      "the queue to fill");
  std::thread closer([&] { EXPECT_FALSE(db->Close()); });
  writer.join();
  EXPECT_EQ(pushed.load(), 11);
  EXPECT_FALSE(last_push.load());
  file.unlock();
  closer.join();
  f.base().ClearDb();
  EXPECT_FALSE(SorvikTestPeer(*db).Retention().Push(m));
  // The queued steps still ran: the one block that was too old is gone.
  EXPECT_EQ(m->Count(), 2);
}

// Auto-save, on a manual clock. Open leaves two tasks asleep on it: the
// scanner and the index saver.
class AutoSaveBase {
 public:
  AutoSaveBase(const char* duration, const char* interval) : f_({}, Options(&clock_)) {
    BaseSettingsT s = f_.base().Settings();
    s.AutoSave = true;
    s.AutoSaveDuration = duration;
    s.AutoSaveInterval = interval;
    f_.base().SetSettings(s);
    f_.MustOpen();
    clock_.WaitForSleepers(2);
  }

  EngineFixture& f() { return f_; }
  size_t Sleepers() { return clock_.Sleepers(); }
  int64_t Now() { return SorvikTestPeer(*f_.db()).UnixNow(); }
  // Moves the clock and waits until both tasks are asleep again, so that a
  // scan due by then has finished.
  void Advance(seconds d) {
    clock_.Advance(d);
    clock_.WaitForSleepers(2);
  }

  // A row series with one row, dirty since `stamp`.
  RowBlockPtr DirtyRows(int64_t id, int64_t stamp) {
    PutSeries(f_, id, 6);
    AppendRow(f_, id, 1000);
    RowBlockPtr w = f_.blocks().operateBlocks().Load(id);
    std::lock_guard<std::mutex> l(w->mx);
    w->LastUpdate = stamp;
    return w;
  }
  // Whether the block on disk holds the row of DirtyRows.
  bool OnDisk(const RowBlockT& w) {
    std::array<uint8_t, blockInfoSize> h{};
    EXPECT_FALSE(f_.blocks().fs()->ReadAt(h, w.BlockOffset));
    return DecodeBlockInfo(h).Offset == 1;
  }
  bool Saved(const RowBlockT& w) { return !w.NeedUpdate.load() && OnDisk(w); }

 private:
  static SorvikOptions Options(concurrency::Clock* clock) {
    SorvikOptions so;
    so.clock = clock;
    return so;
  }

  concurrency::ManualClock clock_;
  EngineFixture f_;
};

TEST(LoopingAutoSave, WritesRowBlocksDirtyLongerThanTheThreshold) {
  AutoSaveBase b("10s", "5s");
  const int64_t scan = b.Now() + 5;
  RowBlockPtr old = b.DirtyRows(1, scan - 11);
  RowBlockPtr young = b.DirtyRows(2, scan - 10);
  RowBlockPtr freed = b.DirtyRows(3, scan - 11);
  {
    std::lock_guard<std::mutex> l(freed->mx);
    freed->Delete = 1;
  }
  PutSeries(b.f(), 4, 20);  // a blob write block, dirty for long
  RowBlockPtr blob = b.f().blocks().operateBlocks().Load(4);
  {
    std::lock_guard<std::mutex> l(blob->mx);
    blob->NeedUpdate = true;
    blob->LastUpdate = scan - 100;
  }
  RowBlockPtr gone = b.DirtyRows(5, scan - 11);
  ASSERT_FALSE(b.f().blocks().operateBlocks().Delete(5));  // an empty slot

  b.Advance(seconds(5));
  EXPECT_TRUE(b.Saved(*old));
  EXPECT_FALSE(b.OnDisk(*young));
  EXPECT_TRUE(young->NeedUpdate.load());
  EXPECT_TRUE(freed->NeedUpdate.load());
  EXPECT_FALSE(b.OnDisk(*freed));
  EXPECT_TRUE(blob->NeedUpdate.load());

  b.Advance(seconds(5));  // now older than the threshold
  EXPECT_TRUE(b.Saved(*young));
  EXPECT_TRUE(freed->NeedUpdate.load());
  EXPECT_TRUE(blob->NeedUpdate.load());
  EXPECT_TRUE(gone->NeedUpdate.load());
  {
    std::lock_guard<std::mutex> l(freed->mx);
    freed->Delete = 0;
  }
  b.f().blocks().operateBlocks().Store(5, gone);
  CheckInvariants(*b.f().db());
}

TEST(LoopingAutoSave, BlockBeingWrittenIsSkippedNotWaitedFor) {
  AutoSaveBase b("10s", "5s");
  RowBlockPtr busy = b.DirtyRows(1, 0);
  RowBlockPtr other = b.DirtyRows(2, 0);
  {
    std::lock_guard<std::mutex> writing(busy->mx);
    b.Advance(seconds(5));  // returns only once the scan is over
    EXPECT_TRUE(b.Saved(*other));
    EXPECT_TRUE(busy->NeedUpdate.load());
  }
  b.Advance(seconds(5));
  EXPECT_TRUE(b.Saved(*busy));
}

TEST(LoopingAutoSave, PeriodAndThresholdFallBack) {
  struct Case {
    const char* duration;
    const char* interval;
    int64_t period, threshold;  // seconds
  } cases[] = {
      {"2m", "1m", 60, 120},
      {"500ms", "500ms", 30, 29},  // below 1 s
      {"0s", "0s", 30, 29},
      {"later", "often", 29, 30},  // texts that do not parse
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.duration) + " / " + c.interval);
    AutoSaveBase b(c.duration, c.interval);
    const int64_t scan = b.Now() + c.period;
    RowBlockPtr ancient = b.DirtyRows(1, 0);
    RowBlockPtr over = b.DirtyRows(2, scan - c.threshold - 1);
    RowBlockPtr at = b.DirtyRows(3, scan - c.threshold);
    b.Advance(seconds(c.period - 1));
    EXPECT_TRUE(ancient->NeedUpdate.load()) << "scanned before its period";
    b.Advance(seconds(1));
    EXPECT_TRUE(b.Saved(*ancient));
    EXPECT_TRUE(b.Saved(*over));
    EXPECT_TRUE(at->NeedUpdate.load());
  }
}

TEST(LoopingIndexSaver, SavesOnlyAChangedIndexAndEndsOnCancel) {
  concurrency::ManualClock clock;
  std::atomic<int> saves{0};
  SorvikOptions so;
  so.clock = &clock;
  so.index_save_period = seconds(60);
  so.index.io.before_rename = [&]() -> cust_error::Error {
    ++saves;
    return {};
  };
  EngineFixture f({}, so);
  f.MustOpen();
  PutSeries(f, 7, 6);
  clock.WaitForSleepers(1);  // the saver; auto-save is off
  clock.Advance(seconds(60));
  clock.WaitForSleepers(1);
  const int after_first = saves.load();
  EXPECT_GE(after_first, 1);  // the new series

  clock.Advance(seconds(60));
  clock.WaitForSleepers(1);
  EXPECT_EQ(saves.load(), after_first);  // nothing changed

  AppendRow(f, 7, 1000);
  clock.Advance(seconds(59));
  clock.WaitForSleepers(1);
  EXPECT_EQ(saves.load(), after_first);  // not yet due
  clock.Advance(seconds(1));
  clock.WaitForSleepers(1);
  EXPECT_EQ(saves.load(), after_first + 1);

  std::weak_ptr<Sorvik> alive = f.db();
  f.Close();
  EXPECT_EQ(clock.Sleepers(), 0u);
  EXPECT_TRUE(alive.expired());
}

// Close stops and joins all three tasks: none is left asleep on the clock and
// none holds the instance afterwards.
TEST(LoopingTasks, CloseJoinsEveryTask) {
  AutoSaveBase b("10s", "5s");
  PutSeries(b.f(), 7, 6, Rule(config::LoopDuration, kHour));
  AppendQuarterHours(b.f(), 7, 9);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(SorvikTestPeer(*b.f().db()).Retention().Push(Index(b.f(), 7)));
  std::weak_ptr<Sorvik> alive = b.f().db();
  b.f().Close();
  EXPECT_EQ(b.Sleepers(), 0u);
  EXPECT_TRUE(alive.expired());
  b.f().MustOpen();
  EXPECT_EQ(Index(b.f(), 7)->Count(), 2);
  CheckInvariants(*b.f().db());
}

}  // namespace
}  // namespace core
