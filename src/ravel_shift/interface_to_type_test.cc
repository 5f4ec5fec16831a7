/*
 * Checks how client values become typed values and how values are read as a double or a boolean.
 * The main table follows each input through the conversion, the 8-byte slot and the decoder of the
 * same type, so it also shows that the three steps agree. Other tables hold refused inputs, which
 * give an error and no value, and texts that do not parse, which give an error along with the
 * parser's value. One loop walks each table, so a new case is mostly a new row.
 */
#include "ravel_shift/interface_to_type.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "ravel_shift/convert.h"
#include "ravel_shift/errors.h"
#include "ravel_shift/type_codes.h"

namespace ravel_shift {
namespace {

using cross_def::Array8;
using cross_def::Bytes;
using cross_def::Value;
using cust_error::Is;

constexpr ConvertT kBE{kBigEndian};
constexpr ConvertT kLE{kLittleEndian};
constexpr double kInf = std::numeric_limits<double>::infinity();
// Compares unequal to everything, itself included, so a result that should be NaN needs
// std::isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string ToHex(std::span<const uint8_t> bytes) {
  std::string out;
  // Room for a space, two hex digits and the terminating zero.
  char buf[4];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", b);
    out += buf;
  }
  return out;
}

// What a web client sends, the value of the series type it becomes, the slot
// that value is written as and what the type's decoder reads back.
struct ClientCase {
  int code;
  Value input;
  ConvertT conv;
  // What InterfaceToType must return, before any bytes are made.
  Value typed;
  std::string slot;
  // Can differ from the typed value: a BOOL made from true is the double 1.0 but reads back as
  // true, and a CHAR of 65 reads back as "A".
  Value decoded;
};

