#include "core/block_cache/block_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base_fs/fault_injection_fs.h"
#include "core/block_cache/test_base_for_test.h"
#include "core/types/block_io.h"
#include "foundation/cust_error/errors.h"

namespace core {
namespace {

using cust_error::Error;
using cust_error::Result;
using testing::Kind;
using testing::MidHeader;
using testing::TestBase;

constexpr int64_t kRows = 4;

class BlockStoreTest : public ::testing::TestWithParam<Kind> {
 protected:
  BlockStoreTest()
      : base_(GetParam(), kRows),
        cache_(0, &base_.fs(), kRows),
        store_(&base_.fs(), &cache_, kRows) {}

  TestBase base_;
  CacheT cache_;
  BlockStoreT store_;
};

TEST_P(BlockStoreTest, OffsetsMustBePositiveMultiplesOfTheBlockSize) {
  // 200 rows: 4050-byte blocks.
  TestBase base(GetParam(), 200);
  base.PutBlock(1, MidHeader(5, -1, 8100, 1, 1), {1});
  base.PutBlock(2, MidHeader(5, 4050, -1, 2, 2), {2});
  CacheT cache(0, &base.fs(), 200);
  BlockStoreT store(&base.fs(), &cache, 200);
  for (int64_t bad : {int64_t{0}, int64_t{2025}, int64_t{6075}, int64_t{-4050}}) {
    auto b = store.GetBlockInfoByOffset(bad, nullptr);
    ASSERT_FALSE(b.ok()) << bad;
    EXPECT_TRUE(cust_error::Is(b.error(), ErrInvalidOffset)) << bad;
    EXPECT_EQ(b.error().Text(), "invalid offset");
  }
  for (int64_t good : {int64_t{4050}, int64_t{8100}}) {
    auto b = store.GetBlockInfoByOffset(good, nullptr);
    ASSERT_TRUE(b.ok()) << good << ": " << b.error().Text();
    EXPECT_EQ((*b)->BlockOffset, good);
  }
}

TEST_P(BlockStoreTest, FetchReadsTheHeaderOnceAndTheRowsOnDemand) {
  base_.PutBlock(1, MidHeader(9, -1, base_.At(2), 10, 30), {10, 20, 30});
  auto first = store_.GetBlockInfoByOffset(base_.At(1), nullptr);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  const RowBlockT& b = **first;
  EXPECT_EQ(b.Header(), (BlockInfoT{-1, base_.At(2), 10, 30, 3, 9, 0, kClassRows}));
  EXPECT_EQ(b.Size, kRows);
  EXPECT_FALSE(b.IsFull);
  EXPECT_TRUE(b.Rows.empty());

  auto again = store_.GetBlockInfoByOffset(base_.At(1), nullptr);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), first->get()) << "the cached block is shared";

  auto full = store_.GetBlockFullData(base_.At(1), nullptr);
  ASSERT_TRUE(full.ok()) << full.error().Text();
  EXPECT_TRUE(b.IsFull);
  ASSERT_EQ(b.Rows.size(), static_cast<size_t>(kRows));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(b.Rows[i].Time, 10 * (i + 1));
    EXPECT_EQ(b.Rows[i].Val[0], i + 1);
  }
}

