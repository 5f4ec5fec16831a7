/*
 * Keeps blocks of the data file in memory by offset, in shards that each have a lock, a map from
 * offset to slot and a list of slots by last use. A load takes a stamp with BeginFill, reads the
 * disk and calls Install, which refuses the block if its place has changed since. Blocks changed
 * in memory are written back when their slot is needed, or by SaveChanged, SaveAt and Flush. Code
 * that writes the disk directly reports it through Written, HeaderWritten, NextLinkWritten or
 * Drop, so that older copies are not kept. Flush closes the cache for good.
 */
#include "core/block_cache/cache.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"

namespace core {

namespace {

// A victim whose block a writer holds right now; eviction passes over it.
const cust_error::ErrorEntry ErrBlockBusy{cust_error::kPlainErrors, 0, "ErrBlockBusy",
                                          "block in use"};

}  // namespace

CacheBlockT::CacheBlockT(RowBlockPtr block) : CacheRowBlockT(std::move(block)) {}

// May still return a block after IsInit_ has gone false: FlushBlock retires an entry without
// clearing the pointer, while Take leaves it null. Callers that need a live entry check IsInit
// too.
RowBlockPtr CacheBlockT::Get() const {
  std::lock_guard<std::mutex> lock(mx);
  return CacheRowBlockT;
}

// Marks the block only if this entry still holds that very object. False tells the caller that the
// entry was retired or holds another block, so the cache will not write the change back.
bool CacheBlockT::SetUpdate(const RowBlockT* block) {
  std::lock_guard<std::mutex> lock(mx);
  if (!IsInit_ || CacheRowBlockT.get() != block || block == nullptr) return false;
  CacheRowBlockT->NeedUpdate = true;
  return true;
}

void CacheBlockT::Free() { Take(); }

// Retires the entry and gives up its reference. Clearing NeedUpdate discards a change that was not
// written, so a caller that wants it on disk writes it first.
RowBlockPtr CacheBlockT::Take() {
  std::lock_guard<std::mutex> lock(mx);
  if (CacheRowBlockT) CacheRowBlockT->NeedUpdate = false;
  IsInit_ = false;
  // Dropping the reference frees the payload once its last reader is done;
  // clearing it here would pull it away from a reader still using it.
  return std::move(CacheRowBlockT);
}

// False means the entry counts as a miss, although its slot stays taken until it is reused.
bool CacheBlockT::IsInit() const {
  std::lock_guard<std::mutex> lock(mx);
  return IsInit_;
}

CacheT::CacheT(int64_t read_cache_size, FS* fs, int64_t rows_per_block, UniCacheT* index_cache,
               BlockJournalT* journal)
    : size_(SizeFor(read_cache_size)),
      block_size_(BlockSize(rows_per_block)),
      dbFS(fs),
      journal_(journal),
      index_cache_(index_cache),
      missed_slots_(std::min<int64_t>(size_, kMaxMissedSlots)),
      missed_(new std::atomic<int64_t>[static_cast<size_t>(missed_slots_)]()) {
  const auto parts = static_cast<int64_t>(size_ >= kShardFrom ? kShards : 1);
  for (int64_t i = 0; i < parts; ++i) {
    auto s = std::make_unique<ShardT>();
    // The first shards take the remainder, so the sizes add up to size_: 10 slots over 4 shards
    // would give 3, 3, 2 and 2.
    s->size = size_ / parts + (i < size_ % parts ? 1 : 0);
    // Slots are taken as blocks arrive, so a large setting costs nothing up front.
    const int64_t start_with = std::min<int64_t>(s->size, kDefaultSize);
    s->MapBlocks = intintmap::Map::New(start_with, 0.6);
    s->Blocks.reserve(static_cast<size_t>(start_with));
    shards_.push_back(std::move(s));
  }
}

// The shard is chosen from the place, not from the offset itself, so offsets that share a stamp
// also share a shard. That lets one shard lock cover both the stamp and the slots it guards.
CacheT::ShardT& CacheT::ShardOf(int64_t offset) const {
  return *shards_[PlaceOf(offset) % shards_.size()];
}

int64_t CacheT::SlotOf(const ShardT& s, int64_t offset) {
  return s.MapBlocks.Get(offset).value_or(-1);
}

std::pair<CacheBlockPtr, bool> CacheT::Get(int64_t offset, uint64_t* stamp) {
  ShardT& s = ShardOf(offset);
  std::lock_guard lock(s.mu);
  auto miss = [&]() -> std::pair<CacheBlockPtr, bool> {
    // Read while the shard's lock is held, so the stamp belongs to the same moment as the miss. On
    // a hit the caller's stamp is left untouched.
    if (stamp != nullptr) *stamp = stamps_[PlaceOf(offset)].load(std::memory_order_acquire);
    return {nullptr, false};
  };
  if (s.closed) return miss();
  const int64_t slot = SlotOf(s, offset);
  if (slot < 0) return miss();
  CacheBlockPtr e = s.Blocks[slot].block;
  if (!e || !e->IsInit()) return miss();
  Up(s, slot);
  return {e, true};
}

// Numbers the block and wraps it into kPlaces: with 4050-byte blocks, offset 8100 is block 2.
// Distinct blocks may share a place, which costs them waiting and repeated reads but does not mix
// up their data.
size_t CacheT::PlaceOf(int64_t offset) const {
  return static_cast<size_t>(static_cast<uint64_t>(offset / block_size_) % kPlaces);
}

// True when this offset was the last one missed in its slot, so a block is admitted on its second
// miss. Blocks that share a slot overwrite each other: with 4 slots, blocks 1 and 5 missed in turn
// are both refused each time. Relaxed order is enough because a race merely changes whether a
// block gets cached.
bool CacheT::Admit(int64_t offset) {
  std::atomic<int64_t>& slot = missed_[static_cast<size_t>(offset / block_size_ % missed_slots_)];
  if (slot.load(std::memory_order_relaxed) == offset) return true;
  slot.store(offset, std::memory_order_relaxed);
  return false;
}

// The returned object owns the place's lock, so other loads of that place wait until it is
// destroyed. It must be taken before the disk is read, or a write during the read would go
// unnoticed.
CacheT::FillT CacheT::BeginFill(int64_t offset) {
  // Every cached copy is installed under its place's load lock, so the
  // count read under it is at least the one of the last install there.
  std::unique_lock<std::mutex> place(place_mu_[PlaceOf(offset)]);
  const uint64_t stamp = stamps_[PlaceOf(offset)].load(std::memory_order_acquire);
  return FillT(std::move(place), offset, stamp);
}

std::unique_lock<std::mutex> CacheT::LockPlace(int64_t offset) {
  return std::unique_lock<std::mutex>(place_mu_[PlaceOf(offset)]);
}

// False means the place changed after BeginFill: what was read may be old and must be read again.
// An error means that the block could not be cached, because the cache is closed or no slot could
// be freed.
cust_error::Result<bool> CacheT::Install(const FillT& fill, CacheBlockPtr e, RowBlockPtr* evicted) {
  EvictedT out;  // destroyed after the lock, or handed to the caller
  ShardT& s = ShardOf(fill.offset_);
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return cust_error::Error(cust_error::CacheEmpty);
    const std::atomic<uint64_t>& stamp = stamps_[PlaceOf(fill.offset_)];
    if (stamp.load(std::memory_order_acquire) != fill.stamp_) return false;
    if (const int64_t slot = SlotOf(s, fill.offset_); slot >= 0) {
      // A changed copy still cached is newer than what was read: once it is
      // written back, the place is read again.
      if (cust_error::Error err = FlushBlock(s, slot, false)) return err;
      // Writing back the changed copy moves the stamp, which shows that the bytes in hand were
      // read before that write.
      if (stamp.load(std::memory_order_acquire) != fill.stamp_) return false;
    }
    if (cust_error::Error err = PutLocked(s, std::move(e), fill.offset_, out)) return err;
  }
  if (evicted != nullptr) *evicted = std::move(out.block);
  return true;
}

