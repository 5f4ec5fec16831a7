#include "core/block_cache/cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/base_fs/fault_injection_fs.h"
#include "core/block_cache/block_store.h"
#include "core/block_cache/test_base_for_test.h"
#include "foundation/cust_error/errors.h"

namespace core {
namespace {

using testing::Kind;
using testing::MidHeader;
using testing::TestBase;

constexpr int64_t kRows = 4;

TEST(CacheSize, SettingOfZeroOrLessMeansTheDefault) {
  struct Case {
    int64_t setting, want;
  };
  for (const Case& c :
       {Case{0, 100}, Case{-5, 100}, Case{-1LL << 62, 100}, Case{1, 1}, Case{10000, 10000}}) {
    CacheT cache(c.setting, nullptr, kRows);
    EXPECT_EQ(cache.Size(), c.want) << c.setting;
  }
}

class CacheTest : public ::testing::TestWithParam<Kind> {
 protected:
  CacheTest() : base_(GetParam(), kRows) {}

  // Blocks 1..n on disk, block n holding row time n.
  void Fill(int n) {
    for (int i = 1; i <= n; ++i) base_.PutBlock(i, MidHeader(9, -1, base_.At(i + 1), i, i), {i});
  }

  TestBase base_;
};

// A small cache keeps one least-recently-used order; a large one is split by
// block number into 8 parts, each with its own order and an eighth of the
// room, so a block leaves only for one of its own part (blocks 8 apart).
TEST_P(CacheTest, FetchIntoAFullCacheEvictsAndWritesBackTheOldest) {
  struct Case {
    const char* name;
    int64_t setting;
    int stride;    // blocks this far apart share a part
    int capacity;  // room of that part
  };
  for (const Case& c : {Case{"one order", 50, 1, 50}, Case{"split (default size)", 0, 8, 13}}) {
    SCOPED_TRACE(c.name);
    Fill(8 * 16);
    CacheT cache(c.setting, &base_.fs(), kRows);
    BlockStoreT store(&base_.fs(), &cache, kRows);
    auto block = [&](int k) { return base_.At(c.stride * k); };
    // In another part when the cache is split; the oldest of all otherwise.
    const int64_t other = c.stride > 1 ? base_.At(1) : 0;
    if (other != 0) {
      ASSERT_TRUE(store.GetBlockInfoByOffset(other, nullptr).ok());
    }
    std::vector<RowBlockPtr> held;
    for (int k = 1; k <= c.capacity; ++k) {
      auto b = store.GetBlockFullData(block(k), nullptr);
      ASSERT_TRUE(b.ok()) << k << ": " << b.error().Text();
      held.push_back(*b);
    }
    // The first changed, the second touched again, so the third is the oldest clean.
    held[0]->Rows[0].Val.fill(0x77);
    cache.SetUpdate(block(1));
    ASSERT_TRUE(cache.Get(block(2)).second);

    ASSERT_TRUE(store.GetBlockInfoByOffset(block(c.capacity + 1), nullptr).ok());
    EXPECT_FALSE(cache.Get(block(1)).second);
    EXPECT_TRUE(cache.Get(block(2)).second);
    EXPECT_EQ(base_.PayloadAt(c.stride)[8], 0x77) << "written before its slot was reused";
    EXPECT_FALSE(held[0]->NeedUpdate);

    ASSERT_TRUE(store.GetBlockInfoByOffset(block(c.capacity + 2), nullptr).ok());
    EXPECT_FALSE(cache.Get(block(3)).second);
    EXPECT_TRUE(cache.Get(block(2)).second);
    if (other != 0) {
      EXPECT_TRUE(cache.Get(other).second) << "another part's block left";
    }
    EXPECT_FALSE(cache.WriteFailed());
  }
}

TEST_P(CacheTest, HeaderOnlyWriteBackLeavesRowsUntouched) {
  Fill(3);
  CacheT cache(2, &base_.fs(), kRows);
  BlockStoreT store(&base_.fs(), &cache, kRows);
  auto b = store.GetBlockInfoByOffset(base_.At(1), nullptr);
  ASSERT_TRUE(b.ok());
  // Rows reach the disk behind the cached header's back.
  std::vector<uint8_t> newer(kRows * rowSize, 0x5a);
  ASSERT_FALSE(base_.fs().WriteAt(newer, base_.At(1) + blockInfoSize));
  (*b)->NextBlock = base_.At(3);
  cache.SetUpdate(base_.At(1));

  ASSERT_TRUE(store.GetBlockInfoByOffset(base_.At(2), nullptr).ok());
  ASSERT_TRUE(store.GetBlockInfoByOffset(base_.At(3), nullptr).ok());  // evicts block 1
  EXPECT_EQ(base_.HeaderAt(1).NextBlock, base_.At(3));
  EXPECT_EQ(base_.PayloadAt(1), newer);
}

TEST_P(CacheTest, FlushWritesBackAndCloses) {
  Fill(2);
  CacheT cache(0, &base_.fs(), kRows);
  BlockStoreT store(&base_.fs(), &cache, kRows);
  auto full = store.GetBlockFullData(base_.At(1), nullptr);
  auto header = store.GetBlockInfoByOffset(base_.At(2), nullptr);
  ASSERT_TRUE(full.ok() && header.ok());
  (*full)->Rows[0].Q = {1, 2, 3, 4};
  (*header)->Max = 99;
  cache.SetUpdate(base_.At(1));
  cache.SetUpdate(base_.At(2));

  ASSERT_FALSE(cache.Flush());
  EXPECT_EQ(base_.PayloadAt(1)[16], 1);
  EXPECT_EQ(base_.HeaderAt(2).Max, 99);
  EXPECT_FALSE((*full)->NeedUpdate);

  EXPECT_FALSE(cache.Get(base_.At(1)).second);
  cust_error::Error err = cache.Put(std::make_shared<CacheBlockT>(*full), base_.At(1));
  EXPECT_TRUE(err == cust_error::CacheEmpty);
  EXPECT_EQ(err.Text(), "#21003 cache not initialized");
  auto after = store.GetBlockInfoByOffset(base_.At(1), nullptr);
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error() == cust_error::CacheEmpty);
}

TEST_P(CacheTest, EntryMarksOnlyTheBlockItHolds) {
  Fill(3);
  CacheT cache(1, &base_.fs(), kRows);
  BlockStoreT store(&base_.fs(), &cache, kRows);
  auto b1 = store.GetBlockInfoByOffset(base_.At(1), nullptr);
  ASSERT_TRUE(b1.ok());
  auto [entry, found] = cache.Get(base_.At(1));
  ASSERT_TRUE(found);
  RowBlockT other;
  EXPECT_FALSE(entry->SetUpdate(&other));
  EXPECT_FALSE((*b1)->NeedUpdate);
  EXPECT_TRUE(entry->SetUpdate(b1->get()));
  EXPECT_TRUE((*b1)->NeedUpdate);

  // Once evicted, the holder learns the cache no longer has its block.
  ASSERT_TRUE(store.GetBlockInfoByOffset(base_.At(2), nullptr).ok());
  EXPECT_FALSE(entry->IsInit());
  EXPECT_FALSE(entry->SetUpdate(b1->get()));
  EXPECT_FALSE((*b1)->NeedUpdate);
}

TEST_P(CacheTest, FreedEntryIsFetchedAgainFromDisk) {
  Fill(1);
  CacheT cache(0, &base_.fs(), kRows);
  BlockStoreT store(&base_.fs(), &cache, kRows);
  auto b = store.GetBlockInfoByOffset(base_.At(1), nullptr);
  ASSERT_TRUE(b.ok());
  (*b)->Max = 1234;
  cache.SetUpdate(base_.At(1));
  cache.Drop(base_.At(1));  // freed elsewhere: nothing written
  auto again = store.GetBlockInfoByOffset(base_.At(1), nullptr);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->get(), b->get());
  EXPECT_EQ((*again)->Max, 1);
  ASSERT_FALSE(cache.Flush());
  EXPECT_EQ(base_.HeaderAt(1).Max, 1);
}

