// Number: a numeric value of the condition language. Integers keep all 64
// bits (document ids do not round through a double); a comparison between an
// integer and a floating-point value is exact as well.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cobaltine {

class Number {
 public:
  enum class Kind : uint8_t { kInt, kUint, kDouble };

  Number() = default;
  static Number Int(int64_t v);
  static Number Uint(uint64_t v);  // stored as kInt when it fits
  static Number Double(double v);

  // A number literal of the scanner: decimal integer or decimal float with
  // optional exponent, or a 0x / 0o / 0b integer, each with an optional "-".
  // Integers beyond 64 bits become doubles; empty when the text does not read
  // or a float is beyond the range of a double.
  static std::optional<Number> Parse(std::string_view text);

  Kind kind() const { return kind_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double double_value() const { return d_; }
  bool IsNaN() const { return kind_ == Kind::kDouble && d_ != d_; }

  // Fixed-point with three decimals: 5 prints 5.000.
  std::string Fixed3() const;
  // Shortest text that reads back to the same number.
  std::string Shortest() const;

 private:
  Kind kind_ = Kind::kInt;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
};

// Unordered when either side is NaN.
std::partial_ordering Compare(const Number& a, const Number& b);

}  // namespace cobaltine
