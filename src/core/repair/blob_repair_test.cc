/*
 * Lays out blob series as raw blocks, damages chosen headers, runs the full scan and checks what
 * it left. The tables name blocks by small numbers, and At turns a number into the position that
 * links and index entries hold. Each scenario first looks at fault counts, headers and free
 * blocks, and only then opens the base, so that those checks see the scan's own result. Reading
 * the records back, and in some tests adding one, shows that the engine can work with the mended
 * chain.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/engine_fixture_for_test.h"
#include "core/repair/full_scan_fixture_for_test.h"
#include "core/repair/repair.h"
#include "core/types/block_layout.h"

namespace core {
namespace {

using testing::kRows;
using testing::RawBase;
using testing::RawRecord;
using Records = std::vector<std::pair<int64_t, std::string>>;

constexpr int64_t kId = 6;
// 204 record bytes: three parts of 80.
const std::string kLong(200, 'L');

// Opens twice, so the second check covers what the first opening and closing left behind. The base
// stays open on return, and callers go on to read from it.
void OpenAndCheck(RawBase& b) {
  b.MustOpen();
  testing::CheckInvariants(b.db());
  b.Close();
  b.MustOpen();
  testing::CheckInvariants(b.db());
}

// Changes only the part number and keeps the record length, so the damage shows in the numbering
// and not in the number of parts the length asks for.
void SetPart(RawBase& b, int64_t n, uint32_t part) {
  b.Patch(n, [&](BlockInfoT& h) { h.Offset = PackBlobOffset(BlobRecordLength(h.Offset), part); });
}

// The record 1, 2, 4 and its kind: freed whole, the records around it
// joined; freeing is no fault, a head's Max that named it is.
TEST(BlobRepairTest, BrokenRecordFreedWholeAndNeighboursJoined) {
  struct Case {
    const char* name;
    std::vector<RawRecord> recs;
    int64_t write_block;
    std::function<void(RawBase&)> damage;
    // Compared with FreeBlocks as a whole list, so a block freed in excess fails the test just as
    // a missing one does.
    std::vector<int64_t> freed;
    Records left;
    int64_t faults;
    // block numbers: the first head, and the block the last record leads to
    int64_t first;
  };
  // Faults count corrected Max links, not freed blocks. With block 4 renumbered, blocks 2, 3 and 4
  // go and head 1 must name block 5 instead of 2: one fault. When the first record goes, only the
  // back link of block 4 changes, which is not counted. In the short record, 204 bytes need three
  // parts but two exist.
  const Case cases[] = {
      {"parts 1, 2, 4 in the middle",
       {{10, "a", {1}}, {20, kLong, {2, 3, 4}}, {30, "c", {5}}},
       6,
       [](RawBase& b) { SetPart(b, 4, 4); },
       {2, 3, 4},
       {{10, "a"}, {30, "c"}},
       1,
       1},
      {"the first record broken",
       {{10, kLong, {1, 2, 3}}, {20, "b", {4}}, {30, "c", {5}}},
       6,
       [](RawBase& b) { SetPart(b, 3, 4); },
       {1, 2, 3},
       {{20, "b"}, {30, "c"}},
       0,
       4},
      {"the last record broken",
       {{10, "a", {1}}, {20, kLong, {2, 3, 4}}},
       5,
       [](RawBase& b) { SetPart(b, 3, 3); },
       {2, 3, 4},
       {{10, "a"}},
       1,
       1},
      {"a record short of its last part",
       {{10, "a", {1}}, {20, kLong, {2, 3}}, {30, "c", {4}}},
       5,
       [](RawBase&) {},
       {2, 3},
       {{10, "a"}, {30, "c"}},
       1,
       1},
      {"a part whose head is gone",
       {{10, "a", {1}}, {30, "c", {3}}},
       4,
       [](RawBase& b) {
         // A second part at time 20 with no head of that time. Head 1 already names block 3, so
         // freeing this one changes no counted link.
         BlockInfoT h;
         h.Min = 20;
         h.Max = b.At(9);
         h.Offset = PackBlobOffset(204, 2);
         h.Id = kId;
         h.Class = kClassBlob;
         b.Block(2, h);
       },
       {2},
       {{10, "a"}, {30, "c"}},
       0,
       1},
      {"a broken record whose links loop",
       {{10, "a", {1}}, {20, kLong, {2, 3, 4}}, {30, "c", {5}}},
       6,
       [](RawBase& b) {
         // The wrong part number condemns the record; the two links then form loops. Freeing must
         // still end after three blocks, which it does because it goes by the sorted list and not
         // by the links.
         SetPart(b, 4, 4);
         b.Patch(4, [&](BlockInfoT& h) { h.NextBlock = b.At(2); });
         b.Patch(2, [&](BlockInfoT& h) { h.Max = b.At(2); });
       },
       {2, 3, 4},
       {{10, "a"}, {30, "c"}},
       1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawBase b;
    b.BlobSeries(kId, c.recs, c.write_block);
    c.damage(b);
    testing::ScanOutcome o = b.MustScan();
    EXPECT_EQ(o.errCount, c.faults);
    EXPECT_EQ(o.repairCount, c.faults);
    EXPECT_EQ(b.FreeBlocks(), c.freed);
    for (int64_t n : c.freed) {
      EXPECT_EQ(b.Header(n).Delete, 1) << "block " << n;
      EXPECT_EQ(b.Header(n).NextBlock, kNoBlock) << "block " << n;
    }
    EXPECT_EQ(b.Header(c.first).PreviewBlock, kNoBlock);
    EXPECT_EQ(b.Index()[kId].S, b.At(c.first));
    // The chain on disk runs through the survivors into the write block.
    std::vector<int64_t> chain = b.fixture().ChainOnDisk(b.At(c.first));
    // The walk starts at the first surviving head, so a link still leading into a freed block
    // would keep it from ending at the write block.
    EXPECT_EQ(chain.back(), b.At(c.write_block));
    OpenAndCheck(b);
    EXPECT_EQ(b.ReadAll(kId), c.left);
  }
}

// Each case spoils one link of an otherwise whole record, and no data may be lost. This relies on
// the scan running with strictRecords off: with it on, a part that does not name its head makes
// the record broken, and blocks 2 to 4 would be freed.
TEST(BlobRepairTest, LinkFaultsMended) {
  struct Case {
    const char* name;
    std::function<void(RawBase&)> damage;
    int64_t faults;
  };
  const Case cases[] = {
      // Counted: a head not naming the next record, a part not naming its head.
      {"a head's Max", [](RawBase& b) { b.Patch(1, [&](BlockInfoT& h) { h.Max = b.At(5); }); }, 1},
      {"a part's Max", [](RawBase& b) { b.Patch(3, [&](BlockInfoT& h) { h.Max = b.At(1); }); }, 1},
      {"the newest head's Max",
       [](RawBase& b) { b.Patch(5, [&](BlockInfoT& h) { h.Max = kNoBlock; }); }, 1},
      // Not counted: the links between records and the first head's back link.
      {"a head's back link",
       [](RawBase& b) { b.Patch(2, [&](BlockInfoT& h) { h.PreviewBlock = b.At(7); }); }, 0},
      {"the first head's back link",
       [](RawBase& b) { b.Patch(1, [&](BlockInfoT& h) { h.PreviewBlock = b.At(6); }); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawBase b;
    b.BlobSeries(kId, {{10, "a", {1}}, {20, kLong, {2, 3, 4}}, {30, "c", {5}}}, 6);
    // Taken before the damage, so the scan must restore all six headers exactly, including those
    // it had no reason to touch.
    std::vector<BlockInfoT> good;
    for (int64_t n = 1; n <= 6; ++n) good.push_back(b.Header(n));
    c.damage(b);
    testing::ScanOutcome o = b.MustScan();
    EXPECT_EQ(o.errCount, c.faults);
    EXPECT_EQ(o.repairCount, c.faults);
    for (int64_t n = 1; n <= 6; ++n) EXPECT_EQ(b.Header(n), good[n - 1]) << "block " << n;
    OpenAndCheck(b);
    EXPECT_EQ(b.ReadAll(kId), (Records{{10, "a"}, {20, kLong}, {30, "c"}}));
  }
}

// Every blob chain ends in an empty write block after the repair, so that
// the next record goes behind the newest one and never over it.
TEST(BlobRepairTest, WriteBlockKeptOrAdded) {
  struct Case {
    const char* name;
    int64_t write_block;  // -1: the chain has none
    std::function<void(RawBase&)> extra;
    int64_t faults;
    int64_t tail;  // block number of the write block after it
    std::vector<int64_t> freed;
  };
  // Where two empty blocks compete, the one named by the last part's NextBlock stays, even if the
  // other lies earlier in the file. In the free-block case the rows of series 9 occupy block 5, so
  // growing the file instead of reusing block 4 would put the write block elsewhere.
  const Case cases[] = {
      {"kept", 4, [](RawBase&) {}, 0, 4, {}},
      {"missing: added at the end", -1, [](RawBase&) {}, 1, 4, {}},
      {"missing: a free block taken",
       -1,
       [](RawBase& b) {
         BlockInfoT del;
         del.Delete = 1;
         b.Block(4, del);
         b.Rows(5, 9, -1, -1, {1, 2});
       },
       1,
       4,
       {}},
      {"a stray empty block beside it", 4, [](RawBase& b) { b.EmptyBlob(5, kId, 8); }, 0, 4, {5}},
      {"the chain leads to the second of two",
       5,
       [](RawBase& b) { b.EmptyBlob(4, kId, -1); },
       0,
       5,
       {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawBase b;
    // The newest record takes two parts, blocks 2 and 3.
    b.BlobSeries(kId, {{10, "a", {1}}, {20, std::string(150, 'm'), {2, 3}}}, c.write_block);
    c.extra(b);
    testing::ScanOutcome o = b.MustScan();
    // An added write block counts once, although the Max of block 2 and the NextBlock of block 3
    // are set to it as well. Freeing a surplus empty block counts nothing.
    EXPECT_EQ(o.errCount, c.faults);
    EXPECT_EQ(b.FreeBlocks(), c.freed);
    const BlockInfoT w = b.Header(c.tail);
    EXPECT_EQ(w.Delete, 0);
    EXPECT_EQ(w.Id, kId);
    EXPECT_EQ(w.Class, kClassBlob);
    EXPECT_EQ(w.Offset, 0);
    // Three links tie the write block to the newest record: its own back link and the last part's
    // NextBlock, both with block 3, and the Max of the head, block 2. A record of one part could
    // not tell the last two apart.
    EXPECT_EQ(w.PreviewBlock, b.At(3));
    EXPECT_EQ(b.Header(3).NextBlock, b.At(c.tail));
    EXPECT_EQ(b.Header(2).Max, b.At(c.tail));

    b.MustOpen();
    testing::CheckInvariants(b.db());
    // Read before the add, so the comparison below shows that the new record came behind the two
    // old ones without changing them. The reopening then repeats it from disk.
    Records want = b.ReadAll(kId);
    ASSERT_EQ(want.size(), 2u);
    ASSERT_TRUE(b.db().Add(kId, 50, cross_def::Value(std::string("new")), {0, 0, 0, 0}).ok());
    want.emplace_back(50, "new");
    EXPECT_EQ(b.ReadAll(kId), want);
    testing::CheckInvariants(b.db());
    b.Close();
    b.MustOpen();
    EXPECT_EQ(b.ReadAll(kId), want);
  }
}

// With no record there is no tail to match, so the first empty block found is kept, with no back
// link. The index entry then starts and ends at that block and counts one block but no rows.
TEST(BlobRepairTest, SeriesWithOnlyItsWriteBlock) {
  RawBase b;
  b.EmptyBlob(1, kId, -1);
  testing::ScanOutcome o = b.MustScan();
  EXPECT_EQ(o.errCount, 0);
  EXPECT_TRUE(b.FreeBlocks().empty());
  auto idx = b.Index();
  // Stops here if the series has no entry, rather than failing on the fields of one that is not
  // there.
  ASSERT_TRUE(idx.count(kId));
  EXPECT_EQ(idx[kId].Count, 1);
  EXPECT_EQ(idx[kId].RowCount, 0);
  EXPECT_EQ(idx[kId].S, b.At(1));
  EXPECT_EQ(idx[kId].E, b.At(1));
  b.MustOpen();
  testing::CheckInvariants(b.db());
  // The first record must go into the lone write block's chain as into any other, though no head
  // exists yet.
  ASSERT_TRUE(b.db().Add(kId, 7, cross_def::Value(std::string("first")), {0, 0, 0, 0}).ok());
  EXPECT_EQ(b.ReadAll(kId), (Records{{7, "first"}}));
  testing::CheckInvariants(b.db());
}

}  // namespace
}  // namespace core
