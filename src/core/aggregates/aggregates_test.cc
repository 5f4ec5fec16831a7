#include "core/aggregates/aggregates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/engine_fixture_for_test.h"
#include "core/catalogue/map_series.h"
#include "core/engine/sorvik.h"
#include "foundation/concurrency/context.h"
#include "foundation/cust_error/errors.h"
#include "ravel_shift/type_codes.h"

namespace core {
namespace {

using concurrency::Context;
using cross_def::Map;
using cross_def::Value;
using cust_error::Result;
using testing::EngineFixture;
namespace rs = ravel_shift;

constexpr int64_t kMinT = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxT = std::numeric_limits<int64_t>::max();
constexpr int64_t kAll = MinA | MaxA | IntegralA | WorkTimeA | HistogramA;
constexpr int64_t kId = 601;

// An open base of 4-row blocks.
class MathBase {
 public:
  MathBase() { f_.MustOpen(); }

  Sorvik& db() { return *f_.db(); }
  EngineFixture& fixture() { return f_; }

  void Series(int64_t id, int64_t type) {
    cust_error::Error err = f_.AddSeries(id, type);
    ASSERT_FALSE(err) << err.Text();
  }
  void Put(int64_t id, int64_t t, const Value& v) {
    auto r = db().Add(id, t, v, {0, 0, 0, 192});
    ASSERT_TRUE(r.ok()) << "row at " << t << ": " << r.error().Text();
  }
  // A series of `type` holding the rows.
  void Fill(int64_t id, int64_t type, const std::vector<std::pair<int64_t, Value>>& rows) {
    Series(id, type);
    for (const auto& [t, v] : rows) {
      Put(id, t, v);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  Result<Map> Math(int64_t id, int64_t min, int64_t max, int64_t mask, const Context& ctx = {}) {
    return GetRangeForMath(db(), id, min, max, mask, ctx);
  }
  Map MustMath(int64_t id, int64_t min, int64_t max, int64_t mask) {
    Result<Map> r = Math(id, min, max, mask);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : Map{};
  }

 private:
  EngineFixture f_;
};

double Num(const Map& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) {
    ADD_FAILURE() << "no " << key;
    return std::nan("");
  }
  const double* d = it->second.If<double>();
  if (d == nullptr) {
    ADD_FAILURE() << key << " is not a double";
    return std::nan("");
  }
  return *d;
}

const Value& At(const Map& m, const std::string& key) {
  static const Value none;
  auto it = m.find(key);
  if (it == m.end()) {
    ADD_FAILURE() << "no " << key;
    return none;
  }
  return it->second;
}

struct Bin {
  Value v;
  Value t;
};
std::vector<Bin> Histogram(const Map& m) {
  std::vector<Bin> out;
  const cross_def::List* l = At(m, "histogram").AsList();
  if (l == nullptr) return out;
  for (const Value& item : *l) {
    const Map* e = item.AsMap();
    if (e == nullptr) {
      ADD_FAILURE() << "histogram entry is not a map";
      continue;
    }
    out.push_back({At(*e, "V"), At(*e, "T")});
  }
  return out;
}

void ExpectBins(const Map& m, const std::vector<Bin>& want) {
  std::vector<Bin> got = Histogram(m);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].v, want[i].v) << "entry " << i;
    EXPECT_EQ(got[i].t, want[i].t) << "entry " << i;
  }
}

// The worked examples: an INT series whose value changes inside the range,
// and a BOOL series switched off halfway.
TEST(AggregatesExamples, IntSeriesAcrossARange) {
  MathBase b;
  b.Fill(kId, rs::INT, {{10, int16_t{5}}, {20, int16_t{7}}, {30, int16_t{3}}});
  Map m = b.MustMath(kId, 15, 25, kAll);
  EXPECT_EQ(At(m, "min"), Value(int16_t{5}));
  EXPECT_EQ(At(m, "max"), Value(int16_t{7}));
  EXPECT_DOUBLE_EQ(Num(m, "integral"), 60);
  EXPECT_DOUBLE_EQ(Num(m, "average"), 6);
  ExpectBins(m, {{int16_t{5}, int64_t{5}}, {int16_t{7}, int64_t{5}}});
  EXPECT_DOUBLE_EQ(Num(m, "work_time"), 10);
  EXPECT_DOUBLE_EQ(Num(m, "work_time_percent"), 100);
  EXPECT_DOUBLE_EQ(Num(m, "stop_time"), 0);
  EXPECT_DOUBLE_EQ(Num(m, "stop_time_percent"), 0);
}

