// Reads of rows and records: last value, value at a time, ranges, pointers.
//
// No read takes blockDBMutex: every read runs beside the writers, so every
// class 0 block is read through a BlockView (header and rows copied together
// under the block's own lock). A walk that meets a block freed or given to
// another series meanwhile (retention, a deletion) starts again from the
// index, so it never repeats a row or leaves a hole where rows went.
#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/block_view.h"
#include "core/engine/read_context.h"
#include "core/engine/blocks.h"
#include "core/engine/sorvik.h"
#include "core/types/block_layout.h"
#include "foundation/config/config.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"

namespace core {

concurrency::Context ReadContext(const concurrency::Context& parent) {
  config::CfgT* cfg = config::Cfg();
  // No limit set (the setter refuses one of zero) is no limit, as for deletions.
  if (cfg == nullptr || cfg->DTimeout() <= 0) return concurrency::Context::WithCancel(parent);
  return concurrency::Context::WithTimeout(parent, std::chrono::nanoseconds(cfg->DTimeout()));
}

using cust_error::Error;
using cust_error::Result;
using ravel_shift::DecoderT;

namespace {

constexpr int64_t kMinTime = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();
// Record lists of pages and empty answers.
constexpr size_t kPageCapacity = 100;
// Room a rows answer takes at once: a usual client page, grown beyond that.
constexpr int64_t kRowsReserve = 10000;
// A paged walk looks at its deadline at every block and after this many
// records within a block: reading the clock per record would cost more than
// the record.
constexpr int64_t kDeadlineEvery = 256;

const cust_error::ErrorEntry ErrNoValueAvailable{cust_error::kPlainErrors, 0, "ErrNoValueAvailable",
                                                 "no value available"};
const cust_error::ErrorEntry ErrBlobEmptyData{cust_error::kPlainErrors, 0, "ErrBlobEmptyData",
                                              "empty data"};
const cust_error::ErrorEntry ErrBlobOutOfRange{cust_error::kPlainErrors, 0, "ErrBlobOutOfRange",
                                               "out of range"};

// The context's own error once it has ended, logged for the debug level.
Error Ended(const concurrency::Context& ctx, int64_t id) {
  Error err = ctx.Err();
  if (err) logger::DebugLogger.Println("read of series", id, "stopped:", err.Text());
  return err;
}

struct SeriesBounds {
  int64_t min = kEmptyMin;
  int64_t max = kEmptyMax;
  int64_t rows = 0;
};

SeriesBounds Bounds(BlockIndexT& m) {
  std::lock_guard<std::mutex> l(m.mutex());
  return {m.Min(), m.Max(), m.RowCount()};
}

RecWitchCP EmptyResult() {
  RecWitchCP r;
  r.Recs = NewRecs(kPageCapacity);
  return r;
}

// Sets the position alone: a blob walk moves its end pointer once per
// record, and copying a whole pointer would copy its parts list too.
void SetPointer(RecordPointerT& p, int64_t id, int64_t at, int64_t row, int64_t time) {
  p.Id = id;
  p.Offset = at;
  p.RowIndex = row;
  p.Time = time;
}

RecordPointerT Pointer(int64_t id, int64_t at, int64_t row, int64_t time) {
  RecordPointerT p;
  SetPointer(p, id, at, row, time);
  return p;
}

void FillRec(RecT& rec, const RowT& r, const DecoderT* decoder) {
  rec.Time = r.Time;
  if (HasDecoder(decoder)) {
    rec.Value = (*decoder)(r.Val);
  } else {
    rec.Value = cross_def::Array8(r.Val);
  }
  rec.Q = r.Q;
}

RecT MakeRec(const RowT& r, const DecoderT* decoder) {
  RecT rec;
  FillRec(rec, r, decoder);
  return rec;
}

void PushRow(RecList& out, const RowT& r, const DecoderT* decoder) {
  FillRec(out.emplace_back(), r, decoder);
}

// First row at or after `t` among sorted rows; rows.size() when none.
size_t FirstAtOrAfter(const std::vector<RowT>& rows, int64_t t) {
  auto it = std::lower_bound(rows.begin(), rows.end(), t,
                             [](const RowT& r, int64_t v) { return r.Time < v; });
  return static_cast<size_t>(it - rows.begin());
}

}  // namespace

Result<RecT> Sorvik::GetLastValue(int64_t id, const DecoderT* decoder) {
  // A record appended meanwhile writes its head last: until then the write
  // block holds a part whose head is not there yet, and a look again finds
  // the finished record.
  constexpr int kAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    Result<RecT> r = LastValueOnce(id, decoder);
    if (r.ok() || attempt == kAttempts ||
        !cust_error::Is(r.error(), cust_error::DataBadBlobFormat)) {
      return r;
    }
    std::this_thread::yield();
  }
}

