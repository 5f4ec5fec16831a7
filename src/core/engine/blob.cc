// Blob values: records spread over chained blocks.
//
// A record is its 4 quality bytes and the value's bytes, cut into parts of
// one block payload each. Part 1 (the head) keeps in Max the block after the
// record, every later part keeps in Max the head. Every link a writer changes
// is changed in the object the block store hands out (the write block, the
// cached copy or a freshly read header) and written from it, so that the
// disk, the cache and the write block never disagree.
#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "core/engine/blocks.h"
#include "core/engine/sorvik.h"
#include "core/types/block_layout.h"
#include "foundation/config/config.h"
#include "foundation/cust_error/errors.h"

namespace core {

using cust_error::Error;
using cust_error::Result;

namespace {

// Offsets of a record's length beyond this do not fit the header.
constexpr int64_t kMaxRecordLength = (int64_t{1} << 31) - 1;
constexpr int64_t kQualitySize = 4;

int64_t Payload(const BlocksT& bl) { return bl.BlockDataSize() * rowSize; }

int64_t BlobLimit(int64_t option) {
  return std::min(option > 0 ? option : kMaxBlobSize, kMaxRecordLength);
}

// The record length of a text or byte value, refused above `limit`.
Result<int64_t> RecordLength(const cross_def::Value& value, int64_t limit) {
  size_t size = 0;
  if (const auto* s = std::get_if<std::string>(&value)) {
    size = s->size();
  } else if (const auto* b = std::get_if<cross_def::Bytes>(&value)) {
    size = b->size();
  } else {
    return Error(cust_error::IncorrectParamValueType);
  }
  const int64_t length = kQualitySize + static_cast<int64_t>(size);
  if (length > limit) {
    return Error::Plain("blob record of " + std::to_string(length) +
                        " bytes is larger than the limit of " + std::to_string(limit) + " bytes");
  }
  return length;
}

int64_t PartsFor(int64_t length, int64_t payload) {
  if (length <= 0 || payload <= 0) return 1;
  return (length + payload - 1) / payload;
}

std::span<const uint8_t> PartBytes(const cross_def::Bytes& rec, int64_t part, int64_t payload) {
  const auto from = static_cast<size_t>((part - 1) * payload);
  const size_t to = std::min(rec.size(), static_cast<size_t>(part * payload));
  return std::span<const uint8_t>(rec.data() + from, to - from);
}

Error Corrupt(int64_t id, const std::string& what) {
  return Error::WithContext(cust_error::BaseCorrupted,
                            "blob chain of series " + std::to_string(id) + ": " + what);
}

Error BadRecord(int64_t at, const std::string& what) {
  return Error::WithContext(cust_error::DataBadBlobFormat,
                            "block " + std::to_string(at) + ": " + what);
}

// No chain can hold more distinct blocks than the data space has, so a walk
// that takes more steps is going round a cycle.
int64_t ChainBound(BlocksT& bl) {
  int64_t bound = int64_t{1} << 22;
  if (FS* fs = bl.fs()) {
    Result<int64_t> size = fs->Stat();
    if (size.ok()) bound = *size / bl.BlockSize() + 2;
  }
  return bound;
}

// A class 1 block of the series.
Result<RowBlockPtr> Fetch(BlocksT& bl, int64_t at, int64_t id) {
  Result<RowBlockPtr> b = bl.GetBlockInfoByOffset(at, id);
  if (!b.ok()) return b.error();
  if ((*b)->Class != kClassBlob) return BadRecord(at, "not a record block");
  if ((*b)->Id != id) return BadRecord(at, "belongs to series " + std::to_string((*b)->Id));
  return b;
}

// The head of the record `b` belongs to; a head or an empty block is itself.
Result<RowBlockPtr> HeadOf(BlocksT& bl, const RowBlockPtr& b) {
  if (BlobPart(b->Offset) <= 1) return b;
  Result<RowBlockPtr> h = Fetch(bl, b->Max, b->Id);
  if (!h.ok()) return h.error();
  if (BlobPart((*h)->Offset) != 1 || (*h)->Min != b->Min) {
    return BadRecord(b->Max, "not the head of the record at " + std::to_string(b->BlockOffset));
  }
  return h;
}

// For readers, who hold no block's lock: a class 1 block of the series as
// it stands under its own lock (the writers change blocks under it), with
// its payload when `data`. A write block that rolled over before the lock
// lives elsewhere by then: looking again finds the block written at `at`.
struct SeenRecordBlock {
  RowBlockPtr block;
  BlockInfoT h;
  cross_def::Bytes blob;
  int64_t part_size = 0;
};

Result<SeenRecordBlock> SeeLocked(BlocksT& bl, const RowBlockPtr& b, bool data) {
  RowBlockT& x = *b;
  if (x.Class != kClassBlob) return BadRecord(x.BlockOffset, "not a record block");
  SeenRecordBlock out{b, x.Header(), {}, x.BlobPartSize()};
  if (data) {
    if (Error err = bl.GetBlockData(x)) return err;
    out.blob = x.Blob;
  }
  return out;
}

Result<SeenRecordBlock> SeeRecordBlock(BlocksT& bl, int64_t at, int64_t id, bool data) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    Result<RowBlockPtr> b = bl.ReadBlockInfoByOffset(at, id);
    if (!b.ok()) return b.error();
    std::lock_guard<std::mutex> l((*b)->mx);
    if ((*b)->BlockOffset != at) continue;
    if ((*b)->Id != id) return BadRecord(at, "belongs to series " + std::to_string((*b)->Id));
    return SeeLocked(bl, *b, data);
  }
  return BadRecord(at, "keeps moving");
}