TEST(AggregatesExamples, BoolSeriesWorkTime) {
  MathBase b;
  b.Fill(kId, rs::BOOL, {{0, true}, {50, false}});
  Map m = b.MustMath(kId, 0, 100, kAll);
  EXPECT_DOUBLE_EQ(Num(m, "work_time"), 50);
  EXPECT_DOUBLE_EQ(Num(m, "work_time_percent"), 50);
  EXPECT_DOUBLE_EQ(Num(m, "stop_time"), 50);
  EXPECT_DOUBLE_EQ(Num(m, "stop_time_percent"), 50);
  EXPECT_EQ(At(m, "min"), Value(false));
  EXPECT_EQ(At(m, "max"), Value(true));
  // The value in force at 100 is false: a closing row that repeated the
  // opening true would give 50.
  EXPECT_DOUBLE_EQ(Num(m, "integral"), 25);
  EXPECT_DOUBLE_EQ(Num(m, "average"), 0.25);
  ExpectBins(m, {{false, int64_t{50}}, {true, int64_t{50}}});
}

TEST(AggregatesExamples, MasksWithoutCalculatorsGiveNothing) {
  MathBase b;
  b.Fill(kId, rs::INT, {{10, int16_t{5}}});
  for (int64_t mask : {int64_t{0}, int64_t{32}, int64_t{64 | 128}}) {
    SCOPED_TRACE("mask " + std::to_string(mask));
    EXPECT_TRUE(b.MustMath(kId, 0, 100, mask).empty());
  }
  // Unknown bits beside known ones change nothing.
  Map m = b.MustMath(kId, 0, 100, MinA | 32);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(At(m, "min"), Value(int16_t{5}));
}