TEST_P(CacheTest, CopyMarkedFreeIsReadAgain) {
  Fill(1);
  CacheT cache(0, &base_.fs(), kRows);
  BlockStoreT store(&base_.fs(), &cache, kRows);
  auto b = store.GetBlockInfoByOffset(base_.At(1), nullptr);
  ASSERT_TRUE(b.ok());
  (*b)->Delete = 1;
  // The slot was reused on disk by another series meanwhile.
  base_.PutBlock(1, MidHeader(12, -1, -1, 50, 50), {50});
  auto again = store.GetBlockInfoByOffset(base_.At(1), nullptr);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->Id, 12);
  EXPECT_EQ(cache.Len(), 1);
  EXPECT_EQ(cache.Get(base_.At(1)).first->Get(), *again);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CacheTest, ::testing::Values(Kind::kMemory, Kind::kFile),
                         testing::KindName);

class CacheWriteFailureTest : public ::testing::Test {
 protected:
  CacheWriteFailureTest() : base_(Kind::kMemory, kRows) {
    for (int i = 1; i <= 4; ++i) base_.PutBlock(i, MidHeader(9, -1, base_.At(i + 1), i, i), {i});
    fs_ = std::make_unique<FaultInjectionFS>(base_.Release());
  }
  ~CacheWriteFailureTest() override { fs_->Remove(); }