Result<RecT> Sorvik::LastValueOnce(int64_t id, const DecoderT* decoder) {
  BlocksT& bl = *blockList_;
  RowBlockPtr w = bl.operateBlocks().Load(id);
  if (!w) return cust_error::SeriesIndexNotFound;
  int64_t before = kNoBlock;
  int64_t own = kNoBlock;
  uint8_t cls;
  {
    std::lock_guard<std::mutex> l(w->mx);
    cls = w->Class;
    const int64_t n = w->RowsInUse();
    if (cls == kClassRows && n > 0) return MakeRec(w->Rows[static_cast<size_t>(n - 1)], decoder);
    before = w->PreviewBlock;
    // A blob chain normally ends in an empty block; one that ends in a
    // record part has that record as its newest.
    if (cls == kClassBlob && w->Offset != 0) own = w->BlockOffset;
  }
  if (cls == kClassBlob) {
    const int64_t part = own != kNoBlock ? own : before;
    if (part == kNoBlock) return cust_error::SeriesIndexNotFound;
    Result<RowBlockPtr> head = GetBlobPreviewBlock(part, id);
    if (!head.ok()) return head.error();
    Result<BlobValue> v = GetBlobValue(*head, decoder);
    if (!v.ok()) return v.error();
    return std::move(v->rec);
  }
  if (cls != kClassRows || before == kNoBlock) return cust_error::SeriesIndexNotFound;
  BlockView v;
  if (Error err = ViewRows(bl, before, id, v)) return err;
  if (v.h.Class == kClassBlob) {
    Result<RowBlockPtr> head = GetBlobPreviewBlock(before, id);
    if (!head.ok()) return head.error();
    Result<BlobValue> b = GetBlobValue(*head, decoder);
    if (!b.ok()) return b.error();
    return std::move(b->rec);
  }
  if (v.h.Class != kClassRows || v.rows.empty() || Foreign(v.h, id)) {
    return cust_error::SeriesIndexNotFound;
  }
  return MakeRec(v.rows.back(), decoder);
}

Result<RecT> Sorvik::GetValueAtTime(int64_t id, int64_t t, const DecoderT* decoder, bool toRight) {
  Result<RecWitchCP> r = toRight ? GetRangeDirection(id, t, kMaxTime, 2, toMax, decoder, 0, {})
                                 : GetRangeDirection(id, kMinTime, t, 2, toMin, decoder, 0, {});
  if (!r.ok()) return r.error();
  RecList& recs = r->Recs;
  if (recs.empty()) {
    FreeRecs(recs);
    return Error(ErrNoValueAvailable);
  }
  RecT out = std::move(toRight ? recs.front() : recs.back());
  FreeRecs(recs);
  return out;
}

Result<RecordPointerT> Sorvik::GetCP(int64_t id, int64_t time) {
  BlocksT& bl = *blockList_;
  MapIndexBlockT::Entry m = bl.mapIndex().Load(id);
  if (!m) return cust_error::SeriesIndexNotFound;
  if (Bounds(*m).rows == 0) return cust_error::DataEmptyData;
  RowBlockPtr w = bl.operateBlocks().Load(id);
  if (!w) return cust_error::DataEmptyData;

  // Most pointers asked for are near the newest rows: the write block, or
  // the block before it when it is empty, answers them without the index.
  BlockView v;
  bool rows_series = false;
  int64_t before = kNoBlock;
  {
    std::lock_guard<std::mutex> l(w->mx);
    rows_series = w->Class == kClassRows;
    if (rows_series && w->Offset > 0) {
      const auto n = static_cast<size_t>(w->RowsInUse());
      v.rows.assign(w->Rows.begin(), w->Rows.begin() + static_cast<std::ptrdiff_t>(n));
      v.h = w->Header();
      v.at = w->BlockOffset;
      v.block = w;
    }
    before = w->PreviewBlock;
  }
  if (rows_series) {
    if (v.rows.empty() && before != kNoBlock) {
      if (Error err = ViewRows(bl, before, id, v)) return err;
      if (v.h.Class != kClassRows || Foreign(v.h, id)) v.rows.clear();
    }
    if (!v.rows.empty()) {
      const int64_t n = v.n();
      if (v.h.PreviewBlock == kNoBlock && time < v.h.Min)
        return Pointer(id, v.at, 0, v.rows[0].Time);
      if (time >= v.h.Max) return Pointer(id, v.at, n - 1, v.rows.back().Time);
      if (time >= v.h.Min) {
        const size_t i = FirstAtOrAfter(v.rows, time);
        if (i < v.rows.size()) return Pointer(id, v.at, static_cast<int64_t>(i), v.rows[i].Time);
      }
    }
  }

  // The index gives a block at or before the time; walk headers from there.
  concurrency::Context ctx = ReadContext(concurrency::Context::Background());
  Result<int64_t> start = bl.ReadIndexBlockByTime(id, time, ctx);
  if (!start.ok()) return start.error();
  int64_t at = *start;
  int64_t prev = kNoBlock;
  ChainGuard guard(bl, id);
  for (;;) {
    if (Error err = Ended(ctx, id)) return err;
    if (Error err = guard.Step()) return err;
    if (Error err = ViewHeader(bl, at, id, v)) return err;
    const BlockInfoT& h = v.h;
    if (h.Class == kClassRows) {
      if (h.Min <= time && time <= h.Max) break;
    } else if (h.Class == kClassBlob) {
      if (h.Min == time) break;
    } else {
      return cust_error::SeriesIndexNotFound;
    }
    if (h.Min > time || Foreign(h, id)) {
      if (prev != kNoBlock) at = prev;
      break;
    }
    const int64_t next = After(h);
    if (next == kNoBlock) break;
    prev = at;
    at = next;
  }
  if (Error err = ViewRows(bl, at, id, v)) return err;
  if (Foreign(v.h, id)) return cust_error::SeriesIndexNotFound;
  if (v.h.Class == kClassBlob) return Pointer(id, at, 0, v.h.Min);
  if (v.rows.empty()) return cust_error::SeriesIndexNotFound;
  if (v.h.Max < time) return Pointer(id, at, v.n() - 1, v.rows.back().Time);
  const size_t i = FirstAtOrAfter(v.rows, time);
  if (i == v.rows.size()) return cust_error::SeriesIndexNotFound;
  return Pointer(id, at, static_cast<int64_t>(i), v.rows[i].Time);
}

