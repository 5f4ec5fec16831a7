/*
 * Checks how a record with a static Fields() table becomes a cross_def::Map, and how a single
 * field or key text is read from it. The tests fill a record, convert it and compare the result
 * with a map written out by hand, so a missing key, an extra key and a changed number width fail
 * the same comparison. Conversions name the "db" tag explicitly except in the default-tag test,
 * which changes process-wide state and relies on that state being put back when its scopes end.
 */
#include "cobaltine/structs/record_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "cobaltine/structs/test_records.h"

namespace cobaltine_test {
namespace {

using cobaltine::Field;
using cross_def::Map;
using cross_def::Value;

// The in_place_type form fixes the stored kind to exactly T instead of leaving it to a converting
// constructor. V<int32_t>(7) holds an int32_t, while V(true) and V(1.5) deduce bool and double
// from the argument.
template <class T>
Value V(T x) {
  return Value(std::in_place_type<T>, x);
}

// Sets the process-wide tag name for one test and puts the old one back.
class TagNameScope {
 public:
  // The old name is copied into a string by the initializer, which runs before the body replaces
  // the process-wide name.
  explicit TagNameScope(std::string_view name) : old_(cobaltine::DefaultTagName()) {
    cobaltine::SetDefaultTagName(name);
  }
  ~TagNameScope() { cobaltine::SetDefaultTagName(old_); }

 private:
  std::string old_;
};

TEST(RecordMapTest, UserMapsByDbNamesWithWidthsKept) {
  Map got = cobaltine::Map(SampleUser(), "db");
  // There is no entry for Password although the sample sets it, because its db tag is exactly "-".
  // "ip" and "salt" are omitempty but hold data, so they stay.
  Map want{
      {"id", V<int32_t>(7)},
      {"login", V<std::string>("operator")},
      {"ip", V<std::string>("10.0.0.5")},
      {"perm", Value(Map{{"read", V(true)}, {"write", V(false)}, {"level", V<uint8_t>(3)}})},
      {"groups", Value(cross_def::List{V<std::string>("line1"), V<std::string>("line2")})},
      {"salt", V(cross_def::Bytes{0x01, 0xff})},
      {"Comment", V<std::string>("night shift")},
  };
  EXPECT_EQ(got, want);
  // Value equality compares kinds: an int32 must not have become an int64.
  EXPECT_TRUE(got.at("id").Is<int32_t>());
}

TEST(RecordMapTest, BaseMapsNestedLoopingAndNullVersusEmpty) {
  BaseT b = SampleBase();
  Map got = cobaltine::Map(b, "db");
  // The inner looping setting becomes a map inside the outer one's list. Its own Fallback is an
  // empty vector, which ends the recursion with an empty list rather than a missing key.
  Map fallback{{"type", V<uint8_t>(2)},
               {"lt", V<std::string>("10gb")},
               {"fallback", Value(cross_def::List{})}};
  // Status is 4 in the sample but tagged "-", so it has no entry here. The enum fields come out as
  // uint8_t, their underlying type.
  Map want{
      {"name", V<std::string>("base1")},
      {"path", V<std::string>("/data/base1")},
      {"db_size", V<int64_t>(500LL << 30)},
      {"auto_save", V(true)},
      {"looping", Value(Map{{"type", V<uint8_t>(1)},
                            {"lt", V<std::string>("30d")},
                            {"fallback", Value(cross_def::List{Value(fallback)})}})},
      {"transit", Value(Map{{"t1", V(1.5)}, {"t2", V(-2.0)}})},
      {"series", Value(cross_def::List{})},
  };
  EXPECT_EQ(got, want);

  // Neither field is omitempty, so a disengaged optional keeps its key and maps to the nothing
  // value. Above, the engaged but empty Series gave an empty list.
  b.Transit.reset();
  b.Series.reset();
  got = cobaltine::Map(b, "db");
  EXPECT_TRUE(got.at("transit").IsNothing());
  EXPECT_TRUE(got.at("series").IsNothing());

  b.Transit.emplace();
  got = cobaltine::Map(b, "db");
  // The fatal assertion stops the test here, so the next line never dereferences a null map.
  ASSERT_NE(got.at("transit").AsMap(), nullptr);
  EXPECT_TRUE(got.at("transit").AsMap()->empty());
}

TEST(RecordMapTest, DefaultTagNameChoosesTheKeys) {
  // Before the server sets "db", db tags are not read: member names are keys
  // and the "-" of the db tag excludes nothing.
  ASSERT_EQ(cobaltine::DefaultTagName(), "structs");
  // With no tag argument the conversion uses the process-wide name. No sample field has a
  // "structs" tag, so the keys are the member names.
  Map by_name = cobaltine::Map(SampleUser());
  EXPECT_TRUE(by_name.contains("Login"));
  EXPECT_TRUE(by_name.contains("Password"));
  EXPECT_FALSE(by_name.contains("login"));

  // Both scopes last until the test ends and unwind in reverse: the json one puts "db" back, then
  // this one puts "structs" back. The assertion at the top of the test depends on other users of
  // the name restoring it too.
  TagNameScope db("db");
  EXPECT_EQ(cobaltine::Map(SampleUser()), cobaltine::Map(SampleUser(), "db"));

  TagNameScope json("json");
  Map by_json = cobaltine::Map(SampleUser());
  EXPECT_TRUE(by_json.contains("login"));
  // Perm has no json tag, so its member name is the key, whereas Password is left out by its json
  // tag "-".
  EXPECT_TRUE(by_json.contains("Perm"));
  EXPECT_FALSE(by_json.contains("Password"));
  // The nested record is converted under the same tag name.
  EXPECT_TRUE(by_json.at("Perm").AsMap()->contains("r"));
}

// One omitempty field of each kind.
struct OmitT {
  std::string Text;
  int16_t Int = 0;
  uint64_t Uint = 0;
  bool Flag = false;
  double Real = 0;
  float Small = 0;
  // For an optional the empty value is the disengaged state. Once engaged it is kept, even when
  // the container inside has no elements.
  std::optional<std::vector<int32_t>> OptList;
  std::optional<cross_def::Map> OptMap;
  std::vector<int32_t> List;
  std::map<std::string, int32_t> Dict;
  cross_def::Bytes Raw;
  // A default Value holds nothing and is left out. One holding an int64_t zero is kept, since the
  // test is on whether it holds something, not on the number.
  cross_def::Value Any;
  cross_def::Array8 Slot{};
  PermissionsT Sub;
  // Its tag has an empty key before the comma, so the option applies while the key falls back to
  // "Kind".
  LoopTypeT Kind = LoopTypeT::kNone;

