// Data read commands against a real catalogue: one base of 4 rows per block,
// bound to a client base id, with a few small series.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/bases/bases.h"
#include "core/catalogue/map_series.h"
#include "core/engine/sorvik.h"
#include "core/record/record.h"
#include "core/series/series.h"
#include "core/types/series_ids.h"
#include "foundation/config/config.h"
#include "foundation/cust_error/errors.h"
#include "ravel_shift/type_codes.h"
#include "server/tcp/commands/commands_fixture_for_test.h"
#include "server/tcp/commands/tcp_read_encode.h"

namespace server::tcp::testing {
namespace {

namespace rs = ravel_shift;

constexpr int64_t kId = 7;      // client base id
constexpr int64_t kInts = 1;    // LINT, rows at 100..1000 holding 1..10
constexpr int64_t kTexts = 3;   // STRING, records "a", "bc", "", "def"
constexpr int64_t kEmpty = 4;   // LINT with a block but no rows
constexpr int64_t kLtime = 5;   // LTIME, a type with no wire class
constexpr int64_t kReal32 = 6;  // REAL, rows at 100..1000 holding 0.1

// Takes the expected text from the error entry itself, so a reworded entry does not break the
// tests.
std::string Numbered(const cust_error::ErrorEntry& e) { return cust_error::Error(e).Text(); }

// A stored slot: the integer as eight big-endian bytes, so Word(5) is seven zero bytes and 05.
cross_def::Array8 Word(int64_t v) {
  cross_def::Array8 a{};
  util::PutI64(a.data(), v);
  return a;
}
// Only the last byte varies, so a record's quality tells which row it came from.
core::QualityT Q(uint8_t n) { return {0, 0, 1, n}; }

struct WireRec {
  int64_t time = 0;
  std::vector<uint8_t> value;
  std::array<uint8_t, 4> q{};
};

// Reads time, value and four quality bytes; false means the payload ran out. A slot record is 8 +
// 8 + 4 = 20 bytes, while class 1 puts a four-byte length before a value of any size.
bool ReadRec(brisklet::BriskletT& r, int cls, WireRec& out) {
  auto t = r.GetInt64();
  if (!t) return false;
  out.time = *t;
  int64_t n = 8;
  if (cls == 1) {
    auto len = r.GetInt32();
    if (!len) return false;
    n = *len;
  }
  auto v = r.GetBytes(n);
  auto q = r.GetBytes(4);
  if (!v || !q) return false;
  out.value.assign(v->begin(), v->end());
  std::copy(q->begin(), q->end(), out.q.begin());
  return true;
}

// A parsed range reply. The two pointers stay in their text form, so a test can send them back as
// the start of the next page.
struct WireRange {
  std::string start, end;
  bool more = false;
  std::vector<WireRec> recs;

