// Freeing blocks, cutting them out of chains, dropping a series' oldest block,
// inserting blocks into chains, and the recycling of blocks in a full base,
// all through the block set of an open engine instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base_fs/fs.h"
#include "core/engine/blocks.h"
#include "core/engine/engine_fixture_for_test.h"
#include "core/engine/gated_fs_for_test.h"
#include "core/engine/series_ops.h"
#include "core/engine/sorvik.h"
#include "core/series/series.h"
#include "foundation/cust_error/errors.h"

namespace core {
namespace {

using cust_error::Error;
using testing::CheckInvariants;
using testing::EngineFixture;
using testing::EngineOptions;

constexpr int64_t kRowType = 6;
constexpr int64_t kBlobType = 19;

// A volume that is full beyond `cap` bytes: writes in place go through,
// growth fails with the disk-full error and writes nothing. -1: no limit.
SorvikOptions WithVolume(std::atomic<int64_t>* cap) {
  return testing::WithWriteGate([cap](const BaseInterface&) {
    return [cap](int64_t pos, size_t size) -> Error {
      const int64_t limit = cap->load();
      if (limit >= 0 && pos + static_cast<int64_t>(size) > limit) {
        return Error::Plain("write: no space left on device", ErrDiskFull);
      }
      return {};
    };
  });
}

// Creates a series the way a client does when the catalogue can record it;
// until then it is known in memory only and given its first block.
void MakeSeries(EngineFixture& f, int64_t id, int64_t type) {
  Error err = f.AddSeries(id, type);
  if (!err) return;
  ASSERT_NE(err.Text().find("not built yet"), std::string::npos) << err.Text();
  auto s = std::make_shared<SeriesT>();
  s->Id = id;
  s->Name = "s" + std::to_string(id);
  s->Type = type;
  s->Class = ValidSeriesType(type).second;
  f.db()->Series().SetSeries(s);
  std::lock_guard<std::mutex> l(f.blocks().blockDBMutex());
  auto b = f.blocks().AddNewBlockIndex(id, true);
  ASSERT_TRUE(b.ok()) << b.error().Text();
}

// Appends rows at times t0, t0+1, ... as the row writer does: into the write
// block, rolling it over when full, with the index following.
void AddRows(EngineFixture& f, int64_t id, int64_t t0, int64_t n) {
  BlocksT& bl = f.blocks();
  std::lock_guard<std::mutex> l(bl.blockDBMutex());
  for (int64_t i = 0; i < n; ++i) {
    auto r = bl.GetLastBlockById(id, true);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    RowBlockT& w = **r;
    const int64_t t = t0 + i;
    RowT& row = w.Rows[static_cast<size_t>(w.Offset)];
    row.Time = t;
    row.Val.fill(static_cast<uint8_t>(t));
    if (w.Offset == 0) w.Min = t;
    w.Max = t;
    ++w.Offset;
    w.NeedUpdate = true;
    auto m = bl.mapIndex().Load(id);
    ASSERT_TRUE(m);
    std::lock_guard<std::mutex> ml(m->mutex());
    m->AddRowCount(1);
    if (t < m->Min()) m->SetMin(t);
    if (t > m->Max()) m->SetMax(t);
    BlockSubIndexT& last = m->MutableSubIndex().back();
    last.Min = std::min(last.Min, t);
    last.Max = std::max(last.Max, t);
  }
}

// Writes one blob record of `len` value bytes after the newest one, part by
// part through the write block, as the blob writer does. Returns its head.
int64_t AddRecord(EngineFixture& f, int64_t id, int64_t t, int64_t len) {
  BlocksT& bl = f.blocks();
  std::lock_guard<std::mutex> l(bl.blockDBMutex());
  RowBlockPtr w = bl.operateBlocks().Load(id);
  EXPECT_TRUE(w);
  if (!w) return 0;
  const auto total = static_cast<uint32_t>(4 + len);
  const int64_t part = bl.BlockDataSize() * rowSize;
  const int64_t n = (total + part - 1) / part;
  std::vector<uint8_t> bytes(total, static_cast<uint8_t>(t));
  RowBlockT head;
  for (int64_t i = 1; i <= n; ++i) {
    w->Offset = PackBlobOffset(total, static_cast<uint32_t>(i));
    w->Min = t;
    w->Max = i == 1 ? kNoBlock : head.BlockOffset;
    const int64_t from = (i - 1) * part;
    const int64_t to = std::min<int64_t>(total, i * part);
    w->Blob.assign(bytes.begin() + from, bytes.begin() + to);
    w->IsFull = true;
    w->NeedUpdate = true;
    if (i == 1) {
      head.Id = id;
      head.Class = kClassBlob;
      head.BlockOffset = w->BlockOffset;
      head.Offset = w->Offset;
      head.Min = t;
    }
    auto r = bl.GetLastBlockById(id, i == n);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    if (!r.ok()) return 0;
    w = *r;
  }
  EXPECT_FALSE(bl.maint()->UpdateBlobIndex(head, n - 1, 1));
  return head.BlockOffset;
}

// The series' chain from its index's S, bounded.
std::vector<int64_t> Chain(EngineFixture& f, int64_t id) {
  std::vector<int64_t> out;
  auto m = f.db()->GetBlockIndex(id).first;
  if (!m) return out;
  for (int64_t at = m->S(); at != kNoBlock && out.size() < 1000;) {
    out.push_back(at);
    auto b = f.blocks().GetBlockInfoByOffset(at, id);
    EXPECT_TRUE(b.ok()) << b.error().Text();
    if (!b.ok()) break;
    at = (*b)->NextBlock;
  }
  return out;
}

RowBlockPtr Block(EngineFixture& f, int64_t id, int64_t at) {
  auto b = f.blocks().GetBlockInfoByOffset(at, id);
  EXPECT_TRUE(b.ok()) << b.error().Text();
  return b.ok() ? *b : nullptr;
}

using testing::HeaderOnDisk;

int64_t DataSize(EngineFixture& f) { return *f.blocks().fs()->Stat(); }

std::vector<int64_t> FreeList(EngineFixture& f) { return f.blocks().DeleteBlocks().LiveForTest(); }

std::vector<int64_t> Without(std::vector<int64_t> v, int64_t x) {
  v.erase(std::remove(v.begin(), v.end(), x), v.end());
  return v;
}

// The block set's operations, under the block-file lock as their callers hold it.
cust_error::Result<int64_t> Cut(EngineFixture& f, RowBlockT& b, bool force) {
  std::lock_guard<std::mutex> l(f.blocks().blockDBMutex());
  return f.blocks().DelSelectBlock(b, force);
}

Error DropFirst(EngineFixture& f, RowBlockT& b, BlockIndexT& m) {
  std::lock_guard<std::mutex> l(f.blocks().blockDBMutex());
  return f.blocks().DelLastBlock(b, m);
}

Error Insert(EngineFixture& f, RowBlockT& b, int64_t id) {
  std::lock_guard<std::mutex> l(f.blocks().blockDBMutex());
  return f.blocks().InsertBlock(b, id);
}

// Chains, counts and the free list survive a clean close (the catalogue
// must record the series for that).
void ReopenAndCheck(EngineFixture& f, const std::vector<int64_t>& ids) {
  std::map<int64_t, std::vector<int64_t>> chains;
  std::map<int64_t, int64_t> rows;
  for (int64_t id : ids) {
    chains[id] = Chain(f, id);
    rows[id] = f.db()->GetBlockIndex(id).first->RowCount();
  }
  const std::vector<int64_t> free = FreeList(f);
  f.Reopen();
  ASSERT_TRUE(f.db());
  EXPECT_EQ(FreeList(f), free);
  for (int64_t id : ids) {
    SCOPED_TRACE("series " + std::to_string(id) + " after reopen");
    auto m = f.db()->GetBlockIndex(id).first;
    ASSERT_TRUE(m) << "series lost at reopen";
    EXPECT_EQ(Chain(f, id), chains[id]);
    EXPECT_EQ(m->RowCount(), rows[id]);
  }
  CheckInvariants(*f.db());
}

// ---- DelSelectBlock and MarkAsDelBlock on row chains ----

TEST(BlockFreeCut, RefusalsWithoutForceAndCutsWithForce) {
  struct Case {
    const char* name;
    int64_t full_blocks;  // before the write block
    size_t victim;        // position in the chain
    bool force;
    const cust_error::ErrorEntry* refused;
  };
  const Case cases[] = {
      {"only block kept", 0, 0, false, &cust_error::IndexDelSingleBlock},
      {"last block kept", 2, 2, false, &cust_error::IndexDelLastBlock},
      {"only block forced", 0, 0, true, nullptr},
      {"last block forced", 2, 2, true, nullptr},
      {"first block", 2, 0, false, nullptr},
      {"middle block", 2, 1, false, nullptr},
      {"middle block forced", 3, 1, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f;
    f.MustOpen();
    constexpr int64_t id = 101;
    MakeSeries(f, id, kRowType);
    AddRows(f, id, 1000, c.full_blocks * 4 + 2);
    const std::vector<int64_t> chain = Chain(f, id);
    ASSERT_EQ(chain.size(), static_cast<size_t>(c.full_blocks + 1));
    auto m = f.db()->GetBlockIndex(id).first;
    const int64_t rows = m->RowCount();
    const int64_t victim = chain[c.victim];
    RowBlockPtr b = Block(f, id, victim);
    const int64_t victim_rows = b->Offset;

    auto r = Cut(f, *b, c.force);
    if (c.refused != nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error() == *c.refused) << r.error().Text();
      EXPECT_EQ(Chain(f, id), chain);
      EXPECT_EQ(m->RowCount(), rows);
      EXPECT_EQ(m->Count(), static_cast<int64_t>(chain.size()));
      EXPECT_TRUE(FreeList(f).empty());
      CheckInvariants(*f.db());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, kNoBlock);
    EXPECT_EQ(Chain(f, id), Without(chain, victim));
    EXPECT_EQ(m->RowCount(), rows - victim_rows);
    EXPECT_EQ(FreeList(f), std::vector<int64_t>{victim});
    const BlockInfoT freed = HeaderOnDisk(f, victim);
    EXPECT_EQ(freed.Delete, 1);
    EXPECT_EQ(freed.NextBlock, kNoBlock);
    EXPECT_EQ(freed.PreviewBlock, kNoBlock);
    CheckInvariants(*f.db());
    // The series goes on taking rows behind what is left of it.
    AddRows(f, id, 5000, 6);
    CheckInvariants(*f.db());
    ReopenAndCheck(f, {id});
  }
}

TEST(BlockFreeCut, FreedBlockIsTheNextPlaceHandedOut) {
  EngineFixture f;
  f.MustOpen();
  constexpr int64_t id = 102;
  MakeSeries(f, id, kRowType);
  AddRows(f, id, 0, 4 * 3 + 4);  // three blocks and a full write block
  const std::vector<int64_t> chain = Chain(f, id);
  ASSERT_EQ(chain.size(), 4u);
  {
    auto r = Cut(f, *Block(f, id, chain[1]), false);
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  const int64_t size = DataSize(f);
  AddRows(f, id, 100, 1);  // rolls the write block over
  const std::vector<int64_t> now = Chain(f, id);
  ASSERT_EQ(now.size(), 4u);
  EXPECT_EQ(now.back(), chain[1]) << "a freed block goes before growth";
  EXPECT_EQ(DataSize(f), size);
  EXPECT_TRUE(FreeList(f).empty());
  const BlockInfoT reused = HeaderOnDisk(f, chain[1]);
  EXPECT_EQ(reused.Delete, 0);
  EXPECT_EQ(reused.PreviewBlock, chain[3]);
  CheckInvariants(*f.db());
  ReopenAndCheck(f, {id});
}

// Neighbours cached before the cut see the new links, as the disk does; the
// index-item cache forgets the cut block and its predecessor.
TEST(BlockFreeCut, RowNeighboursInStepEverywhere) {
  EngineFixture f;
  f.MustOpen();
  constexpr int64_t id = 103;
  MakeSeries(f, id, kRowType);
  AddRows(f, id, 0, 4 * 2 + 1);
  const std::vector<int64_t> chain = Chain(f, id);  // A B W
  ASSERT_EQ(chain.size(), 3u);
  RowBlockPtr a = Block(f, id, chain[0]);
  RowBlockPtr w = f.blocks().operateBlocks().Load(id);
  ASSERT_EQ(w->BlockOffset, chain[2]);
  f.blocks().mapIndexCache().Put(chain[0], IndexItemT{id, chain[0], chain[1], 0, 3});
  f.blocks().mapIndexCache().Put(chain[1], IndexItemT{id, chain[1], chain[2], 4, 7});
  {
    auto r = Cut(f, *Block(f, id, chain[1]), false);
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  EXPECT_EQ(a->NextBlock, chain[2]);
  EXPECT_EQ(Block(f, id, chain[0])->NextBlock, chain[2]);
  EXPECT_EQ(HeaderOnDisk(f, chain[0]).NextBlock, chain[2]);
  EXPECT_EQ(w->PreviewBlock, chain[0]);
  EXPECT_EQ(HeaderOnDisk(f, chain[2]).PreviewBlock, chain[0]);
  EXPECT_FALSE(f.blocks().mapIndexCache().Get(chain[0]).has_value());
  EXPECT_FALSE(f.blocks().mapIndexCache().Get(chain[1]).has_value());
  CheckInvariants(*f.db());
  ReopenAndCheck(f, {id});
}

// ---- blob records ----

// R1 (2 parts), R2 (1 part), R3 (2 parts) and the empty write block, with
// every header cached before the cuts.
struct BlobChain {
  int64_t r1, r1b, r2, r3, r3b, w;
};

BlobChain MakeBlobChain(EngineFixture& f, int64_t id) {
  MakeSeries(f, id, kBlobType);
  BlobChain c{};
  c.r1 = AddRecord(f, id, 10, 100);
  c.r2 = AddRecord(f, id, 20, 10);
  c.r3 = AddRecord(f, id, 30, 120);
  const std::vector<int64_t> chain = Chain(f, id);
  EXPECT_EQ(chain.size(), 6u);
  if (chain.size() != 6u) return c;
  EXPECT_EQ(chain[0], c.r1);
  EXPECT_EQ(chain[2], c.r2);
  EXPECT_EQ(chain[3], c.r3);
  c.r1b = chain[1];
  c.r3b = chain[4];
  c.w = chain[5];
  return c;
}

TEST(BlockFreeBlob, CutsKeepCachedCopiesWriteBlockAndDiskInStep) {
  EngineFixture f;
  f.MustOpen();
  constexpr int64_t id = 201;
  const BlobChain c = MakeBlobChain(f, id);
  ASSERT_NE(c.w, 0);
  CheckInvariants(*f.db());
  RowBlockPtr r1 = Block(f, id, c.r1), r1b = Block(f, id, c.r1b), r3 = Block(f, id, c.r3);
  RowBlockPtr w = f.blocks().operateBlocks().Load(id);
  ASSERT_EQ(w->BlockOffset, c.w);
  auto m = f.db()->GetBlockIndex(id).first;

  // A middle record: the previous record's head and last part name R3.
  auto r = Cut(f, *Block(f, id, c.r2), false);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, c.r3);
  EXPECT_EQ(r1->Max, c.r3);
  EXPECT_EQ(HeaderOnDisk(f, c.r1).Max, c.r3);
  EXPECT_EQ(r1b->NextBlock, c.r3);
  EXPECT_EQ(HeaderOnDisk(f, c.r1b).NextBlock, c.r3);
  EXPECT_EQ(r3->PreviewBlock, c.r1b);
  EXPECT_EQ(HeaderOnDisk(f, c.r3).PreviewBlock, c.r1b);
  EXPECT_EQ(m->RowCount(), 2);
  EXPECT_EQ(FreeList(f), (std::vector<int64_t>{c.r2}));
  CheckInvariants(*f.db());

  // The newest record, reached through a later part: the empty write block
  // now follows R1.
  r = Cut(f, *Block(f, id, c.r3b), false);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, c.w);
  EXPECT_EQ(f.blocks().operateBlocks().Load(id), w);
  EXPECT_EQ(w->PreviewBlock, c.r1b);
  EXPECT_EQ(HeaderOnDisk(f, c.w).PreviewBlock, c.r1b);
  EXPECT_EQ(r1->Max, c.w);
  EXPECT_EQ(HeaderOnDisk(f, c.r1).Max, c.w);
  EXPECT_EQ(HeaderOnDisk(f, c.r1b).NextBlock, c.w);
  EXPECT_EQ(m->E(), c.r1);
  EXPECT_EQ(m->Max(), 10);
  EXPECT_EQ(FreeList(f), (std::vector<int64_t>{c.r2, c.r3, c.r3b}));
  CheckInvariants(*f.db());

  // The only record: kept without force, cut with it.
  r = Cut(f, *Block(f, id, c.r1), false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error() == cust_error::IndexDelSingleBlock) << r.error().Text();
  r = Cut(f, *Block(f, id, c.r1), true);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, c.w);
  EXPECT_EQ(w->PreviewBlock, kNoBlock);
  EXPECT_EQ(HeaderOnDisk(f, c.w).PreviewBlock, kNoBlock);
  EXPECT_EQ(m->S(), c.w);
  EXPECT_EQ(m->E(), c.w);
  EXPECT_EQ(m->Count(), 1);
  EXPECT_EQ(m->RowCount(), 0);
  CheckInvariants(*f.db());

