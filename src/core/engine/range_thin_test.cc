#include "core/engine/range_thin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/engine_fixture_for_test.h"
#include "core/engine/sorvik.h"
#include "core/engine/sorvik_for_test.h"
#include "foundation/concurrency/context.h"
#include "foundation/cust_error/errors.h"
#include "ravel_shift/type_codes.h"

namespace core {
namespace {

using concurrency::Context;
using cust_error::Result;
using testing::EngineFixture;

constexpr int64_t kMinT = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxT = std::numeric_limits<int64_t>::max();
constexpr int64_t kId = 601;

struct Row {
  int64_t t;
  int64_t v;
};

int64_t WindowEnd(int64_t a, int64_t w) { return a > kMaxT - w ? kMaxT : a + w; }

std::vector<int64_t> Times(const RecList& recs) {
  std::vector<int64_t> out;
  for (const RecT& r : recs) out.push_back(r.Time);
  return out;
}

int64_t V(const RecT& r) {
  const int64_t* v = std::get_if<int64_t>(&r.Value.variant());
  return v != nullptr ? *v : std::numeric_limits<int64_t>::min();
}

RecList Recs(const std::vector<cross_def::Value>& values) {
  RecList out;
  for (size_t k = 0; k < values.size(); ++k) {
    RecT r;
    r.Time = static_cast<int64_t>(k) * 10;
    r.Value = values[k];
    out.push_back(r);
  }
  return out;
}

std::vector<cross_def::Value> Ints(const std::vector<int64_t>& v) { return {v.begin(), v.end()}; }

// A base of 4-row blocks holding one LINT series; rows are written through
// the engine's own writer.
class Thin {
 public:
  Thin() { f_.MustOpen(); }

  Sorvik& db() { return *f_.db(); }
  const ravel_shift::DecoderT* dec() const { return &dec_; }

  void Series(int64_t type = ravel_shift::LINT) {
    cust_error::Error err = f_.AddSeries(kId, type);
    ASSERT_FALSE(err) << err.Text();
    dec_ = f_.base().Converter().GetConverter(type);
  }
  void Put(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
      auto got = db().Add(kId, r.t, cross_def::Value(r.v), {0, 0, 0, 192});
      ASSERT_TRUE(got.ok()) << r.t << ": " << got.error().Text();
    }
    rows_.insert(rows_.end(), rows.begin(), rows.end());
    for (const Row& r : rows) last_ = std::max(last_, r.t);
  }
  void PutText(int64_t t, const std::string& text) {
    auto got = db().Add(kId, t, cross_def::Value(text), {0, 0, 0, 192});
    ASSERT_TRUE(got.ok()) << t << ": " << got.error().Text();
    last_ = std::max(last_, t);
  }
  const std::vector<Row>& rows() const { return rows_; }

  RecordPointerT CP(int64_t t) {
    auto p = db().GetCP(kId, t);
    EXPECT_TRUE(p.ok()) << p.error().Text();
    return p.ok() ? *p : RecordPointerT{};
  }

  Result<RecWitchCP> Range(int64_t min, int64_t max, int64_t dpi, bool outer = false,
                           const Context& ctx = {}) {
    return db().GetRange(kId, min, max, &dec_, dpi, outer, ctx);
  }
  // From the series' first row forwards or its last row backwards (the
  // pointer of the end of the time line names a blob series' empty write
  // block).
  Result<RecWitchCP> FromCP(int64_t min, int64_t max, int64_t dpi, int64_t direction,
                            int64_t limit = 100000, const Context& ctx = {}) {
    const RecordPointerT p = direction == toMax ? CP(kMinT) : CP(last_);
    return db().GetRangeFromCP_DPI(p, min, max, limit, direction, &dec_, dpi, ctx);
  }

 private:
  EngineFixture f_;
  ravel_shift::DecoderT dec_;
  std::vector<Row> rows_;
  int64_t last_ = kMinT;
};

// Rows every `step` ns from `from`, with values that wander up and down.
std::vector<Row> Wandering(int64_t from, int64_t n, int64_t step) {
  std::vector<Row> out;
  uint64_t x = 88172645463325252ull;
  for (int64_t k = 0; k < n; ++k) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    out.push_back({from + k * step, static_cast<int64_t>(x % 1000)});
  }
  return out;
}