  std::vector<int64_t> Times() const {
    std::vector<int64_t> t;
    for (const WireRec& r : recs) t.push_back(r.time);
    return t;
  }
};

// The range reply, which must fill the payload exactly.
WireRange ParseRange(const Reply& reply, int cls) {
  WireRange out;
  // The function returns a value, so it cannot use the ASSERT macros. Failures are recorded
  // without stopping the test, and the caller gets whatever was parsed up to then.
  EXPECT_EQ(reply.Kind(), "data");
  brisklet::BriskletT r = brisklet::NewReader(reply.payload);
  auto start = r.GetString();
  auto end = r.GetString();
  auto more = r.GetByte();
  auto count = r.GetInt64();
  if (!start || !end || !more || !count) {
    ADD_FAILURE() << "range reply head";
    return out;
  }
  out.start = *start;
  out.end = *end;
  out.more = *more == 1;
  // The count comes from the reply. A count that is too high ends the loop at the first record
  // that cannot be read.
  for (int64_t i = 0; i < *count; ++i) {
    WireRec rec;
    if (!ReadRec(r, cls, rec)) {
      ADD_FAILURE() << "record " << i << " of " << *count;
      return out;
    }
    out.recs.push_back(rec);
  }
  // Leftover bytes mean that the count or a record's length disagrees with what was written.
  EXPECT_EQ(r.Remaining(), 0u) << "bytes after the records";
  return out;
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> Bytes(const cross_def::Array8& a) { return {a.begin(), a.end()}; }

// A data reply holding `payload`, as the client reads it.
std::vector<uint8_t> DataReply(const Req& payload) {
  // Status byte 0, a four-byte length, then the payload. These five leading bytes are what the
  // encoding tests below skip with begin() + 5.
  Req r;
  r.B(0).I32(static_cast<int32_t>(payload.bytes.size())).Raw(payload.bytes);
  return r.bytes;
}

// GoogleTest runs SetUp on a new fixture object for each test, so a test may close db_ or cancel
// the connection's context as its last step.
class DataRead : public CommandsFixture {
 protected:
  void SetUp() override {
    core::BaseSettingsT s = Settings("b", Data(), "fs");
    // Ten rows then fill three blocks, 100..400, 500..800 and 900..1000, so reads have to cross
    // block borders and meet a block that is not full.
    s.DataSize = 4;
    // The base must be in the catalogue before BindBase, which connects to it by name.
    ASSERT_FALSE(bases_->Add(s));
    ASSERT_FALSE(conn_->BindBase(kId, "b"));
    // A direct handle on the same engine the handlers resolve through kId. Tests use it to write
    // rows and make pointers without going through a command.
    db_ = MustGet("b")->Db();
    ASSERT_NE(db_, nullptr);

    AddSeries(kInts, rs::LINT);
    // Time, value and quality all follow i: the row at 700 holds 7 with quality Q(7). Expectations
    // below rely on that.
    for (int i = 1; i <= 10; ++i) AddRow(kInts, i * 100, Word(i), Q(i));
    AddSeries(kReal32, rs::REAL);
    for (int i = 1; i <= 10; ++i) {
      // The slot holds 0.1 as a double although the series is REAL. Decoding narrows it to a
      // float, which lets a test tell stored bytes from decoded ones.
      AddRow(kReal32, i * 100, rs::ConvertT{}.Float64ToBinSlice(0.1), Q(0));
    }
    AddSeries(kTexts, rs::STRING);
    const char* texts[] = {"a", "bc", "", "def"};
    // Qualities count from 0 here, so "def" at 400 carries Q(3). The empty text at 300 covers a
    // record whose value has no bytes.
    for (int i = 0; i < 4; ++i) AddRow(kTexts, (i + 1) * 100, std::string(texts[i]), Q(i));
    AddSeries(kEmpty, rs::LINT);

    // No client command makes a series of this type; older catalogues hold them.
    auto lt = std::make_shared<core::SeriesT>();
    lt->Id = kLtime;
    lt->Name = "lt";
    lt->Type = rs::LTIME;
    // Goes in through SetSeries instead of Add, with Class left at its default. Type and Class
    // therefore disagree about whether the series can be sent, which TypeWithoutWireClass depends
    // on.
    db_->Series().SetSeries(lt);
    ASSERT_FALSE(db_->AddFirstBlock(kLtime));
    AddRow(kLtime, 100, Word(42), Q(9));
  }

  // The series has to exist before its first block, and the block before any row. A failed ASSERT
  // leaves only this helper; the calling test goes on.
  void AddSeries(int64_t id, int64_t type) {
    core::SeriesT s;
    s.Id = id;
    s.Name = "s" + std::to_string(id);
    s.Type = type;
    ASSERT_FALSE(db_->Series().Add(s));
    ASSERT_FALSE(db_->AddFirstBlock(id));
  }
  void AddRow(int64_t id, int64_t t, const cross_def::Value& v, core::QualityT q) {
    auto r = db_->Add(id, t, v, q);
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  // Asks the engine directly, so the pointers sent to handlers do not depend on the handler for
  // command 22. After a failure it returns an empty text, which the handlers refuse as a pointer.
  std::string CP(int64_t id, int64_t t) {
    auto cp = db_->GetCP(id, t);
    EXPECT_TRUE(cp.ok()) << cp.error().Text();
    return cp.ok() ? cp->String() : "";
  }

  // The handler's raw output, for the replies that must not be sent.
  std::vector<uint8_t> RunRaw(HandlerFn h, const Req& req) {
    conn_->Feed(req.Framed());
    (void)h(*conn_);
    // A handler must consume its whole framed payload even when it refuses the request; bytes left
    // here would be taken for the next request's length.
    EXPECT_EQ(conn_->Unread(), 0u);
    return conn_->TakeOut();
  }

  // Pages through with 23 from `cp`, going on from where each page stopped.
  std::vector<WireRange> Pages(std::string cp, uint8_t dir, int64_t count) {
    std::vector<WireRange> pages;
    // Ends the paging after 20 pages should the continuation flag never clear.
    for (int guard = 0; guard < 20; ++guard) {
      WireRange p = ParseRange(Run(HandleDataGetFromCP, Req().I(kId).S(cp).B(dir).I(count)), 0);
      pages.push_back(p);
      if (!p.more) break;
      // Records come in ascending time in both directions, so a read towards later times goes on
      // from the end pointer and one towards earlier times from the start pointer.
      cp = dir == core::toMax ? p.end : p.start;
    }
    return pages;
  }

  std::shared_ptr<core::Sorvik> db_;
};

TEST_F(DataRead, RangeDirectionGoldenReply) {
  // After the two ids come direction 1, limit 2, the span 100..1000, and a density of 0. The
  // density is a 16-bit field, written as two single bytes because Req has no method for that
  // width.
  std::vector<uint8_t> out =
      RunRaw(HandleDateGetRangeDirection, Req().I(kId).I(kInts).B(1).I(2).I(100).I(1000).B(0).B(0));
  Req want;
  // The head: pointers to the first and last row sent, the flag that more rows follow (300
  // onwards), and the record count.
  want.S(CP(kInts, 100)).S(CP(kInts, 200)).B(1).I(2);
  want.I(100).Raw(Word(1)).Raw(Q(1));
  want.I(200).Raw(Word(2)).Raw(Q(2));
  EXPECT_EQ(out, DataReply(want));
}

TEST_F(DataRead, RecordAndAggregateGoldenReplies) {
  Req last;
  // A text record carries its length, 3, before the bytes; the slot record below has none.
  last.I(400).I32(3).Raw(Bytes("def")).Raw(Q(3));
  EXPECT_EQ(RunRaw(HandleDataGetLastValue, Req().I(kId).I(kTexts)), DataReply(last));

  Req at;
  // No row lies at 450, so the answer is the last one before it, with its own time of 400 and not
  // the time asked for.
  at.I(400).Raw(Word(4)).Raw(Q(4));
  EXPECT_EQ(RunRaw(HandleDataGetValueAtTime, Req().I(kId).I(kInts).I(450)), DataReply(at));

  struct Case {
    int64_t mask;
    std::string json;
  } cases[] = {{0, "{}"}, {3, "{\"max\":10,\"min\":1}"}, {1 << 10, "{}"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    EXPECT_EQ(RunRaw(HandleDataMathFunc, Req().I(kId).I(kInts).I(0).I(2000).I(c.mask)),
              DataReply(Req().S(c.json)));
  }
}

TEST_F(DataRead, BoundaryPointersReadBack) {
  Reply r = Run(HandleDataGetBoundary, Req().I(kId).I(kInts));
  ASSERT_EQ(r.Kind(), "data");
  brisklet::BriskletT rd = brisklet::NewReader(r.payload);
  // The reader returns an optional; comparing it with a plain value also fails when the field is
  // missing.
  EXPECT_EQ(rd.GetInt64(), 100);
  EXPECT_EQ(rd.GetInt64(), 1000);
  EXPECT_EQ(rd.GetInt64(), 10);
  auto first = rd.GetString();
  auto last = rd.GetString();
  ASSERT_TRUE(first && last);
  EXPECT_EQ(rd.Remaining(), 0u);
  // The end pointer must be the very text the engine gives for the last row, not merely one that
  // decodes to it.
  EXPECT_EQ(*last, CP(kInts, 1000));
  core::RecordPointerT p;
  ASSERT_FALSE(p.Decode(*first));
  EXPECT_EQ(p.Id, kInts);
  EXPECT_EQ(p.RowIndex, 0);
  EXPECT_EQ(p.Time, 100);

  // Both pointers are where a client starts reading.
  WireRange fwd = ParseRange(Run(HandleDataGetFromCP, Req().I(kId).S(*first).B(1).I(2)), 0);
  EXPECT_EQ(fwd.Times(), (std::vector<int64_t>{100, 200}));
  WireRange back = ParseRange(Run(HandleDataGetFromCP, Req().I(kId).S(*last).B(2).I(2)), 0);
  // Reading back from the last row takes 1000 and then 900, but the reply still lists them in
  // ascending order.
  EXPECT_EQ(back.Times(), (std::vector<int64_t>{900, 1000}));

  Reply cp = Run(HandleDataGetCP, Req().I(kId).I(kInts).I(250));
  ASSERT_EQ(cp.Kind(), "data");
  // 250 lies inside the first block, where the pointer goes to the next row, 300. A time between
  // two blocks behaves differently, as the next test shows.
  EXPECT_EQ(cp.payload, Req().S(CP(kInts, 300)).bytes);
}

// A time in the gap between two blocks (400 ends one, 500 opens the next)
// gives the last row before the gap, as the engine answers it for every
// caller; a client reads on from there.
TEST_F(DataRead, PointerOfTimeBetweenBlocks) {
  Reply cp = Run(HandleDataGetCP, Req().I(kId).I(kInts).I(450));
  ASSERT_EQ(cp.Kind(), "data");
  brisklet::BriskletT rd = brisklet::NewReader(cp.payload);
  auto text = rd.GetString();
  ASSERT_TRUE(text);
  core::RecordPointerT p;
  ASSERT_FALSE(p.Decode(*text));
  EXPECT_EQ(p.Time, 400);
}

// Each page after the first starts again with the record where the previous
// one stopped; together they hold every row once, in order.
TEST_F(DataRead, PagingFromPointerBothWays) {
  std::vector<int64_t> all;
  for (int i = 1; i <= 10; ++i) all.push_back(i * 100);

  std::vector<WireRange> fwd = Pages(CP(kInts, 100), core::toMax, 4);
  // Four rows on the first page and at most three new ones on each later page need at least 4 + 3
  // + 3 = 10, so three pages. Only this lower bound is checked, as a page may hold fewer than the
  // count.
  ASSERT_GE(fwd.size(), 3u);
  EXPECT_EQ(fwd[0].Times(), (std::vector<int64_t>{100, 200, 300, 400}));
  EXPECT_TRUE(fwd[0].more);
  std::vector<int64_t> got = fwd[0].Times();
  for (size_t i = 1; i < fwd.size(); ++i) {
    ASSERT_FALSE(fwd[i].recs.empty());
    EXPECT_LE(fwd[i].recs.size(), 4u);
    // The next page begins with the row the last one ended on, so progress needs a count of at
    // least 2.
    EXPECT_EQ(fwd[i].recs.front().time, fwd[i - 1].recs.back().time) << "page " << i;
    std::vector<int64_t> t = fwd[i].Times();
    // Skips the repeated first row, or it would appear twice in the joined list.
    got.insert(got.end(), t.begin() + 1, t.end());
  }
  EXPECT_EQ(got, all);
  EXPECT_FALSE(fwd.back().more);

  std::vector<WireRange> back = Pages(CP(kInts, 1000), core::toMin, 4);
  ASSERT_GE(back.size(), 3u);
  // The page nearest the starting point holds the four latest rows, listed upwards from 700.
  EXPECT_EQ(back[0].Times(), (std::vector<int64_t>{700, 800, 900, 1000}));
  EXPECT_TRUE(back[0].more);
  got = back[0].Times();
  for (size_t i = 1; i < back.size(); ++i) {
    ASSERT_FALSE(back[i].recs.empty());
    EXPECT_EQ(back[i].recs.back().time, back[i - 1].recs.front().time) << "page " << i;
    std::vector<int64_t> t = back[i].Times();
    // Earlier rows go in front. Here the repeated row is the page's last, so it is the one left
    // out.
    got.insert(got.begin(), t.begin(), t.end() - 1);
  }
  EXPECT_EQ(got, all);
  EXPECT_FALSE(back.back().more);
  // A count far beyond the engine's page bound reads what there is.
  WireRange whole =
      ParseRange(Run(HandleDataGetFromCP,
                     Req().I(kId).S(CP(kInts, 100)).B(1).I(std::numeric_limits<int64_t>::max())),
                 0);
  EXPECT_EQ(whole.Times(), all);
  EXPECT_FALSE(whole.more);
  // Values and qualities travel with their rows.
  EXPECT_EQ(back[0].recs[0].value, Bytes(Word(7)));
  // The first record of the first backward page is the row at 700, which is row 7.
  EXPECT_EQ(back[0].recs[0].q, Q(7));
}

// Pages with a count of 2 through the span 250..750, starting on a row inside it. The pointer
// moves with each page while the span is sent again unchanged, so 200 and 800 must never appear
// from either direction.
TEST_F(DataRead, PagingWithinTimeBounds) {
  struct Case {
    uint8_t dir;
    int64_t start;
  } cases[] = {{1, 300}, {2, 700}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.dir));
    std::string cp = CP(kInts, c.start);
    std::vector<int64_t> got;
    bool more = true;
    for (int guard = 0; more && guard < 20; ++guard) {
      WireRange p = ParseRange(
          Run(HandleDateGetRangeFromCP, Req().I(kId).S(cp).B(c.dir).I(2).I(250).I(750).B(0).B(0)),
          0);
      ASSERT_FALSE(p.recs.empty());
      std::vector<int64_t> t = p.Times();
      if (c.dir == 1) {
        // Only the first page has no repeated row to drop. Forward, for example, 300, 400 is
        // followed by a page that opens with 400 again.
        got.insert(got.end(), t.begin() + (got.empty() ? 0 : 1), t.end());
        cp = p.end;
      } else {
        // The mirror case: the page goes in front, and its last row is the repeated one.
        got.insert(got.begin(), t.begin(), t.end() - (got.empty() ? 0 : 1));
        cp = p.start;
      }
      more = p.more;
    }
    // Both directions must collect the same list, in the same order.
    EXPECT_EQ(got, (std::vector<int64_t>{300, 400, 500, 600, 700}));
  }
}

TEST_F(DataRead, RangeDirectionLimitsAndEmptySpan) {
  // Limit 0 and limits above the engine's bound read everything there is.
  for (int64_t limit : {int64_t{0}, int64_t{20000}}) {
    WireRange r = ParseRange(Run(HandleDateGetRangeDirection,
                                 Req().I(kId).I(kInts).B(2).I(limit).I(0).I(5000).B(0).B(0)),
                             0);
    EXPECT_EQ(r.recs.size(), 10u) << limit;
  }
  WireRange back = ParseRange(
      Run(HandleDateGetRangeDirection, Req().I(kId).I(kInts).B(2).I(3).I(0).I(650).B(0).B(0)), 0);
  // With limit 3 and an upper bound of 650, the rows taken are the three nearest that bound. Those
  // at 100..300 remain, hence the continuation flag.
  EXPECT_EQ(back.Times(), (std::vector<int64_t>{400, 500, 600}));
  EXPECT_TRUE(back.more);

  // A span that misses every row.
  Req empty;
  // An empty span is a normal data reply, not an error: two empty pointers, no continuation and a
  // zero count, 4 + 4 + 1 + 8 = 17 payload bytes.
  empty.S("").S("").B(0).I(0);
  EXPECT_EQ(RunRaw(HandleDateGetRangeDirection,
                   Req().I(kId).I(kInts).B(1).I(5).I(2000).I(3000).B(0).B(0)),
            DataReply(empty));
}

TEST_F(DataRead, ByteStringRecords) {
  WireRange r = ParseRange(
      Run(HandleDateGetRangeDirection, Req().I(kId).I(kTexts).B(1).I(0).I(0).I(1000).B(0).B(0)), 1);
  ASSERT_EQ(r.recs.size(), 4u);
  EXPECT_EQ(r.recs[1].value, Bytes("bc"));
  // The empty text must still take up a zero length, or the record after it would be read from the
  // wrong place.
  EXPECT_TRUE(r.recs[2].value.empty());
  EXPECT_EQ(r.recs[3].value, Bytes("def"));
  EXPECT_EQ(r.recs[3].q, Q(3));

  Reply at = Run(HandleDataGetValueAtTime, Req().I(kId).I(kTexts).I(250));
  ASSERT_EQ(at.Kind(), "data");
  brisklet::BriskletT rd = brisklet::NewReader(at.payload);
  WireRec rec;
  ASSERT_TRUE(ReadRec(rd, 1, rec));
  // 250 falls between rows, so the answer is the text stored at 200.
  EXPECT_EQ(rec.time, 200);
  EXPECT_EQ(rec.value, Bytes("bc"));
  EXPECT_EQ(rd.Remaining(), 0u);
}

// Without a density the stored slot goes out as it is; a thinned read hands
// out decoded values, which go out in the slot form of what was decoded.
TEST_F(DataRead, ThinnedReadsSendDecodedSlots) {
  const std::vector<uint8_t> stored = Bytes(rs::ConvertT{}.Float64ToBinSlice(0.1));
  // 0.1f widened to double is about 0.10000000149, so its bytes differ from those of the double
  // 0.1 that was stored.
  const std::vector<uint8_t> decoded =
      Bytes(rs::ConvertT{}.Float64ToBinSlice(static_cast<double>(0.1f)));
  // Without this difference, the two cases below could not tell a decoded value from a stored one.
  ASSERT_NE(stored, decoded);
  struct Case {
    int16_t density;
    const std::vector<uint8_t>* want;
  } cases[] = {{0, &stored}, {3, &decoded}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.density);
    Req d;
    // The 16-bit density, high byte first: 3 becomes 00 03.
    d.bytes = {static_cast<uint8_t>(c.density >> 8), static_cast<uint8_t>(c.density)};
    const Req tail = Req().I(100).I(1000).Raw(d.bytes);
    // Limit 0 here and count 100 below both leave room for all ten rows, so a reply with fewer can
    // only come from thinning.
    Req by_dir = Req().I(kId).I(kReal32).B(1).I(0);
    by_dir.Raw(tail.bytes);
    Req by_cp = Req().I(kId).S(CP(kReal32, 100)).B(1).I(100);
    by_cp.Raw(tail.bytes);
    for (WireRange r : {ParseRange(Run(HandleDateGetRangeDirection, by_dir), 0),
                        ParseRange(Run(HandleDateGetRangeFromCP, by_cp), 0)}) {
      ASSERT_FALSE(r.recs.empty());
      if (c.density != 0) {
        EXPECT_LT(r.recs.size(), 10u) << "not thinned";
      }
      for (const WireRec& rec : r.recs) EXPECT_EQ(rec.value, *c.want) << rec.time;
    }
  }
}

TEST_F(DataRead, TypeWithoutWireClass) {
  const std::string refused = "error: " + Numbered(cust_error::IncorrectNewSeriesType);
  // This handler and the two thinned range reads take the class from the series type, and LTIME
  // has none.
  EXPECT_EQ(Run(HandleDataGetLastValue, Req().I(kId).I(kLtime)).Kind(), refused);
  EXPECT_EQ(Run(HandleDateGetRangeDirection, Req().I(kId).I(kLtime).B(1).I(0).I(0).I(500).B(0).B(0))
                .Kind(),
            refused);
  EXPECT_EQ(
      Run(HandleDateGetRangeFromCP, Req().I(kId).S(CP(kLtime, 100)).B(1).I(5).I(0).I(500).B(0).B(0))
          .Kind(),
      refused);
  // The commands that go by the catalogue's class send the stored bytes.
  WireRange r = ParseRange(Run(HandleDataGetFromCP, Req().I(kId).S(CP(kLtime, 100)).B(1).I(5)), 0);
  ASSERT_EQ(r.recs.size(), 1u);
  EXPECT_EQ(r.recs[0].value, Bytes(Word(42)));
  Req at;
  at.I(100).Raw(Word(42)).Raw(Q(9));
  // The value read goes by the series' Class field, so the stored word 42 arrives unchanged.
  EXPECT_EQ(RunRaw(HandleDataGetValueAtTime, Req().I(kId).I(kLtime).I(100)), DataReply(at));
}

TEST_F(DataRead, FieldAndLookupErrors) {
  const std::string cp = CP(kInts, 100);
  // A well-formed pointer to a series that does not exist. It decodes, so the refusal has to come
  // from the series lookup and not from the pointer check.
  core::RecordPointerT unknown;
  unknown.Id = 999;
  unknown.Time = 100;
  const std::string no_series = unknown.String();
  // Most requests stop just short of one field, so the text shows which read gave up. Command 25
  // without a limit is the exception: a missing limit counts as 0, and the next field, the minimal
  // time, is the one reported.
  struct Case {
    const char* name;
    HandlerFn h;
    Req req;
    std::string want;
  } cases[] = {
      {"21 empty payload", HandleDataGetBoundary, Req(), Numbered(cust_error::BaseIdNotFound)},
      {"21 no series id", HandleDataGetBoundary, Req().I(kId),
       Numbered(cust_error::BaseIdNotFound)},
      {"21 unknown series", HandleDataGetBoundary, Req().I(kId).I(999),
       Numbered(cust_error::IncorrectSeriesEmptyData)},
      {"21 no rows", HandleDataGetBoundary, Req().I(kId).I(kEmpty),
       Numbered(cust_error::DataEmptyData)},
      {"22 no series id", HandleDataGetCP, Req().I(kId), Numbered(cust_error::SeriesIdNotFound)},
      {"22 no time", HandleDataGetCP, Req().I(kId).I(kInts), "invalid time"},
      {"23 no pointer", HandleDataGetFromCP, Req().I(kId), "invalid CP"},
      {"23 empty pointer", HandleDataGetFromCP, Req().I(kId).S("").B(1).I(1),
       Numbered(cust_error::DataIncorrectCP)},
      {"23 bad checksum", HandleDataGetFromCP, Req().I(kId).S("0000" + cp.substr(4)).B(1).I(1),
       Numbered(cust_error::DataIncorrectCP)},
      {"23 unknown series", HandleDataGetFromCP, Req().I(kId).S(no_series).B(1).I(1),
       "invalid record pointer"},
      {"23 no direction", HandleDataGetFromCP, Req().I(kId).S(cp), "invalid direct"},
      {"23 direction 4", HandleDataGetFromCP, Req().I(kId).S(cp).B(4).I(1), "invalid direct"},
      {"23 direction 0", HandleDataGetFromCP, Req().I(kId).S(cp).B(0).I(1),
       Numbered(cust_error::DataIncorrectDirection)},
      {"23 direction 3", HandleDataGetFromCP, Req().I(kId).S(cp).B(3).I(1),
       Numbered(cust_error::DataIncorrectDirection)},
      {"23 no count", HandleDataGetFromCP, Req().I(kId).S(cp).B(1), "invalid direct"},
      {"23 count 0", HandleDataGetFromCP, Req().I(kId).S(cp).B(1).I(0), "invalid direct"},
      {"24 no pointer", HandleDateGetRangeFromCP, Req().I(kId), "invalid CP"},
      {"24 bad pointer", HandleDateGetRangeFromCP, Req().I(kId).S("xyz"),
       Numbered(cust_error::DataIncorrectCP)},
      {"24 no direction", HandleDateGetRangeFromCP, Req().I(kId).S(cp), "invalid direct"},
      {"24 count 0", HandleDateGetRangeFromCP, Req().I(kId).S(cp).B(1).I(0), "invalid direct"},
      {"24 no from", HandleDateGetRangeFromCP, Req().I(kId).S(cp).B(1).I(5),
       "invalid minimal time"},
      {"24 no to", HandleDateGetRangeFromCP, Req().I(kId).S(cp).B(1).I(5).I(0),
       "invalid maximal time"},
      {"24 short density", HandleDateGetRangeFromCP, Req().I(kId).S(cp).B(1).I(5).I(0).I(9).B(0),
       "invalid dpi"},
      {"24 unknown series", HandleDateGetRangeFromCP,
       Req().I(kId).S(no_series).B(1).I(5).I(0).I(9).B(0).B(0), "invalid record pointer"},
      {"24 direction 7", HandleDateGetRangeFromCP,
       Req().I(kId).S(cp).B(7).I(5).I(0).I(2000).B(0).B(0),
       Numbered(cust_error::DataIncorrectDirection)},
      {"25 no series id", HandleDateGetRangeDirection, Req().I(kId),
       Numbered(cust_error::SeriesIdNotFound)},
      {"25 no direction", HandleDateGetRangeDirection, Req().I(kId).I(kInts), "invalid direct"},
      {"25 limit -1", HandleDateGetRangeDirection, Req().I(kId).I(kInts).B(1).I(-1),
       "invalid limit"},
      {"25 no limit", HandleDateGetRangeDirection, Req().I(kId).I(kInts).B(1),
       "invalid minimal time"},
      {"25 no to", HandleDateGetRangeDirection, Req().I(kId).I(kInts).B(1).I(5).I(0),
       "invalid maximal time"},
      {"25 no density", HandleDateGetRangeDirection, Req().I(kId).I(kInts).B(1).I(5).I(0).I(9),
       "invalid dpi"},
      {"25 unknown series", HandleDateGetRangeDirection,
       Req().I(kId).I(999).B(1).I(5).I(0).I(9).B(0).B(0), "invalid record pointer"},
      {"25 direction 0", HandleDateGetRangeDirection,
       Req().I(kId).I(kInts).B(0).I(5).I(0).I(2000).B(0).B(0),
       Numbered(cust_error::DataIncorrectDirection)},
      {"30 no series id", HandleDataGetValueAtTime, Req().I(kId),
       Numbered(cust_error::SeriesIdNotFound)},
      {"30 no time", HandleDataGetValueAtTime, Req().I(kId).I(kInts), "invalid time"},
      {"30 before the first row", HandleDataGetValueAtTime, Req().I(kId).I(kInts).I(50),
       "no value available"},
      {"31 no series id", HandleDataMathFunc, Req().I(kId), Numbered(cust_error::SeriesIdNotFound)},
      {"31 no from", HandleDataMathFunc, Req().I(kId).I(kInts), "invalid minimal time"},
      {"31 no to", HandleDataMathFunc, Req().I(kId).I(kInts).I(0), "invalid maximal time"},
      {"31 no mask", HandleDataMathFunc, Req().I(kId).I(kInts).I(0).I(9), "invalid algorithm"},
      {"33 no series id", HandleDataGetLastValue, Req().I(kId),
       Numbered(cust_error::BaseIdNotFound)},
      {"33 unknown series", HandleDataGetLastValue, Req().I(kId).I(999), "invalid record pointer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Direction 4 gets the handler's own text from command 23, while 0 and 3 get the engine's
    // numbered error. Command 24 leaves the range of the direction to the engine, so its 7 is
    // numbered too.
    EXPECT_EQ(Run(c.h, c.req).Kind(), "error: " + c.want);
  }
}

struct Command {
  const char* name;
  HandlerFn h;
};
// All eight read handlers resolve the base id before they look at another field, so one request
// shape can test base errors on each of them.
const Command kAll[] = {
    {"21", HandleDataGetBoundary},       {"22", HandleDataGetCP},
    {"23", HandleDataGetFromCP},         {"24", HandleDateGetRangeFromCP},
    {"25", HandleDateGetRangeDirection}, {"30", HandleDataGetValueAtTime},
    {"31", HandleDataMathFunc},          {"33", HandleDataGetLastValue},
};

TEST_F(DataRead, ReservedSeriesAreNotRead) {
  // A pointer names its series inside its text, so a client could reach a reserved series this way
  // too. The handlers check the id after decoding.
  const std::string info_cp = [] {
    core::RecordPointerT p;
    p.Id = core::SeriesInfoId;
    p.Time = 100;
    return p.String();
  }();
  const std::string refused = Numbered(cust_error::SeriesInvalidId);
  // EndReservedId is itself refused, since the check is "at or below".
  for (int64_t sid : {core::SeriesInfoId, core::UserInfoId, core::EndReservedId}) {
    struct Case {
      const char* name;
      HandlerFn h;
      Req req;
    } cases[] = {
        {"21", HandleDataGetBoundary, Req().I(kId).I(sid)},
        {"22", HandleDataGetCP, Req().I(kId).I(sid).I(100)},
        {"25", HandleDateGetRangeDirection, Req().I(kId).I(sid).B(1).I(2).I(0).I(1000).B(0).B(0)},
        {"30", HandleDataGetValueAtTime, Req().I(kId).I(sid).I(100)},
        {"31", HandleDataMathFunc, Req().I(kId).I(sid).I(0).I(1000).I(1)},
        {"33", HandleDataGetLastValue, Req().I(kId).I(sid)},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(Run(c.h, c.req).Kind(), "error: " + refused) << c.name << " of " << sid;
    }
  }
  for (HandlerFn h : {HandleDataGetFromCP, HandleDateGetRangeFromCP}) {
    // One payload serves both commands, because each refuses the series straight after decoding
    // the pointer, before it reads the direction.
    EXPECT_EQ(Run(h, Req().I(kId).S(info_cp).B(1).I(2).I(0).I(1000).B(0).B(0)).Kind(),
              "error: " + refused);
  }
  // A series just above the reserved end is an ordinary unknown one.
  EXPECT_EQ(Run(HandleDataGetLastValue, Req().I(kId).I(core::EndReservedId + 1)).Kind(),
            "error: invalid record pointer");
}

TEST_F(DataRead, ReplyBeyondTheBoundIsRefusedBeforeItIsBuilt) {
  const Req two = Req().I(kId).I(kInts).B(1).I(2).I(0).I(2000).B(0).B(0);
  // Eight records more than `two`, at 20 bytes each, so its reply is sure to pass a bound set to
  // the smaller one.
  const Req ten = Req().I(kId).I(kInts).B(1).I(10).I(0).I(2000).B(0).B(0);
  const Reply fits = Run(HandleDateGetRangeDirection, two);
  ASSERT_EQ(fits.Kind(), "data");
  // Exactly the bound passes; the client pages with a smaller count.
  conn_->max_reply = static_cast<int64_t>(fits.payload.size());
  EXPECT_EQ(Run(HandleDateGetRangeDirection, ten).Kind(), "error: reply too large");
  // A reply of exactly max_reply bytes is still sent, since only a larger size is refused. This
  // also shows that the refusal before it left the connection usable.
  EXPECT_EQ(ParseRange(Run(HandleDateGetRangeDirection, two), 0).recs.size(), 2u);
  conn_->max_reply = 10;
  // One slot record takes 20 bytes, so even a single value passes a bound of 10.
  EXPECT_EQ(Run(HandleDataGetLastValue, Req().I(kId).I(kInts)).Kind(), "error: reply too large");
}

TEST_F(DataRead, UnboundAndClosedBases) {
  for (const Command& c : kAll) {
    SCOPED_TRACE(c.name);
    // Id 99 was never bound. The fields after it do not suit every command, which does not matter
    // as they are not reached.
    EXPECT_EQ(Run(c.h, Req().I(99).I(kInts).I(100)).Kind(),
              "error: " + Numbered(cust_error::BaseIdNotFound));
  }
  ASSERT_FALSE(conn_->BindBase(8, "b"));
  // Releases a second id on the same base. Id 8 must then be as unknown as one never bound, while
  // kId keeps its own binding.
  ASSERT_FALSE(conn_->UnbindBase(8));
  EXPECT_EQ(Run(HandleDataGetLastValue, Req().I(8).I(kInts)).Kind(),
            "error: " + Numbered(cust_error::BaseIdNotFound));

  // Closing the engine leaves the binding in place, so the id is still found and the error becomes
  // BaseNotOpened. This comes last because nothing can be read afterwards.
  ASSERT_FALSE(db_->Close());
  for (const Command& c : kAll) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.h, Req().I(kId).I(kInts).I(100)).Kind(),
              "error: " + Numbered(cust_error::BaseNotOpened));
  }
}

