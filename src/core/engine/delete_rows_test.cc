/*
 * Deletes rows by time range and whole series on an engine with four rows per block, and checks
 * what is left. A test builds a known chain of blocks, deletes, then compares the chain, the index
 * and a read with the expected rows, while CheckInvariants walks the links. Many repeat this after
 * Reopen, so the stored state is checked as well as the state in memory. Freed space is measured
 * as the change in the free-block count, so that count is taken after the setup and before the
 * deletion.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/engine_fixture_for_test.h"
#include "core/engine/row_chain_for_test.h"
#include "core/engine/sorvik.h"
#include "core/series/series.h"
#include "core/types/series_ids.h"
#include "foundation/cust_error/errors.h"
#include "foundation/concurrency/wait_for_test.h"

namespace core {
namespace {

using cust_error::Error;
using cust_error::Result;
using testing::CheckInvariants;
using testing::EngineFixture;
using testing::EngineOptions;
using testing::Layout;
using testing::PutRange;
using testing::RowCount;

using LayoutT = std::vector<std::vector<int64_t>>;

constexpr int64_t kId = 7;
constexpr int64_t kOther = 8;
constexpr int64_t kLint = testing::kLint;
constexpr int64_t kText = 19;  // STRING: a blob series
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// PartsOf divides by this, so the 4 has to match the fixture's default rows_per_block.
constexpr int64_t kPart = 4 * rowSize;  // record bytes per block with 4 rows

// Rows 10, 20, ... 220 with 4 rows per block: five full older blocks and a
// write block holding 210 and 220.
const LayoutT kSixBlocks = {{10, 20, 30, 40},     {50, 60, 70, 80},     {90, 100, 110, 120},
                            {130, 140, 150, 160}, {170, 180, 190, 200}, {210, 220}};

// Writes 22 rows and pins the layout the expected results rely on. A failed ASSERT here returns
// from this helper alone; the calling test goes on, already marked as failed.
void SixBlocks(EngineFixture& f, int64_t id = kId) {
  ASSERT_FALSE(f.AddSeries(id, kLint));
  PutRange(f, id, 10, 220, 10);
  ASSERT_EQ(Layout(f, id), kSixBlocks);
}

// An empty block adds nothing, so {{}}, a chain of one empty write block, flattens to no rows at
// all.
std::vector<int64_t> Flat(const LayoutT& l) {
  std::vector<int64_t> out;
  for (const auto& b : l) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Times a plain range read gives, as a client would see them.
std::vector<int64_t> ReadTimes(EngineFixture& f, int64_t id, int64_t from, int64_t to) {
  // Both ends of the range are included. A failed read marks the test as failed and gives an empty
  // list, so the caller can still finish its comparison.
  std::vector<int64_t> out;
  Result<RecWitchCP> r =
      f.db()->GetRange(id, from, to, nullptr, 0, false, concurrency::Context::Background());
  if (!r.ok()) {
    ADD_FAILURE() << "read " << from << ".." << to << ": " << r.error().Text();
    return out;
  }
  for (const RecT& rec : r->Recs) out.push_back(rec.Time);
  // The times are copied out before the records are given back.
  FreeRecs(r->Recs);
  return out;
}

// The chain, the index and a read all agree with `want`.
void ExpectSeries(EngineFixture& f, int64_t id, const LayoutT& want) {
  EXPECT_EQ(Layout(f, id), want);
  const std::vector<int64_t> rows = Flat(want);
  EXPECT_EQ(RowCount(f, id), static_cast<int64_t>(rows.size()));
  auto [m, found] = f.db()->GetBlockIndex(id);
  ASSERT_TRUE(found);
  {
    // Min and Max are read under the index's own mutex, which is held for these two checks and
    // released before the read below.
    std::lock_guard<std::mutex> l(m->mutex());
    // A series with no rows left has to go back to the empty markers; the times of the last
    // deleted rows must not stay behind in the index.
    EXPECT_EQ(m->Min(), rows.empty() ? kEmptyMin : rows.front());
    EXPECT_EQ(m->Max(), rows.empty() ? kEmptyMax : rows.back());
  }
  EXPECT_EQ(ReadTimes(f, id, kMin, kMax), rows);
  CheckInvariants(*f.db());
}

// Gives the number of rows deleted, or -1 on an error, a value that no expected count can equal.
int64_t Deleted(EngineFixture& f, int64_t id, int64_t from, int64_t to) {
  Result<int64_t> n = f.db()->DelRows(id, from, to);
  EXPECT_TRUE(n.ok()) << from << ".." << to << ": " << n.error().Text();
  return n.ok() ? *n : -1;
}

// The count covers the whole instance, not one series, and need not start at zero, so tests
// compare two readings of it.
int64_t FreeBlocks(EngineFixture& f) { return f.blocks().DeleteBlocks().LiveCount(); }

// ---- rows ----

struct RangeCase {
  const char* name;
  // Both ends belong to the range: 210 to 210 deletes the row at 210.
  int64_t from, to;
  int64_t count;
  LayoutT after;
};

TEST(DelRowsRange, RowsAndBlocksInTheRangeGo) {
  // Take 30 to 180: 30 and 40 go from the first block, 12 rows go with three whole blocks, and 170
  // and 180 go from the fifth. That makes 16 rows, and the chain shrinks from six blocks to three,
  // so three become free. The write block is different: it stays in the chain when it loses its
  // rows, shown as {}. So 205 to kMax deletes two rows and frees no block, and deleting every row
  // frees five blocks, not six.
  const RangeCase cases[] = {
      {"one row of the write block",
       210,
       210,
       1,
       {{10, 20, 30, 40},
        {50, 60, 70, 80},
        {90, 100, 110, 120},
        {130, 140, 150, 160},
        {170, 180, 190, 200},
        {220}}},
      {"one row of an older block",
       60,
       60,
       1,
       {{10, 20, 30, 40},
        {50, 70, 80},
        {90, 100, 110, 120},
        {130, 140, 150, 160},
        {170, 180, 190, 200},
        {210, 220}}},
      {"no row at that time", 65, 65, 0, kSixBlocks},
      {"range in a gap between blocks", 41, 49, 0, kSixBlocks},
      {"range before every row", -100, 9, 0, kSixBlocks},
      {"range after every row", 221, 400, 0, kSixBlocks},
      {"range over three inner blocks",
       50,
       160,
       12,
       {{10, 20, 30, 40}, {170, 180, 190, 200}, {210, 220}}},
      {"range from inside one block to inside another",
       30,
       180,
       16,
       {{10, 20}, {190, 200}, {210, 220}}},
      {"first block whole",
       0,
       45,
       4,
       {{50, 60, 70, 80},
        {90, 100, 110, 120},
        {130, 140, 150, 160},
        {170, 180, 190, 200},
        {210, 220}}},
      {"oldest row",
       10,
       10,
       1,
       {{20, 30, 40},
        {50, 60, 70, 80},
        {90, 100, 110, 120},
        {130, 140, 150, 160},
        {170, 180, 190, 200},
        {210, 220}}},
      {"newest row",
       220,
       220,
       1,
       {{10, 20, 30, 40},
        {50, 60, 70, 80},
        {90, 100, 110, 120},
        {130, 140, 150, 160},
        {170, 180, 190, 200},
        {210}}},
      {"write block emptied",
       205,
       kMax,
       2,
       {{10, 20, 30, 40},
        {50, 60, 70, 80},
        {90, 100, 110, 120},
        {130, 140, 150, 160},
        {170, 180, 190, 200},
        {}}},
      {"block before the write block and the write block",
       165,
       kMax,
       6,
       {{10, 20, 30, 40}, {50, 60, 70, 80}, {90, 100, 110, 120}, {130, 140, 150, 160}, {}}},
      {"every row", kMin, kMax, 22, {{}}},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own fixture, so no case sees blocks freed by the one before.
    EngineFixture f;
    f.MustOpen();
    SixBlocks(f);
    const int64_t freed = FreeBlocks(f);
    EXPECT_EQ(Deleted(f, kId, c.from, c.to), c.count);
    ExpectSeries(f, kId, c.after);
    // Whole blocks that went are free for the next write.
    EXPECT_EQ(FreeBlocks(f) - freed, static_cast<int64_t>(kSixBlocks.size() - c.after.size()));
    // The second comparison works from what was stored, so a change made in memory alone would
    // show up here.
    f.Reopen();
    ExpectSeries(f, kId, c.after);
  }
}

TEST(DelRowsWriteBlock, EmptiedWriteBlockTakesNewerRows) {
  EngineFixture f;
  f.MustOpen();
  SixBlocks(f);
  // Remembers where the write block lies, to show later that emptying and refilling it keeps the
  // same block in use.
  const int64_t w = f.blocks().operateBlocks().Load(kId)->BlockOffset;
  EXPECT_EQ(Deleted(f, kId, 210, 220), 2);
  // The rows arrive out of order. Both are newer than 200, the last row of the block before, so
  // both belong in the emptied write block and end up sorted there.
  testing::Put(f, kId, {230, 205});
  ExpectSeries(f, kId,
               {{10, 20, 30, 40},
                {50, 60, 70, 80},
                {90, 100, 110, 120},
                {130, 140, 150, 160},
                {170, 180, 190, 200},
                {205, 230}});
  EXPECT_EQ(f.blocks().operateBlocks().Load(kId)->BlockOffset, w);

  // The newest row moves back to the block before the emptied write block,
  // also when that block is cut out whole.
  EXPECT_EQ(Deleted(f, kId, 205, 230), 2);
  // The write block is empty here, so the newest row, 200, lies in the block before it. Deleting
  // it has to move the index's Max back to 190.
  EXPECT_EQ(Deleted(f, kId, 200, 200), 1);
  ExpectSeries(f, kId,
               {{10, 20, 30, 40},
                {50, 60, 70, 80},
                {90, 100, 110, 120},
                {130, 140, 150, 160},
                {170, 180, 190},
                {}});
  // This takes the last rows of that block, so it leaves the chain, and the empty write block now
  // follows the block ending at 160.
  EXPECT_EQ(Deleted(f, kId, 170, 190), 3);
  ExpectSeries(f, kId,
               {{10, 20, 30, 40}, {50, 60, 70, 80}, {90, 100, 110, 120}, {130, 140, 150, 160}, {}});
  // 165 is newer than 160, the newest row left, so it goes into the write block although rows up
  // to 230 were there earlier.
  testing::Put(f, kId, {165});
  const LayoutT want = {
      {10, 20, 30, 40}, {50, 60, 70, 80}, {90, 100, 110, 120}, {130, 140, 150, 160}, {165}};
  ExpectSeries(f, kId, want);
  f.Reopen();
  ExpectSeries(f, kId, want);
  // One more write after the reopen shows that the write block was found again and is filled
  // further, with no new block started.
  testing::Put(f, kId, {166});
  EXPECT_EQ(Layout(f, kId).back(), (std::vector<int64_t>{165, 166}));
  CheckInvariants(*f.db());
}

TEST(DelRowsWriteBlock, SeriesOfOneBlockEmptiedAndWrittenAgain) {
  EngineFixture f;
  f.MustOpen();
  ASSERT_FALSE(f.AddSeries(kId, kLint));
  testing::Put(f, kId, {1, 2, 3});
  EXPECT_EQ(Deleted(f, kId, 2, 2), 1);
  ExpectSeries(f, kId, {{1, 3}});
  // With a single block there is no older one to fall back on: the series keeps its empty write
  // block and has to survive a reopen with no rows.
  EXPECT_EQ(Deleted(f, kId, 1, 3), 2);
  ExpectSeries(f, kId, {{}});
  f.Reopen();
  ExpectSeries(f, kId, {{}});
  testing::Put(f, kId, {5, 4});
  ExpectSeries(f, kId, {{4, 5}});
  f.Reopen();
  ExpectSeries(f, kId, {{4, 5}});
}

// A row at the largest time in an older block, before the empty write block
// whose Min is that same time: the row is the older block's to delete.
TEST(DelRowsWriteBlock, NewestRowAtTheEndOfTheTimeLine) {
  EngineFixture f;
  f.MustOpen();
  ASSERT_FALSE(f.AddSeries(kId, kLint));
  testing::Put(f, kId, {1, 2, 3, kMax, 0});  // the last write rolls the full block over
  RowBlockPtr w = f.blocks().operateBlocks().Load(kId);
  // The case depends on this: with Offset 0 the write block holds no row, so the row at kMax must
  // lie in an older block.
  ASSERT_EQ(w->Offset, 0);
  // Only the order of the rows is pinned, not how they are split over the blocks.
  ASSERT_EQ(Flat(Layout(f, kId)), (std::vector<int64_t>{0, 1, 2, 3, kMax}));
  EXPECT_EQ(Deleted(f, kId, kMax, kMax), 1);
  // The layout is taken as found, since the next line already fixes its rows; it then serves to
  // compare index, read and reopened state.
  LayoutT want = Layout(f, kId);
  EXPECT_EQ(Flat(want), (std::vector<int64_t>{0, 1, 2, 3}));
  ExpectSeries(f, kId, want);
  f.Reopen();
  ExpectSeries(f, kId, want);
}

TEST(DelRowsErrors, UnknownSeriesAndReservedIds) {
  EngineFixture f;
  f.MustOpen();
  SixBlocks(f);
  const int64_t catalogue = f.db()->Series().Len();
  // EndReservedId is itself refused, so the reserved ids include their upper end. Both kinds of
  // deletion have to turn these ids away before anything is changed.
  for (int64_t id : {SeriesInfoId, UserInfoId, EndReservedId}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(
        cust_error::Is(f.db()->DelRows(id, kMin, kMax).error(), cust_error::SeriesInvalidId));
    EXPECT_TRUE(cust_error::Is(f.db()->DelSeries(id), cust_error::SeriesInvalidId));
  }
  // Nothing of the catalogue went.
  EXPECT_EQ(f.db()->Series().Len(), catalogue);
  EXPECT_TRUE(f.db()->Series().readSeries(kId).ok());

  // The first id past the reserved ones is an ordinary id without a series. The two calls report
  // that differently: DelRows gives DataRecNotFound, DelSeries gives IncorrectSeriesNotFound.
  EXPECT_TRUE(cust_error::Is(f.db()->DelRows(EndReservedId + 1, 0, 0).error(),
                             cust_error::DataRecNotFound));
  EXPECT_TRUE(cust_error::Is(f.db()->DelRows(99, 0, 0).error(), cust_error::DataRecNotFound));
  EXPECT_TRUE(
      cust_error::Is(f.db()->DelSeries(EndReservedId + 1), cust_error::IncorrectSeriesNotFound));
  ExpectSeries(f, kId, kSixBlocks);
}

// ---- blob records ----

std::string Text(size_t n, char c) { return std::string(n, c); }

// Maps each record's time to its bytes. Two records at one time would collapse into one entry
// here, but CheckInvariants, run by ExpectRecords, requires strictly rising times.
std::map<int64_t, std::string> ReadRecords(EngineFixture& f, int64_t id) {
  std::map<int64_t, std::string> out;
  Result<RecWitchCP> r =
      f.db()->GetRange(id, kMin, kMax, nullptr, 0, false, concurrency::Context::Background());
  if (!r.ok()) {
    ADD_FAILURE() << r.error().Text();
    return out;
  }
  for (const RecT& rec : r->Recs) {
    const auto* b = rec.Value.If<cross_def::Bytes>();
    // A value that is not Bytes becomes "?", which matches none of the texts used here, so the
    // comparison fails instead of the test reading through a null pointer.
    out[rec.Time] = b != nullptr ? std::string(b->begin(), b->end()) : std::string("?");
  }
  FreeRecs(r->Recs);
  return out;
}

void ExpectRecords(EngineFixture& f, int64_t id, const std::map<int64_t, std::string>& want) {
  EXPECT_EQ(ReadRecords(f, id), want);
  EXPECT_EQ(RowCount(f, id), static_cast<int64_t>(want.size()));
  CheckInvariants(*f.db());
}

// Blocks one record takes: the value plus 4 bytes, divided by the room in a block and rounded up.
// A value of kPart - 4 bytes fills exactly one block; one byte more takes two.
int64_t PartsOf(size_t value) { return (static_cast<int64_t>(value) + 4 + kPart - 1) / kPart; }

// Blocks the series' catalogue record takes in the system series.
int64_t RecordBlocks(EngineFixture& f, int64_t id) {
  // Reads the stored record, so it has to be called before the series is deleted. On a failure it
  // marks the test as failed and gives 0.
  Result<SeriesT> s = f.db()->Series().readSeries(id);
  if (!s.ok()) {
    ADD_FAILURE() << s.error().Text();
    return 0;
  }
  Result<std::vector<uint8_t>> bytes = s->encode();
  if (!bytes.ok()) {
    ADD_FAILURE() << bytes.error().Text();
    return 0;
  }
  return PartsOf(bytes->size());
}

TEST(DelRowsBlob, RecordsInTheRangeGoWithAllTheirBlocks) {
  EngineFixture f;
  f.MustOpen();
  ASSERT_FALSE(f.AddSeries(kId, kText));
  // One, three, one, four, one and two blocks.
  const std::vector<size_t> sizes = {10, 200, 50, 300, 20, 100};
  std::map<int64_t, std::string> want;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const auto t = static_cast<int64_t>(i + 1);
    // Each record has its own letter as well as its own length, so parts joined to the wrong
    // record would show in the text.
    want[t] = Text(sizes[i], static_cast<char>('a' + i));
    ASSERT_TRUE(f.db()->Add(kId, t, cross_def::Value(want[t]), {0, 0, 0, 0}).ok());
  }
  ExpectRecords(f, kId, want);

  struct Step {
    int64_t from, to, count;
    // Times the step removes. They are listed by hand because the freed blocks depend on the size
    // of each record: for 2 to 4 that is three, one and four blocks, eight in all.
    std::vector<int64_t> gone;
  };
  const Step steps[] = {
      {2, 4, 3, {2, 3, 4}},  // inner records of several blocks each
      {7, 100, 0, {}},       // after every record
      {6, 6, 1, {6}},        // the newest
      {kMin, 1, 1, {1}},     // the oldest
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.from) + ".." + std::to_string(s.to));
    const int64_t freed = FreeBlocks(f);
    int64_t blocks = 0;
    for (int64_t t : s.gone) {
      // The size is needed before the erase; looking up want[t] afterwards would put an empty
      // entry back into the map.
      blocks += PartsOf(want[t].size());
      want.erase(t);
    }
    EXPECT_EQ(Deleted(f, kId, s.from, s.to), s.count);
    EXPECT_EQ(FreeBlocks(f) - freed, blocks);
    ExpectRecords(f, kId, want);
  }
  f.Reopen();
  ExpectRecords(f, kId, want);
  // Only the record at time 5 is left by now. Adding a newer one after the reopen shows that the
  // chain can still grow behind it.
  ASSERT_TRUE(f.db()->Add(kId, 9, cross_def::Value(Text(90, 'z')), {0, 0, 0, 0}).ok());
  want[9] = Text(90, 'z');
  ExpectRecords(f, kId, want);
}

// ---- series ----

TEST(DelSeries, ManyBlocksGoAndTheIdCanBeUsedAgain) {
  EngineFixture f;
  f.MustOpen();
  ASSERT_FALSE(f.AddSeries(kId, kLint));
  PutRange(f, kId, 1, 40, 1);  // ten blocks
  SixBlocks(f, kOther);
  // Taken once both series exist, so that blocks used while building them do not distort the
  // difference.
  const int64_t freed = FreeBlocks(f);
  ASSERT_EQ(Layout(f, kId).size(), 10u);
  // The catalogue record is stored in blocks of its own, which DelSeries frees too; its size can
  // no longer be read after the deletion.
  const int64_t record = RecordBlocks(f, kId);

  ASSERT_FALSE(f.db()->DelSeries(kId));
  // The chain and the catalogue record.
  EXPECT_EQ(FreeBlocks(f) - freed, 10 + record);
  EXPECT_FALSE(f.db()->GetBlockIndex(kId).second);
  EXPECT_EQ(f.blocks().operateBlocks().Load(kId), nullptr);
  EXPECT_FALSE(f.db()->Series().Load(kId).second);
  // Reading a deleted series and deleting it again give different errors, and both are pinned
  // here.
  EXPECT_TRUE(cust_error::Is(f.db()->Series().readSeries(kId).error(), cust_error::SeriesNotFound));
  EXPECT_TRUE(cust_error::Is(f.db()->DelSeries(kId), cust_error::IncorrectSeriesNotFound));
  ExpectSeries(f, kOther, kSixBlocks);

  // The stored record went too: the series does not come back.
  f.Reopen();
  EXPECT_FALSE(f.db()->Series().Load(kId).second);
  EXPECT_FALSE(f.db()->GetBlockIndex(kId).second);
  ExpectSeries(f, kOther, kSixBlocks);

  // Measured before the series is created again. Its two row blocks are fewer than the ten just
  // freed, so the space can stay the same size, provided the free places are still known after the
  // reopen.
  const int64_t space = *f.blocks().fs()->Stat();
  ASSERT_FALSE(f.AddSeries(kId, kLint));
  PutRange(f, kId, 100, 105, 1);
  ExpectSeries(f, kId, {{100, 101, 102, 103}, {104, 105}});
  // The new blocks took freed places: the data space did not grow.
  EXPECT_EQ(*f.blocks().fs()->Stat(), space);
  f.Reopen();
  ExpectSeries(f, kId, {{100, 101, 102, 103}, {104, 105}});
  ExpectSeries(f, kOther, kSixBlocks);
}

TEST(DelSeries, BlobSeriesFreesEveryPartOfEveryRecord) {
  EngineFixture f;
  f.MustOpen();
  ASSERT_FALSE(f.AddSeries(kId, kText));
  int64_t blocks = 1;  // the empty write block after the records
  for (int64_t t = 1; t <= 5; ++t) {
    // Values of 70, 140 and so on up to 350 bytes, so the records differ in how many blocks they
    // take.
    const std::string v = Text(static_cast<size_t>(70 * t), 'q');
    ASSERT_TRUE(f.db()->Add(kId, t, cross_def::Value(v), {0, 0, 0, 0}).ok());
    blocks += PartsOf(v.size());
  }
  const int64_t freed = FreeBlocks(f);
  // Has to come before DelSeries, which removes the record this reads.
  blocks += RecordBlocks(f, kId);
  ASSERT_FALSE(f.db()->DelSeries(kId));
  EXPECT_EQ(FreeBlocks(f) - freed, blocks);
  EXPECT_FALSE(f.db()->GetBlockIndex(kId).second);
  EXPECT_FALSE(f.db()->Series().Load(kId).second);
  CheckInvariants(*f.db());
  f.Reopen();
  EXPECT_FALSE(f.db()->Series().Load(kId).second);
  CheckInvariants(*f.db());
}

// ---- caches ----

TEST(DelRowsCaches, ReadsRightAfterDeletionsSeeTheRows) {
  EngineFixture f;  // the index-item cache is on
  f.MustOpen();
  SixBlocks(f);
  // A plain list of the times that should be left. Each deletion is applied to it as well, and
  // reads are compared with it.
  std::vector<int64_t> model = Flat(kSixBlocks);
  // Reads that step through the chain fill the index-item cache.
  auto probe = [&] {
    // Starts every 5 from 0 to 230, so reads begin on a row, between two rows, before the first
    // and after the last, where nothing is expected.
    for (int64_t t = 0; t <= 230; t += 5) {
      std::vector<int64_t> want;
      for (int64_t x : model)
        if (x >= t) want.push_back(x);
      EXPECT_EQ(ReadTimes(f, kId, t, kMax), want) << "from " << t;
    }
  };
  // This pass must run before the deletions: it fills the cache with items for blocks that are
  // about to go, which a later read could otherwise follow.
  probe();
  struct Del {
    int64_t from, to;
  };
  // In turn: two whole inner blocks, the first row of a block, the last row of that block, a range
  // holding just the row 170, and the first block whole.
  for (const Del d : {Del{90, 160}, Del{50, 50}, Del{80, 80}, Del{170, 175}, Del{10, 40}}) {
    SCOPED_TRACE(std::to_string(d.from) + ".." + std::to_string(d.to));
    Deleted(f, kId, d.from, d.to);
    std::erase_if(model, [&](int64_t t) { return t >= d.from && t <= d.to; });
    probe();
  }
  // Another series takes the freed places; no walk of kId may reach them.
  ASSERT_FALSE(f.AddSeries(kOther, kLint));
  // 17 rows need five blocks, more than the three cut out whole above, so the freed places are
  // likely to be used up by rows of another series. Times from 1000 on would stand out in a read
  // of kId.
  PutRange(f, kOther, 1000, 1016, 1);
  probe();
  CheckInvariants(*f.db());
}

TEST(DelRowsCaches, FirstBlockNoteIsForgotten) {
  struct Case {
    const char* name;
    int64_t from, to;
  };
  const Case cases[] = {
      {"a row of the first block", 20, 20},
      {"the first block whole", 0, 45},
      {"a row of a later block", 60, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f;
    f.MustOpen();
    SixBlocks(f);
    auto [m, found] = f.db()->GetBlockIndex(kId);
    ASSERT_TRUE(found);
    FirstBlockCacheT& cache = f.blocks().cacheFirstBlock();
    // The note is put in by hand with the first block's times, 10 and 40, and its place, so the
    // lookup after the deletion depends on that deletion alone and not on an earlier read.
    cache.Store(kId, {10, 40, m->S()});
    Deleted(f, kId, c.from, c.to);
    // Only a change of the first block makes the note stale.
    EXPECT_EQ(cache.Lookup(kId).has_value(), c.from == 60);
  }
  EngineFixture f;
  f.MustOpen();
  SixBlocks(f);
  // Deleting a whole series has to drop its note too; otherwise the same id, used again, would
  // find the first block of the old chain.
  f.blocks().cacheFirstBlock().Store(kId, {10, 40, 1});
  ASSERT_FALSE(f.db()->DelSeries(kId));
  EXPECT_FALSE(f.blocks().cacheFirstBlock().Lookup(kId).has_value());
}

// ---- the catalogue ----

TEST(DelSeriesCatalogue, DeleteRemovesTheStoredRecord) {
  EngineFixture f;
  f.MustOpen();
  MapSeries& ms = f.db()->Series();
  for (int64_t id = 1; id <= 5; ++id) {
    SeriesT s;
    s.Id = id;
    s.Name = "c" + std::to_string(id);
    s.Type = kLint;
    // This goes to the catalogue directly: the series get a stored record but no first block,
    // unlike those made by the fixture's AddSeries.
    ASSERT_FALSE(ms.Add(s));
  }
  // The newest record, the oldest and one between.
  for (int64_t id : {5, 1, 3}) {
    SCOPED_TRACE(id);
    ASSERT_FALSE(ms.Delete(id));
    EXPECT_FALSE(ms.Load(id).second);
    EXPECT_TRUE(cust_error::Is(ms.readSeries(id).error(), cust_error::SeriesNotFound));
    EXPECT_TRUE(cust_error::Is(ms.Delete(id), cust_error::IncorrectSeriesNotFound));
    CheckInvariants(*f.db());
  }
  for (int64_t id : {2, 4}) {
    Result<SeriesT> s = ms.readSeries(id);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(s->Name, "c" + std::to_string(id));
  }
  f.Reopen();
  // Reopen makes a new instance, so the catalogue is fetched again; ms belongs to the closed one
  // and must not be used from here on.
  MapSeries& again = f.db()->Series();
  EXPECT_EQ(again.Len(), 2);
  for (int64_t id = 1; id <= 5; ++id) EXPECT_EQ(again.Load(id).second, id == 2 || id == 4) << id;
  CheckInvariants(*f.db());
  // Every record gone: the system series stays sound and takes new ones.
  ASSERT_FALSE(again.Delete(2));
  ASSERT_FALSE(again.Delete(4));
  EXPECT_EQ(again.Len(), 0);
  CheckInvariants(*f.db());
  SeriesT s;
  s.Id = 6;
  s.Name = "c6";
  s.Type = kLint;
  ASSERT_FALSE(again.Add(s));
  f.Reopen();
  EXPECT_EQ(f.db()->Series().Len(), 1);
  EXPECT_TRUE(f.db()->Series().Load(6).second);
  CheckInvariants(*f.db());
}

// ---- damaged chains ----

TEST(DelRowsDamage, CyclesEndWithCorruption) {
  EngineOptions o;
  // Without the index-item cache, no cached item can lead the walk past the changed link.
  o.use_index_cache = false;
  EngineFixture f(o);
  f.MustOpen();
  SixBlocks(f);
  std::vector<RowBlockPtr> chain = testing::Chain(f, kId);
  ASSERT_EQ(chain.size(), 6u);
  // The walk starts at the block before 215 (170 to 200), which links back
  // to the third.
  ASSERT_FALSE(f.blocks().store()->WriteNextLink(chain[4]->BlockOffset, chain[2]->BlockOffset));
  // The links now run from the third block to the fourth, the fifth and back to the third. None of
  // these holds a time as late as 215, so a walk waiting for one would go round without end; it
  // has to stop with BaseCorrupted.
  Result<int64_t> n = f.db()->DelRows(kId, 215, 215);
  EXPECT_TRUE(cust_error::Is(n.error(), cust_error::BaseCorrupted)) << n.error().Text();
}

TEST(DelSeriesDamage, CycleOfAnotherSeriesEndsWithCorruption) {
  EngineFixture f;
  f.MustOpen();
  SixBlocks(f, kOther);
  ASSERT_FALSE(f.AddSeries(kId, kLint));
  std::vector<RowBlockPtr> other = testing::Chain(f, kOther);
  ASSERT_FALSE(f.blocks().store()->WriteNextLink(other[1]->BlockOffset, other[0]->BlockOffset));
  auto [m, found] = f.db()->GetBlockIndex(kId);
  ASSERT_TRUE(found);
  {
    std::lock_guard<std::mutex> l(m->mutex());
    // The index of kId now points into the other series, whose second block links back to its
    // first. DelSeries(kId) therefore walks blocks that belong to kOther and would never reach an
    // end.
    m->SetS(other[0]->BlockOffset);
  }
  const int64_t freed = FreeBlocks(f);
  Error err = f.db()->DelSeries(kId);
  EXPECT_TRUE(cust_error::Is(err, cust_error::BaseCorrupted)) << err.Text();
  // The error alone is not enough: blocks freed before the damage was noticed would be given to
  // new writes while kOther still uses them.
  EXPECT_EQ(FreeBlocks(f), freed);  // nothing of the other series freed
}

// ---- concurrency ----

TEST(DelRowsConcurrency, DeletionsBesideWritesAndCatalogueChanges) {
  EngineFixture f;
  f.MustOpen();
  ASSERT_FALSE(f.AddSeries(kId, kLint));
  constexpr int64_t kRows = 600;
  // Newest time whose Add has returned. It is stored after the write, so the deleter can rely on
  // the rows up to it being there.
  std::atomic<int64_t> written{0};
  // The threads count their errors here, and the test checks the total once they have ended.
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (int64_t t = 1; t <= kRows; ++t) {
      if (!f.db()->Add(kId, t, testing::ValueAt(t), testing::Q(1)).ok()) ++failures;
      written.store(t);
    }
  });
  std::thread deleter([&] {
    // Deletes ten rows out of every thirty, 1 to 10, 31 to 40 and so on up to 571 to 580: 20
    // deletions and 200 rows, leaving 400.
    for (int64_t from = 1; from + 20 <= kRows; from += 30) {
      // Waits until the writer is past the range, so none of its rows can arrive after the
      // deletion. Giving up leaves the later ranges in place, which the comparison of rows at the
      // end would show.
      if (!concurrency::testing::WaitFor([&] { return written.load() >= from + 20; }, "the writer's rows")) return;
      if (!f.db()->DelRows(kId, from, from + 9).ok()) ++failures;
    }
  });
  std::thread catalogue([&] {
    for (int64_t i = 0; i < 40; ++i) {
      // Works in rounds of eight: i from 0 to 3 creates 100 to 103, i from 4 to 7 deletes the same
      // four. 40 steps make five full rounds, so none of these series is left.
      const int64_t id = 100 + i % 4;
      if (i % 8 < 4) {
        SeriesT s;
        s.Id = id;
        s.Name = "x";
        s.Type = kLint;
        if (f.db()->Series().Add(s)) ++failures;
        // AddNewBlockIndex is called with this mutex held, as in the fixture's AddSeries. The lock
        // is taken after the catalogue Add and released at the end of this branch, so DelSeries
        // runs without it.
        std::lock_guard<std::mutex> l(f.blocks().blockDBMutex());
        if (!f.blocks().AddNewBlockIndex(id, true).ok()) ++failures;
      } else if (f.db()->DelSeries(id)) {
        ++failures;
      }
    }
  });
  writer.join();
  deleter.join();
  catalogue.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<int64_t> want;
  for (int64_t t = 1; t <= kRows; ++t) want.push_back(t);
  // Repeats the deleter's bounds and range length; a change to one loop has to be made in the
  // other.
  for (int64_t from = 1; from + 20 <= kRows; from += 30) {
    std::erase_if(want, [&](int64_t t) { return t >= from && t <= from + 9; });
  }
  EXPECT_EQ(ReadTimes(f, kId, kMin, kMax), want);
  CheckInvariants(*f.db());
  f.Reopen();
  EXPECT_EQ(ReadTimes(f, kId, kMin, kMax), want);
  // Just kId remains, since the catalogue thread deleted each series it made.
  EXPECT_EQ(f.db()->Series().Len(), 1);
  CheckInvariants(*f.db());
}

}  // namespace
}  // namespace core