  AddRecord(f, id, 40, 90);
  CheckInvariants(*f.db());
  ReopenAndCheck(f, {id});
}

TEST(BlockFreeLast, BlobRecordGoesWithAllItsParts) {
  EngineFixture f;
  f.MustOpen();
  constexpr int64_t id = 202;
  MakeSeries(f, id, kBlobType);
  const int64_t r1 = AddRecord(f, id, 10, 180);  // three parts
  const int64_t r2 = AddRecord(f, id, 20, 10);
  const std::vector<int64_t> chain = Chain(f, id);
  ASSERT_EQ(chain.size(), 5u);
  RowBlockPtr n = Block(f, id, r2);
  auto m = f.db()->GetBlockIndex(id).first;
  f.blocks().cacheFirstBlock().Store(id, {10, 10, r1});
  ASSERT_FALSE(DropFirst(f, *Block(f, id, r1), *m));
  EXPECT_EQ(FreeList(f), (std::vector<int64_t>{chain[0], chain[1], chain[2]}));
  EXPECT_EQ(m->S(), r2);
  EXPECT_EQ(m->Min(), 20);
  EXPECT_EQ(m->RowCount(), 1);
  EXPECT_EQ(m->Count(), 2);
  EXPECT_EQ(m->SubIndex().front().S, r2);
  EXPECT_EQ(m->SubIndex().front().Count, 2);
  EXPECT_EQ(n->PreviewBlock, kNoBlock);
  EXPECT_EQ(HeaderOnDisk(f, r2).PreviewBlock, kNoBlock);
  EXPECT_FALSE(f.blocks().cacheFirstBlock().Lookup(id).has_value());
  CheckInvariants(*f.db());

  Error err = DropFirst(f, *Block(f, id, r2), *m);
  EXPECT_EQ(err.Text(), "cannot delete a single block");
  EXPECT_EQ(m->Count(), 2);
  ReopenAndCheck(f, {id});
}

// ---- DelLastBlock on row chains ----

TEST(BlockFreeLast, DropsOldestBlockAndForgetsTheCachedFirstBlock) {
  EngineFixture f;
  f.MustOpen();
  constexpr int64_t id = 301;
  MakeSeries(f, id, kRowType);
  AddRows(f, id, 0, 4 * 3 + 1);
  const std::vector<int64_t> chain = Chain(f, id);  // A B C W
  ASSERT_EQ(chain.size(), 4u);
  RowBlockPtr next = Block(f, id, chain[1]);
  auto m = f.db()->GetBlockIndex(id).first;
  f.blocks().cacheFirstBlock().Store(id, {0, 3, chain[0]});
  ASSERT_FALSE(DropFirst(f, *Block(f, id, chain[0]), *m));
  EXPECT_EQ(Chain(f, id), Without(chain, chain[0]));
  EXPECT_EQ(m->S(), chain[1]);
  EXPECT_EQ(m->Min(), 4);
  EXPECT_EQ(m->RowCount(), 9);
  EXPECT_EQ(m->Count(), 3);
  EXPECT_EQ(m->SubIndex().front().S, chain[1]);
  EXPECT_EQ(m->SubIndex().front().Min, 4);
  EXPECT_EQ(next->PreviewBlock, kNoBlock);
  EXPECT_EQ(HeaderOnDisk(f, chain[1]).PreviewBlock, kNoBlock);
  EXPECT_EQ(FreeList(f), std::vector<int64_t>{chain[0]});
  EXPECT_EQ(HeaderOnDisk(f, chain[0]).Delete, 1);
  EXPECT_FALSE(f.blocks().cacheFirstBlock().Lookup(id).has_value());
  CheckInvariants(*f.db());
  ReopenAndCheck(f, {id});
}

TEST(BlockFreeLast, Refusals) {
  EngineFixture f;
  f.MustOpen();
  MakeSeries(f, 302, kRowType);
  AddRows(f, 302, 0, 4 * 2 + 1);
  MakeSeries(f, 303, kRowType);  // one block only
  AddRows(f, 303, 0, 2);
  const std::vector<int64_t> chain = Chain(f, 302);
  ASSERT_EQ(chain.size(), 3u);
  auto m = f.db()->GetBlockIndex(302).first;
  auto single = f.db()->GetBlockIndex(303).first;
  // A first block that claims to end the chain.
  RowBlockT lone;
  lone.SetHeader(Block(f, 302, chain[0])->Header(), 4);
  lone.BlockOffset = chain[0];
  lone.NextBlock = kNoBlock;

  struct Case {
    const char* name;
    RowBlockT* b;
    BlockIndexT* m;
    const char* text;
  };
  RowBlockPtr second = Block(f, 302, chain[1]);
  RowBlockPtr only = Block(f, 303, Chain(f, 303)[0]);
  const Case cases[] = {
      {"not the first block", second.get(), m.get(), "cannot delete not last block"},
      {"single block", only.get(), single.get(), "cannot delete a single block"},
      {"first block without a next", &lone, m.get(), "cannot delete a last block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = DropFirst(f, *c.b, *c.m);
    EXPECT_EQ(err.Text(), c.text);
  }
  EXPECT_EQ(Chain(f, 302), chain);
  EXPECT_EQ(m->Count(), 3);
  EXPECT_EQ(single->Count(), 1);
  EXPECT_TRUE(FreeList(f).empty());
  CheckInvariants(*f.db());
}

TEST(BlockFreeLast, RangeCountingOnlyTheBlockIsRemoved) {
  SorvikOptions so;
  so.index.index_block_size = 3;
  EngineFixture f({}, so);
  f.MustOpen();
  constexpr int64_t id = 304;
  MakeSeries(f, id, kRowType);
  AddRows(f, id, 0, 4 * 6 + 1);
  const std::vector<int64_t> chain = Chain(f, id);  // [A B C] [D E F] [W]
  ASSERT_EQ(chain.size(), 7u);
  auto m = f.db()->GetBlockIndex(id).first;
  ASSERT_EQ(m->SubIndex().size(), 3u);

  for (size_t i = 0; i < 2; ++i) {
    ASSERT_FALSE(DropFirst(f, *Block(f, id, chain[i]), *m));
    ASSERT_EQ(m->SubIndex().size(), 3u);
    EXPECT_EQ(m->SubIndex()[0].Count, static_cast<int64_t>(2 - i));
    EXPECT_EQ(m->SubIndex()[0].S, chain[i + 1]);
    EXPECT_EQ(m->SubIndex()[0].Min, static_cast<int64_t>(4 * (i + 1)));
    CheckInvariants(*f.db());
  }
  ASSERT_FALSE(DropFirst(f, *Block(f, id, chain[2]), *m));
  ASSERT_EQ(m->SubIndex().size(), 2u);
  EXPECT_EQ(m->SubIndex()[0].Count, 3);
  EXPECT_EQ(m->SubIndex()[0].S, chain[3]);
  EXPECT_EQ(m->SubIndex()[1].Count, 1);
  EXPECT_EQ(m->Min(), 12);
  EXPECT_EQ(m->Count(), 4);
  CheckInvariants(*f.db());
  ReopenAndCheck(f, {id});
}

// ---- damaged chains: fail, change nothing, never loop ----

TEST(BlockFreeDamage, CyclesAndForeignPartsFailCorrupted) {
  struct Case {
    const char* name;
    bool blob;
    // Damages the cached copies of the series' first record or block.
    void (*damage)(EngineFixture&, int64_t id, const std::vector<int64_t>& chain);
  };
  const Case cases[] = {
      {"part links back to the head", true,
       [](EngineFixture& f, int64_t id, const std::vector<int64_t>& c) {
         Block(f, id, c[1])->NextBlock = c[0];
       }},
      {"last part links back to the head", true,
       [](EngineFixture& f, int64_t id, const std::vector<int64_t>& c) {
         Block(f, id, c[2])->NextBlock = c[0];
       }},
      {"part names another head", true,
       [](EngineFixture& f, int64_t id, const std::vector<int64_t>& c) {
         Block(f, id, c[2])->Max = c[3];
       }},
      {"record longer than the data space", true,
       [](EngineFixture& f, int64_t id, const std::vector<int64_t>& c) {
         Block(f, id, c[0])->Offset = PackBlobOffset(0xfffffff0u, 1);
       }},
      {"row block links to itself", false,
       [](EngineFixture& f, int64_t id, const std::vector<int64_t>& c) {
         Block(f, id, c[0])->NextBlock = c[0];
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f;
    f.MustOpen();
    constexpr int64_t id = 401;
    if (c.blob) {
      MakeSeries(f, id, kBlobType);
      AddRecord(f, id, 10, 180);  // three parts
      AddRecord(f, id, 20, 10);
    } else {
      MakeSeries(f, id, kRowType);
      AddRows(f, id, 0, 9);
    }
    const std::vector<int64_t> chain = Chain(f, id);
    auto m = f.db()->GetBlockIndex(id).first;
    const int64_t count = m->Count(), rows = m->RowCount(), s = m->S();
    c.damage(f, id, chain);
    for (bool force : {false, true}) {
      auto r = Cut(f, *Block(f, id, chain[0]), force);
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(cust_error::Is(r.error(), cust_error::BaseCorrupted)) << r.error().Text();
    }
    Error err = DropFirst(f, *Block(f, id, chain[0]), *m);
    EXPECT_TRUE(cust_error::Is(err, cust_error::BaseCorrupted)) << err.Text();
    EXPECT_EQ(m->Count(), count);
    EXPECT_EQ(m->RowCount(), rows);
    EXPECT_EQ(m->S(), s);
    EXPECT_TRUE(FreeList(f).empty());
  }
}

// ---- InsertBlock ----

TEST(BlockFreeInsert, NewBlockIsLinkedFromBothNeighbours) {
  struct Case {
    const char* name;
    size_t after;  // chain position of the predecessor; npos: in front
    int64_t t0;
  };
  constexpr size_t kFront = static_cast<size_t>(-1);
  const Case cases[] = {
      {"in front of the chain", kFront, 10},
      {"between two blocks", 0, 150},
      {"before the write block", 1, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f;
    f.MustOpen();
    constexpr int64_t id = 501;
    MakeSeries(f, id, kRowType);
    AddRows(f, id, 100, 4);
    AddRows(f, id, 200, 4);
    AddRows(f, id, 300, 1);
    const std::vector<int64_t> chain = Chain(f, id);  // A B W
    ASSERT_EQ(chain.size(), 3u);
    const int64_t prev = c.after == kFront ? kNoBlock : chain[c.after];
    const int64_t next = chain[c.after == kFront ? 0 : c.after + 1];
    // Neighbours held in memory before the insert must see it too.
    RowBlockPtr p = prev == kNoBlock ? nullptr : Block(f, id, prev);
    RowBlockPtr n = Block(f, id, next);

    RowBlockPtr x = f.blocks().NewBlock(id, kClassRows);
    for (int64_t i = 0; i < 4; ++i) x->Rows[static_cast<size_t>(i)].Time = c.t0 + i;
    x->Offset = 4;
    x->Min = c.t0;
    x->Max = c.t0 + 3;
    x->PreviewBlock = prev;
    x->NextBlock = next;
    x->BlockOffset = 0;
    const int64_t size = DataSize(f);
    ASSERT_FALSE(Insert(f, *x, id));
    const int64_t at = x->BlockOffset;
    EXPECT_EQ(at, size);
    EXPECT_EQ(n->PreviewBlock, at);
    EXPECT_EQ(HeaderOnDisk(f, next).PreviewBlock, at);
    if (p) {
      EXPECT_EQ(p->NextBlock, at);
      EXPECT_EQ(HeaderOnDisk(f, prev).NextBlock, at);
    }
    // The index is the caller's to update.
    auto m = f.db()->GetBlockIndex(id).first;
    {
      std::lock_guard<std::mutex> ml(m->mutex());
      m->AddCount(1);
      m->AddRowCount(4);
      BlockSubIndexT& r = m->MutableSubIndex().front();
      ++r.Count;
      if (prev == kNoBlock) {
        m->SetS(at);
        m->SetMin(c.t0);
        r.S = at;
        r.Min = c.t0;
      }
    }
    std::vector<int64_t> want = chain;
    want.insert(want.begin() + static_cast<ptrdiff_t>(c.after + 1), at);
    EXPECT_EQ(Chain(f, id), want);
    CheckInvariants(*f.db());
  }
}

TEST(BlockFreeInsert, ZeroLinkIsRefusedBeforeAnythingIsWritten) {
  EngineFixture f;
  f.MustOpen();
  constexpr int64_t id = 502;
  MakeSeries(f, id, kRowType);
  AddRows(f, id, 0, 5);
  for (bool zero_next : {false, true}) {
    RowBlockPtr x = f.blocks().NewBlock(id, kClassRows);
    x->PreviewBlock = zero_next ? kNoBlock : 0;
    x->NextBlock = zero_next ? 0 : kNoBlock;
    x->BlockOffset = 0;
    const int64_t size = DataSize(f);
    EXPECT_TRUE(Insert(f, *x, id) == cust_error::CoreInvalidDataPointer);
    EXPECT_EQ(DataSize(f), size);
  }
  CheckInvariants(*f.db());
}

// ---- recycling in a full base ----

// Series 601 of four full blocks and a write block, 602 of one full block,
// and a maximum size below which not one more block fits. Returns the size.
int64_t FillWithTwoSeries(EngineFixture& f) {
  MakeSeries(f, 601, kRowType);
  AddRows(f, 601, 0, 4 * 4 + 1);
  MakeSeries(f, 602, kRowType);
  AddRows(f, 602, 1000, 4);
  const int64_t size = DataSize(f);
  f.blocks().SetMaxSize(size + f.blocks().BlockSize());
  return size;
}

TEST(BlockFreeRecycle, FullBaseCutsTheOldestSeriesFirstBlock) {
  EngineFixture f;
  f.MustOpen();
  const int64_t size = FillWithTwoSeries(f);
  const std::vector<int64_t> a = Chain(f, 601);
  const std::vector<int64_t> b = Chain(f, 602);
  ASSERT_EQ(a.size(), 5u);
  ASSERT_EQ(b.size(), 1u);

  // 602 has one block: the oldest series with room to lose gives its first.
  AddRows(f, 602, 1004, 1);
  EXPECT_EQ(Chain(f, 601), Without(a, a[0]));
  EXPECT_EQ(Chain(f, 602), (std::vector<int64_t>{b[0], a[0]}));
  EXPECT_EQ(f.db()->GetBlockIndex(601).first->RowCount(), 13);
  EXPECT_EQ(f.db()->GetBlockIndex(601).first->Min(), 4);
  EXPECT_EQ(DataSize(f), size);
  EXPECT_TRUE(FreeList(f).empty());
  EXPECT_FALSE(f.base().IsStatus(BASE_OVERFLOW));
  CheckInvariants(*f.db());

  // Now 602 has two blocks and recycles its own first one.
  AddRows(f, 602, 1005, 4);
  EXPECT_EQ(Chain(f, 602), (std::vector<int64_t>{a[0], b[0]}));
  EXPECT_EQ(Chain(f, 601), Without(a, a[0]));
  EXPECT_EQ(DataSize(f), size);
  CheckInvariants(*f.db());
  ReopenAndCheck(f, {601, 602});
}

// A thread that holds `mu` for `ms` milliseconds; it holds it on return.
std::thread HeldFor(std::mutex& mu, int ms) {
  std::promise<void> held;
  std::future<void> taken = held.get_future();
  std::thread t([&mu, ms, held = std::move(held)]() mutable {
    std::lock_guard<std::mutex> l(mu);
    held.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  });
  taken.wait();
  return t;
}

// A full base where the only series with a block to give up is being
// written: a row of a series of one full block, which needs that block for
// its next one, waits until the writer lets go instead of failing.
TEST(BlockFreeRecycle, BusyWriterOfTheOnlyVictimIsWaitedFor) {
  EngineFixture f;
  f.MustOpen();
  const int64_t size = FillWithTwoSeries(f);
  std::thread busy = HeldFor(f.db()->GetBlockIndex(601).first->writeMutex(), 50);
  Error err = f.db()->Add(602, 1004, cross_def::Value(int64_t{7}), QualityT{}).error();
  busy.join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(Chain(f, 601).size(), 4u);  // its first block went to 602
  EXPECT_EQ(Chain(f, 602).size(), 2u);
  EXPECT_EQ(DataSize(f), size);
  CheckInvariants(*f.db());
}

// A series created in a full base while the writer of the only series with
// a block to give up is busy: the create waits for it as a row does, for
// the catalogue's record and for the series' first block alike.
TEST(BlockFreeRecycle, SeriesCreatedBesideABusyWriterOfTheOnlyVictim) {
  EngineFixture f;
  f.MustOpen();
  MakeSeries(f, 601, kRowType);
  AddRows(f, 601, 0, 4 * 40 + 1);
  const int64_t size = DataSize(f);
  f.blocks().SetMaxSize(size + f.blocks().BlockSize());
  std::mutex& writer = f.db()->GetBlockIndex(601).first->writeMutex();
  for (int n = 0; n < 3; ++n) {
    std::thread busy = HeldFor(writer, 30);
    SeriesT s;
    s.Id = 900 + n;
    s.Name = "new" + std::to_string(n);
    s.Type = kRowType;
    const Error err = CreateSeries(*f.db(), s, NewIdT::kGiven);
    busy.join();
    ASSERT_FALSE(err) << n << ": " << err.Text();
    EXPECT_TRUE(f.db()->GetBlockIndex(s.Id).second) << n;
  }
  EXPECT_LE(DataSize(f), size + f.blocks().BlockSize());  // the base stayed at its size
  EXPECT_LT(Chain(f, 601).size(), 40u);  // its blocks went to the new ones
  CheckInvariants(*f.db());
}

TEST(BlockFreeRecycle, DiskFullSetsOverflowAndRecyclesFromThenOn) {
  std::atomic<int64_t> cap{-1};
  EngineFixture f({}, WithVolume(&cap));
  f.MustOpen();
  constexpr int64_t id = 603;
  MakeSeries(f, id, kRowType);
  AddRows(f, id, 0, 4 * 4);  // A B C and a full write block D
  const std::vector<int64_t> chain = Chain(f, id);
  ASSERT_EQ(chain.size(), 4u);
  const int64_t size = DataSize(f);
  cap = size;  // the volume is full

  AddRows(f, id, 16, 1);  // D rolls over: the new block cannot grow the data space
  EXPECT_TRUE(f.base().IsStatus(BASE_OVERFLOW));
  EXPECT_TRUE(f.blocks().isFreeSizeEnd());
  EXPECT_EQ(DataSize(f), size);
  EXPECT_EQ(Chain(f, id), (std::vector<int64_t>{chain[1], chain[2], chain[3], chain[0]}));
  EXPECT_EQ(HeaderOnDisk(f, chain[3]).NextBlock, chain[0]);
  EXPECT_EQ(HeaderOnDisk(f, chain[1]).PreviewBlock, kNoBlock);
  CheckInvariants(*f.db());

  // Growth stays off: the next roll-over recycles at once.
  cap = -1;
  AddRows(f, id, 17, 4);
  EXPECT_EQ(DataSize(f), size);
  EXPECT_EQ(Chain(f, id), (std::vector<int64_t>{chain[2], chain[3], chain[0], chain[1]}));
  CheckInvariants(*f.db());
  ReopenAndCheck(f, {id});
}

// A series whose chain has no write block gets one at the end of the data
// space, its last block already linked there; when the volume refuses that
// place the block goes to a recycled one and the link must follow it.
TEST(BlockFreeRecycle, DiskFullRelinksThePredecessorToTheRealPlace) {
  std::atomic<int64_t> cap{-1};
  EngineFixture f({}, WithVolume(&cap));
  f.MustOpen();
  constexpr int64_t id = 604;
  MakeSeries(f, id, kRowType);
  AddRows(f, id, 0, 4 * 3);  // A B and a full write block C
  const std::vector<int64_t> chain = Chain(f, id);
  ASSERT_EQ(chain.size(), 3u);
  {
    std::lock_guard<std::mutex> l(f.blocks().blockDBMutex());
    RowBlockPtr w = f.blocks().operateBlocks().Load(id);
    ASSERT_FALSE(f.blocks().UpdateBlock(*w));
    ASSERT_FALSE(f.blocks().operateBlocks().Delete(id));
  }
  RowBlockPtr c = Block(f, id, chain[2]);  // cached before the relink
  const int64_t size = DataSize(f);
  cap = size;

  AddRows(f, id, 12, 1);
  EXPECT_TRUE(f.base().IsStatus(BASE_OVERFLOW));
  EXPECT_EQ(DataSize(f), size);
  EXPECT_EQ(HeaderOnDisk(f, chain[2]).NextBlock, chain[0]);
  EXPECT_EQ(Block(f, id, chain[2])->NextBlock, chain[0]);
  EXPECT_EQ(Chain(f, id), (std::vector<int64_t>{chain[1], chain[2], chain[0]}));
  CheckInvariants(*f.db());
  cap = -1;
  ReopenAndCheck(f, {id});
}

}  // namespace
}  // namespace core