// The reads that run under a context, each of kInts; `cp` points into it.
struct LongRead {
  const char* name;
  HandlerFn h;
  Req req;
};
// Complete requests that would succeed under a live context, so any failure in the tests below
// comes from the context. Each copies the pointer text into its own bytes.
std::vector<LongRead> LongReads(const std::string& cp) {
  return {
      {"23", HandleDataGetFromCP, Req().I(kId).S(cp).B(1).I(5)},
      {"24", HandleDateGetRangeFromCP, Req().I(kId).S(cp).B(1).I(5).I(0).I(2000).B(0).B(0)},
      {"25", HandleDateGetRangeDirection, Req().I(kId).I(kInts).B(1).I(5).I(0).I(2000).B(0).B(0)},
      {"31", HandleDataMathFunc, Req().I(kId).I(kInts).I(0).I(2000).I(3)},
  };
}

// A long read whose context ends answers unless the connection itself is
// going away: otherwise the client would wait for its reply for ever.
TEST_F(DataRead, CancelledReads) {
  const std::vector<LongRead> reads = LongReads(CP(kInts, 100));
  // Cancelled once for the whole test; each command then starts with a context that has already
  // ended.
  conn_->Ctx().Cancel();
  for (const LongRead& c : reads) {
    SCOPED_TRACE(c.name);
    // Has to be set again on each pass, as the previous command left it true.
    conn_->SetTearingDown(false);
    EXPECT_EQ(Run(c.h, c.req).Kind(), "error: " + Numbered(cust_error::DataContextDone));
    conn_->SetTearingDown(true);
    // During teardown not one byte may go out. RunRaw still checks that the request was consumed.
    EXPECT_TRUE(RunRaw(c.h, c.req).empty());
  }
}

