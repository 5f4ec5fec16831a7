/*
 * Turns client texts into integers, floats and booleans, each returned as a value beside an error.
 * The number parsers share one path: StripPlus removes the sign that std::from_chars refuses,
 * from_chars converts, and its stop position and error code decide between a syntax error, a range
 * error and a value. Floats need one more step, because from_chars reports too large and too small
 * alike; Overflows then rereads the text to tell them apart. Errors quote the caller's text as it
 * came, not the stripped copy.
 */
#include "ravel_shift/parse.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "ravel_shift/errors.h"

namespace ravel_shift {

namespace {

using cust_error::Error;

// Inputs are client data: keep the message short and printable.
std::string Quote(std::string_view text) {
  constexpr size_t kMaxShown = 64;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size() && i < kMaxShown; ++i) {
    // Unsigned, so that a byte such as 0xff gives the table indexes 15 and 15; a negative char
    // would index before kHex.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  // The limit counts input bytes, not output ones: 64 control bytes still print as 256 characters.
  if (text.size() > kMaxShown) out += "...";
  out += '"';
  return out;
}

Error SyntaxError(std::string_view text) {
  return Error::Plain("invalid syntax: " + Quote(text), Error(ErrSyntax));
}

Error RangeError(std::string_view text) {
  return Error::Plain("value out of range: " + Quote(text), Error(ErrRange));
}

// Drops a leading '+', which std::from_chars does not take. False when what
// follows cannot start an unsigned number ("+", "+-1", "++1").
bool StripPlus(std::string_view& body) {
  if (body.empty() || body.front() != '+') return true;
  body.remove_prefix(1);
  // "+-1" must stop here: from_chars would take the remaining "-1" and return minus one.
  return !body.empty() && body.front() != '-' && body.front() != '+';
}

// For a well-formed decimal that from_chars found out of range: true when it
// is too large rather than too small. Only the decimal order of magnitude
// matters, since out-of-range values lie dozens of orders from 1.
bool Overflows(std::string_view body) {
  size_t i = 0;
  if (i < body.size() && body[i] == '-') ++i;
  int64_t magnitude = 0;
  bool seen_nonzero = false;
  int64_t int_digits = 0;
  for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) {
    if (body[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++int_digits;
  }
  if (seen_nonzero) {
    magnitude = int_digits - 1;
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    int64_t zeros = 0;
    for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) {
      if (!seen_nonzero && body[i] == '0') {
        ++zeros;
      } else if (!seen_nonzero) {
        seen_nonzero = true;
        magnitude = -(zeros + 1);
      }
    }
  }
  int64_t exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) negative = body[i++] == '-';
    constexpr int64_t kCap = int64_t{1} << 40;  // far beyond any float exponent
    for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) {
      // The cap is tested before the multiplication, so the exponent stays below about 1.1e13 and
      // cannot overflow however many digits follow.
      if (exponent < kCap) exponent = exponent * 10 + (body[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // "0.0000001e400" has six zeros after the point, so magnitude is -7 and the sum 393: too large.
  // "1000e-330" gives 3 - 330 = -327: too small.
  return magnitude + exponent >= 0;
}

template <class F>
WithError<F> ParseFloat(std::string_view text) {
  std::string_view body = text;
  // from_chars also reads "nan(chars)", which is not a number's text.
  if (!StripPlus(body) || body.find('(') != std::string_view::npos) {
    return {F{}, SyntaxError(text)};
  }
  F value{};
  const char* end = body.data() + body.size();
  const auto [ptr, ec] = std::from_chars(body.data(), end, value);
  // Leftover text is checked before the range, so "1e400x" is a syntax error and not an infinity.
  if (ec == std::errc::invalid_argument || ptr != end) return {F{}, SyntaxError(text)};
  if (ec == std::errc::result_out_of_range) {
    const bool negative = body.front() == '-';
    if (Overflows(body)) {
      const F inf = std::numeric_limits<F>::infinity();
      return {negative ? -inf : inf, RangeError(text)};
    }
    return {negative ? -F{0} : F{0}, Error()};
  }
  return {value, Error()};
}

}  // namespace

WithError<int64_t> ParseInt64(std::string_view text) {
  std::string_view body = text;
  if (!StripPlus(body)) return {0, SyntaxError(text)};
  int64_t value = 0;
  const char* end = body.data() + body.size();
  const auto [ptr, ec] = std::from_chars(body.data(), end, value);
  if (ec == std::errc::invalid_argument || ptr != end) return {0, SyntaxError(text)};
  if (ec == std::errc::result_out_of_range) {
    const bool negative = body.front() == '-';
    // from_chars leaves value untouched when the number is out of range, so the bound is chosen
    // from the sign. body cannot be empty here, since digits were matched.
    return {negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max(),
            RangeError(text)};
  }
  return {value, Error()};
}

WithError<double> ParseFloat64(std::string_view text) { return ParseFloat<double>(text); }

WithError<float> ParseFloat32(std::string_view text) { return ParseFloat<float>(text); }

WithError<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return {true, Error()};
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return {false, Error()};
  }
  return {false, SyntaxError(text)};
}

}  // namespace ravel_shift
