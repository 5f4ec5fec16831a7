/*
 * Checks the converter between typed values and their bytes in both byte orders. A shared table
 * drives values through their byte form, their 8-byte slot and the decoder of their type, while
 * smaller tests cover wide and short words, codes without a decoder, refused values and the
 * one-type helpers. Expected bytes are written as hex text, which Hex parses into input and ToHex
 * prints for comparison, so a failed check shows readable bytes. The tests share only constants
 * and that table, so they may run in any order.
 */
#include "ravel_shift/convert.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "ravel_shift/errors.h"
#include "ravel_shift/type_codes.h"

namespace ravel_shift {
namespace {

using cross_def::Array8;
using cross_def::Bytes;
using cross_def::Value;

// The format skips white space, reads at most two hex digits and reports through %n how many
// characters that took, which moves the pointer to the next byte. The loop ends at the end of the
// text or at the first thing that is not hex, so an empty text gives no bytes.
Bytes Hex(const std::string& text) {
  Bytes out;
  unsigned int byte = 0;
  int used = 0;
  for (const char* p = text.c_str(); std::sscanf(p, " %2x%n", &byte, &used) == 1; p += used) {
    out.push_back(static_cast<uint8_t>(byte));
  }
  return out;
}

std::string ToHex(std::span<const uint8_t> bytes) {
  std::string out;
  // Holds exactly the longest piece: a space, two digits and the terminating zero. The space is
  // left out while the result is still empty, so there is none in front.
  char buf[4];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", b);
    out += buf;
  }
  return out;
}

constexpr ConvertT kBE{kBigEndian};
constexpr ConvertT kLE{kLittleEndian};

// A typed value, its bytes in the given order, and what the type's decoder
// reads back from them.
struct RoundTrip {
  int code;
  Value value;
  ConvertT conv;
  // The full output of ValToBinary: 8 bytes for numbers and booleans, the text's own length for
  // texts.
  std::string bytes;
  // Differs from the input in kind for some types: the CHAR code 65 reads back as the text "A",
  // and a byte list written as WSTRING reads back as a text.
  Value decoded;
};

const std::vector<RoundTrip>& RoundTrips() {
  // Built on the first call and shared afterwards. The REAL rows show that a single float is
  // stored widened: 1.5f is written as the eight bytes of the double 1.5, 3F F8 and six zeros.
  static const std::vector<RoundTrip> cases = {
      {BOOL, true, kBE, "00 00 00 00 00 00 00 01", true},
      {BOOL, false, kLE, "00 00 00 00 00 00 00 00", false},
      {SINT, int8_t{-1}, kBE, "FF FF FF FF FF FF FF FF", int8_t{-1}},
      {SINT, int8_t{-128}, kLE, "80 FF FF FF FF FF FF FF", int8_t{-128}},
      {INT, int16_t{-2}, kLE, "FE FF FF FF FF FF FF FF", int16_t{-2}},
      {INT, int16_t{0x1234}, kBE, "00 00 00 00 00 00 12 34", int16_t{0x1234}},
      {DINT, int32_t{0x12345678}, kBE, "00 00 00 00 12 34 56 78", int32_t{0x12345678}},
      {DINT, int32_t{-2}, kLE, "FE FF FF FF FF FF FF FF", int32_t{-2}},
      {LINT, std::numeric_limits<int64_t>::min(), kBE, "80 00 00 00 00 00 00 00",
       std::numeric_limits<int64_t>::min()},
      {LINT, int64_t{0x0102030405060708}, kLE, "08 07 06 05 04 03 02 01",
       int64_t{0x0102030405060708}},
      {USINT, uint8_t{255}, kBE, "00 00 00 00 00 00 00 FF", uint8_t{255}},
      {USINT, uint8_t{255}, kLE, "FF 00 00 00 00 00 00 00", uint8_t{255}},
      {UINT, uint16_t{0xBEEF}, kLE, "EF BE 00 00 00 00 00 00", uint16_t{0xBEEF}},
      {UINT, uint16_t{0xBEEF}, kBE, "00 00 00 00 00 00 BE EF", uint16_t{0xBEEF}},
      {UDINT, uint32_t{0xFFFFFFFF}, kBE, "00 00 00 00 FF FF FF FF", uint32_t{0xFFFFFFFF}},
      {UDINT, uint32_t{0x80000000}, kLE, "00 00 00 80 00 00 00 00", uint32_t{0x80000000}},
      {ULINT, std::numeric_limits<uint64_t>::max(), kLE, "FF FF FF FF FF FF FF FF",
       std::numeric_limits<uint64_t>::max()},
      {ULINT, uint64_t{1} << 63, kBE, "80 00 00 00 00 00 00 00", uint64_t{1} << 63},
      {REAL, 1.5f, kBE, "3F F8 00 00 00 00 00 00", 1.5f},
      {REAL, 1.5f, kLE, "00 00 00 00 00 00 F8 3F", 1.5f},
      {LREAL, -2.25, kBE, "C0 02 00 00 00 00 00 00", -2.25},
      {LREAL, -2.25, kLE, "00 00 00 00 00 00 02 C0", -2.25},
      {STRING, "abc", kBE, "61 62 63", "abc"},
      {STRING, "0123456789", kLE, "30 31 32 33 34 35 36 37 38 39", "0123456789"},
      {WSTRING, "h\xC3\xA9", kBE, "68 C3 A9", "h\xC3\xA9"},
      {WSTRING, Bytes{0, 1}, kLE, "00 01", std::string("\0\1", 2)},
      // A character's code sits in the low-order byte of the word, which is
      // the last byte of a big-endian slot.
      {CHAR, uint8_t{'A'}, kBE, "00 00 00 00 00 00 00 41", "A"},
      {CHAR, uint8_t{'A'}, kLE, "41 00 00 00 00 00 00 00", "A"},
      {BYTE, uint8_t{0x7F}, kBE, "00 00 00 00 00 00 00 7F", uint8_t{0x7F}},
      {BYTE, uint8_t{0x80}, kLE, "80 00 00 00 00 00 00 00", uint8_t{0x80}},
  };
  return cases;
}

TEST(ConvertTest, RoundTripThroughBytesAndSlot) {
  for (const RoundTrip& c : RoundTrips()) {
    SCOPED_TRACE(testing::Message()
                 << "type " << c.code << " order " << int{c.conv.Order} << " bytes " << c.bytes);
    const Bytes want = Hex(c.bytes);

    auto bytes = c.conv.ValToBinary(c.value);
    ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
    EXPECT_EQ(ToHex(*bytes), ToHex(want));

    // The slot takes at most 8 bytes; whatever it held before is gone.
    Array8 slot;
    // Filled with a non-zero pattern so that a byte the call fails to write shows up in the
    // comparison.
    slot.fill(0xAA);
    // An error tests true when it is set, so false means the write succeeded.
    ASSERT_FALSE(c.conv.ValToBinaryAs(c.value, slot));
    Bytes want_slot(8, 0);
    // The expected slot is the byte form cut or padded: "abc" becomes 61 62 63 and five zeros, and
    // the ten bytes of "0123456789" stop after 37.
    std::copy_n(want.begin(), std::min<size_t>(want.size(), 8), want_slot.begin());
    EXPECT_EQ(ToHex(slot), ToHex(want_slot));

    const DecoderT decode = c.conv.GetConverter(c.code);
    ASSERT_TRUE(decode);
    // Decodes the full byte form and not the slot, since a text of ten bytes would come back from
    // the slot with only eight.
    EXPECT_TRUE(decode(*bytes) == c.decoded);
  }
}

TEST(ConvertTest, DecodersTakeLowOrderBitsOfTheWord) {
  // One word serves the whole table because its 8-, 16- and 32-bit cuts all differ. The low 16
  // bits, 0x812C, are 33068 unsigned and 33068 - 65536 = -32468 as INT.
  const Bytes word = Hex("00 00 00 01 00 01 81 2C");  // 0x000000010001812C
  struct Case {
    int code;
    Value want;
  } cases[] = {
      {SINT, int8_t{0x2C}},
      {INT, int16_t{-32468}},
      {DINT, int32_t{0x0001812C}},
      {USINT, uint8_t{0x2C}},
      {UINT, uint16_t{0x812C}},
      {UDINT, uint32_t{0x0001812C}},
      {BYTE, uint8_t{0x2C}},
      {CHAR, ","},
      {BOOL, true},
      {LINT, int64_t{0x10001812C}},
      {ULINT, uint64_t{0x10001812C}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_TRUE(kBE.GetConverter(c.code)(word) == c.want);
  }
  // A BOOL written from a client's boolean holds the bits of a double.
  EXPECT_TRUE(kBE.GetConverter(BOOL)(Hex("3F F0 00 00 00 00 00 00")) == Value(true));
  // The low-order byte of this word is zero, so the result is true only if the decoder looks at
  // more than that byte.
  EXPECT_TRUE(kLE.GetConverter(BOOL)(Hex("00 00 00 00 00 00 F0 3F")) == Value(true));
  // REAL reads a double and rounds it to single precision.
  EXPECT_TRUE(kBE.GetConverter(REAL)(kBE.Float64ToBinSlice(0.1)) == Value(0.1f));
}

TEST(ConvertTest, ShortInputReadsAsZeroTail) {
  // Callers pass whole slots; anything shorter must not be read past its end.
  EXPECT_TRUE(kBE.GetConverter(LINT)(Hex("00 00 00 01")) == Value(int64_t{1} << 32));
  // In little-endian order the first byte is the lowest, so a lone 01 is 1. In the big-endian case
  // above, the four given bytes are the upper half of the word, hence 2^32.
  EXPECT_TRUE(kLE.GetConverter(LINT)(Hex("01")) == Value(int64_t{1}));
  EXPECT_TRUE(kBE.GetConverter(BOOL)(Bytes{}) == Value(false));
  // A text has no word, so empty input stays an empty text and is not padded to eight zero bytes.
  EXPECT_TRUE(kBE.GetConverter(STRING)(Bytes{}) == Value(std::string()));
}

TEST(ConvertTest, TypesWithoutDecoder) {
  for (int64_t code : {11, 12, 13, 14, 15, 16, 17, 18, 22, 24, 25, 26, 27, 28}) {
    EXPECT_FALSE(kBE.GetConverter(code)) << code;
  }
  // 256 and 2^40 have a zero low byte, so a lookup that cut the code to 8 bits would take them for
  // code 0, which does have a decoder.
  for (int64_t code : {int64_t{-1}, int64_t{29}, int64_t{256}, int64_t{1} << 40}) {
    EXPECT_FALSE(kLE.GetConverter(code)) << code;
  }
  // With the first list this covers each code from 0 to 28 once, so a type that gains or loses its
  // decoder must move between the lists.
  for (int64_t code : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 19, 20, 21, 23}) {
    EXPECT_TRUE(kBE.GetConverter(code)) << code;
  }
}

TEST(ConvertTest, ValToBinaryOfRawAndRefusedValues) {
  // An 8-byte array already is slot content, so the byte order must not be applied to it and both
  // converters give the same bytes.
  const Array8 raw{1, 2, 3, 4, 5, 6, 7, 8};
  for (const ConvertT& conv : {kBE, kLE}) {
    auto bytes = conv.ValToBinary(raw);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(ToHex(*bytes), "01 02 03 04 05 06 07 08");
  }
  for (const Value& v : {Value(), Value(cross_def::Map{{"a", 1.0}}), Value(cross_def::List{})}) {
    auto bytes = kBE.ValToBinary(v);
    ASSERT_FALSE(bytes.ok());
    EXPECT_TRUE(bytes.error() == InvalidType);
    EXPECT_EQ(bytes.error().Text(), "invalid type");
  }
}

TEST(ConvertTest, ValToBinaryAsSlotContents) {
  // Texts and byte lists start at the first byte of the slot, whatever the byte order; only
  // numbers and booleans are placed by it.
  struct Case {
    const char* name;
    Value value;
    std::string slot;
  } cases[] = {
      {"short text", "abc", "61 62 63 00 00 00 00 00"},
      {"empty text", "", "00 00 00 00 00 00 00 00"},
      {"short byte list", Bytes{0xFE, 0xFF}, "FE FF 00 00 00 00 00 00"},
      {"long text is cut", "0123456789", "30 31 32 33 34 35 36 37"},
      {"raw slot", Array8{9, 8, 7, 6, 5, 4, 3, 2}, "09 08 07 06 05 04 03 02"},
  };
  for (const Case& c : cases) {
    Array8 slot;
    slot.fill(0xEE);  // left over from an earlier value
    ASSERT_FALSE(kBE.ValToBinaryAs(c.value, slot)) << c.name;
    EXPECT_EQ(ToHex(slot), c.slot) << c.name;
  }
}

TEST(ConvertTest, ValToBinaryAsRefusalLeavesSlotUnchanged) {
  for (const Value& v : {Value(), Value(cross_def::Map{}), Value(cross_def::List{1.0})}) {
    // Eight distinct non-zero bytes reveal both a slot cleared before the refusal and one written
    // in part.
    Array8 slot{1, 2, 3, 4, 5, 6, 7, 8};
    const cust_error::Error err = kLE.ValToBinaryAs(v, slot);
    EXPECT_TRUE(err == UnknownConvert);
    EXPECT_EQ(err.Text(), "unknown convert");
    EXPECT_EQ(ToHex(slot), "01 02 03 04 05 06 07 08");
  }
}

TEST(ConvertTest, SliceHelpersMatchValToBinary) {
  for (const ConvertT& conv : {kBE, kLE}) {
    EXPECT_EQ(ToHex(conv.Bool8ToBinSlice(true)), ToHex(*conv.ValToBinary(true)));
    EXPECT_EQ(ToHex(conv.Bool8ToBinSlice(false)), ToHex(*conv.ValToBinary(false)));
    EXPECT_EQ(ToHex(conv.Float64ToBinSlice(-0.5)), ToHex(*conv.ValToBinary(-0.5)));
    EXPECT_EQ(ToHex(conv.Float32ToBinSlice(1.5f)), ToHex(*conv.ValToBinary(1.5f)));
  }
  // Fixed bytes back up the comparisons above, which would also pass if both ways of converting
  // were wrong alike.
  EXPECT_EQ(ToHex(kBE.Float32ToBinSlice(1.5f)), "3F F8 00 00 00 00 00 00");
  EXPECT_EQ(ToHex(kLE.Bool8ToBinSlice(true)), "01 00 00 00 00 00 00 00");
}

TEST(ConvertTest, UnknownOrderReadsAsBigEndian) {
  // The enum has uint8_t as its underlying type, so 7 is a valid value of it. Writing and reading
  // are both checked, as they must agree on the fallback.
  const ConvertT odd{static_cast<ByteOrder>(7)};
  EXPECT_EQ(ToHex(*odd.ValToBinary(int32_t{1})), "00 00 00 00 00 00 00 01");
  EXPECT_TRUE(odd.GetConverter(DINT)(Hex("00 00 00 00 00 00 00 01")) == Value(int32_t{1}));
}

}  // namespace
}  // namespace ravel_shift