// The web time-out ends a long read with its own error, answered like any
// other failure.
TEST_F(DataRead, TimedOutReadsAreAnswered) {
  const std::vector<LongRead> reads = LongReads(CP(kInts, 100));
  const config::WebClientApiT web = config::Cfg()->WebClientApi();
  // Passes the current settings back and changes only the time-out. One nanosecond has run out by
  // the time a read looks at its context.
  ASSERT_FALSE(config::Cfg()->SetWebClientApi(web.Enable, web.Port, web.Address, "1ns"));
  for (const LongRead& c : reads) {
    SCOPED_TRACE(c.name);
    Reply r = Run(c.h, c.req);
    // Only the kind of reply and a non-empty text are required, so the wording of the time-out
    // error is free to change.
    EXPECT_EQ(r.kind, Reply::kError);
    EXPECT_FALSE(r.text.empty());
  }
}

// ---- encodings ----

TEST(ReadEncoding, ValuesKeepTheRecordInStep) {
  const rs::ConvertT conv;
  // Class 0 turns decoded values back into an eight-byte slot: int16 -2 is widened with its sign,
  // and the text "A" becomes 0x41. Class 1 writes a zero length for a value that is not a byte
  // string, so the records after it stay aligned. An empty value as a slot, or an unknown class,
  // fails.
  struct Case {
    const char* name;
    cross_def::Value v;
    int cls;
    std::vector<uint8_t> want;  // empty with `fails`
    bool fails = false;
  } cases[] = {
      {"stored slot", Word(5), 0, Bytes(Word(5))},
      {"decoded double", 0.5, 0, Bytes(conv.Float64ToBinSlice(0.5))},
      {"decoded float", 0.1f, 0, Bytes(conv.Float64ToBinSlice(static_cast<double>(0.1f)))},
      {"decoded char", std::string("A"), 0, Bytes(Word(0x41))},
      {"decoded small int", int16_t{-2}, 0, Bytes(Word(-2))},
      {"nothing as slot", cross_def::Value(), 0, {}, true},
      {"text", std::string("hey"), 1, Req().S("hey").bytes},
      {"bytes", cross_def::Bytes{1, 2}, 1, Req().I32(2).B(1).B(2).bytes},
      {"slot as byte string", Word(5), 1, Req().I32(0).bytes},
      {"number as byte string", int64_t{5}, 1, Req().I32(0).bytes},
      {"unknown class", Word(5), 2, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brisklet::BriskletT w = brisklet::NewFlow(0, 16);
    cust_error::Error err = AddValue(w, c.v, c.cls, conv);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Text();
    if (c.fails) continue;
    auto pack = w.GetPack();
    ASSERT_TRUE(pack);
    // Skips the status byte and the four length bytes that GetPack puts before the payload.
    EXPECT_EQ(std::vector<uint8_t>(pack->begin() + 5, pack->end()), c.want);
    // The handlers size a reply before building it, so the computed size must match the bytes
    // written for each kind of value.
    EXPECT_EQ(ValueSize(c.v, c.cls), c.want.size());
  }
}

TEST(ReadEncoding, RangeReplyStopsWithItsContext) {
  core::RecWitchCP r;
  r.Recs.push_back({10, Word(1), {0, 0, 0, 1}});
  // Written as class 1, this record takes 8 + 4 + 1 + 4 = 17 bytes, and the slot above takes 16,
  // because its value shrinks to a bare zero length.
  r.Recs.push_back({20, std::string("x"), {0, 0, 0, 2}});
  const rs::ConvertT conv;

  brisklet::BriskletT w = brisklet::NewFlow(0, 64);
  ASSERT_FALSE(AddRangeReply(w, r, 1, conv, concurrency::Context::Background()));
  auto pack = w.GetPack();
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->size() - 5, RangeReplySize(r, 1));
  // Wraps the payload as the fixture's Run would return it, so that ParseRange can check it
  // without a handler.
  Reply reply{Reply::kData, "", std::vector<uint8_t>(pack->begin() + 5, pack->end())};
  WireRange back = ParseRange(reply, 1);
  ASSERT_EQ(back.recs.size(), 2u);
  EXPECT_TRUE(back.recs[0].value.empty());
  EXPECT_EQ(back.recs[1].value, Bytes("x"));

  concurrency::Context ended = concurrency::Context::WithCancel(concurrency::Context::Background());
  ended.Cancel();
  brisklet::BriskletT w2 = brisklet::NewFlow(0, 64);
  // Two records are enough to notice the end: encoding stops with the context's own error, which
  // lets a handler tell a cancelled read from a failed one.
  EXPECT_TRUE(cust_error::Is(AddRangeReply(w2, r, 1, conv, ended), concurrency::Canceled));
}