  cust_error::Result<RowBlockPtr> Fetch(BlockStoreT& store, int n) {
    return store.GetBlockFullData(base_.At(n), nullptr);
  }
  std::vector<uint8_t> Payload(int n) {
    std::vector<uint8_t> out(kRows * rowSize);
    EXPECT_FALSE(fs_->ReadAt(out, base_.At(n) + blockInfoSize));
    return out;
  }

  TestBase base_;
  std::unique_ptr<FaultInjectionFS> fs_;
};

TEST_F(CacheWriteFailureTest, DirtyBlockThatFailsToWriteStaysAndAnotherLeaves) {
  CacheT cache(2, fs_.get(), kRows);
  BlockStoreT store(fs_.get(), &cache, kRows);
  auto b1 = Fetch(store, 1);
  ASSERT_TRUE(b1.ok());
  (*b1)->Rows[0].Val.fill(0x33);
  cache.SetUpdate(base_.At(1));
  ASSERT_TRUE(Fetch(store, 2).ok());

  fs_->SetPlan(FaultPlan{.write_error_call = 1, .persistent = true});
  ASSERT_TRUE(Fetch(store, 3).ok()) << "the clean block 2 gives up its slot";
  EXPECT_TRUE(cache.WriteFailed());
  EXPECT_TRUE(cache.Get(base_.At(1)).second);
  EXPECT_TRUE((*b1)->NeedUpdate);
  EXPECT_FALSE(cache.Get(base_.At(2)).second);

  // Every slot dirty and unwritable: the fetch fails, nothing is dropped.
  cache.SetUpdate(base_.At(3));
  auto b4 = Fetch(store, 4);
  ASSERT_FALSE(b4.ok());
  EXPECT_TRUE(cust_error::Is(b4.error(), ErrInjectedIo));
  EXPECT_EQ(cache.Offsets(), (std::vector<int64_t>{base_.At(1), base_.At(3)}));

  // The device comes back: the change reaches the disk at close.
  fs_->SetPlan(FaultPlan{});
  ASSERT_FALSE(cache.Flush());
  EXPECT_EQ(Payload(1)[8], 0x33);
}

