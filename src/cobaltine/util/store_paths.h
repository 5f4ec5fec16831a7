// Path rules of the store. Keys and collection paths come from callers and
// become file and folder names, so the store checks them itself, whatever the
// caller checked: nothing may name a file outside its collection folder.
#pragma once

#include <string>
#include <string_view>

#include "foundation/cust_error/result.h"

namespace cobaltine {

// A key names one file in its folder: not empty, not "." or "..", no "/",
// "\" or NUL, and not a temporary name of the store. Fails with InvalidKey.
cust_error::Error CheckKey(std::string_view key);

// The collection path with its leading and trailing "/" cut: "bases",
// "/bases" and "bases/" are all "bases". Every element must be non-empty, not
// "." or "..", and hold no "\" or NUL. Fails with InvalidCollection.
cust_error::Result<std::string> NormalizeCollection(std::string_view collection);

// root + "/" + rel, without doubling the "/" of the file-system root.
std::string JoinPath(std::string_view root, std::string_view rel);

}  // namespace cobaltine
