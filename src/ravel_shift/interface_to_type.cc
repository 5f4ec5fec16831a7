/*
 * Turns a client value into a value of a given type code, and reads values as a double or a
 * boolean. Classify sorts the value by kind into a small record, and the conversions then branch
 * on that kind. Integer targets share one path through a 64-bit word: a number is range-checked
 * into it, a boolean gives 1 or 0, a text is parsed, and the low-order bits are then cut to the
 * type. No state is kept between calls, but the record points into a text value and must not
 * outlive it.
 */
#include "ravel_shift/interface_to_type.h"

#include <limits>
#include <string>

#include "ravel_shift/errors.h"
#include "ravel_shift/type_codes.h"
#include "ravel_shift/value_index.h"

namespace ravel_shift {

namespace {

using cross_def::Value;
using cust_error::Error;

// A client value sorted by what the conversions care about.
struct Input {
  // kOther is the starting kind, so a value that Classify has no case for ends up refused or read
  // as zero by the callers. Only the member that belongs to the kind is set.
  enum Kind { kFloat, kSigned, kUnsigned, kBool, kText, kOther } kind = kOther;
  double f = 0;
  int64_t i = 0;
  uint64_t u = 0;
  bool b = false;
  // Borrowed from the classified value, not a copy.
  const std::string* text = nullptr;
};

Input Classify(const Value& v) {
  using internal::kIndex;
  Input in;
  const auto as_signed = [&in](int64_t x) {
    in.kind = Input::kSigned;
    in.i = x;
  };
  const auto as_unsigned = [&in](uint64_t x) {
    in.kind = Input::kUnsigned;
    in.u = x;
  };
  // The case has already matched the held type, so the pointer from If is dereferenced without a
  // test. Widening keeps the number: int8_t -1 becomes int64_t -1, and a float is exact as a
  // double.
  switch (v.index()) {
    case kIndex<bool>:
      in.kind = Input::kBool;
      in.b = *v.If<bool>();
      break;
    case kIndex<int8_t>:
      as_signed(*v.If<int8_t>());
      break;
    case kIndex<int16_t>:
      as_signed(*v.If<int16_t>());
      break;
    case kIndex<int32_t>:
      as_signed(*v.If<int32_t>());
      break;
    case kIndex<int64_t>:
      as_signed(*v.If<int64_t>());
      break;
    case kIndex<uint8_t>:
      as_unsigned(*v.If<uint8_t>());
      break;
    case kIndex<uint16_t>:
      as_unsigned(*v.If<uint16_t>());
      break;
    case kIndex<uint32_t>:
      as_unsigned(*v.If<uint32_t>());
      break;
    case kIndex<uint64_t>:
      as_unsigned(*v.If<uint64_t>());
      break;
    case kIndex<float>:
      in.kind = Input::kFloat;
      in.f = *v.If<float>();
      break;
    case kIndex<double>:
      in.kind = Input::kFloat;
      in.f = *v.If<double>();
      break;
    case kIndex<std::string>:
      in.kind = Input::kText;
      in.text = v.If<std::string>();
      break;
    default:
      break;
  }
  return in;
}

// Keep in step with CutTo: a code added only here would fall into its default and be cut to 8
// bits.
bool IsIntegerType(int64_t code) {
  switch (code) {
    case SINT:
    case INT:
    case DINT:
    case LINT:
    case USINT:
    case UINT:
    case UDINT:
    case ULINT:
    case CHAR:
    case BYTE:
      return true;
    default:
      return false;
  }
}

// The low-order bits of a 64-bit word as a value of the integer type.
Value CutTo(int64_t code, uint64_t word) {
  // Narrowing drops the upper bits: 300 is 0x12C, which as SINT leaves 0x2C, or 44, and 70000 is
  // 0x11170, which as INT leaves 0x1170, or 4464.
  switch (code) {
    case SINT:
      return static_cast<int8_t>(word);
    case INT:
      return static_cast<int16_t>(word);
    case DINT:
      return static_cast<int32_t>(word);
    case LINT:
      return static_cast<int64_t>(word);
    case UINT:
      return static_cast<uint16_t>(word);
    case UDINT:
      return static_cast<uint32_t>(word);
    case ULINT:
      return word;
    default:
      return static_cast<uint8_t>(word);  // USINT, CHAR, BYTE
  }
}

// Both limits are powers of two and so exact as doubles. The largest int64 is not and would round
// up to 2^63, which is why the upper bounds are compared with a strict less-than.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// The 64-bit word of a number bound for an integer type, or false when the
// number has none: casting such a double is undefined behaviour.
bool NumberToWord(int64_t code, const Input& in, uint64_t& word) {
  // Only ULINT has the unsigned range. Narrower unsigned types use the int64 range, so -1.0 is
  // refused for ULINT but gives 0xFFFFFFFF for UDINT.
  const bool unsigned64 = code == ULINT;
  switch (in.kind) {
    case Input::kFloat: {
      // Compared before the cast, as the cast of a value out of range is
      // undefined; NaN fails every comparison. Doubles have no values strictly
      // between -2^63 - 1 and -2^63, so the lower bound needs no truncation.
      const double d = in.f;
      if (unsigned64) {
        // Truncation goes toward zero, so -0.5 is accepted and becomes 0, while -1.0 is refused.
        if (!(d > -1.0 && d < kTwo64)) return false;
        // From 2^63 up a cast to int64_t would be undefined, so those values are cast to unsigned
        // directly.
        word =
            d >= kTwo63 ? static_cast<uint64_t>(d) : static_cast<uint64_t>(static_cast<int64_t>(d));
        return true;
      }
      if (!(d >= -kTwo63 && d < kTwo63)) return false;
      word = static_cast<uint64_t>(static_cast<int64_t>(d));
      return true;
    }
    case Input::kSigned:
      if (unsigned64 && in.i < 0) return false;
      word = static_cast<uint64_t>(in.i);
      return true;
    case Input::kUnsigned:
      // Without this check the largest uint64 would turn into -1 for a signed type.
      if (!unsigned64 && in.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return false;
      }
      word = in.u;
      return true;
    default:
      return false;
  }
}

// Integers beyond 2^53 may be rounded: the largest uint64 gives 2^64. The 0 at the end is no
// reading of a value, so callers test IsNumber first.
double AsDouble(const Input& in) {
  switch (in.kind) {
    case Input::kFloat:
      return in.f;
    case Input::kSigned:
      return static_cast<double>(in.i);
    case Input::kUnsigned:
      return static_cast<double>(in.u);
    default:
      return 0;
  }
}

bool IsNumber(const Input& in) {
  return in.kind == Input::kFloat || in.kind == Input::kSigned || in.kind == Input::kUnsigned;
}

WithError<Value> Refuse(const cust_error::ErrorEntry& entry) { return {Value(), Error(entry)}; }

WithError<Value> ToInteger(int64_t code, const Input& in) {
  if (IsNumber(in)) {
    uint64_t word = 0;
    if (!NumberToWord(code, in, word)) return Refuse(IncorrectValue);
    return {CutTo(code, word), Error()};
  }
  if (in.kind == Input::kBool) return {CutTo(code, in.b ? 1 : 0), Error()};
  if (in.kind == Input::kText) {
    // A text skips the range check of NumberToWord, so "-1" gives the largest uint64 for ULINT
    // although the number -1 is refused. On a parse error the cut value is returned together with
    // the error.
    auto parsed = ParseInt64(*in.text);
    return {CutTo(code, static_cast<uint64_t>(parsed.value)), std::move(parsed.err)};
  }
  return Refuse(code == LINT ? IncorrectValue : IncorrectParamValueType);
}

}  // namespace

WithError<Value> InterfaceToType(int64_t code, const Value& v) {
  // Must come before the sorting, which would turn byte lists, maps and nothing into a refusal.
  if (code == STRING || code == WSTRING || code == SANY || code == BANY) return {v, Error()};
  const Input in = Classify(v);
  if (IsIntegerType(code)) return ToInteger(code, in);

  switch (code) {
    case BOOL:
      // A number gives a boolean, but a boolean or text gives a double. The slots differ, word 1
      // against the bits of 1.0, so changing either kind changes the stored bytes.
      if (IsNumber(in)) return {AsDouble(in) != 0, Error()};  // NaN is true
      if (in.kind == Input::kBool) return {in.b ? 1.0 : 0.0, Error()};
      if (in.kind == Input::kText) {
        auto parsed = ParseFloat32(*in.text);
        return {static_cast<double>(parsed.value), std::move(parsed.err)};
      }
      break;
    case REAL:
      // A value that is already a float is passed through; other numbers go by way of a double and
      // are rounded to single precision.
      if (v.Is<float>()) return {v, Error()};
      if (IsNumber(in)) return {static_cast<float>(AsDouble(in)), Error()};
      // True as a double and false as a single: both give the same slot.
      if (in.kind == Input::kBool) return {in.b ? Value(1.0) : Value(0.0f), Error()};
      if (in.kind == Input::kText) {
        auto parsed = ParseFloat32(*in.text);
        return {parsed.value, std::move(parsed.err)};
      }
      break;
    case LREAL:
      if (IsNumber(in)) return {AsDouble(in), Error()};
      if (in.kind == Input::kBool) return {in.b ? 1.0 : 0.0, Error()};
      if (in.kind == Input::kText) {
        auto parsed = ParseFloat64(*in.text);
        return {parsed.value, std::move(parsed.err)};
      }
      break;
    default:
      break;
  }
  return Refuse(IncorrectParamValueType);
}

WithError<double> GetFloat(const Value& v) {
  const Input in = Classify(v);
  if (IsNumber(in)) return {AsDouble(in), Error()};
  if (in.kind == Input::kBool) return {in.b ? 1.0 : 0.0, Error()};
  // Only this branch can give an error, with whatever value the parser returned.
  if (in.kind == Input::kText) return ParseFloat64(*in.text);
  return {0, Error()};
}

// Integers are compared with zero in their own 64-bit form. Texts go to ParseBool, whereas
// InterfaceToType reads a text for BOOL as a number.
WithError<bool> GetBool(const Value& v) {
  const Input in = Classify(v);
  switch (in.kind) {
    case Input::kFloat:
      return {in.f != 0, Error()};
    case Input::kSigned:
      return {in.i != 0, Error()};
    case Input::kUnsigned:
      return {in.u != 0, Error()};
    case Input::kBool:
      return {in.b, Error()};
    case Input::kText:
      return ParseBool(*in.text);
    default:
      return {false, Error()};
  }
}

}  // namespace ravel_shift
