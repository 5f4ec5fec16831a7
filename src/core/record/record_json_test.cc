/*
 * Pins the JSON text of records and range results byte for byte, blanks included, so a change of
 * layout shows up even when the result is still valid JSON. A table covers the value types, a
 * second test reads numbers back through nlohmann::json, which serves as an independent parser,
 * and the last one checks a whole range result with its pointers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "core/record/record.h"

namespace core {
namespace {

using cross_def::Array8;
using cross_def::Bytes;
using cross_def::Value;

// Quality bytes are combined big-endian, so {1, 2, 3, 4} is 16777216 + 131072 + 768 + 4 =
// 16909060, and {} leaves them zero. The pair 1e20 and 1e21 marks where doubles change from plain
// digits to an exponent.
TEST(RecordJson, FormByValueType) {
  struct Case {
    const char* name;
    RecT rec;
    const char* want;
  } cases[] = {
      {"text through the writer",
       {1, Value("<a>"), {0, 0, 0, 0}},
       R"({"Time":1,"Value":"\u003ca\u003e","Q":0})"},
      {"text with quotes and & and bad UTF-8",
       {-5, Value("\"x\"&\xff"), {1, 2, 3, 4}},
       R"({"Time":-5,"Value":"\"x\"\u0026\ufffd","Q":16909060})"},
      {"double, blank after Q",
       {5, Value(12.5), {0, 0, 0, 192}},
       R"({"Time":5,"Value":12.5,"Q": 192})"},
      {"raw slot",
       {7, Value(Array8{0, 1, 2, 127, 128, 200, 254, 255}), {0, 0, 0, 0}},
       R"({"Time":7,"Value":[0,1,2,127,128,200,254,255],"Q": 0})"},
      {"byte string",
       {8, Value(Bytes{9, 255}), {0xff, 0xff, 0xff, 0xff}},
       R"({"Time":8,"Value":[9,255],"Q": 4294967295})"},
      {"empty byte string", {8, Value(Bytes{}), {0, 0, 1, 0}}, R"({"Time":8,"Value":[],"Q": 256})"},
      {"bool", {1, Value(true), {}}, R"({"Time":1,"Value":true,"Q": 0})"},
      {"int8", {1, Value(int8_t{-128}), {}}, R"({"Time":1,"Value":-128,"Q": 0})"},
      {"uint8", {1, Value(uint8_t{255}), {}}, R"({"Time":1,"Value":255,"Q": 0})"},
      {"int64 min",
       {std::numeric_limits<int64_t>::min(), Value(std::numeric_limits<int64_t>::min()), {}},
       R"({"Time":-9223372036854775808,"Value":-9223372036854775808,"Q": 0})"},
      {"uint64 max",
       {1, Value(std::numeric_limits<uint64_t>::max()), {}},
       R"({"Time":1,"Value":18446744073709551615,"Q": 0})"},
      // A float keeps its own shortest digits, not those of its widened double.
      {"float 0.1", {1, Value(0.1f), {}}, R"({"Time":1,"Value":0.1,"Q": 0})"},
      {"float large", {1, Value(3.4e38f), {}}, R"({"Time":1,"Value":3.4e+38,"Q": 0})"},
      {"integral double", {1, Value(100.0), {}}, R"({"Time":1,"Value":100,"Q": 0})"},
      {"double 1e20", {1, Value(1e20), {}}, R"({"Time":1,"Value":100000000000000000000,"Q": 0})"},
      {"double 1e21", {1, Value(1e21), {}}, R"({"Time":1,"Value":1e+21,"Q": 0})"},
      {"double tiny", {1, Value(1e-7), {}}, R"({"Time":1,"Value":1e-07,"Q": 0})"},
      // No JSON text exists for these; null keeps the whole answer readable.
      {"no value", {1, Value(), {}}, R"({"Time":1,"Value":null,"Q": 0})"},
      {"NaN", {1, Value(std::nan("")), {}}, R"({"Time":1,"Value":null,"Q": 0})"},
      {"infinite float",
       {1, Value(-std::numeric_limits<float>::infinity()), {}},
       R"({"Time":1,"Value":null,"Q": 0})"},
      {"list",
       {1, Value(cross_def::List{int64_t{1}, "a"}), {}},
       R"({"Time":1,"Value":[1,"a"],"Q": 0})"},
  };
  for (const Case& c : cases) {
    const std::string got = c.rec.MarshalJSON();
    EXPECT_EQ(got, c.want) << c.name;
    // Checked apart from the comparison above, so a wrong expected text in the table that is not
    // JSON fails too.
    EXPECT_TRUE(nlohmann::json::accept(got)) << c.name << ": " << got;
    // The leading "x" proves that AppendJSON adds to the buffer and keeps what is there, which a
    // page of records relies on.
    std::string appended = "x";
    c.rec.AppendJSON(appended);
    EXPECT_EQ(appended, std::string("x") + c.want) << c.name;
  }
}

// Comparisons are exact, with no tolerance. 5e-324 is the smallest positive double and -2.5e-40f
// is subnormal as a float. 16777217.0f has no exact float, so the value really tested is 16777216.
TEST(RecordJson, ShortestDoubleReadsBack) {
  for (double x : {0.1, 1.0 / 3, 2.5e-6, 123456.789, -9.87654321e15, 5e-324}) {
    const RecT rec{0, Value(x), {}};
    const auto j = nlohmann::json::parse(rec.MarshalJSON());
    EXPECT_EQ(j["Value"].get<double>(), x) << rec.MarshalJSON();
  }
  for (float x : {0.1f, 1.0f / 3, 16777217.0f, 1e-7f, -2.5e-40f}) {
    const RecT rec{0, Value(x), {}};
    const auto j = nlohmann::json::parse(rec.MarshalJSON());
    // The parsed double may differ from the widened float, as 0.1 does from 0.1f, since the text
    // holds only the float's own digits. Narrowing it must give the same float again.
    EXPECT_EQ(static_cast<float>(j["Value"].get<double>()), x) << rec.MarshalJSON();
  }
}

TEST(RangeResultJson, PointersAndRecords) {
  RecWitchCP r;
  r.Recs.push_back({5, Value(12.5), {0, 0, 0, 192}});
  r.Recs.push_back({6, Value("<"), {0, 0, 0, 1}});
  // StartCP stays unset and must appear as null. EndCP keeps Time and RowIndex at zero, and these
  // are still written: after the checksum 1b70 come 011 for Id 1, 03fd2 for Offset 4050, 010 for
  // Time 0 and a bare 0 for the row index.
  r.EndCP = RecordPointerT();
  r.EndCP->Id = 1;
  r.EndCP->Offset = 4050;
  r.HasContinuation = true;
  EXPECT_EQ(MarshalJSON(r),
            R"({"Recs":[{"Time":5,"Value":12.5,"Q": 192},{"Time":6,"Value":"\u003c","Q":1}],)"
            R"("StartCP":null,"EndCP":"1b7001103fd20100","HasContinuation":true})");

  // An empty result still carries its four keys, with "Recs" as an empty array and not null.
  EXPECT_EQ(MarshalJSON(RecWitchCP{}),
            R"({"Recs":[],"StartCP":null,"EndCP":null,"HasContinuation":false})");
}

}  // namespace
}  // namespace core
