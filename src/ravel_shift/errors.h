// Plain errors of the value converters. Callers recognise them with
// cust_error::Is(err, X); the texts are what clients see.
#pragma once

#include "foundation/cust_error/error.h"

namespace ravel_shift {

// "incorrect value type": a value of a kind the target type does not take.
// Not the numbered error of the same name.
extern const cust_error::ErrorEntry IncorrectParamValueType;
// "incorrect value": a number the target type cannot hold, or no value for LINT.
extern const cust_error::ErrorEntry IncorrectValue;
// "invalid type": ValToBinary of a value that has no byte form.
extern const cust_error::ErrorEntry InvalidType;
// "unknown convert": ValToBinaryAs of a value that has no slot form.
extern const cust_error::ErrorEntry UnknownConvert;
// Causes of the text parsers' errors, whose own texts name the input.
extern const cust_error::ErrorEntry ErrSyntax;
extern const cust_error::ErrorEntry ErrRange;

}  // namespace ravel_shift
