/*
 * Tests FromMap, which fills a record from a map of loosely typed values under a tag name. Small
 * maps built with V are decoded into records, and the checks look at the resulting record or at
 * the error's code and text. Several tests turn the record back into a map with cobaltine::Map, so
 * the two directions must agree. The rules held here are that a numeric field judges a number by
 * its value and not its width, that a refused decode leaves the record as it was, and that a
 * missing or null key resets its field.
 */
#include "cobaltine/structs/from_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cobaltine/structs/errors.h"
#include "cobaltine/structs/record_map.h"
#include "cobaltine/structs/test_records.h"

namespace cobaltine_test {
namespace {

using cobaltine::Field;
using cross_def::List;
using cross_def::Map;
using cross_def::Value;

// The in-place tag fixes which kind the Value holds, so V<int8_t>(7) is an int8 and not an int32.
// Spell out T when the kind matters; V(1.5) deduces double and V(0.5f) float.
template <class T>
Value V(T x) {
  return Value(std::in_place_type<T>, x);
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// One member for each numeric kind under test. The "db" keys differ from the member names in case,
// so a lookup by member name would not find them.
struct NumbersT {
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;

  static constexpr auto Fields() {
    return std::tuple{
        Field("I8", "db:\"i8\"", &NumbersT::I8),    Field("I16", "db:\"i16\"", &NumbersT::I16),
        Field("I32", "db:\"i32\"", &NumbersT::I32), Field("I64", "db:\"i64\"", &NumbersT::I64),
        Field("U8", "db:\"u8\"", &NumbersT::U8),    Field("U16", "db:\"u16\"", &NumbersT::U16),
        Field("U32", "db:\"u32\"", &NumbersT::U32), Field("U64", "db:\"u64\"", &NumbersT::U64),
        Field("F32", "db:\"f32\"", &NumbersT::F32), Field("F64", "db:\"f64\"", &NumbersT::F64)};
  }
};

// These must stay equal to the "db" keys in NumbersT::Fields(), because the test looks each one up
// with at(), which throws for a key that the map lacks.
const char* const kNumberKeys[] = {"i8",  "i16", "i32", "i64", "u8",
                                   "u16", "u32", "u64", "f32", "f64"};

// Ten source kinds times ten fields gives 100 decodes, each into a fresh record so that no earlier
// 7 can satisfy a later check. KeyText makes the results comparable across kinds: int8 7 and
// double 7.0 both read "7".
TEST(FromMapTest, EveryNumberKindIntoEveryWidth) {
  // A small integral number of each kind fits every numeric field.
  const Value sources[] = {V<int8_t>(7),   V<int16_t>(7),  V<int32_t>(7),  V<int64_t>(7),
                           V<uint8_t>(7),  V<uint16_t>(7), V<uint32_t>(7), V<uint64_t>(7),
                           V<float>(7.0f), V<double>(7.0)};
  for (const Value& src : sources) {
    for (const char* key : kNumberKeys) {
      NumbersT r;
      ASSERT_FALSE(cobaltine::FromMap(Map{{key, src}}, r, "db")) << key << " from " << src.index();
      cust_error::Result<std::string> text = cobaltine::KeyText(cobaltine::Map(r, "db").at(key));
      EXPECT_EQ(text.value_or(""), "7") << key << " from " << src.index();
    }
  }
}

// Floating-point bounds need care at the top of the 64-bit ranges. The double
// 9223372036854775808.0 is exactly 2^63, one past the int64 maximum, which no double can hold, so
// the upper limit has to be exclusive. For uint64 the largest double that fits is 2^64 - 2048, or
// 18446744073709549568. Float fields round instead of refusing: 16777217 is 2^24 + 1 and becomes
// 16777216. Only magnitude is refused there, as with 1e39, while an infinity passes through.
TEST(FromMapTest, NumbersAtTheEdgesOfEachWidth) {
  struct Case {
    const char* key;
    Value in;
    Value want;  // null: refused as out of range
  };
  // A default-constructed Value is null, which IsNothing() detects below. No accepted row wants
  // null, so it can serve as the mark for a refusal.
  const Value kRefused;
  const Case cases[] = {
      {"i8", V<int64_t>(127), V<int8_t>(127)},
      {"i8", V<int64_t>(-128), V<int8_t>(-128)},
      {"i8", V<int64_t>(128), kRefused},
      {"i8", V<uint8_t>(200), kRefused},
      {"i8", V(-128.0), V<int8_t>(-128)},
      {"i8", V(-129.0), kRefused},
      {"u8", V<int8_t>(-1), kRefused},
      {"u8", V(255.0), V<uint8_t>(255)},
      {"u8", V(256.0), kRefused},
      {"i16", V<int32_t>(-32768), V<int16_t>(-32768)},
      {"i16", V<int32_t>(32768), kRefused},
      {"u16", V<uint32_t>(65535), V<uint16_t>(65535)},
      {"u16", V<int64_t>(-1), kRefused},
      {"i32", V<int64_t>(2147483648), kRefused},
      {"i32", V(-2147483648.0), V<int32_t>(-2147483648)},
      {"i32", V(1.5), kRefused},
      {"i32", V(std::nan("")), kRefused},
      {"u32", V<uint64_t>(4294967296), kRefused},
      {"u32", V(4294967295.0), V<uint32_t>(4294967295)},
      {"i64", V<uint64_t>(9223372036854775807ULL), V<int64_t>(9223372036854775807LL)},
      {"i64", V<uint64_t>(9223372036854775808ULL), kRefused},
      {"i64", V(-9223372036854775808.0), V<int64_t>(std::numeric_limits<int64_t>::min())},
      {"i64", V(9223372036854775808.0), kRefused},
      {"i64", V(kInf), kRefused},
      {"u64", V<uint64_t>(18446744073709551615ULL), V<uint64_t>(18446744073709551615ULL)},
      {"u64", V<int64_t>(-1), kRefused},
      {"u64", V(18446744073709549568.0), V<uint64_t>(18446744073709549568ULL)},
      {"u64", V(18446744073709551616.0), kRefused},
      {"u64", V(-0.0), V<uint64_t>(0)},
      {"u64", V(-0.5), kRefused},
      {"f32", V<int64_t>(16777217), V<float>(16777216.0f)},
      {"f32", V(0.1), V<float>(0.1f)},
      {"f32", V(1e39), kRefused},
      {"f32", V(-1e39), kRefused},
      {"f32", V(kInf), V<float>(std::numeric_limits<float>::infinity())},
      {"f32", V<uint64_t>(18446744073709551615ULL), V<float>(18446744073709551616.0f)},
      {"f64", V<int64_t>(-5), V(-5.0)},
      {"f64", V(0.5f), V(0.5)},
      {"f64", V(-kInf), V(-kInf)},
  };
  for (const Case& c : cases) {
    NumbersT r;
    r.I8 = 1;  // a refused decode must leave the record as it was
    cust_error::Error err = cobaltine::FromMap(Map{{c.key, c.in}}, r, "db");
    if (c.want.IsNothing()) {
      EXPECT_TRUE(cust_error::Is(err, cobaltine::DecodeOutOfRange)) << c.key << " " << err.Text();
      EXPECT_EQ(r.I8, 1);
    } else {
      ASSERT_FALSE(err) << c.key << " " << err.Text();
      // Reading back through Map yields a Value of the member's own width, which is why the wanted
      // values are written as V<int8_t>(127) and not as the source kind.
      EXPECT_EQ(cobaltine::Map(r, "db").at(c.key), c.want) << c.key;
    }
  }
}

// The text names the tag key, the kind and value that came in, and the kind the field needs.
// Callers see "u8" here, not the member name U8.
TEST(FromMapTest, OutOfRangeTextNamesFieldAndValue) {
  NumbersT r;
  EXPECT_EQ(cobaltine::FromMap(Map{{"u8", V<int64_t>(300)}}, r, "db").Text(),
            "field \"u8\": int64 300 does not fit uint8");
  EXPECT_EQ(cobaltine::FromMap(Map{{"i32", V(2.5)}}, r, "db").Text(),
            "field \"i32\": double 2.5 does not fit int32");
}

// Error paths grow as the decode descends: a dot before a nested record's key, [0] for a list
// index and [t1] for a map key. In the last row the first element is valid and the second fails,
// so the comparison with a fresh sample also shows that no partly decoded list is left behind.
TEST(FromMapTest, WrongKindNamesTheFieldAndChangesNothing) {
  struct Case {
    Map in;
    const char* text;
  };
  const Case cases[] = {
      {{{"name", V(true)}}, "field \"name\": expected text, got bool"},
      {{{"db_size", V<std::string>("1gb")}}, "field \"db_size\": expected int64, got text"},
      {{{"auto_save", V<int64_t>(1)}}, "field \"auto_save\": expected bool, got int64"},
      {{{"looping", V<std::string>("x")}}, "field \"looping\": expected map, got text"},
      {{{"looping", Value(Map{{"type", V(1.5)}})}},
       "field \"looping.type\": double 1.5 does not fit uint8"},
      {{{"looping", Value(Map{{"fallback", Value(List{Value(Map{{"lt", V<int32_t>(3)}})})}})}},
       "field \"looping.fallback[0].lt\": expected text, got int32"},
      {{{"transit", Value(Map{{"t1", V<std::string>("x")}})}},
       "field \"transit[t1]\": expected double, got text"},
      {{{"transit", Value(List{})}}, "field \"transit\": expected map, got list"},
      {{{"series", Value(Map{})}}, "field \"series\": expected list, got map"},
      {{{"series", Value(List{V<int32_t>(1), V(true)})}},
       "field \"series[1]\": expected int32, got bool"},
  };
  for (const Case& c : cases) {
    BaseT b = SampleBase();
    cust_error::Error err = cobaltine::FromMap(c.in, b, "db");
    EXPECT_EQ(err.Text(), c.text);
    // Both codes are allowed because the table mixes them: 1.5 for "looping.type" is a number that
    // does not fit, while the other rows hold a value of the wrong kind.
    EXPECT_TRUE(cust_error::Is(err, cobaltine::DecodeWrongKind) ||
                cust_error::Is(err, cobaltine::DecodeOutOfRange))
        << c.text;
    EXPECT_EQ(b, SampleBase()) << c.text;
  }
}

// Decoding starts from a filled sample, so the zero values must really be written and not just
// left alone. The "unknown" key matches no field and is ignored without an error.
TEST(FromMapTest, MissingAndNullGiveZeroValues) {
  Map nulls{{"name", Value()},      {"path", Value()},    {"db_size", Value()},
            {"auto_save", Value()}, {"looping", Value()}, {"transit", Value()},
            {"series", Value()},    {"unknown", V(1.0)}};
  for (const Map& in : {Map{}, nulls}) {
    BaseT b = SampleBase();
    ASSERT_FALSE(cobaltine::FromMap(in, b, "db"));
    BaseT want;
    want.Status = SampleBase().Status;  // "-" fields are not the map's to change
    EXPECT_EQ(b, want);
  }
}

// An optional list or map keeps two states apart: an empty value engages it, null or a missing key
// disengages it.
TEST(FromMapTest, NullListOrMapIsNotAnEmptyOne) {
  BaseT b;
  ASSERT_FALSE(
      cobaltine::FromMap(Map{{"transit", Value(Map{})}, {"series", Value(List{})}}, b, "db"));
  ASSERT_TRUE(b.Transit.has_value());
  EXPECT_TRUE(b.Transit->empty());
  ASSERT_TRUE(b.Series.has_value());
  EXPECT_TRUE(b.Series->empty());

  // The record is reused on purpose. Both optionals are engaged at this point, so null has to
  // clear Transit and the absent "series" key has to clear Series.
  ASSERT_FALSE(cobaltine::FromMap(Map{{"transit", Value()}}, b, "db"));
  EXPECT_FALSE(b.Transit.has_value());
  EXPECT_FALSE(b.Series.has_value());
}

TEST(FromMapTest, BytesFromBinaryOrListOfSmallIntegers) {
  UserT u;
  // List elements follow the same numeric rule as a uint8 field, so int64 1 and double 255.0 can
  // stand side by side.
  ASSERT_FALSE(cobaltine::FromMap(Map{{"salt", Value(List{V<int64_t>(1), V(255.0)})}}, u, "db"));
  EXPECT_EQ(u.Salt, (cross_def::Bytes{1, 255}));
  // The reverse also holds for a text field, which takes bytes as its characters.
  ASSERT_FALSE(cobaltine::FromMap(Map{{"login", V(cross_def::Bytes{'o', 'p'})}}, u, "db"));
  EXPECT_EQ(u.Login, "op");

  cust_error::Error err =
      cobaltine::FromMap(Map{{"salt", Value(List{V<int64_t>(1), V<int64_t>(256)})}}, u, "db");
  EXPECT_EQ(err.Text(), "field \"salt[1]\": int64 256 does not fit uint8");
  // Base64 or raw? A text says neither, so it is refused.
  EXPECT_TRUE(cust_error::Is(cobaltine::FromMap(Map{{"salt", V<std::string>("AQ==")}}, u, "db"),
                             cobaltine::DecodeWrongKind));
}

// Numbers as a JSON document gives them back: every one a double.
Value AsJsonNumbers(const Value& v) {
  // Containers are rebuilt from converted elements, so numbers at every depth become doubles while
  // keys and order stay the same.
  if (const Map* m = v.AsMap()) {
    Map out;
    for (const auto& [k, e] : *m) out.emplace(k, AsJsonNumbers(e));
    return Value(std::move(out));
  }
  if (const List* l = v.AsList()) {
    List out;
    for (const Value& e : *l) out.push_back(AsJsonNumbers(e));
    return Value(std::move(out));
  }
  return std::visit(
      [&](const auto& x) -> Value {
        using X = std::decay_t<decltype(x)>;
        // bool counts as arithmetic in C++, so it is excluded by name; otherwise true would turn
        // into 1.0 and a bool field would get a number.
        if constexpr (std::is_arithmetic_v<X> && !std::is_same_v<X, bool>) {
          // Integers beyond 2^53 can be rounded here, so a sample passed through this function
          // needs integers that a double holds exactly, or the round trip fails.
          return Value(static_cast<double>(x));
        } else {
          return v;
        }
      },
      v.variant());
}

// The second pass sends the base record's map through AsJsonNumbers, which shows that the widths
// lost to doubles are restored from the member types.
TEST(FromMapTest, RoundTripThroughMap) {
  for (bool json_numbers : {false, true}) {
    BaseT base = SampleBase();
    Value m = Value(cobaltine::Map(base, "db"));
    if (json_numbers) m = AsJsonNumbers(m);
    BaseT back;
    // Status is not carried by the map, so it is copied first; without this the whole-record
    // comparison would fail.
    back.Status = base.Status;
    ASSERT_FALSE(cobaltine::FromMap(*m.AsMap(), back, "db"));
    EXPECT_EQ(back, base);

    UserT user = SampleUser();
    UserT user_back;
    user_back.Password = user.Password;
    ASSERT_FALSE(cobaltine::FromMap(cobaltine::Map(user, "db"), user_back, "db"));
    EXPECT_EQ(user_back, user);
  }
}

// Serves as the flattened part of MixedT, so its key "a" appears in the parent's map and not in a
// nested one.
struct PartT {
  int32_t A = 0;
  static constexpr auto Fields() { return std::tuple{Field("A", "db:\"a\"", &PartT::A)}; }
  bool operator==(const PartT&) const = default;
};

// Gathers member types that decode by rules other than plain numbers and lists, with a defaulted
// equality so that a round trip can be compared in one step.
struct MixedT {
  PartT Flat;
  cross_def::Value Any;
  cross_def::Map Doc;
  std::optional<cross_def::Map> MaybeDoc;
  LoopTypeT Kind = LoopTypeT::kNone;
  cross_def::Array8 Slot{};
  DurationT Timeout;

  static constexpr auto Fields() {
    return std::tuple{Field("Flat", "db:\"flat,flatten\"", &MixedT::Flat),
                      Field("Any", "db:\"any\"", &MixedT::Any),
                      Field("Doc", "db:\"doc\"", &MixedT::Doc),
                      Field("MaybeDoc", "db:\"maybe_doc\"", &MixedT::MaybeDoc),
                      Field("Kind", "db:\"kind\"", &MixedT::Kind),
                      Field("Slot", "db:\"slot\"", &MixedT::Slot),
                      Field("Timeout", "db:\"timeout\"", &MixedT::Timeout)};
  }
  bool operator==(const MixedT&) const = default;
};

TEST(FromMapTest, FlattenedValuesEnumsArraysAndTextTypes) {
  Map doc{{"x", Value(List{V<int32_t>(1)})}};
  Map in{{"a", V<int64_t>(4)},
         {"any", Value(doc)},
         {"doc", Value(doc)},
         {"maybe_doc", Value(Map{})},
         {"kind", V(2.0)},
         {"slot", V(cross_def::Bytes{1, 2, 3, 4, 5, 6, 7, 8})},
         {"timeout", V<std::string>("30s")}};
  MixedT r;
  ASSERT_FALSE(cobaltine::FromMap(in, r, "db"));
  EXPECT_EQ(r.Flat.A, 4);
  EXPECT_EQ(r.Any, Value(doc));
  EXPECT_EQ(r.Doc, doc);
  EXPECT_EQ(r.MaybeDoc, Map{});
  EXPECT_EQ(r.Kind, LoopTypeT::kSize);
  EXPECT_EQ(r.Slot, (cross_def::Array8{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(r.Timeout.Seconds, 30);

  MixedT back;
  ASSERT_FALSE(cobaltine::FromMap(cobaltine::Map(r, "db"), back, "db"));
  EXPECT_EQ(back, r);

  // A byte string of the wrong length counts as a wrong kind for a fixed array: one byte is
  // reported as bytes where array8 was expected.
  EXPECT_EQ(cobaltine::FromMap(Map{{"slot", V(cross_def::Bytes{1})}}, r, "db").Text(),
            "field \"slot\": expected array8, got bytes");
  EXPECT_EQ(cobaltine::FromMap(Map{{"doc", V<int32_t>(1)}}, r, "db").Text(),
            "field \"doc\": expected map, got int32");
  // A duration needs its unit: "30s" decoded to 30 seconds above, while a bare "30" is refused
  // with the field name put before the reason.
  EXPECT_EQ(cobaltine::FromMap(Map{{"timeout", V<std::string>("30")}}, r, "db").Text(),
            "field \"timeout\": bad duration");
}

TEST(FromMapTest, DecodesByTheDefaultTagName) {
  UserT u;
  ASSERT_EQ(cobaltine::DefaultTagName(), "structs");
  // The double under "login" is a trap. Reading the text field by its "db" key would fail with a
  // wrong kind, so success shows that only "Login" was used.
  ASSERT_FALSE(cobaltine::FromMap(Map{{"Login", V<std::string>("a")}, {"login", V(1.0)}}, u));
  EXPECT_EQ(u.Login, "a");
}

}  // namespace
}  // namespace cobaltine_test