TEST(InterfaceToTypeTest, ClientValueToSlotAndBack) {
  // How the cut values arise: 300.7 truncates to 300, or 0x12C, and SINT keeps 0x2C, which is 44.
  // For -300.7 the word ends in FE D4, and 0xD4 is -44. 1099511627781 is 2^40 + 5, so 5 remains,
  // and the text "321" is 256 + 65, so CHAR keeps 65. For ULINT, 18446744073709549568 is 2^64 -
  // 2048, the largest double below the limit. The BOOL text "0.1" passes through single precision,
  // hence the slot ending in A0 00 00 00 and not in 9A.
  const ClientCase cases[] = {
      // Narrow types keep the low-order bits, without a range check.
      {SINT, 300.7, kBE, int8_t{44}, "00 00 00 00 00 00 00 2C", int8_t{44}},
      {SINT, -300.7, kLE, int8_t{-44}, "D4 FF FF FF FF FF FF FF", int8_t{-44}},
      {INT, "70000", kBE, int16_t{4464}, "00 00 00 00 00 00 11 70", int16_t{4464}},
      {INT, "+70000", kLE, int16_t{4464}, "70 11 00 00 00 00 00 00", int16_t{4464}},
      {DINT, -1.9, kBE, int32_t{-1}, "FF FF FF FF FF FF FF FF", int32_t{-1}},
      // Beyond int32 the 32-bit cut is taken from the 64-bit truncation.
      {SINT, 1099511627781.0, kBE, int8_t{5}, "00 00 00 00 00 00 00 05", int8_t{5}},
      {DINT, 4294967297.0, kBE, int32_t{1}, "00 00 00 00 00 00 00 01", int32_t{1}},
      {UDINT, -1.0, kBE, uint32_t{0xFFFFFFFF}, "00 00 00 00 FF FF FF FF", uint32_t{0xFFFFFFFF}},
      {UINT, int64_t{65537}, kLE, uint16_t{1}, "01 00 00 00 00 00 00 00", uint16_t{1}},
      {USINT, "-1", kBE, uint8_t{255}, "00 00 00 00 00 00 00 FF", uint8_t{255}},
      {LINT, true, kBE, int64_t{1}, "00 00 00 00 00 00 00 01", int64_t{1}},
      {LINT, -9223372036854775808.0, kBE, std::numeric_limits<int64_t>::min(),
       "80 00 00 00 00 00 00 00", std::numeric_limits<int64_t>::min()},
      {LINT, "-9223372036854775808", kLE, std::numeric_limits<int64_t>::min(),
       "00 00 00 00 00 00 00 80", std::numeric_limits<int64_t>::min()},
      // ULINT takes the upper half from doubles and the signed text as unsigned.
      {ULINT, 18446744073709549568.0, kBE, uint64_t{18446744073709549568u},
       "FF FF FF FF FF FF F8 00", uint64_t{18446744073709549568u}},
      {ULINT, 9223372036854775808.0, kBE, uint64_t{1} << 63, "80 00 00 00 00 00 00 00",
       uint64_t{1} << 63},
      {ULINT, "-1", kBE, std::numeric_limits<uint64_t>::max(), "FF FF FF FF FF FF FF FF",
       std::numeric_limits<uint64_t>::max()},
      {ULINT, std::numeric_limits<uint64_t>::max(), kLE, std::numeric_limits<uint64_t>::max(),
       "FF FF FF FF FF FF FF FF", std::numeric_limits<uint64_t>::max()},
      {ULINT, -0.5, kBE, uint64_t{0}, "00 00 00 00 00 00 00 00", uint64_t{0}},
      {CHAR, 65.9, kBE, uint8_t{65}, "00 00 00 00 00 00 00 41", "A"},
      {CHAR, "321", kLE, uint8_t{65}, "41 00 00 00 00 00 00 00", "A"},
      {BYTE, false, kBE, uint8_t{0}, "00 00 00 00 00 00 00 00", uint8_t{0}},
      {BYTE, 511.0, kBE, uint8_t{255}, "00 00 00 00 00 00 00 FF", uint8_t{255}},
      // BOOL: a number becomes the word 1 or 0, a boolean or text the bits
      // of a double; either reads back as true exactly when not all zero.
      {BOOL, 2.5, kBE, true, "00 00 00 00 00 00 00 01", true},
      {BOOL, 0.0, kBE, false, "00 00 00 00 00 00 00 00", false},
      {BOOL, kNaN, kLE, true, "01 00 00 00 00 00 00 00", true},
      {BOOL, true, kBE, 1.0, "3F F0 00 00 00 00 00 00", true},
      {BOOL, false, kBE, 0.0, "00 00 00 00 00 00 00 00", false},
      {BOOL, true, kLE, 1.0, "00 00 00 00 00 00 F0 3F", true},
      {BOOL, "0.1", kBE, static_cast<double>(0.1f), "3F B9 99 99 A0 00 00 00", true},
      {BOOL, "0", kBE, 0.0, "00 00 00 00 00 00 00 00", false},
      {REAL, 0.1, kBE, 0.1f, "3F B9 99 99 A0 00 00 00", 0.1f},
      {REAL, 1.5f, kLE, 1.5f, "00 00 00 00 00 00 F8 3F", 1.5f},
      {REAL, true, kBE, 1.0, "3F F0 00 00 00 00 00 00", 1.0f},
      {REAL, false, kBE, 0.0f, "00 00 00 00 00 00 00 00", 0.0f},
      {REAL, "-2.5e1", kBE, -25.0f, "C0 39 00 00 00 00 00 00", -25.0f},
      {LREAL, "0.1", kBE, 0.1, "3F B9 99 99 99 99 99 9A", 0.1},
      {LREAL, int64_t{-3}, kLE, -3.0, "00 00 00 00 00 00 08 C0", -3.0},
      {LREAL, true, kBE, 1.0, "3F F0 00 00 00 00 00 00", 1.0},
  };
  for (const ClientCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "type " << c.code << " order " << int{c.conv.Order} << " slot " << c.slot);
    const auto typed = InterfaceToType(c.code, c.input);
    // Stops at an error, because the value that comes with one is not meant to be written.
    ASSERT_FALSE(typed.err) << typed.err.Text();
    EXPECT_TRUE(typed.value == c.typed);

    Array8 slot;
    // A non-zero pattern, so that a byte left unwritten is noticed.
    slot.fill(0xAA);
    ASSERT_FALSE(c.conv.ValToBinaryAs(typed.value, slot));
    EXPECT_EQ(ToHex(slot), c.slot);
    // Reads from the slot itself. That works for each row because the table has no text types,
    // whose values may be longer than 8 bytes.
    EXPECT_TRUE(c.conv.GetConverter(c.code)(slot) == c.decoded);
  }
}

