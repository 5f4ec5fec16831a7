// Crashes of an open base on the file kind, reopened through the opener
// with the open-time check in place: the check runs on the marker the crash
// left and must bring the index back to what the chains hold, whatever save
// of the index the crash found (one of the crash moment, ahead of the
// storage by the rows only in memory; one saved now and then, behind it by
// the blocks written since).
//
// At every crash point: the base opens, its invariants hold, reads in both
// directions give every time once and in order, every row and record that
// reached the storage before the crash reads back with a value some block
// held, back links name their predecessors, and the base takes new writes
// and opens again after a clean close.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/engine/crash_driver_for_test.h"
#include "core/engine/engine_fixture_for_test.h"
#include "core/engine/sorvik.h"
#include "core/repair/repair.h"
#include "foundation/event/event.h"
#include "foundation/event/event_system.h"
#include "foundation/util/file.h"

namespace core {
namespace {

using cust_error::Error;
using cust_error::Result;
using testing::CheckInvariants;
using testing::EngineFixture;
using testing::crash::CrashCase;
using testing::crash::CrashRun;
using testing::crash::FatalSince;
using testing::crash::IndexAt;
using testing::crash::kBlob;
using testing::crash::kCrashCases;
using testing::crash::kNewSeriesCases;
using testing::crash::kRows;
using testing::crash::kTornCases;
using testing::crash::Parts;
using testing::crash::Point;
using testing::crash::WalkChain;
using testing::crash::Walked;

// The times a read from each end gives: strictly increasing both ways and
// the same both ways.
std::vector<int64_t> ReadTimes(Sorvik& db, int64_t id) {
  std::vector<int64_t> got[2];
  int k = 0;
  for (int64_t dir : {toMax, toMin}) {
    SCOPED_TRACE(dir == toMax ? "forwards" : "backwards");
    Result<RecWitchCP> r = db.GetRangeDirection(id, 0, int64_t{1} << 40, GetRangeLimitSimple, dir,
                                                nullptr, 0, concurrency::Context::Background());
    EXPECT_TRUE(r.ok()) << r.error().Text();
    if (!r.ok()) return {};
    for (const RecT& rec : r->Recs) {
      if (!got[k].empty()) {
        EXPECT_LT(got[k].back(), rec.Time) << "series " << id;
      }
      got[k].push_back(rec.Time);
    }
    ++k;
  }
  EXPECT_EQ(got[0], got[1]) << "series " << id << " reads differently from its two ends";
  return got[0];
}

// The chain's times and the reads agree, every committed time is there with
// a value some block held, and the back links are whole.
void ExpectChainsHoldTheRun(Sorvik& db, CrashRun& run) {
  for (int64_t id : run.series) {
    SCOPED_TRACE("series " + std::to_string(id));
    // A series whose creation the crash cut short may or may not be there.
    if (run.created.count(id) == 0 && !db.GetBlockIndex(id).second) continue;
    EXPECT_TRUE(db.Series().Load(id).second) << "the catalogue lost the series";
    const int64_t torn = id == kBlob ? run.torn_record : kNoBlock;
    Walked w;
    WalkChain(db.GetBlockList(), id, &w, torn);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(w.back_links) << "a back link does not name its predecessor";
    std::vector<int64_t> walked;
    for (const auto& [t, v] : w.values) {
      walked.push_back(t);
      EXPECT_EQ(run.seen[id][t].count(v), 1u) << "time " << t << " has a value no block held";
    }
    for (int64_t t : run.committed[id]) {
      if (t == torn) continue;
      if (w.values.count(t) == 0) ADD_FAILURE() << "time " << t << " was stored and is gone";
    }
    std::vector<int64_t> read = ReadTimes(db, id);
    if (torn != kNoBlock) {
      std::erase(read, torn);
    }
    EXPECT_EQ(read, walked) << "reads and the chain disagree";
  }
}

// After the recovery the base goes on: new rows at the end, an older row
// that splits a block, a record; a block the crash left listed as free while
// a chain holds it would be handed out here and break the chain.
void WriteMore(Sorvik& db, const std::set<int64_t>& created) {
  if (created.count(kRows) == 0 || created.count(kBlob) == 0) return;
  for (int64_t t : {600, 610, 620, 630, 640, 105, 106, 107}) {
    Result<RowBlockPtr> r = db.Add(kRows, t, cross_def::Value(t), {9, 9, 9, 9});
    EXPECT_TRUE(r.ok()) << "row " << t << ": " << r.error().Text();
  }
  for (int64_t t : {1040, 1050}) {
    Result<RowBlockPtr> r = db.Add(kBlob, t, cross_def::Value(std::string(150, 'z')), {9, 9, 9, 9});
    EXPECT_TRUE(r.ok()) << "record " << t << ": " << r.error().Text();
  }
}

struct Outcome {
  int64_t writes = 0;
  bool checked = false;  // the fast check ran and passed
  bool torn = false;     // the crash came inside a record's rewrite
};

Outcome RunToCrash(const Point& p) {
  Outcome out;
  testing::EngineOptions eo;
  eo.fs_type = "fs";  // the check walks a data file
  CrashRun run(eo);
  if (!run.ToCrash(p)) return out;
  out.writes = run.writes;
  out.torn = run.torn_record != kNoBlock;
  EngineFixture& f = run.fixture();
  const int mark = Parts();
  const std::string marker = BasePath(f.base().Settings().Path, f.base().Name()) + ".lock";
  EXPECT_TRUE(*util::IsExistsFile(marker)) << "the crash left no open marker";

  event::EventSystemT bus;
  std::vector<cross_def::OutPacketT> events;
  std::mutex mu;
  const int64_t observer = bus.Attach([&](const std::vector<event::EventT>& batch, bool) {
    std::lock_guard<std::mutex> l(mu);
    for (const event::EventT& e : batch) {
      if (e.Type != event::BaseRepairStatus) continue;
      if (auto* pk = std::get_if<cross_def::OutPacketT>(&e.Event)) events.push_back(*pk);
    }
  });
  RepairOptions ro;
  ro.bus = &bus;
  UseRepair(f.sorvik_options(), ro);

  Error err = f.Open();
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(events.size(), 1u);
    if (!events.empty()) {
      EXPECT_EQ(events.back().Code, 0) << events.back().Description;
      out.checked = events.back().Code == 0;
    }
  }
  bus.Detach(observer);
  if (err) {
    ADD_FAILURE() << "reopen failed: " << err.Text();
    return out;
  }
  CheckInvariants(*f.db());
  ExpectChainsHoldTheRun(*f.db(), run);
  if (FatalSince(mark)) return out;

