/*
 * Asks stat whether a path exists, keeping a definite no apart from a failed query.
 */
#include "foundation/util/file.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace util {

cust_error::Result<bool> IsExistsFile(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return cust_error::Error::Plain("stat: path holds a NUL byte");
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  const int e = errno;
  // ENOTDIR means a parent in the path is no folder, so nothing can exist there.
  if (e == ENOENT || e == ENOTDIR) return false;
  return cust_error::Error::Plain(fmt::format("stat {}: {}", path, std::strerror(e)));
}

}  // namespace util
