// Crashes of an open base without Close: a run of row writes, older-row
// inserts (with splits) and blob records is stopped after each number of
// storage writes, the instance is dropped without writing anything back,
// and a new instance is opened on what the storage holds.
//
// What every crash point must give: the open succeeds or fails with a clear
// error; a series never shows a time twice or out of order, read forwards
// or backwards; and, where the block index on disk is the one of the
// crash moment, every row and record that reached the storage in a block
// reads back with a value it was written with.
//
// The block index file lags the data: the saver writes it from time to time.
// Until the open-time check mends the index from the chains, a stale index
// is only held to the weaker property. kIndexMendedAtOpen turns every point
// strict (CheckInvariants after the reopen, every written row back).
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "core/engine/crash_driver_for_test.h"
#include "core/engine/engine_fixture_for_test.h"
#include "core/engine/sorvik.h"
#include "foundation/cust_error/errors.h"

namespace core {
namespace {

using cust_error::Error;
using cust_error::Result;
using testing::CheckInvariants;
using testing::EngineFixture;

// Set once the check run at an unclean open rebuilds the block index from the
// chains on disk.
constexpr bool kIndexMendedAtOpen = false;

using testing::crash::CrashCase;
using testing::crash::CrashRun;
using testing::crash::FatalSince;
using testing::crash::IndexAt;
using testing::crash::kBlob;
using testing::crash::kCrashCases;
using testing::crash::kRows;
using testing::crash::Parts;
using testing::crash::Point;
using testing::crash::ReadBothWays;
using testing::crash::Seen;
using testing::crash::WalkChain;
using testing::crash::Walked;

struct Outcome {
  int64_t writes = 0;  // changes the run made (for the whole run)
  bool opened = false;
};

Outcome RunToCrash(const Point& p) {
  Outcome out;
  CrashRun run;
  if (!run.ToCrash(p)) return out;
  out.writes = run.writes;
  EngineFixture& f = run.fixture();
  const int mark = Parts();
  std::map<int64_t, std::set<int64_t>>& committed = run.committed;
  Seen& seen = run.seen;
  const int64_t torn_record = run.torn_record;

  Error err = f.Open();
  const bool strong = kIndexMendedAtOpen || p.index == IndexAt::kCrash;
  if (err) {
    EXPECT_FALSE(err.Text().empty());
    EXPECT_TRUE(cust_error::Is(err, cust_error::BaseCorrupted)) << err.Text();
    EXPECT_FALSE(strong) << "reopen failed: " << err.Text();
    return out;
  }
  out.opened = true;
  Sorvik& db = *f.db();
  if (kIndexMendedAtOpen) CheckInvariants(db);
  for (int64_t id : {kRows, kBlob}) {
    SCOPED_TRACE("series " + std::to_string(id));
    Walked w;
    WalkChain(db.GetBlockList(), id, &w, id == kBlob ? torn_record : kNoBlock);
    if (FatalSince(mark)) return out;
    ReadBothWays(db, id, kIndexMendedAtOpen);
    if (!strong) continue;
    // A crash between a new block's forward link and its successor's back
    // link leaves the back link stale; the open-time check mends it.
    if (kIndexMendedAtOpen) {
      EXPECT_TRUE(w.back_links) << "a back link does not name its predecessor";
    }
    for (int64_t t : committed[id]) {
      if (t == torn_record && id == kBlob) continue;
      if (w.values.count(t) == 0) ADD_FAILURE() << "time " << t << " was stored and is gone";
    }
    for (const auto& [t, v] : w.values) {
      if (t == torn_record && id == kBlob) continue;
      EXPECT_EQ(seen[id][t].count(v), 1u) << "time " << t << " has a value no block held";
    }
  }
  return out;
}

// Every crash point of the run: a process crash with the index of the crash
// moment and with one saved now and then, and a power loss right after an
// index save.
TEST(EngineCrash, EveryStoragePointReopensWithoutLossOrDuplicates) {
  for (const CrashCase& c : kCrashCases) {
    SCOPED_TRACE(c.what);
    const int mark = Parts();
    const int64_t total = RunToCrash({-1, c.index, c.power_loss}).writes;
    ASSERT_EQ(Parts(), mark) << "the run without a crash fails";
    ASSERT_GT(total, 30);
    int64_t opened = 0;
    for (int64_t k = 0; k <= total; ++k) {
      SCOPED_TRACE("crash after " + std::to_string(k) + " of " + std::to_string(total) +
                   " storage writes");
      Outcome o = RunToCrash({k, c.index, c.power_loss});
      opened += o.opened ? 1 : 0;
      if (::testing::Test::HasFatalFailure()) return;
    }
    if (c.index == IndexAt::kCrash) {
      EXPECT_EQ(opened, total + 1);
    }
  }
}

}  // namespace
}  // namespace core
