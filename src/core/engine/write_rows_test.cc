#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/engine_fixture_for_test.h"
#include "core/engine/row_chain_for_test.h"
#include "core/engine/sorvik.h"
#include "core/engine/sorvik_for_test.h"
#include "foundation/cust_error/errors.h"

namespace core {
namespace {

using testing::Chain;
using testing::CheckInvariants;
using ::testing::ElementsAre;
using testing::EngineFixture;
using testing::EngineOptions;
using ::testing::IsEmpty;
using testing::Layout;
using testing::MemRowSeries;
using testing::Put;
using testing::Q;
using testing::RowAt;
using testing::RowCount;
using testing::SlotOf;

constexpr int64_t kId = 7;

using testing::HeaderOnDisk;

std::vector<int64_t> TimesOnDisk(EngineFixture& f, int64_t at) {
  std::vector<uint8_t> image(static_cast<size_t>(f.blocks().BlockSize()));
  EXPECT_FALSE(f.blocks().fs()->ReadAt(image, at));
  const BlockInfoT h = DecodeBlockInfo(image);
  std::vector<RowT> rows(static_cast<size_t>(h.Offset));
  DecodeRows(image, rows);
  std::vector<int64_t> out;
  for (const RowT& r : rows) out.push_back(r.Time);
  return out;
}

TEST(WriteRowsRollOver, RowAfterAFullBlockRollsItOverFirst) {
  EngineFixture f;  // 4 rows per block
  f.MustOpen();
  MemRowSeries(f, kId);
  Put(f, kId, {10, 20, 30, 40});
  RowBlockPtr w = f.blocks().operateBlocks().Load(kId);
  ASSERT_TRUE(w);
  const int64_t full = w->BlockOffset;
  EXPECT_EQ(w->Offset, 4);  // full, but not rolled over before a row needs room

  auto r = f.db()->Add(kId, 50, testing::ValueAt(50), Q(1));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->get(), w.get());  // the same record serves as the new write block
  EXPECT_NE(w->BlockOffset, full);
  EXPECT_EQ(w->PreviewBlock, full);
  EXPECT_EQ(w->NextBlock, kNoBlock);
  EXPECT_EQ(w->Offset, 1);

  const BlockInfoT h = HeaderOnDisk(f, full);
  EXPECT_EQ(h.NextBlock, w->BlockOffset);
  EXPECT_EQ(h.Offset, 4);
  EXPECT_EQ(h.Min, 10);
  EXPECT_EQ(h.Max, 40);
  EXPECT_THAT(TimesOnDisk(f, full), ElementsAre(10, 20, 30, 40));

