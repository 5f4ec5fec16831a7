// Free space of the volume that holds a path, from one statvfs query.
#pragma once

#include <cstdint>
#include <string>

namespace util {

class DiskUsage {
 public:
  DiskUsage() = default;
  DiskUsage(int64_t free_bytes, int64_t total_bytes, int64_t total_free_bytes)
      : free_bytes_(free_bytes), total_bytes_(total_bytes), total_free_bytes_(total_free_bytes) {}

  // Bytes the caller may still write (non-privileged free space).
  uint64_t Free() const { return static_cast<uint64_t>(free_bytes_); }
  uint64_t Total() const { return static_cast<uint64_t>(total_bytes_); }
  // Free bytes of the volume, the reserve of the superuser included.
  uint64_t TotalFree() const { return static_cast<uint64_t>(total_free_bytes_); }

 private:
  int64_t free_bytes_ = 0;
  int64_t total_bytes_ = 0;
  int64_t total_free_bytes_ = 0;
};

// A volume that cannot be queried reads as all zeros, so a caller that checks
// room before growing a base sees no room.
DiskUsage NewDiskUsage(const std::string& path);

}  // namespace util
