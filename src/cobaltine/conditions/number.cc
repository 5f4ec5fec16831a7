/*
 * Reads numeric literals, prints them and orders them across three representations: signed,
 * unsigned and double. Parse sends integers through ParseMagnitude and Signed and leaves the rest
 * to the floating-point reader. Uint stores a value that fits as signed, which lets Compare settle
 * signed against unsigned by kind alone. Comparisons with a double are done on integers after a
 * range check, because rounding a large integer to a double could make unequal values look equal.
 */
#include "cobaltine/conditions/number.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace cobaltine {
namespace {

// Powers of two are exact as doubles. The largest int64 is not: it would round up to this same
// value, so the range checks compare with the bound just above it.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// Exact comparison of a double with a signed integer.
std::partial_ordering CompareDoubleInt(double d, int64_t i) {
  if (std::isnan(d)) return std::partial_ordering::unordered;
  // Both range checks must come before the cast, which is undefined for a value that does not fit.
  // -2^63 itself fits, hence the strict comparison on the low side.
  if (d >= kTwo63) return std::partial_ordering::greater;
  if (d < -kTwo63) return std::partial_ordering::less;
  const auto t = static_cast<int64_t>(d);  // in range; truncates toward zero
  // Differing whole parts already decide: -2.5 truncates to -2, which is greater than -3. Against
  // -2 the whole parts agree, and the last line finds -2.5 less.
  if (t != i) return t <=> i;
  return d <=> static_cast<double>(t);  // the fraction decides; t is exact
}

std::partial_ordering CompareDoubleUint(double d, uint64_t u) {
  if (std::isnan(d)) return std::partial_ordering::unordered;
  if (d >= kTwo64) return std::partial_ordering::greater;
  // Catches -0.5 as well, which would otherwise truncate to 0. Negative zero passes and compares
  // equal to 0.
  if (d < 0) return std::partial_ordering::less;
  const auto t = static_cast<uint64_t>(d);
  if (t != u) return t <=> u;
  return d <=> static_cast<double>(t);
}

// Turns the result round for calls where the double was the right-hand operand; equivalent and
// unordered read the same both ways.
std::partial_ordering Flip(std::partial_ordering o) {
  if (o == std::partial_ordering::less) return std::partial_ordering::greater;
  if (o == std::partial_ordering::greater) return std::partial_ordering::less;
  return o;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The digits must be used up completely: "102" in base 2 stops at the 2 and is refused, as are an
// empty text and a value beyond 64 bits.
std::optional<uint64_t> ParseMagnitude(std::string_view digits, int base) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return v;
}

std::optional<Number> Signed(bool negative, uint64_t magnitude) {
  if (!negative) return Number::Uint(magnitude);
  if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Number::Int(-static_cast<int64_t>(magnitude));
  }
  // 2^63 has no positive int64 to negate, so the smallest int64 is produced directly. Larger
  // magnitudes go on to a double and may be rounded.
  if (magnitude == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
    return Number::Int(std::numeric_limits<int64_t>::min());
  }
  return Number::Double(-static_cast<double>(magnitude));
}

}  // namespace

Number Number::Int(int64_t v) {
  Number n;
  n.kind_ = Kind::kInt;
  n.i_ = v;
  return n;
}

Number Number::Uint(uint64_t v) {
  if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Int(static_cast<int64_t>(v));
  }
  Number n;
  n.kind_ = Kind::kUint;
  n.u_ = v;
  return n;
}

Number Number::Double(double v) {
  Number n;
  n.kind_ = Kind::kDouble;
  n.d_ = v;
  return n;
}

std::optional<Number> Number::Parse(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string_view body = negative ? text.substr(1) : text;
  if (body.size() >= 2 && body[0] == '0') {
    int base = 0;
    switch (body[1]) {
      case 'x':
      case 'X':
        base = 16;
        break;
      case 'o':
      case 'O':
        base = 8;
        break;
      case 'b':
      case 'B':
        base = 2;
        break;
    }
    // A prefixed literal is settled here, good or bad. One beyond 64 bits is refused, whereas a
    // decimal one goes on to become a double.
    if (base != 0) {
      const auto m = ParseMagnitude(body.substr(2), base);
      if (!m) return std::nullopt;
      return Signed(negative, *m);
    }
  }
  if (AllDigits(body)) {
    // A leading zero is decimal here: "017" is seventeen.
    if (const auto m = ParseMagnitude(body, 10)) return Signed(negative, *m);
  }
  // Reads the whole text, sign included. Decimal integers too large for 64 bits arrive here too,
  // so 18446744073709551616 becomes the double 2^64. The reader also accepts words for infinity
  // and NaN, which the finite check turns away.
  double d = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(d)) {
    return std::nullopt;
  }
  return Double(d);
}

// Integers get their zeros appended as text, since going through a double could change the last
// digits.
std::string Number::Fixed3() const {
  switch (kind_) {
    case Kind::kInt:
      return std::to_string(i_) + ".000";
    case Kind::kUint:
      return std::to_string(u_) + ".000";
    case Kind::kDouble:
      break;
  }
  if (std::isnan(d_)) return "NaN";
  if (std::isinf(d_)) return d_ > 0 ? "+Inf" : "-Inf";
  char buf[400];  // the largest double has 309 integral digits
  const auto r = std::to_chars(buf, buf + sizeof buf, d_, std::chars_format::fixed, 3);
  return std::string(buf, r.ptr);
}

std::string Number::Shortest() const {
  switch (kind_) {
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kUint:
      return std::to_string(u_);
    case Kind::kDouble:
      break;
  }
  if (std::isnan(d_)) return "NaN";
  if (std::isinf(d_)) return d_ > 0 ? "+Inf" : "-Inf";
  // The form without a format picks the shorter of fixed and scientific notation: 1000.0 prints
  // 1000, but 100000.0 prints 1e+05. Either fits the buffer easily.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d_);
  return std::string(buf, r.ptr);
}

std::partial_ordering Compare(const Number& a, const Number& b) {
  using K = Number::Kind;
  switch (a.kind()) {
    case K::kInt:
      switch (b.kind()) {
        case K::kInt:
          return a.int_value() <=> b.int_value();
        case K::kUint:  // a kUint is always above every int64
          return std::partial_ordering::less;
        case K::kDouble:
          return Flip(CompareDoubleInt(b.double_value(), a.int_value()));
      }
      break;
    case K::kUint:
      switch (b.kind()) {
        case K::kInt:
          return std::partial_ordering::greater;
        case K::kUint:
          return a.uint_value() <=> b.uint_value();
        case K::kDouble:
          return Flip(CompareDoubleUint(b.double_value(), a.uint_value()));
      }
      break;
    case K::kDouble:
      switch (b.kind()) {
        case K::kInt:
          return CompareDoubleInt(a.double_value(), b.int_value());
        case K::kUint:
          return CompareDoubleUint(a.double_value(), b.uint_value());
        case K::kDouble:
          return a.double_value() <=> b.double_value();
      }
      break;
  }
  // The pairs of kinds all return above; only a kind outside the enum would get here.
  return std::partial_ordering::unordered;
}

}  // namespace cobaltine