cust_error::Error CacheT::Put(CacheBlockPtr e, int64_t offset) {
  // Declared before the lock, so a displaced entry is destroyed after the lock is released.
  EvictedT out;
  ShardT& s = ShardOf(offset);
  std::lock_guard lock(s.mu);
  return PutLocked(s, std::move(e), offset, out);
}

// The caller holds the shard's lock. What is pushed out goes into `out`, so that it need not be
// freed under that lock.
cust_error::Error CacheT::PutLocked(ShardT& s, CacheBlockPtr e, int64_t offset, EvictedT& out) {
  if (s.closed) return cust_error::CacheEmpty;
  // Comes before the outcome is known; if the put then fails, a load under way is merely repeated.
  Changed(offset);

  if (const int64_t slot = SlotOf(s, offset); slot >= 0) {
    if (cust_error::Error err = FlushBlock(s, slot, false)) return err;
    // The slot keeps its position in the order of use; a replacement does not count as a use.
    out.entry = std::exchange(s.Blocks[slot].block, std::move(e));
    return {};
  }

  if (s.MapBlocks.Size() < s.size) {
    // Slots are not removed one by one, so the vector's size is the next free index and indexes
    // held in the map and the list stay valid.
    const auto slot = static_cast<int64_t>(s.Blocks.size());
    s.Blocks.push_back(CacheItemT{-1, -1, offset, std::move(e)});
    s.MapBlocks.Put(offset, slot);
    LinkFront(s, slot);
    return {};
  }

  // Least recently used first; a victim that cannot be written back stays.
  cust_error::Error last;
  for (int64_t slot = s.end; slot >= 0; slot = s.Blocks[slot].preview) {
    cust_error::Error err = FlushBlock(s, slot, false);
    if (err) {
      last = err;
      continue;
    }
    CacheItemT& item = s.Blocks[slot];
    // Taken out of the entry, so that someone still holding the old entry finds it empty and the
    // block can be handed on for reuse.
    if (item.block) out.block = item.block->Take();
    s.MapBlocks.Del(item.offset);
    s.MapBlocks.Put(offset, slot);
    item.offset = offset;
    out.entry = std::exchange(item.block, std::move(e));
    Up(s, slot);
    return {};
  }
  // Every slot was busy or failed to write; the new block stays uncached and the old ones keep
  // their places.
  return last;
}