// The block after the record headed by `h`: its Max when that is a block,
// else the link out of its last part.
Result<int64_t> AfterRecord(BlocksT& bl, const RowBlockT& h) {
  if (IsBlockOffset(h.Max, bl.BlockSize())) return h.Max;
  const int64_t parts = PartsFor(BlobRecordLength(h.Offset), Payload(bl));
  int64_t next = h.NextBlock;
  for (int64_t i = 2; i <= parts; ++i) {
    if (next == 0) return Error(cust_error::IncorrectParamTime);
    Result<RowBlockPtr> p = Fetch(bl, next, h.Id);
    if (!p.ok()) return p.error();
    next = (*p)->NextBlock;
  }
  if (next == 0) return Error(cust_error::IncorrectParamTime);
  return next;
}

// The parts of the record headed by `h`, each checked against the head.
Result<std::vector<RowBlockPtr>> RecordParts(BlocksT& bl, const RowBlockPtr& h) {
  const int64_t parts = PartsFor(BlobRecordLength(h->Offset), Payload(bl));
  std::vector<RowBlockPtr> out{h};
  for (int64_t i = 2; i <= parts; ++i) {
    const int64_t at = out.back()->NextBlock;
    if (!IsBlockOffset(at, bl.BlockSize())) {
      return Corrupt(h->Id, "record at " + std::to_string(h->BlockOffset) + " ends after part " +
                                std::to_string(i - 1));
    }
    Result<RowBlockPtr> p = Fetch(bl, at, h->Id);
    if (!p.ok()) return p.error();
    const RowBlockT& x = **p;
    if (BlobPart(x.Offset) != static_cast<uint32_t>(i) || x.Max != h->BlockOffset ||
        x.Min != h->Min || BlobRecordLength(x.Offset) != BlobRecordLength(h->Offset)) {
      return BadRecord(at, "not part " + std::to_string(i) + " of the record at " +
                               std::to_string(h->BlockOffset));
    }
    out.push_back(*p);
  }
  return out;
}

// A block object to rewrite the part at `old` with: a copy, so that readers
// holding the old object never see its bytes change under them; the write
// block itself is changed in place, as the write-block table holds it.
RowBlockPtr Rewritable(BlocksT& bl, const RowBlockPtr& old) {
  if (bl.operateBlocks().Load(old->Id) == old) return old;
  RowBlockPtr b = bl.NewBlock(old->Id, kClassBlob);
  b->SetHeader(old->Header(), bl.BlockDataSize());
  b->BlockOffset = old->BlockOffset;
  b->LastUpdate = old->LastUpdate;
  return b;
}

void FillPart(RowBlockT& b, const cross_def::Bytes& rec, int64_t part, int64_t payload,
              int64_t time) {
  b.Offset = PackBlobOffset(static_cast<uint32_t>(rec.size()), static_cast<uint32_t>(part));
  b.Min = time;
  b.Delete = 0;
  b.Class = kClassBlob;
  std::span<const uint8_t> bytes = PartBytes(rec, part, payload);
  b.Blob.assign(bytes.begin(), bytes.end());
  b.IsFull = true;
}

// Places and writes a new part; it is reachable only once a link names it.
Error PlaceNewPart(BlocksT& bl, RowBlockT& b) {
  b.BlockOffset = 0;
  WrittenBlockT w = bl.WriteNewBlock(b);
  if (w.err) return w.err;
  if (w.offset == 0) return cust_error::CoreInvalidDataPointer;
  b.BlockOffset = w.offset;
  b.NeedUpdate = false;
  // Nothing cached under the place may stand for the new block.
  bl.CacheBlock()->Drop(w.offset);
  bl.mapIndexCache().Remove(w.offset);
  return {};
}

