#include "core/engine/blocks.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/types/block_layout.h"
#include "core/types/series_ids.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"

namespace core {

using cust_error::Error;
using cust_error::Result;

namespace {

Error BrokenChain(int64_t id) {
  return Error::Plain("broken block chain on id:" + std::to_string(id));
}

Error ChainCycle(int64_t id) {
  return Error::WithContext(cust_error::BaseCorrupted,
                            "block chain of series " + std::to_string(id) + " does not end");
}

bool BlobType(int64_t type) { return type == 19 || type == 20 || type == 28; }

}  // namespace

BlocksT::BlocksT(BlocksOptions opts)
    : opts_(std::move(opts)),
      BlockDataSize_(opts_.rows_per_block > 0 ? opts_.rows_per_block : kDefaultRowsPerBlock),
      BlockSize_(core::BlockSize(BlockDataSize_)),
      size_(opts_.max_size),
      DeleteBlocks_(opts_.io),
      mapIndex_(opts_.index),
      mapIndexCache_(opts_.index_cache_size > 0 ? opts_.index_cache_size : UniCacheT::kDefaultSize,
                     opts_.use_index_cache),
      mapSeries_(std::make_unique<MapSeries>(nullptr)) {}

BlocksT::~BlocksT() = default;

RowBlockPtr BlocksT::NewBlock(int64_t id, uint8_t cls) const {
  RowBlockPtr b = RowBlockT::NewWriteBlock(id, BlockDataSize_);
  b->Class = cls;
  if (cls != kClassRows) b->Rows.clear();
  return b;
}

namespace {

// Tries `l` while spinning for up to `bound`.
bool SpinForLock(std::unique_lock<std::mutex>& l, std::chrono::nanoseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (int i = 1;; ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if ((i & 15) != 0) continue;
    if (l.try_lock()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

}  // namespace

std::unique_lock<std::mutex> BlocksT::LockFile(const std::function<void()>& before_wait) {
  std::unique_lock<std::mutex> l(blockDBMutex_, std::try_to_lock);
  if (l.owns_lock()) return l;
  if (before_wait) before_wait();
  file_waiting_.fetch_add(1, std::memory_order_relaxed);
  // A roll-over holds the lock for a few microseconds, less than a sleeping
  // waiter takes to wake up: the lock would stand idle meanwhile.
  if (!SpinForLock(l, std::chrono::microseconds(50))) l.lock();
  file_waiting_.fetch_sub(1, std::memory_order_relaxed);
  return l;
}

void BlocksT::LetWaitersIn() {
  // Bounded: a waiter that is slow to run must not stall the batch for long.
  constexpr int kYields = 2000;
  for (int i = 0; i < kYields && file_waiting_.load(std::memory_order_relaxed) > 0; ++i) {
    std::this_thread::yield();
  }
}

void BlocksT::CloseOpened() {
  if (fs_) {
    if (CacheBlock_) CacheBlock_->DetachStorage();
    if (Error err = fs_->Close()) logger::ErrorLogger.Println(err.Text());
  }
  if (journal_) {
    if (Error err = journal_->Close()) logger::ErrorLogger.Println(err.Text());
  }
  mapIndex_.Close();
  if (Error err = DeleteBlocks_.Close()) logger::ErrorLogger.Println(err.Text());
}

Error BlocksT::Open(Sorvik* instance, const std::string& stem) {
  const auto started = std::chrono::steady_clock::now();
  refBase_.store(instance);
  mapSeries_ = std::make_unique<MapSeries>(opts_.catalogue);
  if (Error err = DeleteBlocks_.Open(stem)) return err;
  if (Error err = OpenSteps(stem)) {
    CloseOpened();
    return err;
  }
  isClose_.store(false);
  if (logger::DebugLevel() == 2) {
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    logger::InfoLogger.Println("base " + stem + " opened", "series cached", cached_series_,
                               "opening time:", secs, "sec");
  }
  return {};
}

Error BlocksT::OpenStore(Sorvik* instance) {
  refBase_.store(instance);
  mapSeries_ = std::make_unique<MapSeries>(opts_.catalogue);
  if (Error err = OpenStorage()) {
    CloseOpened();
    return err;
  }
  isClose_.store(false);
  return {};
}

Error BlocksT::OpenStorage() {
  BaseT& base = *opts_.base;
  const BaseSettingsT settings = base.Settings();
  BaseInterface bi{BlockSize_, settings.Path, base.Name(),
                   settings.FsType.empty() ? "fs_mp" : settings.FsType, size_.load()};
  auto open = [this](const BaseInterface& i) {
    return opts_.open_fs ? opts_.open_fs(i) : i.OpenFile();
  };
  // The journal first: a wrapper of the storage that keeps the last space
  // opened keeps the data space.
  Result<std::unique_ptr<FS>> side = open(JournalInterface(bi));
  if (!side.ok()) return side.error();
  journal_ = std::make_unique<BlockJournalT>(std::move(*side));
  Result<std::unique_ptr<FS>> fs = open(bi);
  if (!fs.ok()) return fs.error();
  fs_ = std::move(*fs);
  // Before anything reads a block: a kill inside a write in place left
  // the block's new image in the journal only.
  if (Error err = journal_->Replay(*fs_, base.Name())) return err;

  CacheBlock_ = std::make_unique<CacheT>(opts_.read_cache_size, fs_.get(), BlockDataSize_,
                                         &mapIndexCache_, journal_.get());
  store_ = std::make_unique<BlockStoreT>(fs_.get(), CacheBlock_.get(), BlockDataSize_,
                                         &mapIndexCache_, journal_.get());
  BlockPlacerT::EnvT env;
  env.fs = fs_.get();
  env.free_list = &DeleteBlocks_;
  env.base = opts_.base;
  env.index = &mapIndex_;
  env.cut = [this](int64_t first) -> Result<int64_t> {
    Result<RowBlockPtr> b = store_->GetBlockInfoByOffset(first, nullptr);
    if (!b.ok()) return b.error();
    // A block of rows is taken back at once: listing it and taking it out
    // again would cost two writes of the free list per roll-over of a full
    // base, for the same list on disk.
    const bool rows = (*b)->Class == kClassRows;
    if (Error err = DelSelectBlock(**b, false, /*list=*/!rows).error()) return err;
    if (rows) return first;
    return DeleteBlocks_.Get();
  };
  env.block_size = BlockSize_;
  env.max_size = size_.load();
  placer_ = std::make_unique<BlockPlacerT>(std::move(env));
  IndexMaintenanceT::Deps deps;
  deps.index = &mapIndex_;
  deps.store = store_.get();
  deps.write_blocks = &operateBlocks_;
  deps.ref_base = this;
  deps.find_series = [this](int64_t id) { return mapSeries_->Load(id).first; };
  maint_ = std::make_unique<IndexMaintenanceT>(std::move(deps));
  return {};
}

Error BlocksT::OpenSteps(const std::string& stem) {
  if (Error err = OpenStorage()) return err;
  BaseT& base = *opts_.base;
  if (Error err = base.GetInfoBlock(*fs_)) return err;
  if (static_cast<int64_t>(base.BlockDataSize()) != BlockDataSize_) {
    return Error::WithContext(cust_error::BaseUnknownFormat,
                              "rows per block " + std::to_string(base.BlockDataSize()) +
                                  ", expected " + std::to_string(BlockDataSize_));
  }
  // A kill or a full volume can tear the last write: its whole blocks stay.
  if (Error err = CutTornTail(*fs_, BlockSize_, base.Name())) return err;
  if (Error err = mapIndex_.Open(stem)) {
    return Error::WithContext(cust_error::BaseIndexCorrupted, err.Text(), err);
  }
  // Entries may move a series' first block while the catalogue is read
  // (the system series' records): they must reach the info block.
  for (const MapIndexBlockT::Entry& e : mapIndex_.GetAll(true)) e->refBase = this;

  const int64_t first = base.SystemSeriesOffset();
  MapIndexBlockT::Entry sys = mapIndex_.Load(SeriesInfoId);
  if (first != 0 && sys && sys->S() != kNoBlock && sys->S() != first) {
    return Error::WithContext(cust_error::BaseIndexCorrupted,
                              "system series starts at " + std::to_string(sys->S()) +
                                  ", info block says " + std::to_string(first));
  }
  if (first != 0 && !sys) base.SetSystemSeriesOffset(0);
  if (first == 0 && sys) {
    if (Error err = base.UpdateSystemSeriesOffset(*fs_, sys->S())) {
      return Error::WithContext(cust_error::BaseIndexCorrupted, err.Text(), err);
    }
  }

  if (mapIndex_.Len() == 0 && !sys) {
    Result<int64_t> data = fs_->Stat();
    if (!data.ok()) return data.error();
    if (*data > (DeleteBlocks_.LiveCount() + 1) * BlockSize_) {
      return Error::WithContext(cust_error::BaseIndexCorrupted,
                                "no index for " + std::to_string(*data) + " bytes of data");
    }
  }

  const uint64_t version = base.Version();
  if (version == 2 && sys) {
    if (Error err = blobToV3(*sys)) return err;
  }
  if (Error err = mapSeries_->Open(stem, mapIndex_, version)) return err;

  for (const SeriesPtr& s : mapSeries_->GetAll()) {
    if (MapIndexBlockT::Entry e = mapIndex_.Load(s->Id)) {
      e->linkSeries = s;
      e->refBase = this;
      if (version < 3 && s->Class == kClassBlob && s->Id != SeriesInfoId) {
        if (Error err = blobToV3(*e)) return err;
      }
    }
  }
  for (const SeriesPtr& s : mapSeries_->GetSystemAll()) {
    if (MapIndexBlockT::Entry e = mapIndex_.Load(s->Id)) {
      e->linkSeries = s;
      e->refBase = this;
    }
  }
  if (version < 3) {
    if (Error err = base.UpdateVersion(*fs_, 3)) return err;
  }
  return LoadWriteBlocks();
}

Error BlocksT::LoadWriteBlocks() {
  operateBlocks_.Init(mapIndex_.Len());
  cached_series_ = 0;
  std::vector<uint8_t> buf(static_cast<size_t>(BlockSize_));
  for (const MapIndexBlockT::Entry& e : mapIndex_.GetAllSorted()) {
    const int64_t id = e->Id();
    if (!mapSeries_->Load(id).second) {
      // One damaged catalogue record must not orphan a series' data for
      // good: the entry stays, the series just gets no write block.
      logger::WarningLogger.Println("index entry of series", id, "has no catalogue record: kept");
      continue;
    }
    ++cached_series_;
    const int64_t at = e->E();
    if (at == kNoBlock) continue;
    if (Error err = fs_->ReadAt(buf, at)) return err;
    RowBlockPtr b = NewBlock(id, kClassRows);
    b->SetHeader(DecodeBlockInfo(buf), BlockDataSize_);
    if (b->Id != id || (b->Class == kClassRows && b->NextBlock != kNoBlock)) return BrokenChain(id);
    b->BlockOffset = at;
    if (!KnownClass(b->Class)) {
      return CorruptBlock(at, "write block of series " + std::to_string(id) + " of unknown class");
    }
    if (b->Class == kClassRows) {
      if (b->DamagedOffset()) {
        return Error::WithContext(cust_error::BaseCorrupted,
                                  "write block of series " + std::to_string(id) + " counts " +
                                      std::to_string(b->Offset) + " rows");
      }
      const std::span<RowT> rows(b->Rows.data(), static_cast<size_t>(b->Offset));
      DecodeRows(buf, rows);
      // Rows are inserted into it in order and read from it as they are.
      if (const char* why = RowsDamage(b->Header(), rows)) return CorruptBlock(at, why);
    } else {
      b->Rows.clear();
      if (b->Offset != 0) {
        // E names the head of the newest record: the write block is the
        // block at the end of the chain after it.
        BlockInfoT last = b->Header();
        int64_t last_at = at;
        std::array<uint8_t, blockInfoSize> h;
        const int64_t bound = MaxBlocks();
        for (int64_t steps = 0; last.NextBlock != kNoBlock; ++steps) {
          if (!IsBlockOffset(last.NextBlock, BlockSize_)) return BrokenChain(id);
          if (steps > bound) return ChainCycle(id);
          last_at = last.NextBlock;
          if (Error err = fs_->ReadAt(h, last_at)) return err;
          last = DecodeBlockInfo(h);
        }
        b->SetHeader(last, BlockDataSize_);
        b->BlockOffset = last_at;
        if (b->Offset == 0 || BlobPart(b->Offset) == 0) {
          b->NextBlock = kNoBlock;
          b->Min = kEmptyMin;
          b->Max = kEmptyMax;
          b->Offset = 0;
          b->Delete = 0;
        } else {
          // The chain ends in a record part, not in an empty block: keep it
          // as it is so that the next write rolls over behind it instead of
          // overwriting the record.
          logger::WarningLogger.Println("series", id, "ends in a record part at", last_at);
        }
      }
    }
    // A kept record part has its bytes on disk only: its roll-over writes
    // the header alone.
    b->IsFull = b->Class == kClassRows || b->Offset == 0;
    b->NeedUpdate = false;
    operateBlocks_.Store(id, b);
  }
  return {};
}

int64_t BlocksT::MaxBlocks() {
  if (!fs_) return 0;
  Result<int64_t> n = fs_->Stat();
  return n.ok() ? *n / BlockSize_ + 1 : 0;
}

Result<int64_t> BlocksT::GetIndexBlockByTime(int64_t id, int64_t t,
                                             const concurrency::Context& ctx) {
  return LocateByTime(id, t, ctx, false);
}

Result<int64_t> BlocksT::ReadIndexBlockByTime(int64_t id, int64_t t,
                                              const concurrency::Context& ctx) {
  return LocateByTime(id, t, ctx, true);
}

Result<int64_t> BlocksT::LocateByTime(int64_t id, int64_t t, const concurrency::Context& ctx,
                                      bool reader) {
  // A reader takes no file lock, so the chain's head can be dropped under
  // its walk: it starts again from the index, which has moved on by then.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    bool moved = false;
    Result<int64_t> at = LocateOnce(id, t, ctx, reader, &moved);
    if (!moved) return at;
    if (attempt == kAttempts) return Error(cust_error::DataInvalidTimeBlockId);
  }
}

// The header of the block at `at`. A reader copies it under the block's own
// lock; a write block that rolled over between the lookup and the lock lives
// elsewhere by then, so it looks again and finds the block written at `at`.
Result<BlockInfoT> BlocksT::HeaderAt(int64_t at, int64_t id, bool reader) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    Result<RowBlockPtr> b = reader ? ReadBlockInfoByOffset(at, id) : GetBlockInfoByOffset(at, id);
    if (!b.ok()) return b.error();
    RowBlockT& x = **b;
    if (!reader) return x.Header();
    std::lock_guard<std::mutex> own(x.mx);
    if (x.BlockOffset == at) return x.Header();
  }
  return Error::WithContext(cust_error::BaseBlockDataCorrupt,
                            "block " + std::to_string(at) + " keeps moving");
}

namespace {

// The longest chain a writer fills the block list of (a few milliseconds
// of header reads at most).
constexpr int64_t kWriterFillBlocks = 4096;

// Whether `h` is a live block of series `id` that a block list may name for
// time `t`: one that starts at or before t (a blob record's head).
bool StartsBy(const BlockInfoT& h, int64_t id, int64_t t) {
  if (h.Id != id || h.Delete != 0 || h.Offset == 0 || h.Min > t) return false;
  if (h.Class == kClassRows) return true;
  return h.Class == kClassBlob && BlobPart(h.Offset) == 1;
}

}  // namespace

std::optional<int64_t> BlocksT::FromTimes(BlockIndexT& e, int64_t id, int64_t t, int64_t first,
                                          bool reader, const concurrency::Context& ctx) {
  BlockTimesT& times = e.Times();
  if (!times.Complete()) {
    // A writer holds blockDBMutex, which a fill of a long chain would hold
    // for a long time: it leaves that fill to the next reader.
    bool fill = reader;
    if (!fill) {
      std::lock_guard<std::mutex> l(e.mutex());
      fill = e.Count() <= kWriterFillBlocks;
    }
    if (fill) FillTimes(e, id, reader, ctx);
  }
  // The list may be behind the chain: an item that does not fit any more
  // (freed, placed again, its first rows gone) gives way to the one before.
  std::array<int64_t, 4> found;
  const size_t n = times.Find(t, found);
  // Every block but the write block is listed: none before t leaves the
  // first block, or the write block that is the only one.
  if (n == 0 && times.Complete()) return first;
  for (size_t k = 0; k < n; ++k) {
    Result<BlockInfoT> h = HeaderAt(found[k], id, reader);
    if (!h.ok()) return std::nullopt;
    if (StartsBy(*h, id, t)) return found[k];
  }
  return std::nullopt;
}

void BlocksT::FillTimes(BlockIndexT& e, int64_t id, bool reader, const concurrency::Context& ctx) {
  BlockTimesT& times = e.Times();
  if (!times.BeginFill()) return;  // another caller fills it; this one walks
  int64_t at;
  {
    std::lock_guard<std::mutex> l(e.mutex());
    at = e.S();
  }
  std::vector<BlockTimesT::Item> items;
  const int64_t bound = MaxBlocks();
  for (int64_t steps = 0; at != kNoBlock; ++steps) {
    // Anything odd is left to the walk, which knows how to report it.
    if ((steps % 64 == 0 && ctx.Done()) || steps > bound || !IsBlockOffset(at, BlockSize_)) {
      times.AbandonFill();
      return;
    }
    Result<BlockInfoT> h = HeaderAt(at, id, reader);
    if (!h.ok() || h->Id != id || h->Delete != 0) {
      times.AbandonFill();
      return;
    }
    const bool head = h->Class == kClassBlob && h->Offset != 0 && BlobPart(h->Offset) == 1;
    // The write block is left out, as the roll-overs keep the list.
    if (h->Class == kClassRows && h->Offset > 0 && h->NextBlock != kNoBlock) {
      items.push_back({h->Min, at});
    } else if (head) {
      items.push_back({h->Min, at});
    }
    at = head && h->NextBlock != kNoBlock ? h->Max : h->NextBlock;
  }
  times.Publish(std::move(items));
}

Result<int64_t> BlocksT::LocateOnce(int64_t id, int64_t t, const concurrency::Context& ctx,
                                    bool reader, bool* moved) {
  // Most steps are answered by the item cache: reading the clock at each
  // one would cost more than the step.
  constexpr int64_t kDeadlineEvery = 64;
  MapIndexBlockT::Entry e = mapIndex_.Load(id);
  if (!e) return Error(cust_error::DataInvalidTimeBlockId);
  int64_t min, max, s, end;
  {
    std::lock_guard<std::mutex> l(e->mutex());
    min = e->Min();
    max = e->Max();
    s = e->S();
    end = e->E();
  }
  if (t < min) return s;
  if (t > max) return end;
  // A writer's ended deadline fails at once, found by a search or a walk
  // alike; a read looks at its own context at every block it reads and
  // reports it in its own words.
  if (!reader && ctx.Done()) return Error(cust_error::DataTimeout);
  if (std::optional<int64_t> at = FromTimes(*e, id, t, s, reader, ctx)) return *at;

  // The list knows no block for the time: the ranges and the chain do.
  std::vector<BlockSubIndexT> ranges;
  {
    std::lock_guard<std::mutex> l(e->mutex());
    ranges = e->SubIndex();
  }
  auto header = [&](int64_t at) { return HeaderAt(at, id, reader); };

  int64_t start = 0;
  bool found = false;
  const BlockSubIndexT* prev = nullptr;
  for (const BlockSubIndexT& r : ranges) {
    if (t == r.Min) return r.S;
    if (t == r.Max) {
      Result<BlockInfoT> b = header(r.E);
      if (!b.ok()) return b.error();
      if (b->Offset == 0 && b->PreviewBlock != kNoBlock) {
        if (b->Class == kClassRows) return b->PreviewBlock;
        Result<BlockInfoT> p = header(b->PreviewBlock);
        if (!p.ok()) return p.error();
        return BlobPart(p->Offset) == 1 ? b->PreviewBlock : p->Max;
      }
      return r.E;
    }
    if (r.Min < t && t < r.Max) {
      start = r.S;
      found = true;
      break;
    }
    if (prev != nullptr && prev->Max < t && t < r.Min) {
      start = prev->E;
      found = true;
      break;
    }
    prev = &r;
  }
  if (!found) return s;  // no range fits: start at the chain's first block
  if (mapIndexCache_.SkipUse()) return start;

  Result<BlockInfoT> sb = header(start);
  if (!sb.ok()) return sb.error();
  if (sb->NextBlock == kNoBlock) return start;
  const bool blob = sb->Class == kClassBlob;
  int64_t c = start;
  int64_t n = blob ? sb->Max : sb->NextBlock;
  int64_t m = sb->Min;
  const int64_t bound = MaxBlocks();
  for (int64_t steps = 0;; ++steps) {
    // Step 0 included: an ended deadline fails at once.
    if (steps % kDeadlineEvery == 0 && ctx.Done()) return Error(cust_error::DataTimeout);
    if (steps > bound) return ChainCycle(id);
    if (!IsBlockOffset(n, BlockSize_)) return Error(cust_error::BaseBlockDataCorrupt);
    std::optional<IndexItemT> item = mapIndexCache_.Get(n);
    bool miss = !item.has_value();
    int64_t read_min = 0;
    if (miss) {
      Result<BlockInfoT> x = header(n);
      if (!x.ok()) return x.error();
      if (reader && (x->Id != id || x->Delete != 0)) {
        *moved = true;
        return kNoBlock;
      }
      if (x->Id != id) {
        Error err(cust_error::DataInvalidTimeBlockId);
        logger::ErrorLogger.Println(err.Text());
        return err;
      }
      item = IndexItemT::FromBlock(x->Id, n, x->Class == kClassBlob, x->NextBlock, x->Min, x->Max);
      // The chain's end changes with every roll-over: an item for it would
      // go stale at once.
      if (x->NextBlock != kNoBlock) mapIndexCache_.Put(n, *item);
      read_min = x->Min;
    }
    if (item->NextBlock == kNoBlock) return c;
    if (m <= t && t <= item->Min) return t == item->Min ? n : c;
    c = n;
    n = item->NextBlock;
    if (miss) m = read_min;
  }
}

Result<RowBlockPtr> BlocksT::GetLastBlockById(int64_t id, bool update_index) {
  auto [b, found] = operateBlocks_.LoadFound(id);
  if (found) {
    if (b->Id != id) return BrokenChain(id);
    if (b->Class == kClassRows) {
      if (b->Offset < BlockDataSize_) return b;
      if (Error err = RollOver(*b, update_index)) return err;
      return b;
    }
    if (b->Class == kClassBlob) {
      if (b->Offset == 0) return b;
      if (Error err = RollOver(*b, update_index)) return err;
      return b;
    }
    return Error::Plain("invalid series class");
  }

  auto [series, known] = mapSeries_->Load(id);
  if (!known) {
    if (opts_.auto_add_series) return AddNewBlockIndex(id, update_index);
    return Error::Plain("series id '" + std::to_string(id) + "' not found");
  }
  const uint8_t cls = series->Class;
  Result<int64_t> place = NextBlockForWrite(id);
  if (!place.ok()) return place.error();
  int64_t last = kNoBlock;
  if (Error err = LinkToNewPlace(id, cls == kClassBlob, *place, &last)) return err;
  RowBlockPtr w = NewBlock(id, cls);
  w->PreviewBlock = last;
  w->NextBlock = kNoBlock;
  w->BlockOffset = *place;
  // Only a block that reached its place becomes the series' write block.
  if (Error err = AddBlock(*w, id, 0, update_index)) return err;
  operateBlocks_.Store(id, w);
  return w;
}

// Links the last block of the series' chain (if any) to a new place.
Error BlocksT::LinkToNewPlace(int64_t id, bool blob, int64_t place, int64_t* last) {
  MapIndexBlockT::Entry e = mapIndex_.Load(id);
  if (!e) return {};
  int64_t at = e->E();
  if (at == kNoBlock) return {};
  Result<RowBlockPtr> l = GetBlockInfoByOffset(at, id);
  if (!l.ok()) return l.error();
  const int64_t bound = MaxBlocks();
  for (int64_t steps = 0; (*l)->NextBlock != kNoBlock; ++steps) {
    if (steps > bound) return ChainCycle(id);
    l = GetBlockInfoByOffset((*l)->NextBlock, id);
    if (!l.ok()) return l.error();
  }
  RowBlockT& lb = **l;
  const bool later_part = blob && BlobPart(lb.Offset) > 1;
  {
    // Readers copy cached headers under the block's own lock.
    std::lock_guard<std::mutex> own(lb.mx);
    lb.NextBlock = place;
    if (blob && !later_part) lb.Max = place;
  }
  if (Error err = WriteBlockInfo(lb)) return err;
  // The former last block is the write block no more.
  if (lb.Class == kClassRows && lb.Offset > 0) ListBlock(id, lb.Min, lb.BlockOffset);
  if (later_part) {
    Result<RowBlockPtr> head = GetBlockInfoByOffset(lb.Max, id);
    if (!head.ok()) return head.error();
    {
      std::lock_guard<std::mutex> own((*head)->mx);
      (*head)->Max = place;
    }
    if (Error err = WriteBlockInfo(**head)) return err;
  }
  *last = lb.BlockOffset;
  return {};
}

// Writes the filled write block in place and turns the same record into the
// series' new empty write block behind it. The new block reaches the file
// before any link to it, so a crash never leaves a link to nothing.
Error BlocksT::RollOver(RowBlockT& b, bool update_index) {
  const int64_t old = b.BlockOffset;
  Result<int64_t> place = NextBlockForWrite(b.Id);
  if (!place.ok()) return place.error();
  RowBlockT fresh;
  fresh.Id = b.Id;
  fresh.Class = b.Class;
  fresh.Size = BlockDataSize_;
  fresh.PreviewBlock = old;
  fresh.BlockOffset = *place;
  fresh.IsFull = true;
  WrittenBlockT w = WriteNewBlock(fresh);
  if (w.err) return w.err;
  Error err = LinkRolledOver(b, w.offset, update_index);
  // Nobody links to the new block: its place goes to the free list.
  if (err) placer_->Abandon(BlockPlacerT::ReservedT{w.offset, false});
  return err;
}

// A new empty block of b's series is at `next`: b links to it, reaches the
// file, and turns into that block.
Error BlocksT::LinkRolledOver(RowBlockT& b, int64_t next, bool update_index,
                              const RowBlockT* fresh) {
  const int64_t old = b.BlockOffset;
  const int64_t old_max = b.Max;
  const int64_t old_min = b.Min;
  const bool rows = b.Class == kClassRows && b.Offset > 0;
  b.NextBlock = next;
  if (b.Class == kClassBlob) {
    if (BlobPart(b.Offset) == 1) {
      b.Max = next;
    } else {
      Result<RowBlockPtr> head = GetBlockInfoByOffset(b.Max, b.Id);
      if (!head.ok()) return head.error();
      {
        // A cached head: readers copy its header under its own lock.
        std::lock_guard<std::mutex> own((*head)->mx);
        (*head)->Max = next;
      }
      if (Error err = WriteBlockInfo(**head)) return err;
    }
  }
  // A block whose payload is not in memory gets its header written alone.
  Error werr = fresh != nullptr ? store_->WriteBlockPair(b, *fresh) : UpdateBlock(b);
  if (Error err = werr) {
    // Not linked on disk: the block stays the series' last, so the next row
    // tries the roll-over again.
    b.NextBlock = kNoBlock;
    if (b.Class == kClassBlob && BlobPart(b.Offset) == 1) b.Max = old_max;
    return err;
  }
  // The cache must not keep this record under the old offset: it is about
  // to become the new write block.
  CacheBlock_->Drop(old);
  // Record heads are listed as their records are written.
  if (rows) ListBlock(b.Id, old_min, old);

  b.PreviewBlock = old;
  b.NextBlock = kNoBlock;
  b.Min = kEmptyMin;
  b.Max = kEmptyMax;
  b.Offset = 0;
  b.Delete = 0;
  std::fill(b.Rows.begin(), b.Rows.end(), RowT{});
  b.Blob.clear();
  b.IsFull = true;
  b.NeedUpdate = false;
  b.BlockOffset = next;
  Placed(b, update_index);
  return {};
}

// The fresh block may be written with blockDBMutex let go: its place is
// reserved, nobody links to it yet, and every other change of the series
// waits for the writer lock that the caller holds.
Result<bool> BlocksT::RollOverAside(RowBlockT& b, bool run) {
  RowBlockT fresh;
  bool payload = false;
  {
    std::lock_guard<std::mutex> own(b.mx);
    if (b.Class != kClassRows || b.Delete != 0 || b.BlockOffset <= 0 ||
        b.NextBlock != kNoBlock || b.Offset < BlockDataSize_) {
      return false;
    }
    fresh.Id = b.Id;
    fresh.PreviewBlock = b.BlockOffset;
    payload = b.IsFull;
  }
  fresh.Class = kClassRows;
  fresh.Size = BlockDataSize_;
  fresh.IsFull = true;
  BlockPlacerT::ReservedT place;
  {
    // Others wait for the lock too: what the cut reads is read before.
    std::unique_lock<std::mutex> file = LockFile([&] {
      if (recycling_.load(std::memory_order_relaxed)) PreloadOldest(fresh.Id);
    });
    if (isClose()) return false;
    Result<BlockPlacerT::ReservedT> r = placer_->Reserve(fresh.Id, run);
    // Nothing to recycle is left to the full path, which says so.
    if (!r.ok()) return false;
    place = *r;
  }
  // Written only when it changes: every writer's roll-over passes here.
  if (recycling_.load(std::memory_order_relaxed) != place.recycled) {
    recycling_.store(place.recycled, std::memory_order_relaxed);
  }
  if (place.fill_end != 0) {
    const Error filled = placer_->FillRun(place);
    std::unique_lock<std::mutex> file = LockFile();
    placer_->RunFilled(place, filled);
  }
  fresh.BlockOffset = place.offset;
  // b's place cannot change meanwhile: the caller holds the writer lock.
  const bool pair = payload && place.offset == fresh.PreviewBlock + BlockSize_;
  if (Error err = placer_->Ready(place)) {
    std::unique_lock<std::mutex> file = LockFile();
    placer_->Abandon(place);
    return false;  // the full path meets the failure again and handles it
  }
  if (!pair) {
    if (Error err = placer_->WriteReserved(fresh)) {
      std::unique_lock<std::mutex> file = LockFile();
      placer_->Abandon(place);
      return false;  // the full path meets the failure again and handles it
    }
  }
  Error err;
  {
    std::lock_guard<std::mutex> own(b.mx);
    err = LinkRolledOver(b, place.offset, true, pair ? &fresh : nullptr);
  }
  if (err) {
    std::unique_lock<std::mutex> file = LockFile();
    placer_->Abandon(place);
    // Written together, b is not linked either: the full path tries again.
    if (pair) return false;
    return err;
  }
  return true;
}

void BlocksT::PreloadOldest(int64_t id) {
  MapIndexBlockT::Entry e = mapIndex_.Load(id);
  if (!e) return;
  int64_t first = kNoBlock;
  {
    std::lock_guard<std::mutex> l(e->mutex());
    if (e->S() == e->E()) return;  // the series gives up no block of its own
    first = e->S();
  }
  const RowBlockPtr w = operateBlocks_.Load(id);
  Result<RowBlockPtr> b = store_->Preload(first, w);
  if (!b.ok()) return;
  int64_t next = kNoBlock;
  {
    std::lock_guard<std::mutex> own((*b)->mx);
    next = (*b)->NextBlock;
  }
  // The cut writes both headers: the first's delete mark, the next's link.
  fs_->Prefault(first, blockInfoSize);
  if (next <= 0) return;
  (void)store_->Preload(next, w);
  fs_->Prefault(next, blockInfoSize);
}

Error BlocksT::ReleaseRuns() {
  std::unique_lock<std::mutex> file = LockFile();
  return placer_ ? placer_->ReleaseRuns() : Error{};
}

Result<RowBlockPtr> BlocksT::AddNewBlockIndex(int64_t id, bool update_index) {
  auto [series, known] = mapSeries_->Load(id);
  const uint8_t cls = known && BlobType(series->Type) ? kClassBlob : kClassRows;
  RowBlockPtr b = NewBlock(id, cls);
  b->PreviewBlock = kNoBlock;
  b->NextBlock = kNoBlock;
  b->BlockOffset = kNoBlock;
  if (Error err = mapSeries_->Store(*b)) return err;
  Result<int64_t> place = NextBlockForWrite(id);
  if (!place.ok()) return place.error();
  b->BlockOffset = *place;
  if (Error err = AddBlock(*b, id, 0, update_index)) return err;
  operateBlocks_.Store(id, b);
  return b;
}

Result<int64_t> BlocksT::NextBlockForWrite(int64_t id) { return placer_->NextBlockForWrite(id); }

WrittenBlockT BlocksT::WriteNewBlock(RowBlockT& b) { return placer_->WriteNewBlock(b); }

Error BlocksT::AddBlock(RowBlockT& b, int64_t /*id*/, int64_t /*position*/, bool update_index) {
  WrittenBlockT w = WriteNewBlock(b);
  if (w.err) return w.err;
  if (w.Moved() && b.PreviewBlock != kNoBlock) {
    // The volume filled up under the first place: the predecessor was
    // linked to a place the block never reached.
    if (Error err = store_->WriteNextLink(b.PreviewBlock, w.offset)) return err;
  }
  Placed(b, update_index);
  return {};
}

// A block now at its place: forget what the caches knew of an earlier life
// of that place, and record it as the chain's last block when asked.
void BlocksT::Placed(RowBlockT& b, bool update_index) {
  CacheBlock_->Drop(b.BlockOffset);
  mapIndexCache_.Remove(b.BlockOffset);
  b.NeedUpdate = false;
  if (update_index) maint_->AddNewIndex(b);
}

Error BlocksT::UpdateBlock(RowBlockT& b) {
  if (b.BlockOffset == 0) return cust_error::CoreInvalidDataPointer;
  if (Error err = store_->WriteBlock(b)) {
    logger::ErrorLogger.Println("write block", b.BlockOffset, err.Text());
    return err;
  }
  return {};
}

Error BlocksT::WriteIncompleteBlock(RowBlockT& b) {
  Error werr;
  if (b.NeedUpdate) werr = UpdateBlock(b);  // logged there
  if (b.Delete != 0) return werr;
  MapIndexBlockT::Entry m = mapIndex_.Load(b.Id);
  if (!m) return werr;
  std::lock_guard<std::mutex> l(m->mutex());
  const int64_t at = b.BlockOffset;
  std::vector<BlockSubIndexT>& ranges = m->MutableSubIndex();
  BlockSubIndexT* last = ranges.empty() ? nullptr : &ranges.back();
  if (b.Class == kClassRows) {
    if (b.Max > m->Max()) m->SetMax(b.Max);
    if (b.Min < m->Min()) m->SetMin(b.Min);
    m->SetE(at);
    if (m->S() == kNoBlock) m->SetS(at);
    if (last != nullptr) {
      last->Max = std::max(last->Max, b.Max);
      last->Min = std::min(last->Min, b.Min);
      last->E = at;
      if (last->S == kNoBlock) last->S = at;
    }
  } else {
    const bool holds = b.Offset > 0;
    if (m->Max() < b.Min) {
      m->SetE(at);
      if (holds) m->SetMax(b.Min);
    }
    if (b.Min < m->Min()) {
      m->SetS(at);
      if (holds) m->SetMin(b.Min);
    }
    if (m->S() == kNoBlock) m->SetS(at);
    if (last != nullptr) {
      if (last->Max < b.Min) {
        last->E = at;
        if (holds) last->Max = b.Min;
      }
      if (b.Min < last->Min) {
        last->S = at;
        if (holds) last->Min = b.Min;
      }
      if (last->S == kNoBlock) last->S = at;
    }
  }
  mapIndex_.SetChanged();
  return werr;
}

Error BlocksT::Flush() {
  Error first;
  for (const RowBlockPtr& b : operateBlocks_.GetAll()) {
    if (b->BlockOffset <= 0) continue;
    std::lock_guard<std::mutex> l(b->mx);
    Error err = WriteIncompleteBlock(*b);
    if (err && !first) first = err;
  }
  if (CacheBlock_) {
    Error err = CacheBlock_->SaveChanged();
    if (err && !first) first = err;
  }
  return first;
}

Result<RowBlockPtr> BlocksT::GetBlockInfoByOffset(int64_t offset, int64_t id) {
  return store_->GetBlockInfoByOffset(offset, operateBlocks_.Load(id));
}

Result<RowBlockPtr> BlocksT::ReadBlockInfoByOffset(int64_t offset, int64_t id) {
  return store_->GetBlockInfoForRead(offset, operateBlocks_.Load(id));
}

Error BlocksT::GetBlockData(RowBlockT& b) {
  RowBlockPtr w = operateBlocks_.Load(b.Id);
  return store_->GetBlockData(b, w.get());
}

Result<RowBlockPtr> BlocksT::GetBlockFullData(int64_t offset, int64_t id) {
  return store_->GetBlockFullData(offset, operateBlocks_.Load(id));
}

Error BlocksT::WriteBlockInfo(RowBlockT& b) { return store_->WriteBlockInfo(b); }

namespace {

thread_local uint64_t changes_marked_here = 0;

}  // namespace

uint64_t BlocksT::ChangesMarkedHere() { return changes_marked_here; }

void BlocksT::ListBlock(int64_t id, int64_t time, int64_t at, bool anywhere) {
  MapIndexBlockT::Entry e = mapIndex_.Load(id);
  if (!e) return;
  if (anywhere) {
    e->Times().Put(time, at);
  } else {
    e->Times().Append(time, at);
  }
}

Error BlocksT::MarkChanged(RowBlockT& b, bool front_moved) {
  // Rows that went in or out at the block's front move its first time.
  if (front_moved && b.Class == kClassRows && b.Offset > 0) {
    if (MapIndexBlockT::Entry e = mapIndex_.Load(b.Id)) e->Times().Retime(b.Min, b.BlockOffset);
  }
  auto [e, found] = CacheBlock_->Get(b.BlockOffset);
  if (!found || !e->SetUpdate(&b)) return UpdateBlock(b);
  ++changes_marked_here;
  std::lock_guard<std::mutex> l(changed_mu_);
  // Rows of a batch come in runs: a block is mostly changed again and again.
  if (changed_.empty() || changed_.back() != b.BlockOffset) {
    changed_.push_back(b.BlockOffset);
    changed_pending_.fetch_add(1, std::memory_order_release);
  }
  return {};
}

Error BlocksT::WriteChanged() {
  if (changed_pending_.load(std::memory_order_acquire) == 0) return {};
  std::lock_guard<std::mutex> writing(write_changed_mu_);
  std::vector<int64_t> offsets;
  {
    std::lock_guard<std::mutex> l(changed_mu_);
    offsets.swap(changed_);
  }
  const auto taken = static_cast<int64_t>(offsets.size());
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  Error first;
  for (int64_t at : offsets) {
    // A block that left the cache meanwhile was written on its way out, or
    // freed with its rows.
    if (Error err = CacheBlock_->SaveAt(at); err && !first) {
      logger::ErrorLogger.Println("write block", at, err.Text());
      first = err;
    }
  }
  changed_pending_.fetch_sub(taken, std::memory_order_release);
  return first;
}

void BlocksT::SetMaxSize(int64_t size) {
  size_.store(size);
  if (placer_) placer_->SetMaxSize(size);
}

Error BlocksT::FlushCache() {
  if (!CacheBlock_) return {};
  Error err = CacheBlock_->Flush();
  CacheBlock_->DetachStorage();
  return err;
}

Error BlocksT::CloseIndex() { return mapIndex_.Close(); }

Error BlocksT::CloseData() {
  Error err = fs_ ? fs_->Close() : Error();
  // After the data space: every write in place is done by then.
  Error journal = journal_ ? journal_->Close() : Error();
  return err ? err : journal;
}

Error BlocksT::CloseFreeList() { return DeleteBlocks_.Close(); }

int64_t BlocksT::SystemSeriesOffset() { return opts_.base->SystemSeriesOffset(); }

Error BlocksT::UpdateSystemSeriesOffset(int64_t offset) {
  if (!fs_) return cust_error::BaseNotOpened;
  return opts_.base->UpdateSystemSeriesOffset(*fs_, offset);
}

}  // namespace core
