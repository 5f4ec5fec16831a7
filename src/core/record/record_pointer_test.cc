/*
 * Pins the text form of a record pointer from both sides: the exact strings written for given
 * numbers, and which texts are taken or refused when read back. A text is a four-digit checksum
 * over the rest, then id, offset and time, each behind a two-digit hex length, then the row index,
 * which runs to the end. Cases about a single field build their text with WithCrc, while cases
 * about the checksum spell it out. Refusals must give the same DataIncorrectCP error whether the
 * pointer came bare or as JSON.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core/record/record.h"
#include "foundation/cust_error/errors.h"
#include "foundation/util/crc.h"

namespace core {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Prefixes a body with its true checksum, so that a case reaches the field
// parser instead of failing on the checksum.
std::string WithCrc(const std::string& body) {
  char crc[8];
  // The padding to four digits matters: a checksum of 0x1b must appear as 001b, or the first
  // characters of the body would be taken for the rest of it.
  std::snprintf(crc, sizeof(crc), "%04x",
                static_cast<unsigned>(util::CalculateCRC(util::X25, body)));
  return crc + body;
}

// Leaves cp unset, so String() on the result has to build its text from the four numbers.
RecordPointerT Ptr(int64_t id, int64_t offset, int64_t time, int64_t row) {
  RecordPointerT p;
  p.Id = id;
  p.Offset = offset;
  p.Time = time;
  p.RowIndex = row;
  return p;
}

// Uses EXPECT, so one wrong field does not hide the other three. The kept text cp is not compared
// here; callers that care check it themselves.
void ExpectFields(const RecordPointerT& p, int64_t id, int64_t offset, int64_t time, int64_t row) {
  EXPECT_EQ(p.Id, id);
  EXPECT_EQ(p.Offset, offset);
  EXPECT_EQ(p.Time, time);
  EXPECT_EQ(p.RowIndex, row);
}

// The length counts the sign and is itself written in hex. A negative number is a minus and its
// magnitude, not two's complement: -255 is the three characters -ff, giving 03-ff. kMin takes 17
// characters and so gets the prefix 11, where kMax takes 16 and gets 10.
TEST(IntToStringWithLen, LengthPrefixedHex) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "010"},
      {1, "011"},
      {4050, "03fd2"},
      {255, "02ff"},
      {-1, "02-1"},
      {-255, "03-ff"},
      {kMax, "107fffffffffffffff"},
      {kMin, "11-8000000000000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(intToStringWithLen(c.n), c.want) << c.n;
}

// Expected texts laid out by hand: fields, row index, CRC-16/X-25 of the body.
struct Golden {
  // The first text splits as 1b70, 01 1, 03 fd2, 01 0, 0: checksum, id 1, offset 4050, time 0, row
  // 0. The row index has no length because nothing follows it.
  int64_t id, offset, time, row;
  const char* text;
} const kGolden[] = {
    {1, 4050, 0, 0, "1b7001103fd20100"},
    {0, 0, 0, 0, "63860100100100"},
    {kMin, 0, -1, 3, "dee811-800000000000000001002-13"},
    {kMax, 8100, 1700000000000000000, 15, "e4ac107fffffffffffffff041fa41017979cfe362a0000f"},
    {16, 4050 * 255, -1234567890123, -7, "1e88021005fc22e0c-11f71fb04cb-7"},
};

TEST(RecordPointer, GoldenTexts) {
  for (const Golden& g : kGolden) {
    const RecordPointerT p = Ptr(g.id, g.offset, g.time, g.row);
    EXPECT_EQ(p.String(), g.text);
    EXPECT_EQ(p.MarshalJSON(), std::string("\"") + g.text + "\"");

    RecordPointerT d;
    // An Error is true when it holds a failure, so ASSERT_FALSE means that the text was accepted.
    ASSERT_FALSE(d.Decode(g.text)) << g.text;
    ExpectFields(d, g.id, g.offset, g.time, g.row);
    EXPECT_EQ(d.cp, g.text);
    EXPECT_EQ(d.String(), g.text);

    RecordPointerT j;
    ASSERT_FALSE(j.UnmarshalJSON(p.MarshalJSON())) << g.text;
    ExpectFields(j, g.id, g.offset, g.time, g.row);
  }
}

// The empty form is only written, never read back: an empty text and an empty JSON string are both
// refused by the decoders in the tests below.
TEST(RecordPointer, MissingPointerIsEmptyText) {
  EXPECT_EQ(String(std::nullopt), "");
  EXPECT_EQ(MarshalJSON(std::optional<RecordPointerT>()), "\"\"");
  std::optional<RecordPointerT> p = Ptr(1, 4050, 0, 0);
  EXPECT_EQ(String(p), "1b7001103fd20100");
  EXPECT_EQ(MarshalJSON(p), "\"1b7001103fd20100\"");
}

// A CRC-16 detects any change confined to one character, as that is a burst of at most 8 bits, so
// no replacement in the body can pass by luck.
TEST(RecordPointer, AnyChangedCharacterIsRefused) {
  const std::string good = kGolden[2].text;
  for (size_t i = 0; i < good.size(); ++i) {
    for (char c : std::string("0f9a-+Fx ")) {
      // Putting the same character back would leave a valid text.
      if (c == good[i]) continue;
      std::string bad = good;
      bad[i] = c;
      RecordPointerT p;
      EXPECT_TRUE(cust_error::Is(p.Decode(bad), cust_error::DataIncorrectCP)) << bad;
    }
  }
}

TEST(RecordPointer, BrokenTextsGiveIncorrectCP) {
  // With these zeros the row index has 301 characters but the value 1, so it is refused for its
  // length alone. A row index of 255 characters still decodes, as NonCanonicalFieldsDecode shows.
  const std::string row_300(300, '0');
  // Wrong lengths come in several forms: ff1 announces 255 characters with one left, and 01109fd2
  // has a good id, then announces nine where three remain. 2^63 has 16 digits just like kMax, so
  // counting digits is not enough to refuse it. The nul case splits its literal because \0
  // followed by 10 would be read as one octal escape, and it passes the size 13 because the string
  // would otherwise end at the nul.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"short", "1b7"},
      {"checksum only", "0000"},  // the CRC of an empty body is 0000
      {"bad checksum", "1b7101103fd20100"},
      {"checksum in upper case", "1B7001103FD20100"},
      {"checksum not hex", "zzzz01103fd20100"},
      {"one length digit", WithCrc("0")},
      {"zero length", WithCrc("0003fd20100")},
      {"negative length", WithCrc("-1103fd20100")},
      {"signed length", WithCrc("+1103fd20100")},
      {"length not hex", WithCrc("g1103fd20100")},
      {"length past end", WithCrc("ff1")},
      {"second length past end", WithCrc("01109fd2")},
      {"third field missing", WithCrc("01103fd2")},
      {"row index empty", WithCrc("01103fd2010")},
      {"id not hex", WithCrc("01g03fd20100")},
      {"sign only", WithCrc("01-03fd20100")},
      {"sign inside", WithCrc("021-03fd20100")},
      {"prefix 0x", WithCrc("030x103fd20100")},
      {"blank in field", WithCrc("02 103fd20100")},
      {"nul in field", WithCrc(std::string("02\0"
                                           "103fd20100",
                                           13))},
      {"id 2^63", WithCrc("108000000000000000"
                          "010"
                          "010"
                          "0")},
      {"id below -2^63", WithCrc("11-8000000000000001"
                                 "010"
                                 "010"
                                 "0")},
      {"id with 17 digits", WithCrc("1110000000000000000"
                                    "010"
                                    "010"
                                    "0")},
      {"time overflow", WithCrc("011"
                                "010"
                                "14fffffffffffffffffff"
                                "0")},
      {"row index 2^63", WithCrc("011"
                                 "010"
                                 "010"
                                 "8000000000000000")},
      {"row index not hex", WithCrc("011"
                                    "010"
                                    "010"
                                    "1z")},
      {"row index sign only", WithCrc("011"
                                      "010"
                                      "010"
                                      "-")},
      {"row index beyond 255 characters", WithCrc("011"
                                                  "010"
                                                  "010" +
                                                  row_300 + "1")},
      {"text beyond the longest field layout", WithCrc(std::string(2000, '0'))},
  };
  for (const Case& c : cases) {
    // Several cases carry a valid id of 1 before the broken part, so a parser that stored fields
    // as it went would leave 1 here instead of 7.
    RecordPointerT p = Ptr(7, 8, 10, 9);
    p.cp = "old";
    const cust_error::Error err = p.Decode(c.text);
    EXPECT_TRUE(err.IsInstance(cust_error::DataIncorrectCP)) << c.name << ": " << err.Text();
    EXPECT_EQ(err.Text(), "#14004 incorrect CP") << c.name;
    // A failed decode leaves the pointer as it was.
    ExpectFields(p, 7, 8, 10, 9);
    EXPECT_EQ(p.cp, "old") << c.name;
  }
}

// The writer's form is canonical, but the parser takes any digits the field
// rules allow; the text is kept as given.
TEST(RecordPointer, NonCanonicalFieldsDecode) {
  // Leading zeros, a plus sign and upper-case digits are allowed after the checksum: 040001 is an
  // id of four digits worth 1, and -A is row -10. The last case fills both the id and the row
  // index to 255 characters.
  struct Case {
    std::string body;
    int64_t id, offset, time, row;
  } cases[] = {
      {"01103FD20100", 1, 4050, 0, 0},
      {"040001"
       "06000fd2"
       "010"
       "+0",
       1, 4050, 0, 0},
      {"02+1"
       "03fd2"
       "03-ff"
       "-A",
       1, 4050, -255, -10},
      {"ff" + std::string(254, '0') +
           "1"
           "03fd2"
           "010" +
           std::string(255, '0'),
       1, 4050, 0, 0},
  };
  for (const Case& c : cases) {
    const std::string text = WithCrc(c.body);
    RecordPointerT p;
    ASSERT_FALSE(p.Decode(text)) << c.body;
    ExpectFields(p, c.id, c.offset, c.time, c.row);
    EXPECT_EQ(p.cp, text);
  }
}

TEST(RecordPointer, UnmarshalJSON) {
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {"\"1b7001103fd20100\"", true},
      {" \n\"1b7001103fd20100\"\t", true},
      {"\"\\u0031b7001103fd20100\"", true},  // escapes are JSON's business
      {"1b7001103fd20100", false},
      {"\"1b7001103fd20100", false},
      {"\"1b7001103fd20100\"x", false},
      {"\"1b7001103fd20100\",\"1b7001103fd20100\"", false},
      {"[\"1b7001103fd20100\"]", false},
      {"{\"cp\":\"1b7001103fd20100\"}", false},
      {"\"\"", false},
      {"null", false},
      {"12", false},
      {"", false},
      {"\"1b7101103fd20100\"", false},
      {"\"1b70\xff\"", false},
  };
  for (const Case& c : cases) {
    RecordPointerT p;
    const cust_error::Error err = p.UnmarshalJSON(c.json);
    if (c.ok) {
      ASSERT_FALSE(err) << c.json;
      ExpectFields(p, 1, 4050, 0, 0);
    } else {
      EXPECT_TRUE(err.IsInstance(cust_error::DataIncorrectCP)) << c.json;
    }
  }
  RecordPointerT p;
  // Well-formed JSON, but far too long: with at most 255 characters to a field, a text ends at 4 +
  // 3 * (2 + 255) + 255 = 1030.
  EXPECT_TRUE(p.UnmarshalJSON("\"" + std::string(100000, '0') + "\"")
                  .IsInstance(cust_error::DataIncorrectCP));
}

}  // namespace
}  // namespace core
