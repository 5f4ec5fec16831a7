// A small base for the engine tests: the memory kind with 4 rows per block,
// so that chains, range splits and blob parts stay tiny; helpers to open,
// close and reopen it, and one invariant checker that every write test runs
// after its writes and again after close and reopen.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/base_fs/fault_injection_fs.h"
#include "core/base_fs/fs.h"
#include "core/base_fs/test_dir_for_test.h"
#include "core/base_record/base.h"
#include "core/engine/blocks.h"
#include "core/catalogue/map_series.h"
#include "core/engine/sorvik.h"
#include "core/series/series.h"
#include "core/types/block_layout.h"

namespace core::testing {

struct EngineOptions {
  int64_t rows_per_block = 4;
  std::string fs_type = "mem_fs";
  std::string db_size = "64MB";
  bool auto_add_series = false;
  bool use_index_cache = true;
  int64_t index_cache_size = 0;
};

class EngineFixture {
 public:
  explicit EngineFixture(EngineOptions o = {}, SorvikOptions so = {})
      : o_(std::move(o)), so_(std::move(so)) {
    static std::atomic<int> serial{0};
    BaseSettingsT s;
    s.Name = "eng" + std::to_string(serial++) + "_" + std::to_string(::getpid());
    s.Path = dir_.path();
    s.DataSize = o_.rows_per_block;
    s.FsType = o_.fs_type;
    s.DbSize = o_.db_size;
    s.AutoAddSeries = o_.auto_add_series;
    s.UseIndexCache = o_.use_index_cache;
    s.IndexCacheSize = o_.index_cache_size;
    base_ = std::make_unique<BaseT>(s);
    // A new base's data space holds its info block.
    BaseInterface bi{BlockSize(o_.rows_per_block), s.Path, s.Name, s.FsType, 64 * MB};
    auto fs = bi.OpenFile();
    EXPECT_TRUE(fs.ok()) << fs.error().Text();
    if (fs.ok()) {
      std::vector<uint8_t> info = base_->GenerateInfoBlock();
      EXPECT_FALSE((*fs)->WriteAt(info, 0));
      EXPECT_FALSE((*fs)->Close());
    }
  }
  ~EngineFixture() {
    if (db()) db()->Close();
    BaseSettingsT s = base_->Settings();
    BaseInterface bi{BlockSize(o_.rows_per_block), s.Path, s.Name, s.FsType, 64 * MB};
    for (const BaseInterface& space : {bi, JournalInterface(bi)}) {
      if (auto fs = space.OpenFile(); fs.ok()) (*fs)->Remove();
    }
  }

  cust_error::Error Open() { return Sorvik::Open(*base_, "test", so_); }
  void MustOpen() {
    cust_error::Error err = Open();
    ASSERT_FALSE(err) << err.Text();
  }
  void Close() {
    if (auto d = db()) {
      EXPECT_FALSE(d->Close());
      base_->ClearDb();
    }
  }
  void Reopen() {
    Close();
    MustOpen();
  }

  // A series created the way a client command creates it: recorded in the
  // catalogue and given its first block.
  cust_error::Error AddSeries(int64_t id, int64_t type) {
    SeriesT s;
    s.Id = id;
    s.Name = "s" + std::to_string(id);
    s.Type = type;
    if (cust_error::Error err = db()->Series().Add(s)) return err;
    std::lock_guard<std::mutex> l(db()->GetBlockList().blockDBMutex());
    return db()->GetBlockList().AddNewBlockIndex(id, true).error();
  }

  std::shared_ptr<Sorvik> db() const { return base_->Db(); }
  BaseT& base() { return *base_; }
  BlocksT& blocks() { return db()->GetBlockList(); }
  SorvikOptions& sorvik_options() { return so_; }