Result<RecWitchCP> Sorvik::GetRange(int64_t id, int64_t min, int64_t max, const DecoderT* decoder,
                                    int64_t density, bool outer, const concurrency::Context& ctx) {
  concurrency::Context rctx = ReadContext(ctx);
  if (auto [m, found] = GetBlockIndex(id); found) {
    const SeriesBounds s = Bounds(*m);
    if ((max < s.min || min > s.max) && !outer) return EmptyResult();
    if (outer && min > s.max) {
      // Only the series' newest record can answer.
      min = s.max;
      outer = false;
    }
    max = std::min(max, s.max);
    min = std::max(min, s.min);
  }
  // The span of two times needs 65 bits.
  const __int128 span = static_cast<__int128>(max) - static_cast<__int128>(min);
  if (density == 0 || static_cast<__int128>(density) >= span) {
    return GetRangeWithCP(id, min, max, decoder, outer, rctx);
  }
  return GetRangeThinned(id, min, max, decoder, density, outer, rctx);
}

Result<RecWitchCP> Sorvik::GetRangeWithCP(int64_t id, int64_t min, int64_t max,
                                          const DecoderT* decoder, bool outer,
                                          const concurrency::Context& ctx) {
  concurrency::Context rctx = ReadContext(ctx);
  // A block freed under the walk (retention, a deletion) means rows went
  // meanwhile: the answer is read again whole, so that it never has a hole
  // where rows went with rows before and after them in it.
  for (int attempt = 1;; ++attempt) {
    bool moved = false;
    Result<RecWitchCP> r = RangeWithCPOnce(id, min, max, decoder, outer, rctx,
                                           attempt < kWalkRestarts ? &moved : nullptr);
    if (!moved) return r;
    if (r.ok()) FreeRecs(r->Recs);
  }
}

namespace {

// The newest record before min, which an outer read starts with: put into
// the empty answer `res` with the pointer to it as StartCP; nothing when the
// series has none.
Error TakeLeftNeighbour(Sorvik& db, int64_t id, int64_t min, const DecoderT* decoder,
                        const concurrency::Context& ctx, RecWitchCP& res) {
  Result<RecordPointerT> p = db.GetCP(id, min);
  if (!p.ok()) return p.error();
  Result<RecWitchCP> page = db.GetRangeFromCP(*p, kMinTime, kMaxTime, 2, toMin, decoder, ctx);
  if (!page.ok()) return page.error();
  RecList& pr = page->Recs;
  for (size_t k = pr.size(); k-- > 0;) {
    if (pr[k].Time >= min) continue;
    res.StartCP = k + 1 == pr.size() ? page->EndCP : page->StartCP;
    res.Recs.push_back(std::move(pr[k]));
    break;
  }
  FreeRecs(pr);
  return {};
}

Error ForeignInChain(int64_t at, int64_t id, int64_t owner) {
  return Error::WithContext(cust_error::BaseBlockDataCorrupt,
                            "block " + std::to_string(at) + " in the chain of series " +
                                std::to_string(id) + " belongs to " + std::to_string(owner));
}

}  // namespace

