#include "core/block_cache/block_store.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <span>
#include <string>

#include "core/types/block_io.h"
#include "core/types/thread_buffer.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"

namespace core {

const cust_error::ErrorEntry ErrInvalidOffset{cust_error::kPlainErrors, 0, "ErrInvalidOffset",
                                              "invalid offset"};

BlockStoreT::BlockStoreT(FS* fs, CacheT* cache, int64_t rows_per_block, UniCacheT* index_cache,
                         BlockJournalT* journal)
    : fs_(fs),
      cache_(cache),
      index_cache_(index_cache),
      journal_(journal),
      rows_(rows_per_block),
      block_size_(core::BlockSize(rows_per_block)) {}

cust_error::Error BlockStoreT::CheckOffset(int64_t offset) const {
  return IsBlockOffset(offset, block_size_) ? cust_error::Error() : ErrInvalidOffset;
}

cust_error::Result<RowBlockPtr> BlockStoreT::GetBlockInfoByOffset(int64_t offset,
                                                                  const RowBlockPtr& write_block) {
  return Fetch(offset, write_block, false);
}

cust_error::Result<RowBlockPtr> BlockStoreT::GetBlockInfoForRead(int64_t offset,
                                                                 const RowBlockPtr& write_block) {
  return Fetch(offset, write_block, true);
}

cust_error::Result<RowBlockPtr> BlockStoreT::Preload(int64_t offset,
                                                     const RowBlockPtr& write_block) {
  return Fetch(offset, write_block, true, true);
}

cust_error::Result<RowBlockPtr> BlockStoreT::Fetch(int64_t offset, const RowBlockPtr& write_block,
                                                   bool reader, bool admit) {
  if (cust_error::Error err = CheckOffset(offset)) return err;
  if (write_block) {
    std::unique_lock<std::mutex> own(write_block->mx, std::defer_lock);
    if (reader) own.lock();
    if (write_block->BlockOffset == offset) return write_block;
  }

  // A reader takes a block's lock only with no load lock held: the writers
  // and the payload loads take a load lock inside a block's.
  auto live = [reader](RowBlockT& b) {
    std::unique_lock<std::mutex> own(b.mx, std::defer_lock);
    if (reader) own.lock();
    return b.Delete == 0;
  };
  uint64_t seen = 0;    // the place's change count when the cache missed
  bool passed = false;  // a cached copy was passed over (marked freed)
  auto cached = [&]() -> RowBlockPtr {
    auto [e, found] = cache_->Get(offset, &seen);
    passed = found;
    if (!found) return nullptr;
    RowBlockPtr b = e->Get();
    return b && live(*b) ? b : nullptr;
  };
  bool looked_again = false;
  std::optional<bool> admitted;
  if (admit) admitted = true;
  for (int attempt = 0;; ++attempt) {
    if (RowBlockPtr b = cached()) return b;
    CacheT::FillT fill = cache_->BeginFill(offset);
    // Another load of the place may have cached it while this one waited.
    if (fill.Stamp() != seen) {
      if (!reader) {
        if (RowBlockPtr b = cached()) return b;
      } else if (!looked_again) {
        looked_again = true;
        continue;  // looked at again without the load lock
      }
    }
    RowBlockPtr b = reader ? TakeSpare() : std::make_shared<RowBlockT>();
    b->BlockOffset = offset;
    if (cust_error::Error err = ReadMissed(*b, reader)) return err;
    // A reader's first miss of a block is handed out uncached, as read,
    // unless a copy passed over is cached there: it may be newer than the
    // disk, and only the install writes it back before reading again. The
    // write path always caches: it changes the cached object in place.
    if (reader && !passed) {
      if (!admitted) admitted = cache_->Admit(offset);
      if (!*admitted) {
        if (cache_->Unchanged(fill) || attempt >= kFillAttempts) return b;
        continue;  // written meanwhile: read again
      }
    }
    RowBlockPtr evicted;
    cust_error::Result<bool> cached_now =
        cache_->Install(fill, std::make_shared<CacheBlockT>(b), reader ? &evicted : nullptr);
    Recycle(std::move(evicted));
    if (!cached_now.ok()) return cached_now.error();
    // Written meanwhile: what was read may be older than the disk. A place
    // that keeps changing is handed out uncached, as read after the change.
    if (*cached_now || attempt >= kFillAttempts) return b;
  }
}

namespace {

// A reader walking a series misses on most blocks: the block it read last,
// or the one its install pushed out, serves its next miss once no one else
// holds it, instead of a new allocation.
thread_local RowBlockPtr spare_block;

}  // namespace

RowBlockPtr BlockStoreT::TakeSpare() const {
  RowBlockPtr b = std::move(spare_block);
  if (!b) return std::make_shared<RowBlockT>();
  // A spare of a base with other blocks has no room to reuse here.
  if (b->Rows.size() != static_cast<size_t>(std::max<int64_t>(rows_, 0))) b->Rows.clear();
  return b;
}

void BlockStoreT::Recycle(RowBlockPtr b) {
  // Only the last owner may reuse it; nobody can take a new reference to a
  // block that has left the cache and that no one else holds. The count is
  // read relaxed: the fence orders the reuse after the other owners' last
  // use, as the release of their references does for a destruction.
  if (!kRecycles || !b || b.use_count() != 1) return;
#if !defined(__SANITIZE_THREAD__)
  std::atomic_thread_fence(std::memory_order_acquire);
#endif
  b->Reset();
  spare_block = std::move(b);
}

std::span<uint8_t> BlockStoreT::ThreadImage() const {
  // One image per thread: loads of different places run side by side.
  thread_local ThreadBufferT image;
  return image.Get(static_cast<size_t>(block_size_));
}

size_t BlockStoreT::RowsRoom(RowBlockT& b) const {
  if (b.Rows.empty()) b.Rows.resize(static_cast<size_t>(std::max<int64_t>(rows_, 0)));
  return static_cast<size_t>(b.RowsInUse());
}

cust_error::Error BlockStoreT::TakeRows(RowBlockT& b, std::span<const uint8_t> image, size_t n) {
  DecodeRows(image, std::span<RowT>(b.Rows.data(), n));
  // Checked once as the rows come from disk, not on every read of them.
  if (const char* why = RowsDamage(b.Header(), std::span<const RowT>(b.Rows.data(), n))) {
    return CorruptBlock(b.BlockOffset, why);
  }
  // A reused room still holds another block's rows after these.
  std::fill(b.Rows.begin() + static_cast<std::ptrdiff_t>(n), b.Rows.end(), RowT{});
  b.IsFull = true;  // set last: it publishes the rows
  return {};
}

cust_error::Error BlockStoreT::TakeHeader(RowBlockT& b, std::span<const uint8_t> image) const {
  b.SetHeader(DecodeBlockInfo(image), rows_);
  if (!KnownClass(b.Class)) {
    return CorruptBlock(b.BlockOffset, "unknown class " + std::to_string(b.Class));
  }
  return {};
}

cust_error::Error BlockStoreT::ReadMissed(RowBlockT& b, bool reader) {
  if (reader) {
    // A reader wants the rows next: the whole block in one read saves the
    // second system call. Rows of a chain's last block come from the write
    // block, and a damaged count is GetBlockData's to refuse.
    std::span<uint8_t> image = ThreadImage();
    if (!fs_->ReadAt(image, b.BlockOffset)) {
      if (cust_error::Error err = TakeHeader(b, image)) return err;
      if (b.Class == kClassRows && b.NextBlock != kNoBlock && !b.DamagedOffset()) {
        return TakeRows(b, image, RowsRoom(b));
      }
      b.Rows.clear();  // a reused room: GetBlockData fills it when asked
      if (b.Class == kClassBlob) {
        // A part never runs past the block's payload, which the image holds.
        const auto from = image.begin() + blockInfoSize;
        b.Blob.assign(from, from + b.BlobPartSize());
        b.IsFull = true;  // set last: it publishes the part
      }
      return {};
    }
    // A block the file does not hold whole: its header alone decides.
  }
  b.Rows.clear();
  std::array<uint8_t, blockInfoSize> header;
  if (cust_error::Error err = fs_->ReadAt(header, b.BlockOffset)) return err;
  return TakeHeader(b, header);
}

cust_error::Error BlockStoreT::GetBlockData(RowBlockT& b, const RowBlockT* write_block) {
  // Readers share fetched blocks and the write path may fill them without
  // their own lock: the payload is filled under the place's load lock, and
  // IsFull, set last, publishes it.
  if (b.Class == kClassRows) {
    if (b.NextBlock == kNoBlock) {
      // The last block of a chain lives on in the write block, which is newer.
      if (write_block == nullptr) return cust_error::DataNextDataIndex;
      if (write_block == &b) return {};
      std::unique_lock<std::mutex> place = cache_->LockPlace(b.BlockOffset);
      if (b.Rows.empty()) b.Rows.resize(static_cast<size_t>(std::max<int64_t>(rows_, 0)));
      const size_t n = std::min(b.Rows.size(), write_block->Rows.size());
      std::copy_n(write_block->Rows.begin(), n, b.Rows.begin());
      return {};
    }
    if (b.DamagedOffset()) {
      return CorruptBlock(b.BlockOffset, "counts " + std::to_string(b.Offset) + " rows");
    }
    auto loaded = [&b] { return b.IsFull && (b.Offset == 0 || b.Rows[0].Time == b.Min); };
    if (loaded()) return {};
    std::unique_lock<std::mutex> place = cache_->LockPlace(b.BlockOffset);
    if (loaded()) return {};
    const size_t n = RowsRoom(b);
    std::span<uint8_t> image = ThreadImage();
    if (n > 0) {
      std::span<uint8_t> payload = image.subspan(blockInfoSize, n * rowSize);
      if (cust_error::Error err = fs_->ReadAt(payload, b.BlockOffset + blockInfoSize)) return err;
    }
    return TakeRows(b, image, n);
  }
  if (b.Class == kClassBlob) {
    if (b.IsFull) return {};
    std::unique_lock<std::mutex> place = cache_->LockPlace(b.BlockOffset);
    if (b.IsFull) return {};
    std::vector<uint8_t> blob(static_cast<size_t>(b.BlobPartSize()));
    if (!blob.empty()) {
      if (cust_error::Error err = fs_->ReadAt(blob, b.BlockOffset + blockInfoSize)) return err;
    }
    b.Blob = std::move(blob);
    b.IsFull = true;
  }
  return {};
}

cust_error::Result<RowBlockPtr> BlockStoreT::GetBlockFullData(int64_t offset,
                                                              const RowBlockPtr& write_block) {
  auto b = GetBlockInfoByOffset(offset, write_block);
  if (!b.ok()) return b.error();
  if (cust_error::Error err = GetBlockData(**b, write_block.get())) return err;
  return *b;
}

void BlockStoreT::RefreshIndex(const RowBlockT& b) {
  if (index_cache_ == nullptr) return;
  index_cache_->Refresh(
      b.BlockOffset,
      IndexItemT::FromBlock(b.Id, b.BlockOffset, b.Class == kClassBlob, b.NextBlock, b.Min, b.Max));
}

cust_error::Error BlockStoreT::WriteWhole(RowBlockT& b, const RowBlockT* next) {
  if (b.BlockOffset == 0) return cust_error::CoreInvalidDataPointer;
  if (cust_error::Error err = CheckOffset(b.BlockOffset)) return err;
  {
    // One image per thread: writes of different blocks do not wait for
    // each other's encoding and storage write.
    thread_local ThreadBufferT buffer;
    const auto bs = static_cast<size_t>(block_size_);
    // The new block holds no row yet: its header alone, as rows past the
    // count of a header are never read.
    const std::span<uint8_t> image = buffer.Get(next != nullptr ? bs + blockInfoSize : bs);
    b.EncodeImage(image.first(bs));
    if (next != nullptr) EncodeBlockInfo(next->Header(), image.subspan(bs));
    if (cust_error::Error err = WriteRowBlockImage(*fs_, b, image, journal_)) return err;
  }
  b.NeedUpdate = false;
  cache_->Written(b.BlockOffset, &b);
  RefreshIndex(b);
  return {};
}

cust_error::Error BlockStoreT::WriteBlock(RowBlockT& b) {
  if (!b.IsFull) return WriteBlockInfo(b);  // checks the offset as WriteWhole does
  return WriteWhole(b, nullptr);
}

cust_error::Error BlockStoreT::WriteBlockPair(RowBlockT& b, const RowBlockT& next) {
  if (!b.IsFull || next.BlockOffset != b.BlockOffset + block_size_ || next.Offset != 0) {
    return cust_error::CoreInvalidDataPointer;
  }
  return WriteWhole(b, &next);
}

cust_error::Error BlockStoreT::WriteBlockInfo(RowBlockT& b) {
  if (b.BlockOffset == 0) return cust_error::CoreInvalidDataPointer;
  if (cust_error::Error err = CheckOffset(b.BlockOffset)) return err;
  const BlockInfoT h = b.Header();
  if (cust_error::Error err = core::WriteBlockInfo(*fs_, b.BlockOffset, h)) return err;
  // Only a block whose payload is not held here is clean after its header.
  if (!b.IsFull) b.NeedUpdate = false;
  cache_->HeaderWritten(b.BlockOffset, h, &b);
  RefreshIndex(b);
  return {};
}

cust_error::Error BlockStoreT::WriteNextLink(int64_t predecessor, int64_t next) {
  if (predecessor == 0 || predecessor == kNoBlock) return cust_error::CoreInvalidDataPointer;
  if (cust_error::Error err = CheckOffset(predecessor)) return err;
  if (cust_error::Error err = core::WriteNextLink(*fs_, predecessor, next)) return err;
  cache_->NextLinkWritten(predecessor, next);
  return {};
}

}  // namespace core