// The closing row carries the value in force at max: on the line to the
// first row after max, else the last row's value. Rows are LINT with the
// value equal to the time unless stated; 4 rows per block, so several
// cases find the row after max in the next block.
TEST(AggregatesClosingRow, CarriesTheValueInForceAtMax) {
  MathBase b;
  std::vector<std::pair<int64_t, Value>> rows;
  for (int64_t t = 10; t <= 400; t += 10) rows.push_back({t, t});
  b.Fill(kId, rs::LINT, rows);
  b.Fill(kId + 1, rs::LINT, {{0, int64_t{0}}, {100, int64_t{100}}});
  struct Case {
    int64_t id, min, max;
    double integral, average;
    int64_t lo, hi;
  };
  const Case cases[] = {
      // Inside a block; the line reaches 45 at max.
      {kId, 15, 45, 887.5, 887.5 / 30, 10, 40},
      // Opening row the last of its block, row after max in the next one.
      {kId, 205, 255, 11487.5, 11487.5 / 50, 200, 250},
      // A row exactly at each bound.
      {kId, 200, 250, 11250, 225, 200, 250},
      // Past the newest row: its value holds to max.
      {kId, 395, 1000, 1975 + 240000, (1975 + 240000) / 605.0, 390, 400},
      // No row inside: opening value at min, the line's value at max.
      {kId + 1, 40, 60, 600, 30, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("range " + std::to_string(c.min) + ".." + std::to_string(c.max));
    Map m = b.MustMath(c.id, c.min, c.max, MinA | MaxA | IntegralA);
    EXPECT_DOUBLE_EQ(Num(m, "integral"), c.integral);
    EXPECT_DOUBLE_EQ(Num(m, "average"), c.average);
    // Extremes are stored values, never points on the line.
    EXPECT_EQ(At(m, "min"), Value(c.lo));
    EXPECT_EQ(At(m, "max"), Value(c.hi));
  }
  // The same after a reopen, every block then read from the storage.
  b.fixture().Reopen();
  Map m = b.MustMath(kId, 205, 255, IntegralA);
  EXPECT_DOUBLE_EQ(Num(m, "integral"), 11487.5);
}

// A series that starts after min has no opening row: nothing drags "min"
// (or for negative values "max") to a zero that was never stored.
TEST(AggregatesOpeningRow, NoneWhenTheSeriesStartsAfterMin) {
  struct Case {
    const char* name;
    int64_t type;
    Value first, second;
    Value lo, hi;
    double integral;
  };
  const Case cases[] = {
      {"positive INT", rs::INT, int16_t{5}, int16_t{7}, int16_t{5}, int16_t{7}, 130},
      {"negative LREAL", rs::LREAL, -5.0, -7.0, -7.0, -5.0, -130},
      {"unsigned UDINT", rs::UDINT, uint32_t{5}, uint32_t{7}, uint32_t{5}, uint32_t{7}, 130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MathBase b;
    b.Fill(kId, c.type, {{10, c.first}, {20, c.second}});
    Map m = b.MustMath(kId, 0, 30, kAll);
    EXPECT_EQ(At(m, "min"), c.lo);
    EXPECT_EQ(At(m, "max"), c.hi);
    // Rows fed: (10, first), (20, second), closing (30, second).
    EXPECT_DOUBLE_EQ(Num(m, "integral"), c.integral);
    EXPECT_DOUBLE_EQ(Num(m, "average"), c.integral / 20);
    // On from the first row to max; stopped before it.
    EXPECT_DOUBLE_EQ(Num(m, "work_time"), 20);
    EXPECT_DOUBLE_EQ(Num(m, "stop_time"), 10);
    EXPECT_DOUBLE_EQ(Num(m, "work_time_percent"), 200.0 / 3);
    ExpectBins(m, c.integral > 0
                      ? std::vector<Bin>{{c.first, int64_t{10}}, {c.second, int64_t{10}}}
                      : std::vector<Bin>{{c.second, int64_t{10}}, {c.first, int64_t{10}}});
  }
}

// A range before or after the series feeds no row: every calculator answers
// its starting value.
TEST(AggregatesRange, MissingTheSeriesGivesStartingValues) {
  MathBase b;
  b.Fill(kId, rs::INT, {{100, int16_t{5}}, {200, int16_t{7}}});
  for (auto [min, max] : {std::pair<int64_t, int64_t>{0, 99}, {201, 300}, {kMinT, 50}}) {
    SCOPED_TRACE("range " + std::to_string(min) + ".." + std::to_string(max));
    Map m = b.MustMath(kId, min, max, kAll);
    EXPECT_EQ(At(m, "min"), Value(int16_t{32767}));
    EXPECT_EQ(At(m, "max"), Value(int16_t{-32768}));
    EXPECT_DOUBLE_EQ(Num(m, "integral"), 0);
    EXPECT_DOUBLE_EQ(Num(m, "average"), 0);
    EXPECT_DOUBLE_EQ(Num(m, "work_time"), 0);
    EXPECT_DOUBLE_EQ(Num(m, "work_time_percent"), 0);
    EXPECT_DOUBLE_EQ(Num(m, "stop_time"), static_cast<double>(static_cast<__int128>(max) - min));
    EXPECT_DOUBLE_EQ(Num(m, "stop_time_percent"), 100);
    EXPECT_TRUE(At(m, "histogram").IsNothing());
  }
}

// With max equal to min every figure is a number (percentages 0), so the
// answer can be written; only the histogram refuses such a range.
TEST(AggregatesRange, EqualBounds) {
  MathBase b;
  b.Fill(kId, rs::INT, {{10, int16_t{5}}, {20, int16_t{7}}});
  for (int64_t at : {int64_t{15}, int64_t{20}, int64_t{5}}) {
    SCOPED_TRACE("at " + std::to_string(at));
    Map m = b.MustMath(kId, at, at, MinA | MaxA | IntegralA | WorkTimeA);
    for (const char* key : {"integral", "average", "work_time", "work_time_percent", "stop_time",
                            "stop_time_percent"}) {
      EXPECT_TRUE(std::isfinite(Num(m, key))) << key;
    }
    EXPECT_EQ(Num(m, "work_time_percent"), 0);
    EXPECT_EQ(Num(m, "stop_time_percent"), 0);
    EXPECT_EQ(Num(m, "stop_time"), 0);
  }
  EXPECT_EQ(At(b.MustMath(kId, 15, 15, MinA | MaxA), "min"), Value(int16_t{5}));
  for (int64_t mask : {HistogramA, kAll}) {
    Result<Map> r = b.Math(kId, 15, 15, mask);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(cust_error::Is(r.error(), cust_error::DataInvalidTimeDiapason)) << r.error().Text();
  }
}

TEST(AggregatesRange, RefusedRequests) {
  MathBase b;
  b.Fill(kId, rs::INT, {{10, int16_t{5}}});
  b.Fill(kId + 1, rs::STRING, {{10, std::string("abc")}, {20, std::string(100, 'x')}});
  auto series = std::make_shared<SeriesT>();
  series->Id = kId + 2;
  series->Type = rs::INT;
  b.db().Series().SetSeries(series);  // catalogued, but without index entry
  struct Case {
    const char* name;
    int64_t id, min, max, mask;
    const cust_error::ErrorEntry& want;
  };
  const Case cases[] = {
      {"unknown series", 999, 0, 100, kAll, cust_error::IncorrectSeriesId},
      {"blob series", kId + 1, 0, 100, kAll, cust_error::SeriesIncorrectType},
      {"blob series, min only", kId + 1, 0, 100, MinA, cust_error::SeriesIncorrectType},
      {"no index entry", kId + 2, 0, 100, MinA, cust_error::SeriesIndexNotFound},
      {"reversed range", kId, 100, 0, MinA, cust_error::DataInvalidTimeDiapason},
      {"reversed range, histogram", kId, 100, 0, HistogramA, cust_error::DataInvalidTimeDiapason},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Map> r = b.Math(c.id, c.min, c.max, c.mask);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(cust_error::Is(r.error(), c.want)) << r.error().Text();
  }
}

TEST(AggregatesRange, EndedContextStopsTheWalk) {
  MathBase b;
  b.Fill(kId, rs::INT, {{10, int16_t{5}}, {20, int16_t{7}}});
  Context expired = Context::WithTimeout(Context::Background(), std::chrono::nanoseconds(0));
  Context cancelled = Context::WithCancel(Context::Background());
  cancelled.Cancel();
  for (const auto& [ctx, want] : {std::pair{expired, &concurrency::DeadlineExceeded},
                                  std::pair{cancelled, &concurrency::Canceled}}) {
    Result<Map> r = b.Math(kId, 0, 100, kAll, ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(cust_error::Is(r.error(), *want)) << r.error().Text();
  }
}

// Each type compares in its own width and signedness; the starting values
// are those of the decoder's type; CHAR texts never compare with them.
TEST(AggregatesTypes, ExtremesInTheSeriesType) {
  struct Case {
    const char* name;
    int64_t type;
    std::vector<Value> values;
    Value lo, hi;
  };
  const Case cases[] = {
      {"BOOL", rs::BOOL, {true, false, true}, false, true},
      {"SINT", rs::SINT, {int8_t{-128}, int8_t{3}, int8_t{127}}, int8_t{-128}, int8_t{127}},
      {"INT", rs::INT, {int16_t{-300}, int16_t{32767}}, int16_t{-300}, int16_t{32767}},
      {"DINT", rs::DINT, {int32_t{-70000}, int32_t{9}}, int32_t{-70000}, int32_t{9}},
      {"LINT", rs::LINT, {kMinT + 1, int64_t{0}, kMaxT}, kMinT + 1, kMaxT},
      {"USINT", rs::USINT, {uint8_t{200}, uint8_t{1}}, uint8_t{1}, uint8_t{200}},
      {"UINT", rs::UINT, {uint16_t{65535}, uint16_t{2}}, uint16_t{2}, uint16_t{65535}},
      {"UDINT",
       rs::UDINT,
       {uint32_t{4000000000u}, uint32_t{3}},
       uint32_t{3},
       uint32_t{4000000000u}},
      // Above 2^63: compared as unsigned.
      {"ULINT", rs::ULINT, {uint64_t{1} << 63, uint64_t{5}}, uint64_t{5}, uint64_t{1} << 63},
      {"REAL", rs::REAL, {1.5f, -2.25f}, -2.25f, 1.5f},
      {"LREAL", rs::LREAL, {1e300, -1e-300}, -1e-300, 1e300},
      {"BYTE", rs::BYTE, {uint8_t{0x7f}, uint8_t{0xff}}, uint8_t{0x7f}, uint8_t{0xff}},
      {"CHAR", rs::CHAR, {uint8_t{'a'}, uint8_t{'z'}}, uint8_t{255}, uint8_t{0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MathBase b;
    std::vector<std::pair<int64_t, Value>> rows;
    int64_t t = 10;
    for (const Value& v : c.values) rows.push_back({t += 10, v});
    b.Fill(kId, c.type, rows);
    Map m = b.MustMath(kId, 0, 100, MinA | MaxA | IntegralA | WorkTimeA);
    EXPECT_EQ(At(m, "min"), c.lo);
    EXPECT_EQ(At(m, "max"), c.hi);
    EXPECT_FALSE(std::isnan(Num(m, "integral")));
    EXPECT_DOUBLE_EQ(Num(m, "work_time") + Num(m, "stop_time"), 100);
  }
}

TEST(AggregatesTypes, StartingValuesOfEachType) {
  struct Case {
    int64_t type;
    Value lo, hi;
  };
  const Case cases[] = {
      {rs::BOOL, true, false},
      {rs::SINT, int8_t{127}, int8_t{-128}},
      {rs::DINT, int32_t{2147483647}, int32_t{-2147483647 - 1}},
      {rs::LINT, kMaxT, kMinT},
      {rs::USINT, uint8_t{255}, uint8_t{0}},
      {rs::UINT, uint16_t{65535}, uint16_t{0}},
      {rs::UDINT, uint32_t{4294967295u}, uint32_t{0}},
      {rs::ULINT, std::numeric_limits<uint64_t>::max(), uint64_t{0}},
      {rs::REAL, std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()},
      {rs::LREAL, std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()},
      {rs::BYTE, uint8_t{255}, uint8_t{0}},
  };
  MathBase b;
  int64_t id = kId;
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    b.Series(++id, c.type);
    Map m = b.MustMath(id, 0, 100, MinA | MaxA);
    EXPECT_EQ(At(m, "min"), c.lo);
    EXPECT_EQ(At(m, "max"), c.hi);
  }
  // Types without a decoder fail in every calculator.
  b.Series(++id, rs::TIME);
  for (int64_t mask : {MinA, MaxA, IntegralA, WorkTimeA, HistogramA}) {
    Result<Map> r = b.Math(id, 0, 100, mask);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(cust_error::Is(r.error(), cust_error::SeriesIncorrectType)) << mask;
  }
}

// Ranges as long as the time line and realistic nanosecond times: no
// overflow of 64-bit differences and no loss to the 53 bits of a double.
TEST(AggregatesTime, NoOverflowAndNoRounding) {
  MathBase b;
  b.Fill(kId, rs::LINT,
         {{-4'000'000'000'000'000'000, int64_t{2}}, {4'000'000'000'000'000'000, int64_t{2}}});
  Map m = b.MustMath(kId, kMinT, kMaxT, kAll);
  const __int128 span = static_cast<__int128>(kMaxT) - kMinT;
  const __int128 on = static_cast<__int128>(kMaxT) + 4'000'000'000'000'000'000;
  EXPECT_DOUBLE_EQ(Num(m, "average"), 2);
  EXPECT_DOUBLE_EQ(Num(m, "integral"), 2 * static_cast<double>(on));
  EXPECT_DOUBLE_EQ(Num(m, "work_time"), static_cast<double>(on));
  EXPECT_DOUBLE_EQ(Num(m, "stop_time"), static_cast<double>(span - on));
  EXPECT_DOUBLE_EQ(Num(m, "work_time_percent"),
                   static_cast<double>(static_cast<long double>(on) / span * 100));
  ExpectBins(m, {{int64_t{2}, static_cast<uint64_t>(on)}});

  // Durations beyond int64 in the histogram.
  b.Fill(kId + 1, rs::BOOL, {{kMinT, true}});
  ExpectBins(b.MustMath(kId + 1, kMinT, kMaxT, HistogramA),
             {{true, std::numeric_limits<uint64_t>::max()}});

  // Nanosecond times of today: 1.7e18 is not exact in a double.
  constexpr int64_t t0 = 1'700'000'000'000'000'001;
  b.Fill(kId + 2, rs::BOOL, {{t0, true}, {t0 + 30, false}});
  m = b.MustMath(kId + 2, t0, t0 + 100, WorkTimeA);
  EXPECT_EQ(Num(m, "work_time"), 30);
  EXPECT_EQ(Num(m, "stop_time"), 70);
  EXPECT_DOUBLE_EQ(Num(m, "stop_time_percent"), 70);

  // Value times duration beyond the double range: the average stays right.
  b.Fill(kId + 3, rs::LREAL, {{0, 1e300}, {1'000'000'000'000'000'000, 1e300}});
  m = b.MustMath(kId + 3, 0, 1'000'000'000'000'000'000, IntegralA);
  EXPECT_DOUBLE_EQ(Num(m, "average"), 1e300);
}

// Figures to the last digit: every product and quotient in doubles, in the
// formula's order, after converting the time differences. Worked by hand;
// long double intermediates round some of them differently.
TEST(AggregatesPrecision, DoublesInTheFormulasOrder) {
  struct IntegralCase {
    const char* name;
    std::vector<std::pair<int64_t, Value>> rows;
    int64_t min, max;
    double integral, average;
  };
  const IntegralCase integrals[] = {
      // (84.5 + 122.6) * 0.5 * 31 + (122.6 + 122.6) * 0.5 * 10, over 41.
      {"closing row repeats the last",
       {{0, 84.5}, {31, 122.6}},
       0,
       41,
       4436.0499999999993,
       108.19634146341461},
      {"row at max", {{0, 61.8}, {71, 105.4}}, 0, 71, 5935.5999999999995, 83.599999999999994},
      // Closing value 181.2 + 29 * (38.0 - 181.2) / 31 on the line to 31.
      {"closing row on the line",
       {{0, 181.2}, {31, 38.0}},
       0,
       29,
       3312.3612903225808,
       114.21935483870968},
      {"row after max in the range's last block",
       {{0, 57.5}, {81, 2.2}, {152, 169.7}},
       0,
       78,
       2408.1777777777779,
       30.874074074074077},
  };
  for (const IntegralCase& c : integrals) {
    SCOPED_TRACE(c.name);
    MathBase b;
    b.Fill(kId, rs::LREAL, c.rows);
    Map m = b.MustMath(kId, c.min, c.max, IntegralA);
    EXPECT_EQ(Num(m, "integral"), c.integral);
    EXPECT_EQ(Num(m, "average"), c.average);
  }

  // On from 0 to `on`, off to max: on / D * 100 and (D - on) / D * 100.
  struct WorkCase {
    int64_t on, span;
    double work_percent, stop_percent;
  };
  const WorkCase works[] = {
      {7000, 9000, 77.777777777777786, 22.222222222222221},
      {1000, 3000, 33.333333333333329, 66.666666666666657},
      {100, 700, 14.285714285714285, 85.714285714285708},
      {3, 7, 42.857142857142854, 57.142857142857139},
  };
  for (const WorkCase& c : works) {
    SCOPED_TRACE("on " + std::to_string(c.on) + " of " + std::to_string(c.span));
    MathBase b;
    b.Fill(kId, rs::BOOL, {{0, true}, {c.on, false}});
    Map m = b.MustMath(kId, 0, c.span, WorkTimeA);
    EXPECT_EQ(Num(m, "work_time"), static_cast<double>(c.on));
    EXPECT_EQ(Num(m, "stop_time"), static_cast<double>(c.span - c.on));
    EXPECT_EQ(Num(m, "work_time_percent"), c.work_percent);
    EXPECT_EQ(Num(m, "stop_time_percent"), c.stop_percent);
  }
}

// Entries of the histogram: one per value, ascending by number; every NaN
// on its own; +0 and -0 one value.
TEST(AggregatesHistogram, EntriesByValue) {
  MathBase b;
  const double nan = std::nan("");
  b.Fill(kId, rs::LREAL,
         {{0, 3.0}, {10, nan}, {20, -0.0}, {30, 3.0}, {40, nan}, {50, 0.0}, {60, -1.0}, {70, 3.0}});
  Map m = b.MustMath(kId, 0, 100, HistogramA);
  std::vector<Bin> got = Histogram(m);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].v, Value(-1.0));
  EXPECT_EQ(got[0].t, Value(int64_t{10}));
  EXPECT_EQ(got[1].t, Value(int64_t{20}));  // -0 and 0, 10 each
  EXPECT_EQ(got[2].v, Value(3.0));
  EXPECT_EQ(got[2].t, Value(int64_t{50}));  // 10 + 10 + 30 to max
  for (size_t i : {size_t{3}, size_t{4}}) {
    const double* v = got[i].v.If<double>();
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(std::isnan(*v));
    EXPECT_EQ(got[i].t, Value(int64_t{10}));
  }

  // CHAR values are one-character texts: one entry per text.
  b.Fill(kId + 1, rs::CHAR, {{0, uint8_t{'a'}}, {10, uint8_t{'b'}}, {30, uint8_t{'a'}}});
  got = Histogram(b.MustMath(kId + 1, 0, 100, HistogramA));
  ASSERT_EQ(got.size(), 2u);
  if (got[0].v != Value("a")) std::swap(got[0], got[1]);  // both read as 0
  EXPECT_EQ(got[0].v, Value("a"));
  EXPECT_EQ(got[0].t, Value(int64_t{80}));
  EXPECT_EQ(got[1].v, Value("b"));
  EXPECT_EQ(got[1].t, Value(int64_t{20}));
}

// The calculators alone, fed by hand.
TEST(AggregatesCalc, ResultsMergedByCalcReturn) {
  rs::ConvertT conv;
  auto calcs = MakeCalcs(kAll);
  ASSERT_EQ(calcs.size(), 5u);
  for (auto& c : calcs) ASSERT_FALSE(c->Init(conv, rs::LINT, 0, 10));
  RowT r;
  r.Time = 0;
  conv.PutWord(4, r.Val);
  for (auto& c : calcs) c->Next(r);
  RowT after;
  after.Time = 20;
  conv.PutWord(24, after.Val);
  for (auto& c : calcs) c->Close(r, &after);
  Map m = calcReturn(calcs);
  EXPECT_EQ(m.size(), 9u);
  EXPECT_EQ(At(m, "min"), Value(int64_t{4}));
  EXPECT_DOUBLE_EQ(Num(m, "integral"), 90);  // 4 to 14 over 10
  ExpectBins(m, {{int64_t{4}, int64_t{10}}});
}

}  // namespace
}  // namespace core