 private:
  TestDir dir_;
  EngineOptions o_;
  SorvikOptions so_;
  std::unique_ptr<BaseT> base_;
};

// The header of the block at `at` as the storage holds it, past every cache.
inline BlockInfoT HeaderOnDisk(FS& fs, int64_t at) {
  std::array<uint8_t, blockInfoSize> h{};
  EXPECT_FALSE(fs.ReadAt(h, at));
  return DecodeBlockInfo(h);
}
inline BlockInfoT HeaderOnDisk(EngineFixture& f, int64_t at) {
  return HeaderOnDisk(*f.blocks().fs(), at);
}

// Checks every series of an open instance against a walk of its chain:
// ids, links in both directions, times sorted within and across blocks,
// Count, RowCount, S, E, Min, Max and the ranges.
inline void CheckInvariants(Sorvik& db) {
  BlocksT& bl = db.GetBlockList();
  for (const MapIndexBlockT::Entry& m : bl.mapIndex().GetAll(true)) {
    const int64_t id = m->Id();
    SCOPED_TRACE("series " + std::to_string(id));
    std::vector<RowBlockPtr> chain;
    int64_t prev = kNoBlock;
    for (int64_t at = m->S(); at != kNoBlock;) {
      ASSERT_LT(chain.size(), 1u << 20) << "chain does not end";
      auto b = bl.GetBlockFullData(at, id);
      ASSERT_TRUE(b.ok()) << "block " << at << ": " << b.error().Text();
      const RowBlockT& x = **b;
      ASSERT_EQ(x.Id, id) << "block " << at;
      ASSERT_EQ(x.Delete, 0) << "block " << at;
      ASSERT_EQ(x.PreviewBlock, prev) << "block " << at;
      chain.push_back(*b);
      prev = at;
      at = x.NextBlock;
    }
    ASSERT_EQ(static_cast<int64_t>(chain.size()), m->Count());
    if (chain.empty()) continue;
    // E (of the series and of each range) is the last block for rows; for
    // records it is the head of the newest record, the empty write block
    // when there is none. The write block is the chain's last block.
    const bool records = chain.front()->Class != kClassRows;
    auto last_head = [&](size_t j, size_t lo) {
      for (size_t i = j + 1; records && i-- > lo;) {
        if (chain[i]->Offset != 0 && BlobPart(chain[i]->Offset) == 1) return chain[i]->BlockOffset;
      }
      return chain[j]->BlockOffset;
    };
    // Folding the empty write block in at close may leave E (and the last
    // range's E) on that block instead.
    auto end_of = [&](size_t j, size_t lo, int64_t e) {
      const RowBlockT& x = *chain[j];
      if (records && j + 1 == chain.size() && x.Offset == 0 && e == x.BlockOffset) return e;
      return last_head(j, lo);
    };
    EXPECT_EQ(end_of(chain.size() - 1, 0, m->E()), m->E());
    RowBlockPtr w = bl.operateBlocks().Load(id);
    ASSERT_TRUE(w != nullptr) << "no write block";
    EXPECT_EQ(w->BlockOffset, chain.back()->BlockOffset);

    // `seen` rather than sentinel times: rows may lie at either end of the
    // time line.
    int64_t rows = 0, last = kEmptyMax, first = kEmptyMin;
    bool seen = false;
    if (chain.front()->Class == kClassRows) {
      for (const RowBlockPtr& b : chain) {
        ASSERT_FALSE(b->DamagedOffset());
        for (int64_t i = 0; i < b->Offset; ++i) {
          const int64_t t = b->Rows[static_cast<size_t>(i)].Time;
          if (seen) {
            ASSERT_LT(last, t) << "block " << b->BlockOffset << " row " << i;
          }
          if (!seen) first = t;
          seen = true;
          last = t;
        }
        if (b->Offset > 0) {
          EXPECT_EQ(b->Min, b->Rows[0].Time) << "block " << b->BlockOffset;
          EXPECT_EQ(b->Max, b->Rows[static_cast<size_t>(b->Offset - 1)].Time)
              << "block " << b->BlockOffset;
        }
        rows += b->Offset;
      }
    } else {
      // Records: a head (part 1) with its parts after it, the head's Max
      // naming the block after the record; the chain ends in an empty block.
      for (size_t i = 0; i < chain.size();) {
        const RowBlockT& h = *chain[i];
        if (h.Offset == 0) {
          ++i;
          continue;
        }
        ASSERT_EQ(BlobPart(h.Offset), 1u) << "block " << h.BlockOffset;
        const int64_t room = h.Size * rowSize;
        const int64_t len = BlobRecordLength(h.Offset);
        const int64_t parts = len == 0 ? 1 : (len + room - 1) / room;
        for (int64_t p = 1; p < parts; ++p) {
          ASSERT_LT(i + p, chain.size());
          EXPECT_EQ(BlobPart(chain[i + p]->Offset), static_cast<uint32_t>(p + 1));
          EXPECT_EQ(chain[i + p]->Max, h.BlockOffset);
        }
        const size_t after = i + static_cast<size_t>(parts);
        EXPECT_EQ(h.Max, after < chain.size() ? chain[after]->BlockOffset : kNoBlock);
        if (seen) {
          ASSERT_LT(last, h.Min) << "record at " << h.BlockOffset;
        }
        if (!seen) first = h.Min;
        seen = true;
        last = h.Min;
        ++rows;
        i = after;
      }
    }
    EXPECT_EQ(rows, m->RowCount());
    if (rows > 0) {
      EXPECT_EQ(first, m->Min());
      EXPECT_EQ(last, m->Max());
    }

    // Ranges cover the chain in order.
    size_t k = 0;
    for (const BlockSubIndexT& r : m->SubIndex()) {
      ASSERT_GT(r.Count, 0);
      ASSERT_LE(k + static_cast<size_t>(r.Count), chain.size());
      EXPECT_EQ(r.S, chain[k]->BlockOffset) << "range at block " << k;
      k += static_cast<size_t>(r.Count);
      EXPECT_EQ(r.E, end_of(k - 1, k - static_cast<size_t>(r.Count), r.E))
          << "range ending at block " << k - 1;
    }
    EXPECT_EQ(k, chain.size());
  }
}

// Options whose base storage goes through a wrapper of kind W (a fault
// injector, a crash simulator), set in `out` once the base opens.
template <class W>
SorvikOptions WrappedFs(W*& out) {
  SorvikOptions so;
  so.open_fs = [&out](const BaseInterface& bi) -> cust_error::Result<std::unique_ptr<FS>> {
    auto fs = bi.OpenFile();
    if (!fs.ok()) return fs.error();
    auto wrapped = std::make_unique<W>(std::move(*fs));
    out = wrapped.get();
    return std::unique_ptr<FS>(std::move(wrapped));
  };
  return so;
}

inline SorvikOptions WithFaults(FaultInjectionFS*& faults) { return WrappedFs(faults); }

}  // namespace core::testing