  auto [m, found] = f.db()->GetBlockIndex(kId);
  ASSERT_TRUE(found);
  EXPECT_EQ(m->Count(), 2);
  EXPECT_EQ(m->RowCount(), 5);
  EXPECT_EQ(m->E(), w->BlockOffset);
  EXPECT_EQ(m->Min(), 10);
  EXPECT_EQ(m->Max(), 50);
  CheckInvariants(*f.db());
}

// A row with the time of a stored row takes its value and its quality, in
// every place such a row can be.
TEST(WriteRowsReplace, EqualTimeReplacesValueAndQuality) {
  struct Case {
    const char* name;
    std::vector<int64_t> rows;
    int64_t t;
    std::vector<std::vector<int64_t>> layout;
  };
  const Case cases[] = {
      {"newest row in the write block", {10, 20, 30, 40, 50, 60}, 60, {{10, 20, 30, 40}, {50, 60}}},
      {"older row of the write block", {10, 20, 30, 40, 50, 60}, 50, {{10, 20, 30, 40}, {50, 60}}},
      // The write of 40 rolls the full block over first: the newest row then
      // sits in the block before an empty write block.
      {"newest row behind an empty write block", {10, 20, 30, 40}, 40, {{10, 20, 30, 40}, {}}},
      {"row of a full older block",
       {10, 20, 30, 40, 50, 60, 70, 80, 90},
       60,
       {{10, 20, 30, 40}, {50, 60, 70, 80}, {90}}},
      {"row of the full first block", {10, 20, 30, 40, 50}, 20, {{10, 20, 30, 40}, {50}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f;
    f.MustOpen();
    MemRowSeries(f, kId);
    for (int64_t t : c.rows) Put(f, kId, {t});
    const int64_t rows = RowCount(f, kId);

    const cross_def::Value v = int64_t{-12345};
    auto r = f.db()->Add(kId, c.t, v, Q(9));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(Layout(f, kId), c.layout);
    std::optional<RowT> row = RowAt(f, kId, c.t);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Val, SlotOf(f, v));
    EXPECT_EQ(row->Q, Q(9));
    EXPECT_EQ(RowCount(f, kId), rows);
    CheckInvariants(*f.db());
  }
}

TEST(WriteRowsOrder, RowOlderThanTheNewestButNewerThanTheBlockBeforeGoesIntoTheWriteBlock) {
  EngineFixture f;
  f.MustOpen();
  MemRowSeries(f, kId);
  Put(f, kId, {10, 20, 30, 40, 50, 70});
  Put(f, kId, {60, 45});
  EXPECT_EQ(Layout(f, kId),
            (std::vector<std::vector<int64_t>>{{10, 20, 30, 40}, {45, 50, 60, 70}}));
  EXPECT_EQ(RowCount(f, kId), 8);
  for (int64_t t : {45, 60}) {
    std::optional<RowT> row = RowAt(f, kId, t);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Val, SlotOf(f, testing::ValueAt(t)));
  }
  CheckInvariants(*f.db());
}

TEST(WriteRowsValue, SlotTakesAtMostEightBytesAndZeroFillsTheRest) {
  struct Case {
    const char* name;
    cross_def::Value value;
    std::array<uint8_t, 8> slot;
  };
  const Case cases[] = {
      {"four bytes", cross_def::Bytes{1, 2, 3, 4}, {1, 2, 3, 4, 0, 0, 0, 0}},
      {"long text", cross_def::Value("abcdefghij"), {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}},
      {"integer", int64_t{0x0102030405060708}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"eight-byte array", cross_def::Array8{9, 8, 7, 6, 5, 4, 3, 2}, {9, 8, 7, 6, 5, 4, 3, 2}},
  };
  EngineFixture f;
  f.MustOpen();
  MemRowSeries(f, kId);
  int64_t t = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++t;
    auto r = f.db()->Add(kId, t, c.value, Q(3));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    std::optional<RowT> row = RowAt(f, kId, t);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Val, c.slot);
  }
}

// A value the converter refuses changes neither the write block nor the
// index, on the append path and on the older-row path.
TEST(WriteRowsValue, RefusedValueChangesNothing) {
  const cross_def::Value refused[] = {cross_def::Value(), cross_def::Value(cross_def::Map{})};
  for (int64_t t : {int64_t{90}, int64_t{55}, int64_t{25}}) {
    for (const cross_def::Value& v : refused) {
      SCOPED_TRACE("time " + std::to_string(t));
      EngineFixture f;
      f.MustOpen();
      MemRowSeries(f, kId);
      Put(f, kId, {10, 20, 30, 40, 50, 60});
      const auto layout = Layout(f, kId);
      auto r = f.db()->Add(kId, t, v, Q(1));
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(Layout(f, kId), layout);
      EXPECT_EQ(RowCount(f, kId), 6);
      auto [m, found] = f.db()->GetBlockIndex(kId);
      ASSERT_TRUE(found);
      EXPECT_EQ(m->Max(), 60);
      CheckInvariants(*f.db());
    }
  }
}

