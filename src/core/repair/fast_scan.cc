// The fast check: the index saved before an unclean stop may lag the chains
// (whatever was written since its save) or run ahead of them (what was only
// in memory). Each series' head is looked up again where retention or an
// insert before the first block may have moved it, and the entry is rebuilt
// from the headers of its chain; only headers are read, never rows.
//
// The index may also miss whole series (created since its save, or an index
// file that was never written). So every block of the data space must be
// reached by a chain or listed as free; a block that is neither and belongs
// to a series the catalogue keeps makes the check rebuild the index from the
// block headers (RebuildIndex, full_scan.cc) before the base opens.
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/free_list/block_placement.h"
#include "core/repair/repair.h"
#include "core/types/block_io.h"
#include "core/types/block_layout.h"
#include "core/types/row.h"
#include "core/types/series_ids.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"
#include "foundation/util/buff_reader.h"
#include "foundation/util/file.h"

namespace core {

using cust_error::Error;
using cust_error::Result;

namespace {

// The failure's text and the entry's, one per line; recognised as both.
Error Joined(const cust_error::ErrorEntry& entry, const Error& err) {
  return Error::Plain(err.Text() + "\n" + Error(entry).Text(), Error::Wrap(entry, err));
}

Error Corrupted(int64_t id, const std::string& what) {
  return Error::WithContext(cust_error::BaseCorrupted,
                            "series " + std::to_string(id) + ": " + what);
}

class HeaderReader {
 public:
  HeaderReader(FS& fs, int64_t block_size) : fs_(fs), block_size_(block_size) {}

  int64_t block_size() const { return block_size_; }

  Result<BlockInfoT> Read(int64_t at) {
    if (!IsBlockOffset(at, block_size_)) {
      return Error::WithContext(cust_error::BaseCorrupted,
                                "link " + std::to_string(at) + " is no block");
    }
    if (Error err = fs_.ReadAt(buf_, at)) {
      return Joined(cust_error::BaseCorrupted,
                    Error::Plain("block " + std::to_string(at) + ": " + err.Text(), err));
    }
    return DecodeBlockInfo(buf_);
  }

  // The whole block, header and payload.
  Error ReadImage(int64_t at, std::vector<uint8_t>* image) {
    image->resize(static_cast<size_t>(block_size_));
    return fs_.ReadAt(*image, at);
  }

 private:
  FS& fs_;
  const int64_t block_size_;
  std::array<uint8_t, blockInfoSize> buf_{};
};

// What the walks of the saved index's chains reached.
struct Reached {
  explicit Reached(int64_t blocks) : block(static_cast<size_t>(blocks), false) {}
  void Mark(int64_t at, int64_t block_size) {
    const size_t n = static_cast<size_t>(at / block_size);
    if (n < block.size() && !block[n]) {
      block[n] = true;
      ++count;
    }
  }

