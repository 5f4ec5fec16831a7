// Aggregates over a range: the figures that GetRangeForMath computes in one
// walk over a series' rows in [min, max] (smallest and largest value,
// integral and average, work and stop time, time spent at each value). Each
// calculator lives for one call and is fed the rows in time order: the
// opening row at min, the stored rows of (min, max], then the closing row
// at max through Close.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/types/row.h"
#include "foundation/concurrency/context.h"
#include "foundation/cross_def/value.h"
#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"
#include "ravel_shift/convert.h"

namespace core {

class Sorvik;

// Mask bits of GetRangeForMath; other bits are ignored.
inline constexpr int64_t MinA = 1;
inline constexpr int64_t MaxA = 2;
inline constexpr int64_t IntegralA = 4;
inline constexpr int64_t WorkTimeA = 8;
inline constexpr int64_t HistogramA = 16;

// One calculator: Init, then the rows in time order (Next or Feed), then
// Close once, then Result.
class Calc {
 public:
  virtual ~Calc() = default;
  // Fails with SeriesIncorrectType when the type has no decoder.
  virtual cust_error::Error Init(const ravel_shift::ConvertT& conv, int64_t type, int64_t min,
                                 int64_t max) = 0;
  // One stored row; its quality is not used.
  void Next(const RowT& row) { Feed(row.Time, decoder_(row.Val)); }
  // A row already decoded by the series' decoder (the walk decodes each row
  // once for all calculators).
  virtual void Feed(int64_t t, const cross_def::Value& v) = 0;
  const ravel_shift::DecoderT& decoder() const { return decoder_; }
  // The closing row at max. `last` is the last stored row at or before max
  // (with its own time), `after` the first row after max or null. By default
  // the row at max carries `last`'s value.
  virtual void Close(const RowT& last, const RowT* after);
  // A figure, or a map of figures merged into the answer by calcReturn.
  virtual cross_def::Value Result() const = 0;
  // The answer's key of a figure that is not a map.
  virtual std::string_view Key() const = 0;

 protected:
  int64_t min_ = 0;
  int64_t max_ = 0;
  ravel_shift::DecoderT decoder_;
  cust_error::Error InitDecoder(const ravel_shift::ConvertT& conv, int64_t type, int64_t min,
                                int64_t max);
};

// "min" and "max": the extreme decoded value among the rows in [min, max],
// starting from the type's largest (smallest) value.
class MinCalc final : public Calc {
 public:
  cust_error::Error Init(const ravel_shift::ConvertT& conv, int64_t type, int64_t min,
                         int64_t max) override;
  void Feed(int64_t t, const cross_def::Value& v) override;
  cross_def::Value Result() const override { return current_; }
  std::string_view Key() const override { return "min"; }

 private:
  cross_def::Value current_;
};

class MaxCalc final : public Calc {
 public:
  cust_error::Error Init(const ravel_shift::ConvertT& conv, int64_t type, int64_t min,
                         int64_t max) override;
  void Feed(int64_t t, const cross_def::Value& v) override;
  cross_def::Value Result() const override { return current_; }
  std::string_view Key() const override { return "max"; }

 private:
  cross_def::Value current_;
};

// "integral" and "average": trapezoids between the rows, the closing row
// taking the value on the line between the rows around max. Every product
// and quotient is taken in doubles after converting the time differences;
// a sum that leaves the double range goes on in long double.
class IntegralCalc final : public Calc {
 public:
  cust_error::Error Init(const ravel_shift::ConvertT& conv, int64_t type, int64_t min,
                         int64_t max) override;
  void Feed(int64_t t, const cross_def::Value& v) override;
  void Close(const RowT& last, const RowT* after) override;
  cross_def::Value Result() const override;
  std::string_view Key() const override { return "integral"; }

 private:
  double Number(const RowT& row) const;
  void Step(int64_t t, double v);

  bool started_ = false;
  bool wide_ = false;  // the sum is wide_sum_ from here on
  int64_t start_ = 0;
  int64_t last_time_ = 0;
  double last_ = 0;
  double sum_ = 0;
  long double wide_sum_ = 0;
};

// "work_time", "stop_time" and their percentages of max - min: the time the
// value read as a boolean was on.
class WorkCalc final : public Calc {
 public:
  cust_error::Error Init(const ravel_shift::ConvertT& conv, int64_t type, int64_t min,
                         int64_t max) override;
  void Feed(int64_t t, const cross_def::Value& v) override;
  cross_def::Value Result() const override;
  std::string_view Key() const override { return "work_time"; }

 private:
  bool started_ = false;
  bool on_ = false;
  int64_t start_ = 0;
  __int128 on_time_ = 0;
};

// "histogram": the time each distinct value was held, as a list of {"V", "T"}
// ascending by the value's number, or nothing when no time was added.
class HistogramCalc final : public Calc {
 public:
  // Also fails with DataInvalidTimeDiapason when max is not after min.
  cust_error::Error Init(const ravel_shift::ConvertT& conv, int64_t type, int64_t min,
                         int64_t max) override;
  void Feed(int64_t t, const cross_def::Value& v) override;
  cross_def::Value Result() const override;
  std::string_view Key() const override { return "histogram"; }

 private:
  // Values compare by type and value (+0 and -0 alike); every NaN is an
  // entry of its own and never looked up.
  struct KeyT {
    uint64_t bits = 0;  // the value's bits, widened to 64
    size_t index = 0;   // its type
    bool operator==(const KeyT&) const = default;
  };
  struct KeyHash {
    size_t operator()(const KeyT& k) const;
  };
  struct Entry {
    cross_def::Value V;
    __int128 T = 0;
  };
  void Add(__int128 d);

  bool started_ = false;
  int64_t prev_time_ = 0;
  cross_def::Value prev_;
  std::unordered_map<KeyT, size_t, KeyHash> index_;     // numbers and booleans
  std::unordered_map<std::string, size_t> text_index_;  // texts (CHAR)
  std::vector<Entry> entries_;
};

// The calculators of a mask, in the order of their bits.
std::vector<std::unique_ptr<Calc>> MakeCalcs(int64_t mask);

// The answer of a set of calculators: map results merged entry by entry,
// any other result under the calculator's key.
cross_def::Map calcReturn(const std::vector<std::unique_ptr<Calc>>& calcs);

// The figures of the mask's calculators (MinA ... HistogramA) over
// [min, max] of one series of `db`, under the web time-out; like every read
// it takes no base-wide lock. An error comes without figures.
cust_error::Result<cross_def::Map> GetRangeForMath(Sorvik& db, int64_t id, int64_t min, int64_t max,
                                                   int64_t mask, const concurrency::Context& ctx);

}  // namespace core