// Stored rows go out byte for byte as the records of the same rows would.
TEST(ReadEncoding, RowsReplyAsTheirRecords) {
  const rs::ConvertT conv;
  core::RecWitchCP recs;
  core::RecWitchCP rows;
  // A negative time and one beyond 32 bits make sure the sign and the high bytes survive in both
  // forms.
  for (int64_t t : {int64_t{-7}, int64_t{10}, int64_t{1} << 40}) {
    const core::RowT row{t, Word(t * 3), {1, 2, 3, static_cast<uint8_t>(t)}};
    rows.Rows.push_back(row);
    // The same time, value and quality as the row, held as a record.
    recs.Recs.push_back({row.Time, row.Val, row.Q});
  }
  // Both replies get the same head, so any difference in the bytes comes from how rows and records
  // are written.
  for (core::RecWitchCP* r : {&recs, &rows}) {
    r->StartCP = core::RecordPointerT{};
    r->StartCP->Id = kId;
    r->HasContinuation = true;
  }
  // Encodes a reply into `out`, which is left alone on failure. It returns a value, so it checks
  // with EXPECT and tests the pack again before using it.
  auto encode = [&](const core::RecWitchCP& r, int cls, const concurrency::Context& ctx,
                    std::vector<uint8_t>& out) {
    brisklet::BriskletT w = brisklet::NewFlow(0, 16);
    if (cust_error::Error err = AddRangeReply(w, r, cls, conv, ctx)) return err;
    auto pack = w.GetPack();
    EXPECT_TRUE(pack);
    if (pack) out.assign(pack->begin() + 5, pack->end());
    EXPECT_EQ(out.size(), RangeReplySize(r, cls));
    return cust_error::Error{};
  };
  const concurrency::Context bg = concurrency::Context::Background();
  std::vector<uint8_t> from_recs, from_rows;
  ASSERT_FALSE(encode(recs, kWireSlot, bg, from_recs));
  ASSERT_FALSE(encode(rows, kWireSlot, bg, from_rows));
  EXPECT_EQ(from_rows, from_recs);
  WireRange back = ParseRange(Reply{Reply::kData, "", from_rows}, kWireSlot);
  ASSERT_EQ(back.recs.size(), 3u);
  // The last time is 1 << 40 and each row holds three times its time.
  EXPECT_EQ(back.recs[2].value, Bytes(Word(3LL << 40)));

  std::vector<uint8_t> ignored;
  // Stored rows are eight-byte slots, so asking for them as byte strings is refused instead of
  // sending empty values.
  EXPECT_EQ(encode(rows, kWireBytes, bg, ignored), cust_error::DataBadValueFormat);
  concurrency::Context ended = concurrency::Context::WithCancel(bg);
  ended.Cancel();
  // The row form must watch its context just as the record form does.
  EXPECT_TRUE(cust_error::Is(encode(rows, kWireSlot, ended, ignored), concurrency::Canceled));
}