// Loaded parts go into the block cache, so a read right after the write
// needs no file read.
Error CacheParts(BlocksT& bl, const std::vector<RowBlockPtr>& parts) {
  for (const RowBlockPtr& b : parts) {
    if (bl.operateBlocks().Load(b->Id) == b) continue;
    if (Error err = bl.CacheBlock()->Put(std::make_shared<CacheBlockT>(b), b->BlockOffset)) {
      return err;
    }
  }
  return {};
}

// Writes new parts `first`..`last` of a record after the block `prev` and
// links them to each other; the last one links on to `after`. Returns them.
Result<std::vector<RowBlockPtr>> WriteNewParts(BlocksT& bl, const cross_def::Bytes& rec, int64_t id,
                                               int64_t time, int64_t first, int64_t last,
                                               int64_t prev, int64_t after, int64_t head) {
  const int64_t payload = Payload(bl);
  std::vector<RowBlockPtr> out;
  for (int64_t i = first; i <= last; ++i) {
    RowBlockPtr b = bl.NewBlock(id, kClassBlob);
    FillPart(*b, rec, i, payload, time);
    b->PreviewBlock = out.empty() ? prev : out.back()->BlockOffset;
    b->NextBlock = i == last ? after : kNoBlock;
    // Part 1 is placed first, so a later part always knows its head.
    b->Max = i == 1 ? after : (head != kNoBlock ? head : out.front()->BlockOffset);
    if (Error err = PlaceNewPart(bl, *b)) return err;
    if (!out.empty()) {
      out.back()->NextBlock = b->BlockOffset;
      if (Error err = bl.WriteBlockInfo(*out.back())) return err;
    }
    out.push_back(b);
  }
  return out;
}

Error SetPreview(BlocksT& bl, int64_t at, int64_t id, int64_t preview) {
  if (at == kNoBlock) return {};
  if (at == 0) return cust_error::CoreInvalidDataPointer;
  Result<RowBlockPtr> b = bl.GetBlockInfoByOffset(at, id);
  if (!b.ok()) return b.error();
  (*b)->PreviewBlock = preview;
  return bl.WriteBlockInfo(**b);
}

// Records a record appended at `head` (the former write block) in the series
// index: its later parts join the range that counted the head as the write
// block, and the new write block behind them stays where the roll-over put
// it (in that range, or alone in a new one when that range was full).
// True when the record is the series' oldest (its first record among them):
// the index file should get it soon.
bool RecordAppended(BlockIndexT& m, const RowBlockT& head, int64_t parts, int64_t write_block) {
  std::lock_guard<std::mutex> l(m.mutex());
  const int64_t t = head.Min;
  const int64_t at = head.BlockOffset;
  if (m.Max() < t) {
    m.SetMax(t);
    m.SetE(at);
  }
  const bool oldest = m.Min() > t;
  if (oldest) {
    m.SetMin(t);
    if (m.S() == kNoBlock) m.SetS(at);
  }
  m.AddRowCount(1);
  m.AddCount(parts - 1);
  m.Times().Append(t, at);
  std::vector<BlockSubIndexT>& ranges = m.MutableSubIndex();
  if (ranges.empty()) {
    ranges.push_back({m.Count(), m.S(), at, m.Min(), m.Max()});
    return oldest;
  }
  BlockSubIndexT* r = &ranges.back();
  if (ranges.size() > 1 && r->S == write_block) r = &ranges[ranges.size() - 2];
  r->Count += parts - 1;
  if (r->S == kNoBlock) r->S = at;
  if (r->Min > t) r->Min = t;
  if (r->Max < t) {
    r->Max = t;
    r->E = at;
  }
  return oldest;
}

