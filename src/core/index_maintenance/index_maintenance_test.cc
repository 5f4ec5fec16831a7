/*
 * Tests the upkeep of the block index against a base held in memory. Each test writes blocks
 * through the fixture or builds them by hand, puts a known entry in the index where it needs one,
 * runs one operation of the maintenance object, and mostly compares the whole entry, ranges
 * included, with a literal. Block reads go through the store, while the write blocks and the
 * system series' offset are fakes whose contents can be inspected. The last test repeats the
 * operations on an index file and reads it back.
 */
#include "core/index_maintenance/index_maintenance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/base_fs/test_dir_for_test.h"
#include "core/block_cache/test_base_for_test.h"
#include "core/cache/cache.h"
#include "foundation/cust_error/errors.h"

namespace core {

// Lets a failed match print a range as {Count, S, E, Min, Max}, the same order as the literals in
// the tables. It sits in namespace core, outside the unnamed one, so that GoogleTest finds it by
// the argument's type.
inline std::ostream& operator<<(std::ostream& os, const BlockSubIndexT& r) {
  return os << "{" << r.Count << ", " << r.S << ", " << r.E << ", " << r.Min << ", " << r.Max
            << "}";
}

namespace {

using testing::Kind;
using testing::MidHeader;
using testing::TestBase;

constexpr int64_t kRows = 2;  // 40-byte blob parts
constexpr int64_t kId = 7;
// The bounds of an entry without data. The first real time replaces both: a record at time 50
// turns kBig and kSmall into 50 and 50.
constexpr int64_t kBig = kEmptyMin;
constexpr int64_t kSmall = kEmptyMax;

// Write blocks by series id. The tests put one in by hand and then check whether DelIndex took it
// out.
class FakeWriteBlocks : public WriteBlockTableT {
 public:
  RowBlockPtr Load(int64_t id) override {
    auto it = blocks.find(id);
    return it == blocks.end() ? nullptr : it->second;
  }
  cust_error::Error Delete(int64_t id) override {
    // erase returns how many items went, so deleting an id that is absent, or a second time, gives
    // an error.
    if (blocks.erase(id) == 0) return cust_error::IncorrectSeriesNotFound;
    return {};
  }
  std::map<int64_t, RowBlockPtr> blocks;
};

// Keeps the offsets written to it in call order, so a test can tell both what was recorded and
// that nothing else was.
class FakeBase : public SystemSeriesOffsetT {
 public:
  int64_t SystemSeriesOffset() override { return offset; }
  cust_error::Error UpdateSystemSeriesOffset(int64_t o) override {
    writes.push_back(o);
    offset = o;
    return {};
  }
  int64_t offset = 0;
  std::vector<int64_t> writes;
};

// Small ranges keep the chains short: the fifth block already needs a second range.
MapIndexBlockT::Options Ranges4() {
  MapIndexBlockT::Options o;
  o.index_block_size = 4;
  return o;
}

// What a test expects of an entry.
struct WantT {
  // The tables fill this by position, so the field order matters. Count is in blocks, while
  // RowCount is in rows for a row series and in records for a blob series. S and E are block
  // offsets; for blobs E is the head of the newest record, not its last part.
  int64_t Count, RowCount, S, E, Min, Max;
  std::vector<BlockSubIndexT> ranges;
};

void ExpectEntry(const BlockIndexT& m, const WantT& w) {
  EXPECT_EQ(m.Count(), w.Count);
  EXPECT_EQ(m.RowCount(), w.RowCount);
  EXPECT_EQ(m.S(), w.S);
  EXPECT_EQ(m.E(), w.E);
  EXPECT_EQ(m.Min(), w.Min);
  EXPECT_EQ(m.Max(), w.Max);
  // Compares length, order and every range, so a leftover or misplaced range fails as well as a
  // wrong number.
  EXPECT_THAT(m.SubIndex(), ::testing::ElementsAreArray(w.ranges));
}

// A base in memory with its caches, a block index whose ranges hold four
// blocks, and the maintenance over them.
class IndexMaintenanceTest : public ::testing::Test {
 protected:
  IndexMaintenanceTest()
      : base_(Kind::kMemory, kRows),
        uni_(100, true),
        cache_(0, &base_.fs(), kRows, &uni_),
        store_(&base_.fs(), &cache_, kRows, &uni_),
        index_(Ranges4()),
        maint_({&index_, &store_, &wb_, &sys_, {}}) {}

