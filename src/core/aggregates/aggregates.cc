// Aggregates over a range: the calculators and the walk that feeds them.
//
// The walk takes no base-wide lock: each block is copied under its own lock
// (a BlockView), so it sees no row write half done, and a block freed under
// it starts the walk and the calculators again. Every
// calculator is fed, in time order: the opening
// row (the last row at or before min, moved to min; none when the series
// starts after min), the rows of (min, max], and the closing row at max,
// which carries the value in force there.
#include "core/aggregates/aggregates.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "core/engine/block_view.h"
#include "core/catalogue/map_series.h"
#include "core/engine/read_context.h"
#include "core/engine/sorvik.h"
#include "core/types/block_layout.h"
#include "foundation/config/config.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"
#include "foundation/util/interface_comparer.h"
#include "ravel_shift/interface_to_type.h"
#include "ravel_shift/type_codes.h"
#include "ravel_shift/value_index.h"

namespace core {

using cross_def::Value;
using cust_error::Error;
using cust_error::Result;
namespace rs = ravel_shift;

namespace {

// Times differ by up to 2^64 - 1: durations are kept in 128 bits.
__int128 Diff(int64_t a, int64_t b) { return static_cast<__int128>(a) - b; }

// A time difference as a double, converted from the 64-bit difference. Only
// a difference beyond 64 bits (a range wider than half the time line) takes
// the slow 128-bit conversion; both round the true difference once.
double Span(int64_t a, int64_t b) {
  int64_t d;
  if (!__builtin_sub_overflow(a, b, &d)) return static_cast<double>(d);
  return static_cast<double>(Diff(a, b));
}

double Dbl(__int128 x) {
  const auto small = static_cast<int64_t>(x);
  return small == x ? static_cast<double>(small) : static_cast<double>(x);
}

// A decoded value as a double, as GetFloat reads it.
double NumberOf(const Value& v) {
  namespace vi = rs::internal;
  switch (v.index()) {
    case vi::kIndex<bool>:
      return *v.If<bool>() ? 1 : 0;
    case vi::kIndex<int8_t>:
      return *v.If<int8_t>();
    case vi::kIndex<int16_t>:
      return *v.If<int16_t>();
    case vi::kIndex<int32_t>:
      return *v.If<int32_t>();
    case vi::kIndex<int64_t>:
      return static_cast<double>(*v.If<int64_t>());
    case vi::kIndex<uint8_t>:
      return *v.If<uint8_t>();
    case vi::kIndex<uint16_t>:
      return *v.If<uint16_t>();
    case vi::kIndex<uint32_t>:
      return *v.If<uint32_t>();
    case vi::kIndex<uint64_t>:
      return static_cast<double>(*v.If<uint64_t>());
    case vi::kIndex<float>:
      return *v.If<float>();
    case vi::kIndex<double>:
      return *v.If<double>();
    default:
      return rs::GetFloat(v).value;
  }
}

// a + d * (b - a) / span: the value at distance d on the line from a to b.
// In doubles, in that order; only when that overflows for finite values
// (values near the double range) the same in long double, whose result
// lies between a and b again.
double OnLine(double a, double b, double d, double span) {
  const double v = a + d * (b - a) / span;
  if (std::isfinite(v) || !std::isfinite(a) || !std::isfinite(b)) return v;
  const long double w = a + static_cast<long double>(d) * (static_cast<long double>(b) - a) / span;
  return static_cast<double>(w);
}

// Starting values of "min" (largest) and "max" (smallest), in the type the
// series' decoder gives.
Value Largest(int64_t type) {
  switch (type) {
    case rs::BOOL:
      return true;
    case rs::SINT:
      return std::numeric_limits<int8_t>::max();
    case rs::INT:
      return std::numeric_limits<int16_t>::max();
    case rs::DINT:
      return std::numeric_limits<int32_t>::max();
    case rs::LINT:
      return std::numeric_limits<int64_t>::max();
    case rs::USINT:
    case rs::CHAR:
    case rs::BYTE:
      return std::numeric_limits<uint8_t>::max();
    case rs::UINT:
      return std::numeric_limits<uint16_t>::max();
    case rs::UDINT:
      return std::numeric_limits<uint32_t>::max();
    case rs::ULINT:
      return std::numeric_limits<uint64_t>::max();
    case rs::REAL:
      return std::numeric_limits<float>::max();
    case rs::LREAL:
      return std::numeric_limits<double>::max();
    default:
      return Value();
  }
}

Value Smallest(int64_t type) {
  switch (type) {
    case rs::BOOL:
      return false;
    case rs::SINT:
      return std::numeric_limits<int8_t>::min();
    case rs::INT:
      return std::numeric_limits<int16_t>::min();
    case rs::DINT:
      return std::numeric_limits<int32_t>::min();
    case rs::LINT:
      return std::numeric_limits<int64_t>::min();
    case rs::USINT:
    case rs::CHAR:
    case rs::BYTE:
      return uint8_t{0};
    case rs::UINT:
      return uint16_t{0};
    case rs::UDINT:
      return uint32_t{0};
    case rs::ULINT:
      return uint64_t{0};
    case rs::REAL:
      return -std::numeric_limits<float>::max();
    case rs::LREAL:
      return -std::numeric_limits<double>::max();
    default:
      return Value();
  }
}

// A duration as a JSON-friendly integer: int64 when it fits, else uint64
// (a duration within one range never exceeds 2^64 - 1).
Value Nanoseconds(__int128 d) {
  if (d <= std::numeric_limits<int64_t>::max()) return static_cast<int64_t>(d);
  return static_cast<uint64_t>(d);
}

}  // namespace

// --- Calculators -----------------------------------------------------------

Error Calc::InitDecoder(const rs::ConvertT& conv, int64_t type, int64_t min, int64_t max) {
  min_ = min;
  max_ = max;
  decoder_ = conv.GetConverter(type);
  if (!decoder_) return cust_error::SeriesIncorrectType;
  return {};
}

void Calc::Close(const RowT& last, const RowT*) { Feed(max_, decoder_(last.Val)); }

Error MinCalc::Init(const rs::ConvertT& conv, int64_t type, int64_t min, int64_t max) {
  current_ = Largest(type);
  return InitDecoder(conv, type, min, max);
}

void MinCalc::Feed(int64_t t, const Value& v) {
  if (t < min_ || t > max_) return;
  if (util::Less(v, current_)) current_ = v;
}

Error MaxCalc::Init(const rs::ConvertT& conv, int64_t type, int64_t min, int64_t max) {
  current_ = Smallest(type);
  return InitDecoder(conv, type, min, max);
}

void MaxCalc::Feed(int64_t t, const Value& v) {
  if (t < min_ || t > max_) return;
  if (util::More(v, current_)) current_ = v;
}

Error IntegralCalc::Init(const rs::ConvertT& conv, int64_t type, int64_t min, int64_t max) {
  return InitDecoder(conv, type, min, max);
}

double IntegralCalc::Number(const RowT& row) const { return NumberOf(decoder_(row.Val)); }

void IntegralCalc::Feed(int64_t t, const Value& v) { Step(t, NumberOf(v)); }

void IntegralCalc::Step(int64_t t, double v) {
  if (!started_) {
    last_ = v;
    start_ = last_time_ = t;
    started_ = true;
    return;
  }
  // A first row before the range: start on its line at min.
  if (start_ < min_) {
    if (t > start_) last_ = OnLine(last_, v, Span(min_, start_), Span(t, start_));
    start_ = last_time_ = min_;
  }
  if (t > max_) {
    if (t > last_time_) v = OnLine(last_, v, Span(max_, last_time_), Span(t, last_time_));
    t = max_;
  }
  const double d = Span(t, last_time_);
  if (!wide_) {
    const double sum = sum_ + (last_ + v) * 0.5 * d;
    if (std::isfinite(sum) || !std::isfinite(last_) || !std::isfinite(v)) {
      sum_ = sum;
    } else {
      // Finite values whose integral leaves the double range: the sum goes
      // on in long double, so the average still comes out right.
      wide_ = true;
      wide_sum_ = sum_;
    }
  }
  if (wide_) wide_sum_ += (static_cast<long double>(last_) + v) * 0.5L * d;
  last_ = v;
  last_time_ = t;
}

void IntegralCalc::Close(const RowT& last, const RowT* after) {
  double v = Number(last);
  // The value at max on the line between the rows around it.
  if (after != nullptr && after->Time > last.Time) {
    v = OnLine(v, Number(*after), Span(max_, last.Time), Span(after->Time, last.Time));
  }
  Step(max_, v);
}

Value IntegralCalc::Result() const {
  const double span = Span(last_time_, start_);
  const double sum = wide_ ? static_cast<double>(wide_sum_) : sum_;
  const double avg = wide_ ? static_cast<double>(wide_sum_ / span) : sum_ / span;
  cross_def::Map m;
  m["integral"] = sum;
  m["average"] = std::isnan(avg) ? 0.0 : avg;
  return m;
}

Error WorkCalc::Init(const rs::ConvertT& conv, int64_t type, int64_t min, int64_t max) {
  return InitDecoder(conv, type, min, max);
}

void WorkCalc::Feed(int64_t t, const Value& v) {
  const bool on = rs::GetBool(v).value;
  if (!started_) {
    start_ = std::max(t, min_);
    on_ = on;
    started_ = true;
    return;
  }
  if (on_) {
    const int64_t end = std::min(max_, t);
    if (end > start_) {
      on_time_ += Diff(end, start_);
      start_ = end;
    }
    on_ = on;
  } else if (on) {
    on_ = true;
    start_ = std::max(t, min_);
  }
}

Value WorkCalc::Result() const {
  const __int128 span = std::max<__int128>(Diff(max_, min_), 0);
  const double d = Dbl(span);
  const double on = Dbl(on_time_);
  // The stop time is converted from its exact duration: max and min as
  // doubles, as nanosecond times of today, are 256 ns apart at best, which
  // would make a short stop time 0 or negative.
  const double stop = Dbl(span - on_time_);
  auto percent = [&](double part) { return span == 0 ? 0.0 : part / d * 100; };
  cross_def::Map m;
  m["work_time"] = on;
  m["work_time_percent"] = percent(on);
  m["stop_time"] = stop;
  m["stop_time_percent"] = percent(stop);
  return m;
}

Error HistogramCalc::Init(const rs::ConvertT& conv, int64_t type, int64_t min, int64_t max) {
  min_ = min;
  max_ = max;
  if (Diff(max, min) <= 0) return cust_error::DataInvalidTimeDiapason;
  return InitDecoder(conv, type, min, max);
}

size_t HistogramCalc::KeyHash::operator()(const KeyT& k) const {
  return std::hash<uint64_t>()((k.bits ^ (k.bits >> 29)) * 0x9E3779B97F4A7C15ull + k.index);
}

void HistogramCalc::Add(__int128 d) {
  namespace vi = rs::internal;
  KeyT key;
  key.index = prev_.index();
  switch (prev_.index()) {
    case vi::kIndex<float>:
    case vi::kIndex<double>: {
      double x = prev_.index() == vi::kIndex<float> ? *prev_.If<float>() : *prev_.If<double>();
      if (std::isnan(x)) {
        entries_.push_back({prev_, d});
        return;
      }
      if (x == 0) x = 0;  // -0 and +0 are one value
      std::memcpy(&key.bits, &x, sizeof x);
      break;
    }
    case vi::kIndex<std::string>: {
      auto [it, fresh] = text_index_.try_emplace(*prev_.If<std::string>(), entries_.size());
      if (fresh) {
        entries_.push_back({prev_, d});
      } else {
        entries_[it->second].T += d;
      }
      return;
    }
    case vi::kIndex<uint64_t>:
      key.bits = *prev_.If<uint64_t>();
      break;
    case vi::kIndex<int64_t>:
      key.bits = static_cast<uint64_t>(*prev_.If<int64_t>());
      break;
    default:  // narrower integers and booleans: exact as doubles
      key.bits = static_cast<uint64_t>(static_cast<int64_t>(NumberOf(prev_)));
      break;
  }
  auto [it, fresh] = index_.try_emplace(key, entries_.size());
  if (fresh) {
    entries_.push_back({prev_, d});
  } else {
    entries_[it->second].T += d;
  }
}

void HistogramCalc::Feed(int64_t t, const Value& v) {
  if (started_) Add(Diff(t, prev_time_));
  started_ = true;
  prev_time_ = t;
  prev_ = v;
}

Value HistogramCalc::Result() const {
  if (entries_.empty()) return Value();
  struct Sorted {
    double key;
    const Entry* e;
  };
  std::vector<Sorted> order;
  order.reserve(entries_.size());
  for (const Entry& e : entries_) order.push_back({rs::GetFloat(e.V).value, &e});
  // NaN readings go last, so the order stays strict.
  std::stable_sort(order.begin(), order.end(), [](const Sorted& a, const Sorted& b) {
    const bool an = std::isnan(a.key), bn = std::isnan(b.key);
    if (an || bn) return !an && bn;
    return a.key < b.key;
  });
  cross_def::List out;
  out.reserve(order.size());
  for (const Sorted& s : order) {
    cross_def::Map item;
    item["V"] = s.e->V;
    item["T"] = Nanoseconds(s.e->T);
    out.emplace_back(std::move(item));
  }
  return out;
}

std::vector<std::unique_ptr<Calc>> MakeCalcs(int64_t mask) {
  std::vector<std::unique_ptr<Calc>> out;
  if ((mask & MinA) != 0) out.push_back(std::make_unique<MinCalc>());
  if ((mask & MaxA) != 0) out.push_back(std::make_unique<MaxCalc>());
  if ((mask & IntegralA) != 0) out.push_back(std::make_unique<IntegralCalc>());
  if ((mask & WorkTimeA) != 0) out.push_back(std::make_unique<WorkCalc>());
  if ((mask & HistogramA) != 0) out.push_back(std::make_unique<HistogramCalc>());
  return out;
}

cross_def::Map calcReturn(const std::vector<std::unique_ptr<Calc>>& calcs) {
  cross_def::Map out;
  for (const auto& c : calcs) {
    Value r = c->Result();
    if (const cross_def::Map* m = r.AsMap()) {
      for (const auto& [k, v] : *m) out[k] = v;
    } else {
      out[std::string(c->Key())] = std::move(r);
    }
  }
  return out;
}

// --- The walk ----------------------------------------------------------------

namespace {

// Feeds every calculator one row, decoded once: all share the series'
// decoder.
class Feeder {
 public:
  explicit Feeder(const std::vector<std::unique_ptr<Calc>>& calcs)
      : decoder_(calcs.front()->decoder()) {
    for (const auto& c : calcs) calcs_.push_back(c.get());
  }
  void Row(const RowT& r) {
    const Value v = decoder_(r.Val);
    for (Calc* c : calcs_) c->Feed(r.Time, v);
  }
  void Close(const RowT& last, const RowT* after) {
    for (Calc* c : calcs_) c->Close(last, after);
  }