void CacheT::SetUpdate(int64_t offset) {
  ShardT& s = ShardOf(offset);
  std::lock_guard lock(s.mu);
  if (s.closed) return;
  const int64_t slot = SlotOf(s, offset);
  if (slot < 0 || !s.Blocks[slot].block) return;
  CacheBlockT& e = *s.Blocks[slot].block;
  std::lock_guard<std::mutex> entry_lock(e.mx);
  if (e.IsInit_ && e.CacheRowBlockT) e.CacheRowBlockT->NeedUpdate = true;
}

// Makes a slot ready for reuse, with the shard's lock held by the caller. Success also retires the
// entry, even a clean one, so the next Get misses. On an error the entry stays live and changed,
// and a later eviction tries it again.
cust_error::Error CacheT::FlushBlock(ShardT& s, int64_t slot, bool wait_for_block) {
  CacheItemT& item = s.Blocks[slot];
  if (!item.block) return {};
  CacheBlockT& e = *item.block;
  std::lock_guard<std::mutex> entry_lock(e.mx);
  if (!e.IsInit_ || !e.CacheRowBlockT || !e.CacheRowBlockT->NeedUpdate) {
    e.IsInit_ = false;
    return {};
  }
  RowBlockT& b = *e.CacheRowBlockT;
  std::unique_lock<std::mutex> block_lock(b.mx, std::defer_lock);
  if (wait_for_block) {
    block_lock.lock();
  } else if (!block_lock.try_lock()) {
    // Waiting here could deadlock: a writer may hold this block's lock while it waits for the
    // shard's lock held now.
    return ErrBlockBusy;
  }

  cust_error::Error err;
  FS* fs = dbFS.load(std::memory_order_acquire);
  if (b.BlockOffset == 0) {
    // Can never be written: keeping it would only pin the slot.
    NoteWriteFailure(cust_error::CoreInvalidDataPointer);
    b.NeedUpdate = false;
    e.IsInit_ = false;
    // Reported as success so that the slot can be reused; the lost change shows in the log and in
    // write_failed_.
    return {};
  }
  if (fs == nullptr) {
    err = cust_error::Error::Plain("invalid base state");
  } else if (b.IsFull) {
    // The buffer belongs to the shard and is protected by its lock, so evictions in one shard
    // share it.
    s.image.resize(static_cast<size_t>(block_size_));
    b.EncodeImage(s.image);
    err = WriteRowBlockImage(*fs, b, s.image, journal_);
  } else {
    // Header only: the rows on disk may be newer than anything held here.
    std::array<uint8_t, blockInfoSize> header;
    EncodeBlockInfo(b.Header(), header);
    err = fs->WriteAt(header, b.BlockOffset);
  }
  if (err) {
    NoteWriteFailure(err);
    return err;
  }
  // A load that read this place before the write must not be installed afterwards.
  Changed(b.BlockOffset);
  b.NeedUpdate = false;
  e.IsInit_ = false;
  if (index_cache_ != nullptr) {
    index_cache_->Refresh(b.BlockOffset,
                          IndexItemT::FromBlock(b.Id, b.BlockOffset, b.Class == kClassBlob,
                                                b.NextBlock, b.Min, b.Max));
  }
  return {};
}

