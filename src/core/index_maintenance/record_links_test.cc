/*
 * Checks that taking a record out of a blob chain updates the links in each place that holds them.
 * A chain of five blocks is written and fetched once, so that the disk, the block objects and the
 * index-item cache agree at the start. After the unlink each changed block is compared in all
 * three places. Further tests cover a write block as the successor, and bad links that must leave
 * the disk bytes as they were.
 */
#include "core/index_maintenance/record_links.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "core/block_cache/test_base_for_test.h"
#include "core/cache/cache.h"
#include "foundation/cust_error/errors.h"

namespace core {
namespace {

using testing::Kind;
using testing::TestBase;

constexpr int64_t kRows = 2;
constexpr int64_t kId = 7;
// The table of cases is built before there is a chain object, so it needs offsets from a free
// function. The member At hides this one inside the class, and both must give the same values.
constexpr int64_t At(int64_t n) { return n * BlockSize(kRows); }

// Records A (block 1), B (blocks 2-3), C (block 4), D (block 5), every block
// fetched into the block cache and summarised in the index-item cache.
class BlobChainT {
 public:
  BlobChainT()
      : base_(Kind::kMemory, kRows),
        uni_(100, true),
        cache_(0, &base_.fs(), kRows, &uni_),
        store_(&base_.fs(), &cache_, kRows, &uni_) {
    struct PartT {
      int64_t n, part, len, t, max;
    };
    // Columns are block, part, record length, time and Max. Block 3 is the second part of B, so
    // its Max leads back to B's head in block 2, while the Max of a head leads to the next record.
    const PartT parts[] = {{1, 1, 30, 100, At(2)},
                           {2, 1, 60, 200, At(4)},
                           {3, 2, 60, 200, At(2)},
                           {4, 1, 10, 300, At(5)},
                           {5, 1, 10, 400, -1}};
    for (const PartT& p : parts) {
      BlockInfoT h;
      h.Id = kId;
      h.Class = kClassBlob;
      h.Offset = PackBlobOffset(static_cast<uint32_t>(p.len), static_cast<uint32_t>(p.part));
      h.Min = p.t;
      h.Max = p.max;
      h.PreviewBlock = p.n == 1 ? -1 : At(p.n - 1);
      h.NextBlock = p.n == 5 ? -1 : At(p.n + 1);
      base_.PutBlock(p.n, h, {});
    }
  }

  int64_t At(int64_t n) const { return base_.At(n); }

  // Fetches every block, so that stale copies would show.
  void Warm(const RowBlockPtr& write_block) {
    for (int64_t n = 1; n <= 5; ++n) {
      auto b = store_.GetBlockInfoByOffset(At(n), write_block);
      ASSERT_TRUE(b.ok()) << b.error().Text();
      // Holding the pointer keeps this very object alive, so a later check can tell whether the
      // unlink patched it or left it stale.
      held_[n] = *b;
      uni_.Put(At(n),
               IndexItemT::FromBlock(kId, At(n), true, (*b)->NextBlock, (*b)->Min, (*b)->Max));
    }
  }

  // Disk, the held copy and the index-item summary all agree on `want`.
  void ExpectEverywhere(int64_t n, const BlockInfoT& want) {
    SCOPED_TRACE(n);
    EXPECT_EQ(base_.HeaderAt(n), want);
    EXPECT_EQ(held_[n]->Header(), want);
    auto fetched = store_.GetBlockInfoByOffset(At(n), nullptr);
    ASSERT_TRUE(fetched.ok());
    EXPECT_EQ((*fetched)->Header(), want);
    EXPECT_EQ(uni_.Get(At(n)),
              IndexItemT::FromBlock(kId, At(n), true, want.NextBlock, want.Min, want.Max));
  }

  TestBase base_;
  UniCacheT uni_;
  CacheT cache_;
  BlockStoreT store_;
  std::map<int64_t, RowBlockPtr> held_;
};

TEST(UnlinkBlobRecordTest, EveryCopyOfTheLinksMoves) {
  // The links expected in one block after the unlink. Only blocks whose links change are listed.
  struct ChangeT {
    int64_t n;
    int64_t next, prev, max;
  };
  struct Case {
    const char* name;
    int64_t prev, head, succ;
    std::vector<ChangeT> changes;
  };
  const Case cases[] = {
      // The link past B lives in B's head, two blocks before the freed record.
      {"previous record has two parts",
       3,
       4,
       5,
       {{2, At(3), At(1), At(5)}, {3, At(5), At(2), At(2)}, {5, -1, At(3), -1}}},
      {"previous record has one part", 1, 2, 4, {{1, At(4), -1, At(4)}, {4, At(5), At(1), At(5)}}},
      {"newest record", 4, 5, -1, {{4, -1, At(3), -1}}},
      {"oldest record", -1, 1, 2, {{2, At(3), -1, At(4)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The unlink rewrites headers, so each case needs a new chain.
    BlobChainT t;
    t.Warm(nullptr);
    auto r = UnlinkBlobRecord(t.store_, nullptr, c.prev < 0 ? -1 : t.At(c.prev), t.At(c.head),
                              c.succ < 0 ? -1 : t.At(c.succ));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, c.succ < 0 ? -1 : t.At(c.succ));
    for (const ChangeT& ch : c.changes) {
      // Starts from the header now on disk, so the table supplies just the three links. The
      // remaining fields are checked only for agreement between the copies.
      BlockInfoT want = t.base_.HeaderAt(ch.n);
      want.NextBlock = ch.next;
      want.PreviewBlock = ch.prev;
      want.Max = ch.max;
      t.ExpectEverywhere(ch.n, want);
    }
  }
}

TEST(UnlinkBlobRecordTest, TheWriteBlockTakesItsNewPredecessor) {
  BlobChainT t;
  auto wb = RowBlockT::NewWriteBlock(kId, kRows);
  // Stands at the offset of block 5, so the store hands out this object for that offset instead of
  // a cached copy. Its new predecessor must show both here and in the header on disk.
  wb->BlockOffset = t.At(5);
  wb->Class = kClassBlob;
  wb->PreviewBlock = t.At(4);
  wb->Min = 400;
  t.Warm(wb);
  auto r = UnlinkBlobRecord(t.store_, wb, t.At(3), t.At(4), t.At(5));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(wb->PreviewBlock, t.At(3));
  EXPECT_EQ(t.base_.HeaderAt(5).PreviewBlock, t.At(3));
  EXPECT_EQ(t.base_.HeaderAt(2).Max, t.At(5));
}

TEST(UnlinkBlobRecordTest, BadLinksChangeNothing) {
  BlobChainT t;
  // The raw bytes of blocks 1 to 5, so that a write to any part of the chain would show.
  const std::vector<uint8_t> before =
      t.base_.Raw(t.At(1), static_cast<size_t>(5 * t.base_.block_size()));
  struct Case {
    int64_t prev, succ;
  };
  // A zero link, and a successor past the end of the data.
  for (const Case& c : {Case{0, t.At(5)}, Case{t.At(3), 0}, Case{t.At(3), t.At(40)}}) {
    auto r = UnlinkBlobRecord(t.store_, nullptr, c.prev, t.At(4), c.succ);
    EXPECT_FALSE(r.ok());
  }
  EXPECT_EQ(t.base_.Raw(t.At(1), static_cast<size_t>(5 * t.base_.block_size())), before);
  EXPECT_EQ(UnlinkBlobRecord(t.store_, nullptr, 0, t.At(4), t.At(5)).error(),
            cust_error::CoreInvalidDataPointer);
}

}  // namespace
}  // namespace core
