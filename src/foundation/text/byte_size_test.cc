#include "foundation/text/byte_size.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(LenReadable, UnitsAndCutDigits) {
  struct Case {
    uint64_t length;
    int decimals;
    const char* text;
  } cases[] = {
      {0, 2, "0 B"},
      {999, 2, "999 B"},
      {1000, 2, "1000 B"},  // bytes up to 1000 inclusive
      {1001, 0, "1 KB"},
      {1001, 2, "1.00 KB"},
      {12150, 2, "12.15 KB"},      // three blocks of 4050 bytes
      {1000000, 2, "1000.00 KB"},  // unit changes only above 1000 of the smaller
      {1000001, 0, "1 MB"},
      {1536000, 2, "1.53 MB"},
      {1000500, 2, "1.00 MB"},  // remainder zero-padded to the unit's width
      {1999999, 2, "1.99 MB"},  // cut, not rounded
      {1500000000, 1, "1.5 GB"},
      {1000000000000, 0, "1000 GB"},
      {2000000000000, 3, "2.000 TB"},
      {1234567, 9, "1.234567 MB"},  // more decimals than the unit has digits
      {1234567, -1, "1 MB"},
      {UINT64_MAX, 2, "18446744.07 TB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LenReadable(c.length, c.decimals), c.text) << c.length << " " << c.decimals;
  }
}

}  // namespace
}  // namespace util
