// MemoryFS: the data space of a base in process memory. The area of a base
// lives until the process ends (or Remove) and is shared by every instance
// started for the same base path, so closing and reopening finds the same
// bytes. Areas grow page by page as they are written, up to the base's maximum
// size; nothing of that size is reserved up front.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/base_fs/fs.h"

namespace core {

// Lock order: the process-wide registry lock (Init, Remove only), then the
// instance lock, then the area's lock.
class MemoryFS final : public FS {
 public:
  struct memT;

  MemoryFS() = default;
  ~MemoryFS() override;
  MemoryFS(const MemoryFS&) = delete;
  MemoryFS& operator=(const MemoryFS&) = delete;

  // Nothing to release; the area stays.
  cust_error::Error Close() override;
  // Room left below the maximum size.
  uint64_t Free() override;
  // Finds or makes the area of base path (folder + "/" + name). An instance
  // asking for a larger maximum raises the area's limit; a smaller one never
  // lowers it, so nothing written stays out of reach.
  cust_error::Error Init(const BaseInterface& bi) override;
  // Beyond the data written so far: "out of memory".
  cust_error::Error ReadAt(std::span<uint8_t> buf, int64_t pos, size_t* n = nullptr) override;
  // Drops the area from the registry; the next Init starts empty.
  cust_error::Error Remove() override;
  // The end is the high-water mark.
  cust_error::Result<int64_t> Seek(int64_t offset, int whence) override;
  cust_error::Result<int64_t> Stat() override;
  // Moves the high-water mark to `size` (within the maximum); bytes past it
  // read as zeros when written over again.
  cust_error::Error Truncate(int64_t size) override;
  cust_error::Error Grow(int64_t size) override;
  // Beyond the maximum size: "out of range"; an area that cannot grow:
  // "cannot allocate memory".
  cust_error::Error WriteAt(std::span<const uint8_t> buf, int64_t pos,
                            size_t* n = nullptr) override;
  cust_error::Error Sync() override;

  // Bytes of memory the area holds now (pages allocated).
  int64_t Allocated() const;

 private:
  cust_error::Error Check() const;

  mutable std::mutex mu_;
  std::string stem_;
  int64_t size_ = 0;  // maximum size this instance was started with
  std::shared_ptr<memT> mem_;
  int64_t seek_pos_ = 0;
  bool closed_ = false;
};

}  // namespace core