// A reader's miss takes a row block's rows in the same read as its header;
// what the rows must not come from there (the end of a chain, a damaged
// count, a block the file holds only the header of) is left to GetBlockData.
TEST_P(BlockStoreTest, ReaderMissReadsARowBlockWhole) {
  base_.PutBlock(1, MidHeader(9, -1, base_.At(2), 10, 30), {10, 20, 30});
  base_.PutBlock(2, MidHeader(9, base_.At(1), -1, 40, 40), {40});
  BlockInfoT damaged = MidHeader(9, -1, base_.At(2), 1, 1);
  base_.PutBlock(3, damaged, {1});
  damaged.Offset = kRows + 1;
  ASSERT_FALSE(WriteBlockInfo(base_.fs(), base_.At(3), damaged));
  // Block 4 ends the file after its header.
  std::vector<uint8_t> header(static_cast<size_t>(blockInfoSize));
  EncodeBlockInfo(MidHeader(9, -1, base_.At(1), 50, 50), header);
  ASSERT_FALSE(base_.fs().WriteAt(header, base_.At(4)));
  struct Case {
    const char* name;
    int64_t block;
    bool reader;
    std::vector<int64_t> rows;  // loaded with the header; empty: not loaded
  } cases[] = {
      {"a reader's row block", 1, true, {10, 20, 30}},
      {"the write path's header", 1, false, {}},
      {"the end of a chain", 2, true, {}},
      {"a damaged row count", 3, true, {}},
      {"a header at the end of the file", 4, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache_.Drop(base_.At(c.block));
    auto b = c.reader ? store_.GetBlockInfoForRead(base_.At(c.block), nullptr)
                      : store_.GetBlockInfoByOffset(base_.At(c.block), nullptr);
    ASSERT_TRUE(b.ok()) << b.error().Text();
    EXPECT_EQ((*b)->BlockOffset, base_.At(c.block));
    EXPECT_EQ((*b)->Id, 9);
    EXPECT_EQ((*b)->IsFull, !c.rows.empty());
    std::vector<int64_t> got;
    if ((*b)->IsFull) {
      for (int64_t i = 0; i < (*b)->RowsInUse(); ++i) got.push_back((*b)->Rows[i].Time);
    }
    EXPECT_EQ(got, c.rows);
  }
}

// A write path preloads what it is about to change before it takes the
// base's lock. A reader's first miss is handed out uncached; a preload stays
// in the cache for the write path's lookup, which then reads nothing.
TEST_P(BlockStoreTest, PreloadStaysCachedWhereAReadersFirstMissDoesNot) {
  base_.PutBlock(1, MidHeader(9, -1, base_.At(2), 10, 30), {10, 20, 30});
  base_.PutBlock(2, MidHeader(9, base_.At(1), base_.At(3), 40, 40), {40});
  auto read = store_.GetBlockInfoForRead(base_.At(1), nullptr);
  ASSERT_TRUE(read.ok()) << read.error().Text();
  auto after_read = store_.GetBlockInfoByOffset(base_.At(1), nullptr);
  ASSERT_TRUE(after_read.ok()) << after_read.error().Text();
  EXPECT_NE(after_read->get(), read->get());

  auto pre = store_.Preload(base_.At(2), nullptr);
  ASSERT_TRUE(pre.ok()) << pre.error().Text();
  EXPECT_TRUE((*pre)->IsFull);
  auto after_preload = store_.GetBlockInfoByOffset(base_.At(2), nullptr);
  ASSERT_TRUE(after_preload.ok()) << after_preload.error().Text();
  EXPECT_EQ(after_preload->get(), pre->get());
  EXPECT_EQ((*after_preload)->Header(),
            (BlockInfoT{base_.At(1), base_.At(3), 40, 40, 1, 9, 0, kClassRows}));
}

TEST_P(BlockStoreTest, ReusedBlockCarriesNothingOfItsLastUse) {
  // A reader's blocks read once are not cached; each one handed back serves
  // the next miss, which must look exactly as a new block would.
  base_.PutBlock(1, MidHeader(9, -1, base_.At(2), 10, 40), {10, 20, 30, 40});
  base_.PutBlock(2, MidHeader(8, base_.At(1), base_.At(3), 50, 50), {50});
  base_.PutBlock(3, MidHeader(9, base_.At(2), -1, 60, 60), {60});
  base_.PutBlock(4, MidHeader(9, -1, base_.At(2), 70, 80), {70, 80});
  base_.PutBlock(5, MidHeader(9, -1, base_.At(2), 90, 90), {90});
  struct Case {
    const char* name;
    int64_t block;
    std::vector<int64_t> rows;  // in use; empty: none loaded
  } cases[] = {
      {"a full block", 1, {10, 20, 30, 40}},
      {"a block of fewer rows", 2, {50}},
      {"the end of a chain", 3, {}},
      {"a block of two rows", 4, {70, 80}},
  };
  // The block handed back last: kept as the spare, not freed (a freed
  // block's memory could come back as a new block at the same address).
  std::weak_ptr<RowBlockT> last;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store_.GetBlockInfoForRead(base_.At(c.block), nullptr);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    RowBlockPtr b = std::move(*got);
    if (c.block != cases[0].block && BlockStoreT::kRecycles) {
      EXPECT_EQ(b, last.lock()) << "the block handed back was not reused";
    }
    EXPECT_EQ(b->BlockOffset, base_.At(c.block));
    EXPECT_EQ(b->Header(), base_.HeaderAt(c.block));
    EXPECT_EQ(b->IsFull, !c.rows.empty());
    EXPECT_FALSE(b->NeedUpdate);
    if (c.rows.empty()) {
      EXPECT_TRUE(b->Rows.empty());
    } else {
      ASSERT_EQ(b->Rows.size(), static_cast<size_t>(kRows));
      for (size_t i = 0; i < b->Rows.size(); ++i) {
        EXPECT_EQ(b->Rows[i].Time, i < c.rows.size() ? c.rows[i] : 0) << "row " << i;
      }
    }
    last = b;
    BlockStoreT::Recycle(std::move(b));
    if (BlockStoreT::kRecycles) {
      EXPECT_FALSE(last.expired()) << "the block handed back was freed";
    }
  }
  // A block that someone else still holds is left to them.
  auto first = store_.GetBlockInfoForRead(base_.At(5), nullptr);
  ASSERT_TRUE(first.ok());
  RowBlockPtr held = *first;
  BlockStoreT::Recycle(std::move(*first));
  auto next = store_.GetBlockInfoForRead(base_.At(2), nullptr);
  ASSERT_TRUE(next.ok());
  EXPECT_NE(next->get(), held.get());
  EXPECT_EQ(held->Min, 90);
  EXPECT_EQ(held->Rows[0].Time, 90);
}