Result<RecWitchCP> Sorvik::RangeWithCPOnce(int64_t id, int64_t min, int64_t max,
                                           const DecoderT* decoder, bool outer,
                                           const concurrency::Context& rctx, bool* moved) {
  if (Error err = Ended(rctx, id)) return err;
  BlocksT& bl = *blockList_;
  MapIndexBlockT::Entry m = bl.mapIndex().Load(id);
  if (!m) return cust_error::SeriesIndexNotFound;
  RecWitchCP res;
  res.Recs = NewRecs(static_cast<size_t>(GetRangeLimitSimple));
  const SeriesBounds s = Bounds(*m);
  if (s.min > s.max || max < s.min || min > s.max) return res;
  Result<int64_t> start = bl.ReadIndexBlockByTime(id, min, rctx);
  if (!start.ok()) return start.error();

  bool first = true;  // the next record taken is the answer's first
  bool have_last = false;
  int64_t last_at = kNoBlock, last_row = 0, last_time = 0;
  if (outer) {
    if (Error err = TakeLeftNeighbour(*this, id, min, decoder, rctx, res)) return err;
    first = res.Recs.empty();
    if (res.StartCP) {
      have_last = true;
      last_at = res.StartCP->Offset;
      last_row = res.StartCP->RowIndex;
      last_time = res.StartCP->Time;
    }
  }

  int64_t countdown = GetRangeLimitSimple - 1;
  bool right = outer;  // a row after max is appended once, then the walk ends
  BlockView v;
  ChainGuard guard(bl, id);
  // The start block may lie well before min (the index keeps ranges of
  // many blocks, and the item cache may be off): blocks that end before
  // min are passed over by their headers, and only max, the limit, the
  // end of the chain or the empty write block end the walk.
  WalkStep from;  // the row block the walk came from by its next link
  for (int64_t at = *start; at != kNoBlock;) {
    if (Error err = Ended(rctx, id)) return err;
    if (Error err = guard.Step()) return err;
    Error verr = View(bl, at, id, v,
                      [&](const RowBlockT& b) { return b.Max >= min && (b.Min <= max || right); });
    if (verr) return verr;
    const BlockInfoT& h = v.h;
    // A block placed again meanwhile no longer links back; the last walk
    // goes on regardless, so that a looping chain is still found.
    Result<bool> relinked = moved != nullptr ? Relinked(bl, id, from, h) : Result<bool>(false);
    if (!relinked.ok()) return relinked.error();
    if (Foreign(h, id) || *relinked) {
      if (moved != nullptr) {
        *moved = true;
        return res;
      }
      return ForeignInChain(at, id, h.Id);
    }
    if (h.Class == kClassRows) {
      if (h.Offset == 0) {
        from = WalkStep(v);
        at = h.NextBlock;
        continue;
      }
      if (h.Min > max && !right) break;
      if (h.Max < min) {
        from = WalkStep(v);
        at = h.NextBlock;
        continue;
      }
      bool stop = false;
      const int64_t n = v.n();
      for (int64_t i = 0; i < n; ++i) {
        const RowT& row = v.rows[static_cast<size_t>(i)];
        // A row is never taken twice, whatever the chain did meanwhile.
        if (row.Time < min || (have_last && row.Time <= last_time)) continue;
        if (row.Time > max) {
          if (right) {
            PushRow(res.Recs, row, decoder);
            have_last = true;
            last_at = at, last_row = i, last_time = row.Time;
          }
          stop = true;
          break;
        }
        PushRow(res.Recs, row, decoder);
        if (first) {
          res.StartCP = Pointer(id, at, i, row.Time);
          first = false;
        }
        have_last = true;
        last_at = at, last_row = i, last_time = row.Time;
        --countdown;
      }
      if (stop) break;
      if (countdown < 0) {
        res.HasContinuation = true;
        break;
      }
      from = WalkStep(v);
      at = h.NextBlock;
      continue;
    }
    if (h.Class == kClassBlob) {
      from = WalkStep();
      if (h.Offset == 0) {  // the empty block at the end of the chain
        at = h.NextBlock;
        continue;
      }
      // Records lie in time order: none after this one can be in range.
      if (h.Min > max) break;
      if (BlobPart(h.Offset) != 1) {
        at = h.NextBlock;
        continue;
      }
      if (h.Min < min || (have_last && h.Min <= last_time)) {
        at = After(h);
        continue;
      }
      if (first) {
        res.StartCP = Pointer(id, at, 0, h.Min);
        first = false;
      }
      Result<BlobValue> bv = GetBlobValue(v.block, decoder);
      if (!bv.ok()) return bv.error();
      res.Recs.push_back(std::move(bv->rec));
      have_last = true;
      last_at = at, last_row = 0, last_time = h.Min;
      --countdown;
      at = bv->next;
      if (countdown < 0) {
        res.HasContinuation = true;
        break;
      }
      continue;
    }
    break;
  }
  if (!res.Recs.empty() && have_last) res.EndCP = Pointer(id, last_at, last_row, last_time);
  return res;
}

namespace {

// The last block of the chain (a record head for blob series) whose time
// starts at or before `t`, found from the index so that the cost does not
// grow with the series' length.
Error StartAtOrBefore(BlocksT& bl, int64_t id, int64_t t, const concurrency::Context& ctx,
                      BlockView& v) {
  Result<int64_t> start = bl.ReadIndexBlockByTime(id, t, ctx);
  if (!start.ok()) return start.error();
  if (Error err = ViewHeader(bl, *start, id, v)) return err;
  BlockView next;
  ChainGuard guard(bl, id);
  for (;;) {
    if (Error err = Ended(ctx, id)) return err;
    if (Error err = guard.Step()) return err;
    const int64_t after = After(v.h);
    if (v.h.Offset == 0 || after == kNoBlock) return {};
    if (Error err = ViewHeader(bl, after, id, next)) return err;
    const BlockInfoT& h = next.h;
    if (h.Offset == 0 || Foreign(h, id) || h.Min > t) return {};
    std::swap(v, next);
  }
}

}  // namespace