  static constexpr auto Fields() {
    return std::tuple{
        Field("Text", "db:\"text,omitempty\"", &OmitT::Text),
        Field("Int", "db:\"int,omitempty\"", &OmitT::Int),
        Field("Uint", "db:\"uint,omitempty\"", &OmitT::Uint),
        Field("Flag", "db:\"flag,omitempty\"", &OmitT::Flag),
        Field("Real", "db:\"real,omitempty\"", &OmitT::Real),
        Field("Small", "db:\"small,omitempty\"", &OmitT::Small),
        Field("OptList", "db:\"opt_list,omitempty\"", &OmitT::OptList),
        Field("OptMap", "db:\"opt_map,omitempty\"", &OmitT::OptMap),
        Field("List", "db:\"list,omitempty\"", &OmitT::List),
        Field("Dict", "db:\"dict,omitempty\"", &OmitT::Dict),
        Field("Raw", "db:\"raw,omitempty\"", &OmitT::Raw),
        Field("Any", "db:\"any,omitempty\"", &OmitT::Any),
        Field("Slot", "db:\"slot,omitempty\"", &OmitT::Slot),
        Field("Sub", "db:\"sub,omitempty\"", &OmitT::Sub),
        Field("Kind", "db:\",omitempty\"", &OmitT::Kind),
    };
  }
};

TEST(RecordMapTest, OmitEmptyLeavesOutOnlyZeroValues) {
  struct Case {
    const char* key;
    std::function<void(OmitT&)> set;
    bool present;
  };
  // The real cases mark the edges of the zero test: 1e-300 is tiny but not zero and would be lost
  // if narrowed to float, -0.0 compares equal to zero and is left out, and NaN equals nothing and
  // is kept. The slot case sets only index 7, so looking at the first element alone would miss it.
  const Case cases[] = {
      {"text", [](OmitT& r) { r.Text = "x"; }, true},
      {"int", [](OmitT& r) { r.Int = -1; }, true},
      {"uint", [](OmitT& r) { r.Uint = 1; }, true},
      {"flag", [](OmitT& r) { r.Flag = true; }, true},
      {"real", [](OmitT& r) { r.Real = 1e-300; }, true},
      {"real", [](OmitT& r) { r.Real = -0.0; }, false},
      {"real", [](OmitT& r) { r.Real = std::nan(""); }, true},
      {"small", [](OmitT& r) { r.Small = 0.5f; }, true},
      {"opt_list", [](OmitT& r) { r.OptList.emplace(); }, true},
      {"opt_map", [](OmitT& r) { r.OptMap.emplace(); }, true},
      {"any", [](OmitT& r) { r.Any = Value(int64_t{0}); }, true},
      {"slot", [](OmitT& r) { r.Slot[7] = 1; }, true},
      {"sub", [](OmitT& r) { r.Sub.Level = 1; }, true},
      {"Kind", [](OmitT& r) { r.Kind = LoopTypeT::kSize; }, true},
  };
  Map zero = cobaltine::Map(OmitT{}, "db");
  // Present containers are never empty values, even when they hold nothing.
  EXPECT_EQ(zero, (Map{{"list", Value(cross_def::List{})},
                       {"dict", Value(Map{})},
                       {"raw", V(cross_def::Bytes{})}}));
  for (const Case& c : cases) {
    // A fresh record for each case keeps one setter's field from hiding a failure in the next.
    OmitT r;
    c.set(r);
    EXPECT_EQ(cobaltine::Map(r, "db").contains(c.key), c.present) << c.key;
  }
}

// Its key "a" deliberately matches the key of OptionsT::A, so flattening this record into that one
// produces a collision.
struct InnerT {
  int32_t A = 0;
  std::string B;
  static constexpr auto Fields() {
    return std::tuple{Field("A", "db:\"a\"", &InnerT::A), Field("B", "db:\"b\"", &InnerT::B)};
  }
};

struct OptionsT {
  // Declared in Fields() ahead of Flat, so it is written first and then overwritten; "outer" does
  // not reach the expected map.
  std::string A = "outer";
  InnerT Flat;
  std::map<std::string, int32_t> FlatMap;
  // Carries flatten and omitnested together. The expected map shows the record staying under
  // "not_flat", so its "a" does not collide with the flattened one.
  InnerT NotFlat;
  // The string option works here because DurationT has a String() method: 30 seconds become the
  // text "30s".
  DurationT Timeout;
  int32_t Count = 0;
  std::vector<InnerT> Items;
  std::map<std::string, InnerT> ByName;

