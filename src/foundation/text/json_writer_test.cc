/*
 * Holds the JSON writer to exact bytes, so an equivalent but differently spelled text counts as a
 * failure. Tables pair inputs with wanted texts for strings, doubles and layouts, while whole
 * documents go through WriteJson, often by way of Compact. Doubles are checked twice: against
 * literal texts, and by comparing the quick path with the library search over a large generated
 * set. Values without a JSON text must make WriteJson fail, yet come out as null through the
 * number-or-null helpers.
 */
#include "foundation/text/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string_view>
#include <vector>

namespace util {
namespace {

using nlohmann::ordered_json;

// A failed encoding marks the test as failed but still returns a text, so the caller's comparison
// runs on "<error>" instead of reading a result that holds no value.
std::string Compact(const ordered_json& v) {
  auto r = WriteJson(v);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.value_or("<error>");
}

TEST(JsonString, EscapesHtmlControlAndInvalidBytes) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("\0\x01\x1f\b\f", 5), R"("\u0000\u0001\u001f\u0008\u000c")"},
      {"\x7f", "\"\x7f\""},
      {"\xD0\x9F\xD1\x80\xD0\xB8", "\"\xD0\x9F\xD1\x80\xD0\xB8\""},  // Cyrillic kept as is
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},                  // 4-byte kept
      {"a\xE2\x80\xA8z\xE2\x80\xA9", R"("a\u2028z\u2029")"},
      {"x\xFFy", R"("x\ufffdy")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xE2\x82", R"("\ufffd\ufffd")"},            // truncated
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},         // a real replacement character
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonNumber, ShortestRoundTrip) {
  // 1e-6 is the last power of ten in fixed notation, and 9.99e-7 just below it already takes the
  // exponent form; 1e21 is the matching upper switch. Large integers show the shortest digits
  // padded with zeros: 123456789012345678.0 prints as 123456789012345680, which reads back as the
  // same double.
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.0, "-2"},
      {0.1, "0.1"},
      {0.25, "0.25"},
      {1.5, "1.5"},
      {123456.789, "123456.789"},
      {-0.05, "-0.05"},
      {0.0001, "0.0001"},
      {12.0625, "12.0625"},
      {9999999999.9999, "9999999999.9999"},
      {0.00001, "0.00001"},
      {1.0 / 3, "0.3333333333333333"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {9.99e-7, "9.99e-07"},
      {1e-7, "1e-07"},
      {-1.5e-7, "-1.5e-07"},
      {5e-324, "5e-324"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-4503599627370495.5, "-4503599627370495.5"},
      {9007199254740991.0, "9007199254740991"},
      {-9007199254740991.0, "-9007199254740991"},
      {4503599627370496.0, "4503599627370496"},
      {-1e15, "-1000000000000000"},
      {9007199254740992.0, "9007199254740992"},
      {18014398509481988.0, "18014398509481988"},
      {1e20, "100000000000000000000"},
      {123456789012345678.0, "123456789012345680"},  // shortest digits, not the exact binary value
      {1152921504606846976.0, "1152921504606847000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_FALSE(AppendJsonDouble(out, c.x));
    EXPECT_EQ(out, c.want);
    // Reading the text back proves that no digit was lost. -0.0 equals 0.0 here, so only the text
    // comparison above checks the sign of zero.
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.x) << out;
  }
}