// Appends a record of more than one part at the empty write block w: the
// later parts and the new write block behind them reach the storage first,
// linked only among themselves; the head's image, written last, links them
// in. A crash before it leaves the chain ending at w as it was, never a head
// whose parts are missing. On success w is the new write block and `head`
// the head's header.
Error AppendLongRecord(BlocksT& bl, RowBlockT& w, const cross_def::Bytes& rec, int64_t time,
                       int64_t parts, RowBlockT* head) {
  const int64_t id = w.Id;
  const int64_t at = w.BlockOffset;
  Result<std::vector<RowBlockPtr>> made =
      WriteNewParts(bl, rec, id, time, 2, parts, at, kNoBlock, at);
  if (!made.ok()) return made.error();
  RowBlockT& last = *made->back();
  RowBlockPtr next = bl.NewBlock(id, kClassBlob);
  next->PreviewBlock = last.BlockOffset;
  next->NextBlock = kNoBlock;
  if (Error err = PlaceNewPart(bl, *next)) return err;
  last.NextBlock = next->BlockOffset;
  if (Error err = bl.WriteBlockInfo(last)) return err;

  const BlockInfoT before = w.Header();
  const std::vector<uint8_t> before_bytes = w.Blob;
  FillPart(w, rec, 1, Payload(bl), time);
  w.NextBlock = made->front()->BlockOffset;
  w.Max = next->BlockOffset;
  if (Error err = bl.UpdateBlock(w)) {
    w.SetHeader(before, bl.BlockDataSize());
    w.Blob = before_bytes;
    return err;
  }
  head->SetHeader(w.Header(), bl.BlockDataSize());
  head->BlockOffset = at;
  // The record under w's old place is the head now; w becomes the new
  // write block, as a roll-over would make it.
  bl.CacheBlock()->Drop(at);
  bl.mapIndexCache().Remove(at);
  w.PreviewBlock = last.BlockOffset;
  w.NextBlock = kNoBlock;
  w.Min = kEmptyMin;
  w.Max = kEmptyMax;
  w.Offset = 0;
  w.Delete = 0;
  w.Blob.clear();
  w.IsFull = true;
  w.NeedUpdate = false;
  w.BlockOffset = next->BlockOffset;
  bl.CacheBlock()->Drop(w.BlockOffset);
  bl.mapIndexCache().Remove(w.BlockOffset);
  bl.maint()->AddNewIndex(w);
  return {};
}

}  // namespace

Result<cross_def::Bytes> Sorvik::BlobRecord(const cross_def::Value& value, QualityT q) const {
  Result<int64_t> length = RecordLength(value, BlobLimit(opts_.max_blob_size));
  if (!length.ok()) return length.error();
  const ravel_shift::ConvertT conv = DB_ != nullptr ? DB_->Converter() : ravel_shift::ConvertT{};
  Result<cross_def::Bytes> bytes = conv.ValToBinary(value);
  if (!bytes.ok()) return bytes.error();
  cross_def::Bytes rec;
  rec.reserve(static_cast<size_t>(*length));
  rec.insert(rec.end(), q.begin(), q.end());
  rec.insert(rec.end(), bytes->begin(), bytes->end());
  return rec;
}

Error Sorvik::RecordBlobIndex(const RowBlockT& head, int64_t blocks, int64_t records) {
  BlocksT& bl = *blockList_;
  MapIndexBlockT::Entry m = bl.mapIndex().Load(head.Id);
  if (!m) return cust_error::DataInvalidTimeBlockId;
  const int64_t t = head.Min;
  // A record rewritten with another part count adds blocks only; the index
  // update passes over a range when the time is one of its bounds, and that
  // range would then count blocks the chain no longer has.
  bool ranged = true;
  if (records == 0 && blocks != 0) {
    std::lock_guard<std::mutex> l(m->mutex());
    const std::vector<BlockSubIndexT>& r = m->SubIndex();
    ranged = r.empty() || t < m->Min() || t > m->Max();
    for (size_t k = 0; k < r.size() && !ranged; ++k) {
      if (r[k].Min < t && t < r[k].Max) ranged = true;
      if (k + 1 < r.size() && r[k].Max < t && t < r[k + 1].Min) ranged = true;
    }
  }
  if (Error err = bl.maint()->UpdateBlobIndex(head, blocks, records)) return err;
  if (ranged) return {};
  std::lock_guard<std::mutex> l(m->mutex());
  std::vector<BlockSubIndexT>& r = m->MutableSubIndex();
  for (size_t k = 0; k < r.size(); ++k) {
    // Not split when it grows past the range size: a split of the range
    // that ends in the write block may cut the chain inside a record.
    if (r[k].Min <= t && t <= r[k].Max) {
      r[k].Count += blocks;
      break;
    }
  }
  return {};
}

