// The block a time lies in, as the locator finds it for the range reads and
// the writers: checked against a walk of the chain on seeded random chains
// that every kind of change has shaped (appends, older rows and the splits
// they make, replaced rows, deletions, retention, recycling of a full base,
// blob records), before and after a reopen, when the locator fills its block
// list from the chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/block_view.h"
#include "core/engine/engine_fixture_for_test.h"
#include "core/engine/row_chain_for_test.h"
#include "core/engine/sorvik.h"
#include "core/engine/sorvik_for_test.h"
#include "core/series/series.h"
#include "foundation/concurrency/context.h"
#include "foundation/concurrency/wait_for_test.h"
#include "foundation/cust_error/errors.h"

namespace core {
namespace {

using cust_error::Error;
using cust_error::Result;
using testing::CheckInvariants;
using testing::EngineFixture;
using testing::EngineOptions;
using testing::Q;

constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinTime = std::numeric_limits<int64_t>::min();
constexpr int64_t kString = 19;  // a blob series
constexpr int64_t kLint = 6;

// The chain as a walk from its first block sees it.
struct WalkT {
  std::vector<int64_t> blocks;       // every block, in chain order
  std::map<int64_t, size_t> pos;     // offset -> place in `blocks`
  std::vector<size_t> timed;         // places of blocks with a time: rows, record heads
  std::vector<int64_t> first_times;  // their first times
};

WalkT Walk(EngineFixture& f, int64_t id, int64_t s) {
  WalkT w;
  for (int64_t at = s; at != kNoBlock && w.blocks.size() < 100000;) {
    auto b = f.blocks().GetBlockInfoByOffset(at, id);
    EXPECT_TRUE(b.ok()) << "block " << at;
    if (!b.ok()) break;
    const RowBlockT& x = **b;
    w.pos[at] = w.blocks.size();
    const bool timed =
        x.Class == kClassRows ? x.Offset > 0 : x.Offset != 0 && BlobPart(x.Offset) == 1;
    if (timed) {
      w.timed.push_back(w.blocks.size());
      w.first_times.push_back(x.Min);
    }
    w.blocks.push_back(at);
    at = x.NextBlock;
  }
  return w;
}

// Checks the locator's answer for every time that matters against the walk:
// the block is the one that holds the time, or (when that is the write
// block, which the list leaves out) the block with rows before it; before
// the series' first row it is the first block, after its last row E.
void CheckLocate(EngineFixture& f, int64_t id, const std::string& when) {
  SCOPED_TRACE(when);
  MapIndexBlockT::Entry m = f.blocks().mapIndex().Load(id);
  ASSERT_TRUE(m != nullptr);
  int64_t s, e, lo, hi;
  std::vector<BlockSubIndexT> ranges;
  {
    std::lock_guard<std::mutex> l(m->mutex());
    s = m->S();
    e = m->E();
    lo = m->Min();
    hi = m->Max();
    ranges = m->SubIndex();
  }
  const WalkT w = Walk(f, id, s);
  if (w.timed.empty()) return;

  std::vector<int64_t> times = {kMinTime, lo - 1, lo, hi, hi + 1, kMaxTime};
  for (int64_t t : w.first_times) times.insert(times.end(), {t - 1, t, t + 1, t + 5});
  for (const BlockSubIndexT& r : ranges) times.insert(times.end(), {r.Min, r.Max, r.Max + 1});

  const concurrency::Context ctx = concurrency::Context::Background();
  const size_t last = w.blocks.size() - 1;
  for (int64_t t : times) {
    std::vector<int64_t> allowed;
    if (t < lo) {
      allowed = {s};
    } else if (t > hi) {
      allowed = {e};
    } else {
      const auto k = static_cast<size_t>(
          std::upper_bound(w.first_times.begin(), w.first_times.end(), t) - w.first_times.begin());
      if (k == 0) {
        allowed = {s};
      } else {
        const size_t target = w.timed[k - 1];
        allowed = {w.blocks[target]};
        if (target == last) allowed.push_back(k >= 2 ? w.blocks[w.timed[k - 2]] : s);
      }
    }
    Result<int64_t> got_read = f.blocks().ReadIndexBlockByTime(id, t, ctx);
    Result<int64_t> got_write = [&] {
      std::lock_guard<std::mutex> file(f.blocks().blockDBMutex());
      return f.blocks().GetIndexBlockByTime(id, t, ctx);
    }();
    for (const Result<int64_t>* got : {&got_read, &got_write}) {
      ASSERT_TRUE(got->ok()) << "time " << t << ": " << got->error().Text();
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), **got), allowed.end())
          << "time " << t << ": block " << **got << " (place "
          << (w.pos.count(**got) ? std::to_string(w.pos.at(**got)) : "none") << " of "
          << w.blocks.size() << "), wanted " << allowed.front();
    }
  }
  EXPECT_TRUE(m->Times().Complete());
}

