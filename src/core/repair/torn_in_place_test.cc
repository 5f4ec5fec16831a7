// A process killed at every change, and inside each write, of a block of
// rows rewritten in place: an older row put into a full older block (it
// splits), a value replaced in an older block and in the write block, an
// older row put between the write block's rows, a row taken out of an older
// block and an older row put into its room, a row appended to a write
// block rewritten just before.
//
// At every cut the base opens through the check without an operator, and
// the series reads exactly as it did after one of the steps (or before the
// first), every row whole and in order; never as before a step that a cut
// before it had already shown done.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "core/block_cache/block_journal.h"
#include "core/engine/engine_fixture_for_test.h"
#include "core/engine/sorvik.h"
#include "core/repair/kill_points_for_test.h"
#include "core/repair/repair.h"
#include "core/repair/repair_fixture_for_test.h"
#include "foundation/concurrency/manual_clock.h"
#include "foundation/event/event_system.h"

namespace core {
namespace {

using cust_error::Error;
using testing::ChangeLog;
using testing::Files;

constexpr int64_t kId = 7;
constexpr QualityT kQ{1, 2, 3, 4};

// The slot of row t as its `gen`-th value: no byte of it is zero, and each
// differs from the same byte of the rows beside it and of its other values.
cross_def::Value ValueAt(int64_t t, int gen = 0) {
  cross_def::Array8 slot;
  for (size_t i = 0; i < slot.size(); ++i) {
    slot[i] = static_cast<uint8_t>(0x11 * (i + 1) + t + 0x40 * gen);
  }
  return cross_def::Value(slot);
}

struct Row {
  int64_t t;
  cross_def::Value v;
  QualityT q;
  bool operator==(const Row& o) const { return t == o.t && v == o.v && q == o.q; }
};
using Rows = std::vector<Row>;

std::string Show(const Rows& rows) {
  std::string out;
  for (const Row& r : rows) out += std::to_string(r.t) + "=" + ::testing::PrintToString(r.v) + " ";
  return out;
}

Rows Read(Sorvik& db) {
  auto page =
      db.GetRange(kId, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                  nullptr, 0, false, concurrency::Context::Background());
  EXPECT_TRUE(page.ok()) << page.error().Text();
  if (!page.ok()) return {};
  Rows out;
  for (const RecT& r : page->Recs) out.push_back({r.Time, r.Value, r.Q});
  return out;
}

Error Add(Sorvik& db, int64_t t, int gen = 0) {
  return db.Add(kId, t, ValueAt(t, gen), kQ).error();
}

Error Delete(Sorvik& db, int64_t t) { return db.DelRows(kId, t, t).error(); }

using Step = std::function<Error(Sorvik&)>;

struct Case {
  const char* name;
  std::vector<Step> steps;  // each written to the storage before the next
};

// Cuts of a journal record: before and inside its check, its head, its image.
std::vector<size_t> JournalCuts(const testing::Change& c) {
  const size_t n = c.data.size();
  return {0, 1, 7, 8, static_cast<size_t>(BlockJournalT::kHeadSize), n / 2, n - 1};
}

TEST(TornInPlace, KillAtEveryChangeLeavesTheRowsOfOneStep) {
  // Blocks of 4 rows: 2..8 and 10..16 full, 18 and 20 in the write block.
  const Case cases[] = {
      {"an older row into a full older block", {[](Sorvik& db) { return Add(db, 11); }}},
      {"a value replaced in an older block", {[](Sorvik& db) { return Add(db, 12, 1); }}},
      {"a row taken out of an older block, an older row into its room",
       {[](Sorvik& db) { return Delete(db, 12); }, [](Sorvik& db) { return Add(db, 13); }}},
      {"an older row between the write block's rows", {[](Sorvik& db) { return Add(db, 19); }}},
      {"a value replaced in the write block, then a row appended",
       {[](Sorvik& db) { return Add(db, 18, 1); }, [](Sorvik& db) { return Add(db, 22); }}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordedBase base;
    testing::EngineFixture& f = base.f;
    ChangeLog& log = base.log;
    f.MustOpen();
    ASSERT_FALSE(f.AddSeries(kId, testing::kLint));
    for (int64_t t = 2; t <= 20; t += 2) ASSERT_FALSE(Add(*f.db(), t));
    ASSERT_FALSE(testing::Persist(*f.db()));
    ASSERT_FALSE(f.blocks().mapIndex().Save());
    const std::string dir = f.base().Settings().Path;
    // What a kill now would leave, the open marker included.
    const Files before = testing::ReadFolder(dir);

    std::vector<Rows> states = {Read(*f.db())};
    log.Arm(true);
    for (const Step& step : c.steps) {
      ASSERT_FALSE(step(*f.db()));
      ASSERT_FALSE(testing::Persist(*f.db()));
      states.push_back(Read(*f.db()));
    }
    log.Arm(false);
    log.Stop();
    const std::vector<testing::Change> changes = log.Changes();
    ASSERT_FALSE(changes.empty());
    bool journaled = false;
    for (const testing::Change& ch : changes) journaled |= ch.file.ends_with(kBlockJournalExt);
    EXPECT_TRUE(journaled) << "no write in place went by way of the journal";
    testing::Drop(f);

    base.ReopenThroughCheck();
    size_t floor = 0;  // the step a cut before the change it falls in showed
    Files now = before;
    for (size_t k = 0; k <= changes.size(); ++k) {
      const bool last = k == changes.size();
      std::vector<size_t> cuts = {0};
      if (!last) {
        cuts = changes[k].file.ends_with(kBlockJournalExt)
                   ? JournalCuts(changes[k])
                   : testing::CutsOf(changes[k], BlockSize(4));
      }
      for (size_t j : cuts) {
        SCOPED_TRACE("change " + std::to_string(k) + " of " + std::to_string(changes.size()) +
                     (last ? "" : " (" + changes[k].file + ")") + ", cut after " +
                     std::to_string(j) + " bytes");
        Files files = now;
        if (!last) testing::Apply(changes[k], &files[changes[k].file], j);
        testing::WriteFolder(dir, files);
        Error err = f.Open();
        ASSERT_FALSE(err) << err.Text();
        testing::CheckInvariants(*f.db());
        const Rows got = Read(*f.db());
        size_t at = states.size();
        for (size_t i = 0; i < states.size() && at == states.size(); ++i) {
          if (got == states[i]) at = i;
        }
        ASSERT_LT(at, states.size()) << "rows of no step: " << Show(got);
        EXPECT_GE(at, floor) << "a step shown done is gone: " << Show(got);
        if (last) {
          EXPECT_EQ(at, states.size() - 1);
        }
        if (j == 0) floor = at;
        testing::Drop(f);
        if (::testing::Test::HasFailure()) return;
      }
      if (!last) testing::Apply(changes[k], &now[changes[k].file]);
    }
  }
}

}  // namespace
}  // namespace core
