/*
 * Pins three serialised forms of a SeriesT: the catalogue record, a MessagePack map keyed by field
 * name; the fixed-width legacy record; and the JSON text. Many tests start from Sample(), encode
 * it, and read the bytes back into another SeriesT, with hand-written golden bytes holding both
 * directions to the same layout. The forms carry different fields, so what a round trip loses
 * depends on the form. They also fail differently: a refused catalogue record leaves the target as
 * it was, a short legacy record is read as far as it goes, and a refused JSON text can leave some
 * fields already set.
 */
#include "core/series/series.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brisklet/test_hex.h"

namespace core {
namespace {

using brisklet::testing::Hex;
using brisklet::testing::HexOf;
using brisklet::testing::Unhex;

// A series with every stored field set to something recognisable.
SeriesT Sample() {
  // `offset` and `deleted` keep their defaults, because the catalogue record has no key for them;
  // tests that need them set them on their own copy.
  SeriesT s;
  s.Name = "ab";
  s.Type = 3;
  s.Id = -5;
  s.Comment = "";
  s.ViewTimeMod = 1;
  s.TransitValues = std::map<std::string, std::string>{{"k", "v"}};
  // The members are Type, Lt and LifeTime; 86400000000000 is 24 * 3600 * 10^9, the nanoseconds in
  // "1d".
  s.Looping = {2, "1d", 86400000000000};
  s.Class = 0;
  s.System = false;
  return s;
}

TEST(SeriesType, ValidCodesAndClasses) {
  struct Case {
    int64_t type;
    bool valid;
    uint8_t cls;
  };
  // The rows sit on the edges of the ranges: 11 and 13 surround the refused 12, and the class
  // flips between 18 and 19, 20 and 21, 27 and 28. 256 + 19 is 275, whose low byte is 19, so a
  // check made after narrowing to uint8_t would accept it. A refused code must come with class 0.
  const Case cases[] = {
      {0, true, 0},   {11, true, 0},  {12, false, 0},        {13, true, 0},        {18, true, 0},
      {19, true, 1},  {20, true, 1},  {21, true, 0},         {27, true, 0},        {28, true, 1},
      {29, false, 0}, {-1, false, 0}, {INT64_MIN, false, 0}, {256 + 19, false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidSeriesType(c.type), std::make_pair(c.valid, c.cls)) << "type " << c.type;
  }
}

TEST(SeriesType, SystemSeriesIsTheConstantRecord) {
  const SeriesT s = SeriesT::SystemSeries();
  EXPECT_EQ(s.Name, ".sys");
  // The golden system record below stores this id as 8000000000000000, the smallest int64_t.
  EXPECT_EQ(s.Id, SeriesInfoId);
  EXPECT_EQ(s.Type, 0);
  EXPECT_EQ(s.Class, 1);
  EXPECT_TRUE(s.System);
  // No map at all, which differs from an empty one: the record writes it as nil.
  EXPECT_FALSE(s.TransitValues.has_value());
  EXPECT_EQ(s.Looping, (config::LoopingT{config::LoopNone, "", 0}));
}

// ---- catalogue record ----

constexpr char kSampleRecord[] =
    "89"
    "a4 4e616d65 a2 6162"                            // "Name" "ab"
    "a4 54797065 d3 0000000000000003"                // "Type" 3
    "a2 4964 d3 fffffffffffffffb"                    // "Id" -5
    "a7 436f6d6d656e74 a0"                           // "Comment" ""
    "ab 5669657754696d654d6f64 d3 0000000000000001"  // "ViewTimeMod" 1
    "ad 5472616e73697456616c756573 81 a1 6b a1 76"   // "TransitValues" {"k":"v"}
    "a7 4c6f6f70696e67 83"                           // "Looping"
    "  a4 54797065 cc 02"                            //   "Type" 2
    "  a2 4c74 a2 3164"                              //   "Lt" "1d"
    "  a8 4c69666554696d65 d3 00004e94914f0000"      //   "LifeTime" 1d in ns
    "a5 436c617373 cc 00"                            // "Class" 0
    "a6 53797374656d c2";                            // "System" false

// Integers keep a fixed width whatever their value: Type 0 still takes d3 and eight bytes, and
// Class 1 takes cc and one byte, although MessagePack could hold either in a single byte. The nine
// keys also have a fixed order, so a change of width or order in the writer shows up as a byte
// difference.
constexpr char kSystemRecord[] =
    "89"
    "a4 4e616d65 a4 2e737973"
    "a4 54797065 d3 0000000000000000"
    "a2 4964 d3 8000000000000000"
    "a7 436f6d6d656e74 a0"
    "ab 5669657754696d654d6f64 d3 0000000000000000"
    "ad 5472616e73697456616c756573 c0"  // no transit values: nil
    "a7 4c6f6f70696e67 83 a4 54797065 cc 01 a2 4c74 a0 a8 4c69666554696d65 d3 0000000000000000"
    "a5 436c617373 cc 01"
    "a6 53797374656d c3";

TEST(SeriesRecord, GoldenBytesBothWays) {
  struct Case {
    const char* name;
    SeriesT series;
    const char* hex;
  };
  const Case cases[] = {
      {"sample", Sample(), kSampleRecord},
      {"system", SeriesT::SystemSeries(), kSystemRecord},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = c.series.encode();
    ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
    // Passing the golden text through Unhex and Hex drops its spacing, so only the bytes are
    // compared and a mismatch prints as hex.
    EXPECT_EQ(Hex(*bytes), Hex(Unhex(c.hex)));

    SeriesT back;
    // An Error tests true when it holds a failure, so ASSERT_FALSE demands success. Decoding the
    // golden bytes instead of `bytes` checks the reader independently of the writer.
    ASSERT_FALSE(back.decode(Unhex(c.hex)));
    EXPECT_EQ(back, c.series);
  }
}

TEST(SeriesRecord, EmptyTransitMapStaysAMap) {
  SeriesT s = Sample();
  // emplace() replaces the sample's map with an empty one but keeps the optional engaged. Writing
  // nil for it would bring it back without a value, and the has_value() check would fail.
  s.TransitValues.emplace();
  auto bytes = s.encode();
  ASSERT_TRUE(bytes.ok());
  SeriesT back;
  ASSERT_FALSE(back.decode(*bytes));
  ASSERT_TRUE(back.TransitValues.has_value());
  EXPECT_TRUE(back.TransitValues->empty());
}

TEST(SeriesRecord, LongTextsUseWiderLengths) {
  SeriesT s = Sample();
  // Each length is past the limit of the next smaller form: 31 bytes for a fixstr, 255 for str 8
  // and 65535 for str 16.
  s.Name.assign(40, 'n');           // str 8
  s.Comment.assign(300, 'c');       // str 16
  s.Looping.Lt.assign(70000, 'l');  // str 32
  auto bytes = s.encode();
  ASSERT_TRUE(bytes.ok());
  SeriesT back;
  ASSERT_FALSE(back.decode(*bytes));
  EXPECT_EQ(back, s);
}

TEST(SeriesRecord, ReaderTakesAnyOrderCompactIntegersAndUnknownKeys) {
  // The leading 87 announces seven entries, and the unknown "Extra" counts as one of them. The
  // reader has to step over its whole nested value, or it would take the bytes of [1,2] for the
  // next key.
  const std::vector<uint8_t> in = Unhex(
      "87"
      "a5 4578747261 81 a1 78 92 01 02"    // "Extra" {"x":[1,2]}: passed over
      "a2 4964 fb"                         // "Id" negative fixint -5
      "a5 436c617373 01"                   // "Class" fixint 1
      "a7 4c6f6f70696e67 83"               // "Looping"
      "  a8 4c69666554696d65 ce 00000064"  // "LifeTime" uint32 100
      "  a2 5a7a c0"                       // "Zz" nil: passed over
      "  a4 54797065 02"                   // "Type" fixint 2
      "a4 4e616d65 c4 02 6162"             // "Name" as bin
      "a6 53797374656d c3"                 // "System" true
      "a4 54797065 cd 0013");              // "Type" uint16 19
  // Starting from a filled series shows that keys missing from the input are cleared and do not
  // keep their old values.
  SeriesT s = Sample();
  s.offset = 77;
  s.deleted = true;
  ASSERT_FALSE(s.decode(in));

  SeriesT want;
  want.Name = "ab";
  want.Type = 19;
  want.Id = -5;
  // Lt is empty because the nested map has no such key, and 100 is the uint32 00000064.
  want.Looping = {2, "", 100};
  want.Class = 1;
  want.System = true;
  // Missing Comment, ViewTimeMod and TransitValues are zero, in-memory fields reset.
  EXPECT_EQ(s, want);
}

TEST(SeriesRecord, IntegerWidthsAtTheirLimits) {
  struct Case {
    const char* hex;  // a one-entry map {"Id": ...}
    int64_t id;
  };
  // Each row uses another integer form. The signed ones must be sign-extended (d0 80 is -128) and
  // the unsigned ones must not (ce ffffffff is 4294967295, not -1). A nil reads as 0.
  const Case cases[] = {
      {"81 a2 4964 d0 80", -128},
      {"81 a2 4964 d1 8000", -32768},
      {"81 a2 4964 d2 80000000", INT32_MIN},
      {"81 a2 4964 cf 7fffffffffffffff", INT64_MAX},
      {"81 a2 4964 ce ffffffff", 4294967295},
      {"81 a2 4964 c0", 0},
  };
  for (const Case& c : cases) {
    SeriesT s;
    ASSERT_FALSE(s.decode(Unhex(c.hex))) << c.hex;
    EXPECT_EQ(s.Id, c.id) << c.hex;
  }
}

TEST(SeriesRecord, BrokenInputsFailAndLeaveTheRecordAlone) {
  std::string deep;
  // A hundred one-entry maps, each the value of key "x" in the one around it, closed by a nil. The
  // bytes are well formed, so only a limit on nesting can refuse them, and it has to hold while an
  // unknown key is being passed over.
  for (int i = 0; i < 100; ++i) deep += "81 a1 78 ";
  deep += "c0";
  std::string truncated = kSampleRecord;
  // Two hex digits make one byte, here the c2 of "System", so the last key is left without its
  // value.
  truncated.resize(truncated.size() - 2);  // last byte gone
  const std::string trailing = std::string(kSampleRecord) + "c0";

  struct Case {
    const char* name;
    std::string hex;
  };
  // The range rows would pass if the value were narrowed first: cd 0100 is 256, whose low byte is
  // 0. The float row holds exactly 3.0 and is still refused, so the type of a value counts as well
  // as its size. The count rows claim up to 4294967295 entries with only a few bytes behind them,
  // so a count has to be checked against the remaining input before it is relied on.
  const Case cases[] = {
      {"empty", ""},
      {"not a map", "a3 616263"},
      {"nil", "c0"},
      {"truncated", truncated},
      {"bytes after the record", trailing},
      {"class above 255", "81 a5 436c617373 cd 0100"},
      {"class negative", "81 a5 436c617373 ff"},
      {"id above int64", "81 a2 4964 cf 8000000000000000"},
      {"type as text", "81 a4 54797065 a1 33"},
      {"type as float", "81 a4 54797065 cb 4008000000000000"},
      {"name as integer", "81 a4 4e616d65 01"},
      {"system as integer", "81 a6 53797374656d 01"},
      {"transit as list", "81 ad 5472616e73697456616c756573 91 a1 76"},
      {"transit value not text", "81 ad 5472616e73697456616c756573 81 a1 6b 01"},
      {"looping not a map", "81 a7 4c6f6f70696e67 05"},
      {"looping type above 255", "81 a7 4c6f6f70696e67 81 a4 54797065 cd 0100"},
      {"key not a text", "81 01 01"},
      {"map count beyond the bytes", "df ffffffff a4 4e616d65"},
      {"text length beyond the bytes", "81 a4 4e616d65 db 7fffffff 61"},
      {"list count beyond the bytes", "81 a5 4578747261 dd ffffffff 01"},
      {"extension type", "81 a5 4578747261 d4 01 00"},
      {"nested too deep", deep},
  };
  for (const Case& c : cases) {
    SeriesT s = Sample();
    s.offset = 9;
    // The copy is taken after `offset` is set, so the comparison expects a failed decode to change
    // nothing, in contrast to the JSON reader, which keeps fields set before the failure.
    const SeriesT before = s;
    EXPECT_TRUE(s.decode(Unhex(c.hex))) << c.name;
    EXPECT_EQ(s, before) << c.name;
  }
}

// ---- legacy record ----

std::string PaddedHex(std::string_view text, size_t width) {
  // Text longer than `width` is not cut here, so callers pass text that fits the field.
  std::string out = HexOf(text);
  for (size_t i = text.size(); i < width; ++i) out += " 00";
  return out;
}

TEST(SeriesLegacyRecord, GoldenBytesBothWays) {
  SeriesT s = Sample();
  s.Class = 1;
  s.deleted = true;
  // The length word counts the body without itself: 8 + 1 + 8 + 255 + 255 + 1 + 8 + 1 + 50 = 587,
  // which is 24b in hex.
  const std::string golden =
      "0000024b"          // length 587
      "fffffffffffffffb"  // Id -5
      "01"                // Class
      "0000000000000003"  // Type
      + PaddedHex("ab", 255) + PaddedHex("", 255) +
      "01"                // deleted
      "0000000000000001"  // ViewTimeMod
      "02"                // Looping.Type
      + PaddedHex("1d", 50);
  auto bytes = s.EncodeSRD();
  ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
  ASSERT_EQ(bytes->size(), 4 + SeriesSRDSize);
  EXPECT_EQ(Hex(*bytes), Hex(Unhex(golden)));
  // Spot checks against the offsets from the start of the length word.
  EXPECT_EQ((*bytes)[12], 1);
  // Name starts at 4 + 8 + 1 + 8 = 21. Two 255-byte texts later comes `deleted` at 531, then eight
  // bytes of ViewTimeMod, which puts Looping.Type at 540 and Looping.Lt at 541.
  EXPECT_EQ((*bytes)[21], 'a');
  EXPECT_EQ((*bytes)[531], 1);
  EXPECT_EQ((*bytes)[540], 2);
  EXPECT_EQ((*bytes)[541], '1');

  SeriesT back;
  back.offset = 1234;
  // DecodeSRD takes the body alone, so the four bytes of the length word are skipped first.
  back.DecodeSRD(std::span(*bytes).subspan(4));
  SeriesT want = s;
  want.TransitValues.reset();  // not stored in the legacy record
  want.Looping.LifeTime = 0;   // nor the parsed lifetime
  want.offset = 1234;          // the caller's
  EXPECT_EQ(back, want);
}

TEST(SeriesLegacyRecord, TextsAreCutToTheirFields) {
  struct Case {
    size_t name_len;
    size_t lt_len;
    size_t want_name;
    size_t want_lt;
  };
  const Case cases[] = {
      {255, 50, 255, 50},  // exactly full: no terminating zero, read whole
      {256, 51, 255, 50},
      {1000, 200, 255, 50},
  };
  for (const Case& c : cases) {
    SeriesT s;
    // The letters cycle, so a name cut at the wrong place or read from a shifted offset does not
    // match; a run of one letter would hide a shift.
    for (size_t i = 0; i < c.name_len; ++i) s.Name += static_cast<char>('a' + i % 26);
    s.Comment = std::string(c.name_len, 'c');
    s.Looping.Lt = std::string(c.lt_len, '9');
    auto bytes = s.EncodeSRD();
    ASSERT_TRUE(bytes.ok());
    // The record keeps its size however long the texts are. If a 1000-byte name were written
    // whole, it would push every later field off its offset.
    ASSERT_EQ(bytes->size(), 4 + SeriesSRDSize) << c.name_len;
    SeriesT back;
    back.DecodeSRD(std::span(*bytes).subspan(4));
    EXPECT_EQ(back.Name, s.Name.substr(0, c.want_name)) << c.name_len;
    EXPECT_EQ(back.Comment, s.Comment.substr(0, c.want_name)) << c.name_len;
    EXPECT_EQ(back.Looping.Lt, s.Looping.Lt.substr(0, c.want_lt)) << c.lt_len;
  }
}

TEST(SeriesLegacyRecord, ShortRecordsReadMissingFieldsAsEmpty) {
  SeriesT full = Sample();
  full.Name = "abcdef";
  full.deleted = true;
  auto bytes = full.EncodeSRD();
  ASSERT_TRUE(bytes.ok());
  std::vector<uint8_t> body(bytes->begin() + 4, bytes->end());
  // The filler is non-zero, so reading past the 587 bytes would show up in a field.
  body.resize(SeriesSRDSize + 13, 0xee);  // bytes past the record are ignored

  struct Case {
    size_t size;
    int64_t id;
    int64_t type;
    std::string name;
    bool deleted;
    uint8_t loop_type;
    std::string lt;
  };
  // The sizes follow from the body offsets: Name starts at 17, so 20 bytes hold "abc". `deleted`
  // is byte 527, so 528 bytes just include it. Looping.Type is byte 536 and Lt starts at 537, so
  // 538 bytes hold the type and the "1" of "1d".
  const Case cases[] = {
      {0, 0, 0, "", false, 0, ""},
      {5, 0, 0, "", false, 0, ""},  // an integer cut short reads as 0
      {8, -5, 0, "", false, 0, ""},
      {20, -5, 3, "abc", false, 0, ""},  // a text cut short keeps what is there
      {528, -5, 3, "abcdef", true, 0, ""},
      {538, -5, 3, "abcdef", true, 2, "1"},
      {SeriesSRDSize, -5, 3, "abcdef", true, 2, "1d"},
      {SeriesSRDSize + 13, -5, 3, "abcdef", true, 2, "1d"},
  };
  for (const Case& c : cases) {
    SeriesT s = Sample();  // stale fields must not survive
    s.DecodeSRD(std::span(body).first(c.size));
    EXPECT_EQ(s.Id, c.id) << c.size;
    EXPECT_EQ(s.Type, c.type) << c.size;
    EXPECT_EQ(s.Name, c.name) << c.size;
    EXPECT_EQ(s.Comment, "") << c.size;
    EXPECT_EQ(s.deleted, c.deleted) << c.size;
    EXPECT_EQ(s.Looping.Type, c.loop_type) << c.size;
    EXPECT_EQ(s.Looping.Lt, c.lt) << c.size;
    EXPECT_EQ(s.Looping.LifeTime, 0) << c.size;
    EXPECT_FALSE(s.TransitValues.has_value()) << c.size;
    // ViewTimeMod takes bytes 528 to 535, so it needs a body of at least 536 bytes; with fewer it
    // reads as 0.
    EXPECT_EQ(s.ViewTimeMod, c.size >= 536 ? 1 : 0) << c.size;
  }
}

TEST(SeriesLegacyRecord, TextEndsAtItsFirstZeroByte) {
  std::vector<uint8_t> body(SeriesSRDSize, 0);
  const char name[] = "ab\0cd";
  // The length 5 is given by hand because the text has a zero inside, where string functions would
  // stop. 17 is the body offset of Name, after Id, Class and Type.
  std::copy(name, name + 5, body.begin() + 17);
  SeriesT s;
  s.DecodeSRD(body);
  EXPECT_EQ(s.Name, "ab");
}

// ---- JSON form ----

TEST(SeriesJson, NegativeIdAsTextAndLoopingAlwaysPresent) {
  SeriesT s;
  s.Name = "a<b";
  s.Type = 3;
  s.Id = -5;
  s.TransitValues = std::map<std::string, std::string>{{"k", "v"}};
  s.System = true;
  // TransitValues and System are set above but do not appear in the text, so the JSON form cannot
  // restore them. The id is quoted because readers that keep numbers as doubles lose digits beyond
  // 53 bits.
  EXPECT_EQ(s.MarshalJSON(),
            R"({"name":"a\u003cb","type":3,"id":"-5","comment":"","view_time_mod":0,)"
            R"("looping":{"type":0,"lt":""},"class":0})");
}

TEST(SeriesJson, RoundTripKeepsAllSixtyFourBits) {
  SeriesT s = Sample();
  // This is -9223372036854775799. A double near that size steps by 1024, so a reader going through
  // one would give INT64_MIN instead.
  s.Id = INT64_MIN + 9;
  s.Comment = "c \"q\" \\";
  SeriesT back;
  ASSERT_FALSE(back.UnmarshalJSON(s.MarshalJSON()));
  EXPECT_EQ(back.Id, s.Id);
  EXPECT_EQ(back.Name, s.Name);
  EXPECT_EQ(back.Comment, s.Comment);
  EXPECT_EQ(back.Type, s.Type);
  EXPECT_EQ(back.ViewTimeMod, s.ViewTimeMod);
  // LifeTime comes back as 0 because the JSON form carries only the type and the text of the
  // looping.
  EXPECT_EQ(back.Looping, (config::LoopingT{2, "1d", 0}));
  EXPECT_EQ(back.Class, s.Class);
}

TEST(SeriesJson, ReadingSetsOnlyWhatTheFormCarries) {
  // The fields start out filled, so an untouched field can be told apart from one that was reset
  // to zero.
  SeriesT s = Sample();
  s.System = true;
  ASSERT_FALSE(s.UnmarshalJSON(
      R"({"NAME":"n","id":"","other":1,"comment":null,"looping":{"Type":1},"class":1})"));
  EXPECT_EQ(s.Name, "n");                              // case-folded key
  EXPECT_EQ(s.Id, 0);                                  // empty id text
  EXPECT_EQ(s.Comment, Sample().Comment);              // null changes nothing
  EXPECT_EQ(s.Type, 3);                                // absent: unchanged
  EXPECT_EQ(s.Looping, (config::LoopingT{1, "", 0}));  // replaced whole
  EXPECT_EQ(s.Class, 1);
  EXPECT_EQ(s.TransitValues, Sample().TransitValues);
  EXPECT_TRUE(s.System);
}

TEST(SeriesJson, ExactKeyWinsOverCaseFoldedOne) {
  SeriesT s;
  ASSERT_FALSE(s.UnmarshalJSON(R"({"Name":"folded","name":"exact"})"));
  EXPECT_EQ(s.Name, "exact");
}

TEST(SeriesJson, BadIdFailsWithEarlierFieldsSet) {
  SeriesT s;
  s.Comment = "old";
  // The input order differs from the order of the form on purpose. "comment" comes before the bad
  // id in the text yet stays "old", while "name" and "type" come after it and are set, so fields
  // are applied in the order of the form and stop at the id.
  cust_error::Error err = s.UnmarshalJSON(R"({"comment":"new","id":"12x","name":"n","type":4})");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("12x"));
  EXPECT_EQ(s.Name, "n");
  EXPECT_EQ(s.Type, 4);
  EXPECT_EQ(s.Comment, "old");  // after "id" in the form
}

TEST(SeriesJson, BadInputsFail) {
  // The numeric rows lie just outside their types: 9223372036854775808 is one above the largest
  // int64_t, and 256 and -1 fall on either side of a uint8_t. An id must be quoted, with no space
  // before its digits and at least one digit after a sign.
  const char* cases[] = {
      "",
      "{",
      "[]",
      R"({"id":5})",
      R"({"id":"9223372036854775808"})",
      R"({"id":"-"})",
      R"({"id":" 5"})",
      R"({"name":1})",
      R"({"type":1.5})",
      R"({"type":"3"})",
      R"({"view_time_mod":18446744073709551615})",
      R"({"class":256})",
      R"({"class":-1})",
      R"({"looping":3})",
      R"({"looping":{"type":300}})",
      R"({"looping":{"lt":5}})",
  };
  for (const char* c : cases) {
    SeriesT s;
    EXPECT_TRUE(s.UnmarshalJSON(c)) << c;
  }
}

TEST(SeriesJson, IdTexts) {
  struct Case {
    const char* json;
    int64_t id;
  };
  // The first two rows are the ends of int64_t. The lower one has no positive counterpart in that
  // type, so a parser that reads the digits as int64_t and negates afterwards would fail on it.
  const Case cases[] = {
      {R"({"id":"-9223372036854775808"})", INT64_MIN},
      {R"({"id":"9223372036854775807"})", INT64_MAX},
      {R"({"id":"+42"})", 42},
      {R"({"id":"007"})", 7},
  };
  for (const Case& c : cases) {
    SeriesT s;
    ASSERT_FALSE(s.UnmarshalJSON(c.json)) << c.json;
    EXPECT_EQ(s.Id, c.id) << c.json;
  }
}

}  // namespace
}  // namespace core
