// Thinned range reads: a range cut into windows of equal time, each reduced
// to its first, smallest, largest and last record.
//
// Every window is read through the paged reads of range_read.cc, one page of
// kThinPage records at a time, and only its reduction is kept, so an answer
// holds about dpi records however many rows the range has. The window grid
// is anchored at min, so a read continued from a pointer cuts the same
// windows as the read that handed the pointer out.
#include "core/engine/range_thin.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/engine/read_context.h"
#include "core/engine/blocks.h"
#include "core/engine/sorvik.h"
#include "foundation/config/config.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"
#include "foundation/util/interface_comparer.h"

namespace core {

using cust_error::Error;
using cust_error::Result;
using ravel_shift::DecoderT;

namespace {

constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();
constexpr size_t kPageCapacity = 100;
// Records one window reduces to at most.
constexpr size_t kReduced = 4;

const cust_error::ErrorEntry ErrTypeAny{cust_error::kPlainErrors, 0, "ErrTypeAny",
                                        "cannot be used with type any"};

Error Ended(const concurrency::Context &ctx, int64_t id) {
  Error err = ctx.Err();
  if (err) logger::DebugLogger.Println("thinned read of series", id, "stopped:", err.Text());
  return err;
}

Error NegativeDensity(int64_t dpi) {
  return Error::WithContext(cust_error::IncorrectParamValue,
                            "negative density " + std::to_string(dpi));
}

__int128 Span(int64_t min, int64_t max) {
  return static_cast<__int128>(max) - static_cast<__int128>(min);
}

// Density 0, or one at or above the span: the plain read answers.
bool Plain(int64_t min, int64_t max, int64_t dpi) {
  return dpi == 0 || static_cast<__int128>(dpi) >= Span(min, max);
}

// a + w, held at the end of the time line.
int64_t WindowEnd(int64_t a, int64_t w) { return a > kMaxTime - w ? kMaxTime : a + w; }

// The window of the grid [min, min + w], (min + w, min + 2w], ... that holds
// time t; -1 before min.
__int128 WindowOf(int64_t min, int64_t w, int64_t t) {
  if (t < min) return -1;
  return (Span(min, t) - 1) / w;  // 0 for t == min as well (truncation)
}

int64_t WindowStart(int64_t min, int64_t w, __int128 k) {
  return static_cast<int64_t>(static_cast<__int128>(min) + k * w);
}

RecWitchCP EmptyResult() {
  RecWitchCP r;
  r.Recs = NewRecs(kPageCapacity);
  return r;
}

struct Extremes {
  const RecT *lo;
  const RecT *hi;
};

// Strict comparisons, so of equal extremes the earliest stays; values that
// cannot be ordered never replace anything.
void Scan(Extremes &e, const RecT *from, const RecT *to) {
  for (const RecT *r = from; r != to; ++r) {
    if (util::Less(r->Value, e.lo->Value)) e.lo = r;
    if (util::More(r->Value, e.hi->Value)) e.hi = r;
  }
}

// first, the extremes in time order unless they are the first or the last
// record (one record that is both is given once), last.
RecList Assemble(const RecT &first, Extremes e, const RecT &last) {
  RecList out;
  out.reserve(kReduced);
  out.push_back(first);
  const RecT *a = e.lo;
  const RecT *b = e.hi;
  if (b->Time < a->Time) std::swap(a, b);
  auto inner = [&](const RecT *r) { return r->Time != first.Time && r->Time != last.Time; };
  if (inner(a)) out.push_back(*a);
  if (b->Time != a->Time && inner(b)) out.push_back(*b);
  if (last.Time != first.Time) out.push_back(last);
  return out;
}

// The reduction of a window whose records are `older` followed by the
// candidates `newer` (the reduction of the window's newer part), `total`
// records in all. Since a reduction keeps its part's first, last and
// earliest extremes, this equals the reduction of the whole window.
RecList ReduceJoined(const RecList &older, const RecList &newer, size_t total) {
  if (total < 5) {
    RecList out;
    out.reserve(older.size() + newer.size());
    out.insert(out.end(), older.begin(), older.end());
    out.insert(out.end(), newer.begin(), newer.end());
    return out;
  }
  const RecT &first = older.empty() ? newer.front() : older.front();
  const RecT &last = newer.empty() ? older.back() : newer.back();
  Extremes e{&first, &first};
  Scan(e, older.data(), older.data() + older.size());
  Scan(e, newer.data(), newer.data() + newer.size());
  return Assemble(first, e, last);
}

void Gather(RecList &out, const RecList &red) {
  auto from = red.begin();
  // A window boundary read twice is given once.
  if (!out.empty() && from != red.end() && out.back().Time == from->Time) ++from;
  out.insert(out.end(), from, red.end());
}

}  // namespace

int64_t thinningWidth(int64_t min, int64_t max, int64_t dpi) {
  if (dpi == 0) return kMaxTime;
  const __int128 w = Span(min, max) * 4 / dpi;
  if (w < 1) return 1;
  if (w > kMaxTime) return kMaxTime;
  return static_cast<int64_t>(w);
}

RecList thinningCalc(const RecList &page) { return ReduceJoined(page, {}, page.size()); }

RecList thinningCalcNext(const RecList &page, const RecList &reduction) {
  if (reduction.empty()) return thinningCalc(page);
  if (page.empty()) return reduction;
  const RecT &first = reduction.front();
  const RecT *const end = reduction.data() + reduction.size();
  const RecT *start = reduction.size() >= 2 ? &reduction[1] : &page.front();
  Extremes e{start, start};
  if (reduction.size() >= 2) Scan(e, start, end);
  Scan(e, page.data(), page.data() + page.size());
  return Assemble(first, e, page.back());
}

Result<RecWitchCP> Sorvik::GetRangeThinned(int64_t id, int64_t min, int64_t max,
                                           const DecoderT *decoder, int64_t dpi, bool outer,
                                           const concurrency::Context &ctx) {
  if (!HasDecoder(decoder)) return Error(ErrTypeAny);
  if (dpi < 0) return NegativeDensity(dpi);
  const int64_t w = thinningWidth(min, max, dpi);
  RecWitchCP res = EmptyResult();
  int64_t countdown = GetRangeLimitSimple - 1;
  bool first = true;  // until a window returned records
  std::optional<RecordPointerT> next;

  // The first record after the last one appended, read from `from`: the
  // answer's right neighbour.
  auto neighbour = [&](const RecordPointerT &from) -> Error {
    Result<RecWitchCP> r = GetRangeFromCP(from, min, kMaxTime, 2, toMax, decoder, ctx);
    if (!r.ok()) return r.error();
    const int64_t after = res.Recs.empty() ? max : res.Recs.back().Time;
    RecList &got = r->Recs;
    for (size_t k = 0; k < got.size(); ++k) {
      if (got[k].Time <= after) continue;
      res.Recs.push_back(std::move(got[k]));
      // Two records taken: the walk ended on the second; one: on the first.
      res.EndCP = k == 0 ? r->StartCP : r->EndCP;
      break;
    }
    FreeRecs(got);
    return {};
  };

  for (int64_t a = min;;) {
    if (Error err = Ended(ctx, id)) return err;
    const std::optional<RecordPointerT> copy = next;
    const int64_t b = WindowEnd(a, w);
    Result<RecWitchCP> got = first ? GetRangeWithCP(id, a, b, decoder, outer, ctx)
                                   : GetRangeFromCP(*next, min, b, kThinPage, toMax, decoder, ctx);
    if (!got.ok()) return got.error();
    RecWitchCP &page = *got;
    if (first && !page.Recs.empty()) {
      // Neighbours past max: the plain read is the whole answer.
      if (outer && page.Recs.back().Time > max) {
        FreeRecs(res.Recs);
        return std::move(page);
      }
      first = false;
      res.StartCP = page.StartCP;
    }

    if (!page.Recs.empty()) {
      RecList red = thinningCalc(page.Recs);
      std::optional<RecordPointerT> end = page.EndCP;
      bool more = page.HasContinuation;
      FreeRecs(page.Recs);
      while (more && end) {
        if (Error err = Ended(ctx, id)) return err;
        const RecordPointerT from = *end;
        // The page starts with the record the last one ended on.
        Result<RecWitchCP> p = GetRangeFromCP(from, min, b, kThinPage, toMax, decoder, ctx);
        if (!p.ok()) return p.error();
        if (p->Recs.empty()) break;  // the window ends where that page began
        red = thinningCalcNext(p->Recs, red);
        end = p->EndCP;
        more = p->HasContinuation;
        FreeRecs(p->Recs);
      }
      next = end;
      if (countdown < 0) {
        res.HasContinuation = true;
        return res;
      }
      res.EndCP = end;
      const size_t before = res.Recs.size();
      Gather(res.Recs, red);
      countdown -= static_cast<int64_t>(res.Recs.size() - before);
      if (b >= max || !next) {
        if (outer && res.EndCP) {
          if (Error err = neighbour(*res.EndCP)) return err;
        }
        return res;
      }
    } else {
      const std::optional<RecordPointerT> end = page.EndCP ? page.EndCP : copy;
      FreeRecs(page.Recs);
      if (b >= max) {
        if (outer && end) {
          if (Error err = neighbour(*end)) return err;
        }
        return res;
      }
      // Windows up to the record the page ended on are empty as well; the
      // window holding max is not passed over.
      if (!first && page.EndCP && page.EndCP->Time > b) {
        const __int128 k = std::min(WindowOf(min, w, page.EndCP->Time), WindowOf(min, w, max));
        const int64_t to = WindowStart(min, w, k);
        if (to > b) {
          a = to;
          continue;
        }
      }
    }
    a = b;
  }
}

namespace {

// What one thinned paged read walks with.
struct ThinWalk {
  Sorvik &db;
  const int64_t id;
  const int64_t min;
  const int64_t max;
  const int64_t w;   // the window width
  const size_t cap;  // windows beyond this many records are the next page's
  const DecoderT *decoder;
  const concurrency::Context &ctx;
};

// Forwards: window after window from `cp`, each paged through and reduced.
Result<RecWitchCP> ThinForward(const ThinWalk &t, const RecordPointerT &cp) {
  Sorvik &db = t.db;
  const int64_t min = t.min;
  const int64_t max = t.max;
  const int64_t w = t.w;
  RecWitchCP res;
  RecList gathered = NewRecs(kPageCapacity);
  RecordPointerT ptr = cp;
  res.StartCP = cp;
  for (int64_t lo = min;;) {
    if (Error err = Ended(t.ctx, t.id)) return err;
    const int64_t a = WindowEnd(lo, w);
    Result<RecWitchCP> got = db.GetRangeFromCP(ptr, lo, a, kThinPage, toMax, t.decoder, t.ctx);
    if (!got.ok()) return got.error();
    RecWitchCP &page = *got;
    if (!page.EndCP) {
      FreeRecs(page.Recs);
      break;
    }
    ptr = *page.EndCP;
    if (!page.Recs.empty()) {
      RecList red = thinningCalc(page.Recs);
      bool more = page.HasContinuation;
      FreeRecs(page.Recs);
      while (more) {
        if (Error err = Ended(t.ctx, t.id)) return err;
        // From the record the last page ended on, which is dropped again:
        // a page from just after it could miss every record (a blob
        // walk fails on that) and hand back no pointer.
        Result<RecWitchCP> p = db.GetRangeFromCP(ptr, lo, a, kThinPage, toMax, t.decoder, t.ctx);
        if (!p.ok()) return p.error();
        RecList &recs = p->Recs;
        if (p->EndCP) ptr = *p->EndCP;
        more = p->HasContinuation;
        if (!recs.empty() && recs.front().Time == red.back().Time) recs.erase(recs.begin());
        if (!recs.empty()) red = thinningCalcNext(recs, red);
        FreeRecs(recs);
      }
      Gather(gathered, red);
    } else {
      FreeRecs(page.Recs);
      // Empty windows up to the pointer's record are passed over, never
      // the one holding max.
      if (ptr.Time > a && a < max) {
        const __int128 k = std::min(WindowOf(min, w, ptr.Time), WindowOf(min, w, max));
        const int64_t to = WindowStart(min, w, k);
        if (to > a) {
          res.EndCP = ptr;
          lo = to;
          continue;
        }
      }
    }
    res.EndCP = ptr;
    if (a >= max) break;
    lo = a;
    if (gathered.size() > t.cap) {
      res.HasContinuation = true;
      break;
    }
  }
  res.Recs = std::move(gathered);
  return res;
}

// The reduction of the window [wlo, whi] read backwards from `at`; `stop`
// gets the record where the walk stopped.
Result<RecList> ThinWindowBack(const ThinWalk &t, const RecordPointerT &at, int64_t wlo,
                               int64_t whi, std::optional<RecordPointerT> &stop) {
  Sorvik &db = t.db;
  Result<RecWitchCP> got = db.GetRangeFromCP(at, wlo, whi, kThinPage, toMin, t.decoder, t.ctx);
  if (!got.ok()) return got.error();
  if (got->Recs.empty() || !got->StartCP) {
    FreeRecs(got->Recs);
    stop.reset();  // the chain changed under the walk
    return RecList{};
  }
  size_t total = got->Recs.size();
  RecList red = thinningCalc(got->Recs);
  stop = *got->StartCP;
  bool more = got->HasContinuation;
  FreeRecs(got->Recs);
  while (more) {
    if (Error err = Ended(t.ctx, t.id)) return err;
    // From the oldest record taken, which comes back as the page's newest.
    const int64_t oldest = stop->Time;
    Result<RecWitchCP> p =
        db.GetRangeFromCP(*stop, wlo, oldest, kThinPage, toMin, t.decoder, t.ctx);
    if (!p.ok()) return p.error();
    RecList &recs = p->Recs;
    more = p->HasContinuation;
    if (!recs.empty() && recs.back().Time == oldest) recs.pop_back();
    if (!p->StartCP || (recs.empty() && more)) {
      FreeRecs(recs);
      break;
    }
    stop = *p->StartCP;
    if (!recs.empty()) {
      total += recs.size();
      red = ReduceJoined(recs, red, total);
    }
    FreeRecs(recs);
  }
  return red;
}

// Backwards: the windows newest first, each paged from its own end down to
// its start, so no record is read twice and the limit keeps the newest
// windows. The record where a window's walk stopped (the first one before
// the window) names the next window and is its starting point.
Result<RecWitchCP> ThinBackward(const ThinWalk &t, const RecordPointerT &cp) {
  const int64_t min = t.min;
  const int64_t w = t.w;
  Result<RecWitchCP> probe = t.db.GetRangeFromCP(cp, min, t.max, 1, toMin, t.decoder, t.ctx);
  if (!probe.ok()) return probe.error();
  if (probe->Recs.empty() || !probe->StartCP) return probe;
  RecWitchCP res;
  res.EndCP = cp;
  RecordPointerT at = *probe->StartCP;
  int64_t time = probe->Recs.front().Time;
  FreeRecs(probe->Recs);
  int64_t bound = t.max;
  RecList desc = NewRecs(kPageCapacity);  // windows newest first, each reversed
  for (;;) {
    if (Error err = Ended(t.ctx, t.id)) return err;
    const __int128 k = WindowOf(min, w, time);
    if (k < 0) break;
    const int64_t wlo = k == 0 ? min : WindowStart(min, w, k) + 1;
    const __int128 top = static_cast<__int128>(min) + (k + 1) * w;
    const int64_t whi = top < bound ? static_cast<int64_t>(top) : bound;
    std::optional<RecordPointerT> stop;
    Result<RecList> red = ThinWindowBack(t, at, wlo, whi, stop);
    if (!red.ok()) return red.error();
    if (!stop) break;
    desc.insert(desc.end(), red->rbegin(), red->rend());
    // Where the walk stopped: a record before the window is the next one;
    // a record of the window means the chain's start was reached.
    res.StartCP = stop;
    if (k == 0 || stop->Time >= wlo) break;
    if (desc.size() > t.cap) {
      res.HasContinuation = true;
      break;
    }
    at = *stop;
    time = stop->Time;
    bound = wlo - 1;
  }
  std::reverse(desc.begin(), desc.end());
  res.Recs = std::move(desc);
  return res;
}

}  // namespace

Result<RecWitchCP> Sorvik::GetRangeFromCP_DPI(const RecordPointerT &cp, int64_t min, int64_t max,
                                              int64_t limit, int64_t direction,
                                              const DecoderT *decoder, int64_t dpi,
                                              const concurrency::Context &ctx, RangeFormT form) {
  const int64_t id = cp.Id;
  if (limit <= 0) return cust_error::DataIncorrectLimit;
  if (MapIndexBlockT::Entry m = blockList_->mapIndex().Load(id)) {
    int64_t smin, smax;
    {
      std::lock_guard<std::mutex> l(m->mutex());
      smin = m->Min();
      smax = m->Max();
    }
    if (smin > smax || smax < min || max < smin) return EmptyResult();
    min = std::max(min, smin);
    max = std::min(max, smax);
  }
  if (direction != toMax && direction != toMin) return cust_error::DataIncorrectDirection;
  concurrency::Context rctx = ReadContext(ctx);
  if (Plain(min, max, dpi)) {
    return GetRangeFromCP(cp, min, max, limit, direction, decoder, rctx, form);
  }
  if (!HasDecoder(decoder)) return Error(ErrTypeAny);
  if (dpi < 0) return NegativeDensity(dpi);
  const ThinWalk t{*this,   id,  min, max, thinningWidth(min, max, dpi), static_cast<size_t>(limit),
                   decoder, rctx};
  return direction == toMax ? ThinForward(t, cp) : ThinBackward(t, cp);
}

}  // namespace core
