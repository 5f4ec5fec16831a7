/*
 * Checks the size-text parser and its signed conversion with tables of rows. A row names its
 * expected outcome as a Reason, which EntryOf turns into the error entry for cust_error::Is. One
 * table covers the byte count left after success or failure, one the exact error wording, and the
 * last sends each text through both ParseSizeInt64 and ByteSize so that the two must agree. A
 * failed ASSERT ends its whole test, leaving later rows unchecked.
 */
#include "foundation/text/data_size.h"

#include <gtest/gtest.h>

#include <string>

namespace util {
namespace {

// Both the largest accepted size and the value a range error leaves, so 18446744073709551615 and
// 18446744073709551616 end with equal bytes and only the error tells them apart.
constexpr uint64_t kMax = UINT64_MAX;
constexpr uint64_t kGiB = uint64_t{1} << 30;

enum Reason { kOk, kSyntax, kRange, kBits };

// kOk has no entry and gives nullptr, so the loops must finish with kOk rows before they
// dereference the result.
const cust_error::ErrorEntry* EntryOf(Reason r) {
  switch (r) {
    case kSyntax:
      return &ErrSyntax;
    case kRange:
      return &ErrRange;
    case kBits:
      return &ErrBits;
    default:
      return nullptr;
  }
}

// Rows sit on both sides of the overflow limit: 17179869183g is (2^34 - 1) * 2^30 = 2^64 - 2^30
// and fits, while one gigabyte more is 2^64 and saturates.
TEST(ByteSize, UnmarshalTextTable) {
  struct Case {
    // A std::string because one row holds a NUL byte after its 5; a C string would stop there and
    // pass as a plain 5 bytes.
    std::string text;
    Reason reason;
    uint64_t bytes;
  } cases[] = {
      {"", kOk, 0},
      {"0", kOk, 0},
      {"10", kOk, 10},
      {"10b", kOk, 10},
      {"10 byte", kOk, 10},
      {"1k", kOk, 1024},
      {"1 kilobytes", kOk, 1024},
      {"1KILO", kOk, 1024},
      {"3m", kOk, 3 << 20},
      {"500gb", kOk, 500 * kGiB},
      {"500 gb", kOk, 500 * kGiB},
      {"500GB", kOk, 500 * kGiB},
      {"500 GB ", kOk, 500 * kGiB},
      {"500gB", kOk, 500 * kGiB},
      {"2 Tera", kOk, uint64_t{2} << 40},
      {"1 petabytes", kOk, uint64_t{1} << 50},
      {"15e", kOk, uint64_t{15} << 60},
      {"15EB", kOk, uint64_t{15} << 60},
      {"18446744073709551615", kOk, kMax},
      {"18446744073709551615 b", kOk, kMax},
      {"17179869183g", kOk, ((uint64_t{1} << 34) - 1) << 30},
      // Bit units: an upper-case prefix and a lower-case "b".
      {"500Gb", kBits, 0},
      {"1Kb", kBits, 0},
      {"1 Mb ", kBits, 0},
      {"1Eb", kBits, 0},
      {"1Tb", kBits, 0},
      {"1Pb", kBits, 0},
      // Out of range: the size saturates.
      {"16e", kRange, kMax},
      {"17179869184g", kRange, kMax},  // 2^34 gigabytes
      {"18014398509481984k", kRange, kMax},
      {"18446744073709551616", kRange, kMax},
      {"99999999999999999999999gb", kRange, kMax},
      // Syntax: the size becomes 0.
      {"1.5gb", kSyntax, 0},
      {" 5gb", kSyntax, 0},
      {"5bytes", kSyntax, 0},
      {"5 exa", kSyntax, 0},
      {"-5", kSyntax, 0},
      {"+5", kSyntax, 0},
      {"gb", kSyntax, 0},
      {" ", kSyntax, 0},
      {"5 g b", kSyntax, 0},
      {std::string("5\0gb", 4), kSyntax, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    ByteSize size(12345);  // a failure must not leave the old value
    cust_error::Error err = size.UnmarshalText(c.text);
    // Compared before the branch on the reason, since a refused text also promises a definite
    // size.
    EXPECT_EQ(size.Bytes(), c.bytes);
    if (c.reason == kOk) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(cust_error::Is(err, *EntryOf(c.reason))) << err.Text();
  }
}

TEST(ByteSize, ErrorTextsCarryOperationInputAndReason) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"500Gb",
       "UnmarshalText: parsing \"500Gb\": unit with capital unit prefix and lower case unit (b) - "
       "bits, not bytes "},
      {"16e", "UnmarshalText: parsing \"16e\": value out of range"},
      {"1.5gb", "UnmarshalText: parsing \"1.5gb\": invalid syntax"},
      // The input is quoted so that an error line stays one line.
      {"1\n\"x\"", "UnmarshalText: parsing \"1\\x0a\\\"x\\\"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    ByteSize size;
    EXPECT_EQ(size.UnmarshalText(c.text).Text(), c.error);
  }
}

// Every size of the size texts is a size, up to 2^64 - 1; the signed count a
// base keeps holds those above 2^63 - 1 (more than any volume) as 2^63 - 1,
// so that they meet the free-space check and not a range error.
TEST(ByteSize, SignedCountHoldsEverySizeOfTheTexts) {
  struct Case {
    std::string text;
    Reason reason;
    // Read for kOk rows only; the 0 in refused rows is a filler.
    int64_t value;
  } cases[] = {
      {"500gb", kOk, int64_t{500} << 30},
      {"", kOk, 0},
      {"7e", kOk, int64_t{7} << 60},
      {"9223372036854775807", kOk, INT64_MAX},
      {"9223372036854775808", kOk, INT64_MAX},
      {"8e", kOk, INT64_MAX},
      {"15e", kOk, INT64_MAX},
      {"17179869183g", kOk, INT64_MAX},
      {"18446744073709551615", kOk, INT64_MAX},
      {"16e", kRange, 0},
      {"500Gb", kBits, 0},
      {"x", kSyntax, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    auto r = ParseSizeInt64(c.text);
    ByteSize size;
    const bool parsed = !size.UnmarshalText(c.text);
    if (c.reason == kOk) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, c.value);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(size.ToInt64(), c.value);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(parsed);
    EXPECT_TRUE(cust_error::Is(r.error(), *EntryOf(c.reason))) << r.error().Text();
    // Position 0 means the error text starts with this prefix. The input is joined in unquoted, so
    // a refused row must not contain characters that quoting would change.
    EXPECT_EQ(r.error().Text().find("UnmarshalText: parsing \"" + c.text + "\""), 0u)
        << r.error().Text();
  }
}

}  // namespace
}  // namespace util