TEST(WriteRowsDispatch, ErrorsOfTheEntry) {
  EngineFixture f;
  f.MustOpen();
  MemRowSeries(f, kId);
  Put(f, kId, {10});

  auto unknown = f.db()->Add(42, 1, int64_t{1}, Q(0));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Text(), "series id '42' not found");

  RowBlockPtr w = f.blocks().operateBlocks().Load(kId);
  ASSERT_TRUE(w);
  w->Class = 2;
  EXPECT_TRUE(cust_error::Is(f.db()->Add(kId, 20, int64_t{1}, Q(0)).error(),
                             cust_error::DataClassMissMatch));
  w->Class = kClassRows;

  // A write block without its series index.
  ASSERT_FALSE(f.blocks().mapIndex().Delete(kId));
  EXPECT_TRUE(cust_error::Is(f.db()->Add(kId, 20, int64_t{1}, Q(0)).error(),
                             cust_error::BaseBlockDataCorrupt));
  {
    std::lock_guard<std::mutex> l(f.blocks().blockDBMutex());
    EXPECT_TRUE(cust_error::Is(SorvikTestPeer(*f.db()).AddInBlock(w, kId, 20, int64_t{1}, Q(0)).error(),
                               cust_error::BaseBlockDataCorrupt));
  }
  EXPECT_EQ(w->Offset, 1);
}

TEST(WriteRowsDispatch, BlobSeriesTakesTheRecordPath) {
  EngineFixture f;
  f.MustOpen();
  auto s = std::make_shared<SeriesT>();
  s->Id = kId;
  s->Type = 19;  // text
  s->Class = kClassBlob;
  f.db()->Series().SetSeries(s);
  {
    std::lock_guard<std::mutex> l(f.blocks().blockDBMutex());
    ASSERT_TRUE(f.blocks().AddNewBlockIndex(kId, true).ok());
  }
  auto r = f.db()->Add(kId, 10, cross_def::Value("a text longer than one block holds"), Q(1));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)->Class, kClassBlob);
  EXPECT_EQ(RowCount(f, kId), 1);
}

TEST(WriteRowsAutoSave, LastUpdateIsKeptOnlyWithAutoSave) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "auto-save on" : "auto-save off");
    EngineFixture f;
    BaseSettingsT s = f.base().Settings();
    s.AutoSave = on;
    f.base().SetSettings(s);
    f.MustOpen();
    MemRowSeries(f, kId);
    RowBlockPtr w = f.blocks().operateBlocks().Load(kId);
    ASSERT_TRUE(w);
    const int64_t before = SorvikTestPeer(*f.db()).UnixNow();
    Put(f, kId, {10, 20});
    const int64_t after = SorvikTestPeer(*f.db()).UnixNow();
    if (on) {
      EXPECT_GE(w->LastUpdate, before);
      EXPECT_LE(w->LastUpdate, after);
    } else {
      EXPECT_EQ(w->LastUpdate, 0);
    }
    EXPECT_TRUE(w->NeedUpdate.load());
  }
}

// Rows at and next to the ends of the time line are ordinary rows.
TEST(WriteRowsExtremeTimes, RowsAtTheEndsOfTheTimeLine) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    std::vector<int64_t> order;
  };
  const Case cases[] = {
      {"rising", {kMin, kMin + 1, -1, 0, 1, kMax - 1, kMax}},
      {"rising, then the ends again", {kMin, kMin + 1, -1, 0, 1, kMax - 1, kMax, kMin, kMax}},
      {"newest first", {kMax, kMax - 1, 1, 0, -1, kMin + 1, kMin}},
      {"scrambled", {0, kMax, kMin, 1, kMax - 1, -1, kMin + 1}},
      // The write of the second kMax rolls the full block over: the write
      // block is then empty, its Min the largest time.
      {"largest time ends a full block, then again", {kMin, -1, 1, kMax, kMax}},
      {"smallest time alone, then again", {kMin, kMin, 0, kMin}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f;
    f.MustOpen();
    MemRowSeries(f, kId);
    for (int64_t t : c.order) Put(f, kId, {t});
    const std::set<int64_t> want(c.order.begin(), c.order.end());
    std::vector<int64_t> all;
    for (const auto& block : Layout(f, kId)) all.insert(all.end(), block.begin(), block.end());
    EXPECT_THAT(all, ::testing::ElementsAreArray(want));
    EXPECT_EQ(RowCount(f, kId), static_cast<int64_t>(want.size()));
    auto [m, found] = f.db()->GetBlockIndex(kId);
    ASSERT_TRUE(found);
    EXPECT_EQ(m->Min(), *want.begin());
    EXPECT_EQ(m->Max(), *want.rbegin());
    CheckInvariants(*f.db());
  }
}

