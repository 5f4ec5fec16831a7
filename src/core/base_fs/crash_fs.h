// CrashFS: wraps an FS and simulates a crash of the process (or the machine)
// for tests that reopen a base afterwards.
//
// Writes and truncations reach the wrapped FS at once, as they reach the page
// cache, so reads see them. Every change since the last successful Sync is
// remembered with the bytes it replaced. Crash() undoes those changes, except
// the oldest `keep_writes` of them and, optionally, a prefix of the next write
// (a torn write), then closes the wrapped FS. What is left there is what the
// next instance opened on the same base finds.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/base_fs/fs.h"

namespace core {

// Every call after Crash ("simulated crash").
extern const cust_error::ErrorEntry ErrCrashed;

struct CrashPlan {
  // Unsynced changes, oldest first, that survive whole; the rest are lost.
  int64_t keep_writes = 0;
  // Bytes from the start of the first lost write that survive all the same.
  int64_t torn_bytes = 0;
};

// Thread-safe: one lock over every call, so the record keeps the order in
// which changes reached the wrapped FS.
class CrashFS final : public FS {
 public:
  explicit CrashFS(std::unique_ptr<FS> base);

  // The default plan loses every unsynced change.
  cust_error::Error Crash(const CrashPlan& plan = {});
  // Changes made since the last successful Sync.
  int64_t Unsynced() const;
  FS& base() { return *base_; }

  // The wrapped FS syncs on Close, so everything written survives a close.
  cust_error::Error Close() override;
  uint64_t Free() override;
  cust_error::Error Init(const BaseInterface& bi) override;
  cust_error::Error ReadAt(std::span<uint8_t> buf, int64_t pos, size_t* n = nullptr) override;
  cust_error::Error Remove() override;
  cust_error::Result<int64_t> Seek(int64_t offset, int whence) override;
  cust_error::Result<int64_t> Stat() override;
  cust_error::Error Truncate(int64_t size) override;
  // Recorded as a truncation, so a crash can undo it as well.
  cust_error::Error Grow(int64_t size) override;
  cust_error::Error WriteAt(std::span<const uint8_t> buf, int64_t pos,
                            size_t* n = nullptr) override;
  cust_error::Error Sync() override;

 private:
  struct Change {
    bool truncate = false;
    int64_t pos = 0;              // where written, or the new size
    std::vector<uint8_t> data;    // bytes written
    std::vector<uint8_t> before;  // bytes they replaced, or that a cut removed
    int64_t size_before = 0;      // length of the data space before the change
  };

  // The bytes at [pos, end) that exist now; holes read as zeros.
  cust_error::Error ReadBefore(int64_t pos, int64_t end, std::vector<uint8_t>* out);
  cust_error::Error Undo(const Change& c);

  std::unique_ptr<FS> base_;
  mutable std::mutex mu_;
  std::vector<Change> changes_;
  bool crashed_ = false;
};

}  // namespace core
