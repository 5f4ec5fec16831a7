/*
 * Pins the JSON encoder to exact output text and checks what its reader accepts, refuses and
 * keeps. The writer tests turn results into strings with Text and compare them, so a change in key
 * order, escaping or number form shows up as a text difference. The reader tests go through Parse
 * when the input is good and call Unmarshal directly when an error is expected.
 */
#include "cobaltine/encoders/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "cobaltine/test_util.h"

namespace cobaltine {
namespace {

using cross_def::Bytes;
using cross_def::List;
using cross_def::Map;
using cross_def::Value;

// A failure becomes a string starting with "error: ", so a test can compare one string in either
// case; the NaN check below relies on that prefix.
std::string Text(const cust_error::Result<Bytes>& r) {
  if (!r.ok()) return "error: " + r.error().Text();
  return std::string(r->begin(), r->end());
}

// Records a failed parse without stopping the test, then returns v anyway, so callers check the
// shape before they dereference it.
Value Parse(std::string_view text) {
  Value v;
  cust_error::Error err =
      Json.Unmarshal({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, v);
  EXPECT_FALSE(err) << text << ": " << err.Text();
  return v;
}

TEST(JsonTest, IndentedDocumentBytes) {
  Map nested{{"a<>&", Value("x<y>&z")}, {"e", Value(Map{})}, {"l", Value(List{})}};
  // "pi" is given first and expected last, which shows the ordering by key. The bytes 01 02 ff
  // split into the 6-bit groups 0, 16, 11, 63, hence "AQL/" without padding. 0.1f must be
  // shortened as a float: widened to double it would print as 0.10000000149011612.
  Map doc{{"pi", Value(3.25)},
          {"b", Value(true)},
          {"big", Value(1e21)},
          {"bytes", Value(Bytes{0x01, 0x02, 0xff})},
          {"f32", Value(0.1f)},
          {"i8", Value(int8_t{-5})},
          {"int", Value(int64_t{21})},
          {"list", Value(List{Value(int64_t{1}), Value("x"), Value()})},
          {"max", Value(std::numeric_limits<uint64_t>::max())},
          {"n", Value()},
          {"nested", Value(nested)}};
  EXPECT_EQ(Text(Json.MarshalIndent(Value(doc), "", "  ")),
            R"({
  "b": true,
  "big": 1e+21,
  "bytes": "AQL/",
  "f32": 0.1,
  "i8": -5,
  "int": 21,
  "list": [
    1,
    "x",
    null
  ],
  "max": 18446744073709551615,
  "n": null,
  "nested": {
    "a\u003c\u003e\u0026": "x\u003cy\u003e\u0026z",
    "e": {},
    "l": []
  },
  "pi": 3.25
})");
}

TEST(JsonTest, CompactFormAndPrefix) {
  Map doc{{"a8", Value(cross_def::Array8{1, 2, 3, 4, 5, 6, 7, 8})}, {"x", Value(1.5)}};
  EXPECT_EQ(Text(Json.Marshal(Value(doc))), R"({"a8":[1,2,3,4,5,6,7,8],"x":1.5})");
  Map small{{"k", Value(List{Value(true)})}};
  // The prefix starts each line but the first, followed by one indent per level: "true" lies two
  // levels deep and gets "//" and two tabs.
  EXPECT_EQ(Text(Json.MarshalIndent(Value(small), "//", "\t")),
            "{\n//\t\"k\": [\n//\t\ttrue\n//\t]\n//}");
  EXPECT_EQ(Text(Json.Marshal(Value(Map{{"nan", Value(std::nan(""))}}))).rfind("error:", 0), 0u);
}

TEST(JsonTest, IntegerLiteralsStayExact) {
  Value v = Parse(R"({"i": 9007199254740993, "u": 18446744073709551615,
      "min": -9223372036854775808, "f": 1.5, "e": 1e3,
      "s": "a\u00e9\n", "l": [true, null], "m": {"k": {}}, "d": 1, "d": 2})");
  const Map* m = v.AsMap();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->at("i"), Value(int64_t{9007199254740993}));
  EXPECT_TRUE(m->at("i").Is<int64_t>());
  EXPECT_TRUE(m->at("u").Is<uint64_t>());
  EXPECT_EQ(*m->at("u").If<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(*m->at("min").If<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(*m->at("f").If<double>(), 1.5);
  EXPECT_EQ(*m->at("e").If<double>(), 1000.0);
  EXPECT_EQ(*m->at("s").If<std::string>(), "a\xc3\xa9\n");
  EXPECT_EQ(m->at("l"), Value(List{Value(true), Value()}));
  EXPECT_EQ(m->at("m"), Value(Map{{"k", Value(Map{})}}));
  EXPECT_EQ(m->at("d"), Value(int64_t{2}));  // a repeated key keeps the last
}

TEST(JsonTest, MalformedInputFails) {
  std::string deep(kMaxDocumentDepth + 1, '[');
  // Among the cases, the byte ff cannot occur in UTF-8, and 1e400 is beyond the largest double,
  // about 1.8e308.
  for (const std::string& text :
       {std::string(""), std::string("{"), std::string(R"({"a":1} x)"), std::string("{'a':1}"),
        std::string(R"({"a":})"), std::string("\"\xff\""), std::string("1e400"), deep}) {
    Value v;
    EXPECT_TRUE(Json.Unmarshal({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, v))
        << text;
  }
}

// The numbers here are int64 and double, kinds the reader itself produces; an int8 would come back
// as int64.
TEST(JsonTest, RoundTripKeepsContent) {
  Map doc{{"a", Value(int64_t{-3})},
          {"b", Value(List{Value("x"), Value(Map{{"y", Value()}})})},
          {"c", Value(0.25)}};
  auto bytes = Json.MarshalIndent(Value(doc), "", "  ");
  ASSERT_TRUE(bytes.ok());
  Value back;
  ASSERT_FALSE(Json.Unmarshal(*bytes, back));
  EXPECT_EQ(back, Value(doc));
}

}  // namespace
}  // namespace cobaltine