// Series recorded in the catalogue keep their chains across a reopen.
TEST(WriteRowsReopen, ChainsAndCountsSurviveReopen) {
  EngineFixture f;
  f.MustOpen();
  for (int64_t id : {int64_t{7}, int64_t{8}}) {
    cust_error::Error err = f.AddSeries(id, testing::kLint);
    ASSERT_FALSE(err) << err.Text();
  }
  testing::PutRange(f, 7, 10, 130, 10);
  Put(f, 7, {125, 55, 20});  // into the write block, into an older block, a replacement
  testing::PutRange(f, 8, 1, 6, 1);
  CheckInvariants(*f.db());
  const auto layout7 = Layout(f, 7);
  const auto layout8 = Layout(f, 8);
  const int64_t rows7 = RowCount(f, 7);

  f.Reopen();
  CheckInvariants(*f.db());
  EXPECT_EQ(Layout(f, 7), layout7);
  EXPECT_EQ(Layout(f, 8), layout8);
  EXPECT_EQ(RowCount(f, 7), rows7);
  std::optional<RowT> row = RowAt(f, 7, 55);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Val, SlotOf(f, testing::ValueAt(55)));

  // And the reopened write blocks go on taking rows.
  Put(f, 7, {140, 135});
  Put(f, 8, {7});
  CheckInvariants(*f.db());
  f.Reopen();
  CheckInvariants(*f.db());
}

// Every write hands its series to the retention worker after the file lock
// is released: the worker needs that lock to drop a block, so a writer that
// waited on the full queue while holding it would stop both for good.
TEST(WriteRowsRetention, WritesFeedRetentionWithoutHoldingTheFileLock) {
  EngineFixture f;
  f.MustOpen();
  config::LoopingT keep;
  keep.Type = config::LoopDuration;
  keep.LifeTime = 100;  // nanoseconds of row time
  MemRowSeries(f, kId, keep);
  testing::PutRange(f, kId, 0, 2000, 5);
  std::lock_guard<std::mutex> l(f.blocks().blockDBMutex());
  auto [m, found] = f.db()->GetBlockIndex(kId);
  ASSERT_TRUE(found);
  // Retention keeps up with at most one block per write; the chain stays
  // far below the 100 blocks the rows fill.
  EXPECT_LT(m->Count(), 100);
  CheckInvariants(*f.db());
}

