/*
 * Checks how number literals are read and printed, how values of different kinds are ordered, and
 * how the three-decimal form looks. Parsing and comparison run through tables whose failure
 * messages name the row by its text or its operands. Many rows sit where a representation changes,
 * around 2^53, 2^63 and 2^64.
 */
#include "cobaltine/conditions/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace cobaltine {
namespace {

// Comparing the shortest text tests reading and printing together. "-0" loses its sign because it
// is read as an integer, and the hexadecimal 2^64 is refused although the decimal one reads as a
// double.
TEST(Number, ParseLiterals) {
  const struct {
    const char* text;
    const char* shortest;  // nullptr: does not read
  } cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"017", "17"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709551616"},  // as a double
      {"0x1f", "31"},
      {"-0X10", "-16"},
      {"0o17", "15"},
      {"0b101", "5"},
      {"2.5", "2.5"},
      {".5", "0.5"},
      {"1.", "1"},
      {"1e3", "1000"},
      {"-1.5E-2", "-0.015"},
      {"0x", nullptr},
      {"0xg", nullptr},
      {"0b102", nullptr},
      {"0x10000000000000000", nullptr},
      {"1e400", nullptr},
      {"", nullptr},
      {"-", nullptr},
  };
  for (const auto& c : cases) {
    const auto n = Number::Parse(c.text);
    if (c.shortest == nullptr) {
      EXPECT_FALSE(n.has_value()) << c.text;
    } else {
      // ASSERT rather than EXPECT, as the next line dereferences the result.
      ASSERT_TRUE(n.has_value()) << c.text;
      EXPECT_EQ(n->Shortest(), c.shortest) << c.text;
    }
  }
}

TEST(Number, CompareIsExactAcrossKinds) {
  using O = std::partial_ordering;
  // From 2^53 on, neighbouring doubles are 2 apart, so 9007199254740993 cast to a double would
  // land on this value and compare as equivalent.
  const double two53 = 9007199254740992.0;
  const uint64_t umax = std::numeric_limits<uint64_t>::max();
  const int64_t imin = std::numeric_limits<int64_t>::min();
  const struct {
    Number a, b;
    O want;
  } cases[] = {
      {Number::Int(9007199254740993), Number::Double(two53), O::greater},
      {Number::Double(two53), Number::Int(9007199254740993), O::less},
      {Number::Int(3), Number::Double(3.0), O::equivalent},
      {Number::Int(-3), Number::Double(-2.5), O::less},
      {Number::Int(-2), Number::Double(-2.5), O::greater},
      {Number::Int(imin), Number::Double(-9223372036854775808.0), O::equivalent},
      {Number::Int(imin), Number::Double(-1e19), O::greater},
      {Number::Int(std::numeric_limits<int64_t>::max()), Number::Double(9223372036854775808.0),
       O::less},
      {Number::Uint(umax), Number::Int(-1), O::greater},
      {Number::Uint(umax), Number::Double(18446744073709551616.0), O::less},
      {Number::Uint(umax), Number::Uint(umax), O::equivalent},
      {Number::Uint(5), Number::Int(5), O::equivalent},  // small unsigned is an int
      {Number::Double(std::nan("")), Number::Int(0), O::unordered},
      {Number::Int(0), Number::Double(std::nan("")), O::unordered},
      {Number::Double(-INFINITY), Number::Int(imin), O::less},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a.Shortest() << " vs " << c.b.Shortest();
  }
}

TEST(Number, Fixed3) {
  EXPECT_EQ(Number::Int(5).Fixed3(), "5.000");
  EXPECT_EQ(Number::Double(-2.5).Fixed3(), "-2.500");
  // The double nearest to 0.0005 lies slightly above it, so the third decimal rounds up.
  EXPECT_EQ(Number::Double(0.0005).Fixed3(), "0.001");
  EXPECT_EQ(Number::Uint(18446744073709551615u).Fixed3(), "18446744073709551615.000");
  // 1e308 has 309 integral digits; the point and three decimals add the other 4.
  EXPECT_EQ(Number::Double(1e308).Fixed3().size(), 309u + 4u);
}

}  // namespace
}  // namespace cobaltine
