// Existence test of a file or folder.
#pragma once

#include <string>

#include "foundation/cust_error/result.h"

namespace util {

// True when the path can be examined, false when it does not exist (or a
// component of it is not a folder); any other failure is the error, so that
// a permission problem is never taken for a missing file.
cust_error::Result<bool> IsExistsFile(const std::string& path);

}  // namespace util
