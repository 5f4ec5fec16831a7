/*
 * Runs tables of value pairs through Equal, Less and More and checks all three answers for each
 * pair, so a wrong operator or a lost type check shows up in at least one of them. The first table
 * holds pairs of one type, the second pairs that have no order or differ in type.
 */
#include "foundation/util/interface_comparer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace util {
namespace {

using cross_def::Value;

struct Case {
  // The type of the initialiser picks the variant alternative, which is why the tables spell out
  // int8_t{1} or 1.0f.
  Value a;
  Value b;
  // At most one of the three is true in a row; all false means that the pair has no order.
  bool equal;
  bool less;
  bool more;
};

TEST(Comparer, OrdersNumbersAndBooleansOfOneType) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Read as a signed 32-bit number, 0x80000000 would be less than 1. The two zeros differ in their
  // bits but must be equal, so comparing raw bytes would fail here.
  const Case cases[] = {
      {false, true, false, true, false},
      {true, true, true, false, false},
      {int8_t{-1}, int8_t{1}, false, true, false},
      {int16_t{-300}, int16_t{-300}, true, false, false},
      {int32_t{5}, int32_t{-5}, false, false, true},
      {int64_t{INT64_MIN}, int64_t{INT64_MAX}, false, true, false},
      // Unsigned values keep their unsigned order at the top of the range.
      {uint8_t{255}, uint8_t{1}, false, false, true},
      {uint16_t{65535}, uint16_t{0}, false, false, true},
      {uint32_t{0x80000000u}, uint32_t{1}, false, false, true},
      {uint64_t{1} << 63, uint64_t{1}, false, false, true},
      {1.5f, 2.5f, false, true, false},
      {-0.0, 0.0, true, false, false},
      {nan, nan, false, false, false},
      {nan, 1.0, false, false, false},
      {std::nanf(""), 1.0f, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "variant index " << c.a.index());
    EXPECT_EQ(Equal(c.a, c.b), c.equal);
    EXPECT_EQ(Less(c.a, c.b), c.less);
    EXPECT_EQ(More(c.a, c.b), c.more);
  }
}

TEST(Comparer, UnorderableOrMixedValuesAreNeverEqualLessOrMore) {
  const Case cases[] = {
      {"abc", "abc", false, false, false},
      {"a", "b", false, false, false},
      {cross_def::Bytes{1}, cross_def::Bytes{1}, false, false, false},
      {Value(), Value(), false, false, false},
      {cross_def::Array8{}, cross_def::Array8{}, false, false, false},
      {cross_def::Map{}, cross_def::Map{}, false, false, false},
      // Same number, different widths or signedness: not comparable.
      {int32_t{1}, int64_t{1}, false, false, false},
      {int64_t{1}, uint64_t{1}, false, false, false},
      {1.0f, 1.0, false, false, false},
      {true, int8_t{1}, false, false, false},
  };
  for (const auto& c : cases) {
    // Both indexes are traced because the two sides may differ in type here.
    SCOPED_TRACE(testing::Message() << "variant index " << c.a.index() << "/" << c.b.index());
    EXPECT_EQ(Equal(c.a, c.b), c.equal);
    EXPECT_EQ(Less(c.a, c.b), c.less);
    EXPECT_EQ(More(c.a, c.b), c.more);
  }
}

}  // namespace
}  // namespace util