TEST_F(CacheWriteFailureTest, FailedWriteBackAtCloseIsReported) {
  CacheT cache(0, fs_.get(), kRows);
  BlockStoreT store(fs_.get(), &cache, kRows);
  ASSERT_TRUE(Fetch(store, 1).ok());
  ASSERT_TRUE(Fetch(store, 2).ok());
  cache.SetUpdate(base_.At(1));
  fs_->SetPlan(FaultPlan{.disk_full_after = 0});
  cust_error::Error err = cache.Flush();
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsDiskFull(err)) << err.Text();
  EXPECT_TRUE(cache.WriteFailed());
  EXPECT_EQ(cache.Len(), 0);
}

TEST_F(CacheWriteFailureTest, DetachedStorageCountsAsAFailedWriteBack) {
  CacheT cache(0, fs_.get(), kRows);
  BlockStoreT store(fs_.get(), &cache, kRows);
  ASSERT_TRUE(Fetch(store, 1).ok());
  cache.SetUpdate(base_.At(1));
  cache.DetachStorage();
  cust_error::Error err = cache.Flush();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "invalid base state");
  EXPECT_TRUE(cache.WriteFailed());
}

// Storage whose read at one place (a header, or a whole block) is held, after
// the bytes were read, until the test lets it go: a load in flight that a
// test can overtake.
class HeldReadFS final : public FS {
 public:
  HeldReadFS(FS& base, int64_t held) : base_(base), held_(held) {}

  // Waits until a load is held at the place; false after a few seconds.
  bool WaitHeld() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return holding_; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int PlaceReads() const {
    std::lock_guard<std::mutex> l(mu_);
    return place_reads_;
  }

  cust_error::Error Close() override { return {}; }
  uint64_t Free() override { return base_.Free(); }
  cust_error::Error Init(const BaseInterface& bi) override { return base_.Init(bi); }
  cust_error::Error ReadAt(std::span<uint8_t> buf, int64_t pos, size_t* n = nullptr) override {
    cust_error::Error err = base_.ReadAt(buf, pos, n);
    if (pos != held_) return err;  // a header, or a reader's whole block
    std::unique_lock<std::mutex> l(mu_);
    ++place_reads_;
    if (!released_) {
      holding_ = true;
      cv_.notify_all();
      cv_.wait_for(l, std::chrono::seconds(10), [&] { return released_; });
    }
    return err;
  }
  cust_error::Error Remove() override { return {}; }
  cust_error::Result<int64_t> Seek(int64_t offset, int whence) override {
    return base_.Seek(offset, whence);
  }
  cust_error::Result<int64_t> Stat() override { return base_.Stat(); }
  cust_error::Error Truncate(int64_t size) override { return base_.Truncate(size); }
  cust_error::Error Grow(int64_t size) override { return base_.Grow(size); }
  cust_error::Error WriteAt(std::span<const uint8_t> buf, int64_t pos,
                            size_t* n = nullptr) override {
    return base_.WriteAt(buf, pos, n);
  }
  cust_error::Error Sync() override { return base_.Sync(); }

 private:
  FS& base_;
  const int64_t held_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false;
  bool released_ = false;
  int place_reads_ = 0;
};

// Loads of blocks that are not cached, run without the cache's lock: blocks
// 1..3 on disk, a cache of two. `admitted`: block 1 was missed once before,
// so a reader's load caches it; else a reader's load hands it out uncached.
struct FillRig {
  explicit FillRig(bool admitted = true)
      : base_(Kind::kMemory, kRows),
        fs_(base_.fs(), base_.At(1)),
        cache_(2, &fs_, kRows),
        store_(&fs_, &cache_, kRows) {
    for (int i = 1; i <= 3; ++i) base_.PutBlock(i, MidHeader(9, -1, base_.At(i + 1), i, i), {i});
    if (admitted) {
      EXPECT_FALSE(cache_.Admit(base_.At(1)));
    }
  }