// The flag is sticky: nothing here clears it, so one failed write is remembered even if a retry
// succeeds.
void CacheT::NoteWriteFailure(const cust_error::Error& err) {
  write_failed_.store(true, std::memory_order_relaxed);
  logger::ErrorLogger.Println(err.Text());
}

// `preview` points towards the most recently used slot and `next` towards the least, with -1 at
// either end. With the order 2, 0, 1, unlinking 0 joins 2 and 1. The item's own links are reset
// last because the ends are repaired from them.
void CacheT::Unlink(ShardT& s, int64_t slot) {
  CacheItemT& item = s.Blocks[slot];
  if (item.preview >= 0) s.Blocks[item.preview].next = item.next;
  if (item.next >= 0) s.Blocks[item.next].preview = item.preview;
  if (s.start == slot) s.start = item.next;
  if (s.end == slot) s.end = item.preview;
  item.next = item.preview = -1;
}

// Expects a slot that is not in the list. In an empty list it becomes both the start and the end.
void CacheT::LinkFront(ShardT& s, int64_t slot) {
  CacheItemT& item = s.Blocks[slot];
  item.preview = -1;
  item.next = s.start;
  if (s.start >= 0) s.Blocks[s.start].preview = slot;
  s.start = slot;
  if (s.end < 0) s.end = slot;
}

void CacheT::Up(ShardT& s, int64_t slot) {
  if (s.start == slot) return;
  Unlink(s, slot);
  LinkFront(s, slot);
  const CacheItemT& item = s.Blocks[slot];
  // Checks that log but repair nothing. A slot just put in front has -1 as `preview`, and at least
  // two slots are linked after a move, so neither condition holds while the links are sound.
  if (item.next == item.preview && item.next != -1) {
    logger::ErrorLogger.Println("проблемы с элементом кеша", item.next);
  }
  if (s.start == s.end && s.start != 0) logger::ErrorLogger.Println("проблемы с кешем");
}

// Empties and closes each shard first, so no block can enter while the old ones are written. From
// then on Get misses and Put and Install give CacheEmpty. A failed write does not stop the others;
// the first error is returned, and that block is released like the rest. A second call finds
// nothing to write.
cust_error::Error CacheT::Flush() {
  std::vector<CacheItemT> items;
  for (auto& part : shards_) {
    ShardT& s = *part;
    std::lock_guard lock(s.mu);
    std::move(s.Blocks.begin(), s.Blocks.end(), std::back_inserter(items));
    s.Blocks.clear();
    s.Blocks.shrink_to_fit();
    s.MapBlocks = intintmap::Map::New(1, 0.6);
    s.start = s.end = -1;
    s.closed = true;
  }
  FS* fs = dbFS.load(std::memory_order_acquire);
  // Each block's own lock is waited for with no lock of the cache held:
  // readers and writers call into the cache while they hold a block's lock.
  cust_error::Error first;
  std::vector<uint8_t> image;
  for (CacheItemT& item : items) {
    if (!item.block) continue;
    if (cust_error::Error err = WriteBack(*item.block, fs, image); err && !first) first = err;
    item.block->Free();
  }
  return first;
}

