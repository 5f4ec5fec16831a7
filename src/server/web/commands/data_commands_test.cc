// The data commands against a real base: time forms both ways, paging with
// continuation pointers, the refusals of bad numbers, values and pointers,
// and bounds.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/engine/sorvik.h"
#include "core/types/series_ids.h"
#include "foundation/cust_error/errors.h"
#include "ravel_shift/type_codes.h"
#include "server/web/commands/commands.h"
#include "server/web/commands/commands_fixture_for_test.h"

namespace server::web::testing {
namespace {

using cust_error::ErrorEntry;

// Each test starts with a new base "b". The helpers build requests for it and send them through
// the real handlers, so series and rows get there the way a client's would.
class DataCommands : public CommandsFixture {
 protected:
  void SetUp() override { MakeBase("b"); }

  // A new series of `type` whose id the reply names.
  std::string Series(int64_t type, int64_t view_time_mod = 0) {
    // A `view_time_mod` of 0 gives a series whose times are in milliseconds, and 1 gives one in
    // nanoseconds.
    OutPacketT r = Run(AddSeries, {{"baseName", "b"},
                                   {"SeriesInst", {{"type", type}, {"view_time_mod", view_time_mod}}}});
    // The ASSERT macros return without a value, so a helper that has a result can only use EXPECT.
    EXPECT_EQ(r.Code, 0) << r.Description;
    return r.Param["SeriesInst"]["id"].get<std::string>();
  }
  Json Row(const std::string& sid, Json time, Json value, Json extra = Json::object()) {
    Json p = {{"baseName", "b"}, {"seriesId", sid}, {"time", time}, {"q", 192}, {"value", value}};
    // `extra` is merged last, so its keys add to the defaults or replace them, as {"q", 5}
    // replaces 192.
    p.update(extra);
    return p;
  }
  OJson Range(const std::string& sid, Json min, Json max) {
    OutPacketT r =
        Run(GetRange, {{"baseName", "b"}, {"seriesId", sid}, {"timeMin", min}, {"timeMax", max}});
    EXPECT_EQ(r.Code, 0) << r.Description;
    return r.Param["Data"];
  }
  static int64_t CodeOf(const ErrorEntry& e) { return e.code; }
};

// Times into the engine and back out, in both forms.
TEST_F(DataCommands, TimeFormsBothWays) {
  const std::string ms = Series(ravel_shift::LREAL);
  const std::string ns = Series(ravel_shift::LREAL, 1);
  struct Case {
    const char* what;
    const std::string* sid;
    Json time;
    Json ns_part;  // null: no "nsOfTime"
    int64_t time_out;
    int32_t ns_out;
  };
  // Milliseconds are cut towards zero before the nanosecond part is added: 1.9 and 5 become
  // 1000005 ns, which reads back as 1 and 5. On the way out the remainder keeps its sign, so -1 ns
  // reads as time 0 with part -1.
  const Case cases[] = {
      {"1.9 ms and 5 ns", &ms, 1.9, 5, 1, 5},
      {"-1.5 ms drops the fraction", &ms, -1.5, nullptr, -1, 0},
      {"-1 ns", &ms, 0, -1, 0, -1},
      {"1.5e6 ns", &ms, 1, 500000, 1, 500000},
      {"nanosecond form ignores the part", &ns, 123456789, 7, 123456789, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json extra = Json::object();
    if (!c.ns_part.is_null()) extra["nsOfTime"] = c.ns_part;
    ASSERT_EQ(Code(AddRow, Row(*c.sid, c.time, 1.5, extra)), 0);
    OutPacketT last = Run(GetLastValue, {{"baseName", "b"}, {"seriesId", *c.sid}});
    ASSERT_EQ(last.Code, 0) << last.Description;
    EXPECT_EQ(last.Param["Data"]["Time"], c.time_out);
    EXPECT_EQ(last.Param["Data"]["NsOfTime"], c.ns_out);
    EXPECT_EQ(last.Param["Data"]["Q"], 192);
    // Each case clears its row, because GetLastValue answers with the newest one: the row at -1 ms
    // would stay hidden behind the earlier row at 1 ms. In milliseconds the bound 1e12 is 1e18 ns,
    // which still fits 64 bits.
    ASSERT_EQ(Run(DeleteRow, {{"baseName", "b"}, {"seriesId", *c.sid}, {"timeStart", -1e12},
                              {"timeEnd", 1e12}})
                  .Code,
              0);
  }
}

// Paging a series of 10001 rows with continuation pointers.
TEST_F(DataCommands, PagingFromPointers) {
  const std::string sid = Series(ravel_shift::DINT, 1);
  // One row more than a page holds, so that the first read has to report a continuation.
  for (int64_t t = 1; t <= 10001; ++t) ASSERT_EQ(Code(AddRow, Row(sid, t, t)), 0);
  OJson first = Range(sid, 1, 20000);
  ASSERT_EQ(first["Recs"].size(), 10000u);
  EXPECT_TRUE(first["HasContinuation"].get<bool>());
  const std::string cp = first["EndCP"].get<std::string>();

  Json base = {{"baseName", "b"}, {"seriesId", sid}, {"cp", cp}};
  // Keys in `extra` replace those of `base`, which lets a refusal case send its own "cp" or
  // "seriesId".
  auto from = [&](Json extra) {
    Json p = base;
    p.update(extra);
    return Run(GetFromCP, p);
  };
  // ReadLimit cuts 20000 down to one page instead of refusing it. Direction 2 reads towards older
  // rows.
  OutPacketT all = from({{"limit", 20000}, {"direct", 2}});
  ASSERT_EQ(all.Code, 0) << all.Description;
  EXPECT_EQ(all.Param["Data"]["Recs"].size(), 10000u) << "a page holds at most 10000 rows";

  // Without "direct" the read goes towards newer rows, so this page must reach the last row,
  // 10001.
  OutPacketT on = from({{"limit", 5}});
  ASSERT_EQ(on.Code, 0) << on.Description;
  ASSERT_FALSE(on.Param["Data"]["Recs"].empty());
  EXPECT_EQ(on.Param["Data"]["Recs"].back()["Time"], 10001);

  // A pointer that names one of the engine's own series. ReadCursor refuses such ids before the
  // base is looked up.
  core::RecordPointerT reserved;
  reserved.Id = core::SeriesInfoId;
  struct Case {
    const char* what;
    Json extra;
    int64_t code;
  };
  // A missing limit reads as 0, so the first two cases end with the same code. Direction 3 lies
  // within the 0 to 255 that ReadCursor accepts, so it is the read itself that refuses it.
  const Case refusals[] = {
      {"limit 0", {{"limit", 0}}, CodeOf(cust_error::DataIncorrectLimit)},
      {"no limit", Json::object(), CodeOf(cust_error::DataIncorrectLimit)},
      {"limit beyond 64 bits", {{"limit", 1e300}}, CodeOf(cust_error::DataIncorrectLimit)},
      {"bad checksum", {{"limit", 5}, {"cp", "0000" + cp.substr(4)}},
       CodeOf(cust_error::DataIncorrectCP)},
      {"pointer into the catalogue", {{"limit", 5}, {"cp", reserved.String()}},
       CodeOf(cust_error::DataIncorrectCP)},
      {"pointer as a number", {{"limit", 5}, {"cp", 5}}, CodeOf(cust_error::IncorrectParamCP)},
      {"direction 3", {{"limit", 5}, {"direct", 3}}, CodeOf(cust_error::DataIncorrectDirection)},
      {"series id as a number", {{"limit", 5}, {"seriesId", 1}},
       CodeOf(cust_error::IncorrectSeriesId)},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(from(c.extra).Code, c.code);
  }
}

// Pages from pointers decode the stored rows as they write them; their
// records must be the bytes of the same rows read by time, for every kind of
// value, across blocks and both ways.
TEST_F(DataCommands, PagesFromPointersAreTheRecordsByTime) {
  struct Case {
    const char* what;
    int64_t type;
    std::vector<Json> values;
  };
  const Case cases[] = {
      {"LREAL",
       ravel_shift::LREAL,
       {0.5, -2.25, 1.0 / 3, 1e-7, 1.5e300, 12345.6789, -0.0, 7, "nan"}},
      {"REAL", ravel_shift::REAL, {0.1, -3.5, 1e-7, 16777216}},
      {"DINT", ravel_shift::DINT, {-5, 7, 2147483647}},
      {"BOOL", ravel_shift::BOOL, {true, false}},
      {"ULINT", ravel_shift::ULINT, {18446744073709551615u, 0}},
      {"STRING", ravel_shift::STRING, {"a<b>", "", "q\"uote"}},
  };
  // The text of the page's record list.
  const auto recs = [&](HandlerFn h, const Json& p) {
    // The handler is called directly because Run parses the page into JSON, which would hide
    // differences in the written bytes.
    InPacketT in{"cmd", "1", p};
    OutPacketT out{"cmd", "1", nullptr, 0, "", ""};
    EXPECT_FALSE(h(in, out, *session_)) << out.Description;
    const std::string_view d = out.Data();
    // Only the record list is compared, from its opening bracket to its closing one, since the
    // pointers after it may differ between the reads. Searching from the end keeps a text value
    // from being taken for the end of the list.
    const size_t from = d.find('['), to = d.rfind("],\"StartCP\"");
    EXPECT_NE(to, std::string_view::npos) << d;
    return to == std::string_view::npos ? std::string()
                                        : std::string(d.substr(from, to - from + 1));
  };
  constexpr int64_t kRows = 450;  // over three blocks
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sid = Series(c.type);
    for (int64_t t = 1; t <= kRows; ++t) {
      // The values repeat in a cycle while the quality equals the time, so no two rows are alike
      // and a skipped or misplaced row changes the text. With three values, rows 1 and 4 share a
      // value but have qualities 1 and 4.
      ASSERT_EQ(
          Code(AddRow, Row(sid, t, c.values[static_cast<size_t>(t) % c.values.size()], {{"q", t}})),
          0);
    }
    const Json window = {{"baseName", "b"}, {"seriesId", sid}, {"timeMin", 0}, {"timeMax", 1000}};
    const std::string by_time = recs(GetRange, window);
    // An empty list is the two characters "[]", so this keeps the comparisons below from passing
    // on nothing.
    ASSERT_GT(by_time.size(), 2u);
    const OJson first = Range(sid, 0, 1000);
    const auto from = [&](const char* cp, int64_t direct) {
      Json p = window;
      // The limit is far above 450 rows, so one page holds the whole series. GetFromCP does not
      // read the window left in `p`; GetRangeFromCP does.
      p.update({{"cp", first[cp]}, {"limit", 10000}, {"direct", direct}});
      return p;
    };
    EXPECT_EQ(recs(GetFromCP, from("StartCP", core::toMax)), by_time) << "forward";
    // The backward page must equal the forward one byte for byte, so records are written in the
    // same order whichever way the read goes.
    EXPECT_EQ(recs(GetFromCP, from("EndCP", core::toMin)), by_time) << "backward";
    // No "dpi" is sent, so this takes the plain read from a pointer and not the thinned one.
    EXPECT_EQ(recs(GetRangeFromCP, from("StartCP", core::toMax)), by_time) << "in a window";
  }
}

// Values and numbers a row write refuses, and what it keeps of the quality.
TEST_F(DataCommands, RowWriteRefusals) {
  const std::string lreal = Series(ravel_shift::LREAL);
  const std::string bany = Series(ravel_shift::BANY);
  const std::string time = Series(ravel_shift::TIME);
  struct Case {
    const char* what;
    Json p;
    int64_t code;
    const char* desc;  // prefix; empty: any
  };
  // The TIME refusal is an error without a number of its own, so it gets the default code -1 and
  // is told apart by its text. The time 1e13 ms would be 1e19 ns, above the 64-bit limit of about
  // 9.22e18. The reserved id is refused before the base is even looked up.
  const Case cases[] = {
      {"BANY from a number", Row(bany, 1, 5), CodeOf(cust_error::IncorrectParamValueType), ""},
      {"TIME from anything", Row(time, 1, 5), -1, "incorrect value type"},
      {"no value", Row(lreal, 1, nullptr), CodeOf(cust_error::IncorrectParamValue), ""},
      {"time beyond 64-bit nanoseconds", Row(lreal, 1e13, 1), CodeOf(cust_error::IncorrectParamTime),
       ""},
      {"time as a text", Row(lreal, "1", 1), CodeOf(cust_error::IncorrectParamTime), ""},
      {"quality beyond 64 bits", Row(lreal, 1, 1, {{"q", 1e300}}),
       CodeOf(cust_error::IncorrectParamQuality), ""},
      {"reserved series", Row(std::to_string(core::EndReservedId), 1, 1),
       CodeOf(cust_error::SeriesInvalidId), ""},
      {"unknown series", Row("999", 1, 1), CodeOf(cust_error::IncorrectSeriesId), ""},
      {"unknown base", [&] {
         // Row always names base "b", so the name is replaced afterwards.
         Json p = Row(lreal, 1, 1);
         p["baseName"] = "nope";
         return p;
       }(),
       CodeOf(cust_error::BaseNotFound), ""},
      {"not an object", Json::array(), CodeOf(cust_error::BadPacket), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OutPacketT r = Run(AddRow, c.p);
    EXPECT_EQ(r.Code, c.code) << r.Description;
    // An empty `desc` compares an empty prefix with itself, which accepts any text.
    EXPECT_EQ(r.Description.substr(0, std::string(c.desc).size()), c.desc);
  }
  EXPECT_EQ(Range(lreal, -1e9, 1e9)["Recs"].size(), 0u) << "nothing was written";

  // The quality keeps its low 32 bits; a stored NaN reads as null.
  ASSERT_EQ(Code(AddRow, Row(lreal, 5, "nan", {{"q", 4294967488.0}})), 0);
  OJson recs = Range(lreal, 0, 10)["Recs"];
  ASSERT_EQ(recs.size(), 1u);
  // 4294967488 is 2^32 + 192, so dropping the upper bits leaves 192.
  EXPECT_EQ(recs[0]["Q"], 192);
  EXPECT_TRUE(recs[0]["Value"].is_null());
}

// A deletion that finds no row is an error, not a count of 0.
TEST_F(DataCommands, DeleteRowCounts) {
  const std::string sid = Series(ravel_shift::DINT);
  for (int64_t t : {10, 20, 30}) ASSERT_EQ(Code(AddRow, Row(sid, t, t)), 0);
  auto del = [&](Json start, Json end) {
    Json p = {{"baseName", "b"}, {"seriesId", sid}, {"timeStart", start}};
    // Without "timeEnd" DeleteRow uses the start as the end too, which deletes a single time.
    if (!end.is_null()) p["timeEnd"] = end;
    return Run(DeleteRow, p);
  };
  struct Case {
    const char* what;
    Json start, end;
    int64_t code;
    int64_t count;  // when the code is 0
  };
  // In order: the refusals leave the rows for the deletions after them.
  const Case cases[] = {
      {"one time without a row", 15, nullptr, CodeOf(cust_error::DataRecNotFound), 0},
      {"a span between rows", 11, 19, CodeOf(cust_error::DataRecNotFound), 0},
      {"a span after the last row", 31, 50, CodeOf(cust_error::DataRecNotFound), 0},
      {"one row", 20, nullptr, 0, 1},
      {"the same row again", 20, 20, CodeOf(cust_error::DataRecNotFound), 0},
      {"a span over the rest", 0, 100, 0, 2},
  };
  // The cases share one series and depend on their order: 20 goes first and is then not found,
  // which leaves 10 and 30 for the last span's count of 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OutPacketT r = del(c.start, c.end);
    EXPECT_EQ(r.Code, c.code) << r.Description;
    if (c.code == 0) {
      EXPECT_EQ(r.Param["Data"], (OJson{{"count", c.count}}));
    } else {
      // The reply's parameters start as an empty object, and "Data" is set only once at least one
      // row was deleted.
      EXPECT_FALSE(r.Param.contains("Data"));
    }
  }
  EXPECT_EQ(Range(sid, 0, 100)["Recs"].size(), 0u);
}

TEST_F(DataCommands, Boundary) {
  const std::string sid = Series(ravel_shift::DINT);
  auto boundary = [&](const std::string& id) {
    return Run(GetBoundary, {{"baseName", "b"}, {"seriesId", id}});
  };
  // A known series without rows and an unknown id get different codes. GetBoundary answers
  // IncorrectSeriesId only when the id is neither in the catalogue nor has a block index.
  EXPECT_EQ(boundary(sid).Code, CodeOf(cust_error::IncorrectSeriesEmptyData));
  EXPECT_EQ(boundary("999").Code, CodeOf(cust_error::IncorrectSeriesId));
  ASSERT_EQ(Code(AddRow, Row(sid, 2, 1)), 0);
  ASSERT_EQ(Code(AddRow, Row(sid, 7, 1, {{"nsOfTime", 3}})), 0);
  OutPacketT r = boundary(sid);
  ASSERT_EQ(r.Code, 0) << r.Description;
  const OJson& d = r.Param["Data"];
  EXPECT_EQ(d["Min"], 2);
  // The newest row is at 7000003 ns. Division by 1000000 drops the 3 ns, so a bound in
  // milliseconds can lie slightly before the row it stands for.
  EXPECT_EQ(d["Max"], 7);
  EXPECT_EQ(d["Count"], 2);
  // One block of 200 rows: 200 x 20 bytes and its 50-byte header.
  EXPECT_EQ(d["Size"], "4.05 KB");
  // Both pointers are where a client starts paging.
  OutPacketT back = Run(GetFromCP, {{"baseName", "b"}, {"seriesId", sid}, {"cp", d["EndCP"]},
                                    {"limit", 5}, {"direct", 2}});
  ASSERT_EQ(back.Code, 0) << back.Description;
  // Reading back from the end pointer gives both rows, so a page includes the row its pointer
  // stands on.
  EXPECT_EQ(back.Param["Data"]["Recs"].size(), 2u);
}

}  // namespace
}  // namespace server::web::testing
