// Row writes and deletions against a real catalogue.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/types/series_ids.h"
#include "foundation/cust_error/errors.h"
#include "server/tcp/commands/row_batch.h"
#include "server/tcp/commands/row_writes_fixture_for_test.h"

namespace server::tcp::testing {
namespace {

using DataWrite = RowWritesFixture;

// HandleDataAddRows gives this one text both for a payload too short for its base id and for a
// record that cannot be decoded, so tests tell the two apart by the rows left behind.
const std::string kBroken = "error: broken packet from 127.0.0.1:40000";

// HandleDataAddRow reads base id, series id, class byte, time, value and quality in that order and
// answers at the first bad one. A case therefore has to be valid up to the field it is about.
TEST_F(DataWrite, AddRowRefusals) {
  struct Case {
    const char* name;
    Req req;
    std::string want;
  };
  // "short fixed value" sends 4 bytes after the time where class 0 needs 8, and "short text"
  // announces 5 bytes but carries 2. "unknown series" passes the handler's own checks and is
  // refused by the engine's Add.
  const Case cases[] = {
      {"no base id", Req(), "error: " + Numbered(cust_error::BaseIdNotFound)},
      {"unbound id", Req().I(2).I(kFixed), "error: " + Numbered(cust_error::BaseIdNotFound)},
      {"no series id", Req().I(kBaseId), "error: " + Numbered(cust_error::SeriesIdNotFound)},
      {"system series", Req().I(kBaseId).I(core::SeriesInfoId).B(0).I(1).I(5).Raw(Batch::Q(1)),
       "error: " + Numbered(cust_error::SeriesInvalidId)},
      {"last reserved id", Req().I(kBaseId).I(core::EndReservedId).B(0).I(1).I(5).Raw(Batch::Q(1)),
       "error: " + Numbered(cust_error::SeriesInvalidId)},
      // The missing class byte counts as 0 and the time fails.
      {"ends after series", Req().I(kBaseId).I(kFixed), "error: invalid time"},
      {"no time", Req().I(kBaseId).I(kFixed).B(0), "error: invalid time"},
      {"short fixed value", Req().I(kBaseId).I(kFixed).B(0).I(1).I32(5), "error: invalid value"},
      {"no length", Req().I(kBaseId).I(kBlob).B(1).I(1), "error: invalid len value"},
      {"zero length", Req().I(kBaseId).I(kBlob).B(1).I(1).I32(0).Raw(Batch::Q(1)),
       "error: invalid len value"},
      {"negative length", Req().I(kBaseId).I(kBlob).B(1).I(1).I32(-3), "error: invalid len value"},
      {"short text", Req().I(kBaseId).I(kBlob).B(1).I(1).I32(5).B('a').B('b'),
       "error: invalid value"},
      {"short quality", Req().I(kBaseId).I(kFixed).B(0).I(1).I(5).B(0).B(0).B(0),
       "error: invalid quality"},
      {"unknown series", Req().I(kBaseId).I(kMissing).B(0).I(1).I(5).Raw(Batch::Q(1)),
       "error: series id '99' not found"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(HandleDataAddRow, c.req).Kind(), c.want) << c.name;
  }
  // The cases share one base and nothing is cleared between them, so a single look after the loop
  // shows that no refusal left a row.
  EXPECT_TRUE(Rows(kFixed).empty());
  EXPECT_TRUE(Rows(kBlob).empty());
}

// Class 0 takes 8 value bytes, class 1 a 32-bit length and that many bytes, and another class
// takes none, leaving an empty value.
TEST_F(DataWrite, AddRowWritesTheBytesAsSent) {
  EXPECT_EQ(
      Run(HandleDataAddRow, Req().I(kBaseId).I(kFixed).B(0).I(100).I(42).Raw(Batch::Q(7))).Kind(),
      "done");
  EXPECT_EQ(
      Run(HandleDataAddRow, Req().I(kBaseId).I(kBlob).B(1).I(100).S("abc").Raw(Batch::Q(7))).Kind(),
      "done");
  // No value bytes: the quality follows the time; trailing bytes are ignored.
  EXPECT_EQ(
      Run(HandleDataAddRow, Req().I(kBaseId).I(kBlob).B(2).I(200).Raw(Batch::Q(7)).B(9)).Kind(),
      "done");
  // The class only frames the value: a fixed value into a text series is an
  // 8-byte record, 8 bytes of text into a fixed series fill the slot.
  EXPECT_EQ(
      Run(HandleDataAddRow, Req().I(kBaseId).I(kBlob).B(0).I(300).I(5).Raw(Batch::Q(7))).Kind(),
      "done");
  EXPECT_EQ(
      Run(HandleDataAddRow, Req().I(kBaseId).I(kFixed).B(1).I(300).S("12345678").Raw(Batch::Q(7)))
          .Kind(),
      "done");

  EXPECT_EQ(Rows(kFixed),
            (std::map<int64_t, std::vector<uint8_t>>{{100, Word(42)}, {300, Text("12345678")}}));
  EXPECT_EQ(Rows(kBlob), (std::map<int64_t, std::vector<uint8_t>>{
                             {100, Text("abc")}, {200, {}}, {300, Word(5)}}));
  // The maps above hold times and values but no quality, so the quality bytes are checked here
  // through the last row, the one at 300.
  auto last = db_->GetLastValue(kFixed, nullptr);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->GetQ(), 7u);
}

// Closing the base leaves its id bound on the connection: the answer is BaseNotOpened, not the
// BaseIdNotFound that an unbound id gets.
TEST_F(DataWrite, WritesToAClosedBaseAreRefused) {
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the close
  // succeeded.
  ASSERT_FALSE(db_->Close());
  const std::string closed = "error: " + Numbered(cust_error::BaseNotOpened);
  EXPECT_EQ(
      Run(HandleDataAddRow, Req().I(kBaseId).I(kFixed).B(0).I(1).I(5).Raw(Batch::Q(1))).Kind(),
      closed);
  EXPECT_EQ(Run(HandleDataDeleteRow, Req().I(kBaseId).I(kFixed).I(1)).Kind(), closed);
  EXPECT_EQ(Run(HandleDataDeleteRows, Req().I(kBaseId).I(kFixed).I(1).I(2)).Kind(), closed);
  // The batch used to be answered done with nothing written.
  EXPECT_EQ(Run(HandleDataAddRows, Batch().Fixed(kFixed, 1, 5).r).Kind(), closed);
  // A batch of just the base id is refused too, although the same bytes sent to an open base are
  // answered done.
  EXPECT_EQ(Run(HandleDataAddRows, Batch().r).Kind(), closed);
}

// A span may match nothing and still succeed with a count of 0, while deleting a single row that
// is not there is an error.
TEST_F(DataWrite, Deletions) {
  for (int64_t t : {10, 20, 30, 40}) {
    ASSERT_EQ(
        Run(HandleDataAddRow, Req().I(kBaseId).I(kFixed).B(0).I(t).I(t).Raw(Batch::Q(1))).Kind(),
        "done");
  }
  struct Case {
    const char* name;
    HandlerFn h;
    Req req;
    std::string want;
  };
  // "row: no row there" is well formed; it fails because DelRows reports 0 rows for time 15. A
  // missing start and a missing end of a span give the same text.
  const Case refusals[] = {
      {"row: unbound", HandleDataDeleteRow, Req().I(5).I(kFixed).I(10),
       "error: " + Numbered(cust_error::BaseIdNotFound)},
      {"row: no series", HandleDataDeleteRow, Req().I(kBaseId),
       "error: " + Numbered(cust_error::SeriesIdNotFound)},
      {"row: reserved", HandleDataDeleteRow, Req().I(kBaseId).I(core::EndReservedId).I(10),
       "error: " + Numbered(cust_error::SeriesInvalidId)},
      {"row: no time", HandleDataDeleteRow, Req().I(kBaseId).I(kFixed), "error: invalid time"},
      {"row: no row there", HandleDataDeleteRow, Req().I(kBaseId).I(kFixed).I(15),
       "error: " + Numbered(cust_error::DataRecNotFound)},
      {"rows: no series", HandleDataDeleteRows, Req().I(kBaseId),
       "error: " + Numbered(cust_error::SeriesIdNotFound)},
      {"rows: reserved", HandleDataDeleteRows, Req().I(kBaseId).I(core::SeriesInfoId).I(0).I(9),
       "error: " + Numbered(cust_error::SeriesInvalidId)},
      {"rows: no from", HandleDataDeleteRows, Req().I(kBaseId).I(kFixed), "error: invalid time"},
      {"rows: no to", HandleDataDeleteRows, Req().I(kBaseId).I(kFixed).I(0), "error: invalid time"},
  };
  for (const Case& c : refusals) EXPECT_EQ(Run(c.h, c.req).Kind(), c.want) << c.name;
  // Must run before the deletions below, while the four rows are still expected to be whole.
  EXPECT_EQ(Times(kFixed), (std::vector<int64_t>{10, 20, 30, 40}));

  EXPECT_EQ(Run(HandleDataDeleteRow, Req().I(kBaseId).I(kFixed).I(20)).Kind(), "done");
  // Both ends of the span count: 25 to 40 takes the rows at 30 and 40, so the reply carries 2 and,
  // with 20 already gone, only 10 remains.
  Reply n = Run(HandleDataDeleteRows, Req().I(kBaseId).I(kFixed).I(25).I(40));
  ASSERT_EQ(n.Kind(), "data");
  EXPECT_EQ(n.payload, Word(2));
  EXPECT_EQ(Times(kFixed), (std::vector<int64_t>{10}));
  n = Run(HandleDataDeleteRows, Req().I(kBaseId).I(kFixed).I(50).I(60));
  ASSERT_EQ(n.Kind(), "data");
  EXPECT_EQ(n.payload, Word(0));
}

// Records ahead of the malformed one stay written; fixed_written lists their times.
TEST_F(DataWrite, BatchMalformations) {
  struct Case {
    const char* name;
    Batch batch;
    std::vector<int64_t> fixed_written;
  };
  Batch short_id;
  // The base id takes 8 bytes, so 7 leave it one short and the handler answers before decoding it.
  short_id.r.bytes.resize(7);
  Batch empty;
  empty.r.bytes.clear();
  // A fixed record is 29 bytes: series 8, class 1, time 8, value 8, quality 4. Cut(2) leaves 27,
  // enough to start the record but not to finish it; Cut(10) leaves 19, below the 25 needed to
  // start one.
  const Case cases[] = {
      {"empty", empty, {}},
      {"shorter than its base id", short_id, {}},
      {"last record lacks two quality bytes",
       Batch().Fixed(kFixed, 1, 1).Fixed(kFixed, 2, 2).Fixed(kFixed, 3, 3).Cut(2),
       {1, 2}},
      // 21 bytes: fewer than 25 remain at its start.
      {"value-less record at the end", Batch().Fixed(kFixed, 1, 1).NoValue(kFixed, 9), {1}},
      {"a few stray bytes", Batch().Fixed(kFixed, 1, 1).Fixed(kFixed, 2, 2).Cut(10), {1}},
  };
  // The full-range delete closing each pass empties kFixed, so the times compared come from that
  // case's batch alone.
  for (const Case& c : cases) {
    ASSERT_EQ(Run(HandleDataAddRows, c.batch.r).Kind(), kBroken) << c.name;
    EXPECT_EQ(Times(kFixed), c.fixed_written) << c.name;
    (void)db_->DelRows(kFixed, INT64_MIN, INT64_MAX);
  }
}

TEST_F(DataWrite, BatchTextLengthsThatDoNotFit) {
  // Covers negative lengths, one longer than the bytes left, and the largest, to which nothing can
  // be added in 32 bits without overflow.
  for (int32_t len : {-1, INT32_MIN, 100, INT32_MAX}) {
    Batch b;
    b.Fixed(kFixed, 1, 1);
    // The 16 filler bytes make this record 37 bytes long, so it clears the 25-byte minimum and the
    // length itself has to cause the refusal.
    b.r.I(kBlob).B(1).I(5).I32(len).Raw(std::vector<uint8_t>(16, 'x'));
    EXPECT_EQ(Run(HandleDataAddRows, b.r).Kind(), kBroken) << len;
    // Rows are not cleared between passes; writing time 1 again still leaves a single row there.
    EXPECT_EQ(Times(kFixed), std::vector<int64_t>{1});
    EXPECT_TRUE(Rows(kBlob).empty());
  }
}

TEST_F(DataWrite, BatchWritesEveryWellFormedRecord) {
  // An empty text ending the batch is exactly 25 bytes; a value-less record
  // is fine where a longer record follows it.
  Batch b;
  b.Fixed(kFixed, 1, 11)
      .Blob(kBlob, 2, "xy")
      .NoValue(kBlob, 3, 7)
      .Fixed(kFixed, 4, 44)
      .Blob(kBlob, 5, "");
  EXPECT_EQ(Run(HandleDataAddRows, b.r).Kind(), "done");
  EXPECT_EQ(Rows(kFixed), (std::map<int64_t, std::vector<uint8_t>>{{1, Word(11)}, {4, Word(44)}}));
  // A value-less record and an empty text read back alike, as an empty value.
  EXPECT_EQ(Rows(kBlob),
            (std::map<int64_t, std::vector<uint8_t>>{{2, Text("xy")}, {3, {}}, {5, {}}}));

  // Only the base id: nothing to write.
  EXPECT_EQ(Run(HandleDataAddRows, Batch().r).Kind(), "done");
  // Base id 2 is not bound here, so the batch is refused before any record is written and time 9
  // must not appear below.
  EXPECT_EQ(Run(HandleDataAddRows, Batch(2).Fixed(kFixed, 9, 9).r).Kind(),
            "error: " + Numbered(cust_error::BaseIdNotFound));
  EXPECT_EQ(Times(kFixed), (std::vector<int64_t>{1, 4}));
}

// The handler passes no failure callback, so the first refused row ends the batch: time 1 stays,
// time 3 is not reached, and the reply carries that row's error.
TEST_F(DataWrite, BatchStopsAtTheFirstFailingRow) {
  struct Case {
    const char* name;
    int64_t failing;
    std::string want;
  };
  const Case cases[] = {
      {"engine failure", kMissing, "error: series id '99' not found"},
      {"reserved id", core::EndReservedId, "error: " + Numbered(cust_error::SeriesInvalidId)},
  };
  for (const Case& c : cases) {
    Batch b;
    b.Fixed(kFixed, 1, 1).Fixed(c.failing, 2, 2).Fixed(kFixed, 3, 3);
    EXPECT_EQ(Run(HandleDataAddRows, b.r).Kind(), c.want) << c.name;
    EXPECT_EQ(Times(kFixed), std::vector<int64_t>{1}) << c.name;
    (void)db_->DelRows(kFixed, INT64_MIN, INT64_MAX);
  }
}

TEST_F(DataWrite, StopEndsABatchBetweenTwoRunsOfRows) {
  Batch b;
  for (int64_t t = 1; t <= 300; ++t) b.Fixed(kFixed, t, t);
  // The stop is set before the handler starts, yet a first run of rows is written, because the
  // stop takes effect between runs. The 300 rows make the batch longer than one run.
  conn_->stop = true;
  EXPECT_EQ(Run(HandleDataAddRows, b.r).Kind(), "error: server stopping");
  // The first run of rows stays written, as for any failed batch.
  EXPECT_EQ(Times(kFixed).size(), 63u);
}

// A batch that goes round its series keeps their classes while the
// catalogue stays unchanged; a series made again with another class in the
// middle of the batch is checked against its new class.
TEST_F(DataWrite, ClassesKeptForABatchFollowTheCatalogue) {
  Batch b;
  b.Fixed(kFixed, 1, 1).Fixed(kOther, 1, 1).Fixed(kFixed, 2, 2).Fixed(kOther, 2, 2);
  b.Fixed(kBlob, 3, 3);  // refused: the handler below makes kFixed a text series
  b.Fixed(kFixed, 4, 4).Fixed(kOther, 4, 4).Blob(kFixed, 5, "ab").Fixed(kOther, 5, 5);
  std::vector<std::string> failed;
  // Returning true lets the batch go on after a refused row. The series is remade on the first
  // failure only, so the second one merely gets recorded.
  auto on_fail = [&](const cust_error::Error& err) {
    failed.push_back(err.Text());
    if (failed.size() == 1) {
      EXPECT_FALSE(db_->DelSeries(kFixed));
      AddSeries(kFixed, 19);
    }
    return true;
  };
  const std::span<const uint8_t> batch(b.r.bytes);
  // Called directly because the handler sets neither check_class nor a callback. The span still
  // begins with the base id, as the handler passes it, and views the bytes of b, which must stay
  // unchanged meanwhile.
  const BatchResultT res = WriteRowBatch(*db_, batch, BatchPolicyT{.check_class = true}, on_fail);
  EXPECT_EQ(res.end, BatchResultT::kComplete);
  // Four rows go in before the refusal at time 3; after it the fixed value at 4 is refused by the
  // remade kFixed, and kOther 4, the text at 5 and kOther 5 go in, making 7.
  EXPECT_EQ(res.written, 7);
  EXPECT_EQ(failed, std::vector<std::string>(2, Numbered(cust_error::DataClassMissMatch)));
  // The count of 7 includes kFixed rows 1 and 2, but they went with the deleted series, so only
  // the text remains.
  EXPECT_EQ(Rows(kFixed), (std::map<int64_t, std::vector<uint8_t>>{{5, Text("ab")}}));
  EXPECT_EQ(Times(kOther), (std::vector<int64_t>{1, 2, 4, 5}));
}

TEST_F(DataWrite, BatchThatCannotBeReadWhole) {
  Req r;
  r.I32(40).I(kBaseId);  // announces 40 bytes, sends 8
  conn_->Feed(r.bytes);
  // A failed read is both answered and returned: the handler hands back the read error itself,
  // hence EXPECT_TRUE.
  EXPECT_TRUE(HandleDataAddRows(*conn_));
  EXPECT_EQ(ParseOne(conn_->TakeOut()).Kind(), "error: EOF");
  EXPECT_TRUE(Rows(kFixed).empty());
}

}  // namespace
}  // namespace server::tcp::testing