  // A reader's fetch of block 1, held in storage once it has read the header.
  std::future<cust_error::Result<RowBlockPtr>> HeldFetch() {
    auto f = std::async(std::launch::async,
                        [this] { return store_.GetBlockInfoForRead(base_.At(1), nullptr); });
    EXPECT_TRUE(fs_.WaitHeld());
    return f;
  }

  TestBase base_;
  HeldReadFS fs_;
  CacheT cache_;
  BlockStoreT store_;
};

class CacheFillTest : public ::testing::Test, public FillRig {};

TEST_F(CacheFillTest, LoadOfAnotherPlaceDoesNotWait) {
  auto held = HeldFetch();
  auto other = std::async(std::launch::async,
                          [this] { return store_.GetBlockFullData(base_.At(2), nullptr); });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the load of block 2 waited for the storage read of block 1";
  auto b2 = other.get();
  ASSERT_TRUE(b2.ok()) << b2.error().Text();
  EXPECT_EQ((*b2)->Rows[0].Time, 2);
  fs_.Release();
  auto b1 = held.get();
  ASSERT_TRUE(b1.ok());
  EXPECT_EQ((*b1)->Min, 1);
  EXPECT_EQ(cache_.Len(), 2);
}

TEST_F(CacheFillTest, TwoReadersOfOnePlaceReadItOnce) {
  auto first = HeldFetch();
  auto second = std::async(std::launch::async,
                           [this] { return store_.GetBlockInfoForRead(base_.At(1), nullptr); });
  // The second waits for the first's load rather than reading too.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  fs_.Release();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(fs_.PlaceReads(), 1);
  EXPECT_EQ(cache_.Get(base_.At(1)).first->Get(), *a);
}

TEST_F(CacheFillTest, PlaceChangedDuringTheLoadIsReadAgain) {
  // Each change reaches the disk while the load of block 1 holds its old header.
  struct Case {
    const char* name;
    std::function<void(FillRig&)> change;
    int64_t want_max, want_next;
  };
  const Case cases[] = {
      {"whole block written",
       [](FillRig& t) {
         RowBlockT b;
         b.SetHeader(MidHeader(9, -1, t.base_.At(2), 1, 7), kRows);
         b.BlockOffset = t.base_.At(1);
         b.Offset = 1;
         b.Rows.resize(kRows);
         b.Rows[0].Time = 1;
         b.IsFull = true;
         ASSERT_FALSE(t.store_.WriteBlock(b));
       },
       7, 2},
      {"header written",
       [](FillRig& t) {
         RowBlockT b;
         b.SetHeader(MidHeader(9, -1, t.base_.At(2), 1, 8), kRows);
         b.Offset = 1;
         b.BlockOffset = t.base_.At(1);
         ASSERT_FALSE(t.store_.WriteBlockInfo(b));
       },
       8, 2},
      {"next link patched",
       [](FillRig& t) { ASSERT_FALSE(t.store_.WriteNextLink(t.base_.At(1), t.base_.At(3))); }, 1,
       3},
      {"placed anew behind the cache",
       [](FillRig& t) {
         t.base_.PutBlock(1, MidHeader(9, -1, t.base_.At(2), 1, 9), {1});
         t.cache_.Drop(t.base_.At(1));
       },
       9, 2},
      {"changed copy written back on eviction",
       [](FillRig& t) {
         auto copy = std::make_shared<RowBlockT>();
         copy->SetHeader(MidHeader(9, -1, t.base_.At(2), 1, 6), kRows);
         copy->Offset = 1;
         copy->BlockOffset = t.base_.At(1);
         copy->NeedUpdate = true;
         ASSERT_FALSE(t.cache_.Put(std::make_shared<CacheBlockT>(copy), t.base_.At(1)));
         ASSERT_TRUE(t.store_.GetBlockInfoByOffset(t.base_.At(2), nullptr).ok());
         ASSERT_TRUE(t.store_.GetBlockInfoByOffset(t.base_.At(3), nullptr).ok());
         ASSERT_FALSE(t.cache_.Get(t.base_.At(1)).second) << "evicted";
       },
       6, 2},
  };
  for (bool admitted : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (admitted ? ", cached" : ", handed out uncached"));
      FillRig t(admitted);
      auto held = t.HeldFetch();
      c.change(t);
      t.fs_.Release();
      auto b = held.get();
      ASSERT_TRUE(b.ok()) << b.error().Text();
      EXPECT_EQ((*b)->Max, c.want_max);
      EXPECT_EQ((*b)->NextBlock, t.base_.At(c.want_next));
      EXPECT_EQ(t.fs_.PlaceReads(), 2) << "read again after the change";
      auto cached = t.cache_.Get(t.base_.At(1));
      ASSERT_EQ(cached.second, admitted);
      if (admitted) {
        EXPECT_EQ(cached.first->Get()->Max, c.want_max);
      }
    }
  }
}