  std::vector<bool> block;  // by block number
  int64_t count = 0;
  std::unordered_set<int64_t> walked;  // series whose chains were walked
  // The ids of the series the catalogue keeps: the record times of the
  // system series' chain. Known only when its chain was walked.
  bool catalogue_known = false;
  std::unordered_set<int64_t> catalogue;
};

bool IsHead(const BlockInfoT& h, int64_t id) {
  return h.Delete == 0 && h.Id == id && h.PreviewBlock == kNoBlock;
}

// The time range a block stands for in the index.
void RangeOf(const BlockInfoT& h, int64_t* lo, int64_t* hi) {
  if (h.Class == kClassRows) {
    *lo = h.Min;
    *hi = h.Max;
  } else if (h.Class == kClassBlob) {
    *lo = h.Min;
    *hi = h.Offset > 0 ? h.Min : h.Max;
  }  // any other class keeps the range of the block before
}

int64_t RowsOf(const BlockInfoT& h) {
  if (h.Class == kClassRows) return h.Offset;
  if (h.Class == kClassBlob) return BlobPart(h.Offset) == 1 ? 1 : 0;
  return 0;
}

// Headers to write back once every entry has passed, by block.
using Mends = std::map<int64_t, BlockInfoT>;

// The header of `at` as it goes back: the one already mended, else `now`.
BlockInfoT& Mended(Mends* mends, int64_t at, const BlockInfoT& now) {
  return mends->try_emplace(at, now).first->second;
}

// A write block rewritten in place by a stop cut short may have its new
// header with only its first rows (a file written before its header went
// last), or a header torn itself: bounds of rows it does not count. The
// rows after the first one out of order or out of its bounds were never
// written. They are the write block's, whose loss a stop is allowed, so it
// keeps the rows before them, and its bounds become theirs.
Error CutTornRows(HeaderReader& rd, int64_t at, BlockInfoT* h, Mends* mends) {
  const int64_t room = (rd.block_size() - blockInfoSize) / rowSize;
  if (h->Offset < 0 || h->Offset > room) return {};  // refused by the opener as it is
  std::vector<RowT> rows(static_cast<size_t>(h->Offset));
  if (!rows.empty()) {
    std::vector<uint8_t> image;
    if (Error err = rd.ReadImage(at, &image)) {
      return Joined(cust_error::BaseCorrupted,
                    Error::Plain("block " + std::to_string(at) + ": " + err.Text(), err));
    }
    DecodeRows(image, rows);
  }
  size_t keep = 0;
  while (keep < rows.size() && rows[keep].Time >= h->Min && rows[keep].Time <= h->Max &&
         (keep == 0 || rows[keep].Time > rows[keep - 1].Time)) {
    ++keep;
  }
  const int64_t min = keep > 0 ? rows.front().Time : kEmptyMin;
  const int64_t max = keep > 0 ? rows[keep - 1].Time : kEmptyMax;
  if (keep == rows.size() && h->Min == min && h->Max == max) return {};
  if (keep < rows.size()) {
    logger::WarningLogger.Println("block", at, "of series", h->Id, "keeps", keep, "of its",
                                  h->Offset, "rows: the rest was never written");
  }
  BlockInfoT& m = Mended(mends, at, *h);
  m.Offset = static_cast<int64_t>(keep);
  m.Min = min;
  m.Max = max;
  *h = m;
  return {};
}

// A link a stop cut short while it replaced kNoBlock: some of its bytes,
// from one end, are still the 0xff of kNoBlock, and it names no block.
// The block it was to link was never reached: the chain ends before it.
bool TornLink(int64_t link, int64_t block_size) {
  if (link == kNoBlock || IsBlockOffset(link, block_size)) return false;
  const auto v = static_cast<uint64_t>(link);
  for (int old = 8; old < 64; old += 8) {
    const uint64_t low = (uint64_t{1} << old) - 1;
    if ((v & low) == low || (v | low) == ~uint64_t{0}) return true;
  }
  return false;
}

// A record whose parts do not all say so: a stop inside a rewrite in place
// left its head and some parts with the new bytes and the rest with the old.
struct TornRecord {
  bool torn = false;
  int64_t next = kNoBlock;  // the first block after the record's blocks
  std::vector<std::pair<int64_t, BlockInfoT>> blocks;
};

Result<TornRecord> CheckRecord(HeaderReader& rd, int64_t id, int64_t at, const BlockInfoT& h,
                               int64_t payload, int64_t max_blocks) {
  const int64_t len = BlobRecordLength(h.Offset);
  const int64_t parts = len == 0 || payload <= 0 ? 1 : (len + payload - 1) / payload;
  TornRecord out;
  int64_t p = h.NextBlock;
  for (int64_t i = 2; i <= parts && !out.torn; ++i) {
    if (p == kNoBlock) {
      out.torn = true;
      break;
    }
    Result<BlockInfoT> x = rd.Read(p);
    if (!x.ok()) return x.error();
    if (x->Delete != 0 || x->Id != id) {
      return Corrupted(id, "block " + std::to_string(p) + " in the record at " +
                               std::to_string(at) + " is not the series'");
    }
    out.torn = BlobPart(x->Offset) != static_cast<uint32_t>(i) ||
               BlobRecordLength(x->Offset) != static_cast<uint32_t>(len) || x->Max != at;
    p = x->NextBlock;
  }
  if (!out.torn) return out;
  // The record's blocks run up to the next head or the empty write block.
  out.blocks.emplace_back(at, h);
  for (p = h.NextBlock; p != kNoBlock;) {
    if (static_cast<int64_t>(out.blocks.size()) > max_blocks) {
      return Corrupted(id, "block chain does not end");
    }
    Result<BlockInfoT> x = rd.Read(p);
    if (!x.ok()) return x.error();
    if (x->Delete != 0 || x->Id != id) {
      return Corrupted(id, "block " + std::to_string(p) + " in the record at " +
                               std::to_string(at) + " is not the series'");
    }
    if (x->Offset == 0 || BlobPart(x->Offset) == 1) break;
    out.blocks.emplace_back(p, *x);
    p = x->NextBlock;
  }
  out.next = p;
  return out;
}

// The entry rebuilt from a walk of its chain from the head (the entry's S).
// The saved index may lag the chain (blocks written since its save, in the
// middle of the chain as well as at its end) or run ahead of it (rows and
// blocks that were only in memory when the process stopped), so every count,
// end and time comes from the headers on disk. Ranges start where the saved
// ones started while those blocks are still in the chain, and past them take
// range_size blocks each, as the writers fill them.
//
// Headers a stop can leave stale are mended through `mends`: a back link
// that does not name the block before (a stop between a new block's forward
// link and its successor's back link) and a record head whose Max does not
// name the block after its record. A torn record (see TornRecord) has lost
// its old value and never got its new one: it leaves the chain, its blocks
// marked free (the full repair lists them again), so that the rest of the
// series reads.
Error Rebuild(BlockIndexT& e, HeaderReader& rd, int64_t max_blocks, int64_t range_size,
              Mends* mends, Reached* reached) {
  const int64_t id = e.Id();
  const int64_t payload = rd.block_size() - blockInfoSize;
  std::unordered_set<int64_t> starts;
  for (const BlockSubIndexT& r : e.SubIndex()) starts.insert(r.S);
  std::vector<BlockSubIndexT> subs;
  int64_t count = 0, rows = 0, min = kEmptyMin, max = kEmptyMax, steps = 0;
  int64_t first = kNoBlock, prev = kNoBlock, last_head = kNoBlock, range_end = kNoBlock;
  BlockInfoT prev_h;
  // The block before the last: the old write block of a roll-over.
  int64_t before_last = kNoBlock;
  BlockInfoT before_last_h;
  bool last_empty = false;
  // The newest record head whose following block has not been reached.
  int64_t open = kNoBlock;
  BlockInfoT open_h;
  auto close_range = [&] {
    if (!subs.empty()) subs.back().E = range_end != kNoBlock ? range_end : prev;
    range_end = kNoBlock;
  };
  auto close_record = [&](int64_t after) {
    if (open == kNoBlock) return;
    if (open_h.Max != after) Mended(mends, open, open_h).Max = after;
    open = kNoBlock;
  };
  for (int64_t at = e.S(); at != kNoBlock;) {
    // A chain visits each block once: more steps than blocks is a cycle.
    if (++steps > max_blocks + 1) return Corrupted(id, "block chain does not end");
    Result<BlockInfoT> r = rd.Read(at);
    if (!r.ok()) return r.error();
    BlockInfoT h = *r;
    if (auto m = mends->find(at); m != mends->end()) h = m->second;
    if (NeverWritten(h) && prev != kNoBlock && prev_h.Class == kClassRows) {
      // A roll-over written with its new block was cut short after the
      // link: the old block stays the series' last, and the walk starts
      // again to count it so.
      Mended(mends, prev, prev_h).NextBlock = kNoBlock;
      return Rebuild(e, rd, max_blocks, range_size, mends, reached);
    }
    reached->Mark(at, rd.block_size());
    if (h.Delete != 0) return Corrupted(id, "deleted block " + std::to_string(at) + " in chain");
    if (h.Id != id) {
      return Corrupted(id, "block " + std::to_string(at) + " of series " + std::to_string(h.Id));
    }
    if (TornLink(h.NextBlock, rd.block_size())) {
      BlockInfoT& m = Mended(mends, at, h);
      m.NextBlock = kNoBlock;
      h = m;
    }
    const bool blob = h.Class == kClassBlob;
    if (h.Class == kClassRows && h.NextBlock == kNoBlock) {
      if (Error err = CutTornRows(rd, at, &h, mends)) return err;
    }
    const bool head = blob && h.Offset != 0 && BlobPart(h.Offset) == 1;
    if (head) {
      Result<TornRecord> t = CheckRecord(rd, id, at, h, payload, max_blocks);
      if (!t.ok()) return t.error();
      if (t->torn) {
        for (auto& [b, x] : t->blocks) {
          reached->Mark(b, rd.block_size());
          BlockInfoT& m = Mended(mends, b, x);
          m.Delete = 1;
          m.PreviewBlock = kNoBlock;
          m.NextBlock = kNoBlock;
        }
        if (prev != kNoBlock) {
          BlockInfoT& m = Mended(mends, prev, prev_h);
          m.NextBlock = t->next;
          prev_h = m;
        }
        at = t->next;
        continue;
      }
    }
    if (blob && (head || h.Offset == 0)) close_record(at);
    if (h.PreviewBlock != prev) {
      BlockInfoT& m = Mended(mends, at, h);
      m.PreviewBlock = prev;
      h = m;
    }
    if (first == kNoBlock) first = at;
    if (subs.empty() || (starts.count(at) != 0 && subs.back().Count > 0) ||
        subs.back().Count >= range_size) {
      close_range();
      subs.push_back({0, at, at, kEmptyMin, kEmptyMax});
    }
    BlockSubIndexT& cur = subs.back();
    ++cur.Count;
    ++count;
    if (h.Offset != 0) {
      int64_t lo = kEmptyMin, hi = kEmptyMax;
      RangeOf(h, &lo, &hi);
      cur.Min = std::min(cur.Min, lo);
      cur.Max = std::max(cur.Max, hi);
      min = std::min(min, lo);
      max = std::max(max, hi);
      rows += RowsOf(h);
    }
    // A range and the entry end at their last block, for records at the
    // head of their newest record.
    if (!blob) {
      range_end = at;
    } else if (head) {
      range_end = at;
      last_head = at;
      open = at;
      open_h = h;
      if (id == SeriesInfoId) reached->catalogue.insert(h.Min);  // a record's time is its series
    }
    last_empty = blob && h.Offset == 0;
    before_last = prev;
    before_last_h = prev_h;
    prev = at;
    prev_h = h;
    at = h.NextBlock;
  }
  if (before_last != kNoBlock && before_last_h.Class == kClassRows) {
    // A roll-over cut short inside its header may have linked the new
    // block with the old count or bounds: the walk starts again over the
    // block as mended.
    BlockInfoT h = before_last_h;
    if (Error err = CutTornRows(rd, before_last, &h, mends)) return err;
    if (!(h == before_last_h)) return Rebuild(e, rd, max_blocks, range_size, mends, reached);
  }
  close_record(kNoBlock);
  // The empty write block at the end of a record chain is the entry's E and
  // its range's, as a clean close leaves them.
  if (last_empty) {
    range_end = prev;
    last_head = prev;
  }
  close_range();
  if (subs.empty()) return {};
  if (first != e.S()) e.SetS(first);
  e.SetCount(count);
  e.SetRowCount(rows);
  e.SetE(last_head != kNoBlock ? last_head : prev);
  e.SetMin(min);
  e.SetMax(max);
  e.MutableSubIndex() = std::move(subs);
  return {};
}

// Blocks of the chain after `from` (whose header is `h`) up to `stop` or the
// end of the chain.
Result<int64_t> BlocksAfter(HeaderReader& rd, int64_t id, int64_t from, const BlockInfoT& h,
                            int64_t stop, int64_t max_blocks) {
  int64_t n = 0;
  for (int64_t at = h.NextBlock; at != kNoBlock && at != stop;) {
    if (n > max_blocks) return Corrupted(id, "block chain does not end");
    Result<BlockInfoT> r = rd.Read(at);
    if (!r.ok()) return r.error();
    if (r->Delete != 0 || r->Id != id) {
      return Corrupted(id, "block " + std::to_string(at) + " after " + std::to_string(from) +
                               " is not the series'");
    }
    ++n;
    at = r->NextBlock;
  }
  return n;
}

// Puts the first range's S (and the entry's) on the real head of the chain.
Error HeadFixUp(BlockIndexT& e, HeaderReader& rd, int64_t max_blocks) {
  const int64_t id = e.Id();
  std::vector<BlockSubIndexT>& subs = e.MutableSubIndex();
  // Each round either ends or drops a range; the round after a walk-back
  // finds the head at S. Bounded by the ranges at the start: a full base
  // that recycled since the index was saved drops many of them here.
  const int64_t bound = static_cast<int64_t>(subs.size()) + 2;
  for (int64_t rounds = 0; !subs.empty(); ++rounds) {
    if (rounds > bound) {
      return Corrupted(id, "head of the chain not found");
    }
    BlockSubIndexT& f = subs.front();
    Result<BlockInfoT> s = rd.Read(f.S);
    if (!s.ok()) return s.error();
    if (IsHead(*s, id)) {
      f.Min = s->Min;
      e.SetMin(s->Min);
      if (e.S() != f.S) e.SetS(f.S);
      return {};
    }
    Result<BlockInfoT> end = rd.Read(f.E);
    if (!end.ok()) return end.error();
    const BlockInfoT& h = *end;
    // A range goes on past its E up to the next range: the parts of its
    // last record and, in the last range, the empty write block.
    const int64_t stop = subs.size() > 1 ? subs[1].S : kNoBlock;
    if (IsHead(h, id)) {
      Result<int64_t> after = BlocksAfter(rd, id, f.E, h, stop, max_blocks);
      if (!after.ok()) return after.error();
      e.AddCount(1 + *after - f.Count);
      f.Count = 1 + *after;
      f.S = f.E;
      f.Min = h.Min;
      e.SetS(f.E);
      e.SetMin(h.Min);
      return {};
    }
    if (h.Delete == 0 && h.Id == id && h.PreviewBlock != kNoBlock && h.Min <= f.Max) {
      // Blocks came before the range (an older insert) or its first blocks
      // were freed (retention): walk back to the head, counting the live
      // blocks on the way, so that the range covers the chain from its head.
      int64_t count = 1;
      int64_t at = h.PreviewBlock;
      BlockInfoT head;
      for (int64_t steps = 0;; ++steps) {
        if (steps > max_blocks) return Corrupted(id, "block chain does not begin");
        Result<BlockInfoT> p = rd.Read(at);
        if (!p.ok()) return p.error();
        if (p->Delete != 0) {
          if (p->PreviewBlock == kNoBlock) return Corrupted(id, "chain begins with a free block");
          at = p->PreviewBlock;
          continue;
        }
        if (p->Id != id) {
          return Corrupted(id,
                           "block " + std::to_string(at) + " of series " + std::to_string(p->Id));
        }
        ++count;
        if (p->PreviewBlock == kNoBlock) {
          head = *p;
          break;
        }
        at = p->PreviewBlock;
      }
      Result<int64_t> after = BlocksAfter(rd, id, f.E, h, stop, max_blocks);
      if (!after.ok()) return after.error();
      count += *after;
      e.AddCount(count - f.Count);
      f.Count = count;
      f.S = at;
      f.Min = head.Min;
      e.SetS(at);
      e.SetMin(head.Min);
      continue;
    }
    // Nothing of the range is left in the chain.
    e.AddCount(-f.Count);
    subs.erase(subs.begin());
  }
  return {};
}

// Whether a block that no chain reached and the free list does not list
// belongs to a series whose chain was not walked and that the catalogue
// keeps (any series while the catalogue is not known): then the saved index
// missed it. Blocks of other series are counted in `foreign`; freed blocks
// are no series'. A walked chain holds everything its series committed: an
// unreached block of it is one a stop cut off before it was linked in (a
// new write block, a record's parts written ahead of its head).
// Places that hold nothing and that nothing reaches are collected in
// `loose`, for the free list: never written (reserved ahead), freed but not
// listed (a recycled place taken, its new block not written yet), or an
// empty block of a walked series (a new write block never linked).
// Unreached blocks that hold rows or records are left for a full repair.
Result<bool> MissedByIndex(HeaderReader& rd, const Reached& reached, const DeleteBlockT& free_list,
                           int64_t* foreign, std::vector<int64_t>* loose) {
  const int64_t bs = rd.block_size();
  for (size_t n = 1; n < reached.block.size(); ++n) {
    if (reached.block[n]) continue;
    const int64_t at = static_cast<int64_t>(n) * bs;
    if (free_list.Listed(at)) continue;
    Result<BlockInfoT> h = rd.Read(at);
    if (!h.ok()) return h.error();
    const bool walked = reached.walked.count(h->Id) != 0;
    if (NeverWritten(*h) || h->Delete != 0 || (walked && h->Offset == 0 && KnownClass(h->Class))) {
      loose->push_back(at);
      continue;
    }
    if (walked) continue;
    if (reached.catalogue_known && h->Id > EndReservedId && reached.catalogue.count(h->Id) == 0) {
      ++*foreign;
      continue;
    }
    return true;
  }
  return false;
}

}  // namespace

Error Repair::FastCheck() {
  if (baseInstance == nullptr) return cust_error::BaseInstanceNotFound;
  if (dbForRepair == nullptr || blocks == nullptr || blocks->fs() == nullptr) {
    return cust_error::BaseNotOpened;
  }
  FS& fs = *blocks->fs();
  BaseT& b = *baseInstance;

  if (Error err = b.GetInfoBlock(fs)) {
    if (cust_error::Is(err, util::ErrEOF)) return Joined(cust_error::BaseCorrupted, err);
    return err;
  }
  if (b.Version() < version) return cust_error::BaseOldFormat;
  if (static_cast<int64_t>(b.BlockDataSize()) != blocks->BlockDataSize()) {
    return Error::WithContext(cust_error::BaseUnknownFormat,
                              "rows per block " + std::to_string(b.BlockDataSize()) +
                                  ", expected " + std::to_string(blocks->BlockDataSize()));
  }

  const int64_t block_size = blocks->BlockSize();
  // A kill or a full volume can tear the last write: its whole blocks stay.
  if (Error err = CutTornTail(fs, block_size, base)) return err;
  Result<int64_t> data = fs.Stat();
  if (!data.ok()) return data.error();
  if (*data % block_size != 0) {
    return Error::WithContext(cust_error::BaseCorrupted,
                              std::to_string(*data) + " bytes are no whole number of blocks");
  }
  const int64_t max_blocks = *data / block_size;

  MapIndexBlockT& index = blocks->mapIndex();
  // The frame closes the data store on every failure.
  if (Error err = index.Open(path)) {
    return Joined(cust_error::BaseIndexCorrupted, err);
  }

  HeaderReader rd(fs, block_size);
  const int64_t range_size = index.index_block_size();
  Mends mends;
  Reached reached(max_blocks);
  std::set<int64_t> saved;
  for (const MapIndexBlockT::Entry& e : index.GetAllSorted()) {
    std::lock_guard<std::mutex> l(e->mutex());
    saved.insert(e->Id());
    // The system series' first block is kept in the info block too.
    e->refBase = blocks;
    const std::vector<BlockSubIndexT>& subs = e->SubIndex();
    if (subs.empty() || (subs.back().S == kNoBlock && subs.back().E == kNoBlock)) continue;
    if (Error err = HeadFixUp(*e, rd, max_blocks)) return err;
    if (e->SubIndex().empty()) continue;
    if (Error err = Rebuild(*e, rd, max_blocks, range_size, &mends, &reached)) return err;
    reached.walked.insert(e->Id());
    if (e->Id() == SeriesInfoId) reached.catalogue_known = true;
  }
  for (const auto& [at, h] : mends) {
    if (Error err = WriteBlockInfo(fs, at, h)) return err;
  }

  // Series of a legacy file a repair left are in the catalogue too.
  Result<bool> legacy = util::IsExistsFile(path + ".srd");
  if (!legacy.ok() || *legacy) reached.catalogue_known = false;
  if (Error err = blocks->DeleteBlocks().Open(path)) return err;
  int64_t foreign = 0;
  std::vector<int64_t> loose;
  Result<bool> missed = MissedByIndex(rd, reached, blocks->DeleteBlocks(), &foreign, &loose);
  if (!missed.ok()) return missed.error();
  if (*missed) return RebuildIndex(saved, reached.count);
  // Places reserved ahead for a writer's next blocks, or taken by a stop
  // that never linked what it wrote there: free space. One that cannot be
  // written now (a full volume) stays unlisted for a later check.
  if (Error err = ReleasePlaces(fs, blocks->DeleteBlocks(), block_size, std::move(loose))) {
    logger::WarningLogger.Println("base \"" + base + "\": places nothing reaches:", err.Text());
  }
  if (foreign > 0) {
    logger::WarningLogger.Println("base \"" + base + "\":", foreign,
                                  "blocks of series not in the catalogue, left for a full repair");
  }
  return index.Save();
}

}  // namespace core
