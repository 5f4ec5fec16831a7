/*
 * Checks a tagged wire format in both directions against hand-written hex, where each value is an
 * eight-byte big-endian tag followed by its body. A writer from NewFlow is filled through AddAny
 * or AddMap and its payload compared with a fixture; a reader from NewReader decodes fixture bytes
 * through GetAny or GetMap. The failure tests pin two rules: a refused write adds no bytes, and a
 * failed read leaves the offset at 0.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "brisklet/brisklet.h"
#include "brisklet/test_hex.h"

namespace brisklet {
namespace {

using cross_def::Array8;
using cross_def::Bytes;
using cross_def::List;
using cross_def::Map;
using cross_def::MapPtr;
using cross_def::Nothing;
using cross_def::Value;
using testing::Hex;
using testing::HexOf;
using testing::Unhex;

// The payload of a writer (the bytes after the packet header).
std::string PayloadHex(BriskletT& w) {
  auto pack = w.GetPack();
  // The marker is not hex, so a writer that yields no packet fails the comparison readably instead
  // of dereferencing an empty optional.
  if (!pack) return "<refused>";
  return Hex(pack->subspan(kHeaderSize));
}

// The tag is pasted as one decimal digit after a literal 0, so it must lie in 0 to 9; TagHex(5)
// gives seven 00 bytes and then 05.
std::string TagHex(int tag) { return "00 00 00 00 00 00 00 0" + std::to_string(tag) + " "; }

TEST(TaggedValueTest, GoldenBytesAndReadBack) {
  // The written and read values differ in two rows: 0.5f comes back as a double, and a null MapPtr
  // comes back as an empty map.
  struct Case {
    Value written;
    std::string hex;
    Value read;  // what GetAny gives back
  } cases[] = {
      {Value(std::string("ab")), TagHex(0) + "00 00 00 02 " + HexOf("ab"), Value("ab")},
      {Value(std::string()), TagHex(0) + "00 00 00 00", Value("")},
      {Value(int64_t{-1}), TagHex(1) + "ff ff ff ff ff ff ff ff", Value(int64_t{-1})},
      {Value(1.5), TagHex(2) + "3f f8 00 00 00 00 00 00", Value(1.5)},
      {Value(0.5f), TagHex(2) + "3f e0 00 00 00 00 00 00", Value(0.5)},  // widened
      {Value(true), TagHex(3) + "01", Value(true)},
      {Value(false), TagHex(3) + "00", Value(false)},
      {Value(uint8_t{0x7F}), TagHex(4) + "7f", Value(uint8_t{0x7F})},
      {Value(Map{{"k", Value(int64_t{2})}}),
       TagHex(5) + "00 00 00 00 00 00 00 01  00 00 00 01 6b " + TagHex(1) +
           "00 00 00 00 00 00 00 02",
       Value(Map{{"k", Value(int64_t{2})}})},
      {Value(Map{}), TagHex(5) + "00 00 00 00 00 00 00 00", Value(Map{})},
      {Value(MapPtr()), TagHex(5) + "00 00 00 00 00 00 00 00", Value(Map{})},
      {Value(Bytes{1, 2}), TagHex(6) + "00 00 00 00 00 00 00 02  01 02", Value(Bytes{1, 2})},
      {Value(Bytes{}), TagHex(6) + "00 00 00 00 00 00 00 00", Value(Bytes{})},
  };
  for (const auto& c : cases) {
    BriskletT w = NewFlow(0, -1);
    ASSERT_FALSE(w.AddAny(c.written)) << c.hex;
    // Going through Unhex and Hex brings the fixture to the single-blank spacing of PayloadHex;
    // its doubled blanks would not match otherwise.
    EXPECT_EQ(PayloadHex(w), Hex(Unhex(c.hex)));

    const std::vector<uint8_t> in = Unhex(c.hex);
    BriskletT r = NewReader(in);
    std::optional<Value> got = r.GetAny();
    ASSERT_TRUE(got) << c.hex;
    EXPECT_TRUE(*got == c.read) << c.hex;
    EXPECT_EQ(r.Remaining(), 0u) << c.hex;
  }
}

TEST(TaggedValueTest, ReaderTakesAnyNonZeroBoolByte) {
  const std::vector<uint8_t> in = Unhex(TagHex(3) + "02");
  BriskletT r = NewReader(in);
  EXPECT_TRUE(r.GetAny() == Value(true));
}

TEST(TaggedValueTest, AddAnyRefusesOtherKindsWritingNothing) {
  const Value refused[] = {
      Value(int32_t{5}),  Value(int16_t{1}),
      Value(int8_t{1}),   Value(uint16_t{1}),
      Value(uint32_t{1}), Value(uint64_t{1}),
      Value(Array8{}),    Value(List{Value(1.0)}),
      Value(Nothing{}),   Value(Map{{"x", Value(int32_t{1})}}),  // a map holding a refused value
  };
  for (const auto& v : refused) {
    BriskletT w = NewFlow(0, -1);
    // The marker byte shows that a refusal also leaves earlier output alone: the payload must
    // still be exactly ee. For the map row, the map's tag and count must not go out before its
    // values are checked.
    w.AddByte(0xEE);
    cust_error::Error err = w.AddAny(v);
    EXPECT_TRUE(cust_error::Is(err, InvalidType)) << v.index();
    EXPECT_EQ(err.Text(), "invalid type");
    EXPECT_EQ(PayloadHex(w), "ee") << v.index();
  }
}

// AddMap used to write the key of an unsupported entry without tag or value,
// so every reader lost its place in the stream.
TEST(TaggedValueTest, AddMapChecksTheWholeMapFirst) {
  // The first two maps hold a good entry beside the bad one, which a writer checking as it goes
  // could already have emitted. In the second, the unsupported List sits one map deeper, so the
  // check has to recurse.
  const Map bad_maps[] = {
      {{"a", Value(int64_t{1})}, {"b", Value(int32_t{5})}},
      {{"a", Value(int64_t{1})}, {"z", Value(Map{{"deep", Value(List{})}})}},
      {{"n", Value()}},
  };
  for (const auto& m : bad_maps) {
    BriskletT w = NewFlow(0, -1);
    w.AddByte(0xEE);
    EXPECT_TRUE(cust_error::Is(w.AddMap(m), InvalidType));
    EXPECT_EQ(PayloadHex(w), "ee");
  }
}

// AddMap writes no leading tag, while AddAny puts tag 5 before the same body: an eight-byte count,
// then per entry a four-byte key length, the key, an eight-byte tag and the value.
TEST(TaggedValueTest, MapGoldenBytes) {
  BriskletT w = NewFlow(0, -1);
  ASSERT_FALSE(w.AddMap({{"name", Value("x")}}));
  EXPECT_EQ(PayloadHex(w), Hex(Unhex("00 00 00 00 00 00 00 01  00 00 00 04 " + HexOf("name") +
                                     TagHex(0) + "00 00 00 01 78")));
}

TEST(TaggedValueTest, MapWithEveryTaggedTypeRoundTrips) {
  const Map inner{{"i", Value(int64_t{-7})}, {"t", Value("inner")}};
  const Map written{
      {"text", Value("Версия")},     {"empty", Value("")},    {"int", Value(int64_t{INT64_MIN})},
      {"double", Value(-2.25)},      {"float", Value(0.25f)}, {"bool", Value(true)},
      {"byte", Value(uint8_t{200})}, {"map", Value(inner)},   {"bytes", Value(Bytes{0, 1, 255})},
  };
  Map expected = written;
  // Floats travel as doubles, so the expected entry must be one too. 0.25 is exact in both widths,
  // so equality holds after widening.
  expected["float"] = Value(0.25);

  BriskletT w = NewFlow(0, -1);
  ASSERT_FALSE(w.AddMap(written));
  auto pack = w.GetPack();
  ASSERT_TRUE(pack);
  BriskletT r = NewReader(pack->subspan(kHeaderSize));
  std::optional<Map> got = r.GetMap();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == expected);
  EXPECT_EQ(r.Remaining(), 0u);
}

// An unknown tag drops its entry without failing the map. Reading resumes right after the tag's
// eight bytes: with count 2, key a with tag 9, then key b with tag 4 and byte 05, gives {b: 5}.
// The dropped entry still uses up one of the count. A known tag with a truncated body fails the
// whole map.
TEST(TaggedValueTest, GetMapCases) {
  const std::string key_a = "00 00 00 01 61 ";
  const std::string key_b = "00 00 00 01 62 ";
  const std::string count1 = "00 00 00 00 00 00 00 01 ";
  const std::string count2 = "00 00 00 00 00 00 00 02 ";
  struct Case {
    const char* name;
    std::string hex;
    bool ok;
    Map want;
  } cases[] = {
      {"unknown tag drops the entry", count1 + key_a + TagHex(9), true, {}},
      {"next bytes after an unknown tag are the next key",
       count2 + key_a + TagHex(9) + key_b + TagHex(4) + "05",
       true,
       {{"b", Value(uint8_t{5})}}},
      {"negative tag is unknown", count1 + key_a + "ff ff ff ff ff ff ff ff", true, {}},
      {"text cut short fails the map", count2 + key_a + TagHex(0) + "00 00 00 05 41", false, {}},
      {"missing tag fails", count1 + key_a + "00 00 00", false, {}},
      {"missing key fails", count1 + "00 00 00 00 00 00 00 00 00 00 00", false, {}},
      {"count 0", "00 00 00 00 00 00 00 00", true, {}},
      {"negative count is empty", "ff ff ff ff ff ff ff ff", true, {}},
      {"missing count fails", "00 00 00", false, {}},
      {"later key replaces earlier",
       count2 + key_a + TagHex(1) + "00 00 00 00 00 00 00 01 " + key_a + TagHex(3) + "01",
       true,
       {{"a", Value(true)}}},
      {"nested map",
       count1 + key_a + TagHex(5) + count1 + key_b + TagHex(3) + "00",
       true,
       {{"a", Value(Map{{"b", Value(false)}})}}},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> in = Unhex(c.hex);
    BriskletT r = NewReader(in);
    std::optional<Map> got = r.GetMap();
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (got) {
      EXPECT_TRUE(*got == c.want) << c.name;
      EXPECT_EQ(r.Remaining(), 0u) << c.name;
    } else {
      // The count and a key may already have been consumed when the failure shows, yet the reader
      // must be back at its start.
      EXPECT_EQ(r.Offset(), 0u) << c.name;
    }
  }
}

// An unknown tag fails here, while GetMap only drops the entry. Likewise a bytes length of -1 is
// refused, whereas a map count of -1 reads as empty.
TEST(TaggedValueTest, GetAnyFailures) {
  const char* cases[] = {
      "00 00 00 00 00 00 00 09 00",                          // unknown tag
      "ff ff ff ff ff ff ff ff",                             // negative tag
      "00 00 00 00 00 00 00 06 ff ff ff ff ff ff ff ff",     // bytes length -1
      "00 00 00 00 00 00 00 06 00 00 00 00 00 00 00 03 01",  // bytes cut short
      "00 00 00 00 00 00 00 01 00 00",                       // int cut short
      "00 00 00 00 00 00 00 03",                             // bool missing
      "00 00 00 00 00 00 00",                                // tag cut short
  };
  for (const char* hex : cases) {
    const std::vector<uint8_t> in = Unhex(hex);
    BriskletT r = NewReader(in);
    EXPECT_FALSE(r.GetAny().has_value()) << hex;
    EXPECT_EQ(r.Offset(), 0u) << hex;
  }
}

}  // namespace
}  // namespace brisklet
