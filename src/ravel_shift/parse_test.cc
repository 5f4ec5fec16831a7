/*
 * Checks the parsers against tables of text, expected value and expected outcome. The number
 * tables pass each error to ExpectOutcome and then compare the value as well, because the value
 * beside an error is part of what callers may use. Results that equality cannot judge, a negative
 * zero and NaN, are checked apart from the rows. The last test fixes the exact wording of the
 * messages.
 */
#include "ravel_shift/parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ravel_shift/errors.h"

namespace ravel_shift {
namespace {

using cust_error::Is;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();

enum Outcome { kOk, kSyntax, kRange };

// Failures are matched by their cause through Is, so the tables do not depend on the wording of a
// message.
void ExpectOutcome(const cust_error::Error& err, Outcome want) {
  switch (want) {
    case kOk:
      EXPECT_FALSE(err) << err.Text();
      break;
    case kSyntax:
      EXPECT_TRUE(Is(err, ErrSyntax)) << err.Text();
      break;
    case kRange:
      EXPECT_TRUE(Is(err, ErrRange)) << err.Text();
      break;
  }
}

// The rows at the bounds go exactly one past them on either side. "99999999999999999999x" is both
// out of range and malformed: the syntax error has to win, with 0 instead of the bound.
TEST(ParseInt64Test, Table) {
  struct Case {
    const char* text;
    int64_t want;
    Outcome outcome;
  } cases[] = {
      {"0", 0, kOk},
      {"+5", 5, kOk},
      {"-5", -5, kOk},
      {"007", 7, kOk},
      {"9223372036854775807", kMax, kOk},
      {"-9223372036854775808", kMin, kOk},
      {"9223372036854775808", kMax, kRange},
      {"-9223372036854775809", kMin, kRange},
      {"+99999999999999999999", kMax, kRange},
      {"", 0, kSyntax},
      {"+", 0, kSyntax},
      {"-", 0, kSyntax},
      {"+-1", 0, kSyntax},
      {"++1", 0, kSyntax},
      {" 1", 0, kSyntax},
      {"1 ", 0, kSyntax},
      {"0x10", 0, kSyntax},
      {"1_000", 0, kSyntax},
      {"7e3", 0, kSyntax},
      {"1.0", 0, kSyntax},
      {"99999999999999999999x", 0, kSyntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = ParseInt64(c.text);
    ExpectOutcome(r.err, c.outcome);
    EXPECT_EQ(r.value, c.want);
  }
}

TEST(ParseFloat64Test, Table) {
  struct Case {
    // Owns its text, as two rows are built at run time. Those rows have no exponent, so the digits
    // alone decide: "1" and 400 zeros have magnitude 400, while 400 zeros after the point and then
    // "1" have -401.
    std::string text;
    double want;
    Outcome outcome;
  } cases[] = {
      {"1.5", 1.5, kOk},
      {"+1.5", 1.5, kOk},
      {"-1.5e3", -1500, kOk},
      {"2E-2", 0.02, kOk},
      {".5", 0.5, kOk},
      {"1.", 1, kOk},
      {"inf", kInf, kOk},
      {"+Infinity", kInf, kOk},
      {"-INF", -kInf, kOk},
      {"4e-324", 4.9406564584124654e-324, kOk},
      // Too small rounds to zero; only too large is a range error.
      {"1e-400", 0, kOk},
      {"1000e-330", 0, kOk},
      {"1e400", kInf, kRange},
      {"-1e400", -kInf, kRange},
      {"0.0000001e400", kInf, kRange},
      {"1" + std::string(400, '0') + ".5", kInf, kRange},
      {"0." + std::string(400, '0') + "1", 0, kOk},
      {"", 0, kSyntax},
      {"e5", 0, kSyntax},
      {"1e", 0, kSyntax},
      {"1e+", 0, kSyntax},
      {"++1", 0, kSyntax},
      {"+-1", 0, kSyntax},
      {"nan(1)", 0, kSyntax},
      {"0x1p3", 0, kSyntax},
      {"infinit", 0, kSyntax},
      {"inf x", 0, kSyntax},
      {" 1", 0, kSyntax},
      {"1e400x", 0, kSyntax},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters, or the rows with 400 zeros would flood the trace.
    SCOPED_TRACE(c.text.substr(0, 40));
    const auto r = ParseFloat64(c.text);
    ExpectOutcome(r.err, c.outcome);
    EXPECT_EQ(r.value, c.want);
  }
  const auto neg_tiny = ParseFloat64("-1e-400");
  EXPECT_FALSE(neg_tiny.err);
  // -0.0 compares equal to 0, so only signbit shows that the sign was kept.
  EXPECT_TRUE(neg_tiny.value == 0 && std::signbit(neg_tiny.value));
  // NaN is unequal even to itself and would fail the table's EXPECT_EQ.
  EXPECT_TRUE(std::isnan(ParseFloat64("nan").value));
  EXPECT_TRUE(std::isnan(ParseFloat64("NaN").value));
}

// "3.5e38" and "1e-50" are ordinary doubles. Expecting an infinity and a zero shows that the
// limits of float apply, whose largest value is about 3.4028e38.
TEST(ParseFloat32Test, RoundsFromTheTextAtSinglePrecision) {
  struct Case {
    const char* text;
    float want;
    Outcome outcome;
  } cases[] = {
      {"0.1", 0.1f, kOk},
      {"3.4e38", 3.4e38f, kOk},
      {"1e-50", 0.0f, kOk},
      {"3.5e38", std::numeric_limits<float>::infinity(), kRange},
      {"-1e39", -std::numeric_limits<float>::infinity(), kRange},
      {"1,5", 0.0f, kSyntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = ParseFloat32(c.text);
    ExpectOutcome(r.err, c.outcome);
    EXPECT_EQ(r.value, c.want);
  }
}

TEST(ParseBoolTest, Table) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    const auto r = ParseBool(t);
    EXPECT_FALSE(r.err) << t;
    EXPECT_TRUE(r.value) << t;
  }
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) {
    const auto r = ParseBool(t);
    EXPECT_FALSE(r.err) << t;
    EXPECT_FALSE(r.value) << t;
  }
  // "tRUE" shows that case is not folded, " true" that blanks are not trimmed.
  for (const char* t : {"", "yes", "tRUE", "2", " true"}) {
    EXPECT_TRUE(Is(ParseBool(t).err, ErrSyntax)) << t;
  }
}

TEST(ParseErrorTextTest, NamesTheInputShortAndPrintable) {
  EXPECT_EQ(ParseInt64("7e3").err.Text(), "invalid syntax: \"7e3\"");
  EXPECT_EQ(ParseInt64("9223372036854775808").err.Text(),
            "value out of range: \"9223372036854775808\"");
  // Of the four bytes, the quote gets a backslash, while the line feed and 0xff lie outside
  // printable ASCII and become hex escapes.
  EXPECT_EQ(ParseFloat64(std::string("a\"\n\xff", 4)).err.Text(),
            "invalid syntax: \"a\\\"\\x0a\\xff\"");
  const std::string text = ParseBool(std::string(1000, 'x')).err.Text();
  EXPECT_EQ(text, "invalid syntax: \"" + std::string(64, 'x') + "...\"");
}

}  // namespace
}  // namespace ravel_shift
