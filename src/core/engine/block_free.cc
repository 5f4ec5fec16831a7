// Freeing blocks and cutting them out of their chains.
//
// A link between two blocks lives in up to three places: the header on disk,
// the cached copy of the block (or the series' write block, which stands for
// the chain's last block) and the index-item cache's summary. Every change
// here moves all of them together, so that no later walk, write-back or
// reopen follows a link into a freed block. Links are moved before blocks are
// freed: a failure in between leaks a block, it never leaves a chain that
// reaches into the free list.
#include <algorithm>
#include <array>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/engine/blocks.h"
#include "core/index_maintenance/record_links.h"
#include "core/types/block_layout.h"
#include "foundation/cust_error/errors.h"
#include "foundation/util/big_endian.h"

namespace core {

using cust_error::Error;
using cust_error::Result;

namespace {

Error Corrupt(int64_t id, const std::string& what) {
  return Error::WithContext(cust_error::BaseCorrupted,
                            "series " + std::to_string(id) + ": " + what);
}

// Blocks the data space can hold: no walk of a sound chain is longer.
int64_t WalkBound(BlocksT& bl) {
  FS* fs = bl.fs();
  if (fs == nullptr) return 0;
  Result<int64_t> n = fs->Stat();
  return n.ok() ? *n / bl.BlockSize() + 1 : 0;
}

// The blocks of one blob record in chain order, and the block after it.
struct RecordT {
  std::vector<RowBlockT*> parts;
  std::vector<RowBlockPtr> held;  // keeps fetched parts alive
  int64_t after = kNoBlock;
};

// Follows the record headed at `head` part by part. Every part must be of
// the series, of class 1, carry its part number and name the head; a part
// met twice, or a record longer than the data space, is a damaged chain.
Result<RecordT> RecordParts(BlocksT& bl, RowBlockT& head) {
  const int64_t id = head.Id;
  const int64_t n = bl.maint()->BlobBlocks(BlobRecordLength(head.Offset));
  if (n > WalkBound(bl)) {
    return Corrupt(id, "record at " + std::to_string(head.BlockOffset) + " counts " +
                           std::to_string(n) + " parts");
  }
  RecordT r;
  r.parts.push_back(&head);
  std::unordered_set<int64_t> seen{head.BlockOffset};
  RowBlockT* cur = &head;
  for (int64_t i = 2; i <= n; ++i) {
    const int64_t at = cur->NextBlock;
    if (at == 0) return Error(cust_error::CoreInvalidDataPointer);
    if (at == kNoBlock) {
      return Corrupt(id, "record at " + std::to_string(head.BlockOffset) + " ends after part " +
                             std::to_string(i - 1) + " of " + std::to_string(n));
    }
    if (!seen.insert(at).second) {
      return Corrupt(
          id, "record at " + std::to_string(head.BlockOffset) + " loops at " + std::to_string(at));
    }
    Result<RowBlockPtr> p = bl.GetBlockInfoByOffset(at, id);
    if (!p.ok()) return p.error();
    const RowBlockT& x = **p;
    if (x.Id != id || x.Class != kClassBlob || x.Delete != 0 ||
        BlobPart(x.Offset) != static_cast<uint32_t>(i) || x.Max != head.BlockOffset) {
      return Corrupt(id, "block " + std::to_string(at) + " is not part " + std::to_string(i) +
                             " of the record at " + std::to_string(head.BlockOffset));
    }
    r.held.push_back(*p);
    r.parts.push_back(p->get());
    cur = p->get();
  }
  r.after = cur->NextBlock;
  if (r.after == 0) return Error(cust_error::CoreInvalidDataPointer);
  if (r.after != kNoBlock && seen.count(r.after) != 0) {
    return Corrupt(id, "record at " + std::to_string(head.BlockOffset) + " loops at " +
                           std::to_string(r.after));
  }
  return r;
}

// Points the block at `prev` forward to `next`: on disk, in its cached copy
// and in the object the lookups hand out (the write block when it is that).
// `held` (when given): the caller holds that block's own lock and no other;
// the predecessor's header then changes under its lock, as readers copy it.
Error LinkForward(BlocksT& bl, int64_t prev, int64_t id, int64_t next,
                  const RowBlockT* held = nullptr) {
  Result<RowBlockPtr> p = bl.GetBlockInfoByOffset(prev, id);
  if (!p.ok()) return p.error();
  if ((*p)->Id != id || (*p)->Delete != 0) {
    return Corrupt(id, "block " + std::to_string(prev) + " before the cut is not of the series");
  }
  if (Error err = bl.store()->WriteNextLink(prev, next)) return err;
  {
    std::unique_lock<std::mutex> own((*p)->mx, std::defer_lock);
    if (held != nullptr && p->get() != held) own.lock();
    (*p)->NextBlock = next;
  }
  bl.mapIndexCache().Remove(prev);
  return {};
}

// The chain's new last block becomes the series' write block, as the opener
// would make it: the table is its only home in memory from now on.
void AdoptWriteBlock(BlocksT& bl, int64_t id, const RowBlockPtr& heir) {
  const bool dirty = heir->NeedUpdate;
  bl.CacheBlock()->Drop(heir->BlockOffset);  // marks it clean
  heir->NeedUpdate = dirty;
  heir->NextBlock = kNoBlock;
  if (heir->Class == kClassRows && static_cast<int64_t>(heir->Rows.size()) < bl.BlockDataSize()) {
    heir->Rows.resize(static_cast<size_t>(bl.BlockDataSize()));
  }
  heir->IsFull = true;
  bl.operateBlocks().Store(id, heir);
}

// Whether the series' write block is one of `blocks`.
bool HoldsWriteBlock(BlocksT& bl, int64_t id, const std::vector<RowBlockT*>& blocks) {
  RowBlockPtr w = bl.operateBlocks().Load(id);
  if (!w) return false;
  for (const RowBlockT* b : blocks)
    if (b == w.get() || b->BlockOffset == w->BlockOffset) return true;
  return false;
}

void ForgetFirstBlock(BlocksT& bl, int64_t id) {
  (void)bl.cacheFirstBlock().Delete(id);  // none cached is fine
}

}  // namespace

Error BlocksT::SetSuccessorPreview(int64_t succ, int64_t id, int64_t preview, bool lock_blocks,
                                   const RowBlockT* held) {
  if (succ == kNoBlock) return {};
  if (succ == 0) return cust_error::CoreInvalidDataPointer;
  Result<RowBlockPtr> s = GetBlockInfoByOffset(succ, id);
  if (!s.ok()) return s.error();
  if ((*s)->Id != id || (*s)->Delete != 0) {
    return Corrupt(id, "block " + std::to_string(succ) + " after the cut is not of the series");
  }
  // Only the link word goes to disk: the in-memory header of a write block
  // or of a changed cached block may be ahead of the rows on disk.
  std::array<uint8_t, 8> word;
  util::PutI64(word.data(), preview);
  if (Error err = fs_->WriteAt(word, succ)) return err;
  // The fetched header, its cached copy and the write block may be one
  // object: each is set once.
  std::vector<RowBlockT*> set;
  auto link = [&](RowBlockT* b) {
    if (b == nullptr || std::find(set.begin(), set.end(), b) != set.end()) return;
    set.push_back(b);
    std::unique_lock<std::mutex> own(b->mx, std::defer_lock);
    if (lock_blocks && b != held) own.lock();
    b->PreviewBlock = preview;
  };
  link(s->get());
  if (auto [e, found] = CacheBlock_->Get(succ); found) link(e->Get().get());
  if (RowBlockPtr w = operateBlocks_.Load(id); w && w->BlockOffset == succ) link(w.get());
  return {};
}

Error BlocksT::InsertBlock(RowBlockT& b, int64_t id) {
  // Refused before anything is written.
  if (b.PreviewBlock == 0 || b.NextBlock == 0) return cust_error::CoreInvalidDataPointer;
  WrittenBlockT w = WriteNewBlock(b);
  if (w.err) return w.err;
  const int64_t p = w.offset;
  CacheBlock_->Drop(p);  // an earlier life of this place
  mapIndexCache_.Remove(p);
  b.NeedUpdate = false;
  // The inserting caller holds the write block's own lock: its neighbours'
  // copies change under theirs, the write block's under that one.
  const RowBlockPtr held = operateBlocks_.Load(id);
  if (b.PreviewBlock != kNoBlock) {
    if (Error err = LinkForward(*this, b.PreviewBlock, id, p, held.get())) return err;
  }
  if (b.NextBlock != kNoBlock) {
    if (Error err = SetSuccessorPreview(b.NextBlock, id, p, /*lock_blocks=*/true, held.get())) {
      return err;
    }
  }
  if (b.Class == kClassRows && b.Offset > 0) ListBlock(id, b.Min, p, /*anywhere=*/true);
  return {};
}

Error BlocksT::MarkAsDelBlock(RowBlockT& b, bool own_held, bool list) {
  if (b.BlockOffset <= 0) return cust_error::CoreInvalidDataPointer;
  const int64_t at = b.BlockOffset;
  {
    std::unique_lock<std::mutex> own(b.mx, std::defer_lock);
    if (!own_held) own.lock();
    b.Delete = 1;
    b.NextBlock = kNoBlock;
    b.PreviewBlock = kNoBlock;
  }
  if (Error err = WriteBlockInfo(b)) return err;
  CacheBlock_->Drop(at);
  mapIndexCache_.Remove(at);
  // A freed block is never written back: its place may be handed out again.
  b.NeedUpdate = false;
  // Counted before the place can be handed out again.
  frees_.fetch_add(1);
  return list ? DeleteBlocks_.Put(at) : Error{};
}

Result<int64_t> BlocksT::DelSelectBlock(RowBlockT& b, bool force, bool list) {
  const int64_t id = b.Id;
  if (b.BlockOffset <= 0) return Error(cust_error::CoreInvalidDataPointer);

  if (b.Class == kClassRows) {
    if (Error err = maint_->CheckCut(b, force)) return err;
    const int64_t at = b.BlockOffset;
    const int64_t prev = b.PreviewBlock;
    const int64_t next = b.NextBlock;
    if (next == 0) return Error(cust_error::CoreInvalidDataPointer);
    if (prev == at || next == at || (prev != kNoBlock && prev == next)) {
      return Corrupt(id, "block " + std::to_string(at) + " links to itself");
    }
    // Cutting the write block hands its role to the block before it; its
    // rows are read while it still links forward, before the cut.
    const bool was_write = HoldsWriteBlock(*this, id, {&b});
    RowBlockPtr heir;
    if (was_write && prev != kNoBlock) {
      Result<RowBlockPtr> h = GetBlockFullData(prev, id);
      if (!h.ok()) return h.error();
      heir = *h;
    }
    if (Error err = maint_->DelIndex(b, force)) return err;
    mapIndexCache_.Remove(at);
    if (prev != kNoBlock) mapIndexCache_.Remove(prev);
    if (prev != kNoBlock) {
      if (Error err = LinkForward(*this, prev, id, next)) return err;
    }
    if (next != kNoBlock) {
      if (Error err = SetSuccessorPreview(next, id, prev)) return err;
    }
    if (heir) {
      AdoptWriteBlock(*this, id, heir);
    } else if (was_write) {
      (void)operateBlocks_.Delete(id);  // the index may have dropped it already
    }
    if (prev == kNoBlock) ForgetFirstBlock(*this, id);
    if (Error err = MarkAsDelBlock(b, false, list)) return err;
    return kNoBlock;
  }

  if (b.Class != kClassBlob) {
    if (Error err = maint_->CheckCut(b, force)) return err;
    if (Error err = maint_->DelIndex(b, force)) return err;
    return Error(cust_error::IncorrectInvalidSeriesClass);
  }

  // A later part stands for its whole record.
  RowBlockT* h = &b;
  RowBlockPtr head_hold;
  if (BlobPart(b.Offset) > 1) {
    if (b.Max <= 0) return Error(cust_error::CoreInvalidDataPointer);
    Result<RowBlockPtr> r = GetBlockInfoByOffset(b.Max, id);
    if (!r.ok()) return r.error();
    if ((*r)->Id != id || (*r)->Class != kClassBlob || BlobPart((*r)->Offset) != 1) {
      return Corrupt(id, "block " + std::to_string(b.BlockOffset) + " names no record head");
    }
    head_hold = *r;
    h = head_hold.get();
  }
  RowBlockT& head = *h;
  if (Error err = maint_->CheckCut(head, force)) return err;
  const int64_t at = head.BlockOffset;
  const int64_t prev = head.PreviewBlock;
  if (prev == at) return Corrupt(id, "block " + std::to_string(at) + " links to itself");
  Result<RecordT> rec = RecordParts(*this, head);
  if (!rec.ok()) return rec.error();
  const int64_t succ = rec->after;
  if (prev != kNoBlock && prev == succ) {
    return Corrupt(id, "record at " + std::to_string(at) + " loops at " + std::to_string(prev));
  }
  const bool was_write = HoldsWriteBlock(*this, id, rec->parts);
  RowBlockPtr heir;
  if (was_write && succ == kNoBlock && prev != kNoBlock) {
    Result<RowBlockPtr> hb = GetBlockFullData(prev, id);
    if (!hb.ok()) return hb.error();
    heir = *hb;
  }

  if (Error err = maint_->DelIndex(head, force)) return err;
  for (const RowBlockT* p : rec->parts) mapIndexCache_.Remove(p->BlockOffset);
  if (prev != kNoBlock) mapIndexCache_.Remove(prev);

  Result<int64_t> after = UnlinkBlobRecord(*store_, operateBlocks_.Load(id), prev, at, succ);
  if (!after.ok()) return after.error();

  if (MapIndexBlockT::Entry m = mapIndex_.Load(id); m && succ != kNoBlock) {
    // The only record went: the block after it (the empty write block) is
    // what the series' entry now starts and ends at.
    std::lock_guard<std::mutex> l(m->mutex());
    if (m->S() == kNoBlock && m->Count() > 0) {
      m->SetS(succ);
      m->SetE(succ);
      std::vector<BlockSubIndexT>& ranges = m->MutableSubIndex();
      if (ranges.size() == 1 && ranges[0].S == kNoBlock) ranges[0].S = ranges[0].E = succ;
      mapIndex_.SetChanged();
      mapIndex_.DebounceSave();
    }
  }
  if (heir) {
    AdoptWriteBlock(*this, id, heir);
  } else if (was_write && succ == kNoBlock) {
    (void)operateBlocks_.Delete(id);
  }
  if (prev == kNoBlock) ForgetFirstBlock(*this, id);
  for (RowBlockT* p : rec->parts) {
    if (Error err = MarkAsDelBlock(*p)) return err;
  }
  return succ;
}

Error BlocksT::DelLastBlock(RowBlockT& b, BlockIndexT& m) {
  const int64_t id = b.Id;
  if (b.PreviewBlock != kNoBlock) return Error::Plain("cannot delete not last block");
  mapIndexCache_.Remove(b.BlockOffset);
  if (b.Class != kClassRows && b.Class != kClassBlob) {
    return cust_error::IncorrectInvalidSeriesClass;
  }
  if (id != m.Id()) return Corrupt(m.Id(), "first block belongs to series " + std::to_string(id));
  if (b.BlockOffset <= 0) return cust_error::CoreInvalidDataPointer;

  std::unique_lock<std::mutex> l(m.mutex());
  if (m.S() == m.E()) return Error::Plain("cannot delete a single block");
  if (b.NextBlock == kNoBlock) return Error::Plain("cannot delete a last block");
  if (b.NextBlock == 0) return cust_error::CoreInvalidDataPointer;

  // What leaves: one block, or every part of the oldest record.
  std::vector<RowBlockT*> parts{&b};
  RecordT rec;
  int64_t next = b.NextBlock;
  int64_t rows = b.Offset;
  if (b.Class == kClassBlob) {
    if (BlobPart(b.Offset) != 1) {
      return Corrupt(id, "first block " + std::to_string(b.BlockOffset) + " is no record head");
    }
    Result<RecordT> r = RecordParts(*this, b);
    if (!r.ok()) return r.error();
    rec = std::move(*r);
    parts = rec.parts;
    next = rec.after;
    if (next == kNoBlock) return Error::Plain("cannot delete a last block");
    rows = 1;
  } else if (next == b.BlockOffset) {
    return Corrupt(id, "block " + std::to_string(next) + " links to itself");
  }
  Result<RowBlockPtr> n = GetBlockInfoByOffset(next, id);
  if (!n.ok()) return n.error();
  const int64_t n_min = (*n)->Min;
  // Written at once rather than left to the cache: a crash must not leave
  // the new first block pointing back at a freed one. The successor may be
  // the write block, whose lock comes before the entry's: the entry's is let
  // go meanwhile (the writer lock, held by the caller, keeps the chain).
  l.unlock();
  Error linked = SetSuccessorPreview(next, id, kNoBlock, true);
  l.lock();
  if (linked) return linked;
  ForgetFirstBlock(*this, id);

  const auto count = static_cast<int64_t>(parts.size());
  m.AddRowCount(-rows);
  m.SetS(next);
  m.SetMin(n_min);
  mapIndex_.DebounceSave();
  std::vector<BlockSubIndexT>& ranges = m.MutableSubIndex();
  if (!ranges.empty()) {
    BlockSubIndexT& first = ranges.front();
    if (first.Count <= count && ranges.size() > 1) {
      ranges.erase(ranges.begin());
    } else {
      first.S = next;
      first.Min = n_min;
      first.Count = first.Count > count ? first.Count - count : 0;
    }
  }
  mapIndex_.SetChanged();
  m.Times().Erase(b.Min, b.BlockOffset);
  for (RowBlockT* p : parts) {
    if (Error err = MarkAsDelBlock(*p)) return err;
  }
  m.AddCount(-count);
  if (m.Count() <= 0) (void)operateBlocks_.Delete(id);
  return {};
}

}  // namespace core
