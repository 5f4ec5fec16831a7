// A process killed inside each write that stores a series' last blocks, at
// each header field and inside each row: an auto-save of the write block, a
// roll-over with its new block behind it or elsewhere, a batch rolling over
// into places reserved ahead. The kill keeps a prefix of the write it cut,
// as a buffered write stopped by a fatal signal does, and every change
// before it.
//
// At every cut the base opens through the check without an operator, and the
// series holds rows 1..K, each with the value and quality it was written with
// (a row whose time arrived and whose value did not is a fault), where K is
// no less than before the cut write and no more than after it; a place
// written and never linked is free again.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
using cust_error::Result;
using testing::Apply;
using testing::Change;
using testing::CutsOf;
using testing::Drop;
using testing::EngineFixture;
using testing::Files;
using testing::kLint;
using testing::ReadFolder;
using testing::WriteFolder;

constexpr int64_t kId = 7;
constexpr QualityT kQ{1, 2, 3, 4};

// The slot of row t: no byte of it is zero, and each differs from the same
// byte of the rows beside it.
cross_def::Value ValueAt(int64_t t) {
  cross_def::Array8 slot;
  for (size_t i = 0; i < slot.size(); ++i) slot[i] = static_cast<uint8_t>(0x11 * (i + 1) + t);
  return cross_def::Value(slot);
}

// Rows 1..n with the values they were written with, or -1 (and a failure)
// when the series reads anything else.
int64_t WholeRows(Sorvik& db) {
  auto page =
      db.GetRange(kId, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                  nullptr, 0, false, concurrency::Context::Background());
  EXPECT_TRUE(page.ok()) << page.error().Text();
  if (!page.ok()) return -1;
  int64_t n = 0;
  for (const RecT& r : page->Recs) {
    ++n;
    if (r.Time != n || !(r.Value == ValueAt(n)) || r.Q != kQ) {
      ADD_FAILURE() << "record " << n << " reads time " << r.Time << " quality " << r.GetQ()
                    << ", value " << ::testing::PrintToString(r.Value);
      n = -1;
      break;
    }
  }
  return n;
}

// Places of the data space that no chain reaches and the free list does
// not list: lost until a full repair.
int64_t LostPlaces(Sorvik& db) {
  BlocksT& bl = db.GetBlockList();
  Result<int64_t> size = bl.fs()->Stat();
  EXPECT_TRUE(size.ok());
  if (!size.ok()) return -1;
  const int64_t bs = bl.BlockSize();
  std::vector<bool> reached(static_cast<size_t>(*size / bs), false);
  std::lock_guard<std::mutex> l(bl.blockDBMutex());
  for (const MapIndexBlockT::Entry& e : bl.mapIndex().GetAll(true)) {
    for (int64_t at = e->S(); at != kNoBlock && at / bs < static_cast<int64_t>(reached.size());) {
      if (reached[static_cast<size_t>(at / bs)]) break;
      reached[static_cast<size_t>(at / bs)] = true;
      Result<RowBlockPtr> b = bl.GetBlockInfoByOffset(at, e->Id());
      if (!b.ok()) break;
      at = (*b)->NextBlock;
    }
  }
  int64_t lost = 0;
  for (size_t n = 1; n < reached.size(); ++n) {
    if (!reached[n] && !bl.DeleteBlocks().Listed(static_cast<int64_t>(n) * bs)) ++lost;
  }
  return lost;
}

struct TornCase {
  const char* name;
  int64_t stored;   // rows 1..stored on disk before (the write block flushed)
  int64_t pending;  // rows after them only in memory
  // Another series' first block is placed behind the write block, so that
  // a new block of the series goes elsewhere.
  bool neighbour;
  // The write cut short; it adds rows from `from` on.
  std::function<Error(Sorvik&, int64_t from)> cut;
  int64_t rows;  // rows it adds
};

Error Flush(Sorvik& db, int64_t) {
  std::lock_guard<std::mutex> l(db.GetBlockList().blockDBMutex());
  return db.GetBlockList().Flush();
}

Error AddRows(Sorvik& db, int64_t from, int64_t n) {
  for (int64_t t = from; t < from + n; ++t) {
    if (Error err = db.Add(kId, t, ValueAt(t), kQ).error()) return err;
  }
  return {};
}

Error AddRow(Sorvik& db, int64_t from) { return AddRows(db, from, 1); }

Error Batch(Sorvik& db, int64_t from, int64_t n) {
  Sorvik::RowsWriter w(db);
  for (int64_t t = from; t < from + n; ++t) {
    if (Error err = w.Add(kId, t, ValueAt(t), kQ)) return err;
  }
  return {};
}

