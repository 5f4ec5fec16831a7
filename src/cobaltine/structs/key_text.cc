/*
 * Turns a scalar Value into the text used as a document key. KeyText picks a form by the kind
 * held, and floating-point kinds go through FormatFloat to FormatShortest, which takes the digits
 * from to_chars and lays them out again in fixed or exponent form.
 */
#include "cobaltine/structs/key_text.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <type_traits>

#include "cobaltine/structs/errors.h"

namespace cobaltine {

namespace {

template <class F>
std::string FormatShortest(F x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  // to_chars gives the shortest round-trip digits; only the choice between
  // fixed and exponent form is ours.
  char buf[64];
  // The shortest scientific form of a double takes at most 24 characters, so the buffer always
  // suffices.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, end - buf);
  std::string_view body = sci;
  bool negative = body.front() == '-';
  if (negative) body.remove_prefix(1);
  std::size_t e = body.find('e');
  std::string_view mantissa = body.substr(0, e);
  int exp = 0;
  std::string_view exp_text = body.substr(e + 1);
  // from_chars accepts a minus sign but no plus, so "+05" would leave exp at 0.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(sci);

  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  std::string out = negative ? "-" : "";
  // 0.00025 arrives as 2.5e-04: three zeros follow "0.", then the digits "25".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // 123456.5 has exponent 5, so six digits precede the point; 100000 has the single digit "1" and
  // gets five zeros.
  std::size_t int_len = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
  }
  return out;
}

}  // namespace

std::string FormatFloat(double x) { return FormatShortest(x); }
std::string FormatFloat(float x) { return FormatShortest(x); }

cust_error::Result<std::string> KeyText(const cross_def::Value& value) {
  return std::visit(
      [](const auto& v) -> cust_error::Result<std::string> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          // bool must be tested before the integers, since is_integral holds for it too and would
          // give "1".
          return v;
        } else if constexpr (std::is_same_v<V, bool>) {
          return std::string(v ? "true" : "false");
        } else if constexpr (std::is_integral_v<V>) {
          return std::to_string(v);
        } else if constexpr (std::is_floating_point_v<V>) {
          return FormatFloat(v);
        } else {
          return InvalidKeyValue;
        }
      },
      value.variant());
}

}  // namespace cobaltine