  static constexpr auto Fields() {
    return std::tuple{
        Field("A", "db:\"a\"", &OptionsT::A),
        Field("Flat", "db:\"flat,flatten\"", &OptionsT::Flat),
        Field("FlatMap", "db:\"flat_map,flatten\"", &OptionsT::FlatMap),
        Field("NotFlat", "db:\"not_flat,flatten,omitnested\"", &OptionsT::NotFlat),
        Field("Timeout", "db:\"timeout,string\"", &OptionsT::Timeout),
        Field("Count", "db:\"count,string\"", &OptionsT::Count),
        Field("Items", "db:\"items\"", &OptionsT::Items),
        Field("ByName", "db:\"by_name\"", &OptionsT::ByName),
    };
  }
};

TEST(RecordMapTest, FlattenStringAndNestedContainers) {
  OptionsT r;
  r.Flat = {5, "inner"};
  r.FlatMap = {{"m", 9}};
  r.NotFlat = {6, "kept"};
  r.Timeout.Seconds = 30;
  r.Count = 3;
  r.Items = {{1, "x"}, {2, "y"}};
  r.ByName = {{"k", {3, "z"}}};
  Map got = cobaltine::Map(r, "db");
  Map want{
      // The flattened record overwrites the parent's "a".
      {"a", V<int32_t>(5)},
      {"b", V<std::string>("inner")},
      {"m", V<int32_t>(9)},
      {"not_flat", Value(Map{{"a", V<int32_t>(6)}, {"b", V<std::string>("kept")}})},
      {"timeout", V<std::string>("30s")},
      // "count" is absent: an integer has no text form of its own.
      {"items",
       Value(cross_def::List{Value(Map{{"a", V<int32_t>(1)}, {"b", V<std::string>("x")}}),
                             Value(Map{{"a", V<int32_t>(2)}, {"b", V<std::string>("y")}})})},
      {"by_name", Value(Map{{"k", Value(Map{{"a", V<int32_t>(3)}, {"b", V<std::string>("z")}})}})},
  };
  EXPECT_EQ(got, want);
}

// Fields() uses the form of Field without tag text, so the member names are the keys even when
// converting under "db".
struct WidthsT {
  int8_t I8 = -8;
  int16_t I16 = -16;
  int32_t I32 = -32;
  int64_t I64 = -64;
  // Where int64_t is long, long long is a distinct type of the same width. It must still arrive as
  // int64_t, as ULL must arrive as uint64_t.
  long long LL = -1;
  uint8_t U8 = 8;
  uint16_t U16 = 16;
  uint32_t U32 = 32;
  // The largest uint64_t does not fit in int64_t, so a detour through a signed value would change
  // it.
  uint64_t U64 = std::numeric_limits<uint64_t>::max();
  unsigned long long ULL = 1;
  float F = 0.5f;
  double D = 0.25;