 private:
  const rs::DecoderT decoder_;
  std::vector<Calc*> calcs_;
};

Error Corrupt(int64_t at, int64_t id, const char* what) {
  return Error::WithContext(cust_error::BaseBlockDataCorrupt, "block " + std::to_string(at) +
                                                                  " in the chain of series " +
                                                                  std::to_string(id) + ": " + what);
}

// One walk of GetRangeForMath, feeding `calcs`; `moved` (null: a freed
// block is an error) is set when it met a block freed or reused under it.
Result<cross_def::Map> MathOnce(Sorvik& db, int64_t id, int64_t min, int64_t max,
                                std::vector<std::unique_ptr<Calc>>& calcs,
                                const concurrency::Context& rctx, bool* moved) {
  BlocksT& bl = db.GetBlockList();
  auto [m, found] = db.GetBlockIndex(id);
  if (!found) return cust_error::SeriesIndexNotFound;
  int64_t s_min, s_max, s_rows;
  {
    std::lock_guard<std::mutex> l(m->mutex());
    s_min = m->Min();
    s_max = m->Max();
    s_rows = m->RowCount();
  }
  if (s_rows == 0 || s_min > s_max || max < s_min || min > s_max) return calcReturn(calcs);
  Result<int64_t> start = WalkStart(bl, id, min, rctx);
  if (!start.ok()) return start.error();

  Feeder feed(calcs);
  bool have_open = false;  // a row at or before min was met
  bool opened = false;     // the opening row was fed
  bool have_last = false;  // a row at or before max was met
  bool have_after = false;
  RowT open, last, after;
  // The last block wholly before min: its last row opens the range unless a
  // later block holds a row at or before min. Its rows are read only then.
  int64_t before_at = kNoBlock;

  auto open_range = [&]() {
    if (opened) return;
    opened = true;
    if (!have_open) return;
    RowT r = open;
    r.Time = min;
    feed.Row(r);
  };
  BlockView v, bv;
  auto take_before = [&]() -> Error {
    if (before_at == kNoBlock || have_open) return {};
    const int64_t at = std::exchange(before_at, kNoBlock);
    if (Error err = ViewRows(bl, at, id, bv)) return err;
    // Freed meanwhile: the rows the walk reads next decide the opening.
    if (Foreign(bv.h, id) || bv.h.Class != kClassRows) return {};
    if (bv.rows.empty() || bv.rows.back().Time > min) return {};
    open = last = bv.rows.back();
    have_open = have_last = true;
    return {};
  };

  ChainGuard bound(bl, id);
  WalkStep from;  // the row block the walk came from by its next link
  for (int64_t at = *start; at != kNoBlock;) {
    if (Error err = rctx.Err()) {
      logger::DebugLogger.Println("aggregate of series", id, "stopped:", err.Text());
      return err;
    }
    if (Error err = bound.Step()) return err;
    if (Error err = View(bl, at, id, v, [&](const RowBlockT& b) { return b.Max > min; })) {
      return err;
    }
    const BlockInfoT h = v.h;
    // A block placed again meanwhile no longer links back; the last walk
    // goes on regardless, so that a looping chain is still found.
    Result<bool> relinked = moved != nullptr ? Relinked(bl, id, from, h) : Result<bool>(false);
    if (!relinked.ok()) return relinked.error();
    if (Foreign(h, id) || *relinked) {
      if (moved != nullptr) {
        *moved = true;
        return cross_def::Map{};
      }
      return Corrupt(at, id, h.Delete != 0 ? "freed" : "belongs to another series");
    }
    if (h.Class != kClassRows) return Corrupt(at, id, "not a row block");
    if (h.Offset == 0) {  // the empty write block
      from = WalkStep(v);
      at = h.NextBlock;
      continue;
    }
    if (h.Max <= min) {
      before_at = at;
      from = WalkStep(v);
      at = h.NextBlock;
      continue;
    }
    if (h.Min > min) {
      if (Error err = take_before()) return err;
    }
    before_at = kNoBlock;
    bool stop = false;
    for (const RowT& row : v.rows) {
      // A row is never fed twice, whatever the chain did meanwhile.
      if (have_last && row.Time <= last.Time) continue;
      if (row.Time <= min) {
        open = row;
        have_open = true;
      } else if (row.Time <= max) {
        open_range();
        feed.Row(row);
      } else {
        after = row;
        have_after = true;
        stop = true;
        break;
      }
      last = row;
      have_last = true;
    }
    if (stop) break;
    from = WalkStep(v);
    at = h.NextBlock;
  }
  if (Error err = take_before()) return err;
  if (!have_last) return calcReturn(calcs);
  open_range();
  feed.Close(last, have_after ? &after : nullptr);
  return calcReturn(calcs);
}

}  // namespace

Result<cross_def::Map> GetRangeForMath(Sorvik& db, int64_t id, int64_t min, int64_t max,
                                       int64_t mask, const concurrency::Context& ctx) {
  if (db.IsClose()) return cust_error::BaseNotOpened;
  concurrency::Context rctx = ReadContext(ctx);

  auto [series, known] = db.Series().Load(id);
  if (!known || !series) return cust_error::IncorrectSeriesId;
  // A reversed range would give negative times and percentages.
  if (max < min) return cust_error::DataInvalidTimeDiapason;
  std::vector<std::unique_ptr<Calc>> calcs = MakeCalcs(mask);
  if (calcs.empty()) return cross_def::Map{};
  const int64_t type = series->Type;
  const rs::ConvertT conv = db.Conv();
  for (const auto& c : calcs) {
    if (Error err = c->Init(conv, type, min, max)) return err;
  }
  // Blob series keep records, not rows.
  if (rs::TypeClass(type) != 0 || series->Class != kClassRows) {
    return cust_error::SeriesIncorrectType;
  }
  // A block freed under the walk (retention, a deletion) means rows went
  // meanwhile: the figures are worked out again from fresh calculators, so
  // that they never leave out rows with rows before and after them fed.
  for (int attempt = 1;; ++attempt) {
    bool moved = false;
    Result<cross_def::Map> r =
        MathOnce(db, id, min, max, calcs, rctx, attempt < kWalkRestarts ? &moved : nullptr);
    if (!moved) return r;
    calcs = MakeCalcs(mask);
    for (const auto& c : calcs) {
      if (Error err = c->Init(conv, type, min, max)) return err;
    }
  }
}

}  // namespace core
