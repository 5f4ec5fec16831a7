// Numbers of requests read exactly and range-checked, the time forms and the
// JSON forms of values.
#include "server/web/commands/web_json.h"

#include <gtest/gtest.h>

#include <cmath>

#include "foundation/cust_error/errors.h"

namespace server::web {
namespace {

// "big" is 2^53 + 1, which a detour through a double would turn into 9007199254740992. "neg" and
// "edge" are the two ends of int64 and must pass, while "u" and "huge" lie beyond them.
TEST(WebJson, IntegersAreExactAndRangeChecked) {
  const Json p = Json::parse(
      R"({"big": 9007199254740993, "neg": -9223372036854775808, "u": 18446744073709551615,
          "frac": -2.9, "huge": 1e300, "text": "5", "edge": 9223372036854775807})");
  struct Case {
    const char* key;
    IntRead want;
    int64_t value;
  };
  const Case cases[] = {
      {"big", IntRead::kOk, 9007199254740993},
      {"neg", IntRead::kOk, std::numeric_limits<int64_t>::min()},
      {"u", IntRead::kBad, 0},
      {"frac", IntRead::kOk, -2},
      {"huge", IntRead::kBad, 0},
      {"text", IntRead::kAbsent, 0},
      {"missing", IntRead::kAbsent, 0},
      {"edge", IntRead::kOk, std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    int64_t v = 0;
    EXPECT_EQ(ReadInt(p, c.key, v), c.want);
    // The number is compared only on kOk, so the zeros in the other rows are mere fillers.
    if (c.want == IntRead::kOk) {
      EXPECT_EQ(v, c.value);
    }
  }
  int64_t v = 0;
  // The same -2 that passed with the default limits now falls below `lo`.
  EXPECT_EQ(ReadInt(p, "frac", v, 0, 10), IntRead::kBad) << "below the range";
}

TEST(WebJson, TimeForms) {
  const cust_error::Error err(cust_error::IncorrectParamTime);
  struct Case {
    const char* json;
    bool millis;
    int64_t want;  // INT64_MIN: refused
  };
  // Usable as a marker because no accepted case in the table expects this number.
  constexpr int64_t kRefused = std::numeric_limits<int64_t>::min();
  // 9223372036854 ms still fits once scaled, so that row is refused for its nanosecond part alone;
  // 9300000000000 overflows in the scaling itself.
  const Case cases[] = {
      {R"({"t": 1.9, "ns": 5})", true, 1000005},
      {R"({"t": -1.5})", true, -1000000},
      {R"({"t": 0, "ns": -1})", true, -1},
      {R"({"t": 5, "ns": 7})", false, 5},
      {R"({"t": 9300000000000})", true, kRefused},
      {R"({"t": 9223372036854, "ns": 1e300})", true, kRefused},
      {R"({"t": "1"})", true, kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto t = EngineTime(Json::parse(c.json), "t", "ns", c.millis, err);
    if (c.want == kRefused) {
      EXPECT_FALSE(t.ok());
    } else {
      ASSERT_TRUE(t.ok());
      EXPECT_EQ(*t, c.want);
    }
  }
  // Division toward zero leaves 0 ms and puts the sign in the nanosecond part.
  EXPECT_EQ(ToWebTime(-1, true).Time, 0);
  EXPECT_EQ(ToWebTime(-1, true).NsOfTime, -1);
  EXPECT_EQ(ToWebTime(1500000, true).Time, 1);
  EXPECT_EQ(ToWebTime(1500000, true).NsOfTime, 500000);
  EXPECT_EQ(ToWebTime(1500000, false).Time, 1500000);
}

TEST(WebJson, ValueForms) {
  EXPECT_TRUE(ValueJson(cross_def::Value(std::nan(""))).is_null());
  EXPECT_TRUE(ValueJson(cross_def::Value(INFINITY)).is_null());
  // Four bytes leave a tail of one, which gives two padding signs; "ab" below covers the tail of
  // two.
  EXPECT_EQ(ValueJson(cross_def::Value(cross_def::Bytes{'a', 'b', 'c', 'd'})), "YWJjZA==");
  EXPECT_EQ(ValueJson(cross_def::Value(cross_def::Array8{0, 0, 0, 0, 0, 0, 1, 255})),
            OJson({0, 0, 0, 0, 0, 0, 1, 255}));
  EXPECT_EQ(Base64(reinterpret_cast<const uint8_t*>("ab"), 2), "YWI=");
  // The parser delivers this literal as unsigned, so the check also covers the change to a signed
  // value.
  EXPECT_EQ(ToValue(Json::parse("9007199254740993")), cross_def::Value(int64_t{9007199254740993}));
}

}  // namespace
}  // namespace server::web