TEST_P(BlockStoreTest, WriteBlockOfTheSeriesIsReturnedOverACachedCopy) {
  base_.PutBlock(1, MidHeader(9, -1, -1, 10, 10), {10});
  auto old = store_.GetBlockInfoByOffset(base_.At(1), nullptr);
  ASSERT_TRUE(old.ok());
  auto wb = RowBlockT::NewWriteBlock(9, kRows);
  wb->BlockOffset = base_.At(1);
  auto b = store_.GetBlockInfoByOffset(base_.At(1), wb);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->get(), wb.get());
  // A write block elsewhere does not hide the cached block.
  wb->BlockOffset = base_.At(3);
  b = store_.GetBlockInfoByOffset(base_.At(1), wb);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->get(), old->get());
}

TEST_P(BlockStoreTest, LastBlockOfAChainTakesItsRowsFromTheWriteBlock) {
  // On disk the last block is behind its write block in memory.
  base_.PutBlock(1, MidHeader(9, -1, -1, 10, 10), {10});
  auto wb = RowBlockT::NewWriteBlock(9, kRows);
  wb->BlockOffset = base_.At(2);  // the write block is not asked for itself
  wb->Rows[0].Time = 10;
  wb->Rows[1].Time = 11;
  auto b = store_.GetBlockInfoByOffset(base_.At(1), wb);
  ASSERT_TRUE(b.ok());
  ASSERT_FALSE(store_.GetBlockData(**b, wb.get()));
  EXPECT_EQ((*b)->Rows[1].Time, 11);
  EXPECT_EQ((*b)->Offset, 1) << "header fields stay as read";

  RowBlockT orphan;
  orphan.Size = kRows;
  orphan.BlockOffset = base_.At(1);
  EXPECT_TRUE(store_.GetBlockData(orphan, nullptr) == cust_error::DataNextDataIndex);
}