Result<RowBlockPtr> Sorvik::AddInBlockBlob(const RowBlockPtr& block, int64_t id, int64_t time,
                                           const cross_def::Value& value, QualityT q) {
  if (blockList_ == nullptr || DB_ == nullptr) return Error(cust_error::BaseNotOpened);
  if (!block) return Error(cust_error::CoreInvalidDataPointer);
  BlocksT& bl = *blockList_;
  RowBlockT& w = *block;
  std::lock_guard<std::mutex> own(w.mx);
  MapIndexBlockT::Entry m = bl.mapIndex().Load(id);
  if (!m) return Error(cust_error::DataInvalidTimeBlockId);
  if (w.Class != kClassBlob) return Error(cust_error::DataClassMissMatch);
  // Every roll-over below acts on the table's write block.
  if (bl.operateBlocks().Load(id) != block) {
    return Error::Plain("broken block chain on id:" + std::to_string(id));
  }
  int64_t newest;
  {
    std::lock_guard<std::mutex> l(m->mutex());
    newest = m->Max();
  }
  if ((w.Offset == 0 && time <= newest) || (w.Offset != 0 && time < w.Min)) {
    Result<RowBlockPtr> r = InsertBlockBlob(id, time, value, *m, q);
    if (!r.ok()) return r.error();
    return block;
  }

  Result<cross_def::Bytes> rec = BlobRecord(value, q);
  if (!rec.ok()) return rec.error();
  if (w.Offset != 0) {
    // A write block that still holds a record part is rolled over first, so
    // that the new record never lands on it.
    Result<RowBlockPtr> r = bl.GetLastBlockById(id, true);
    if (!r.ok()) return r.error();
  }
  const int64_t payload = Payload(bl);
  const int64_t parts = PartsFor(static_cast<int64_t>(rec->size()), payload);
  RowBlockT head;
  if (parts > 1) {
    if (Error err = AppendLongRecord(bl, w, *rec, time, parts, &head)) return err;
    if (RecordAppended(*m, head, parts, w.BlockOffset)) bl.mapIndex().DebounceSave();
    return block;
  }
  for (int64_t i = 1; i <= parts; ++i) {
    const int64_t head_at = head.BlockOffset;
    const BlockInfoT before = w.Header();
    const std::vector<uint8_t> before_bytes = w.Blob;
    const bool before_dirty = w.NeedUpdate;
    FillPart(w, *rec, i, payload, time);
    w.NeedUpdate = true;
    w.Max = i == 1 ? kNoBlock : head_at;
    if (i == 1) {
      head.SetHeader(w.Header(), bl.BlockDataSize());
      head.BlockOffset = w.BlockOffset;
    }
    Result<RowBlockPtr> r = bl.GetLastBlockById(id, i == parts);
    if (!r.ok()) {
      // The roll-over did not write the block: it stays the empty write
      // block, or a later write would store the record that failed.
      w.SetHeader(before, bl.BlockDataSize());
      w.Blob = before_bytes;
      w.NeedUpdate = before_dirty;
      return r.error();
    }
  }
  // The general index update of a record would give a full range's head to
  // a new range while the full one still counts it.
  if (RecordAppended(*m, head, parts, w.BlockOffset)) bl.mapIndex().DebounceSave();
  // Add hands the index to retention once blockDBMutex is released: a full
  // queue waits for the retention step, which takes that lock.
  return block;
}

Result<RowBlockPtr> Sorvik::InsertBlockBlob(int64_t id, int64_t time, const cross_def::Value& value,
                                            BlockIndexT& /*mapIndex*/, QualityT q) {
  BlocksT& bl = *blockList_;
  // Bad values are refused before the walk reads anything.
  if (Result<int64_t> l = RecordLength(value, BlobLimit(opts_.max_blob_size)); !l.ok()) {
    return l.error();
  }
  config::CfgT* cfg = config::Cfg();
  const int64_t limit = cfg != nullptr && cfg->DTimeout() > 0 ? cfg->DTimeout() : 0;
  const concurrency::Context ctx = concurrency::Context::WithTimeout(
      concurrency::Context::Background(),
      limit > 0 ? concurrency::Clock::duration(std::chrono::nanoseconds(limit))
                : std::chrono::minutes(1),
      clock());

  Result<int64_t> start = bl.GetIndexBlockByTime(id, time, ctx);
  if (!start.ok()) return start.error();
  Result<RowBlockPtr> b = Fetch(bl, *start, id);
  if (!b.ok()) return b.error();
  b = HeadOf(bl, *b);
  if (!b.ok()) return b.error();

  const int64_t bound = ChainBound(bl);
  int64_t steps = 0;
  auto step = [&]() -> Error {
    if (++steps > bound) return Corrupt(id, "the walk for " + std::to_string(time) + " goes round");
    if (ctx.Done()) return cust_error::DataTimeout;
    return {};
  };

  // Back to a record not newer than the time; an empty block is never one.
  while (time < (*b)->Min || (*b)->Offset == 0) {
    if (Error err = step()) return err;
    if ((*b)->PreviewBlock == kNoBlock) return InsertBlobRecord(nullptr, *b, id, time, value, q);
    b = Fetch(bl, (*b)->PreviewBlock, id);
    if (!b.ok()) return b.error();
    b = HeadOf(bl, *b);
    if (!b.ok()) return b.error();
  }
  for (;;) {
    if (Error err = step()) return err;
    const RowBlockPtr cur = *b;
    if (time == cur->Min) return UpdateBlobChain(cur, id, time, value, q);
    Result<int64_t> after = AfterRecord(bl, *cur);
    if (!after.ok()) return after.error();
    if (*after == kNoBlock) {
      return Corrupt(id, "record at " + std::to_string(cur->BlockOffset) + " has no successor");
    }
    Result<RowBlockPtr> e = Fetch(bl, *after, id);
    if (!e.ok()) return e.error();
    const RowBlockPtr next = *e;
    if (cur->Min <= time && (time <= next->Min || next->Offset == 0)) {
      if (time == next->Min && next->Offset != 0) return UpdateBlobChain(next, id, time, value, q);
      if (next->PreviewBlock == kNoBlock || next->PreviewBlock == 0) {
        return Corrupt(id, "block " + std::to_string(next->BlockOffset) + " has no predecessor");
      }
      Result<RowBlockPtr> pv = Fetch(bl, next->PreviewBlock, id);
      if (!pv.ok()) return pv.error();
      return InsertBlobRecord(*pv, next, id, time, value, q);
    }
    b = next;
  }
}