// The reduction of a whole window given as rows.
std::vector<int64_t> ReduceRows(const std::vector<Row>& w) {
  RecList recs;
  for (const Row& r : w) {
    RecT rec;
    rec.Time = r.t;
    rec.Value = r.v;
    recs.push_back(rec);
  }
  return Times(thinningCalc(recs));
}

void Append(std::vector<int64_t>& out, const std::vector<int64_t>& red) {
  auto from = red.begin();
  if (!out.empty() && from != red.end() && *from == out.back()) ++from;
  out.insert(out.end(), from, red.end());
}

// The rows of a series whose ends are min and max, grouped by the windows
// [min, min + w], (min + w, min + 2w], ... that hold them.
std::vector<std::vector<Row>> Windows(const std::vector<Row>& rows, int64_t dpi) {
  const int64_t min = rows.front().t, max = rows.back().t;
  const __int128 w = thinningWidth(min, max, dpi);
  std::vector<std::vector<Row>> out;
  __int128 last = -1;
  for (const Row& r : rows) {
    const __int128 k = (static_cast<__int128>(r.t) - min - 1) / w;  // 0 for min too
    if (out.empty() || k != last) out.emplace_back();
    out.back().push_back(r);
    last = k;
  }
  return out;
}

// The pointer read over the whole series: each window of one page.
std::vector<int64_t> PointerOracle(const std::vector<Row>& rows, int64_t dpi) {
  std::vector<int64_t> out;
  for (const std::vector<Row>& win : Windows(rows, dpi)) Append(out, ReduceRows(win));
  return out;
}

// The range read over the whole series: the first window read plainly, so
// with outer on it ends with the first row after it; every later one read on
// from where the one before ended, so the second window starts with the last
// record of the first.
std::vector<int64_t> RangeOracle(const std::vector<Row>& rows, int64_t dpi, bool outer = false) {
  const int64_t min = rows.front().t;
  const int64_t w = thinningWidth(min, rows.back().t, dpi);
  const std::vector<std::vector<Row>> wins = Windows(rows, dpi);
  std::vector<Row> first = wins[0];
  if (outer && wins.size() > 1) first.push_back(wins[1].front());
  std::vector<int64_t> out = ReduceRows(first);
  for (size_t k = 1; k < wins.size(); ++k) {
    std::vector<Row> win = wins[k];
    const bool second = win.front().t <= WindowEnd(WindowEnd(min, w), w);
    if (!outer && second) win.insert(win.begin(), wins[0].back());
    Append(out, ReduceRows(win));
  }
  return out;
}

