// Many writers and readers on one open base at once, with retention and the
// auto-save scanner running beside them. Run under the thread sanitizer, these
// show the lock-free reads racing with appends, roll-overs, older-row inserts,
// blob records, block drops and cache evictions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/aggregates/aggregates.h"
#include "core/base_fs/test_dir_for_test.h"
#include "core/engine/engine_fixture_for_test.h"
#include "core/engine/sorvik.h"
#include "core/engine/sorvik_for_test.h"
#include "core/series/series.h"
#include "foundation/concurrency/manual_clock.h"
#include "foundation/config/config.h"
#include "foundation/cust_error/errors.h"
#include "ravel_shift/type_codes.h"

namespace core {
namespace {

using cust_error::Error;
using cust_error::Result;
using testing::CheckInvariants;
using testing::EngineFixture;

constexpr int64_t kMinT = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxT = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinute = 60'000'000'000;
constexpr int64_t kStep = 15 * kMinute;

// Every row is checkable on its own: value and quality follow from series
// and time, so a reader can tell a torn or misplaced row at once.
int64_t ValueOf(int64_t id, int64_t t) { return t / 1000 + id * 7; }
QualityT QualityOf(int64_t id, int64_t t) {
  return {static_cast<uint8_t>(id), 0, static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t)};
}
// Blob records: from empty to a few parts of 80 bytes.
std::string TextOf(int64_t id, int64_t t) {
  const int64_t k = t / kStep;
  std::string s(static_cast<size_t>((k * 37) % 230), '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(k + id + static_cast<int64_t>(i));
  return s;
}

enum class Kind { kAppend, kOlder, kRetained, kBlob };

struct SeriesCase {
  int64_t id;
  Kind kind;
};

// Appended rows, appended rows with older rows slipped in behind, a series
// that retention trims while it is read, and a blob series.
const SeriesCase kSeries[] = {{11, Kind::kAppend},
                              {12, Kind::kAppend},
                              {13, Kind::kOlder},
                              {14, Kind::kRetained},
                              {15, Kind::kBlob}};
constexpr int64_t kRetainLife = 2 * 60 * kMinute;  // 8 rows, two blocks

config::LoopingT Retain() {
  config::LoopingT l;
  l.Type = config::LoopDuration;
  l.LifeTime = kRetainLife;
  return l;
}

// The times a writer puts into a series, in the order it writes them. The
// older-row writer puts even steps first and slips each odd step in three
// steps later.
std::vector<int64_t> WriteOrder(Kind kind, int rows) {
  std::vector<int64_t> out;
  if (kind != Kind::kOlder) {
    for (int k = 0; k < rows; ++k) out.push_back(k * kStep);
    return out;
  }
  for (int k = 0; k < rows; k += 2) {
    out.push_back(k * kStep);
    if (k >= 4) out.push_back((k - 3) * kStep);
  }
  for (int k = rows - 3; k < rows; ++k) {
    if (k % 2 != 0) out.push_back(k * kStep);
  }
  return out;
}

// What a reader saw that the series never held; empty when all is well.
std::string CheckRec(const SeriesCase& c, const RecT& r) {
  if (r.Time % kStep != 0 || r.Time < 0) return "time " + std::to_string(r.Time);
  if (r.Q != QualityOf(c.id, r.Time)) return "quality at " + std::to_string(r.Time);
  if (c.kind == Kind::kBlob) {
    const std::string text = TextOf(c.id, r.Time);
    if (r.Value != cross_def::Value(cross_def::Bytes(text.begin(), text.end()))) {
      return "record at " + std::to_string(r.Time);
    }
  } else if (r.Value != cross_def::Value(ValueOf(c.id, r.Time))) {
    return "value at " + std::to_string(r.Time);
  }
  return {};
}

// A page must be sorted, hold only real rows, and, where nothing is ever
// inserted between rows, have no gaps.
std::string CheckPage(const SeriesCase& c, const RecList& recs) {
  for (size_t k = 0; k < recs.size(); ++k) {
    if (std::string e = CheckRec(c, recs[k]); !e.empty()) return e;
    if (k == 0) continue;
    if (recs[k].Time <= recs[k - 1].Time) {
      // The whole page in steps: where it jumped tells which walk went wrong.
      std::string steps;
      for (const RecT& r : recs) steps += " " + std::to_string(r.Time / kStep);
      return "unsorted at " + std::to_string(recs[k].Time) + ", steps" + steps;
    }
    if (c.kind != Kind::kOlder && recs[k].Time != recs[k - 1].Time + kStep) {
      return "gap before " + std::to_string(recs[k].Time);
    }
  }
  return {};
}

// Errors a reader may meet while the chain changes under it: a pointer into a
// block that retention freed or a split moved rows out of.
bool Tolerated(const SeriesCase& c, const Error& err) {
  if (!err) return true;
  if (c.kind == Kind::kRetained || c.kind == Kind::kOlder) {
    return cust_error::Is(err, cust_error::DataIncorrectCP);
  }
  return false;
}

// The whole series, paged forwards.
std::vector<RecT> ReadAll(Sorvik& db, const SeriesCase& c, const ravel_shift::DecoderT* dec) {
  std::vector<RecT> out;
  auto page = db.GetRangeDirection(c.id, kMinT, kMaxT, 9, toMax, dec, 0, {});
  for (int guard = 0; guard < 1000; ++guard) {
    EXPECT_TRUE(page.ok()) << page.error().Text();
    if (!page.ok()) return out;
    for (RecT& r : page->Recs) {
      if (!out.empty() && out.back().Time == r.Time) continue;  // the pointer's own row
      out.push_back(std::move(r));
    }
    if (!page->HasContinuation || !page->EndCP) return out;
    page = SorvikTestPeer(db).GetFromCP(*page->EndCP, 10, toMax, dec, {});
  }
  ADD_FAILURE() << "paging does not end";
  return out;
}

// Every row written comes back once, in order; of a retained series the
// rows from some block start on, covering at least the retention lifetime.
void ExpectReadBack(Sorvik& db, const SeriesCase& c, int rows, const ravel_shift::DecoderT& dec) {
  SCOPED_TRACE("series " + std::to_string(c.id));
  std::vector<RecT> got = ReadAll(db, c, c.kind == Kind::kBlob ? nullptr : &dec);
  EXPECT_EQ(CheckPage(c, got), "");
  std::vector<int64_t> times;
  for (const RecT& r : got) times.push_back(r.Time);
  std::vector<int64_t> want = WriteOrder(c.kind, rows);
  std::sort(want.begin(), want.end());
  if (c.kind == Kind::kRetained) {
    // Retention takes whole blocks from the front; everything within the
    // lifetime of the newest row stays.
    ASSERT_FALSE(times.empty());
    EXPECT_GE(times.front(), 0);
    EXPECT_LE(times.front(), want.back() - kRetainLife);
    want.erase(want.begin(), std::find(want.begin(), want.end(), times.front()));
  }
  EXPECT_EQ(times, want);
}

class Failures {
 public:
  void Add(const SeriesCase& c, const std::string& what) {
    std::lock_guard<std::mutex> l(mu_);
    if (first_.empty()) first_ = "series " + std::to_string(c.id) + ": " + what;
    ++count_;
  }
  void Check(const SeriesCase& c, const Error& err, const char* what) {
    if (!Tolerated(c, err)) Add(c, std::string(what) + ": " + err.Text());
  }
  int count() {
    std::lock_guard<std::mutex> l(mu_);
    return count_;
  }
  std::string first() {
    std::lock_guard<std::mutex> l(mu_);
    return first_;
  }

 private:
  std::mutex mu_;
  std::string first_;
  int count_ = 0;
};

// One round of every read kind on one series, near time `t`.
void ReadRound(Sorvik& db, const SeriesCase& c, int64_t t, const ravel_shift::DecoderT* dec,
               Failures& fail) {
  if (auto last = db.GetLastValue(c.id, dec); last.ok()) {
    if (std::string e = CheckRec(c, *last); !e.empty()) fail.Add(c, "last value " + e);
  } else if (!cust_error::Is(last.error(), cust_error::SeriesIndexNotFound)) {
    fail.Add(c, "last value: " + last.error().Text());
  }
  for (bool right : {true, false}) {
    auto at = db.GetValueAtTime(c.id, t, dec, right);
    if (!at.ok()) {
      // Nothing on that side yet, or dropped by retention.
      if (at.error().Text() != "no value available") fail.Check(c, at.error(), "value at time");
      continue;
    }
    if (std::string e = CheckRec(c, *at); !e.empty()) fail.Add(c, "value at time " + e);
    if (right ? at->Time < t : at->Time > t) fail.Add(c, "value at time on the wrong side");
  }
  // The plain range read and the aggregates walk, from the first row on.
  if (auto all = db.GetRange(c.id, t, kMaxT, dec, 0, false, {}); all.ok()) {
    if (std::string e = CheckPage(c, all->Recs); !e.empty()) fail.Add(c, "plain range " + e);
  } else {
    fail.Check(c, all.error(), "plain range");
  }
  if (c.kind == Kind::kAppend) {
    // Appended values grow with time: the figures are those of the ends.
    if (auto last = db.GetLastValue(c.id, dec); last.ok() && last->Time > 0) {
      auto agg = GetRangeForMath(db, c.id, 0, last->Time, MinA | MaxA, {});
      if (!agg.ok()) {
        fail.Add(c, "aggregates: " + agg.error().Text());
      } else if ((*agg)["min"] != cross_def::Value(ValueOf(c.id, 0)) ||
                 (*agg)["max"] != cross_def::Value(ValueOf(c.id, last->Time))) {
        fail.Add(c, "aggregates up to " + std::to_string(last->Time));
      }
    }
  }
  for (int64_t direction : {toMax, toMin}) {
    auto page = direction == toMax ? db.GetRangeDirection(c.id, t, kMaxT, 7, toMax, dec, 0, {})
                                   : db.GetRangeDirection(c.id, kMinT, t, 7, toMin, dec, 0, {});
    if (!page.ok()) {
      fail.Check(c, page.error(), "range");
      continue;
    }
    const std::string way = direction == toMax ? "forwards " : "backwards ";
    if (std::string e = CheckPage(c, page->Recs); !e.empty()) fail.Add(c, "range " + way + e);
    // On from both ends of the page, both ways.
    for (const std::optional<RecordPointerT>& cp : {page->StartCP, page->EndCP}) {
      if (!cp) continue;
      for (int64_t d : {toMax, toMin}) {
        auto next = db.GetRangeFromCP(*cp, kMinT, kMaxT, 5, d, dec, {});
        if (!next.ok()) {
          fail.Check(c, next.error(), "from pointer");
          continue;
        }
        if (std::string e = CheckPage(c, next->Recs); !e.empty()) {
          fail.Add(c, "from pointer " + std::string(d == toMax ? "forwards " : "backwards ") + e);
        }
      }
    }
  }
}

// Writes a series' rows in its order: even series hold the file lock for
// runs of rows, as batches do, the others write row by row.
void WriteRows(Sorvik& db, const SeriesCase& c, int rows, Failures& fail) {
  std::optional<Sorvik::RowsWriter> runs;
  if (c.id % 2 == 0) runs.emplace(db);
  for (int64_t t : WriteOrder(c.kind, rows)) {
    const cross_def::Value v(ValueOf(c.id, t));
    const cust_error::Error err = runs ? runs->Add(c.id, t, v, QualityOf(c.id, t))
                                       : db.Add(c.id, t, v, QualityOf(c.id, t)).error();
    if (err) fail.Add(c, "write at " + std::to_string(t) + ": " + err.Text());
  }
}

// A base on a manual clock with auto-save and the index saver due every
// second; the test moves the clock on while the writers run.
class BusyBase {
 public:
  BusyBase() : f_({}, Options(&clock_)) {
    BaseSettingsT s = f_.base().Settings();
    s.AutoSave = true;
    s.AutoSaveDuration = "1s";
    s.AutoSaveInterval = "1s";
    f_.base().SetSettings(s);
    f_.MustOpen();
    clock_.WaitForSleepers(2);  // scanner and index saver
  }

  EngineFixture& f() { return f_; }
  Sorvik& db() { return *f_.db(); }
  // One scan and one index save, both finished on return.
  void Tick() {
    clock_.Advance(std::chrono::seconds(2));
    clock_.WaitForSleepers(2);
  }
  ravel_shift::DecoderT Decoder() { return f_.base().Converter().GetConverter(ravel_shift::LINT); }

  void AddSeries(const SeriesCase& c) {
    SeriesT s;
    s.Id = c.id;
    s.Name = "s" + std::to_string(c.id);
    s.Type = c.kind == Kind::kBlob ? ravel_shift::STRING : ravel_shift::LINT;
    if (c.kind == Kind::kRetained) s.Looping = Retain();
    ASSERT_FALSE(db().Series().Add(s));
    std::lock_guard<std::mutex> l(f_.blocks().blockDBMutex());
    auto b = f_.blocks().AddNewBlockIndex(c.id, true);
    ASSERT_TRUE(b.ok()) << b.error().Text();
  }

 private:
  static SorvikOptions Options(concurrency::Clock* clock) {
    SorvikOptions so;
    so.clock = clock;
    so.index_save_period = std::chrono::seconds(1);
    return so;
  }

  concurrency::ManualClock clock_;
  EngineFixture f_;
};

TEST(EngineConcurrency, WritersReadersRetentionAndAutoSave) {
  BusyBase b;
  for (const SeriesCase& c : kSeries) b.AddSeries(c);
  ravel_shift::DecoderT dec = b.Decoder();
  constexpr int kRows = 96;
  constexpr int kTicks = 12;
  constexpr int kReaders = 3;

  std::atomic<int64_t> written{0};
  std::atomic<int> writing{0};
  Failures fail;
  std::vector<std::thread> writers;
  for (const SeriesCase& c : kSeries) {
    ++writing;
    writers.emplace_back([&, c] {
      // Half the writers hold the file lock for runs of rows, as batches do.
      std::optional<Sorvik::RowsWriter> runs;
      if (c.id % 2 == 0) runs.emplace(b.db());
      for (int64_t t : WriteOrder(c.kind, kRows)) {
        const cross_def::Value v = c.kind == Kind::kBlob ? cross_def::Value(TextOf(c.id, t))
                                                         : cross_def::Value(ValueOf(c.id, t));
        const cust_error::Error err = runs ? runs->Add(c.id, t, v, QualityOf(c.id, t))
                                           : b.db().Add(c.id, t, v, QualityOf(c.id, t)).error();
        if (err) fail.Add(c, "write at " + std::to_string(t) + ": " + err.Text());
        ++written;
      }
      --writing;
    });
  }
  std::vector<std::thread> readers;
  for (int n = 0; n < kReaders; ++n) {
    readers.emplace_back([&, n] {
      for (int round = 0; writing.load() > 0 || round < 4; ++round) {
        const SeriesCase& c = kSeries[(round + n) % std::size(kSeries)];
        const int64_t t = ((round * 7 + n * 13) % kRows) * kStep;
        ReadRound(b.db(), c, t, c.kind == Kind::kBlob ? nullptr : &dec, fail);
      }
    });
  }
  // The scanner and the index saver run between the writes, not after them.
  const int64_t total = static_cast<int64_t>(std::size(kSeries)) * kRows;
  for (int tick = 1; tick <= kTicks; ++tick) {
    while (writing.load() > 0 && written.load() < total * tick / (kTicks + 1)) {
      std::this_thread::yield();
    }
    b.Tick();
  }
  for (std::thread& t : writers) t.join();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(fail.count(), 0) << fail.first();

  {
    // Retention may still be at work: it takes the file lock to drop a block.
    std::lock_guard<std::mutex> l(b.f().blocks().blockDBMutex());
    CheckInvariants(b.db());
  }
  b.f().Reopen();
  CheckInvariants(b.db());

  for (const SeriesCase& c : kSeries) ExpectReadBack(b.db(), c, kRows, dec);
}

// Eight writers of eight series of one base, each series paged, read whole
// and aggregated by a reader of its own, beside retention of two of them:
// the appends run side by side, and every row comes back exactly once.
TEST(EngineConcurrency, WritersOfDistinctSeriesBesideTheirReaders) {
  BusyBase b;
  std::vector<SeriesCase> series;
  for (int64_t k = 0; k < 8; ++k)
    series.push_back({31 + k, k < 6 ? Kind::kAppend : Kind::kRetained});
  for (const SeriesCase& c : series) b.AddSeries(c);
  ravel_shift::DecoderT dec = b.Decoder();
  constexpr int kRows = 160;

  std::atomic<int> writing{static_cast<int>(series.size())};
  std::atomic<bool> go{false};
  Failures fail;
  std::vector<std::thread> threads;
  for (const SeriesCase& c : series) {
    threads.emplace_back([&, c] {
      while (!go.load()) std::this_thread::yield();
      // Batches and single rows: both append without the base-wide lock.
      WriteRows(b.db(), c, kRows, fail);
      --writing;
    });
    threads.emplace_back([&, c] {
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; writing.load() > 0 || round < 2; ++round) {
        ReadRound(b.db(), c, ((round * 11) % kRows) * kStep, &dec, fail);
      }
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(fail.count(), 0) << fail.first();
  {
    std::lock_guard<std::mutex> l(b.f().blocks().blockDBMutex());
    CheckInvariants(b.db());
  }
  for (const SeriesCase& c : series) ExpectReadBack(b.db(), c, kRows, dec);
  b.f().Reopen();
  CheckInvariants(b.db());
  for (const SeriesCase& c : series) ExpectReadBack(b.db(), c, kRows, dec);
}

// Eight writers of a base at its maximum size: every new block recycles the
// writer's own oldest block, beside the other writers. No place is handed
// out twice: each series keeps its newest rows, in order and exact, and the
// base reopens whole.
TEST(EngineConcurrency, WritersOfAFullBaseRecycleSideBySide) {
  // 130-byte blocks: room for about 15 blocks a series.
  EngineFixture f({.fs_type = "fs", .db_size = "16KB"});
  f.MustOpen();
  Sorvik& db = *f.db();
  std::vector<SeriesCase> series;
  for (int64_t k = 0; k < 8; ++k) series.push_back({51 + k, Kind::kAppend});
  for (const SeriesCase& c : series) {
    SeriesT s;
    s.Id = c.id;
    s.Name = "s" + std::to_string(c.id);
    s.Type = ravel_shift::LINT;
    ASSERT_FALSE(db.Series().Add(s));
    std::lock_guard<std::mutex> l(f.blocks().blockDBMutex());
    ASSERT_TRUE(f.blocks().AddNewBlockIndex(c.id, true).ok());
  }
  const uint64_t frees_before = f.blocks().Frees();
  constexpr int kRows = 400;  // 100 blocks a series
  std::atomic<bool> go{false};
  Failures fail;
  std::vector<std::thread> writers;
  for (const SeriesCase& c : series) {
    writers.emplace_back([&, c] {
      while (!go.load()) std::this_thread::yield();
      WriteRows(db, c, kRows, fail);
    });
  }
  go = true;
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(fail.count(), 0) << fail.first();
  EXPECT_GT(f.blocks().Frees() - frees_before, 8u * 50u);  // the base did recycle

  ravel_shift::DecoderT dec = f.base().Converter().GetConverter(ravel_shift::LINT);
  auto newest_rows = [&](const SeriesCase& c) {
    SCOPED_TRACE("series " + std::to_string(c.id));
    std::vector<RecT> got = ReadAll(*f.db(), c, &dec);
    EXPECT_EQ(CheckPage(c, got), "");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().Time, (kRows - 1) * kStep);
  };
  {
    std::lock_guard<std::mutex> l(f.blocks().blockDBMutex());
    CheckInvariants(db);
  }
  for (const SeriesCase& c : series) newest_rows(c);
  f.Reopen();
  CheckInvariants(*f.db());
  for (const SeriesCase& c : series) newest_rows(c);
}

// The process configuration's read cache size for one test. The record is
// process-wide and made once; the size goes back at the end.
class ReadCacheSize {
 public:
  explicit ReadCacheSize(int64_t size) {
    if (config::Cfg() == nullptr) {
      testing::TestDir dir;
      const std::string path = dir.File("config.db.json");
      std::ofstream(path) << "{}";
      auto r = config::NewOptions(path);
      EXPECT_TRUE(r.ok()) << r.error().Text();
    }
    if (config::Cfg() == nullptr) return;
    old_ = config::Cfg()->ReadCacheSize();
    EXPECT_FALSE(config::Cfg()->SetReadCacheSize(size));
  }
  ~ReadCacheSize() {
    if (config::Cfg() != nullptr) config::Cfg()->SetReadCacheSize(old_);
  }

 private:
  int64_t old_ = 0;
};

// A reader keeps the block it holds whole while the smallest cache the
// configuration allows (100 blocks) evicts it,
// and readers paging through a long chain beside an appending writer and an
// older-row writer (whose changed blocks the cache must write back) see
// exact rows.
TEST(EngineConcurrency, HeldBlockOutlivesItsEviction) {
  constexpr int64_t kCache = 100;
  ReadCacheSize small(kCache);
  BusyBase b;
  const SeriesCase read{21, Kind::kAppend};
  const SeriesCase older{22, Kind::kOlder};
  b.AddSeries(read);
  b.AddSeries(older);
  ravel_shift::DecoderT dec = b.Decoder();
  // The read series spans more blocks than the cache holds.
  constexpr int kRows = 4 * (kCache + 20);
  constexpr int kOlderRows = 80;
  for (const SeriesCase& c : {read, older}) {
    for (int64_t t : WriteOrder(c.kind, c.id == read.id ? kRows : kOlderRows)) {
      ASSERT_TRUE(b.db().Add(c.id, t, cross_def::Value(ValueOf(c.id, t)), QualityOf(c.id, t)).ok());
    }
  }
  b.f().Reopen();
  BlocksT& bl = b.f().blocks();
  ASSERT_EQ(bl.CacheBlock()->Size(), kCache);

  const int64_t first = bl.mapIndex().Load(read.id)->S();
  auto held = bl.GetBlockFullData(first, read.id);
  ASSERT_TRUE(held.ok()) << held.error().Text();
  int64_t at = (*held)->NextBlock;
  for (int k = 0; k < kCache + 5 && at != kNoBlock; ++k) {
    auto n = bl.GetBlockFullData(at, read.id);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    at = (*n)->NextBlock;
  }
  const std::vector<int64_t> cached = bl.CacheBlock()->Offsets();
  ASSERT_EQ(std::count(cached.begin(), cached.end(), first), 0) << "not evicted";
  {
    const RowBlockT& h = **held;
    std::lock_guard<std::mutex> l((*held)->mx);
    ASSERT_EQ(h.Offset, 4);
    for (int64_t i = 0; i < h.Offset; ++i) {
      EXPECT_EQ(h.Rows[static_cast<size_t>(i)].Time, i * kStep);
    }
  }

  std::atomic<bool> stop{false};
  Failures fail;
  std::thread appender([&] {
    for (int k = kRows; k < kRows + 40; ++k) {
      const int64_t t = k * kStep;
      auto r = b.db().Add(read.id, t, cross_def::Value(ValueOf(read.id, t)), QualityOf(read.id, t));
      if (!r.ok()) fail.Add(read, "write: " + r.error().Text());
    }
  });
  std::thread inserter([&] {
    // Rewrites of rows already there: each changes a cached older block.
    for (int round = 0; !stop.load() && round < 200; ++round) {
      const int64_t t = ((round * 5) % kOlderRows) * kStep;
      auto r =
          b.db().Add(older.id, t, cross_def::Value(ValueOf(older.id, t)), QualityOf(older.id, t));
      if (!r.ok()) fail.Add(older, "rewrite: " + r.error().Text());
    }
  });
  std::vector<std::thread> readers;
  for (int64_t direction : {toMax, toMin}) {
    readers.emplace_back([&, direction] {
      for (int pass = 0; pass < 2; ++pass) {
        auto page = b.db().GetRangeDirection(read.id, kMinT, kMaxT, 9, direction, &dec, 0, {});
        for (int guard = 0; guard < 400 && page.ok(); ++guard) {
          if (std::string e = CheckPage(read, page->Recs); !e.empty()) fail.Add(read, e);
          const std::optional<RecordPointerT>& cp =
              direction == toMax ? page->EndCP : page->StartCP;
          if (!page->HasContinuation || !cp) break;
          page = SorvikTestPeer(b.db()).GetFromCP(*cp, 9, direction, &dec, {});
        }
        if (!page.ok()) fail.Add(read, "paging: " + page.error().Text());
      }
    });
  }
  for (std::thread& t : readers) t.join();
  appender.join();
  stop = true;
  inserter.join();
  EXPECT_EQ(fail.count(), 0) << fail.first();

  CheckInvariants(b.db());
  b.f().Reopen();
  CheckInvariants(b.db());
  for (const SeriesCase& c : {read, older}) {
    std::vector<RecT> got = ReadAll(b.db(), c, &dec);
    EXPECT_EQ(CheckPage(c, got), "");
    EXPECT_EQ(got.size(), static_cast<size_t>(c.id == read.id ? kRows + 40 : kOlderRows));
  }
}

// Readers page rows that stay put, each series through more blocks than the
// cache holds, while writers append behind those rows and to other series of
// the base (roll-overs, evictions, many places loaded at once): every pass
// reads back exactly the rows that were there before.
TEST(EngineConcurrency, SettledRowsReadBackExactlyBesideWriters) {
  constexpr int64_t kCache = 100;
  ReadCacheSize small(kCache);
  BusyBase b;
  std::vector<SeriesCase> read, other;
  for (int64_t k = 0; k < 4; ++k) read.push_back({41 + k, Kind::kAppend});
  for (int64_t k = 0; k < 4; ++k) other.push_back({51 + k, Kind::kAppend});
  for (const SeriesCase& c : read) b.AddSeries(c);
  for (const SeriesCase& c : other) b.AddSeries(c);
  ravel_shift::DecoderT dec = b.Decoder();
  constexpr int kSettled = 240;  // 60 blocks a series: together more than the cache
  constexpr int kMaxAppends = 4000;
  for (const SeriesCase& c : read) {
    for (int k = 0; k < kSettled; ++k) {
      const int64_t t = k * kStep;
      ASSERT_TRUE(b.db().Add(c.id, t, cross_def::Value(ValueOf(c.id, t)), QualityOf(c.id, t)).ok());
    }
  }
  b.f().Reopen();  // every block is loaded from disk again
  constexpr int64_t kLast = (kSettled - 1) * kStep;

  std::atomic<int> reading{static_cast<int>(read.size())};
  Failures fail;
  std::vector<std::thread> threads;
  for (const std::vector<SeriesCase>* group : {&read, &other}) {
    for (const SeriesCase& c : *group) {
      threads.emplace_back([&, c, behind = group == &read] {
        std::optional<Sorvik::RowsWriter> runs;
        if (c.id % 2 == 0) runs.emplace(b.db());
        for (int k = behind ? kSettled : 0; k < kMaxAppends && reading.load() > 0; ++k) {
          const int64_t t = k * kStep;
          const cross_def::Value v(ValueOf(c.id, t));
          const cust_error::Error err = runs ? runs->Add(c.id, t, v, QualityOf(c.id, t))
                                             : b.db().Add(c.id, t, v, QualityOf(c.id, t)).error();
          if (err) fail.Add(c, "write at " + std::to_string(t) + ": " + err.Text());
        }
      });
    }
  }
  for (const SeriesCase& c : read) {
    threads.emplace_back([&, c] {
      for (int pass = 0; pass < 3; ++pass) {
        std::vector<int64_t> times;
        auto page = b.db().GetRangeDirection(c.id, 0, kLast, 7, toMax, &dec, 0, {});
        for (int guard = 0; guard < 200 && page.ok(); ++guard) {
          for (const RecT& r : page->Recs) {
            if (std::string e = CheckRec(c, r); !e.empty()) fail.Add(c, e);
            if (times.empty() || times.back() != r.Time) times.push_back(r.Time);
          }
          if (!page->HasContinuation || !page->EndCP) break;
          page = b.db().GetRangeFromCP(*page->EndCP, 0, kLast, 8, toMax, &dec, {});
        }
        if (!page.ok()) fail.Add(c, "paging: " + page.error().Text());
        bool exact = times.size() == static_cast<size_t>(kSettled);
        for (size_t k = 0; exact && k < times.size(); ++k)
          exact = times[k] == static_cast<int64_t>(k) * kStep;
        if (!exact) {
          fail.Add(c, "pass " + std::to_string(pass) + " read " + std::to_string(times.size()) +
                          " rows");
        }
      }
      --reading;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(fail.count(), 0) << fail.first();
  CheckInvariants(b.db());
}

// Batch writers of one base on the file kinds: their runs of whole blocks
// grow the data space beside the other writers' block writes. Four series of
// a writer each and one that two writers share (one the even times, one the
// odd, so that rows arrive older than the newest), each beside a reader.
// Every row reads back exact, before and after a reopen.
TEST(EngineConcurrency, BatchWritersOfOneBaseGrowItSideBySide) {
  for (const char* kind : {"fs_mp", "fs"}) {
    SCOPED_TRACE(kind);
    EngineFixture f({.rows_per_block = 16, .fs_type = kind});
    f.MustOpen();
    const std::vector<SeriesCase> series = {{61, Kind::kAppend},
                                            {62, Kind::kAppend},
                                            {63, Kind::kAppend},
                                            {64, Kind::kAppend},
                                            {65, Kind::kOlder}};  // the shared one
    for (const SeriesCase& c : series) ASSERT_FALSE(f.AddSeries(c.id, ravel_shift::LINT));
    ravel_shift::DecoderT dec = f.base().Converter().GetConverter(ravel_shift::LINT);
    constexpr int kRows = 1200;
    constexpr int kBatch = 300;  // rows of one writer's batch
    struct Writer {
      SeriesCase c;
      int first, stride;
    };
    std::vector<Writer> writers;
    for (const SeriesCase& c : series) writers.push_back({c, 0, c.kind == Kind::kOlder ? 2 : 1});
    writers.push_back({series.back(), 1, 2});

    std::atomic<int> writing{static_cast<int>(writers.size())};
    Failures fail;
    std::vector<std::thread> threads;
    Sorvik& db = *f.db();
    for (const Writer& w : writers) {
      threads.emplace_back([&, w] {
        for (int from = w.first; from < kRows; from += kBatch * w.stride) {
          Sorvik::RowsWriter batch(db);
          for (int k = from; k < std::min(kRows, from + kBatch * w.stride); k += w.stride) {
            const int64_t t = k * kStep;
            const Error err =
                batch.Add(w.c.id, t, cross_def::Value(ValueOf(w.c.id, t)), QualityOf(w.c.id, t));
            if (err) fail.Add(w.c, "write at " + std::to_string(t) + ": " + err.Text());
          }
        }
        --writing;
      });
    }
    for (const SeriesCase& c : series) {
      threads.emplace_back([&, c] {
        for (int round = 0; writing.load() > 0; ++round) {
          ReadRound(db, c, ((round * 37) % kRows) * kStep, &dec, fail);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(fail.count(), 0) << fail.first();
    for (const SeriesCase& c : series) ExpectReadBack(db, c, kRows, dec);
    f.Reopen();
    CheckInvariants(*f.db());
    for (const SeriesCase& c : series) ExpectReadBack(*f.db(), c, kRows, dec);
  }
}

}  // namespace
}  // namespace core