Result<RowBlockPtr> Sorvik::InsertBlobRecord(const RowBlockPtr& blockStart,
                                             const RowBlockPtr& blockEnd, int64_t id, int64_t time,
                                             const cross_def::Value& value, QualityT q) {
  BlocksT& bl = *blockList_;
  Result<cross_def::Bytes> rec = BlobRecord(value, q);
  if (!rec.ok()) return rec.error();
  if (!blockEnd || blockEnd->BlockOffset == 0) return Error(cust_error::CoreInvalidDataPointer);
  const RowBlockPtr& pv = blockStart;
  // The previous record's head, when pv is a later part of it: read before
  // anything is written, so that a failed read changes nothing.
  RowBlockPtr pv_head;
  if (pv) {
    bl.mapIndexCache().Remove(pv->BlockOffset);
    if (BlobPart(pv->Offset) > 1) {
      Result<RowBlockPtr> h = HeadOf(bl, pv);
      if (!h.ok()) return h.error();
      pv_head = *h;
    }
  }

  const int64_t parts = PartsFor(static_cast<int64_t>(rec->size()), Payload(bl));
  const int64_t end_at = blockEnd->BlockOffset;
  Result<std::vector<RowBlockPtr>> made = WriteNewParts(
      bl, *rec, id, time, 1, parts, pv ? pv->BlockOffset : kNoBlock, end_at, kNoBlock);
  if (!made.ok()) return made.error();
  const RowBlockPtr head = made->front();
  if (Error err = CacheParts(bl, *made)) return err;

  // The new parts are complete: now the neighbours are linked to them, each
  // through the object the store hands out.
  blockEnd->PreviewBlock = made->back()->BlockOffset;
  if (Error err = bl.WriteBlockInfo(*blockEnd)) return err;
  if (pv) {
    pv->NextBlock = head->BlockOffset;
    if (pv_head) {
      pv_head->Max = head->BlockOffset;
      if (Error err = bl.WriteBlockInfo(*pv_head)) return err;
    } else {
      pv->Max = head->BlockOffset;
    }
    if (Error err = bl.WriteBlockInfo(*pv)) return err;
  }
  if (Error err = RecordBlobIndex(*head, parts, 1)) return err;
  return head;
}