TEST(ThinningCalc, ReducesOnePage) {
  struct Case {
    const char* name;
    std::vector<cross_def::Value> values;
    std::vector<int64_t> want;  // times (index x 10)
  };
  const Case cases[] = {
      {"empty page", {}, {}},
      {"four records kept whole", Ints({9, 1, 7, 3}), {0, 10, 20, 30}},
      // The earlier of the two 1s; the last is also the largest, given once.
      {"the example", Ints({3, 1, 4, 1, 5}), {0, 10, 40}},
      {"smallest first, largest last", Ints({1, 3, 2, 4, 5}), {0, 40}},
      {"largest before smallest", Ints({5, 9, 6, 0, 5, 5}), {0, 10, 30, 50}},
      {"one inner record both extremes", Ints({5, 5, 9, 5, 5}), {0, 20, 40}},
      {"all equal", Ints({2, 2, 2, 2, 2, 2}), {0, 50}},
      {"texts cannot be ordered",
       {std::string("b"), std::string("a"), std::string("z"), std::string("c"), std::string("d")},
       {0, 40}},
      {"booleans", {true, true, false, true, true}, {0, 20, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Times(thinningCalc(Recs(c.values))), c.want);
  }
}

TEST(ThinningCalc, ExtendingAWindow) {
  const RecList p = thinningCalc(Recs(Ints({0, 5, 5, 5, 5})));
  ASSERT_EQ(Times(p), (std::vector<int64_t>{0, 10, 40}));
  auto page = [](std::vector<int64_t> values, int64_t t0) {
    RecList r = Recs(Ints(values));
    for (RecT& x : r) x.Time += t0;
    return r;
  };
  struct Case {
    const char* name;
    RecList next;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      // The window's first record is out of the search: its 0 is not found
      // again, so the earliest 5 stays as a point of its own.
      {"first record holds the smallest", page({5, 5, 9}, 50), {0, 10, 70}},
      {"new extremes in the new page", page({7, -3, 6}, 50), {0, 50, 60, 70}},
      // The page of the next read starts with the record the last ended on.
      {"a page of the shared record only", page({5}, 40), {0, 10, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Times(thinningCalcNext(c.next, p)), c.want);
  }
  // The window read as one page has no such point.
  EXPECT_EQ(Times(thinningCalc(Recs(Ints({0, 5, 5, 5, 5, 5, 5, 9})))),
            (std::vector<int64_t>{0, 70}));
}

TEST(ThinningWidth, HeldWithinOneAndTheTimeLine) {
  struct Case {
    int64_t min, max, dpi, want;
  };
  const Case cases[] = {
      {0, 1000, 3, 1333},  // one window 333 ns past max
      {0, 1000, 4, 1000},
      {-7, 7, 5, 11},
      // The span needs 65 bits and times 4 more: held at the end of the line.
      {kMinT, kMaxT, 1, kMaxT},
      {kMinT, kMaxT, 3, kMaxT},
      {kMinT, kMaxT, kMaxT, 8},
      {0, 10, -3, 1},
      {0, 10, 100, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.min) + ".." + std::to_string(c.max) + " / " +
                 std::to_string(c.dpi));
    EXPECT_EQ(thinningWidth(c.min, c.max, c.dpi), c.want);
  }
}

TEST(ThinnedRange, SmallWindows) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    int64_t min, max, dpi;
    std::vector<int64_t> want;
  };
  std::vector<Row> hundreds;
  for (int64_t t = 0; t <= 2000; t += 100) hundreds.push_back({t, t});
  const Case cases[] = {
      {"the example", {{0, 3}, {1, 1}, {2, 4}, {3, 1}, {4, 5}}, 0, 4, 1, {0, 1, 4}},
      {"four records", {{0, 8}, {1, 1}, {2, 9}, {3, 2}}, 0, 3, 1, {0, 1, 2, 3}},
      {"smallest first, largest last", {{0, 1}, {1, 3}, {2, 2}, {3, 4}, {4, 5}}, 0, 4, 1, {0, 4}},
      // Windows of 1333 ns: the only one ends at 1333, past max.
      {"window past max", hundreds, 0, 1000, 3, {0, 1300}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Thin b;
    b.Series();
    b.Put(c.rows);
    testing::CheckInvariants(b.db());
    for (int64_t direction : {int64_t{0}, toMax}) {
      SCOPED_TRACE(direction == 0 ? "range" : "from a pointer");
      auto got =
          direction == 0 ? b.Range(c.min, c.max, c.dpi) : b.FromCP(c.min, c.max, c.dpi, toMax);
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(Times(got->Recs), c.want);
    }
  }
}