  int64_t At(int64_t n) const { return base_.At(n); }

  // Row blocks 1..n of kId on disk, block i holding times 10i and 10i + 5.
  void RowChain(int64_t n) {
    for (int64_t i = 1; i <= n; ++i) {
      // The ends of the chain carry -1 instead of a link. With n = 3, block 2 links to At(1) and
      // At(3) and holds the times 20 and 25.
      base_.PutBlock(
          i, MidHeader(kId, i == 1 ? -1 : At(i - 1), i == n ? -1 : At(i + 1), 10 * i, 10 * i + 5),
          {10 * i, 10 * i + 5});
    }
  }
  // The entry a row writer leaves for RowChain(n): ranges of four blocks.
  void StoreRowEntry(int64_t n, int64_t id = kId) {
    auto m = std::make_shared<BlockIndexT>(id);
    m->SetCount(n);
    m->SetRowCount(2 * n);
    m->SetS(At(1));
    m->SetE(At(n));
    m->SetMin(10);
    m->SetMax(10 * n + 5);
    for (int64_t first = 1; first <= n; first += 4) {
      // The last range takes what is left. For n = 9 the third pass has first = 9 and last =
      // min(9, 12) = 9, giving a range of one block.
      const int64_t last = std::min(n, first + 3);
      m->MutableSubIndex().push_back(
          {last - first + 1, At(first), At(last), 10 * first, 10 * last + 5});
    }
    // AddNewIndex sets the same reference on the entries it creates, so an entry built by hand
    // matches one of those.
    m->refBase = &sys_;
    index_.Store(id, m);
  }

  // A blob record of `length` bytes at time t in blocks first.. (one per part).
  struct RecordT {
    int64_t first;
    uint32_t length;
    int64_t t;
  };
  // Writes the records as one chain, in order.
  void BlobChain(const std::vector<RecordT>& recs) {
    std::vector<int64_t> heads, after;
    for (size_t r = 0; r < recs.size(); ++r) {
      const int64_t parts = maint_.BlobBlocks(recs[r].length);
      // The head of the following record, or -1 for the newest one. It goes into the last part's
      // NextBlock and into the head's Max.
      const int64_t next_rec = r + 1 < recs.size() ? At(recs[r + 1].first) : -1;
      for (int64_t p = 0; p < parts; ++p) {
        const int64_t n = recs[r].first + p;
        BlockInfoT h;
        h.Id = kId;
        h.Class = kClassBlob;
        // Packs the length of the whole record with the part number, which counts from 1.
        h.Offset = PackBlobOffset(recs[r].length, static_cast<uint32_t>(p + 1));
        h.Min = recs[r].t;
        // Links to the block numbered one lower, so the records given must fill consecutive blocks
        // starting at 1.
        h.PreviewBlock = n == 1 ? -1 : At(n - 1);
        h.NextBlock = p + 1 < parts ? At(n + 1) : next_rec;
        // In a blob block Max is a link. The head points to the next record's head and a later
        // part points back to its own head: for a record in blocks 2-3 followed by one in block 4,
        // block 2 holds At(4) and block 3 holds At(2).
        h.Max = p == 0 ? next_rec : At(recs[r].first);
        base_.PutBlock(n, h, {});
      }
    }
  }
  // Replaces the entry of the series with exactly these values. Nothing checks them against the
  // blocks on disk, so a test may describe a state that its chain does not have.
  void StoreEntry(const WantT& w, int64_t id = kId) {
    auto m = std::make_shared<BlockIndexT>(id);
    m->SetCount(w.Count);
    m->SetRowCount(w.RowCount);
    m->SetS(w.S);
    m->SetE(w.E);
    m->SetMin(w.Min);
    m->SetMax(w.Max);
    m->MutableSubIndex() = w.ranges;
    m->refBase = &sys_;
    index_.Store(id, m);
  }
  RowBlockPtr Block(int64_t n) {
    auto b = store_.GetBlockInfoByOffset(At(n), nullptr);
    EXPECT_TRUE(b.ok()) << b.error().Text();
    // On a failed read the test is already marked as failed; the empty block only keeps callers
    // that dereference the result from crashing.
    return b.ok() ? *b : std::make_shared<RowBlockT>();
  }
  // The fixture keeps the loaded pointer in entry_, so the reference stays valid after the return.
  // Count on it only until the next call, which replaces that pointer.
  BlockIndexT& Entry(int64_t id = kId) {
    entry_ = index_.Load(id);
    EXPECT_NE(entry_, nullptr);
    if (!entry_) entry_ = std::make_shared<BlockIndexT>(id);
    return *entry_;
  }