// A damaged block is refused with BaseCorrupted naming it, by the reader's
// miss and the write path alike, and is still refused when asked again: no
// copy of it is handed out as sound.
TEST_P(BlockStoreTest, DamagedBlockIsRefused) {
  struct Case {
    const char* name;
    std::vector<int64_t> times;
    std::function<void(BlockInfoT&)> damage;  // applied to the header on disk
  };
  const Case cases[] = {
      {"row count above the block", {10}, [](BlockInfoT& h) { h.Offset = kRows + 1; }},
      {"row count below 0", {10}, [](BlockInfoT& h) { h.Offset = -1; }},
      {"times out of order", {10, 30, 20}, nullptr},
      {"a time twice", {10, 20, 20}, nullptr},
      // A flipped sign bit: in order inside the block, not after the one before.
      {"first time below Min",
       {-7'400'000'000'000'000'000, 20, 30},
       [](BlockInfoT& h) { h.Min = 10; }},
      {"last time above Max", {10, 20, 30}, [](BlockInfoT& h) { h.Max = 25; }},
      {"unknown class", {10, 20}, [](BlockInfoT& h) { h.Class = 0x40; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockInfoT h = MidHeader(9, -1, base_.At(2), c.times.front(), c.times.back());
    base_.PutBlock(1, h, c.times);
    if (c.damage) {
      h = base_.HeaderAt(1);
      c.damage(h);
      ASSERT_FALSE(WriteBlockInfo(base_.fs(), base_.At(1), h));
    }
    for (bool reader : {true, false}) {
      SCOPED_TRACE(reader ? "a reader" : "the write path");
      cache_.Drop(base_.At(1));
      for (int attempt = 0; attempt < 2; ++attempt) {
        Result<RowBlockPtr> b = reader ? store_.GetBlockInfoForRead(base_.At(1), nullptr)
                                       : store_.GetBlockInfoByOffset(base_.At(1), nullptr);
        Error err = b.ok() ? store_.GetBlockData(**b, nullptr) : b.error();
        ASSERT_TRUE(err) << "the block was handed out";
        EXPECT_TRUE(cust_error::Is(err, cust_error::BaseCorrupted)) << err.Text();
        EXPECT_NE(err.Text().find("block " + std::to_string(base_.At(1))), std::string::npos)
            << err.Text();
      }
    }
  }
}

// A reader's miss takes a blob part in the same read as its header, as it
// does a row block's rows; the write path's fetch reads it on demand.
TEST_P(BlockStoreTest, BlobPartIsReadToItsLength) {
  // 4 rows: 80 payload bytes per part; a 100-byte record ends with 20 bytes.
  BlockInfoT h = MidHeader(9, -1, -1, 7, -1);
  h.Class = kClassBlob;
  h.Offset = PackBlobOffset(100, 2);
  base_.PutBlock(1, h, {});
  std::vector<uint8_t> bytes(20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0x40 + i);
  ASSERT_FALSE(base_.fs().WriteAt(bytes, base_.At(1) + blockInfoSize));
  for (bool reader : {true, false}) {
    SCOPED_TRACE(reader ? "a reader's miss" : "the write path");
    cache_.Drop(base_.At(1));
    auto b = reader ? store_.GetBlockInfoForRead(base_.At(1), nullptr)
                    : store_.GetBlockInfoByOffset(base_.At(1), nullptr);
    ASSERT_TRUE(b.ok()) << b.error().Text();
    EXPECT_EQ((*b)->IsFull, reader);
    if (reader) {
      EXPECT_EQ((*b)->Blob, bytes);
    }
    ASSERT_FALSE(store_.GetBlockData(**b, nullptr));
    EXPECT_EQ((*b)->Blob, bytes);
  }
}

TEST_P(BlockStoreTest, WriteBlockDropsAStaleCachedCopy) {
  base_.PutBlock(1, MidHeader(9, -1, base_.At(2), 10, 10), {10});
  auto stale = store_.GetBlockInfoByOffset(base_.At(1), nullptr);
  ASSERT_TRUE(stale.ok());
  (*stale)->NextBlock = base_.At(5);
  cache_.SetUpdate(base_.At(1));

  // The same block rewritten whole from another object (a rolled write block).
  auto fresh = RowBlockT::NewWriteBlock(9, kRows);
  fresh->BlockOffset = base_.At(1);
  fresh->NextBlock = base_.At(2);
  fresh->Offset = 2;
  fresh->Rows[0].Time = 10;
  fresh->Rows[1].Time = 12;
  fresh->Min = 10;
  fresh->Max = 12;
  ASSERT_FALSE(store_.WriteBlock(*fresh));
  EXPECT_FALSE(cache_.Get(base_.At(1)).second);

  // Neither the close nor the next fetch sees the stale copy.
  auto b = store_.GetBlockFullData(base_.At(1), nullptr);
  ASSERT_TRUE(b.ok());
  EXPECT_NE(b->get(), stale->get());
  EXPECT_EQ((*b)->Offset, 2);
  EXPECT_EQ((*b)->Rows[1].Time, 12);
  ASSERT_FALSE(cache_.Flush());
  EXPECT_EQ(base_.HeaderAt(1), fresh->Header());
}

TEST_P(BlockStoreTest, DirectHeaderAndLinkWritesReachTheCachedCopy) {
  base_.PutBlock(1, MidHeader(9, -1, base_.At(2), 10, 20), {10, 20});
  auto cached = store_.GetBlockInfoByOffset(base_.At(1), nullptr);
  ASSERT_TRUE(cached.ok());

  RowBlockT other;
  other.BlockOffset = base_.At(1);
  other.SetHeader(base_.HeaderAt(1), kRows);
  other.Max = 30;
  other.Offset = 3;
  ASSERT_FALSE(store_.WriteBlockInfo(other));
  EXPECT_EQ((*cached)->Max, 30);
  EXPECT_EQ((*cached)->Offset, 3);

  ASSERT_FALSE(store_.WriteNextLink(base_.At(1), base_.At(7)));
  EXPECT_EQ((*cached)->NextBlock, base_.At(7));
  EXPECT_EQ(base_.HeaderAt(1).NextBlock, base_.At(7));

  // A later write-back of the cached copy keeps both changes.
  cache_.SetUpdate(base_.At(1));
  ASSERT_FALSE(cache_.Flush());
  EXPECT_EQ(base_.HeaderAt(1).Max, 30);
  EXPECT_EQ(base_.HeaderAt(1).NextBlock, base_.At(7));

  for (int64_t bad : {int64_t{0}, kNoBlock}) {
    EXPECT_TRUE(store_.WriteNextLink(bad, 1) == cust_error::CoreInvalidDataPointer);
  }
}

TEST_P(BlockStoreTest, HeaderOnlyBlockIsNeverWrittenWhole) {
  base_.PutBlock(1, MidHeader(9, -1, base_.At(2), 10, 30), {10, 20, 30});
  const auto rows_before = base_.PayloadAt(1);
  auto b = store_.GetBlockInfoByOffset(base_.At(1), nullptr);
  ASSERT_TRUE(b.ok());
  (*b)->PreviewBlock = base_.At(4);
  ASSERT_FALSE(store_.WriteBlock(**b));
  EXPECT_EQ(base_.HeaderAt(1).PreviewBlock, base_.At(4));
  EXPECT_EQ(base_.PayloadAt(1), rows_before);
}

TEST_P(BlockStoreTest, WritesRefreshTheIndexSummary) {
  UniCacheT index(10, true);
  BlockStoreT store(&base_.fs(), &cache_, kRows, &index);
  index.Put(base_.At(1), IndexItemT{9, base_.At(1), -1, 10, 10});
  auto wb = RowBlockT::NewWriteBlock(9, kRows);
  wb->BlockOffset = base_.At(1);
  wb->Offset = 1;
  wb->Min = 10;
  wb->Max = 10;
  wb->NextBlock = base_.At(2);
  ASSERT_FALSE(store.WriteBlock(*wb));
  EXPECT_EQ(index.Get(base_.At(1))->NextBlock, base_.At(2));
}

TEST_P(BlockStoreTest, ConcurrentFetchesShareOneCopy) {
  for (int n = 1; n <= 8; ++n) base_.PutBlock(n, MidHeader(9, -1, base_.At(n + 1), n, n), {n});
  CacheT small(4, &base_.fs(), kRows);
  BlockStoreT store(&base_.fs(), &small, kRows);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const int n = 1 + (i * (t + 1)) % 8;
        auto b = store.GetBlockFullData(base_.At(n), nullptr);
        if (!b.ok() || (*b)->Rows[0].Time != n) ++failures;
        if (i % 3 == 0) small.SetUpdate(base_.At(n));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_FALSE(small.Flush());
  EXPECT_FALSE(small.WriteFailed());
  for (int n = 1; n <= 8; ++n) EXPECT_EQ(base_.HeaderAt(n).Min, n);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BlockStoreTest, ::testing::Values(Kind::kMemory, Kind::kFile),
                         testing::KindName);

TEST(BlockStoreFaults, HeaderThatFailsToReadIsNotCached) {
  TestBase base(Kind::kMemory, kRows);
  base.PutBlock(1, MidHeader(9, -1, -1, 1, 1), {1});
  FaultInjectionFS fs(base.Release());
  CacheT cache(0, &fs, kRows);
  BlockStoreT store(&fs, &cache, kRows);
  fs.SetPlan(FaultPlan{.read_error_call = 1});
  auto b = store.GetBlockInfoByOffset(base.At(1), nullptr);
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(cust_error::Is(b.error(), ErrInjectedIo));
  EXPECT_EQ(cache.Len(), 0);
  b = store.GetBlockInfoByOffset(base.At(1), nullptr);
  EXPECT_TRUE(b.ok());
  fs.Remove();
}

}  // namespace
}  // namespace core
