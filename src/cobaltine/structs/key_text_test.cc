/*
 * Checks KeyText against a table of scalars with their exact texts, then against the kinds it must
 * refuse. Keys identify stored documents, so a changed text here would mean a different key for
 * the same value.
 */
#include "cobaltine/structs/key_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cobaltine/structs/errors.h"
#include "cobaltine/structs/test_records.h"

namespace cobaltine_test {
namespace {

using cross_def::Value;

// Names the kind to hold, so that V<uint8_t>(255) tests the uint8 branch and not int32.
template <class T>
Value V(T x) {
  return Value(std::in_place_type<T>, x);
}

TEST(KeyTextTest, ScalarsGiveTheirKeyText) {
  struct Case {
    Value in;
    const char* want;
  };
  // Neighbouring rows sit on both sides of the switch to exponent form: 999999 stays fixed while
  // 1000000 becomes "1e+06", and 0.0001 stays fixed while 0.00001 becomes "1e-05".
  const Case cases[] = {
      {V<std::string>("base1"), "base1"},
      {V<std::string>(""), ""},
      {V(true), "true"},
      {V(false), "false"},
      {V<int8_t>(-128), "-128"},
      {V<uint8_t>(255), "255"},
      {V<int32_t>(21), "21"},
      {V<int64_t>(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {V<uint64_t>(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {V(21.0), "21"},
      {V(1000000.0), "1e+06"},
      {V(999999.0), "999999"},
      {V(123456.5), "123456.5"},
      {V(1234567.0), "1.234567e+06"},
      {V(1.5), "1.5"},
      {V(0.0001), "0.0001"},
      {V(0.00001), "1e-05"},
      {V(-2.5e-7), "-2.5e-07"},
      {V(1e21), "1e+21"},
      {V(1e100), "1e+100"},
      {V(0.1 + 0.2), "0.30000000000000004"},
      {V(0.0), "0"},
      {V(-0.0), "-0"},
      {V(std::nan("")), "NaN"},
      {V(std::numeric_limits<double>::infinity()), "+Inf"},
      {V(-std::numeric_limits<double>::infinity()), "-Inf"},
      // A float has the shortest digits of its own precision.
      {V(0.1f), "0.1"},
      {V(16777216.0f), "1.6777216e+07"},
      {V(100.25f), "100.25"},
  };
  for (const Case& c : cases) {
    cust_error::Result<std::string> got = cobaltine::KeyText(c.in);
    // Stops before the dereference below when there is no text to read.
    ASSERT_TRUE(got.ok()) << c.want;
    EXPECT_EQ(*got, c.want);
  }
}

// An empty text is a valid key in the table above, whereas null is an error here.
TEST(KeyTextTest, ValuesThatNameNoDocumentAreRefused) {
  const Value cases[] = {Value(), V(cross_def::Bytes{1}), V(cross_def::Array8{}),
                         Value(cross_def::Map{}), Value(cross_def::List{})};
  for (const Value& v : cases) {
    EXPECT_TRUE(cust_error::Is(cobaltine::KeyText(v).error(), cobaltine::InvalidKeyValue));
  }
}

}  // namespace
}  // namespace cobaltine_test