Result<RecWitchCP> Sorvik::GetRangeDirection(int64_t id, int64_t min, int64_t max, int64_t limit,
                                             int64_t direction, const DecoderT* decoder,
                                             int64_t density, const concurrency::Context& ctx,
                                             RangeFormT form) {
  if (direction != toMax && direction != toMin) return cust_error::DataIncorrectDirection;
  BlocksT& bl = *blockList_;
  MapIndexBlockT::Entry m = bl.mapIndex().Load(id);
  if (!m) return cust_error::SeriesIndexNotFound;
  if (limit <= 0) return cust_error::DataIncorrectLimit;
  const SeriesBounds s = Bounds(*m);
  if (s.min > s.max || s.max < min || max < s.min) return EmptyResult();
  min = std::max(min, s.min);
  max = std::min(max, s.max);
  limit = std::min(limit, GetRangeLimitSimple);
  BlockView v;
  if (direction == toMax) {
    Result<int64_t> start = bl.ReadIndexBlockByTime(id, min, ctx);
    if (!start.ok()) return start.error();
    if (Error err = ViewHeader(bl, *start, id, v)) return err;
  } else {
    // The newest block answers most reads backwards; older times are found
    // through the index, never by walking back along the whole chain.
    int64_t e;
    {
      std::lock_guard<std::mutex> l(m->mutex());
      e = m->E();
    }
    if (Error err = ViewHeader(bl, e, id, v)) return err;
    if (v.h.Offset == 0 && v.h.PreviewBlock != kNoBlock) {
      const int64_t before = v.h.PreviewBlock;
      if (Error err = ViewHeader(bl, before, id, v)) return err;
    }
    if (v.h.Min > max) {
      if (Error err = StartAtOrBefore(bl, id, max, ctx, v)) return err;
    }
  }
  if (v.h.Offset == 0 && v.h.PreviewBlock != kNoBlock) {
    const int64_t before = v.h.PreviewBlock;
    if (Error err = ViewHeader(bl, before, id, v)) return err;
  }
  // The pointer's time comes from the start block's own header: a range of
  // the index may start at a time its first block no longer holds.
  // A blob record outside the window at the start means the window holds
  // none: the pointer is ours, so that is an empty answer, not its error.
  if (v.h.Class == kClassBlob && (direction == toMax ? v.h.Min > max : v.h.Min < min)) {
    return EmptyResult();
  }
  RecordPointerT p;
  if (v.h.Class == kClassBlob || direction == toMax) {
    p = Pointer(id, v.at, 0, v.h.Min);
  } else {
    p = Pointer(id, v.at, v.h.Offset - 1, v.h.Max);
  }
  if (density != 0) {
    return GetRangeFromCP_DPI(p, min, max, limit, direction, decoder, density, ctx, form);
  }
  return GetRangeFromCP(p, min, max, limit, direction, decoder, ctx, form);
}

// The blob steps of the paged walks below reach the engine's record reads.
struct BlobReads {
  static Result<RowBlockPtr> Head(Sorvik& db, int64_t at, int64_t id) {
    return db.GetBlobPreviewBlock(at, id);
  }
  static Result<Sorvik::BlobValue> Value(Sorvik& db, const RowBlockPtr& head,
                                         const ravel_shift::DecoderT* decoder) {
    return db.GetBlobValue(head, decoder);
  }
};