  WriteMore(*f.db(), run.created);
  CheckInvariants(*f.db());
  f.Close();
  EXPECT_FALSE(*util::IsExistsFile(marker)) << "a clean close keeps the marker";
  err = f.Open();
  if (err) {
    ADD_FAILURE() << "open after the clean close: " << err.Text();
    return out;
  }
  CheckInvariants(*f.db());
  for (int64_t id : run.created) ReadTimes(*f.db(), id);
  return out;
}

void EveryStoragePoint(std::span<const CrashCase> cases) {
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(c.what);
    const int mark = Parts();
    const int64_t total = RunToCrash({-1, c.index, c.power_loss, c.torn}).writes;
    ASSERT_EQ(Parts(), mark) << "the run without a crash fails";
    ASSERT_GT(total, 30);
    int64_t checked = 0, torn = 0;
    for (int64_t k = 0; k <= total; ++k) {
      SCOPED_TRACE("crash after " + std::to_string(k) + " of " + std::to_string(total) +
                   " storage writes");
      const Outcome o = RunToCrash({k, c.index, c.power_loss, c.torn});
      checked += o.checked ? 1 : 0;
      torn += o.torn ? 1 : 0;
      if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_EQ(checked, total + 1);
    // Some crash points come inside a record's rewrite in place.
    EXPECT_GT(torn, 0);
  }
}

TEST(CrashRecovery, EveryStoragePointOpensWhole) { EveryStoragePoint(kCrashCases); }

TEST(CrashRecovery, KilledInsideAWriteAtEveryStoragePointOpensWhole) {
  EveryStoragePoint(kTornCases);
}

// The run creates its series and places their first blocks, which no saved
// index names: the check finds them as blocks no chain reaches and rebuilds
// the index from the block headers.
TEST(CrashRecovery, NewSeriesAtEveryStoragePointOpenWhole) { EveryStoragePoint(kNewSeriesCases); }

}  // namespace
}  // namespace core
