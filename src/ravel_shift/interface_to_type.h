// Conversion of client values (a web client's JSON number, boolean or text)
// into values of a series' type, and the readings of any value as a number or
// a boolean that the aggregate calculators use.
#pragma once

#include <cstdint>

#include "foundation/cross_def/value.h"
#include "ravel_shift/parse.h"

namespace ravel_shift {

// A value of the type `code` made from `v`.
//  - Numbers (doubles, and integers of any width, which a JSON reader may give
//    for integer literals) go to integer types truncated toward zero, keeping
//    the low-order bits of the 64-bit result. A number that is not finite or
//    lies outside the int64 range (0 to 2^64 for ULINT) fails with
//    IncorrectValue rather than wrapping unpredictably.
//  - Booleans give 1 or 0 of the type; for BOOL the double 1.0 or 0.0.
//  - Texts are parsed (integers as decimal int64, BOOL and REAL at single
//    precision, LREAL as a double); a parse failure gives the parser's value
//    cut to the type together with its error, which callers must refuse.
//  - STRING, WSTRING, SANY and BANY take any value unchanged.
//  - Any other kind of value fails with IncorrectParamValueType (LINT:
//    IncorrectValue), as does every value for a type code without a
//    conversion. The value is then nothing.
WithError<cross_def::Value> InterfaceToType(int64_t code, const cross_def::Value& v);

// Numbers as doubles, booleans as 1 or 0, texts parsed as doubles (with the
// parser's error); anything else is 0 without an error.
WithError<double> GetFloat(const cross_def::Value& v);

// Numbers are true when not 0, booleans themselves, texts as ParseBool
// takes them; anything else is false without an error.
WithError<bool> GetBool(const cross_def::Value& v);

}  // namespace ravel_shift
