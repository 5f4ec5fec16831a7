// Parsers of the numbers and booleans that clients send as texts. A text that
// does not parse still yields the parser's value beside the error (0 for bad
// syntax, the bound for an integer out of range, an infinity for a float
// beyond its range), so callers that only need a best effort can use it.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/cust_error/error.h"

namespace ravel_shift {

// A value together with the error of its conversion.
template <class T>
struct WithError {
  T value{};
  cust_error::Error err;
};

// Signed decimal 64-bit integer with an optional sign: no blanks, no base
// prefix, no exponent. Errors carry ErrSyntax or ErrRange as their cause.
WithError<int64_t> ParseInt64(std::string_view text);

// Decimal floating-point number: optional sign, fraction and exponent, or
// "inf", "infinity", "nan" in any case. Too small a number becomes a signed
// zero without an error; too large an infinity with ErrRange.
WithError<double> ParseFloat64(std::string_view text);
// The same at single precision (rounded once, from the text).
WithError<float> ParseFloat32(std::string_view text);

// "1", "t", "T", "TRUE", "true", "True" and their false forms; anything else
// is an ErrSyntax error.
WithError<bool> ParseBool(std::string_view text);

}  // namespace ravel_shift