TEST(ReadEncoding, AggregatesJson) {
  cross_def::List hist;
  hist.emplace_back(cross_def::Map{{"V", 2.5}, {"T", int64_t{7}}});
  // The keys are given out of order, but the text below has them sorted, at both levels. Integers
  // and floats of different widths are written as plain numbers.
  const cross_def::Map figures{
      {"min", int32_t{-3}}, {"max", 4.5f}, {"histogram", hist}, {"average", 0.25}};
  auto json = AggregatesJson(figures);
  ASSERT_TRUE(json.ok()) << json.error().Text();
  EXPECT_EQ(*json, "{\"average\":0.25,\"histogram\":[{\"T\":7,\"V\":2.5}],\"max\":4.5,\"min\":-3}");
}

// A series holding a NaN (a failed sensor) gives NaN or infinite figures:
// they are null, as the web writes them, and never fail the whole reply.
TEST(ReadEncoding, AggregatesThatAreNotFiniteAreNull) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  cross_def::List hist;
  hist.emplace_back(cross_def::Map{{"V", kNaN}, {"T", int64_t{7}}});
  struct Case {
    cross_def::Map figures;
    const char* json;
  };
  // Covers a double, a float, both infinities and a NaN nested inside the histogram. The finite
  // figure beside a null, 3.5, has to keep its value.
  const Case cases[] = {
      {{{"average", kNaN}, {"integral", 3.5}}, R"({"average":null,"integral":3.5})"},
      {{{"integral", kInf}, {"min", -kInf}}, R"({"integral":null,"min":null})"},
      {{{"max", std::numeric_limits<float>::quiet_NaN()}}, R"({"max":null})"},
      {{{"histogram", hist}}, R"({"histogram":[{"T":7,"V":null}]})"},
  };
  for (const Case& c : cases) {
    auto json = AggregatesJson(c.figures);
    // A figure that is not finite must not turn into an error here, since HandleDataMathFunc would
    // then answer with that error in place of all the figures.
    ASSERT_TRUE(json.ok()) << json.error().Text();
    EXPECT_EQ(*json, c.json);
  }
}

}  // namespace
}  // namespace server::tcp::testing
