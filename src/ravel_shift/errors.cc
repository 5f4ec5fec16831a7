/*
 * Defines the plain errors that the value converters and text parsers report, one constant entry
 * for each.
 */
#include "ravel_shift/errors.h"

namespace ravel_shift {

using cust_error::ErrorEntry;
using cust_error::kPlainErrors;

// The entries here differ only in name and text; group and number are the same for all of them.
const ErrorEntry IncorrectParamValueType{kPlainErrors, 0, "IncorrectParamValueType",
                                         "incorrect value type"};
const ErrorEntry IncorrectValue{kPlainErrors, 0, "IncorrectValue", "incorrect value"};
const ErrorEntry InvalidType{kPlainErrors, 0, "InvalidType", "invalid type"};
const ErrorEntry UnknownConvert{kPlainErrors, 0, "UnknownConvert", "unknown convert"};
const ErrorEntry ErrSyntax{kPlainErrors, 0, "ErrSyntax", "invalid syntax"};
const ErrorEntry ErrRange{kPlainErrors, 0, "ErrRange", "value out of range"};

}  // namespace ravel_shift