  static constexpr auto Fields() {
    return std::tuple{
        Field("I8", &WidthsT::I8),   Field("I16", &WidthsT::I16), Field("I32", &WidthsT::I32),
        Field("I64", &WidthsT::I64), Field("LL", &WidthsT::LL),   Field("U8", &WidthsT::U8),
        Field("U16", &WidthsT::U16), Field("U32", &WidthsT::U32), Field("U64", &WidthsT::U64),
        Field("ULL", &WidthsT::ULL), Field("F", &WidthsT::F),     Field("D", &WidthsT::D)};
  }
};

TEST(RecordMapTest, NumbersKeepTheirWidth) {
  Map want{{"I8", V<int8_t>(-8)},
           {"I16", V<int16_t>(-16)},
           {"I32", V<int32_t>(-32)},
           {"I64", V<int64_t>(-64)},
           {"LL", V<int64_t>(-1)},
           {"U8", V<uint8_t>(8)},
           {"U16", V<uint16_t>(16)},
           {"U32", V<uint32_t>(32)},
           {"U64", V<uint64_t>(std::numeric_limits<uint64_t>::max())},
           {"ULL", V<uint64_t>(1)},
           {"F", V(0.5f)},
           {"D", V(0.25)}};
  EXPECT_EQ(cobaltine::Map(WidthsT{}, "db"), want);
}

// The lookup compares the whole tag text and not the parsed key, so a field with options is found
// by its member name or by the text including those options.
TEST(RecordMapTest, LookupFieldByMemberNameOrWholeTagText) {
  struct Case {
    std::string_view pk;
    std::optional<Value> want;
  };
  const Case cases[] = {
      {"Login", V<std::string>("operator")},  // member name
      {"login", V<std::string>("operator")},  // tag text
      {"Id", V<int32_t>(7)},
      {"ip", std::nullopt},  // tag text is "ip,omitempty"
      {"ip,omitempty", V<std::string>("10.0.0.5")},
      {"Password", std::nullopt},  // tagged "-"
      {"Comment", V<std::string>("night shift")},
      {"perm", Value(Map{{"read", V(true)}, {"write", V(false)}, {"level", V<uint8_t>(3)}})},
      {"", std::nullopt},
      {"missing", std::nullopt},
  };
  UserT u = SampleUser();
  for (const Case& c : cases) {
    // An absent field is an empty optional, which differs from an engaged one holding a nothing
    // Value. The empty name must find nothing, even though Comment has no tag text.
    EXPECT_EQ(cobaltine::LookupField(u, c.pk, "db"), c.want) << c.pk;
  }
}

TEST(RecordMapTest, KeyOfGivesTheKeyTextOrAnError) {
  UserT u = SampleUser();
  // The int32_t 7 becomes the text "7". An error would turn into "" and fail the comparison.
  EXPECT_EQ(cobaltine::KeyOf(u, "id", "db").value_or(""), "7");
  cust_error::Result<std::string> missing = cobaltine::KeyOf(u, "HashLogin", "db");
  EXPECT_TRUE(cust_error::Is(missing.error(), cobaltine::KeyFieldNotFound));
  EXPECT_EQ(missing.error().Text(), "key field not found");
  // "perm" is found, but its value is a map, which has no key text, so the error differs from that
  // of an absent field.
  cust_error::Result<std::string> map_key = cobaltine::KeyOf(u, "perm", "db");
  EXPECT_TRUE(cust_error::Is(map_key.error(), cobaltine::InvalidKeyValue));
}

}  // namespace
}  // namespace cobaltine_test