Result<RowBlockPtr> Sorvik::UpdateBlobChain(const RowBlockPtr& block, int64_t id, int64_t time,
                                            const cross_def::Value& value, QualityT q) {
  if (blockList_ == nullptr) return Error(cust_error::BaseNotOpened);
  if (!block) return Error(cust_error::CoreInvalidDataPointer);
  BlocksT& bl = *blockList_;
  Result<cross_def::Bytes> rec = BlobRecord(value, q);
  if (!rec.ok()) return rec.error();
  if (block->Class != kClassBlob) return BadRecord(block->BlockOffset, "not a record block");
  // A continuation part stands for its record: the rewrite starts at the head.
  Result<RowBlockPtr> h = HeadOf(bl, block);
  if (!h.ok()) return h.error();
  const RowBlockPtr old_head = *h;
  if (old_head->Offset == 0) return BadRecord(old_head->BlockOffset, "holds no record");
  if (old_head->Min != time) {
    return Error::WithContext(cust_error::IncorrectParamTime,
                              "record at " + std::to_string(old_head->BlockOffset) + " has time " +
                                  std::to_string(old_head->Min));
  }
  Result<std::vector<RowBlockPtr>> old = RecordParts(bl, old_head);
  if (!old.ok()) return old.error();
  const auto n = static_cast<int64_t>(old->size());
  const int64_t payload = Payload(bl);
  const int64_t n2 = PartsFor(static_cast<int64_t>(rec->size()), payload);
  const int64_t after = old->back()->NextBlock;
  if (after == 0) return Error(cust_error::CoreInvalidDataPointer);
  const int64_t head_at = old_head->BlockOffset;

  // New parts beyond the old count are written first, linked on to the
  // block after the record; nothing reaches them before part n does.
  std::vector<RowBlockPtr> added;
  if (n2 > n) {
    Result<std::vector<RowBlockPtr>> made =
        WriteNewParts(bl, *rec, id, time, n + 1, n2, old->back()->BlockOffset, after, head_at);
    if (!made.ok()) return made.error();
    added = std::move(*made);
  }

  const int64_t keep = std::min(n, n2);
  std::vector<RowBlockPtr> kept;
  for (int64_t i = 1; i <= keep; ++i) {
    const RowBlockPtr& o = (*old)[static_cast<size_t>(i - 1)];
    RowBlockPtr b = Rewritable(bl, o);
    FillPart(*b, *rec, i, payload, time);
    b->Max = i == 1 ? after : head_at;
    if (i == keep) b->NextBlock = added.empty() ? after : added.front()->BlockOffset;
    if (Error err = bl.UpdateBlock(*b)) return err;
    b->NeedUpdate = false;
    kept.push_back(b);
  }
  if (Error err = CacheParts(bl, kept)) return err;
  if (Error err = CacheParts(bl, added)) return err;
  bl.mapIndexCache().Remove(head_at);

  if (n2 != n) {
    const int64_t last = added.empty() ? kept.back()->BlockOffset : added.back()->BlockOffset;
    if (Error err = SetPreview(bl, after, id, last)) return err;
    bl.mapIndexCache().Remove(old->back()->BlockOffset);
  }
  // Surplus parts leave once nothing links to them any more.
  for (int64_t i = n2 + 1; i <= n; ++i) {
    RowBlockT& o = *(*old)[static_cast<size_t>(i - 1)];
    const int64_t at = o.BlockOffset;
    // A record that ended in the write block: a writer holds that one.
    const bool held = bl.operateBlocks().Load(id).get() == &o;
    if (Error err = bl.MarkAsDelBlock(o, held)) return err;
    bl.mapIndexCache().Remove(at);
  }
  if (n2 != n) {
    if (Error err = RecordBlobIndex(*kept.front(), n2 - n, 0)) return err;
  }
  return kept.front();
}

Result<Sorvik::BlobValue> Sorvik::GetBlobValue(const RowBlockPtr& block,
                                               const ravel_shift::DecoderT* convert) {
  if (blockList_ == nullptr) return Error(cust_error::BaseNotOpened);
  if (!block) return Error(cust_error::CoreInvalidDataPointer);
  BlocksT& bl = *blockList_;
  // A read beside the writers: every block is looked at under its own lock.
  Result<SeenRecordBlock> head = [&]() -> Result<SeenRecordBlock> {
    std::lock_guard<std::mutex> l(block->mx);
    if (block->Class != kClassBlob || BlobPart(block->Offset) != 1) {
      return BadRecord(block->BlockOffset, "not the head of a record");
    }
    return SeeLocked(bl, block, true);
  }();
  if (!head.ok()) return head.error();
  const BlockInfoT& h = head->h;
  const int64_t head_at = [&] {
    std::lock_guard<std::mutex> l(block->mx);
    return block->BlockOffset;
  }();
  const cross_def::Bytes& hb = head->blob;
  const int64_t length = BlobRecordLength(h.Offset);
  if (length < kQualitySize || static_cast<int64_t>(hb.size()) < kQualitySize ||
      static_cast<int64_t>(hb.size()) != head->part_size) {
    return BadRecord(head_at, "record head of " + std::to_string(hb.size()) + " bytes");
  }
  const int64_t parts = PartsFor(length, Payload(bl));
  cross_def::Bytes bytes(hb.begin() + kQualitySize, hb.end());
  int64_t at = h.NextBlock;
  int64_t time = h.Min;
  for (int64_t i = 2; i <= parts; ++i) {
    if (!IsBlockOffset(at, bl.BlockSize())) {
      return BadRecord(head_at, "record ends after part " + std::to_string(i - 1));
    }
    Result<SeenRecordBlock> p = SeeRecordBlock(bl, at, h.Id, true);
    if (!p.ok()) return p.error();
    const BlockInfoT& x = p->h;
    if (BlobPart(x.Offset) != static_cast<uint32_t>(i) ||
        BlobRecordLength(x.Offset) != static_cast<uint32_t>(length) ||
        static_cast<int64_t>(p->blob.size()) != p->part_size) {
      return BadRecord(
          at, "not part " + std::to_string(i) + " of the record at " + std::to_string(head_at));
    }
    bytes.insert(bytes.end(), p->blob.begin(), p->blob.end());
    time = x.Min;
    at = x.NextBlock;
  }
  BlobValue out;
  out.rec.Time = time;
  std::copy_n(hb.begin(), kQualitySize, out.rec.Q.begin());
  if (convert != nullptr && *convert) {
    out.rec.Value = (*convert)(bytes);
  } else {
    out.rec.Value = std::move(bytes);
  }
  out.next = h.Max;
  return out;
}

