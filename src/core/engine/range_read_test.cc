/*
 * Checks the engine's reads (ranges, pages, pointers and single values) against rows whose times,
 * values and qualities are known in advance. Base opens a small engine and writes rows whose value
 * and quality both follow from the time, so a returned record can be verified from its time alone.
 * Most tests create a series, put its rows, then run a table of cases under SCOPED_TRACE and
 * compare times, pointers and the continuation flag. Paged reads form a loop: the pointer returned
 * by one page is the start of the next, EndCP towards newer rows and StartCP towards older ones.
 * Larger tests compute the expected answer with a plain walk over the stored times, and one test
 * reads while another thread writes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/engine_fixture_for_test.h"
#include "core/engine/sorvik.h"
#include "core/engine/sorvik_for_test.h"
#include "core/series/series.h"
#include "foundation/concurrency/context.h"
#include "foundation/cust_error/errors.h"
#include "ravel_shift/type_codes.h"

namespace core {
namespace {

using concurrency::Context;
using cust_error::Error;
using cust_error::Result;
using testing::EngineFixture;
using testing::EngineOptions;

// Stand for an open end of a time range. They are the extreme values of the type, so cases using
// them also exercise clamping and span arithmetic at the limits of 64 bits.
constexpr int64_t kMinT = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxT = std::numeric_limits<int64_t>::max();
constexpr int64_t kId = 501;
constexpr int64_t kOther = 502;

// The two low bytes of the time go into the last two quality bytes, high byte first: time 300 is
// 0x012C and gives {0, 0, 1, 44}. Times that differ by a multiple of 65536 share a quality, so it
// confirms a row only together with its time.
QualityT QualityOf(int64_t t) {
  return {0, 0, static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t)};
}

// Keeps the order of the records, so comparing the result with a literal list checks order as well
// as content.
std::vector<int64_t> Times(const RecList& recs) {
  std::vector<int64_t> out;
  for (const RecT& r : recs) out.push_back(r.Time);
  return out;
}

// An open base of 4-row blocks with helpers to fill row series: each row's
// value is its time and its quality the time's low bytes.
class Base {
 public:
  // Opens the engine in the constructor, so a test can add series at once. Both option structs are
  // taken by value and moved into the fixture; a test that needs another block size or index
  // layout has to set it before building Base.
  explicit Base(EngineOptions o = {}, SorvikOptions so = {}) : f_(std::move(o), std::move(so)) {
    f_.MustOpen();
  }

  Sorvik& db() { return *f_.db(); }
  BlocksT& blocks() { return f_.blocks(); }
  // The default type matches that of Series, so both must be given the same type when a test uses
  // another one, as the blob tests do with STRING.
  ravel_shift::DecoderT Decoder(int64_t type = ravel_shift::LINT) {
    return f_.base().Converter().GetConverter(type);
  }

  // ASSERT in a helper leaves only the helper. The test itself goes on unless it looks at
  // HasFatalFailure afterwards.
  void Series(int64_t id, int64_t type = ravel_shift::LINT) {
    Error err = f_.AddSeries(id, type);
    ASSERT_FALSE(err) << err.Text();
  }

  // Writing a time that is already stored replaces that row instead of adding one; the long paging
  // test depends on this when it writes boundary rows again.
  void Put(int64_t id, int64_t t) {
    auto r = db().Add(id, t, cross_def::Value(t), QualityOf(t));
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }

  void Put(int64_t id, const std::vector<int64_t>& times) {
    for (int64_t t : times) {
      Put(id, t);
      // A failed ASSERT in the single-row Put returns from that call alone. Without this check the
      // loop would go on writing after the first refused row and bury the failure under later
      // ones.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  // Rolls a full write block over without writing a row.
  void RollOver(int64_t id) {
    // The mutex of the blocks is taken first and the row block's own second, and both stay held
    // during the GetLastBlockById call that does the rolling. Keep this order: taking them the
    // other way round elsewhere could deadlock.
    std::lock_guard<std::mutex> l(blocks().blockDBMutex());
    RowBlockPtr w = blocks().operateBlocks().Load(id);
    std::lock_guard<std::mutex> own(w->mx);
    auto got = blocks().GetLastBlockById(id, true);
    ASSERT_TRUE(got.ok()) << got.error().Text();
  }

  void Reopen() { f_.Reopen(); }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
  // the caller gets a default pointer and carries on, so the first reported error is the one to
  // look at.
  RecordPointerT CP(int64_t id, int64_t t) {
    auto p = db().GetCP(id, t);
    EXPECT_TRUE(p.ok()) << p.error().Text();
    return p.ok() ? *p : RecordPointerT{};
  }

 private:
  EngineFixture f_;
};

// Two full blocks with a gap between them and a part-filled write block:
// [10 20 30 40] [200 210 220 230] [240 250].
const std::vector<int64_t> kGapped = {10, 20, 30, 40, 200, 210, 220, 230, 240, 250};

TEST(RangeReadPaging, LimitThreeOverSevenRows) {
  Base b;
  b.Series(kId);
  b.Put(kId, {10, 20, 30, 40, 50, 60, 70});
  struct Page {
    std::vector<int64_t> times;
    bool more;
  };
  struct Case {
    const char* name;
    int64_t direction;
    std::vector<Page> pages;
  };
  // Pages share one row, so a page of three brings two new ones: 10 20 30, then 30 40 50, then 50
  // 60 70. The third page is full and therefore still reports more, although 70 is the newest row;
  // it takes a fourth page holding 70 alone to end the walk. Pages towards older rows are also
  // listed oldest first.
  const Case cases[] = {
      {"towards newer",
       toMax,
       {{{10, 20, 30}, true}, {{30, 40, 50}, true}, {{50, 60, 70}, true}, {{70}, false}}},
      {"towards older",
       toMin,
       {{{50, 60, 70}, true}, {{30, 40, 50}, true}, {{10, 20, 30}, true}, {{10}, false}}},
  };
  // The order of the stages matters: the first reads what was just written, the second reads the
  // same rows after the base was closed and opened again, with identical expectations.
  for (const char* stage : {"written", "reopened"}) {
    SCOPED_TRACE(stage);
    if (std::string(stage) == "reopened") {
      b.Reopen();
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    testing::CheckInvariants(b.db());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const bool forward = c.direction == toMax;
      // Empty only before page 0, which is entered by range and direction. Later pages start from
      // the pointer that the previous one returned.
      std::optional<RecordPointerT> cp;
      for (size_t k = 0; k < c.pages.size(); ++k) {
        SCOPED_TRACE("page " + std::to_string(k));
        Result<RecWitchCP> got =
            k == 0 ? b.db().GetRangeDirection(kId, kMinT, kMaxT, 3, c.direction, nullptr, 0, {})
                   : SorvikTestPeer(b.db()).GetFromCP(*cp, 3, c.direction, nullptr, {});
        ASSERT_TRUE(got.ok()) << got.error().Text();
        EXPECT_EQ(Times(got->Recs), c.pages[k].times);
        EXPECT_EQ(got->HasContinuation, c.pages[k].more);
        ASSERT_TRUE(got->StartCP && got->EndCP);
        // With a walk cut by its limit, the two pointers name the oldest and the newest row of the
        // page in either direction.
        EXPECT_EQ(got->StartCP->Time, c.pages[k].times.front());
        EXPECT_EQ(got->EndCP->Time, c.pages[k].times.back());
        // The end that lies ahead in the walk's direction: EndCP towards newer, StartCP towards
        // older. Taking the other one would read the same page again.
        cp = forward ? got->EndCP : got->StartCP;
        // Comes after the last use of the records; the pointers are kept in cp as a copy and
        // outlive them.
        FreeRecs(got->Recs);
      }
    }
  }
}

TEST(RangeReadPaging, EndsOfAWalk) {
  Base b;
  b.Series(kId);
  b.Put(kId, {10, 20, 30, 40, 50, 60, 70});
  // The two times are those of StartCP and EndCP, which may lie outside the wanted rows. Starting
  // at 10 with the range 35 to 60, the walk passes over 10, 20 and 30, returns 40 50 60, keeps the
  // given 10 as its start pointer and stops on 70.
  struct Case {
    const char* name;
    int64_t from, min, max, direction;
    std::vector<int64_t> want;
    int64_t start_time, end_time;
  };
  const Case cases[] = {
      // The end pointer of a walk stopped by max names the first row after it.
      {"forward to max", 10, kMinT, 45, toMax, {10, 20, 30, 40}, 10, 50},
      {"forward to the chain's end", 20, kMinT, kMaxT, toMax, {20, 30, 40, 50, 60, 70}, 20, 70},
      {"forward from before min", 10, 35, 60, toMax, {40, 50, 60}, 10, 70},
      // A backward walk stops at the first row before min.
      {"backward to min", 70, 25, kMaxT, toMin, {30, 40, 50, 60, 70}, 20, 70},
      {"backward to the chain's start", 50, kMinT, kMaxT, toMin, {10, 20, 30, 40, 50}, 10, 50},
      {"backward from after max", 70, kMinT, 45, toMin, {10, 20, 30, 40}, 10, 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit of 10 exceeds the seven stored rows, so what ends each walk is the range or the
    // chain and HasContinuation has to be false.
    auto got = b.db().GetRangeFromCP(b.CP(kId, c.from), c.min, c.max, 10, c.direction, nullptr, {});
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(Times(got->Recs), c.want);
    EXPECT_FALSE(got->HasContinuation);
    ASSERT_TRUE(got->StartCP && got->EndCP);
    EXPECT_EQ(got->StartCP->Time, c.start_time);
    EXPECT_EQ(got->EndCP->Time, c.end_time);
  }
}

// A long series paged whole, as clients page it. A page read from a pointer
// begins with the pointer's own row, so every page after the first repeats
// the row at which the previous one stopped; a page holds as many rows as
// asked while rows remain and then says more may follow; the last page is
// short, or the boundary row alone when the rows end exactly on a page.
// Each case's pages are compared with that rule worked out over row indexes,
// and their concatenation, boundary rows dropped, with the series.
TEST(RangeReadPaging, LongSeriesPagedWhole) {
  // With pages of 10,000 the walk covers row indexes 0 to 9,999, then 9,999 to 19,998, then 19,998
  // to 25,002. The last page holds 5,005 rows, so it is short and ends the read.
  constexpr int64_t kRows = 25'003;
  EngineOptions o;
  // The 25,003 rows then take 125 full blocks and three rows of another, so large pages cross many
  // block ends and the newest block is only partly filled.
  o.rows_per_block = 200;
  Base b(o);
  b.Series(kId);
  std::vector<int64_t> times;
  // A row index i and its time convert by 1000 + 10 * i. The expectations below are worked out in
  // indexes and turned into times only for the comparison.
  for (int64_t i = 0; i < kRows; ++i) times.push_back(1000 + 10 * i);
  b.Put(kId, times);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const auto n = static_cast<int64_t>(times.size());

  // The first two start from a pointer to the oldest or newest row of the series. The third has no
  // pointer for its first page and lets GetRangeDirection find the entry from the range.
  enum Start { kFirstRow, kLastRow, kByDirection };
  struct Case {
    const char* name;
    int64_t direction, limit;
    Start start;
    // Both ends are inclusive. A case that starts at kFirstRow must keep lo at 0, and one that
    // starts at kLastRow must keep hi at the last row, because the expected pages assume a first
    // row inside the range.
    int64_t lo = 0, hi = kRows - 1;  // row indexes of the read's time range
    // Writes the row at each page's pointer again (a row of the same time
    // replaces it) before the page is read.
    bool rewrite_boundary = false;
    RangeFormT form = RangeFormT::kRecs;
  };
  // Limits here must be two or more, since the loop that works out the pages would not advance
  // with one. Pages of 2 add a single new row each, which makes 25,003 pages. The range 150 to
  // 20,150 gives two full pages and a third with rows 20,148 to 20,150.
  const Case cases[] = {
      {"newer, pages of 10000", toMax, 10'000, kFirstRow},
      {"newer, pages of 10000, rows form", toMax, 10'000, kFirstRow, 0, kRows - 1, false,
       RangeFormT::kRows},
      {"newer, entered by direction", toMax, 10'000, kByDirection},
      {"older from the end pointer, pages of 10000", toMin, 10'000, kLastRow},
      {"older from the end pointer, rows form", toMin, 10'000, kLastRow, 0, kRows - 1, false,
       RangeFormT::kRows},
      {"older, entered by direction", toMin, 10'000, kByDirection},
      {"newer, pages of 2", toMax, 2, kFirstRow},
      {"older, pages of 2, rows form", toMin, 2, kLastRow, 0, kRows - 1, false, RangeFormT::kRows},
      {"newer, pages of a block", toMax, 200, kFirstRow},
      {"older, pages of 7 across block ends", toMin, 7, kLastRow},
      // 19,999 rows in the range fill two pages exactly: a third holds the
      // boundary row alone and ends the read.
      {"newer, rows ending on a page", toMax, 10'000, kFirstRow, 0, 19'998},
      {"older, rows ending on a page", toMin, 10'000, kLastRow, 5'004, kRows - 1},
      {"newer within a range", toMax, 10'000, kByDirection, 150, 20'150},
      {"older within a range", toMin, 10'000, kByDirection, 150, 20'150},
      {"newer, boundary rows written again", toMax, 10'000, kFirstRow, 0, kRows - 1, true},
      {"older, boundary rows written again", toMin, 10'000, kLastRow, 0, kRows - 1, true,
       RangeFormT::kRows},
      {"newer from the end pointer", toMax, 10'000, kLastRow},
      {"older from the first row", toMin, 10'000, kFirstRow},
  };

  struct Page {
    std::vector<int64_t> rows;  // row indexes
    bool more;
    int64_t next;  // row index of the pointer to go on from
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool forward = c.direction == toMax;
    const int64_t min = times[static_cast<size_t>(c.lo)];
    const int64_t max = times[static_cast<size_t>(c.hi)];
    // The row index of the first page's first row in the walk's direction.
    const int64_t first = c.start == kFirstRow  ? 0
                          : c.start == kLastRow ? n - 1
                          : forward             ? c.lo
                                                : c.hi;
    std::vector<Page> want;
    // Builds the expected pages without the engine. Each full page moves pos by its row count less
    // one, because the next page starts on the shared row; the first page that is not full leaves
    // the loop.
    for (int64_t pos = first;;) {
      Page p;
      // Rows left in the range counting the one at pos, so it is at least 1 as long as pos lies
      // within lo and hi.
      const int64_t avail = forward ? c.hi - pos + 1 : pos - c.lo + 1;
      const int64_t cnt = std::min(avail, c.limit);
      // A page lists its rows oldest first in both directions. Going backward from row 25,002 with
      // 10,000 rows, the list therefore starts at 15,003.
      const int64_t oldest = forward ? pos : pos - cnt + 1;
      for (int64_t i = 0; i < cnt; ++i) p.rows.push_back(oldest + i);
      // Depends only on the page being full, not on whether rows remain. When the rows run out
      // exactly at the page's end it is still true, and one more page with the shared row follows.
      p.more = cnt == c.limit;
      // A walk that ran out of its range stops on the first row beyond it,
      // or on the chain's last (first) row.
      if (p.more) {
        // The pointer names the last row taken in the walk's direction, not the one after it; this
        // is what makes neighbouring pages share a row.
        p.next = forward ? pos + cnt - 1 : pos - cnt + 1;
      } else {
        // For a range ending at row 19,998 the forward walk stops on 19,999. For one ending at the
        // newest row, 25,002, there is nothing beyond and min keeps it at 25,002; max with 0 does
        // the same at the old end.
        p.next = forward ? std::min(c.hi + 1, n - 1) : std::max<int64_t>(c.lo - 1, 0);
      }
      want.push_back(p);
      if (!p.more) break;
      pos = p.next;
    }

    std::optional<RecordPointerT> cp;
    // A time before the series yields its first row and a time after it the newest one, so the
    // extreme times serve as pointers to both ends. A case entered by direction leaves cp empty.
    if (c.start == kFirstRow) cp = b.CP(kId, kMinT);
    if (c.start == kLastRow) cp = b.CP(kId, kMaxT);
    std::vector<int64_t> joined;
    for (size_t k = 0; k < want.size(); ++k) {
      SCOPED_TRACE("page " + std::to_string(k));
      // Replaces the very row that the pointer names between making the pointer and using it. The
      // pointer has to stay usable, and the row must be neither lost nor doubled on the page.
      if (c.rewrite_boundary && cp) b.Put(kId, cp->Time);
      Result<RecWitchCP> got =
          cp ? b.db().GetRangeFromCP(*cp, min, max, c.limit, c.direction, nullptr, {}, c.form)
             : b.db().GetRangeDirection(kId, min, max, c.limit, c.direction, nullptr, 0, {},
                                        c.form);
      ASSERT_TRUE(got.ok()) << got.error().Text();
      std::vector<int64_t> page;
      // The rows form must leave Recs empty and fill Rows; either way the page is reduced to
      // times, so the checks below are the same for both forms.
      if (c.form == RangeFormT::kRows) {
        EXPECT_TRUE(got->Recs.empty());
        for (const RowT& r : got->Rows) page.push_back(r.Time);
      } else {
        page = Times(got->Recs);
      }
      std::vector<int64_t> page_want;
      for (int64_t i : want[k].rows) page_want.push_back(times[static_cast<size_t>(i)]);
      // The sizes have to match before std::mismatch runs: it takes its length from the first
      // range only and would read past the end of a shorter second one.
      ASSERT_EQ(page.size(), page_want.size());
      const auto [got_at, want_at] = std::mismatch(page.begin(), page.end(), page_want.begin());
      // The message dereferences both iterators, which is valid because it is evaluated only when
      // the check fails, that is when a differing element was found.
      EXPECT_TRUE(got_at == page.end())
          << "row " << (got_at - page.begin()) << ": time " << *got_at << ", wanted " << *want_at;
      EXPECT_EQ(got->HasContinuation, want[k].more);
      ASSERT_TRUE(got->StartCP && got->EndCP);
      // One pointer is the one given, the other where the walk stopped.
      const std::optional<RecordPointerT>& given = forward ? got->StartCP : got->EndCP;
      const std::optional<RecordPointerT>& next = forward ? got->EndCP : got->StartCP;
      // The first page of a case entered by direction was given no pointer, so there is nothing to
      // compare with.
      if (cp) {
        EXPECT_EQ(given->Time, cp->Time);
      }
      EXPECT_EQ(next->Time, times[static_cast<size_t>(want[k].next)]);
      // What a client keeps: every page but the first without its shared row.
      const size_t skip = k == 0 ? 0 : 1;
      // Going forward the shared row is the first of the page and the page is appended. Going
      // backward it is the last of the page and the page goes in front, so joined stays in
      // ascending order.
      if (forward) {
        joined.insert(joined.end(), page.begin() + static_cast<ptrdiff_t>(skip), page.end());
      } else {
        joined.insert(joined.begin(), page.begin(), page.end() - static_cast<ptrdiff_t>(skip));
      }
      cp = forward ? got->EndCP : got->StartCP;
      FreeRecs(got->Recs);
    }
    // Row indexes of what the whole walk must have covered, both inclusive, hence the + 1 on the
    // end iterator. A forward walk from the newest row has from and to both at 25,002 and joins a
    // single row.
    const int64_t from = forward ? first : c.lo;
    const int64_t to = forward ? c.hi : first;
    EXPECT_TRUE(joined == std::vector<int64_t>(times.begin() + from, times.begin() + to + 1))
        << joined.size() << " rows joined of " << to - from + 1;
  }
  auto [index, found] = b.db().GetBlockIndex(kId);
  ASSERT_TRUE(found);
  // The cases that wrote boundary rows again must have replaced them; a count above kRows would
  // mean that a rewrite added a row.
  EXPECT_EQ(index->RowCount(), kRows);

  // A page of one is the pointer's row alone, with more to follow: read
  // from its own pointer it never moves on, so clients page with two or more.
  for (int64_t direction : {toMax, toMin}) {
    SCOPED_TRACE(direction);
    const RecordPointerT at = b.CP(kId, times[5'000]);
    // Reads twice from the same pointer to show that the answer does not change: both times it is
    // the single row with both pointers on it.
    for (int k = 0; k < 2; ++k) {
      auto got = b.db().GetRangeFromCP(at, kMinT, kMaxT, 1, direction, nullptr, {});
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(Times(got->Recs), std::vector<int64_t>{times[5'000]});
      EXPECT_TRUE(got->HasContinuation);
      ASSERT_TRUE(got->StartCP && got->EndCP);
      EXPECT_EQ(got->StartCP->Time, times[5'000]);
      EXPECT_EQ(got->EndCP->Time, times[5'000]);
      FreeRecs(got->Recs);
    }
  }
}

TEST(RangeReadPointer, ClientPointersAreChecked) {
  Base b;
  b.Series(kId);
  b.Series(kOther);
  b.Put(kId, {10, 20, 30, 40, 50, 60});  // [10 20 30 40] [50 60]
  b.Put(kOther, {10, 20, 30, 40});
  // The row indexes checked below are positions within a block, not within the series: 30 is the
  // third row of its block and 60 the second of the next one, although it is the sixth row
  // written.
  const RecordPointerT good = b.CP(kId, 30);
  const RecordPointerT newest = b.CP(kId, 60);
  ASSERT_EQ(good.RowIndex, 2);
  ASSERT_EQ(newest.RowIndex, 1);
  const int64_t block = b.blocks().BlockSize();
  struct Case {
    const char* name;
    // Edits a copy of the good pointer, so each case spoils one aspect of a pointer that would
    // otherwise work. A case that captures newest can replace the pointer as a whole.
    std::function<void(RecordPointerT&)> change;
    int64_t limit = 2, direction = toMax;
    std::vector<int64_t> want = {};
    const cust_error::ErrorEntry* err = nullptr;
  };
  const Case cases[] = {
      {"as made by a read", [](RecordPointerT&) {}, 2, toMax, {30, 40}},
      {"stale row index found by time",
       [](RecordPointerT& p) { p.RowIndex = 0; },
       2,
       toMax,
       {30, 40}},
      {"stale row index backwards", [](RecordPointerT& p) { p.RowIndex = 3; }, 2, toMin, {20, 30}},
      {"time no longer in the block",
       [](RecordPointerT& p) { p.Time = 35; },
       2,
       toMax,
       {},
       &cust_error::DataIncorrectCP},
      // Unused rows of a write block hold time 0: they are not rows.
      {"time of an unused row",
       [&](RecordPointerT& p) {
         // The block holds just 50 and 60, so slot 3 is unused and the pointer's time of 0 equals
         // what is stored there. Comparing the slot with the time would accept the pointer, so the
         // refusal has to come from the slot not being a row.
         p = newest;
         p.RowIndex = 3;
         p.Time = 0;
       },
       2,
       toMax,
       {},
       &cust_error::DataIncorrectCP},
      {"negative row index",
       [](RecordPointerT& p) { p.RowIndex = -1; },
       2,
       toMax,
       {},
       &cust_error::DataIncorrectCP},
      {"row index past the block",
       [](RecordPointerT& p) { p.RowIndex = 4; },
       2,
       toMax,
       {},
       &cust_error::DataIncorrectCP},
      {"offset inside a block",
       [](RecordPointerT& p) { p.Offset += 7; },
       2,
       toMax,
       {},
       &cust_error::DataIncorrectCP},
      {"offset of the info block",
       [](RecordPointerT& p) { p.Offset = 0; },
       2,
       toMax,
       {},
       &cust_error::DataIncorrectCP},
      {"offset past the data",
       [&](RecordPointerT& p) { p.Offset = 1000 * block; },
       2,
       toMax,
       {},
       &cust_error::DataIncorrectCP},
      {"block of another series",
       [](RecordPointerT& p) { p.Id = kOther; },
       2,
       toMax,
       {},
       &cust_error::DataIncorrectCP},
      {"unknown series",
       [](RecordPointerT& p) { p.Id = 999; },
       2,
       toMax,
       {},
       &cust_error::DataIncorrectCP},
      {"limit 0", [](RecordPointerT&) {}, 0, toMax, {}, &cust_error::DataIncorrectLimit},
      {"direction 3", [](RecordPointerT&) {}, 2, 3, {}, &cust_error::DataIncorrectDirection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordPointerT p = good;
    c.change(p);
    auto got = SorvikTestPeer(b.db()).GetFromCP(p, c.limit, c.direction, nullptr, {});
    if (c.err != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(cust_error::Is(got.error(), *c.err)) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(Times(got->Recs), c.want);
    // The pointer handed back names the row it was found at.
    const auto& given = c.direction == toMax ? got->StartCP : got->EndCP;
    ASSERT_TRUE(given);
    // Row 30 sits at index 2, and the stale indexes 0 and 3 both have to be corrected to it. A
    // caller who goes on from the returned pointer thus carries the right index.
    EXPECT_EQ(given->RowIndex, 2);
  }
}

TEST(RangeReadPointer, IntoAFreedBlockRefused) {
  Base b;
  b.Series(kId);
  b.Put(kId, {10, 20, 30, 40, 50});
  const RecordPointerT p = b.CP(kId, 20);
  // Reads successfully before the block is changed, so the refusals further down can only come
  // from the deletion mark and not from a bad pointer.
  ASSERT_TRUE(SorvikTestPeer(b.db()).GetFromCP(p, 2, toMax, nullptr, {}).ok());
  // As the free-block list leaves a block: marked deleted on disk.
  auto blk = b.blocks().GetBlockInfoByOffset(p.Offset, kId);
  ASSERT_TRUE(blk.ok());
  (*blk)->Delete = 1;
  ASSERT_FALSE(b.blocks().WriteBlockInfo(**blk));
  for (int64_t direction : {toMax, toMin}) {
    auto got = SorvikTestPeer(b.db()).GetFromCP(p, 2, direction, nullptr, {});
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(cust_error::Is(got.error(), cust_error::DataIncorrectCP)) << got.error().Text();
  }
}

TEST(RangeReadDeadline, EndedContextStopsEveryTimedRead) {
  Base b;
  b.Series(kId);
  b.Put(kId, {10, 20, 30, 40, 50});
  const RecordPointerT p = b.CP(kId, 10);
  struct Ctx {
    const char* name;
    // Builds a fresh context for each read, so no read inherits one that an earlier read already
    // used.
    std::function<Context()> make;
    const char* text;
  };
  const Ctx contexts[] = {
      {"deadline of 0",
       [] { return Context::WithTimeout(Context::Background(), std::chrono::nanoseconds(0)); },
       "context deadline exceeded"},
      {"cancelled",
       [] {
         Context c = Context::WithCancel(Context::Background());
         c.Cancel();
         return c;
       },
       "context canceled"},
  };
  struct Read {
    const char* name;
    std::function<Result<RecWitchCP>(const Context&)> run;
  };
  const Read reads[] = {
      {"GetRangeFromCP",
       [&](const Context& c) {
         return b.db().GetRangeFromCP(p, kMinT, kMaxT, 10, toMax, nullptr, c);
       }},
      {"GetFromCP backwards",
       [&](const Context& c) { return SorvikTestPeer(b.db()).GetFromCP(b.CP(kId, 50), 10, toMin, nullptr, c); }},
      {"GetRangeWithCP",
       [&](const Context& c) { return SorvikTestPeer(b.db()).GetRangeWithCP(kId, 0, 100, nullptr, false, c); }},
      {"GetRange",
       [&](const Context& c) { return b.db().GetRange(kId, 0, 100, nullptr, 0, true, c); }},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.name);
    auto live = r.run(Context::Background());
    ASSERT_TRUE(live.ok()) << live.error().Text();
    // A live context has to give all five rows through each read first. The range 0 to 100 and the
    // limit of 10 both leave room for them, so an ended context must be what turns the same call
    // into an error.
    EXPECT_EQ(live->Recs.size(), 5u);
    for (const Ctx& c : contexts) {
      SCOPED_TRACE(c.name);
      auto got = r.run(c.make());
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.text);
    }
  }
}

// The plain read against a list of the stored rows, for every pair of probe
// times, with and without neighbours. Ranges of two blocks make the index
// hand out start blocks far before min, with and without the item cache.
struct Expected {
  std::vector<int64_t> times;
};

// Expected answer of GetRange without density, from a list that must be ascending and not empty.
// With outer set, the nearest row on each side of the range is added. The neighbour rule is
// lopsided: a range wholly after the series yields the newest row, one wholly before it yields
// nothing.
std::vector<int64_t> PlainOracle(const std::vector<int64_t>& rows, int64_t min, int64_t max,
                                 bool outer) {
  const int64_t smin = rows.front(), smax = rows.back();
  if (!outer && (max < smin || min > smax)) return {};
  // Narrows the range to the newest row and drops the neighbours. With rows up to 250 and a range
  // of 300 to 400, min and max both become 250 and the result is that one row.
  if (outer && min > smax) {
    min = smax;
    outer = false;
  }
  max = std::min(max, smax);
  min = std::max(min, smin);
  // Reached with neighbours asked for and a range before the series: max stays below the first row
  // and the result is empty rather than that first row.
  if (max < smin || min > smax) return {};
  std::vector<int64_t> out;
  // Walks from the newest row down, so the first one older than min is the closest. Because min
  // was raised to at least the first row, a range that begins before the series finds none.
  if (outer) {
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      if (*it < min) {
        out.push_back(*it);
        break;
      }
    }
  }
  for (int64_t t : rows)
    if (min <= t && t <= max) out.push_back(t);
  if (outer) {
    for (int64_t t : rows) {
      if (t > max) {
        out.push_back(t);
        break;
      }
    }
  }
  return out;
}

std::vector<int64_t> GappedSeries() {
  // Gaps at a block boundary (row 12) and inside a block (row 21).
  std::vector<int64_t> rows;
  // Gives 0 to 110 for rows 0 to 11, 620 to 700 for rows 12 to 20 and 1710 to 1790 for rows 21 to
  // 29. With four rows a block, row 12 opens the fourth block and row 21 is the second row of the
  // sixth.
  for (int64_t k = 0; k < 30; ++k)
    rows.push_back(10 * k + (k >= 12 ? 500 : 0) + (k >= 21 ? 1000 : 0));
  return rows;
}

// Takes both extremes, times just outside the series, the first row of each 4-row block, a time 5
// after it that hits no row, and one time in either gap. That makes 24 probes for these 30 rows
// and 576 pairs of min and max.
std::vector<int64_t> Probes(const std::vector<int64_t>& rows) {
  std::vector<int64_t> p = {kMinT, -1000, rows.front() - 1, rows.back() + 1, 100000, kMaxT};
  for (size_t k = 0; k < rows.size(); k += 4) {
    p.push_back(rows[k]);
    p.push_back(rows[k] + 5);
  }
  p.push_back(rows[11] + 200);  // inside the gaps
  p.push_back(rows[20] + 600);
  return p;
}

TEST(RangeReadPlain, MatchesTheStoredRows) {
  const std::vector<int64_t> rows = GappedSeries();
  const std::vector<int64_t> probes = Probes(rows);
  for (bool item_cache : {true, false}) {
    SCOPED_TRACE(item_cache ? "item cache on" : "item cache off");
    EngineOptions o;
    o.use_index_cache = item_cache;
    SorvikOptions so;
    so.index.index_block_size = 2;
    Base b(o, so);
    b.Series(kId);
    b.Put(kId, rows);
    testing::CheckInvariants(b.db());
    // With a decoder the values come back as the numbers written, which lets the loop compare each
    // one with its own time.
    ravel_shift::DecoderT dec = b.Decoder();
    for (int64_t min : probes) {
      for (int64_t max : probes) {
        for (bool outer : {false, true}) {
          if (outer && min > max) continue;  // an inverted range has no neighbours to speak of
          SCOPED_TRACE("min " + std::to_string(min) + " max " + std::to_string(max) +
                       (outer ? " outer" : ""));
          auto got = b.db().GetRange(kId, min, max, &dec, 0, outer, {});
          ASSERT_TRUE(got.ok()) << got.error().Text();
          const RecWitchCP& r = *got;
          ASSERT_EQ(Times(r.Recs), PlainOracle(rows, min, max, outer));
          EXPECT_FALSE(r.HasContinuation);
          // An empty answer has no row to point at, so it must not carry an end pointer.
          if (r.Recs.empty()) {
            EXPECT_FALSE(r.EndCP);
            continue;
          }
          for (const RecT& rec : r.Recs) {
            EXPECT_EQ(rec.Value, cross_def::Value(rec.Time));
            EXPECT_EQ(rec.Q, QualityOf(rec.Time));
          }
          ASSERT_TRUE(r.EndCP);
          EXPECT_EQ(r.EndCP->Time, r.Recs.back().Time);
          // The start pointer is optional even when there are records; it is checked only when
          // present, while the end pointer is required.
          if (r.StartCP) {
            EXPECT_EQ(r.StartCP->Time, r.Recs.front().Time);
          }
          // The pointers name real positions: a read from them starts there.
          for (const auto& cp : {r.StartCP, r.EndCP}) {
            if (!cp) continue;
            auto one = SorvikTestPeer(b.db()).GetFromCP(*cp, 1, toMax, nullptr, {});
            ASSERT_TRUE(one.ok()) << one.error().Text();
            ASSERT_EQ(one->Recs.size(), 1u);
            EXPECT_EQ(one->Recs[0].Time, cp->Time);
          }
        }
      }
    }
  }
}

TEST(RangeReadPlain, NeighboursBeforeInsideAndAfterTheSeries) {
  Base b;
  b.Series(kId);
  b.Put(kId, kGapped);
  struct Case {
    const char* name;
    int64_t min, max;
    std::vector<int64_t> want;
  };
  // Compare the first and last cases: the range before the series returns nothing, the one after
  // it returns 250. Inside 25 to 215 the rows 20 and 220 are the added neighbours, and for the gap
  // 100 to 150 the neighbours 40 and 200 are the whole answer.
  const Case cases[] = {
      {"range before the series", 0, 5, {}},
      {"range inside, rows on both sides", 25, 215, {20, 30, 40, 200, 210, 220}},
      {"range in the gap", 100, 150, {40, 200}},
      {"range after the series", 300, 400, {250}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = b.db().GetRange(kId, c.min, c.max, nullptr, 0, true, {});
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(Times(got->Recs), c.want);
  }
}

TEST(RangeReadPlain, LimitReachedInsideABlockKeepsTheRestOfIt) {
  Base b;
  b.Series(kId);
  std::vector<int64_t> rows;
  for (int64_t k = 0; k < 10010; ++k) rows.push_back(1000 + k);
  b.Put(kId, rows);
  // Starting at the third row of a 4-row block, the 10000th record falls
  // two rows into a block.
  auto got = b.db().GetRange(kId, rows[2], kMaxT, nullptr, 0, false, {});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // Rows 2 and 3 finish the first block, and 2,499 blocks of four bring the count to 9,998. The
  // next block crosses 10,000 and is kept whole, giving 10,002 records, from index 2 to 10,003.
  ASSERT_EQ(got->Recs.size(), 10002u);
  EXPECT_TRUE(got->HasContinuation);
  EXPECT_EQ(got->Recs.front().Time, rows[2]);
  EXPECT_EQ(got->Recs.back().Time, rows[10003]);
  ASSERT_TRUE(got->EndCP);
  EXPECT_EQ(got->EndCP->Time, rows[10003]);
  // A paged read is cut at exactly its cap.
  auto page = SorvikTestPeer(b.db()).GetFromCP(*got->StartCP, 20000, toMax, nullptr, {});
  ASSERT_TRUE(page.ok()) << page.error().Text();
  // From the start pointer 10,008 rows lie ahead and 20,000 are asked for, so neither the series
  // nor the request ends this page. Unlike the plain read above, it does not keep the rest of the
  // block.
  EXPECT_EQ(page->Recs.size(), static_cast<size_t>(GetRangeLimitSimple));
  EXPECT_TRUE(page->HasContinuation);
}

TEST(RangeReadPlain, DensityGoesPlainOnlyWhenItCoversTheSpan) {
  Base b;
  b.Series(kId);
  // The span of this series does not fit 64 bits.
  b.Put(kId, {kMinT + 10, 0, kMaxT - 10});
  struct Case {
    const char* name;
    int64_t min, max, density;
    size_t want;  // records of the plain read; 0: the thinned read, which needs a decoder
  };
  // In wrapping 64-bit arithmetic kMaxT minus kMinT is -1, and a density of kMaxT would seem to
  // cover it; the second case requires the wide span to be respected. For the range -5 to 5 the
  // span is 10, so density 10 reads plainly and finds row 0, while 9 does not cover it.
  const Case cases[] = {
      {"density 0", kMinT, kMaxT, 0, 3},
      {"density within the 65-bit span", kMinT, kMaxT, kMaxT, 0},
      {"density covering a narrow range", -5, 5, 10, 1},
      {"density below a narrow range", -5, 5, 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = b.db().GetRange(kId, c.min, c.max, nullptr, c.density, false, {});
    // No decoder is passed on purpose: the thinned read then fails with this text, and the failure
    // shows which of the two reads was chosen.
    if (c.want == 0) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), "cannot be used with type any");
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->Recs.size(), c.want);
  }
}

TEST(RangeReadPlain, ChainCycleIsCorruption) {
  Base b;
  b.Series(kId);
  b.Put(kId, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130});
  // Both pointers are made while the chain is still intact, since they supply the block offsets
  // for the damage below. The 13 rows fill three blocks, starting at 10, 50 and 90, and put 130 in
  // a fourth.
  const RecordPointerT first = b.CP(kId, 10);
  const RecordPointerT third = b.CP(kId, 90);
  // The third block links back to the first.
  ASSERT_FALSE(b.blocks().store()->WriteNextLink(third.Offset, first.Offset));
  struct Read {
    const char* name;
    std::function<Result<RecWitchCP>()> run;
  };
  const Read reads[] = {
      {"plain", [&] { return b.db().GetRange(kId, kMinT, kMaxT, nullptr, 0, false, {}); }},
      {"paged", [&] { return SorvikTestPeer(b.db()).GetFromCP(first, 10000, toMax, nullptr, {}); }},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.name);
    // A walk that merely followed the links would go round forever or fill up with repeated rows.
    // Both reads have to notice the loop and return an error without any partial result.
    auto got = r.run();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(cust_error::Is(got.error(), cust_error::BaseCorrupted)) << got.error().Text();
  }
}

TEST(RangeReadCP, PointerOfATime) {
  Base b;
  b.Series(kId);
  b.Series(kOther);
  b.Put(kId, kGapped);
  struct Case {
    const char* name;
    int64_t time, want;
  };
  // Within a block a time between rows moves to the next newer row, so 15 gives 20 and 245 gives
  // 250. Between blocks it stays on the older block's last row, so 100 gives 40 and 235 gives 230.
  // Times outside the series go to its nearest end.
  const Case cases[] = {
      {"before the series", 5, 10},          {"first row", 10, 10},
      {"inside an older block", 15, 20},     {"gap between older blocks", 100, 40},
      {"first row after the gap", 200, 200}, {"gap before the write block", 235, 230},
      {"inside the write block", 245, 250},  {"newest row", 250, 250},
      {"after the series", 1000, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = b.db().GetCP(kId, c.time);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_EQ(p->Time, c.want);
    EXPECT_EQ(p->Id, kId);
    // Reading one row from the pointer proves that its offset and row index lead to the row, not
    // just that its time is right.
    auto one = SorvikTestPeer(b.db()).GetFromCP(*p, 1, toMax, nullptr, {});
    ASSERT_TRUE(one.ok()) << one.error().Text();
    ASSERT_EQ(Times(one->Recs), std::vector<int64_t>{c.want});
  }
  // A series that exists without rows and a series that does not exist are told apart by different
  // errors.
  auto empty = b.db().GetCP(kOther, 10);
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(cust_error::Is(empty.error(), cust_error::DataEmptyData)) << empty.error().Text();
  auto unknown = b.db().GetCP(999, 10);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(cust_error::Is(unknown.error(), cust_error::SeriesIndexNotFound));
}

TEST(RangeReadValueAtTime, AtAndNearBothEnds) {
  Base b;
  b.Series(kId);
  b.Put(kId, kGapped);
  ravel_shift::DecoderT dec = b.Decoder();
  struct Case {
    int64_t t;
    bool to_right;
    int64_t want;  // -1: no value
  };
  // Looking left finds the newest row at or before t, looking right the oldest at or after it: in
  // the gap, 100 gives 40 or 200. Beyond the end that the search faces there is no value, as with
  // 5 to the left and 251 to the right. The -1 marker works because the stored times are positive.
  const Case cases[] = {
      {5, false, -1},      {10, false, 10},   {15, false, 10},    {100, false, 40},
      {235, false, 230},   {250, false, 250}, {9999, false, 250}, {kMinT, false, -1},
      {kMaxT, false, 250}, {5, true, 10},     {10, true, 10},     {100, true, 200},
      {235, true, 240},    {250, true, 250},  {251, true, -1},    {kMinT, true, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("t " + std::to_string(c.t) + (c.to_right ? " to the right" : ""));
    auto got = b.db().GetValueAtTime(kId, c.t, &dec, c.to_right);
    if (c.want < 0) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), "no value available");
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->Time, c.want);
    EXPECT_EQ(got->Value, cross_def::Value(c.want));
    EXPECT_EQ(got->Q, QualityOf(c.want));
  }
}

TEST(RangeReadValueAtTime, LongSeriesAgainstTheStoredRows) {
  const std::vector<int64_t> rows = GappedSeries();
  for (bool item_cache : {true, false}) {
    SCOPED_TRACE(item_cache ? "item cache on" : "item cache off");
    EngineOptions o;
    o.use_index_cache = item_cache;
    SorvikOptions so;
    so.index.index_block_size = 2;
    Base b(o, so);
    b.Series(kId);
    b.Put(kId, rows);
    std::vector<int64_t> probes = Probes(rows);
    // Adds the time just before, at and just after each row, so every switch from one row to its
    // neighbour is probed, including those at block ends.
    for (int64_t t : rows) {
      probes.push_back(t - 1);
      probes.push_back(t);
      probes.push_back(t + 1);
    }
    for (int64_t t : probes) {
      for (bool to_right : {false, true}) {
        SCOPED_TRACE("t " + std::to_string(t) + (to_right ? " to the right" : ""));
        // Relies on rows being ascending. To the right the first row at or after t ends the
        // search; to the left each row at or before t overwrites the previous one, leaving the
        // newest. No match leaves it empty, and the read must then fail.
        std::optional<int64_t> want;
        for (int64_t r : rows) {
          if (to_right && r >= t) {
            want = r;
            break;
          }
          if (!to_right && r <= t) want = r;
        }
        auto got = b.db().GetValueAtTime(kId, t, nullptr, to_right);
        ASSERT_EQ(got.ok(), want.has_value()) << (got.ok() ? "" : got.error().Text());
        if (want) {
          EXPECT_EQ(got->Time, *want);
        }
      }
    }
  }
}

TEST(RangeReadDirection, PointerTimeFromTheStartBlock) {
  // Index times that no block holds any more (left by deletions) must not
  // turn into pointers that the walk then refuses.
  struct Case {
    const char* name;
    std::function<void(BlockIndexT&)> stale;
    int64_t min;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"series minimum", [](BlockIndexT& m) { m.SetMin(5); }, kMinT, {10, 20}},
      {"range minimum",
       [](BlockIndexT& m) {
         auto& r = m.MutableSubIndex();
         ASSERT_GE(r.size(), 2u);
         // Moves the indexed start of the second range from 200 to 150, where no row exists. The
         // read from 180 then falls inside the indexed range but before its first real row, and
         // has to begin with 200.
         r[1].Min -= 50;
       },
       180,
       {200, 210}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SorvikOptions so;
    so.index.index_block_size = 1;
    Base b({}, so);
    b.Series(kId);
    b.Put(kId, kGapped);
    {
      // The index entry is changed under its own mutex, and the enclosing scope releases it before
      // the read below, which would otherwise run while this thread still holds it.
      MapIndexBlockT::Entry m = b.blocks().mapIndex().Load(kId);
      std::lock_guard<std::mutex> l(m->mutex());
      c.stale(*m);
    }
    auto got = b.db().GetRangeDirection(kId, c.min, kMaxT, 2, toMax, nullptr, 0, {});
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(Times(got->Recs), c.want);
  }
}

TEST(RangeReadDirection, FirstAndLastRecordsOfARange) {
  Base b;
  b.Series(kId);
  b.Put(kId, kGapped);
  struct Case {
    const char* name;
    int64_t min, max, limit, direction, density;
    std::vector<int64_t> want;
    const cust_error::ErrorEntry* err = nullptr;
    const char* text = nullptr;
  };
  // Going towards older rows picks the last ones of the range but still lists them oldest first:
  // up to 100 with a limit of 3 gives 20 30 40. No neighbours are added here, so a range after the
  // series is a successful empty answer, and an oversized limit is no error.
  const Case cases[] = {
      {"first of the series", kMinT, kMaxT, 2, toMax, 0, {10, 20}},
      {"first after a time in a gap", 100, kMaxT, 3, toMax, 0, {200, 210, 220}},
      {"last before a time in a gap", kMinT, 100, 3, toMin, 0, {20, 30, 40}},
      {"last of the series", kMinT, kMaxT, 3, toMin, 0, {230, 240, 250}},
      {"range missing the series", 300, 400, 3, toMax, 0, {}},
      {"limit above the cap", kMinT, kMaxT, 1 << 20, toMax, 0, kGapped},
      {"direction 0", kMinT, kMaxT, 2, 0, 0, {}, &cust_error::DataIncorrectDirection},
      {"limit 0", kMinT, kMaxT, 0, toMax, 0, {}, &cust_error::DataIncorrectLimit},
      {"density",
       kMinT,
       kMaxT,
       2,
       toMax,
       5,
       {},
       nullptr,
       "cannot be used with type any"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got =
        b.db().GetRangeDirection(kId, c.min, c.max, c.limit, c.direction, nullptr, c.density, {});
    if (c.err != nullptr || c.text != nullptr) {
      ASSERT_FALSE(got.ok());
      if (c.err) {
        EXPECT_TRUE(cust_error::Is(got.error(), *c.err)) << got.error().Text();
      }
      if (c.text) {
        EXPECT_EQ(got.error().Text(), c.text);
      }
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(Times(got->Recs), c.want);
  }
}

TEST(RangeReadSeries, UnknownOrEmptySeries) {
  Base b;
  b.Series(kOther);  // no rows
  for (int64_t id : {int64_t{999}, kOther}) {
    SCOPED_TRACE("series " + std::to_string(id));
    // The same state gets a different answer from each read. For the known series without rows,
    // GetLastValue reports the series as not found, GetValueAtTime says that no value is
    // available, and GetRangeWithCP succeeds with no records, pointers or continuation.
    const bool known = id == kOther;
    auto last = b.db().GetLastValue(id, nullptr);
    ASSERT_FALSE(last.ok());
    EXPECT_TRUE(cust_error::Is(last.error(), cust_error::SeriesIndexNotFound));
    auto at = b.db().GetValueAtTime(id, 10, nullptr, false);
    ASSERT_FALSE(at.ok());
    if (known) {
      EXPECT_EQ(at.error().Text(), "no value available");
    } else {
      EXPECT_TRUE(cust_error::Is(at.error(), cust_error::SeriesIndexNotFound));
    }
    auto with = SorvikTestPeer(b.db()).GetRangeWithCP(id, kMinT, kMaxT, nullptr, true, {});
    if (known) {
      ASSERT_TRUE(with.ok()) << with.error().Text();
      EXPECT_TRUE(with->Recs.empty());
      EXPECT_FALSE(with->StartCP || with->EndCP || with->HasContinuation);
    } else {
      ASSERT_FALSE(with.ok());
      EXPECT_TRUE(cust_error::Is(with.error(), cust_error::SeriesIndexNotFound));
    }
  }
}

TEST(RangeReadLastValue, NewestRowWhereverItLies) {
  struct Case {
    const char* name;
    std::vector<int64_t> rows;
    bool roll_over;
  };
  const Case cases[] = {
      {"in the write block", {10, 20, 30, 40, 50, 60}, false},
      {"write block full", {10, 20, 30, 40}, false},
      {"write block empty after a roll-over", {10, 20, 30, 40, 50, 60, 70, 80}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Base b;
    b.Series(kId);
    b.Put(kId, c.rows);
    // The eight rows fill two blocks, and the roll-over opens a write block with no rows in it.
    // The newest row, 80, then has to be found in the older block.
    if (c.roll_over) b.RollOver(kId);
    ravel_shift::DecoderT dec = b.Decoder();
    auto got = b.db().GetLastValue(kId, &dec);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->Time, c.rows.back());
    EXPECT_EQ(got->Value, cross_def::Value(c.rows.back()));
    EXPECT_EQ(got->Q, QualityOf(c.rows.back()));
    // Without a decoder the slot comes back as its 8 bytes.
    auto raw = b.db().GetLastValue(kId, nullptr);
    ASSERT_TRUE(raw.ok()) << raw.error().Text();
    cross_def::Array8 slot{};
    // Encodes the expected value with the engine's own converter, so the comparison does not
    // assume a byte layout.
    ASSERT_FALSE(b.db().DB()->Converter().ValToBinaryAs(cross_def::Value(c.rows.back()), slot));
    EXPECT_EQ(raw->Value, cross_def::Value(slot));
  }
}

// Readers that take no lock of their own run beside a writer that appends
// and rolls blocks over: each answer must be a state the series really had.
TEST(RangeReadConcurrency, LockFreeReadersBesideAWriter) {
  Base b;
  b.Series(kId);
  // Written before the thread starts, so even the earliest read finds a row and a failed
  // GetLastValue counts as an error.
  b.Put(kId, 10);
  constexpr int64_t kRows = 600;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int64_t k = 2; k <= kRows; ++k) b.Put(kId, 10 * k);
    done = true;
  });
  int64_t last_seen = 0;
  // Failures in the loop are recorded with ADD_FAILURE and a flag instead of ASSERT. ASSERT would
  // return from the test before join, and destroying a thread that is still joinable ends the
  // process.
  bool failed = false;
  while (!done && !failed) {
    auto last = b.db().GetLastValue(kId, nullptr);
    // The writer stores only multiples of ten in ascending order, so a time off that grid would be
    // a torn read and a smaller one than before a step back to an older state.
    if (!last.ok() || last->Time % 10 != 0 || last->Time < last_seen) {
      failed = true;
      ADD_FAILURE() << "last value "
                    << (last.ok() ? std::to_string(last->Time) : last.error().Text());
      break;
    }
    last_seen = last->Time;
    // Aims a little behind the newest row, so the pages run into the blocks being written. While
    // the series is shorter than that, the time lies before it and the pointer goes to the first
    // row.
    auto p = b.db().GetCP(kId, last_seen - 35);
    if (!p.ok()) {
      failed = true;
      ADD_FAILURE() << p.error().Text();
      break;
    }
    for (int64_t direction : {toMax, toMin}) {
      auto page = SorvikTestPeer(b.db()).GetFromCP(*p, 7, direction, nullptr, {});
      if (!page.ok()) {
        failed = true;
        ADD_FAILURE() << page.error().Text();
        // Leaves only the loop over directions; the failed flag is what ends the outer loop and
        // lets the test reach join.
        break;
      }
      const std::vector<int64_t> t = Times(page->Recs);
      for (size_t k = 0; k < t.size(); ++k) {
        // A page must be an unbroken run in steps of ten. A time of 0 would be an unused slot of a
        // write block taken for a row, and a larger step a row lost at a block end. Seven rows do
        // not fit in one 4-row block, so a full page crosses at least one.
        if (t[k] % 10 != 0 || t[k] <= 0 || (k > 0 && t[k] != t[k - 1] + 10)) {
          failed = true;
          ADD_FAILURE() << "page holds " << t[k] << " at " << k;
          break;
        }
      }
    }
  }
  // The final checks need the writer finished: only then is the newest time fixed at 6,000 and the
  // engine at rest for the invariants.
  writer.join();
  auto last = b.db().GetLastValue(kId, nullptr);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->Time, 10 * kRows);
  testing::CheckInvariants(b.db());
}

// Every page of a rows answer carries what the records answer carries, as
// the stored rows: a walk of the whole series in pages of `limit`, entered by
// GetRangeDirection (density 0 and one covering the span) and paged on by
// GetRangeFromCP_DPI.
TEST(RangeReadRows, SameRowsAsTheRecords) {
  Base b;
  b.Series(kId);
  b.Put(kId, kGapped);
  b.Series(kOther);
  b.Put(kOther, {5, 15});
  ravel_shift::DecoderT dec = b.Decoder();
  struct Case {
    const char* name;
    int64_t direction, limit, min, max, density;
  };
  const Case cases[] = {
      {"newer, pages of 3", toMax, 3, kMinT, kMaxT, 0},
      {"newer, pages of a block, from inside the first", toMax, 4, 15, kMaxT, 0},
      {"newer, the range ending on a block's last row", toMax, 5, kMinT, 230, 0},
      {"older, pages of 3", toMin, 3, kMinT, kMaxT, 0},
      {"newer, one page, within a range", toMax, 100, 25, 235, 0},
      {"older, pages of 2, density covering the span", toMin, 2, 0, 300, 1000},
  };
  for (const char* stage : {"written", "reopened"}) {
    SCOPED_TRACE(stage);
    if (std::string(stage) == "reopened") {
      b.Reopen();
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Both forms go through the same call with the same arguments, so any difference between the
      // answers comes from the form alone.
      auto read = [&](const std::optional<RecordPointerT>& from, RangeFormT form) {
        return from ? b.db().GetRangeFromCP_DPI(*from, c.min, c.max, c.limit, c.direction, nullptr,
                                                c.density, {}, form)
                    : b.db().GetRangeDirection(kId, c.min, c.max, c.limit, c.direction, nullptr,
                                               c.density, {}, form);
      };
      std::optional<RecordPointerT> cp;
      std::vector<int64_t> seen;
      // The bound stops a walk that fails to advance. The longest case, pages of 2 over ten rows,
      // needs ten pages.
      for (int page = 0; page < 20; ++page) {
        Result<RecWitchCP> recs = read(cp, RangeFormT::kRecs);
        Result<RecWitchCP> rows = read(cp, RangeFormT::kRows);
        ASSERT_TRUE(recs.ok() && rows.ok());
        EXPECT_TRUE(rows->Recs.empty());
        EXPECT_TRUE(recs->Rows.empty());
        ASSERT_EQ(rows->Rows.size(), recs->Recs.size()) << "page " << page;
        for (size_t i = 0; i < rows->Rows.size(); ++i) {
          const RowT& row = rows->Rows[i];
          const RecT& rec = recs->Recs[i];
          EXPECT_EQ(row.Time, rec.Time);
          // No decoder was given, so the record holds the raw slot and can be compared directly
          // with the slot in the row.
          EXPECT_EQ(cross_def::Value(row.Val), rec.Value);
          EXPECT_EQ(row.Q, rec.Q);
          seen.push_back(row.Time);
        }
        // Comparing the printed pointers covers their presence and the printed details at once,
        // not just the time.
        EXPECT_EQ(String(rows->StartCP), String(recs->StartCP));
        EXPECT_EQ(String(rows->EndCP), String(recs->EndCP));
        EXPECT_EQ(rows->HasContinuation, recs->HasContinuation);
        const bool more = recs->HasContinuation;
        cp = c.direction == toMax ? recs->EndCP : recs->StartCP;
        FreeRecs(recs->Recs);
        if (!more) break;
      }
      std::vector<int64_t> want;
      for (int64_t t : kGapped) {
        if (t >= c.min && t <= c.max) want.push_back(t);
      }
      // Walking towards older rows appends pages in falling order, for example 240 250, then 230
      // 240. std::unique drops only adjacent duplicates, so the sort has to come first.
      std::sort(seen.begin(), seen.end());
      seen.erase(std::unique(seen.begin(), seen.end()), seen.end());  // pages share their ends
      EXPECT_EQ(seen, want);
    }
  }

  // A decoder keeps the records: the rows form is only for stored slots.
  auto decoded = b.db().GetRangeDirection(kId, kMinT, kMaxT, 100, toMax, &dec, 0, {},
                                          RangeFormT::kRows);
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(decoded->Rows.empty());
  EXPECT_EQ(Times(decoded->Recs), kGapped);
  FreeRecs(decoded->Recs);
}

// Blob series: records of one or more blocks, written through the engine.
class BlobBase : public Base {
 public:
  // Unlike Put for a list, it checks nothing beyond its own write; a caller that loops over
  // records has to look at HasFatalFailure after each call.
  void PutText(int64_t id, int64_t t, const std::string& text) {
    auto r = db().Add(id, t, cross_def::Value(text), QualityOf(t));
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
};

TEST(RangeReadBlob, RecordsOfOneAndOfSeveralBlocks) {
  BlobBase b;
  b.Series(kId, ravel_shift::STRING);
  // Text lengths run from 0 to 200 bytes. The empty text at 30 is a record like the others and
  // must appear in ranges and pages.
  const std::vector<std::pair<int64_t, std::string>> recs = {
      {10, "a"}, {20, std::string(200, 'b')}, {30, ""}, {40, std::string(81, 'd')}, {50, "e"}};
  for (const auto& [t, text] : recs) {
    b.PutText(kId, t, text);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  ravel_shift::DecoderT dec = b.Decoder(ravel_shift::STRING);
  auto text_of = [&](int64_t t) {
    for (const auto& [rt, text] : recs)
      if (rt == t) return text;
    // Differs from all the stored texts, so a record with an unexpected time also fails the
    // comparison of its value.
    return std::string("?");
  };

  auto last = b.db().GetLastValue(kId, &dec);
  ASSERT_TRUE(last.ok()) << last.error().Text();
  EXPECT_EQ(last->Time, 50);
  EXPECT_EQ(last->Value, cross_def::Value(std::string("e")));

  struct Range {
    int64_t min, max;
    bool outer;
    std::vector<int64_t> want;
  };
  // For blobs the expected answer with neighbours has only the older one: 15 to 45 adds 10 but not
  // 50, whereas a row series adds both. A range after the last record still yields that record.
  for (const Range& r :
       {Range{15, 45, false, {20, 30, 40}}, Range{15, 45, true, {10, 20, 30, 40}},
        Range{kMinT, kMaxT, false, {10, 20, 30, 40, 50}}, Range{60, 70, true, {50}}}) {
    SCOPED_TRACE("range " + std::to_string(r.min) + ".." + std::to_string(r.max));
    auto got = b.db().GetRange(kId, r.min, r.max, &dec, 0, r.outer, {});
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(Times(got->Recs), r.want);
    for (const RecT& rec : got->Recs) EXPECT_EQ(rec.Value, cross_def::Value(text_of(rec.Time)));
  }

  for (int64_t direction : {toMax, toMin}) {
    SCOPED_TRACE(direction == toMax ? "pages towards newer" : "pages towards older");
    std::vector<int64_t> seen;
    auto page = b.db().GetRangeDirection(kId, kMinT, kMaxT, 2, direction, &dec, 0, {});
    for (int k = 0; k < 10; ++k) {
      ASSERT_TRUE(page.ok()) << page.error().Text();
      std::vector<int64_t> t = Times(page->Recs);
      ASSERT_FALSE(t.empty());
      // Every page after the first repeats the boundary record.
      if (!seen.empty()) {
        ASSERT_EQ(direction == toMax ? t.front() : t.back(),
                  direction == toMax ? seen.back() : seen.front());
      }
      if (direction == toMax) {
        // The shared record is skipped except on the first page, when seen is still empty. With a
        // limit of 2 each later page adds one record, so five records take five pages.
        seen.insert(seen.end(), t.begin() + (seen.empty() ? 0 : 1), t.end());
      } else {
        seen.insert(seen.begin(), t.begin(), t.end() - (seen.empty() ? 0 : 1));
      }
      if (!page->HasContinuation) break;
      // The pointer is read out of the current page before the assignment replaces that page with
      // the next one.
      page = SorvikTestPeer(b.db()).GetFromCP(direction == toMax ? *page->EndCP : *page->StartCP, 2, direction,
                              &dec, {});
    }
    EXPECT_EQ(seen, (std::vector<int64_t>{10, 20, 30, 40, 50}));
  }
  // Records asked for as rows stay records: a blob series keeps no rows.
  auto as_rows = b.db().GetRangeDirection(kId, kMinT, kMaxT, 100, toMax, nullptr, 0, {},
                                          RangeFormT::kRows);
  ASSERT_TRUE(as_rows.ok()) << as_rows.error().Text();
  EXPECT_TRUE(as_rows->Rows.empty());
  EXPECT_EQ(Times(as_rows->Recs), (std::vector<int64_t>{10, 20, 30, 40, 50}));

  struct Probe {
    int64_t t;
    int64_t cp, before;  // before: -1 no value
  };
  // At time 5 the two calls part: GetCP moves up to the first record, 10, while GetValueAtTime has
  // nothing at or before that time and fails. At 25 both settle on 20, the older neighbour, as
  // between the blocks of a row series.
  for (const Probe& p :
       {Probe{5, 10, -1}, Probe{20, 20, 20}, Probe{25, 20, 20}, Probe{99, 50, 50}}) {
    SCOPED_TRACE("time " + std::to_string(p.t));
    auto cp = b.db().GetCP(kId, p.t);
    ASSERT_TRUE(cp.ok()) << cp.error().Text();
    EXPECT_EQ(cp->Time, p.cp);
    // A blob record is addressed by its block alone, so the row index of its pointer stays 0
    // whatever its position in the series.
    EXPECT_EQ(cp->RowIndex, 0);
    auto at = b.db().GetValueAtTime(kId, p.t, &dec, false);
    if (p.before < 0) {
      EXPECT_FALSE(at.ok());
    } else {
      ASSERT_TRUE(at.ok()) << at.error().Text();
      EXPECT_EQ(at->Time, p.before);
      EXPECT_EQ(at->Value, cross_def::Value(text_of(p.before)));
    }
  }
  testing::CheckInvariants(b.db());
}

// A window between two records holds none: both directions answer empty,
// while a pointer given on the wrong side of the window stays an error.
TEST(RangeReadBlob, WindowBetweenRecordsReadsEmpty) {
  BlobBase b;
  b.Series(kId, ravel_shift::STRING);
  for (int64_t t : {10, 100, 200}) {
    // The middle record is far longer than its neighbours, so the windows on either side of it
    // border on a long record as well as on a short one.
    b.PutText(kId, t, std::string(t == 100 ? 150 : 5, 'x'));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  ravel_shift::DecoderT dec = b.Decoder(ravel_shift::STRING);
  for (int64_t direction : {toMax, toMin}) {
    for (auto [min, max] : {std::pair<int64_t, int64_t>{20, 50}, {110, 190}}) {
      SCOPED_TRACE(std::to_string(direction) + " " + std::to_string(min) + ".." +
                   std::to_string(max));
      auto got = b.db().GetRangeDirection(kId, min, max, 10, direction, &dec, 0, {});
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_TRUE(got->Recs.empty());
      EXPECT_FALSE(got->HasContinuation);
    }
  }
  auto cp = b.db().GetCP(kId, 200);
  ASSERT_TRUE(cp.ok()) << cp.error().Text();
  // Record 200 is already beyond the window's upper end of 50, and a walk towards newer records
  // can only move further away. The call reports this as an error, unlike the empty windows above,
  // where the engine picks the entry itself.
  auto wrong = b.db().GetRangeFromCP(*cp, 20, 50, 10, toMax, &dec, {});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Text(), "empty data");
  testing::CheckInvariants(b.db());
}

}  // namespace
}  // namespace core