void AddRow(EngineFixture& f, int64_t id, int64_t t, const cross_def::Value& v) {
  auto r = f.db()->Add(id, t, v, Q(1));
  ASSERT_TRUE(r.ok()) << "time " << t << ": " << r.error().Text();
}

cross_def::Value RecordOf(std::mt19937& rnd, int64_t t) {
  // One to three parts of 80 bytes.
  return cross_def::Value(std::string(1 + rnd() % 200, static_cast<char>('a' + t % 26)));
}

void PutSeries(EngineFixture& f, int64_t id, int64_t type, int64_t life) {
  SeriesT s;
  s.Id = id;
  s.Name = "s" + std::to_string(id);
  s.Type = type;
  if (life > 0) {
    s.Looping.Type = config::LoopDuration;
    s.Looping.LifeTime = life;
  }
  ASSERT_FALSE(f.db()->Series().Add(s));
  std::lock_guard<std::mutex> l(f.blocks().blockDBMutex());
  ASSERT_TRUE(f.blocks().AddNewBlockIndex(id, true).ok());
}

// Waits until the retention worker has run every step queued so far.
void AwaitRetention(EngineFixture& f) {
  auto mark = std::make_shared<BlockIndexT>();
  mark->HandOverBlock();
  ASSERT_TRUE(SorvikTestPeer(*f.db()).Retention().Push(mark));
  concurrency::testing::WaitFor([&] { return mark->HandedOver() == 0; }, "the retention worker");
}

struct ShapeT {
  const char* name;
  int64_t type;
  int64_t life;         // retention lifetime; 0: none
  const char* db_size;  // a small base recycles its oldest blocks
  bool older;           // rows (records) put between stored ones
  bool deletes;         // deletions by time
  bool replaces;        // rows written again at stored times
};

TEST(Locate, FindsTheBlockOfATimeOnRandomChains) {
  const ShapeT shapes[] = {
      {"appends only", kLint, 0, "64MB", false, false, false},
      {"older rows and splits", kLint, 0, "64MB", true, false, true},
      {"deletions", kLint, 0, "64MB", true, true, false},
      {"retention", kLint, 400, "64MB", true, false, false},
      {"recycling of a full base", kLint, 0, "12KB", false, false, false},
      {"blob records", kString, 0, "64MB", true, true, true},
  };
  for (const ShapeT& shape : shapes) {
    for (uint32_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(std::string(shape.name) + ", seed " + std::to_string(seed));
      std::mt19937 rnd(seed);
      const bool full_base = std::string(shape.db_size) != "64MB";
      // The item cache off: the old walk would answer with a range's first
      // block; ranges of three blocks so that times meet their edges.
      SorvikOptions so;
      so.index.index_block_size = 3;
      EngineFixture f({.fs_type = full_base ? "fs" : "mem_fs",
                       .db_size = shape.db_size,
                       .use_index_cache = false},
                      so);
      f.MustOpen();
      const int64_t id = 101, other = 102;
      PutSeries(f, id, shape.type, shape.life);
      if (full_base) PutSeries(f, other, shape.type, 0);
      const bool blob = shape.type == kString;
      int64_t next = 1000;
      for (int op = 0; op < 40; ++op) {
        const uint32_t what = rnd() % 8;
        if (what < 4 || next < 1200) {
          for (int k = 1 + static_cast<int>(rnd() % 12); k > 0; --k) {
            next += 10;
            AddRow(f, id, next, blob ? RecordOf(rnd, next) : cross_def::Value(next));
            if (full_base) AddRow(f, other, next, cross_def::Value(next));
          }
        } else if (what < 6 && shape.older) {
          const int64_t t = 1000 + static_cast<int64_t>(rnd() % static_cast<uint32_t>(next - 1000));
          const int64_t at = shape.replaces && rnd() % 2 == 0 ? t - t % 10 : t | 1;
          AddRow(f, id, at, blob ? RecordOf(rnd, at) : cross_def::Value(at + 7));
        } else if (what < 7 && shape.deletes) {
          const int64_t from =
              1000 + static_cast<int64_t>(rnd() % static_cast<uint32_t>(next - 1000));
          auto r = f.db()->DelRows(id, from, from + static_cast<int64_t>(rnd() % 60));
          ASSERT_TRUE(r.ok() || cust_error::Is(r.error(), cust_error::DataRecNotFound))
              << r.error().Text();
        }
        if (shape.life > 0) AwaitRetention(f);
        CheckLocate(f, id, "op " + std::to_string(op));
        if (::testing::Test::HasFailure()) return;
      }
      {
        std::lock_guard<std::mutex> file(f.blocks().blockDBMutex());
        CheckInvariants(*f.db());
      }
      // The index file keeps no block list: the first locate fills it.
      f.Reopen();
      EXPECT_FALSE(f.blocks().mapIndex().Load(id)->Times().Complete());
      if (seed % 2 == 0) {  // a writer's locate fills it, else a reader's
        std::lock_guard<std::mutex> file(f.blocks().blockDBMutex());
        ASSERT_TRUE(
            f.blocks().GetIndexBlockByTime(id, next - 5, concurrency::Context::Background()).ok());
        EXPECT_TRUE(f.blocks().mapIndex().Load(id)->Times().Complete());
      }
      CheckLocate(f, id, "after the reopen");
      AddRow(f, id, next + 10, blob ? RecordOf(rnd, next + 10) : cross_def::Value(next));
      if (shape.life > 0) AwaitRetention(f);
      CheckLocate(f, id, "a write after the reopen");
    }
  }
}