Result<RowBlockPtr> Sorvik::GetBlobPreviewBlock(int64_t offset, int64_t id) {
  if (blockList_ == nullptr) return Error(cust_error::BaseNotOpened);
  BlocksT& bl = *blockList_;
  Result<SeenRecordBlock> b = SeeRecordBlock(bl, offset, id, false);
  if (!b.ok()) return b.error();
  const uint32_t part = BlobPart(b->h.Offset);
  if (part == 0) return BadRecord(offset, "holds no record");
  if (part == 1) return b->block;
  Result<SeenRecordBlock> h = SeeRecordBlock(bl, b->h.Max, id, false);
  if (!h.ok()) return h.error();
  if (BlobPart(h->h.Offset) != 1 || h->h.Min != b->h.Min) {
    return BadRecord(b->h.Max, "not the head of the record at " + std::to_string(offset));
  }
  return h->block;
}

Error Sorvik::AddBlobFromSeries(int64_t idSeriesStore, int64_t idSeries,
                                const cross_def::Value& value) {
  if (blockList_ == nullptr || DB_ == nullptr) return cust_error::BaseNotOpened;
  Result<RowBlockPtr> w = blockList_->GetLastBlockById(idSeriesStore, true);
  if (!w.ok()) return w.error();
  if ((*w)->Class != kClassBlob) return cust_error::DataClassMissMatch;
  return AddInBlockBlob(*w, idSeriesStore, idSeries, value, QualityT{0, 0, 0, 0}).error();
}

Error BlocksT::blobToV3(BlockIndexT& m) {
  const int64_t id = m.Id();
  int64_t at;
  {
    std::lock_guard<std::mutex> l(m.mutex());
    at = m.S();
  }
  if (at <= 0) return {};
  const int64_t payload = BlockDataSize_ * rowSize;
  const int64_t bound = ChainBound(*this);
  int64_t steps = 0;
  auto next = [&](int64_t offset) -> Result<RowBlockPtr> {
    if (++steps > bound) return Corrupt(id, "the conversion walk goes round");
    return Fetch(*this, offset, id);
  };
  while (at != kNoBlock) {
    Result<RowBlockPtr> r = next(at);
    if (!r.ok()) return r.error();
    RowBlockT& head = **r;
    // The empty block behind the newest record holds nothing to convert.
    if (head.Offset == 0) break;
    const bool converted = BlobRecordLength(head.Offset) != 0;
    if (converted && BlobPart(head.Offset) != 1) {
      return BadRecord(at,
                       "part " + std::to_string(BlobPart(head.Offset)) + " where a head is due");
    }
    // A head already in the new form (an earlier opening stopped before the
    // version was written) keeps its fields; its parts are only passed over.
    const int64_t length = converted ? BlobRecordLength(head.Offset) : head.Offset + 1;
    if (length > kMaxRecordLength) return BadRecord(at, "record length " + std::to_string(length));
    const int64_t parts = PartsFor(length, payload);
    RowBlockPtr cur = *r;
    for (int64_t i = 2; i <= parts && cur->NextBlock != kNoBlock; ++i) {
      Result<RowBlockPtr> p = next(cur->NextBlock);
      if (!p.ok()) return p.error();
      if (!converted) {
        (*p)->Offset = PackBlobOffset(static_cast<uint32_t>(length), static_cast<uint32_t>(i));
        (*p)->Max = head.BlockOffset;
        if (Error err = WriteBlockInfo(**p)) return err;
      }
      cur = *p;
    }
    const int64_t after = cur->NextBlock;
    if (!converted) {
      // The block after the record, the empty one behind the newest record
      // included: the locator walks records through this link.
      head.Max = after;
      head.Offset = PackBlobOffset(static_cast<uint32_t>(length), 1);
      if (Error err = WriteBlockInfo(head)) return err;
    }
    at = after;
  }
  return {};
}

}  // namespace core