// The quick path for values of few decimals must give the library's shortest
// text byte for byte; compared over many values of every kind, the edges of
// both paths included.
TEST(JsonNumber, QuickPathMatchesLibraryText) {
  // A fixed seed gives the same values on every run, so a mismatch can be reproduced.
  std::mt19937_64 rng(20261217);
  std::vector<double> values = {0.0, -0.0, 5e-324, std::numeric_limits<double>::max()};
  const auto both_signs = [&](double x) {
    values.push_back(x);
    values.push_back(-x);
  };
  // Values of zero to six decimals over many magnitudes.
  for (int i = 0; i < 400000; ++i) {
    // k is the number of decimals, 0 to 6, and m has at most 1 to 16 digits: m = 125 with k = 2
    // gives 1.25.
    const int k = static_cast<int>(rng() % 7);
    const int digits = 1 + static_cast<int>(rng() % 16);
    const auto m = static_cast<int64_t>(rng() % static_cast<uint64_t>(std::pow(10.0, digits)));
    both_signs(static_cast<double>(m) / std::pow(10.0, k));
  }
  // Any finite bit pattern, and any value of a plausible magnitude.
  for (int i = 0; i < 200000; ++i) {
    double x;
    const uint64_t bits = rng();
    // Copying the bytes turns random bits into a double without breaking the aliasing rules. NaN
    // and infinities are dropped below because WriteJsonDouble takes finite values only.
    std::memcpy(&x, &bits, sizeof x);
    if (std::isfinite(x)) values.push_back(x);
    // The shift leaves 53 bits, which a double holds exactly. Scaling by 2^0 down to 2^-79 spreads
    // the values from about 9e15 to below 1.5e-8, so both notations occur.
    values.push_back(std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 80)));
  }
  // Neighbours of the edges: the exponent form, the quick path's bound,
  // decimal steps, 2^53 and beyond.
  for (double edge : {1e-6, 5e-5, 1e-4, 0.001, 0.1, 1.0, 10.0, 1e9, 9999999999.9999, 1e10,
                      std::ldexp(1.0, 39), std::ldexp(1.0, 52), std::ldexp(1.0, 53), 1e21}) {
    // Each walk starts at the edge itself and takes in the 63 adjacent doubles on its side, where
    // a wrong bound or rounding would show first.
    double up = edge, down = edge;
    for (int i = 0; i < 64; ++i) {
      both_signs(up);
      both_signs(down);
      up = std::nextafter(up, INFINITY);
      down = std::nextafter(down, 0.0);
    }
  }
  for (double x : values) {
    char quick[kJsonDoubleChars];
    char slow[kJsonDoubleChars];
    // The writers return the end of the text, so its length is the pointer difference. The views
    // only refer to the buffers, which must outlive the comparison.
    const std::string_view q(quick, static_cast<size_t>(WriteJsonDouble(quick, x) - quick));
    const std::string_view s(slow, static_cast<size_t>(WriteJsonDoubleByLibrary(slow, x) - slow));
    ASSERT_EQ(q, s) << std::hexfloat << x;
  }
}

TEST(JsonNumber, IntegersExactly) {
  // These limits would not survive a detour through double: 9223372036854775807 would round to
  // 9223372036854775808. Integers therefore need their own path.
  ordered_json v =
      ordered_json::array({std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                           std::numeric_limits<uint64_t>::max(), 0, -1});
  EXPECT_EQ(Compact(v), "[-9223372036854775808,9223372036854775807,18446744073709551615,0,-1]");
}

TEST(JsonNumber, NonFiniteIsAnEncodingError) {
  struct Case {
    double x;
    const char* error;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    // The bad number sits one object down and after a valid member, so the error has to travel up
    // from a nested value when encoding has already begun.
    ordered_json v = {{"ok", 1}, {"bad", {{"x", c.x}}}};
    auto r = WriteJson(v, {.indent = 2});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.error);
  }
  auto r = WriteJson(ordered_json::binary({1, 2}));
  EXPECT_FALSE(r.ok());
}

// The one rule of replies: a figure without a JSON text is null, as a tree
// value and as text, and a finite one keeps its shortest text.
TEST(JsonNumber, NumberOrNullWritesNonFiniteAsNull) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    const char* text;
  } cases[] = {{std::nan(""), "null"}, {inf, "null"}, {-inf, "null"}, {0.25, "0.25"}, {3, "3"}};
  for (const Case& c : cases) {
    char buf[kJsonDoubleChars];
    // The text is taken from the start of the buffer to the returned end; nothing here relies on a
    // terminating NUL.
    EXPECT_EQ(std::string(buf, WriteJsonNumberOrNull(buf, c.x)), c.text);
    EXPECT_EQ(Compact(ordered_json{{"v", JsonNumberOrNull<ordered_json>(c.x)}}),
              std::string("{\"v\":") + c.text + "}");
  }
}