namespace {

// How the positioning of a paged read from a pointer ended.
enum class Placed {
  kOnRow,      // on the first row (or record) of the range
  kEmpty,      // the range holds none: an empty answer
  kEmptyHere,  // none either, and both of the answer's pointers are the given one
};

void PinEmpty(Placed p, const RecordPointerT& cp, RecWitchCP& res) {
  if (p != Placed::kEmptyHere) return;
  res.StartCP = cp;
  res.EndCP = cp;
}

// What one paged read from a pointer walks with.
struct PagedWalk {
  BlocksT& bl;
  const int64_t id;
  const int64_t min;
  const int64_t max;
  const bool forward;
  const int64_t limit;  // at most GetRangeLimitSimple
  const concurrency::Context& ctx;
  ChainGuard& guard;
};

// Pointers come from clients: everything in one is checked against the
// block it names before use. `cur` gets that block; a row index that no
// longer names the pointer's row (rows were inserted before it) is mended.
Result<Placed> CheckPointer(BlocksT& bl, RecordPointerT& cp, BlockView& cur) {
  const int64_t id = cp.Id;
  const int64_t rows_per_block = bl.BlockDataSize();
  if (cp.RowIndex < 0 || cp.RowIndex >= rows_per_block) return cust_error::DataIncorrectCP;
  if (!IsBlockOffset(cp.Offset, bl.BlockSize())) return cust_error::DataIncorrectCP;
  if (Error err = ViewRows(bl, cp.Offset, id, cur)) {
    Result<int64_t> size = bl.fs() != nullptr ? bl.fs()->Stat() : Result<int64_t>(0);
    if (size.ok() && cp.Offset + bl.BlockSize() > *size) return cust_error::DataIncorrectCP;
    return err;
  }
  if (Foreign(cur.h, id)) return cust_error::DataIncorrectCP;
  if (cur.h.Class == kClassRows) {
    const auto i = static_cast<size_t>(cp.RowIndex);
    if (i >= cur.rows.size() || cur.rows[i].Time != cp.Time) {
      const size_t found = FirstAtOrAfter(cur.rows, cp.Time);
      if (found == cur.rows.size() || cur.rows[found].Time != cp.Time) {
        return cust_error::DataIncorrectCP;
      }
      cp.RowIndex = static_cast<int64_t>(found);
      cp.cp.clear();
    }
    return Placed::kOnRow;
  }
  if (cur.h.Class == kClassBlob) {
    if (cur.h.Offset == 0 && cur.h.Min == kEmptyMin && cur.h.Max == kEmptyMax) {
      return Placed::kEmptyHere;
    }
    if (cur.h.Min != cp.Time) return cust_error::DataIncorrectCP;
    return Placed::kOnRow;
  }
  return Placed::kEmpty;
}

// Moves `cur` and `i` to the first row of the range in the walk's
// direction. Blocks passed on the way are looked at by their headers only.
Result<Placed> PlaceOnRow(const PagedWalk& w, BlockView& cur, int64_t& i) {
  const int64_t min = w.min;
  const int64_t max = w.max;
  auto overlaps = [&](const RowBlockT& b) { return b.Max >= min && b.Min <= max; };
  for (;;) {
    if (Error err = Ended(w.ctx, w.id)) return err;
    if (Error err = w.guard.Step()) return err;
    const BlockInfoT& h = cur.h;
    if (w.forward) {
      if (h.Min > max) return Placed::kEmptyHere;
      if (h.Max < min || cur.rows.empty()) {
        const int64_t n = h.NextBlock;
        if (n == kNoBlock) return Placed::kEmpty;
        const int64_t from = cur.at;
        if (Error err = View(w.bl, n, w.id, cur, overlaps)) return err;
        if (Foreign(cur.h, w.id)) return Placed::kEmpty;
        if (!LinksBack(cur.h, from, true)) return cust_error::DataIncorrectCP;
        if (cur.h.NextBlock != kNoBlock && !IsBlockOffset(cur.h.NextBlock, w.bl.BlockSize())) {
          return cust_error::BaseBlockDataCorrupt;
        }
        i = 0;
        continue;
      }
      const int64_t n = cur.n();
      while (i < n - 1 && cur.rows[static_cast<size_t>(i)].Time < min) ++i;
      return Placed::kOnRow;
    }
    if (h.Min > max || cur.rows.empty()) {
      const int64_t p = h.PreviewBlock;
      if (p == kNoBlock) return Placed::kEmpty;
      const int64_t from = cur.at;
      if (Error err = View(w.bl, p, w.id, cur, overlaps)) return err;
      if (Foreign(cur.h, w.id)) return Placed::kEmpty;
      if (!LinksBack(cur.h, from, false)) return cust_error::DataIncorrectCP;
      i = kMaxTime;  // its last row, once its rows are there
      continue;
    }
    if (h.Max < min) return Placed::kEmpty;
    i = std::min(i, cur.n() - 1);
    while (i > 0 && cur.rows[static_cast<size_t>(i)].Time > max) --i;
    if (cur.rows[static_cast<size_t>(i)].Time < min) return Placed::kEmpty;
    return Placed::kOnRow;
  }
}

// Where a walk stands after the rows of a block: on row i, with `taken`
// rows taken in all, and whether the walk ends in this block.
struct RowsTaken {
  int64_t i;
  int64_t taken;
  bool done;
};

// Takes the rows of `cur` from row `i` on in the walk's direction.
Result<RowsTaken> TakeBlockRows(const PagedWalk& w, bool as_rows, const DecoderT* decoder,
                                const BlockView& cur, int64_t i, int64_t taken, RecWitchCP& res) {
  const bool forward = w.forward;
  const int64_t min = w.min;
  const int64_t max = w.max;
  const int64_t L = w.limit;
  const RowT* rows = cur.rows.data();
  const int64_t last = forward ? cur.n() - 1 : 0;
  if (as_rows && forward) {
    // Rows ascend within a block: what the walk below takes row by row is
    // one stretch here, ending where the loop would end.
    const RowT* from = rows + i;
    const RowT* end = rows + last + 1;
    const RowT* stop =
        std::upper_bound(from, end, max, [](int64_t v, const RowT& r) { return v < r.Time; });
    const int64_t n = std::min<int64_t>(stop - from, L - taken);
    res.Rows.insert(res.Rows.end(), from, from + n);
    taken += n;
    if (n > 0 && taken == L) {
      res.HasContinuation = true;
      return RowsTaken{i + n - 1, taken, true};
    }
    if (stop != end) return RowsTaken{i + n, taken, true};  // the first row past the range
    return RowsTaken{last, taken, false};
  }
  for (int64_t since_check = 0;; ++since_check) {
    if (since_check == kDeadlineEvery) {
      since_check = 0;
      if (Error err = Ended(w.ctx, w.id)) return err;
    }
    const RowT& row = rows[i];
    if (forward ? row.Time > max : row.Time < min) return RowsTaken{i, taken, true};
    if (as_rows) {
      res.Rows.push_back(row);
    } else {
      PushRow(res.Recs, row, decoder);
    }
    if (++taken == L) {
      res.HasContinuation = true;
      return RowsTaken{i, taken, true};
    }
    if (i == last) return RowsTaken{i, taken, false};
    i += forward ? 1 : -1;
  }
}

// The collection of rows, block by block, from row `i` of `cur`. The walk
// ends on a row (the first outside the range, the last taken, or the last
// before the chain ends there), and that row is the end pointer's.
Error CollectRows(const PagedWalk& w, bool as_rows, const DecoderT* decoder, BlockView& cur,
                  int64_t i, RecWitchCP& res, RecordPointerT& end) {
  const bool forward = w.forward;
  int64_t taken = 0;
  bool on_row = false;
  BlockView next;
  for (;;) {
    if (cur.rows.empty()) break;
    on_row = true;
    Result<RowsTaken> took = TakeBlockRows(w, as_rows, decoder, cur, i, taken, res);
    if (!took.ok()) return took.error();
    i = took->i;
    taken = took->taken;
    if (took->done) break;
    // To the next block in the walk's direction.
    if (Error err = Ended(w.ctx, w.id)) return err;
    if (Error err = w.guard.Step()) return err;
    const int64_t to = forward ? cur.h.NextBlock : cur.h.PreviewBlock;
    if (to == kNoBlock) break;
    if (Error err = ViewRows(w.bl, to, w.id, next)) return err;
    // An empty block is the series' write block; a freed or foreign one,
    // or one placed again meanwhile, means the chain changed under the
    // walk: all end it here.
    if (Foreign(next.h, w.id) || next.h.Class != kClassRows || next.rows.empty()) break;
    Result<bool> replaced = Replaced(w.bl, w.id, WalkStep(cur));
    if (!replaced.ok()) return replaced.error();
    if (*replaced) break;
    if (!LinksBack(next.h, cur.at, forward)) {
      // Links that disagree in the stored chain itself are walked on, so
      // that the guard finds a loop.
      BlockView now;
      if (Error err = ViewHeader(w.bl, cur.at, w.id, now)) return err;
      if (Foreign(now.h, w.id) || (forward ? now.h.NextBlock : now.h.PreviewBlock) != to) break;
    }
    std::swap(cur, next);
    i = forward ? 0 : cur.n() - 1;
  }
  if (on_row) SetPointer(end, cur.h.Id, cur.at, i, cur.rows[static_cast<size_t>(i)].Time);
  return {};
}

// Blob records: moves `cur` to a record whose time lies in the range. A
// pointer on the wrong side of the range is the caller's error; a walk that
// steps over the range from the right side found a window without records,
// which is an empty answer.
Result<Placed> PlaceOnRecord(Sorvik& db, const PagedWalk& w, BlockView& cur) {
  bool stepped = false;
  auto past_range = [&]() -> Result<Placed> {
    if (!stepped) return Error(ErrBlobEmptyData);
    return Placed::kEmptyHere;
  };
  for (;;) {
    if (Error err = Ended(w.ctx, w.id)) return err;
    if (Error err = w.guard.Step()) return err;
    const BlockInfoT& h = cur.h;
    if (w.min <= h.Min && h.Min <= w.max) return Placed::kOnRow;
    if (w.forward) {
      if (h.Min > w.max) return past_range();
      const int64_t n = After(h);
      if (n == kNoBlock) return Error(ErrBlobOutOfRange);
      if (Error err = ViewHeader(w.bl, n, w.id, cur)) return err;
      stepped = true;
      continue;
    }
    if (h.Min < w.min) return past_range();
    if (h.PreviewBlock == kNoBlock) return Error(ErrBlobOutOfRange);
    Result<RowBlockPtr> head = BlobReads::Head(db, h.PreviewBlock, w.id);
    if (!head.ok()) return head.error();
    if (Error err = ViewHeader(w.bl, (*head)->BlockOffset, w.id, cur)) return err;
    stepped = true;
  }
}

// The collection of blob records from the one at `at`; `end` gets the
// record the walk ended on.
Error CollectRecords(Sorvik& db, const PagedWalk& w, const DecoderT* decoder, int64_t at,
                     RecWitchCP& res, RecordPointerT& end) {
  Result<RowBlockPtr> head = BlobReads::Head(db, at, w.id);
  if (!head.ok()) return head.error();
  RowBlockPtr hb = *head;
  int64_t taken = 0;
  for (;;) {
    if (Error err = Ended(w.ctx, w.id)) return err;
    if (Error err = w.guard.Step()) return err;
    BlockInfoT h;
    int64_t head_at;
    {
      std::lock_guard<std::mutex> l(hb->mx);
      h = hb->Header();
      head_at = hb->BlockOffset;
    }
    SetPointer(end, h.Id, head_at, 0, h.Min);
    if (w.forward ? h.Min > w.max : h.Min < w.min) return {};
    Result<Sorvik::BlobValue> bv = BlobReads::Value(db, hb, decoder);
    if (!bv.ok()) return bv.error();
    res.Recs.push_back(std::move(bv->rec));
    if (++taken == w.limit) {
      res.HasContinuation = true;
      return {};
    }
    if (!w.forward) {
      if (h.PreviewBlock == kNoBlock) return {};
      Result<RowBlockPtr> p = BlobReads::Head(db, h.PreviewBlock, w.id);
      if (!p.ok()) return p.error();
      hb = *p;
      continue;
    }
    if (h.Offset == 0 || h.NextBlock == kNoBlock || bv->next == kNoBlock) return {};
    Result<RowBlockPtr> n = w.bl.ReadBlockInfoByOffset(bv->next, w.id);
    if (!n.ok()) return cust_error::DataIncorrectCP;
    bool empty;
    {
      std::lock_guard<std::mutex> l((*n)->mx);
      empty = (*n)->Offset == 0;
    }
    if (empty) return {};  // the empty block at the end of the chain
    hb = *n;
  }
}

}  // namespace

