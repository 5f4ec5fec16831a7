// Writes into the part of a file that already holds data, through shared
// mappings of it. A pwrite holds the file's inode lock for its whole copy, so
// the writers of one base queue there; a store into a mapped page takes no
// lock of the file, and the page cache is the same one that pread and fsync
// see.
//
// Only ranges below `backed` are stored that way: from offset 0 up to there
// the file has no hole, so on a file system that overwrites in place a store
// never needs the volume to find space (a page that must allocate could only
// fail with a fault that kills the process). Everything else, and every
// write on other file systems, is the caller's pwrite, which reports errors.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>

#include "foundation/cust_error/error.h"

namespace core {

class MappedWritesT {
 public:
  // `fd` must stay open, read-write, until Unmap. Windows of 2^window_shift
  // bytes are mapped as writes reach them. Nothing is ever written below
  // `begin` (a part of a data space split in files starts at its first whole
  // block), so the data that counts runs on from there.
  explicit MappedWritesT(int fd, int window_shift = 30, int64_t begin = 0);
  ~MappedWritesT();
  MappedWritesT(const MappedWritesT&) = delete;
  MappedWritesT& operator=(const MappedWritesT&) = delete;

  // Writes the whole buffer at `pos`: stored through a mapping when it lies
  // below the backed end, else by `write(&done)`, which says how many bytes
  // reached the file. `*n` (when given) gets the bytes written.
  template <class F>
  cust_error::Error Write(std::span<const uint8_t> buf, int64_t pos, size_t* n, F&& write) {
    // Held across the fallback too: a truncate between its write and the
    // move of the backed end would leave that end past the file's.
    std::shared_lock<std::shared_mutex> l(resize_);
    if (Store(buf, pos)) {
      if (n != nullptr) *n = buf.size();
      return {};
    }
    size_t done = 0;
    cust_error::Error err = write(&done);
    Advance(pos, done);
    if (n != nullptr) *n = done;
    return err;
  }
  // Runs `truncate` (which makes the file `size` bytes long) while no write
  // is in flight: a store beyond the new end would fault.
  template <class F>
  cust_error::Error Resize(int64_t size, F&& truncate) {
    std::unique_lock<std::shared_mutex> l(resize_);
    cust_error::Error err = truncate();
    if (!err) Cut(size);
    return err;
  }
  // Runs `grow`, which only lengthens the file, beside writes in flight.
  template <class F>
  cust_error::Error Grow(F&& grow) {
    std::shared_lock<std::shared_mutex> l(resize_);
    return grow();
  }
  // Maps the pages that hold [pos, pos + len) writable, as a store into them
  // would, without changing a byte: a store into a page that left the
  // mapping (DropPages) takes a fault, which a caller can take before it
  // holds a lock. Only within one window below the backed end.
  void Prefault(int64_t pos, size_t len);
  // Drops every window; later writes are left to the caller.
  void Unmap();

  int64_t Backed() const { return backed_.load(std::memory_order_acquire); }
  // False on a file system where every write is the caller's.
  bool Maps() const { return windows_count_ > 0; }

 private:
  bool Store(std::span<const uint8_t> buf, int64_t pos);
  // Moves the backed end over what `n` bytes written at `pos` joined to it.
  void Advance(int64_t pos, size_t n);
  void Cut(int64_t size);
  uint8_t* Window(size_t i);
  void DropPages();

  // Lock order: resize_ (shared for writes, whole for a truncate or Unmap),
  // then advance_mx_ or map_mx_; neither of those two is taken under the
  // other.
  const int fd_;
  const int shift_;
  const int64_t begin_;
  const size_t windows_count_;
  std::unique_ptr<std::atomic<uint8_t*>[]> windows_;
  std::unique_ptr<std::atomic<bool>[]> touched_;
  std::atomic<int64_t> backed_{0};
  std::atomic<int64_t> since_drop_{0};
  std::mutex advance_mx_;
  // Guarded by advance_mx_: how far data may lie past the backed end (there
  // at the start, or written past a hole since).
  int64_t beyond_ = 0;
  std::shared_mutex resize_;
  std::mutex map_mx_;
};

}  // namespace core
