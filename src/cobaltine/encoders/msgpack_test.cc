#include "cobaltine/encoders/msgpack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "cobaltine/test_util.h"

namespace cobaltine {
namespace {

using cobaltine_test::FromHex;
using cobaltine_test::Hex;
using cross_def::Bytes;
using cross_def::List;
using cross_def::Map;
using cross_def::Value;

// One entry of every kind, integers at each width.
Map EveryKind() {
  return Map{{"a", Value(int8_t{-1})},
             {"b", Value(int16_t{300})},
             {"c", Value(int32_t{-2})},
             {"d", Value(int64_t{5})},
             {"e", Value(uint8_t{200})},
             {"f", Value(uint16_t{1})},
             {"g", Value(uint32_t{7})},
             {"h", Value(std::numeric_limits<uint64_t>::max())},
             {"i", Value(1.5f)},
             {"j", Value(0.5)},
             {"k", Value("hi")},
             {"l", Value(Bytes{1, 2})},
             {"m", Value(cross_def::Array8{1, 2, 3, 4, 5, 6, 7, 8})},
             {"n", Value()},
             {"o", Value(true)},
             {"p", Value(List{Value(false)})},
             {"q", Value(Map{})}};
}

constexpr const char* kEveryKindHex =
    "de0011"                    // map16, 17 entries
    "a161d0ff"                  // int8 -1
    "a162d1012c"                // int16 300
    "a163d2fffffffe"            // int32 -2
    "a164d30000000000000005"    // int64 5
    "a165ccc8"                  // uint8 200
    "a166cd0001"                // uint16 1
    "a167ce00000007"            // uint32 7
    "a168cfffffffffffffffff"    // uint64 max
    "a169ca3fc00000"            // float32 1.5
    "a16acb3fe0000000000000"    // float64 0.5
    "a16ba26869"                // "hi"
    "a16cc4020102"              // bin8
    "a16dc4080102030405060708"  // 8-byte array as bin8
    "a16ec0"                    // nil
    "a16fc3"                    // true
    "a17091c2"                  // [false]
    "a17180";                   // {}

TEST(MsgpackTest, IntegersAtTheirWidth) {
  auto bytes = Msg.Marshal(Value(EveryKind()));
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(Hex(*bytes), kEveryKindHex);
  auto indented = Msg.MarshalIndent(Value(EveryKind()), "x", "  ");
  ASSERT_TRUE(indented.ok());
  EXPECT_EQ(*indented, *bytes);
}

TEST(MsgpackTest, DecodingKeepsKinds) {
  Value v;
  ASSERT_FALSE(Msg.Unmarshal(FromHex(kEveryKindHex), v));
  // Every kind comes back as written, except the array, which was bin.
  Map expected = EveryKind();
  expected["m"] = Value(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(v, Value(expected));
  const Map& m = *v.AsMap();
  EXPECT_TRUE(m.at("b").Is<int16_t>());
  EXPECT_TRUE(m.at("f").Is<uint16_t>());
  EXPECT_TRUE(m.at("i").Is<float>());
}

TEST(MsgpackTest, DecodesOtherForms) {
  Value v;
  ASSERT_FALSE(Msg.Unmarshal(FromHex("de0005"
                                     "a3737472d920"  // str8 of 32 bytes
                                     "6162636465666768696a6b6c6d6e6f707172737475767778797a3031"
                                     "32333435"
                                     "a3706f7305"                // fixint 5
                                     "a36e6567f0"                // fixint -16
                                     "a3617272dc0002cd0100d080"  // array16 [uint16, int8]
                                     "c403626b79da0001aa"),      // bin key, str16 value
                             v));
  EXPECT_EQ(v, Value(Map{{"str", Value("abcdefghijklmnopqrstuvwxyz012345")},
                         {"pos", Value(int8_t{5})},
                         {"neg", Value(int8_t{-16})},
                         {"arr", Value(List{Value(uint16_t{256}), Value(int8_t{-128})})},
                         {"bky", Value("\xaa")}}));
}

TEST(MsgpackTest, HostileInputFails) {
  std::string deep;
  for (int i = 0; i <= kMaxDocumentDepth + 1; ++i) deep += "91";
  deep += "c0";
  const char* cases[] = {
      "",              // nothing
      "dfffffffff",    // map32 claiming 4 billion entries
      "ddffffffff",    // array32 likewise
      "dbffffffff61",  // str32 longer than the data
      "c6ffffffff",    // bin32 likewise
      "81"
      "01"
      "02",      // key that is not a text
      "d40100",  // extension type
      "c1",      // never-used code
      "80"
      "00",  // bytes after the document
  };
  for (const char* hex : cases) {
    Value v;
    EXPECT_TRUE(Msg.Unmarshal(FromHex(hex), v)) << hex;
  }
  Value v;
  EXPECT_TRUE(Msg.Unmarshal(FromHex(deep), v));
  // Every cut of a valid document fails rather than reading past its end.
  Bytes whole = FromHex(kEveryKindHex);
  for (size_t n = 0; n < whole.size(); ++n) {
    EXPECT_TRUE(Msg.Unmarshal(std::span<const uint8_t>(whole.data(), n), v)) << n;
  }
}

}  // namespace
}  // namespace cobaltine
