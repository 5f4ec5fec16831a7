/*
 * Defines the error objects that the store returns and its callers compare against. Entries in the
 * kStoreErrors domain carry a number of their own, while those under kPlainErrors all have code 0
 * and differ by name and text.
 */
#include "cobaltine/cust_error/prj_error.h"

namespace cobaltine {

using cust_error::ErrorEntry;
using cust_error::kPlainErrors;

// Must stay above the entries that take it: objects in one source file are initialised in order of
// definition, so the domain is ready when they are built.
const cust_error::ErrorDomain kStoreErrors{"cobaltine"};

const ErrorEntry IncorrectBaseName{kStoreErrors, 10000, "IncorrectBaseName", "incorrect base name"};
const ErrorEntry IncorrectBaseNotOpened{kStoreErrors, 10001, "IncorrectBaseNotOpened",
                                        "project not opened"};
const ErrorEntry FolderNotFound{kStoreErrors, 20000, "FolderNotFound", "folder not found"};
const ErrorEntry SelectIsClosed{kStoreErrors, 30000, "SelectIsClosed", "select is closed"};
const ErrorEntry UpdateIsClosed{kStoreErrors, 40000, "UpdateIsClosed", "update is closed"};
const ErrorEntry FieldsNotFound{kStoreErrors, 60000, "FieldsNotFound", "fields not found"};

const ErrorEntry EmptyDocument{kPlainErrors, 0, "EmptyDocument", "empty document"};
const ErrorEntry InvalidDocumentType{kPlainErrors, 0, "InvalidDocumentType", "invalid type"};
const ErrorEntry InvalidKey{kPlainErrors, 0, "InvalidKey", "invalid document key"};
const ErrorEntry InvalidCollection{kPlainErrors, 0, "InvalidCollection", "invalid collection path"};
const ErrorEntry NoFieldSet{kPlainErrors, 0, "NoFieldSet", "update without a field set"};

const ErrorEntry ErrNotExist{kPlainErrors, 0, "ErrNotExist", "file does not exist"};
const ErrorEntry ErrPermission{kPlainErrors, 0, "ErrPermission", "permission denied"};
const ErrorEntry ErrExist{kPlainErrors, 0, "ErrExist", "file already exists"};

}  // namespace cobaltine