TEST(InterfaceToTypeTest, Refusals) {
  // The numeric rows sit at the edges of the ranges. 2^63 is the first double too large for LINT,
  // and -9223372036854777856 is the next double below -2^63, 2048 further down. 1e19 lies between
  // 2^63 and 2^64, so UDINT refuses it although it is within the range of ULINT.
  struct Case {
    int64_t code;
    Value input;
    const cust_error::ErrorEntry* err;
  } cases[] = {
      {TIME, 5.0, &IncorrectParamValueType},
      {LTIME, "5", &IncorrectParamValueType},
      {WCHAR, true, &IncorrectParamValueType},
      {29, 1.0, &IncorrectParamValueType},
      {-1, 1.0, &IncorrectParamValueType},
      {DINT, Value(), &IncorrectParamValueType},
      {USINT, Bytes{1}, &IncorrectParamValueType},
      {CHAR, Array8{}, &IncorrectParamValueType},
      {BOOL, Value(), &IncorrectParamValueType},
      {REAL, Value(), &IncorrectParamValueType},
      {LREAL, cross_def::Map{}, &IncorrectParamValueType},
      {LINT, Value(), &IncorrectValue},
      {LINT, Bytes{}, &IncorrectValue},
      // Numbers an integer type cannot be made from.
      {LINT, 9223372036854775808.0, &IncorrectValue},
      {LINT, -9223372036854777856.0, &IncorrectValue},
      {ULINT, 18446744073709551616.0, &IncorrectValue},
      {ULINT, -1.0, &IncorrectValue},
      {ULINT, int64_t{-1}, &IncorrectValue},
      {INT, std::numeric_limits<uint64_t>::max(), &IncorrectValue},
      {UDINT, 1e19, &IncorrectValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.code);
    const auto r = InterfaceToType(c.code, c.input);
    EXPECT_TRUE(r.err == *c.err) << r.err.Text();
    // A refusal carries nothing, unlike a failed parse, which still returns a value.
    EXPECT_TRUE(r.value.IsNothing());
  }
  EXPECT_EQ(InterfaceToType(TIME, 5.0).err.Text(), "incorrect value type");
  EXPECT_EQ(InterfaceToType(LINT, Value()).err.Text(), "incorrect value");
}

TEST(InterfaceToTypeTest, NonFiniteAndHugeDoublesIntoEveryIntegerType) {
  // These are the codes that take the integer path, so a new integer type belongs in this list
  // too.
  for (int code : {SINT, INT, DINT, LINT, USINT, UINT, UDINT, ULINT, CHAR, BYTE}) {
    // NaN is tried with both signs, and 1e300 is finite but far outside 64 bits. A conversion that
    // cast before checking would be undefined for these inputs.
    for (double d : {kNaN, -kNaN, kInf, -kInf, 1e300, -1e300}) {
      SCOPED_TRACE(testing::Message() << "type " << code << " value " << d);
      const auto r = InterfaceToType(code, d);
      EXPECT_TRUE(r.err == IncorrectValue) << r.err.Text();
    }
    // Float inputs take the same road as doubles.
    EXPECT_TRUE(InterfaceToType(code, std::numeric_limits<float>::infinity()).err ==
                IncorrectValue);
  }
}