// Writes changed blocks but leaves them cached. Entries are collected under the shard locks and
// written after those are released; a block changed after its shard was scanned may wait for a
// later call.
cust_error::Error CacheT::SaveChanged() {
  std::vector<CacheBlockPtr> changed;
  for (auto& part : shards_) {
    ShardT& s = *part;
    std::lock_guard lock(s.mu);
    if (s.closed) return {};
    for (const CacheItemT& item : s.Blocks) {
      if (!item.block) continue;
      RowBlockPtr b = item.block->Get();
      // A first selection, made without the block's lock; WriteBack looks at the flag again under
      // it.
      if (b && b->NeedUpdate) changed.push_back(item.block);
    }
  }
  FS* fs = dbFS.load(std::memory_order_acquire);
  cust_error::Error first;
  std::vector<uint8_t> image;
  for (const CacheBlockPtr& e : changed) {
    if (cust_error::Error err = WriteBack(*e, fs, image); err && !first) first = err;
  }
  return first;
}

cust_error::Error CacheT::SaveAt(int64_t offset) {
  CacheBlockPtr e;
  {
    ShardT& s = ShardOf(offset);
    std::lock_guard lock(s.mu);
    if (s.closed) return {};
    const int64_t slot = SlotOf(s, offset);
    if (slot < 0) return {};
    // The copied reference keeps the entry alive once the shard's lock is released, which must
    // happen before WriteBack takes that lock itself.
    e = s.Blocks[slot].block;
  }
  if (!e) return {};
  thread_local std::vector<uint8_t> image;
  return WriteBack(*e, dbFS.load(std::memory_order_acquire), image);
}

// Writes one changed block and, unlike FlushBlock, leaves its entry live. The caller must hold
// neither the block's lock nor a shard's lock, as both are taken here, the block's first.
cust_error::Error CacheT::WriteBack(CacheBlockT& e, FS* fs, std::vector<uint8_t>& image) {
  RowBlockPtr held = e.Get();
  if (!held || !e.IsInit() || !held->NeedUpdate) return {};
  RowBlockT& b = *held;
  std::lock_guard<std::mutex> block_lock(b.mx);
  // Another thread may have written the block while this one waited for its lock.
  if (!b.NeedUpdate) return {};
  if (b.BlockOffset == 0) {
    NoteWriteFailure(cust_error::CoreInvalidDataPointer);
    b.NeedUpdate = false;
    return {};
  }
  cust_error::Error err;
  if (fs == nullptr) {
    err = cust_error::Error::Plain("invalid base state");
  } else if (b.IsFull) {
    image.resize(static_cast<size_t>(block_size_));
    b.EncodeImage(image);
    err = WriteRowBlockImage(*fs, b, image, journal_);
  } else {
    std::array<uint8_t, blockInfoSize> header;
    EncodeBlockInfo(b.Header(), header);
    err = fs->WriteAt(header, b.BlockOffset);
  }
  if (err) {
    NoteWriteFailure(err);
    return err;
  }
  {
    // Install compares the stamp under this lock, so the change cannot slip in between its check
    // and its put.
    std::lock_guard lock(ShardOf(b.BlockOffset).mu);
    Changed(b.BlockOffset);
  }
  // Must follow the stamp change. Were the flag cleared first, Install could find a clean copy and
  // an unmoved stamp, and replace the copy with bytes read before this write.
  b.NeedUpdate = false;
  if (index_cache_ != nullptr) {
    index_cache_->Refresh(b.BlockOffset,
                          IndexItemT::FromBlock(b.Id, b.BlockOffset, b.Class == kClassBlob,
                                                b.NextBlock, b.Min, b.Max));
  }
  return {};
}

