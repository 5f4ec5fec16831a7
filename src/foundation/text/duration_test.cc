/*
 * Pins down both directions of the duration texts: parsing to a nanosecond count, with and without
 * the day unit, and formatting in the long and short forms. Table rows pair an input with its
 * expected count or complete text. The limits of int64_t are tried in both directions, because
 * parser and formatter work on an unsigned magnitude and treat the sign separately.
 */
#include "foundation/text/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace util {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// Its magnitude, 2^63, is one more than kMax, so 2^63 ns parses only with a minus sign, and the
// formatter has to negate in unsigned arithmetic.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// In 0.830103483285477580700h the numerator takes 19 digits, 8301034832854775807, with scale
// 10^19; another digit would pass 2^63, so the last two zeros are consumed without effect. 106751d
// is the largest whole number of days, since 2^63 / 86400000000000 rounds down to 106751.
TEST(ParseDuration, AcceptsValidTexts) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5s", 5 * kSecond},
      {"+5s", 5 * kSecond},
      {"-5s", -5 * kSecond},
      {"1.5h", 90 * kMinute},
      {"1h30m", 90 * kMinute},
      {".5s", 500 * kMillisecond},
      {"5.s", 5 * kSecond},
      {"1.004s", 1004 * kMillisecond},
      {"100.00100s", 100 * kSecond + kMillisecond},
      {"10ns", 10},
      {"11us", 11 * kMicrosecond},
      {"12\xC2\xB5s", 12 * kMicrosecond},  // micro sign
      {"12\xCE\xBCs", 12 * kMicrosecond},  // Greek mu
      {"13ms", 13 * kMillisecond},
      {"3h30m10s.5ms", 3 * kHour + 30 * kMinute + 10 * kSecond + 500 * kMicrosecond},
      {"1d", kDay},
      {"30d", 30 * kDay},
      {"1d12h", 36 * kHour},
      {"106751d", 106751 * kDay},
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"9223372036.854775807s", kMax},
      {"0.100000000000000000000h", 6 * kMinute},
      {"0.830103483285477580700h", 49 * kMinute + 48 * kSecond + 372539827},  // fraction past 2^63
  };
  for (const Case& c : cases) {
    auto r = ParseDuration(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

// The range rows stop at different checks: 9223372036854775809ns while its digits are read,
// 106752d before the multiplication by its unit, and 9223372036854775807ns1ns at the end, because
// its sum of exactly 2^63 is allowed only for negative values. In 1h-30m the unit is "h-", as the
// unit scan stops only at a digit or a point.
TEST(ParseDuration, RefusesWithExactTexts) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"+", R"(time: invalid duration "+")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-.s", R"(time: invalid duration "-.s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775809ns", R"(time: invalid duration "9223372036854775809ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"106752d", R"(time: invalid duration "106752d")"},
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"1h-30m", R"(time: unknown unit "h-" in duration "1h-30m")"},
      {"1H", R"(time: unknown unit "H" in duration "1H")"},
      {"1D", R"(time: unknown unit "D" in duration "1D")"},
      {"1Ms", R"(time: unknown unit "Ms" in duration "1Ms")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      {"1\\s", R"(time: unknown unit "\\s" in duration "1\\s")"},
      {"1\x7f", "time: unknown unit \"\x7f\" in duration \"1\x7f\""},
  };
  for (const Case& c : cases) {
    auto r = ParseDuration(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Text(), c.error) << c.text;
    EXPECT_EQ(r.error().Code(), 0) << c.text;
  }
}

// Control and non-ASCII characters are quoted byte by byte; an invalid byte
// counts as one character, a valid replacement character as three bytes.
TEST(ParseDuration, QuotesNonAsciiByteWise) {
  struct Case {
    // A std::string keeps the row with a NUL whole; a C string would end after the 1 and fail for
    // a missing unit instead.
    std::string text;
    const char* error;
  } cases[] = {
      {"1\xD0\xB4", R"(time: unknown unit "\xd0\xb4" in duration "1\xd0\xb4")"},  // Cyrillic
      {"1\xFF", R"(time: unknown unit "\xff" in duration "1\xff")"},
      {"1\xEF\xBF\xBD", R"(time: unknown unit "\xef\xbf\xbd" in duration "1\xef\xbf\xbd")"},
      {"1\xC0\xAF", R"(time: unknown unit "\xc0\xaf" in duration "1\xc0\xaf")"},  // overlong
      {"1\t", R"(time: unknown unit "\x09" in duration "1\x09")"},
      {std::string("1\0s", 3), R"(time: unknown unit "\x00s" in duration "1\x00s")"},
      {"x\xE2\x82", R"(time: invalid duration "x\xe2\x82")"},  // truncated sequence
  };
  for (const Case& c : cases) {
    auto r = ParseDuration(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(ParseDurationNoDays, SameGrammarWithoutDay) {
  // The fallback -1 equals none of the expected values, so a refused text shows up as a mismatch.
  EXPECT_EQ(ParseDurationNoDays("1h30m").value_or(-1), 90 * kMinute);
  EXPECT_EQ(ParseDurationNoDays("24h").value_or(-1), kDay);
  EXPECT_EQ(ParseDurationNoDays("-0").value_or(-1), 0);
  auto r = ParseDurationNoDays("1d");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), R"(time: unknown unit "d" in duration "1d")");
  r = ParseDurationNoDays("00");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), R"(time: missing unit in duration "00")");
}

// Digits are written backwards from the end of a buffer. For 72h3m0.5s the nine fraction digits
// shrink to .5 and leave 259380 seconds: 259380 % 60 = 0 seconds, then 4323 % 60 = 3 minutes, then
// 72 hours.
TEST(DurationString, StandardForm) {
  struct Case {
    int64_t d;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xC2\xB5s"},
      {250 * kMicrosecond, "250\xC2\xB5s"},
      {1500 * kMicrosecond, "1.5ms"},
      {2200 * kMillisecond, "2.2s"},
      {150 * kSecond, "2m30s"},
      {kHour, "1h0m0s"},
      {72 * kHour + 3 * kMinute + 500 * kMillisecond, "72h3m0.5s"},
      {-kMillisecond, "-1ms"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(DurationString(c.d), c.want) << c.d;
}

// The two cuts depend on their order: 1h0m0s ends in m0s and becomes 1h0m, which only then ends in
// h0m and becomes 1h. The letter in front matters too: 1h0m30s ends in 0s but not in m0s, so it
// stays whole.
TEST(ShortDur, DropsZeroTails) {
  struct Case {
    int64_t d;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {kHour, "1h"},
      {5 * kMinute, "5m"},
      {kHour + 5 * kMinute, "1h5m"},
      {kHour + 5 * kSecond, "1h0m5s"},
      {kHour + 30 * kSecond, "1h0m30s"},
      {90 * kSecond, "1m30s"},
      {500 * kMillisecond, "500ms"},
      {kDay, "24h"},
      {-kHour, "-1h"},
      {-5 * kMinute, "-5m"},
      {kHour + 500 * kMillisecond, "1h0m0.5s"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShortDur(c.d), c.want) << c.d;
}

}  // namespace
}  // namespace util