TEST(CacheFillAdmission, ChangedCopyCachedBeforeTheLoadIsWrittenBackThenReadAgain) {
  // A changed copy that the reader passed over (marked free) is cached at the
  // place: the load must not hand out the older disk header instead, whether
  // or not it would cache what it read.
  for (bool admitted : {true, false}) {
    SCOPED_TRACE(admitted ? "cached" : "first miss");
    FillRig t(admitted);
    auto copy = std::make_shared<RowBlockT>();
    copy->SetHeader(MidHeader(9, -1, t.base_.At(2), 1, 5), kRows);
    copy->Offset = 1;
    copy->BlockOffset = t.base_.At(1);
    copy->Delete = 1;
    copy->NeedUpdate = true;
    ASSERT_FALSE(t.cache_.Put(std::make_shared<CacheBlockT>(copy), t.base_.At(1)));
    t.fs_.Release();
    auto b = t.store_.GetBlockInfoForRead(t.base_.At(1), nullptr);
    ASSERT_TRUE(b.ok()) << b.error().Text();
    EXPECT_EQ((*b)->Max, 5);
    EXPECT_EQ((*b)->Delete, 1);
    EXPECT_EQ(t.base_.HeaderAt(1).Max, 5);
    EXPECT_FALSE(copy->NeedUpdate);
  }
}

TEST(CacheFillAdmission, ReaderCachesABlockOnItsSecondMissAndAWalkLeavesTheCacheAlone) {
  FillRig t(false);
  t.fs_.Release();
  auto read = [&](int n) {
    auto b = t.store_.GetBlockInfoForRead(t.base_.At(n), nullptr);
    EXPECT_TRUE(b.ok()) << b.error().Text();
    return b.ok() ? *b : nullptr;
  };
  // Block 1: read once, handed out uncached; read again, cached; then a hit.
  ASSERT_TRUE(read(1));
  EXPECT_FALSE(t.cache_.Get(t.base_.At(1)).second);
  RowBlockPtr second = read(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(t.cache_.Get(t.base_.At(1)).first->Get(), second);
  EXPECT_EQ(read(1), second);
  EXPECT_EQ(t.fs_.PlaceReads(), 2);
  // A walk over blocks 2 and 3, each read once, pushes nothing out of a
  // cache of two.
  ASSERT_TRUE(read(2));
  ASSERT_TRUE(read(3));
  EXPECT_EQ(t.cache_.Len(), 1);
  EXPECT_EQ(t.cache_.Get(t.base_.At(1)).first->Get(), second);
  // The write path caches on the first miss: it changes the cached object.
  auto w = t.store_.GetBlockInfoByOffset(t.base_.At(2), nullptr);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(t.cache_.Get(t.base_.At(2)).first->Get(), *w);
}

}  // namespace
}  // namespace core
