/*
 * Defines the causes that failed record conversions carry; all have code 0, so the code cannot
 * tell one from another.
 */
#include "cobaltine/structs/errors.h"

namespace cobaltine {

using cust_error::ErrorEntry;
using cust_error::kPlainErrors;

const ErrorEntry KeyFieldNotFound{kPlainErrors, 0, "KeyFieldNotFound", "key field not found"};
const ErrorEntry InvalidKeyValue{kPlainErrors, 0, "InvalidKeyValue", "invalid key value"};
const ErrorEntry DecodeWrongKind{kPlainErrors, 0, "DecodeWrongKind", "wrong kind of value"};
const ErrorEntry DecodeOutOfRange{kPlainErrors, 0, "DecodeOutOfRange", "number out of range"};

}  // namespace cobaltine