// Keys are out of byte order at both levels, so sorted and insertion order give different texts.
// The empty object and array and the integral 1.0 cover layout and number special cases.
ordered_json Sample() {
  ordered_json v;
  v["zeta"] = 1;
  v["alpha"] = ordered_json::object();
  v["list"] = ordered_json::array({true, nullptr, "s", 1.0});
  v["empty"] = ordered_json::array();
  v["nested"] = {{"b", 2}, {"a", {{"y", ordered_json::array({1})}}}};
  return v;
}

TEST(JsonLayout, GoldenBytes) {
  // Sorting reaches nested objects ("a" before "b") but leaves array elements in place. With an
  // indent, each level adds that many blanks, so "y" at depth three stands after 9 with indent 3.
  // Empty containers stay on one line, and a blank follows the colon only in the indented form.
  struct Case {
    JsonWriteOptions opt;
    const char* want;
  } cases[] = {
      {{},
       R"({"zeta":1,"alpha":{},"list":[true,null,"s",1],"empty":[],"nested":{"b":2,"a":{"y":[1]}}})"},
      {{.sort_keys = true},
       R"({"alpha":{},"empty":[],"list":[true,null,"s",1],"nested":{"a":{"y":[1]},"b":2},"zeta":1})"},
      {{.indent = 2, .sort_keys = true},
       "{\n"
       "  \"alpha\": {},\n"
       "  \"empty\": [],\n"
       "  \"list\": [\n"
       "    true,\n"
       "    null,\n"
       "    \"s\",\n"
       "    1\n"
       "  ],\n"
       "  \"nested\": {\n"
       "    \"a\": {\n"
       "      \"y\": [\n"
       "        1\n"
       "      ]\n"
       "    },\n"
       "    \"b\": 2\n"
       "  },\n"
       "  \"zeta\": 1\n"
       "}"},
      {{.indent = 3},
       "{\n"
       "   \"zeta\": 1,\n"
       "   \"alpha\": {},\n"
       "   \"list\": [\n"
       "      true,\n"
       "      null,\n"
       "      \"s\",\n"
       "      1\n"
       "   ],\n"
       "   \"empty\": [],\n"
       "   \"nested\": {\n"
       "      \"b\": 2,\n"
       "      \"a\": {\n"
       "         \"y\": [\n"
       "            1\n"
       "         ]\n"
       "      }\n"
       "   }\n"
       "}"},
  };
  for (const Case& c : cases) {
    auto r = WriteJson(Sample(), c.opt);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want);
  }
}

TEST(JsonLayout, ScalarsAndEmptyRoots) {
  EXPECT_EQ(Compact(nullptr), "null");
  EXPECT_EQ(Compact(ordered_json::object()), "{}");
  EXPECT_EQ(Compact(ordered_json::array()), "[]");
  EXPECT_EQ(*WriteJson(ordered_json::object(), {.indent = 3}), "{}");
  EXPECT_EQ(Compact("<&>"), R"("\u003c\u0026\u003e")");
}

// Keys sort by bytes and are escaped like values.
TEST(JsonLayout, SortedKeysByBytesAndEscaped) {
  // Byte order puts "B" (0x42) before "a<" (0x61) and "b" (0x62). Bytes must compare as unsigned,
  // or 0xD0 would count as negative and come first.
  ordered_json v;
  v["b"] = 1;
  v["\xD0\xB0"] = 2;  // above every ASCII key
  v["B"] = 3;
  v["a<"] = 4;
  EXPECT_EQ(*WriteJson(v, {.sort_keys = true}), "{\"B\":3,\"a\\u003c\":4,\"b\":1,\"\xD0\xB0\":2}");
  // The sorted map type gives the same bytes.
  nlohmann::json plain = v;
  // nlohmann::json already keeps its keys sorted, so it needs no sort_keys to match.
  EXPECT_EQ(*WriteJson(plain), *WriteJson(v, {.sort_keys = true}));
}

}  // namespace
}  // namespace util
