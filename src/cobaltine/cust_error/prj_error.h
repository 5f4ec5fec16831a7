// The document store's own numbered errors, and the plain sentinel errors
// its callers recognise. The codes are the store's and unrelated to the
// server's table (a separate domain), although two names coincide.
#pragma once

#include "foundation/cust_error/error.h"

namespace cobaltine {

extern const cust_error::ErrorDomain kStoreErrors;

// Numbered errors of the store: "#10000 incorrect base name", ...
extern const cust_error::ErrorEntry IncorrectBaseName;       // 10000
extern const cust_error::ErrorEntry IncorrectBaseNotOpened;  // 10001
extern const cust_error::ErrorEntry FolderNotFound;          // 20000
extern const cust_error::ErrorEntry SelectIsClosed;          // 30000
extern const cust_error::ErrorEntry UpdateIsClosed;          // 40000
extern const cust_error::ErrorEntry FieldsNotFound;          // 60000

// "empty document": a document file of zero bytes.
extern const cust_error::ErrorEntry EmptyDocument;
// "invalid type": a document that is neither a map nor a record.
extern const cust_error::ErrorEntry InvalidDocumentType;
// A key that cannot name a document file: empty, ".", "..", holding "/", "\"
// or NUL, or looking like a temporary file of the store.
extern const cust_error::ErrorEntry InvalidKey;
// A collection path with an empty, "." or ".." element, "\" or NUL, or a
// removal target that is not strictly below the store's root.
extern const cust_error::ErrorEntry InvalidCollection;
// An update without a field set.
extern const cust_error::ErrorEntry NoFieldSet;

// Causes of file-system errors, so that callers can tell a missing file or a
// refused permission from other failures whatever the text says.
extern const cust_error::ErrorEntry ErrNotExist;
extern const cust_error::ErrorEntry ErrPermission;
extern const cust_error::ErrorEntry ErrExist;

}  // namespace cobaltine