// Evictions write under their shard's lock, so taking them all waits for those to finish. A later
// eviction of a changed block fails and leaves it marked.
void CacheT::DetachStorage() {
  // Under every part's lock: no write-back is left holding the old storage.
  std::vector<std::unique_lock<concurrency::SpinMutex>> locks;
  for (auto& part : shards_) locks.emplace_back(part->mu);
  dbFS.store(nullptr, std::memory_order_release);
}

void CacheT::Written(int64_t offset, const RowBlockT* written) {
  ShardT& s = ShardOf(offset);
  std::lock_guard lock(s.mu);
  if (s.closed) return;
  Changed(offset);
  const int64_t slot = SlotOf(s, offset);
  if (slot < 0 || !s.Blocks[slot].block) return;
  CacheBlockT& e = *s.Blocks[slot].block;
  // The written object may itself be the cached one and then stays. Another copy is older than the
  // disk, so it goes together with its unsaved changes.
  if (e.Get().get() != written) e.Free();
}

RowBlockPtr CacheT::CachedForChange(int64_t offset) {
  ShardT& s = ShardOf(offset);
  std::lock_guard lock(s.mu);
  if (s.closed) return nullptr;
  // Done even when nothing is cached, since a load may be holding the bytes from before the
  // change.
  Changed(offset);
  const int64_t slot = SlotOf(s, offset);
  if (slot < 0 || !s.Blocks[slot].block) return nullptr;
  const CacheBlockT& e = *s.Blocks[slot].block;
  std::lock_guard<std::mutex> entry_lock(e.mx);
  return e.IsInit_ ? e.CacheRowBlockT : nullptr;
}

// Readers copy a cached block's header under the block's own lock, so the
// change is made under it too; that lock is taken only once the cache's is
// let go (a writer holds a block's lock when it calls into the cache).
void CacheT::HeaderWritten(int64_t offset, const BlockInfoT& h, const RowBlockT* written) {
  RowBlockPtr cached = CachedForChange(offset);
  // The written block already carries this header, and its lock may be held by the caller, so
  // locking it again would hang.
  if (!cached || cached.get() == written) return;
  std::lock_guard<std::mutex> own(cached->mx);
  cached->SetHeader(h, cached->Size);
}

void CacheT::NextLinkWritten(int64_t offset, int64_t next) {
  RowBlockPtr cached = CachedForChange(offset);
  if (!cached) return;
  std::lock_guard<std::mutex> own(cached->mx);
  // Just this field is set, so other unsaved changes in the copy survive and its later write-back
  // carries the new link.
  cached->NextBlock = next;
}

// Forgets the copy without writing it. The slot keeps its offset and position until it is reused,
// while readers holding the block keep it.
void CacheT::Drop(int64_t offset) {
  ShardT& s = ShardOf(offset);
  std::lock_guard lock(s.mu);
  if (s.closed) return;
  Changed(offset);
  const int64_t slot = SlotOf(s, offset);
  if (slot >= 0 && s.Blocks[slot].block) s.Blocks[slot].block->Free();
}

// Counts slots, including those whose block was dropped. Shards are locked in turn, so under
// concurrent use the sum is not one moment's picture.
int64_t CacheT::Len() const {
  int64_t n = 0;
  for (const auto& part : shards_) {
    std::lock_guard lock(part->mu);
    n += part->MapBlocks.Size();
  }
  return n;
}

// Most recently used first within a shard; the shards simply follow one another, so there is no
// order of use across them.
std::vector<int64_t> CacheT::Offsets() const {
  std::vector<int64_t> out;
  for (const auto& part : shards_) {
    const ShardT& s = *part;
    std::lock_guard lock(s.mu);
    for (int64_t slot = s.start; slot >= 0; slot = s.Blocks[slot].next)
      out.push_back(s.Blocks[slot].offset);
  }
  return out;
}

}  // namespace core