// Writers on many series at once, each series written by one thread: rising
// rows, replacements, rows into the write block and rows into older blocks.
// A run of appends keeps its write block's locks from one row to the next.
// Rows that need anything else in between (an older row, a replaced one, a
// value that does not convert, a roll-over, another series, the end of a
// hold) all let them go first; meanwhile other series are written and read.
TEST(WriteRowsRun, HeldAppendsMeetEveryOtherStepOfABatch) {
  EngineFixture f;  // 4 rows a block: a roll-over every fourth row
  f.MustOpen();
  constexpr int64_t kA = 7;
  constexpr int64_t kB = 8;
  MemRowSeries(f, kA);
  MemRowSeries(f, kB);
  std::map<int64_t, std::map<int64_t, cross_def::Value>> want;
  struct Step {
    int64_t id, t;
    bool bad_value = false;  // a map, which no slot takes
  };
  std::vector<Step> steps;
  for (int64_t t = 10; t <= 1000; t += 10) steps.push_back({kA, t});  // beyond one hold
  steps.push_back({kA, 1000});                                        // replaced
  steps.push_back({kA, 995});                                         // older, write block
  steps.push_back({kA, 15});                                          // older, first block
  steps.push_back({kA, 1010, true});
  for (int64_t t = 1010; t <= 1100; t += 10) steps.push_back({kA, t});
  steps.push_back({kB, 5});
  steps.push_back({kA, 1110});
  steps.push_back({kB, 6});
  int64_t salt = 0;
  Sorvik::RowsWriter w(*f.db());
  for (size_t k = 0; k < steps.size(); ++k) {
    const Step& st = steps[k];
    SCOPED_TRACE("step " + std::to_string(k));
    const cross_def::Value v =
        st.bad_value ? cross_def::Value(cross_def::Map{{"x", 1}}) : testing::ValueAt(st.t + ++salt);
    const cust_error::Error err = w.Add(st.id, st.t, v, Q(2));
    ASSERT_EQ(!err, !st.bad_value) << err.Text();
    if (!err) want[st.id][st.t] = v;
    if (k % 37 == 0) {
      // Another series of the base, written and read while this run holds
      // its own series' locks.
      std::thread other([&] {
        const int64_t t = 100000 + static_cast<int64_t>(k);
        ASSERT_TRUE(f.db()->Add(kB, t, testing::ValueAt(t), Q(3)).ok());
        auto last = f.db()->GetLastValue(kB, nullptr);
        ASSERT_TRUE(last.ok());
        EXPECT_EQ(last->Time, t);
      });
      other.join();
      want[kB][100000 + static_cast<int64_t>(k)] = testing::ValueAt(100000 + static_cast<int64_t>(k));
    }
  }
  w.Release();
  for (const auto& [id, rows] : want) {
    SCOPED_TRACE("series " + std::to_string(id));
    EXPECT_EQ(RowCount(f, id), static_cast<int64_t>(rows.size()));
    for (const auto& [t, v] : rows) {
      std::optional<RowT> got = RowAt(f, id, t);
      ASSERT_TRUE(got) << "time " << t;
      EXPECT_EQ(got->Val, SlotOf(f, v)) << "time " << t;
    }
  }
  std::lock_guard<std::mutex> l(f.blocks().blockDBMutex());
  CheckInvariants(*f.db());
}