// Readers locate while one writer appends to a series whose oldest blocks
// retention drops and another puts older rows between stored ones (splits),
// right after a reopen, so that the first locates fill the block lists
// while the chains move. Every answer is a block at or before the one that
// holds the time, and once the writers stop the lists are exact again.
TEST(Locate, ReadersBesideRollOversRetentionAndSplits) {
  constexpr int64_t kAppended = 101, kSplit = 102;
  constexpr int64_t kLife = 400;
  constexpr int64_t kPrefill = 1200, kRows = 4000, kInserts = 600;
  EngineFixture f;
  f.MustOpen();
  PutSeries(f, kAppended, kLint, kLife);
  PutSeries(f, kSplit, kLint, 0);
  for (int64_t t = 1; t <= kPrefill; ++t) {
    AddRow(f, kAppended, t, cross_def::Value(t));
    AddRow(f, kSplit, 2 * t, cross_def::Value(t));
  }
  f.Reopen();
  Sorvik& db = *f.db();
  BlocksT& bl = f.blocks();

  std::atomic<int64_t> newest{kPrefill};
  std::atomic<int> writing{2};
  std::atomic<int64_t> located{0};
  std::vector<std::string> failures(3);
  std::thread appender([&] {
    for (int64_t t = kPrefill + 1; t <= kRows; ++t) {
      if (!db.Add(kAppended, t, cross_def::Value(t), Q(1)).ok()) break;
      newest.store(t);
    }
    writing.fetch_sub(1);
  });
  std::thread inserter([&] {
    std::mt19937 rnd(7);
    for (int k = 0; k < kInserts; ++k) {
      const int64_t t = 2 * static_cast<int64_t>(rnd() % kPrefill) + 1;
      if (!db.Add(kSplit, t, cross_def::Value(t), Q(2)).ok()) break;
    }
    writing.fetch_sub(1);
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937 rnd(100 + r);
      const concurrency::Context ctx = concurrency::Context::Background();
      BlockView v;
      std::string& fail = failures[static_cast<size_t>(r)];
      while (writing.load() > 0 && fail.empty()) {
        const bool split = rnd() % 2 == 0;
        const int64_t id = split ? kSplit : kAppended;
        const int64_t top = split ? 2 * kPrefill : newest.load();
        const int64_t t = top - static_cast<int64_t>(rnd() % (split ? 2 * kPrefill : 2 * kLife));
        Result<int64_t> at = bl.ReadIndexBlockByTime(id, t, ctx);
        // A chain whose head moves three times under one locate is said so.
        if (!at.ok()) {
          if (!cust_error::Is(at.error(), cust_error::DataInvalidTimeBlockId)) {
            fail = "time " + std::to_string(t) + ": " + at.error().Text();
          }
          continue;
        }
        if (Error err = ViewHeader(bl, *at, id, v)) {
          fail = err.Text();
          continue;
        }
        located.fetch_add(1);
        if (Foreign(v.h, id) || v.h.Offset == 0 || v.h.Min <= t) continue;
        // A block that starts after t is the first block, for a time
        // retention has passed (minima only grow here).
        MapIndexBlockT::Entry m = bl.mapIndex().Load(id);
        std::lock_guard<std::mutex> l(m->mutex());
        if (t >= m->Min()) {
          fail = "time " + std::to_string(t) + ": block " + std::to_string(*at) +
                 " starts at " + std::to_string(v.h.Min);
        }
      }
    });
  }
  appender.join();
  inserter.join();
  for (std::thread& t : readers) t.join();
  for (const std::string& fail : failures) EXPECT_EQ(fail, "");
  EXPECT_GT(located.load(), 0);
  AwaitRetention(f);
  EXPECT_LT(bl.mapIndex().Load(kAppended)->Count(), (kRows - kLife) / 4);  // retention ran
  CheckLocate(f, kAppended, "appended, after the writers");
  CheckLocate(f, kSplit, "split, after the writers");
  std::lock_guard<std::mutex> file(bl.blockDBMutex());
  CheckInvariants(db);
}

}  // namespace
}  // namespace core
