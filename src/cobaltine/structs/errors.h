// Errors of the record conversions. Decoding errors are plain texts that name
// the field; each carries one of the sentinels below as its cause, so callers
// can tell the kinds apart with cust_error::Is.
#pragma once

#include "foundation/cust_error/error.h"

namespace cobaltine {

// "key field not found": no field of the record is the collection's key field.
extern const cust_error::ErrorEntry KeyFieldNotFound;
// "invalid key value": the key field holds a value without a key text (null,
// a list, a map or bytes).
extern const cust_error::ErrorEntry InvalidKeyValue;
// A map value of the wrong kind for its field.
extern const cust_error::ErrorEntry DecodeWrongKind;
// A number that its field cannot hold: outside the field's range, or not
// integral for an integer field.
extern const cust_error::ErrorEntry DecodeOutOfRange;

}  // namespace cobaltine