TEST(InterfaceToTypeTest, TextThatDoesNotParse) {
  // "7e3" is a number but not a decimal integer, so INT rejects its syntax. "-9223372036854775809"
  // is one below the int64 range; the parser stops at the lowest int64, whose low byte is 0, and
  // so SINT gets 0. "1e39" would fit a double but exceeds single precision, which is how REAL
  // parses.
  struct Case {
    int code;
    const char* text;
    const cust_error::ErrorEntry* cause;
    Value value;  // what the parser gave, cut to the type
  } cases[] = {
      {INT, "7e3", &ErrSyntax, int16_t{0}},
      {DINT, "", &ErrSyntax, int32_t{0}},
      {BYTE, "0x41", &ErrSyntax, uint8_t{0}},
      {LINT, "9223372036854775808", &ErrRange, std::numeric_limits<int64_t>::max()},
      {SINT, "-9223372036854775809", &ErrRange, int8_t{0}},
      {LREAL, "1e400", &ErrRange, kInf},
      {LREAL, "one", &ErrSyntax, 0.0},
      {REAL, "1e39", &ErrRange, std::numeric_limits<float>::infinity()},
      {BOOL, "yes", &ErrSyntax, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.code << " text " << c.text);
    const auto r = InterfaceToType(c.code, c.text);
    // Tested with Is and not with ==, as the parser's error has its own text naming the input and
    // holds this entry as its cause.
    EXPECT_TRUE(Is(r.err, *c.cause)) << r.err.Text();
    EXPECT_TRUE(r.value == c.value);
  }
  EXPECT_EQ(InterfaceToType(INT, "7e3").err.Text(), "invalid syntax: \"7e3\"");
}

TEST(InterfaceToTypeTest, BlobAndAnyTypesTakeValuesUnchanged) {
  // Includes nothing, a byte list and a map, which the numeric types refuse.
  const Value values[] = {12.0, "text", Bytes{1, 2}, Value(), true, cross_def::Map{{"k", 1.0}}};
  for (int code : {STRING, WSTRING, SANY, BANY}) {
    for (const Value& v : values) {
      const auto r = InterfaceToType(code, v);
      EXPECT_FALSE(r.err);
      EXPECT_TRUE(r.value == v) << code;
    }
  }
}

TEST(GetFloatTest, Table) {
  // The largest uint64, 2^64 - 1, has no exact double and rounds up to 2^64, so that is the
  // expected result.
  struct Case {
    Value input;
    double want;
    // Separates the two ways to get 0: the text "x" gives it with an error, nothing and byte lists
    // without one.
    bool fails;
  } cases[] = {
      {int8_t{-3}, -3, false},
      {uint8_t{255}, 255, false},
      {int64_t{-1} << 40, -1099511627776.0, false},
      {std::numeric_limits<uint64_t>::max(), 18446744073709551616.0, false},
      {1.5f, 1.5, false},
      {-0.25, -0.25, false},
      {true, 1, false},
      {false, 0, false},
      {"2.5e2", 250, false},
      {"-inf", -kInf, false},
      {"x", 0, true},
      {Value(), 0, false},
      {Bytes{1, 2, 3}, 0, false},
      {Array8{1}, 0, false},
  };
  for (const Case& c : cases) {
    const auto r = GetFloat(c.input);
    EXPECT_EQ(static_cast<bool>(r.err), c.fails) << c.want;
    // Exact comparison works here, as infinity equals itself.
    EXPECT_EQ(r.value, c.want);
  }
  // Kept out of the table because a comparison with NaN would fail even for a correct result.
  EXPECT_TRUE(std::isnan(GetFloat("NaN").value));
}

TEST(GetBoolTest, Table) {
  // 2^63 as uint64 would become 0 if cut to 32 bits, so that row shows that the whole word counts.
  // "True" is accepted but "TRUE " is not, as the trailing space is not stripped.
  struct Case {
    Value input;
    bool want;
    bool fails;
  } cases[] = {
      {int16_t{0}, false, false},
      {int32_t{-1}, true, false},
      {uint8_t{0}, false, false},
      {uint64_t{1} << 63, true, false},
      {0.0, false, false},
      {-0.0, false, false},
      {kNaN, true, false},
      {0.5f, true, false},
      {true, true, false},
      {"True", true, false},
      {"t", true, false},
      {"F", false, false},
      {"0", false, false},
      {"yes", false, true},
      {"TRUE ", false, true},
      {Value(), false, false},
      {cross_def::Map{}, false, false},
  };
  for (const Case& c : cases) {
    const auto r = GetBool(c.input);
    EXPECT_EQ(static_cast<bool>(r.err), c.fails);
    EXPECT_EQ(r.value, c.want);
  }
  // The table only checks that there is an error; this checks which one.
  EXPECT_TRUE(Is(GetBool("yes").err, ErrSyntax));
}

}  // namespace
}  // namespace ravel_shift