// A writer that goes round its series meets each one again and again; what
// it learnt of a series must give way to whatever changed the base's tables
// between two visits.
TEST(WriteRowsRun, GoingRoundSeriesFollowsChangesBetweenVisits) {
  enum Between { kNothing, kOtherWriter, kDeleteAndCreate, kDropIndex };
  struct Case {
    const char* name;
    Between between;
  };
  for (const Case& c : {Case{"nothing", kNothing}, Case{"another writer", kOtherWriter},
                        Case{"deleted and made again", kDeleteAndCreate},
                        Case{"index entry dropped", kDropIndex}}) {
    SCOPED_TRACE(c.name);
    EngineFixture f;  // 4 rows a block: a roll-over every fourth visit
    f.MustOpen();
    const std::vector<int64_t> ids = {7, 8, 9};
    for (int64_t id : ids) MemRowSeries(f, id);
    std::map<int64_t, std::map<int64_t, cross_def::Value>> want;
    Sorvik::RowsWriter w(*f.db());
    auto round = [&](int64_t t, bool expect_ok = true) {
      for (int64_t id : ids) {
        const cross_def::Value v = testing::ValueAt(t * 10 + id);
        const cust_error::Error err = w.Add(id, t, v, Q(1));
        if (id == 8 && !expect_ok) {
          EXPECT_TRUE(err) << "a write into a series the base lost";
          continue;
        }
        ASSERT_FALSE(err) << "series " << id << " time " << t << ": " << err.Text();
        want[id][t] = v;
      }
    };
    for (int64_t t = 1; t <= 9; ++t) round(t);
    w.Release();
    bool second_ok = true;
    switch (c.between) {
      case kNothing:
        break;
      case kOtherWriter:
        // Rolls series 8's write block over behind the writer's back.
        for (int64_t t = 10; t <= 14; ++t) {
          ASSERT_TRUE(f.db()->Add(8, t, testing::ValueAt(t), Q(2)).ok());
          want[8][t] = testing::ValueAt(t);
        }
        break;
      case kDeleteAndCreate:
        ASSERT_FALSE(f.db()->DelSeries(8));
        MemRowSeries(f, 8);
        want.erase(8);
        break;
      case kDropIndex:
        ASSERT_FALSE(f.blocks().mapIndex().Delete(8));
        second_ok = false;
        break;
    }
    for (int64_t t = 20; t <= 27; ++t) round(t, second_ok);
    w.Release();
    for (int64_t id : ids) {
      if (!second_ok && id == 8) continue;
      SCOPED_TRACE("series " + std::to_string(id));
      EXPECT_EQ(RowCount(f, id), static_cast<int64_t>(want[id].size()));
      for (const auto& [t, v] : want[id]) {
        std::optional<RowT> got = RowAt(f, id, t);
        ASSERT_TRUE(got) << "time " << t;
        EXPECT_EQ(got->Val, SlotOf(f, v)) << "time " << t;
      }
    }
    if (second_ok) {
      std::lock_guard<std::mutex> l(f.blocks().blockDBMutex());
      CheckInvariants(*f.db());
    }
  }
}

TEST(WriteRowsConcurrency, WritersOnManySeriesAtOnce) {
  struct Case {
    const char* name;
    bool older_blocks;
  };
  for (const Case& c : {Case{"append path", false}, Case{"with older blocks", true}}) {
    SCOPED_TRACE(c.name);
    EngineFixture f;
    f.MustOpen();
    constexpr int kThreads = 8;
    constexpr int kSeriesPerThread = 12;
    constexpr int64_t kRows = 120;
    for (int64_t id = 1; id <= kThreads * kSeriesPerThread; ++id) MemRowSeries(f, id);

    std::vector<std::thread> writers;
    std::vector<std::string> failures(kThreads);
    for (int th = 0; th < kThreads; ++th) {
      writers.emplace_back([&, th] {
        auto put = [&](int64_t id, int64_t t) {
          auto r = f.db()->Add(id, t, testing::ValueAt(t), Q(1));
          if (!r.ok() && failures[th].empty()) failures[th] = r.error().Text();
        };
        for (int64_t i = 1; i <= kRows; ++i) {
          for (int s = 0; s < kSeriesPerThread; ++s) {
            const int64_t id = th * kSeriesPerThread + s + 1;
            put(id, 10 * i);
            if (i % 5 == 0) put(id, 10 * i - 5);    // older than the newest
            if (i % 7 == 0) put(id, 10 * (i - 3));  // replaces a stored row
            if (c.older_blocks && i % 9 == 0) put(id, 10 * (i - 8) + 3);
          }
        }
      });
    }
    for (std::thread& t : writers) t.join();
    for (const std::string& e : failures) EXPECT_THAT(e, IsEmpty());

    int64_t expected = kRows + kRows / 5;
    if (c.older_blocks) expected += kRows / 9;
    for (int64_t id = 1; id <= kThreads * kSeriesPerThread; ++id) {
      ASSERT_EQ(RowCount(f, id), expected) << "series " << id;
    }
    std::lock_guard<std::mutex> l(f.blocks().blockDBMutex());
    CheckInvariants(*f.db());
  }
}

}  // namespace
}  // namespace core
