// The text form of a scalar as a document key: texts unchanged, integers in
// decimal, booleans as true/false, floating-point numbers in the shortest form
// that reads back to the same number, with an exponent when the decimal
// exponent is below -4 or at least 6 (21 stays "21", 1000000 is "1e+06").
#pragma once

#include <string>

#include "foundation/cross_def/value.h"
#include "foundation/cust_error/result.h"

namespace cobaltine {

// Fails with InvalidKeyValue for null, bytes, lists and maps, which name no
// document.
cust_error::Result<std::string> KeyText(const cross_def::Value& value);

// The floating-point forms of KeyText; NaN is "NaN", infinities "+Inf"/"-Inf".
// A float is written with the shortest digits of its own precision.
std::string FormatFloat(double x);
std::string FormatFloat(float x);

}  // namespace cobaltine
