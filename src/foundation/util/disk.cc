/*
 * Turns the block counts that statvfs reports for a path into byte counts.
 */
#include "foundation/util/disk.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

namespace util {

namespace {

int64_t Bytes(uint64_t blocks, uint64_t block_size) {
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  // Dividing the limit finds an overflow before multiplying; the result then stays at the largest
  // int64_t.
  if (block_size != 0 && blocks > kMax / block_size) return static_cast<int64_t>(kMax);
  return static_cast<int64_t>(blocks * block_size);
}

}  // namespace

DiskUsage NewDiskUsage(const std::string& path) {
  // c_str() would end at the NUL, and statvfs would answer for the shorter path.
  if (path.find('\0') != std::string::npos) return DiskUsage();
  struct statvfs st;
  int rc;
  do {
    rc = ::statvfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return DiskUsage();
  return DiskUsage(Bytes(st.f_bavail, st.f_frsize), Bytes(st.f_blocks, st.f_frsize),
                   Bytes(st.f_bfree, st.f_frsize));
}

}  // namespace util