TEST(TornBlockWrite, KillInsideAWriteKeepsOnlyWholeRows) {
  // Blocks of 4 rows.
  const TornCase cases[] = {
      {"auto-save of a write block with new rows", 5, 2, false, Flush, 0},
      {"auto-save of a write block's first rows", 4, 2, false, Flush, 0},
      {"roll-over of a saved write block, new block behind it", 5, 3, false, AddRow, 1},
      {"roll-over of a write block never saved, new block behind it", 4, 4, false, AddRow, 1},
      {"roll-over of a saved write block, new block elsewhere", 5, 3, true, AddRow, 1},
      {"roll-over of a write block never saved, new block elsewhere", 4, 4, true, AddRow, 1},
      {"a batch rolling over, then into places reserved ahead", 5, 0, false,
       [](Sorvik& db, int64_t from) { return Batch(db, from, 8); }, 8},
  };
  for (const TornCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordedBase base;
    EngineFixture& f = base.f;
    testing::ChangeLog& rec = base.log;
    f.MustOpen();
    ASSERT_FALSE(f.AddSeries(kId, kLint));
    ASSERT_FALSE(AddRows(*f.db(), 1, c.stored));
    ASSERT_FALSE(Flush(*f.db(), 0));
    ASSERT_FALSE(AddRows(*f.db(), c.stored + 1, c.pending));
    if (c.neighbour) {
      ASSERT_FALSE(f.AddSeries(kId + 1, kLint));
    }
    ASSERT_FALSE(f.blocks().mapIndex().Save());
    const BaseSettingsT s = f.base().Settings();
    const std::string dir = s.Path;
    const std::string data_file = s.Name + ".db";
    // What a kill now would leave, the open marker included.
    const Files before = ReadFolder(dir);
    ASSERT_EQ(before.count(data_file), 1u);
    ASSERT_EQ(before.count(s.Name + ".lock"), 1u);

    const int64_t from = c.stored + c.pending + 1;
    rec.Arm(true);
    ASSERT_FALSE(c.cut(*f.db(), from));
    rec.Arm(false);
    rec.Stop();
    const std::vector<Change> changes = rec.Changes();
    ASSERT_FALSE(changes.empty());
    Drop(f);

    base.ReopenThroughCheck();
    const int64_t block_bytes = BlockSize(4);
    // Rows that came back with the changes before the cut one whole: no cut
    // inside it may give fewer.
    int64_t floor = c.stored;
    Files now = before;
    for (size_t k = 0; k <= changes.size(); ++k) {
      const bool last = k == changes.size();
      const std::vector<size_t> cuts =
          last ? std::vector<size_t>{0} : CutsOf(changes[k], block_bytes);
      for (size_t j : cuts) {
        SCOPED_TRACE("change " + std::to_string(k) + " of " + std::to_string(changes.size()) +
                     ", cut after " + std::to_string(j) + " bytes");
        Files files = now;
        if (!last) Apply(changes[k], &files[changes[k].file], j);
        WriteFolder(dir, files);
        Error err = f.Open();
        ASSERT_FALSE(err) << err.Text();
        testing::CheckInvariants(*f.db());
        const int64_t n = WholeRows(*f.db());
        if (::testing::Test::HasFatalFailure() || n < 0) return;
        EXPECT_GE(n, floor) << "rows stored before the cut write are gone";
        // A place written but never linked goes back to the free list, but
        // for a new block's header cut before its series id: that stays
        // for a full repair.
        const bool in_header =
            !last && j > 0 && changes[k].kind == Change::kWrite &&
            (changes[k].pos + static_cast<int64_t>(j)) % block_bytes < blockInfoSize;
        const int64_t lost = LostPlaces(*f.db());
        EXPECT_LE(lost, in_header ? 1 : 0) << "places no chain reaches and none lists";
        EXPECT_LE(n, from + c.rows - 1);
        // Nothing of change k arrived: what the changes before it left.
        if (j != 0) {
          Drop(f);
        } else {
          floor = n;
          // The base goes on after what it kept, and opens clean.
          ASSERT_TRUE(f.db()->Add(kId, n + 1, ValueAt(n + 1), kQ).ok());
          f.Close();
          ASSERT_FALSE(f.Open());
          EXPECT_EQ(WholeRows(*f.db()), n + 1);
          f.Close();
        }
        if (::testing::Test::HasFailure()) return;
      }
      if (!last) Apply(changes[k], &now[changes[k].file]);
    }
    // Everything but the write block is back once the write is whole.
    const int64_t rows = from + c.rows - 1;
    EXPECT_GE(floor, c.rows == 0 ? rows : (rows - 1) / 4 * 4);
  }
}

}  // namespace
}  // namespace core