// A window of 2500 rows after a window of two: pages of 1000 extended
// window by window, and the smallest value among the window's oldest rows,
// which a backward page of the newest 1000 rows would not see.
TEST(ThinnedRange, WindowWiderThanAPage) {
  Thin b;
  b.Series();
  std::vector<Row> rows = {{0, 0}, {5000, 0}};
  for (int64_t t = 10001; t <= 12500; ++t) rows.push_back({t, t % 5});
  for (Row& r : rows) {
    if (r.t == 10100) r.v = -100;
    if (r.t == 12000) r.v = 1000;
  }
  b.Put(rows);
  // Windows of 10000 ns: [0, 10000] and (10000, 20000].
  ASSERT_EQ(thinningWidth(0, 12500, 5), 10000);
  struct Case {
    const char* name;
    std::function<Result<RecWitchCP>()> read;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      // The second window is read on from the first one's last record.
      {"range", [&] { return b.Range(0, 12500, 5); }, {0, 5000, 10100, 12000, 12500}},
      {"pointer forwards",
       [&] { return b.FromCP(0, 12500, 5, toMax); },
       {0, 5000, 10001, 10100, 12000, 12500}},
      {"pointer backwards",
       [&] { return b.FromCP(0, 12500, 5, toMin); },
       {0, 5000, 10001, 10100, 12000, 12500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.read();
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(Times(got->Recs), c.want);
    for (const RecT& r : got->Recs) {
      if (r.Time == 10100) {
        EXPECT_EQ(V(r), -100);
      }
      if (r.Time == 12000) {
        EXPECT_EQ(V(r), 1000);
      }
    }
    EXPECT_FALSE(got->HasContinuation);
  }
}

// Many windows against the window model; the record on a boundary shared by
// two windows comes once, and the pointer read backwards gives the answer of
// the read forwards.
TEST(ThinnedRange, WindowsAgainstTheStoredRows) {
  Thin b;
  b.Series();
  b.Put(Wandering(-3000, 1500, 7));
  const std::vector<Row>& rows = b.rows();
  const int64_t min = rows.front().t, max = rows.back().t;
  for (int64_t dpi : {int64_t{5}, int64_t{17}, int64_t{64}, int64_t{400}, int64_t{3000}}) {
    SCOPED_TRACE("density " + std::to_string(dpi));
    auto range = b.Range(kMinT, kMaxT, dpi);
    ASSERT_TRUE(range.ok()) << range.error().Text();
    EXPECT_EQ(Times(range->Recs), RangeOracle(rows, dpi));
    ASSERT_TRUE(range->StartCP && range->EndCP);
    EXPECT_EQ(range->StartCP->Time, min);
    EXPECT_EQ(range->EndCP->Time, max);

    auto fwd = b.FromCP(kMinT, kMaxT, dpi, toMax);
    auto bwd = b.FromCP(kMinT, kMaxT, dpi, toMin);
    ASSERT_TRUE(fwd.ok()) << fwd.error().Text();
    ASSERT_TRUE(bwd.ok()) << bwd.error().Text();
    const std::vector<int64_t> want = PointerOracle(rows, dpi);
    EXPECT_EQ(Times(fwd->Recs), want);
    EXPECT_EQ(Times(bwd->Recs), want);
    for (const RecWitchCP* r : {&*range, &*fwd, &*bwd}) {
      for (size_t k = 0; k < r->Recs.size(); ++k) {
        const RecT& rec = r->Recs[k];
        auto it =
            std::find_if(rows.begin(), rows.end(), [&](const Row& x) { return x.t == rec.Time; });
        ASSERT_NE(it, rows.end());
        EXPECT_EQ(V(rec), it->v) << "at " << rec.Time;
        if (k > 0) {
          EXPECT_LT(r->Recs[k - 1].Time, rec.Time);
        }
      }
    }
    ASSERT_TRUE(bwd->StartCP && bwd->EndCP);
    EXPECT_EQ(bwd->EndCP->Time, max);
    EXPECT_EQ(bwd->StartCP->Time, min);
  }
}

TEST(ThinnedRange, LimitedPointerReadsGoOnWhereTheyStopped) {
  Thin b;
  b.Series();
  b.Put(Wandering(0, 600, 3));
  const int64_t dpi = 200;
  const std::vector<int64_t> whole = PointerOracle(b.rows(), dpi);
  ASSERT_GT(whole.size(), 60u);
  for (int64_t direction : {toMax, toMin}) {
    SCOPED_TRACE(direction == toMax ? "forwards" : "backwards");
    std::vector<int64_t> joined;
    RecordPointerT p = direction == toMax ? b.CP(kMinT) : b.CP(kMaxT);
    for (int pages = 0;; ++pages) {
      ASSERT_LT(pages, 100);
      auto got = b.db().GetRangeFromCP_DPI(p, kMinT, kMaxT, 20, direction, b.dec(), dpi, {});
      ASSERT_TRUE(got.ok()) << got.error().Text();
      const std::vector<int64_t> t = Times(got->Recs);
      if (got->HasContinuation) {
        EXPECT_GT(t.size(), 20u);
      }
      if (direction == toMax) {
        joined.insert(joined.end(), t.begin(), t.end());
      } else {
        joined.insert(joined.begin(), t.begin(), t.end());
      }
      if (!got->HasContinuation) break;
      p = direction == toMax ? *got->EndCP : *got->StartCP;
    }
    EXPECT_EQ(joined, whole);
  }
}

TEST(ThinnedRange, OuterNeighbours) {
  struct Case {
    const char* name;
    int64_t gap_from, gap_to;  // rows left out
    int64_t min, max, dpi;
    std::vector<int64_t> want;
    int64_t end;  // EndCP's time
  };
  auto seq = [](std::vector<int64_t> head, int64_t from, int64_t to) {
    for (int64_t t = from; t <= to; t += 10) head.push_back(t);
    return head;
  };
  const Case cases[] = {
      // Windows of 40 ns from 100, the first with both neighbours; the last
      // is [460, 500], its page ends on 510, the first row after it, which
      // is the right neighbour.
      {"range inside the series", -1, -1, 100, 500, 40, seq({90}, 150, 510), 510},
      // Windows of 20 ns; the last ones are empty, the row after the gap is
      // the neighbour.
      {"last windows in a gap", 461, 599, 300, 500, 40, seq(seq({290}, 330, 460), 600, 600), 600},
      // Windows of 30 ns; the range ends on the series' last row: no
      // neighbour after it.
      {"range to the series' end", 991, 2000, 300, 990, 92, seq({290}, 340, 990), 990},
      // One window as wide as the range: the plain read with its neighbours.
      {"one window", -1, -1, 100, 140, 4, seq({}, 90, 150), 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Thin b;
    b.Series();
    std::vector<Row> rows;
    for (int64_t t = 0; t <= 1500; t += 10)
      if (t < c.gap_from || t > c.gap_to) rows.push_back({t, t});
    b.Put(rows);
    auto got = b.Range(c.min, c.max, c.dpi, true);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(Times(got->Recs), c.want);
    ASSERT_TRUE(got->EndCP);
    EXPECT_EQ(got->EndCP->Time, c.end);
  }
}

TEST(ThinnedRange, DensityCoveringTheSpanIsThePlainRead) {
  Thin b;
  b.Series();
  b.Put(Wandering(0, 40, 10));  // 0 .. 390
  struct Case {
    const char* name;
    int64_t min, max, dpi;
  };
  const Case cases[] = {
      {"density 0", 0, 390, 0},
      {"density equal to the span", 0, 390, 390},
      {"density above the span", 15, 205, 1000},
      {"span after clamping", kMinT, kMaxT, 391},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool outer : {false, true}) {
      auto plain = SorvikTestPeer(b.db()).GetRangeWithCP(kId, std::max<int64_t>(c.min, 0),
                                         std::min<int64_t>(c.max, 390), b.dec(), outer, {});
      auto got = b.Range(c.min, c.max, c.dpi, outer);
      ASSERT_TRUE(plain.ok() && got.ok());
      EXPECT_EQ(Times(got->Recs), Times(plain->Recs));
    }
    for (int64_t direction : {toMax, toMin}) {
      auto plain = b.FromCP(c.min, c.max, 0, direction, 7);
      auto got = b.FromCP(c.min, c.max, c.dpi, direction, 7);
      ASSERT_TRUE(plain.ok() && got.ok());
      EXPECT_EQ(Times(got->Recs), Times(plain->Recs));
      EXPECT_EQ(got->HasContinuation, plain->HasContinuation);
    }
  }
}

TEST(ThinnedRange, RefusedReads) {
  Thin b;
  b.Series();
  b.Put(Wandering(0, 40, 10));
  const RecordPointerT p = b.CP(0);
  RecordPointerT stale = p;
  stale.Time = 5;
  struct Case {
    const char* name;
    std::function<Result<RecWitchCP>()> read;
    const cust_error::ErrorEntry* err = nullptr;
    const char* text = nullptr;
  };
  Sorvik& db = b.db();
  const ravel_shift::DecoderT* dec = b.dec();
  const Case cases[] = {
      {"range without decoder", [&] { return db.GetRange(kId, 0, 390, nullptr, 5, false, {}); },
       nullptr, "cannot be used with type any"},
      {"pointer read without decoder",
       [&] { return db.GetRangeFromCP_DPI(p, 0, 390, 10, toMax, nullptr, 5, {}); }, nullptr,
       "cannot be used with type any"},
      {"first records without decoder",
       [&] { return db.GetRangeDirection(kId, 0, 390, 10, toMin, nullptr, 5, {}); }, nullptr,
       "cannot be used with type any"},
      // Windows moving backwards would only end at the time limit.
      {"negative density", [&] { return db.GetRange(kId, 0, 390, dec, -4, false, {}); },
       &cust_error::IncorrectParamValue},
      {"negative density from a pointer",
       [&] { return db.GetRangeFromCP_DPI(p, 0, 390, 10, toMin, dec, -4, {}); },
       &cust_error::IncorrectParamValue},
      {"limit 0", [&] { return db.GetRangeFromCP_DPI(p, 0, 390, 0, toMax, dec, 5, {}); },
       &cust_error::DataIncorrectLimit},
      {"direction 3", [&] { return db.GetRangeFromCP_DPI(p, 0, 390, 10, 3, dec, 5, {}); },
       &cust_error::DataIncorrectDirection},
      {"pointer not in its block",
       [&] { return db.GetRangeFromCP_DPI(stale, 0, 390, 10, toMax, dec, 5, {}); },
       &cust_error::DataIncorrectCP},
      {"unknown series", [&] { return db.GetRange(999, 0, 390, dec, 5, false, {}); },
       &cust_error::SeriesIndexNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.read();
    ASSERT_FALSE(got.ok());
    if (c.err) {
      EXPECT_TRUE(cust_error::Is(got.error(), *c.err)) << got.error().Text();
    }
    if (c.text) {
      EXPECT_EQ(got.error().Text(), c.text);
    }
  }
}

TEST(ThinnedRange, FirstAndLastRecordsWithADensity) {
  Thin b;
  b.Series();
  b.Put(Wandering(0, 300, 10));
  for (int64_t direction : {toMax, toMin}) {
    SCOPED_TRACE(direction == toMax ? "first" : "last");
    auto got = b.db().GetRangeDirection(kId, kMinT, kMaxT, 10000, direction, b.dec(), 40, {});
    auto want = b.FromCP(kMinT, kMaxT, 40, direction, 10000);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_TRUE(want.ok()) << want.error().Text();
    EXPECT_EQ(Times(got->Recs), Times(want->Recs));
    EXPECT_EQ(Times(got->Recs), PointerOracle(b.rows(), 40));
  }
}

TEST(ThinnedRange, EndsOfTheTimeLine) {
  Thin b;
  b.Series();
  const std::vector<Row> rows = {{kMinT, 1}, {kMinT + 1, 9}, {-1, 4},        {0, 0},    {1, 7},
                                 {2, 3},     {3, 3},         {kMaxT - 1, 2}, {kMaxT, 5}};
  b.Put(rows);
  testing::CheckInvariants(b.db());
  for (int64_t dpi : {int64_t{1}, int64_t{3}, int64_t{5}, int64_t{1000}, kMaxT - 1}) {
    SCOPED_TRACE("density " + std::to_string(dpi));
    auto fwd = b.FromCP(kMinT, kMaxT, dpi, toMax);
    auto bwd = b.FromCP(kMinT, kMaxT, dpi, toMin);
    ASSERT_TRUE(fwd.ok()) << fwd.error().Text();
    ASSERT_TRUE(bwd.ok()) << bwd.error().Text();
    EXPECT_EQ(Times(fwd->Recs), PointerOracle(rows, dpi));
    EXPECT_EQ(Times(bwd->Recs), Times(fwd->Recs));
    for (bool outer : {false, true}) {
      auto got = b.Range(kMinT, kMaxT, dpi, outer);
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(Times(got->Recs), RangeOracle(rows, dpi, outer));
    }
  }
}

TEST(ThinnedRange, TextWindowsKeepTheirFirstAndLast) {
  Thin b;
  b.Series(ravel_shift::STRING);
  // Exactly one page of records: the page after it holds only the record
  // the first one ended on.
  for (int64_t t = 1; t <= kThinPage; ++t) {
    b.PutText(t, std::string(1, static_cast<char>('a' + t % 26)));
    if (::testing::Test::HasFatalFailure()) return;
  }
  for (int64_t direction : {int64_t{0}, toMax, toMin}) {
    SCOPED_TRACE(direction == 0 ? "range" : direction == toMax ? "forwards" : "backwards");
    auto got = direction == 0 ? b.Range(1, kThinPage, 1) : b.FromCP(1, kThinPage, 1, direction);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(Times(got->Recs), (std::vector<int64_t>{1, kThinPage}));
  }
}

TEST(ThinnedRange, EndedContextStopsTheRead) {
  Thin b;
  b.Series();
  b.Put(Wandering(0, 100, 10));
  const std::pair<const char*, std::function<Context()>> contexts[] = {
      {"context deadline exceeded",
       [] { return Context::WithTimeout(Context::Background(), std::chrono::nanoseconds(0)); }},
      {"context canceled",
       [] {
         Context c = Context::WithCancel(Context::Background());
         c.Cancel();
         return c;
       }},
  };
  for (const auto& [text, make] : contexts) {
    SCOPED_TRACE(text);
    for (int64_t read : {int64_t{0}, toMax, toMin}) {
      auto got =
          read == 0 ? b.Range(0, 990, 40, false, make()) : b.FromCP(0, 990, 40, read, 1000, make());
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), text);
    }
  }
}

}  // namespace
}  // namespace core