  // The order of these members matters, as they are built from top to bottom: the caches and the
  // store take the file system of base_, and maint_ takes the addresses of the index, the store
  // and both fakes. They are destroyed in reverse, so maint_ goes before what it points to.
  TestBase base_;
  UniCacheT uni_;
  CacheT cache_;
  BlockStoreT store_;
  MapIndexBlockT index_;
  FakeWriteBlocks wb_;
  FakeBase sys_;
  IndexMaintenanceT maint_;
  MapIndexBlockT::Entry entry_;
};

// A block that exists only in memory. `rows` goes into Offset, which is a row count for a row
// block and the packed length and part for a blob block. The links keep their defaults unless the
// test sets them.
RowBlockPtr NewBlock(int64_t offset, uint8_t cls, int64_t rows, int64_t min, int64_t max) {
  auto b = std::make_shared<RowBlockT>();
  b->Id = kId;
  b->BlockOffset = offset;
  b->Class = cls;
  b->Offset = rows;
  b->Min = min;
  b->Max = max;
  return b;
}

TEST_F(IndexMaintenanceTest, AddNewIndexFollowsTheChain) {
  struct AddT {
    int64_t n;
    uint8_t cls;
    int64_t rows, min, max;
  };
  struct Case {
    const char* name;
    std::vector<AddT> adds;
    WantT want;
  };
  const int64_t a = At(1);
  // A later block adds to the counts and moves E but does not widen the bounds. In the five-block
  // case the rows add up to 2+2+2+1+2 = 9, yet Max stays 15, the value of block 1; the second
  // range starts with the bounds of block 5.
  const Case cases[] = {
      {"first empty block",
       {{1, kClassRows, 0, kBig, kSmall}},
       {1, 0, a, a, kBig, kSmall, {{1, a, a, kBig, kSmall}}}},
      {"fourth fills the range, fifth opens one",
       {{1, kClassRows, 2, 10, 15},
        {2, kClassRows, 2, 20, 25},
        {3, kClassRows, 2, 30, 35},
        {4, kClassRows, 1, 40, 40},
        {5, kClassRows, 2, 50, 55}},
       {5, 9, a, At(5), 10, 15, {{4, a, At(4), 10, 15}, {1, At(5), At(5), 50, 55}}}},
      // A blob block's Max is a link, never a time; it counts no record.
      {"blob block",
       {{1, kClassBlob, PackBlobOffset(30, 1), 100, At(9)}},
       {1, 0, a, a, 100, 100, {{1, a, a, 100, 100}}}},
      {"empty blob block",
       {{1, kClassBlob, 0, kBig, kSmall}},
       {1, 0, a, a, kBig, kSmall, {{1, a, a, kBig, kSmall}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new index for each case, so that the first block added has to create the entry.
    MapIndexBlockT index(Ranges4());
    IndexMaintenanceT maint({&index, &store_, &wb_, &sys_, {}});
    for (const AddT& add : c.adds) {
      maint.AddNewIndex(*NewBlock(At(add.n), add.cls, add.rows, add.min, add.max));
    }
    auto m = index.Load(kId);
    ASSERT_NE(m, nullptr);
    ExpectEntry(*m, c.want);
    EXPECT_EQ(m->refBase, &sys_);
    EXPECT_TRUE(index.Changed());
  }
}

TEST_F(IndexMaintenanceTest, AddNewIndexLeavesTheInfoBlockToTheOpener) {
  maint_.AddNewIndex(*NewBlock(At(1), kClassRows, 0, kBig, kSmall));
  auto sys_block = NewBlock(At(2), kClassRows, 0, kBig, kSmall);
  // Turned into a block of the system series. Its entry must get its first block like that of
  // another series, with no offset written to the base.
  sys_block->Id = SeriesInfoId;
  maint_.AddNewIndex(*sys_block);
  EXPECT_THAT(sys_.writes, ::testing::IsEmpty());
  EXPECT_EQ(Entry(SeriesInfoId).S(), At(2));
}

TEST_F(IndexMaintenanceTest, DelIndexOfRowBlocks) {
  struct Case {
    const char* name;
    int64_t remove;
    WantT want;
  };
  // Nine blocks: ranges {1-4}, {5-8}, {9}.
  const auto r0 = BlockSubIndexT{4, At(1), At(4), 10, 45};
  const auto r1 = BlockSubIndexT{4, At(5), At(8), 50, 85};
  const auto r2 = BlockSubIndexT{1, At(9), At(9), 90, 95};
  // Removing a block at the edge of a range moves that edge to the neighbour: without block 4 the
  // first range ends at At(3) with Max 35. A block inside a range changes only the counts, so
  // without block 6 the range still runs from At(5) to At(8) and holds 3. Each removal takes one
  // block and two rows off the totals, 9 to 8 and 18 to 16.
  const Case cases[] = {
      {"first block", 1, {8, 16, At(2), At(9), 20, 95, {{3, At(2), At(4), 20, 45}, r1, r2}}},
      {"end of the first range",
       4,
       {8, 16, At(1), At(9), 10, 95, {{3, At(1), At(3), 10, 35}, r1, r2}}},
      {"inside the second range",
       6,
       {8, 16, At(1), At(9), 10, 95, {r0, {3, At(5), At(8), 50, 85}, r2}}},
      {"last block empties its range", 9, {8, 16, At(1), At(8), 10, 85, {r0, r1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowChain(9);
    StoreRowEntry(9);
    // An Error converts to true when it holds a failure, so ASSERT_FALSE asserts success here and
    // in the other tests.
    ASSERT_FALSE(maint_.DelIndex(*Block(c.remove), false));
    ExpectEntry(Entry(), c.want);
  }
}

TEST_F(IndexMaintenanceTest, DelIndexDropsARangeThatEmpties) {
  RowChain(2);
  // One block per range, so removing block 1 empties the first range. That range has to go, and
  // the entry's S and Min come from the next one.
  StoreEntry({2, 4, At(1), At(2), 10, 25, {{1, At(1), At(1), 10, 15}, {1, At(2), At(2), 20, 25}}});
  ASSERT_FALSE(maint_.DelIndex(*Block(1), false));
  ExpectEntry(Entry(), {1, 2, At(2), At(2), 20, 25, {{1, At(2), At(2), 20, 25}}});
  // The write block goes: E and Max move back to its predecessor.
  StoreEntry({2, 4, At(1), At(2), 10, 25, {{2, At(1), At(2), 10, 25}}});
  ASSERT_FALSE(maint_.DelIndex(*Block(2), false));
  ExpectEntry(Entry(), {1, 2, At(1), At(1), 10, 15, {{1, At(1), At(1), 10, 15}}});
}

TEST_F(IndexMaintenanceTest, DelIndexOfTheOnlyBlockNeedsForce) {
  RowChain(1);
  StoreRowEntry(1);
  // Present so that both outcomes show: a refused removal leaves the write block alone and a
  // forced one deletes it.
  wb_.blocks[kId] = RowBlockT::NewWriteBlock(kId, kRows);
  const WantT before{1, 2, At(1), At(1), 10, 15, {{1, At(1), At(1), 10, 15}}};

  EXPECT_EQ(maint_.DelIndex(*Block(1), false), cust_error::IndexDelSingleBlock);
  ExpectEntry(Entry(), before);
  EXPECT_TRUE(wb_.blocks.contains(kId));

  ASSERT_FALSE(maint_.DelIndex(*Block(1), true));
  // The emptied entry stays in the index. It keeps one range with count 0, has -1 for S and E, and
  // has the bounds of an entry without data.
  ExpectEntry(Entry(), {0, 0, -1, -1, kBig, kSmall, {{0, -1, -1, kBig, kSmall}}});
  EXPECT_FALSE(wb_.blocks.contains(kId));

  // The emptied entry takes the series' next block as its first again.
  maint_.AddNewIndex(*NewBlock(At(3), kClassRows, 0, kBig, kSmall));
  ExpectEntry(Entry(), {1, 0, At(3), At(3), kBig, kSmall, {{1, At(3), At(3), kBig, kSmall}}});
}

TEST_F(IndexMaintenanceTest, CheckCutKeepsTheOnlyAndTheLastBlock) {
  struct Case {
    const char* name;
    int64_t blocks, n;
    bool force;
    int64_t prev, next;  // 1: the block's own links
    const cust_error::ErrorEntry* want;
  };
  // A link of 0 is not the same as -1: -1 says there is no neighbour, while 0 is an invalid
  // pointer. Force lifts the refusal for the only and the last block but not for a bad link, as
  // the final case shows.
  const Case cases[] = {
      {"middle block", 3, 2, false, 1, 1, nullptr},
      {"only block", 1, 1, false, 1, 1, &cust_error::IndexDelSingleBlock},
      {"only block, forced", 1, 1, true, 1, 1, nullptr},
      {"last block", 3, 3, false, 1, 1, &cust_error::IndexDelLastBlock},
      {"last block, forced", 3, 3, true, 1, 1, nullptr},
      {"zero next link", 3, 2, false, 1, 0, &cust_error::CoreInvalidDataPointer},
      {"zero previous link", 3, 2, true, 0, 1, &cust_error::CoreInvalidDataPointer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowChain(c.blocks);
    StoreRowEntry(c.blocks);
    RowBlockT b;  // a copy: the cached block stays as it is
    b.SetHeader(Block(c.n)->Header(), kRows);
    b.BlockOffset = At(c.n);
    if (c.prev == 0) b.PreviewBlock = 0;
    if (c.next == 0) b.NextBlock = 0;
    cust_error::Error err = maint_.CheckCut(b, c.force);
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err, *c.want);
    }
  }
  auto stray = NewBlock(At(1), kClassRows, 0, 1, 1);
  // No entry is stored under this id, and force does not make up for that.
  stray->Id = 99;
  EXPECT_EQ(maint_.CheckCut(*stray, true), cust_error::IndexNotFound);
}

TEST_F(IndexMaintenanceTest, DelIndexErrors) {
  RowChain(3);
  // The blocks are on disk but the series has no entry yet.
  EXPECT_EQ(maint_.DelIndex(*Block(1), false), cust_error::IndexNotFound);

  // The next block cannot be read: the error comes back and the entry stays.
  StoreRowEntry(3);
  auto odd = NewBlock(At(1), 5, 2, 10, 15);
  EXPECT_EQ(maint_.DelIndex(*odd, true), cust_error::IncorrectInvalidSeriesClass);
  auto broken = NewBlock(At(1), kClassRows, 2, 10, 15);
  // Only three blocks were written, so this link leads past the chain and the read of the new
  // first block fails.
  broken->NextBlock = At(40);
  cust_error::Error err = maint_.DelIndex(*broken, false);
  EXPECT_TRUE(err);
  ExpectEntry(Entry(), {3, 6, At(1), At(3), 10, 35, {{3, At(1), At(3), 10, 35}}});
}

TEST_F(IndexMaintenanceTest, DelIndexOfTheSystemSeriesRecordsItsFirstBlock) {
  for (int64_t i = 1; i <= 2; ++i) {
    BlockInfoT h =
        MidHeader(SeriesInfoId, i == 1 ? -1 : At(1), i == 2 ? -1 : At(2), 10 * i, 10 * i + 5);
    base_.PutBlock(i, h, {10 * i, 10 * i + 5});
  }
  // With block 1 gone, At(2) is the new first block and must reach the base. Removing block 2 as
  // well leaves the series without blocks, which is a second write.
  StoreEntry({2, 4, At(1), At(2), 10, 25, {{2, At(1), At(2), 10, 25}}}, SeriesInfoId);
  wb_.blocks[SeriesInfoId] = RowBlockT::NewWriteBlock(SeriesInfoId, kRows);

  ASSERT_FALSE(maint_.DelIndex(*Block(1), false));
  EXPECT_THAT(sys_.writes, ::testing::ElementsAre(At(2)));
  ASSERT_FALSE(maint_.DelIndex(*Block(2), true));
  // No -1 ever reaches the info block: a series without blocks is 0 there.
  EXPECT_THAT(sys_.writes, ::testing::ElementsAre(At(2), 0));
  EXPECT_FALSE(wb_.blocks.contains(SeriesInfoId));
}

// Records A (one part, block 1), B (two parts, blocks 2-3), C (one part, 4).
class BlobIndexTest : public IndexMaintenanceTest {
 protected:
  void SetUp() override { BlobChain({{1, 30, 100}, {2, 60, 200}, {4, 10, 300}}); }
  // Four blocks but three records, since B takes two blocks. E is At(4), the head of C.
  WantT Full() const { return {4, 3, At(1), At(4), 100, 300, {{4, At(1), At(4), 100, 300}}}; }
};

TEST_F(BlobIndexTest, DelIndexTakesOutWholeRecords) {
  struct Case {
    const char* name;
    int64_t remove;
    WantT want;
  };
  // Either part of B takes out the whole record: Count drops by two, from 4 to 2, and RowCount by
  // one, from 3 to 2.
  const Case cases[] = {
      // E moves to the previous record's head, not to its last part.
      {"newest record", 4, {3, 2, At(1), At(2), 100, 200, {{3, At(1), At(2), 100, 200}}}},
      {"middle record by its head",
       2,
       {2, 2, At(1), At(4), 100, 300, {{2, At(1), At(4), 100, 300}}}},
      {"middle record by its later part",
       3,
       {2, 2, At(1), At(4), 100, 300, {{2, At(1), At(4), 100, 300}}}},
      {"oldest record", 1, {3, 2, At(2), At(4), 200, 300, {{3, At(2), At(4), 200, 300}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the entry is restored between cases. The chain is written once in SetUp, so the cases
    // rely on DelIndex leaving its links as they were.
    StoreEntry(Full());
    ASSERT_FALSE(maint_.DelIndex(*Block(c.remove), false));
    ExpectEntry(Entry(), c.want);
  }
}

TEST_F(BlobIndexTest, DelIndexOfTheOnlyRecordNeedsForce) {
  // On disk block 1 still links to block 2. The refusal below therefore follows from the entry,
  // which knows of one block, and not from the block's own links.
  StoreEntry({1, 1, At(1), At(1), 100, 100, {{1, At(1), At(1), 100, 100}}});
  EXPECT_EQ(maint_.DelIndex(*Block(1), false), cust_error::IndexDelSingleBlock);
  ASSERT_FALSE(maint_.DelIndex(*Block(1), true));
  ExpectEntry(Entry(), {0, 0, -1, -1, kBig, kSmall, {{0, -1, -1, kBig, kSmall}}});
}

TEST_F(IndexMaintenanceTest, UpdateBlobIndexRefusesWhatItCannotRecord) {
  EXPECT_EQ(maint_.UpdateBlobIndex(*NewBlock(At(1), kClassRows, 0, 1, 1), 1, 1),
            cust_error::DataClassMissMatch);
  EXPECT_EQ(maint_.UpdateBlobIndex(*NewBlock(At(1), kClassBlob, PackBlobOffset(1, 1), 1, -1), 1, 1),
            cust_error::DataInvalidTimeBlockId);
}

TEST_F(IndexMaintenanceTest, UpdateBlobIndexPlacesTheRecord) {
  struct Case {
    const char* name;
    WantT before;
    int64_t head, t, blocks;
    WantT want;
  };
  // An offset that no entry in the table uses, so it is plain to see where the new head became an
  // S or an E.
  const int64_t h = At(20);
  const auto full0 = BlockSubIndexT{4, At(1), At(4), 100, 200};
  const auto full1 = BlockSubIndexT{4, At(5), At(8), 300, 400};
  // The time decides where a record goes. Newer than all, it moves E and Max; older than all, it
  // moves S and Min. A range of four blocks is full, so a record beside it opens a range of its
  // own: two blocks at time 300 after a full range give {2, h, h, 300, 300}. Between two ranges it
  // joins the one with room.
  const Case cases[] = {
      {"newer than all",
       {2, 2, At(1), At(2), 100, 200, {{2, At(1), At(2), 100, 200}}},
       h,
       300,
       2,
       {4, 3, At(1), h, 100, 300, {{4, At(1), h, 100, 300}}}},
      {"newer, last range full",
       {4, 2, At(1), At(4), 100, 200, {full0}},
       h,
       300,
       2,
       {6, 3, At(1), h, 100, 300, {full0, {2, h, h, 300, 300}}}},
      {"older than all",
       {2, 2, At(1), At(2), 100, 200, {{2, At(1), At(2), 100, 200}}},
       h,
       50,
       1,
       {3, 3, h, At(2), 50, 200, {{3, h, At(2), 50, 200}}}},
      {"older, first range full",
       {4, 2, At(1), At(4), 100, 200, {full0}},
       h,
       50,
       1,
       {5, 3, h, At(4), 50, 200, {{1, h, h, 50, 50}, full0}}},
      {"between two full ranges",
       {8, 4, At(1), At(8), 100, 400, {full0, full1}},
       h,
       250,
       1,
       {9, 5, At(1), At(8), 100, 400, {full0, {1, h, h, 250, 250}, full1}}},
      {"between, the earlier range has room",
       {5, 4, At(1), At(8), 100, 400, {{1, At(1), At(1), 100, 200}, full1}},
       h,
       250,
       1,
       {6, 5, At(1), At(8), 100, 400, {{2, At(1), h, 100, 250}, full1}}},
      {"between, the later range has room",
       {5, 4, At(1), At(8), 100, 400, {full0, {1, At(5), At(5), 300, 400}}},
       h,
       250,
       1,
       {6, 5, At(1), At(8), 100, 400, {full0, {2, h, At(5), 250, 400}}}},
      {"on a range's bound",
       {8, 4, At(1), At(8), 100, 400, {full0, full1}},
       h,
       300,
       1,
       {9, 5, At(1), At(8), 100, 400, {full0, full1}}},
      {"the series' first record, its range full",
       {4, 0, h, h, kEmptyMin, kEmptyMax, {{4, h, h, kEmptyMin, kEmptyMax}}},
       h,
       50,
       1,
       {5, 1, h, h, 50, 50, {{5, h, h, 50, 50}}}},
      {"inside a range with room",
       {2, 2, At(1), At(2), 100, 200, {{2, At(1), At(2), 100, 200}}},
       h,
       150,
       1,
       {3, 3, At(1), At(2), 100, 200, {{3, At(1), At(2), 100, 200}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreEntry(c.before);
    auto head = NewBlock(c.head, kClassBlob, PackBlobOffset(10, 1), c.t, -1);
    // Count grows by the number of blocks passed in, not by one worked out from the length: the
    // first case passes 2 with a 10-byte record and goes from 2 to 4. The last argument is added
    // to RowCount.
    ASSERT_FALSE(maint_.UpdateBlobIndex(*head, c.blocks, 1));
    ExpectEntry(Entry(), c.want);
  }
}

TEST_F(BlobIndexTest, UpdateBlobIndexSplitsARangeThatFills) {
  // Three of four blocks counted; a record inside the range fills it.
  StoreEntry({3, 3, At(1), At(4), 100, 300, {{3, At(1), At(4), 100, 300}}});
  // Time 250 falls inside the range, and 3 + 1 blocks reach the limit of four. This head is not
  // linked into the chain on disk, so the walk that splits the range meets just A, B and C.
  auto head = NewBlock(At(20), kClassBlob, PackBlobOffset(10, 1), 250, -1);
  ASSERT_FALSE(maint_.UpdateBlobIndex(*head, 1, 1));
  // Half is two blocks; A and B (three blocks) are walked as whole records.
  ExpectEntry(
      Entry(),
      {4, 4, At(1), At(4), 100, 300, {{3, At(1), At(2), 100, 200}, {1, At(4), At(4), 300, 300}}});
}

TEST_F(IndexMaintenanceTest, reCalcSubIndexSplitsByBlockCount) {
  RowChain(5);
  StoreEntry({5, 10, At(1), At(5), 10, 55, {{1, At(1), At(1), 10, 15}, {4, At(2), At(5), 20, 55}}});
  BlockIndexT& m = Entry();
  {
    std::lock_guard<std::mutex> lock(m.mutex());
    // The second argument is the position of the range to split. Range 1 covers blocks 2 to 5 and
    // becomes two ranges of two blocks, with bounds read from the blocks: 20 to 35 and 40 to 55.
    // Range 0 is not touched.
    ASSERT_FALSE(maint_.ReCalcSubIndex(m, 1));
  }
  EXPECT_THAT(m.SubIndex(), ::testing::ElementsAre(BlockSubIndexT{1, At(1), At(1), 10, 15},
                                                   BlockSubIndexT{2, At(2), At(3), 20, 35},
                                                   BlockSubIndexT{2, At(4), At(5), 40, 55}));

  // A range whose chain cannot be read stays as it was.
  const std::vector<BlockSubIndexT> before = m.SubIndex();
  // At(40) was never written, so the walk fails at its first block.
  m.MutableSubIndex()[0] = {4, At(40), At(1), 10, 15};
  const std::vector<BlockSubIndexT> broken = m.SubIndex();
  EXPECT_TRUE(maint_.ReCalcSubIndex(m, 0));
  EXPECT_EQ(m.SubIndex(), broken);
}

// Change, close, reopen: every operation's change reaches the file.
TEST_F(IndexMaintenanceTest, ChangesSurviveCloseAndReopen) {
  testing::TestDir dir;
  const std::string stem = dir.File("base");
  RowChain(3);
  {
    MapIndexBlockT index(Ranges4());
    ASSERT_FALSE(index.Open(stem));
    IndexMaintenanceT maint({&index, &store_, &wb_, &sys_, {}});
    for (int64_t i = 1; i <= 3; ++i) maint.AddNewIndex(*Block(i));
    // Saving between the steps gives each operation a clean start, so a later change has to mark
    // the index again by itself.
    ASSERT_FALSE(index.Save());
    ASSERT_FALSE(maint.DelIndex(*Block(1), false));
    ASSERT_FALSE(index.Save());
    // A blob record alone marks the index changed too.
    auto blob = NewBlock(At(10), kClassBlob, PackBlobOffset(10, 1), 500, -1);
    blob->Id = 9;
    maint.AddNewIndex(*blob);
    ASSERT_FALSE(index.Save());
    // Zero blocks, because AddNewIndex has already counted this one. Only the record count rises,
    // which gives the {1, 1} read back below.
    ASSERT_FALSE(maint.UpdateBlobIndex(*blob, 0, 1));
    EXPECT_TRUE(index.Changed());
    // The record added above was not saved by hand, so it reaches the file only through Close.
    ASSERT_FALSE(index.Close());
  }
  MapIndexBlockT index;
  ASSERT_FALSE(index.Open(stem));
  // Min ends up above Max here. Adding block 1 set the bounds to 10 and 15, blocks 2 and 3 left
  // them alone, and removing block 1 raised Min to 20, the first time of block 2.
  auto rows = index.Load(kId);
  ASSERT_NE(rows, nullptr);
  // Block 1 gave the entry its bounds; the row writer widens them later.
  ExpectEntry(*rows, {2, 4, At(2), At(3), 20, 15, {{2, At(2), At(3), 20, 15}}});
  auto blobs = index.Load(9);
  ASSERT_NE(blobs, nullptr);
  ExpectEntry(*blobs, {1, 1, At(10), At(10), 500, 500, {{1, At(10), At(10), 500, 500}}});
}

}  // namespace
}  // namespace core