Result<RecWitchCP> Sorvik::GetRangeFromCP(const RecordPointerT& given, int64_t min, int64_t max,
                                          int64_t limit, int64_t direction, const DecoderT* decoder,
                                          const concurrency::Context& ctx, RangeFormT form) {
  RecordPointerT cp = given;
  if (limit < 1) return cust_error::DataIncorrectLimit;
  BlocksT& bl = *blockList_;
  const int64_t id = cp.Id;
  if (MapIndexBlockT::Entry m = bl.mapIndex().Load(id)) {
    const SeriesBounds s = Bounds(*m);
    if (s.min > s.max || s.max < min || max < s.min) return EmptyResult();
    min = std::max(min, s.min);
    max = std::min(max, s.max);
  }
  if (direction != toMax && direction != toMin) return cust_error::DataIncorrectDirection;
  concurrency::Context rctx = ReadContext(ctx);

  BlockView cur;
  Result<Placed> checked = CheckPointer(bl, cp, cur);
  if (!checked.ok()) return checked.error();
  RecWitchCP res = EmptyResult();
  if (*checked != Placed::kOnRow) {
    PinEmpty(*checked, cp, res);
    return res;
  }

  const bool forward = direction == toMax;
  ChainGuard guard(bl, id);
  const PagedWalk w{bl, id, min, max, forward, std::min(limit, GetRangeLimitSimple), rctx, guard};
  RecordPointerT end = cp;
  end.cp.clear();
  if (cur.h.Class == kClassRows) {
    const bool as_rows = form == RangeFormT::kRows && !HasDecoder(decoder);
    if (as_rows) res.Rows = NewRows(static_cast<size_t>(std::min<int64_t>(w.limit, kRowsReserve)));
    int64_t i = cp.RowIndex;
    Result<Placed> placed = PlaceOnRow(w, cur, i);
    if (!placed.ok()) return placed.error();
    if (*placed != Placed::kOnRow) {
      PinEmpty(*placed, cp, res);
      return res;
    }
    if (Error err = CollectRows(w, as_rows, decoder, cur, i, res, end)) return err;
  } else {
    Result<Placed> placed = PlaceOnRecord(*this, w, cur);
    if (!placed.ok()) return placed.error();
    if (*placed != Placed::kOnRow) {
      PinEmpty(*placed, cp, res);
      return res;
    }
    if (Error err = CollectRecords(*this, w, decoder, cur.at, res, end)) return err;
  }

  if (forward) {
    res.StartCP = cp;
    res.EndCP = end;
  } else {
    res.StartCP = end;
    res.EndCP = cp;
    std::reverse(res.Recs.begin(), res.Recs.end());
    std::reverse(res.Rows.begin(), res.Rows.end());
  }
  return res;
}

Result<RecWitchCP> Sorvik::GetFromCP(const RecordPointerT& cp, int64_t limit, int64_t direction,
                                     const DecoderT* decoder, const concurrency::Context& ctx) {
  return GetRangeFromCP(cp, kMinTime, kMaxTime, limit, direction, decoder, ctx);
}

}  // namespace core
