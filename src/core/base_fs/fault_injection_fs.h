// FaultInjectionFS: wraps any FS and makes chosen calls fail, so that tests of
// the engine can see how it meets a full disk, a torn write or a failing
// device. Calls that are not made to fail pass straight through.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/base_fs/fs.h"
#include "core/base_fs/wrapped_fs.h"

namespace core {

// Cause of every injected I/O error ("input/output error").
extern const cust_error::ErrorEntry ErrInjectedIo;
// An injected short write ("short write"): part of the buffer reached the
// data space, then the write failed.
extern const cust_error::ErrorEntry ErrShortWrite;

// What to break. Call numbers count from 1, from the last SetPlan; 0 means
// never. A failing call of `persistent` plan keeps failing from then on, as a
// device that went away would.
struct FaultPlan {
  // Bytes the volume accepts in total; the write that crosses it writes what
  // fits and fails with the disk-full error, later writes write nothing.
  // -1: no limit.
  int64_t disk_full_after = -1;
  int64_t read_error_call = 0;   // ReadAt fails with nothing read
  int64_t write_error_call = 0;  // WriteAt fails with nothing written
  int64_t short_write_call = 0;  // WriteAt writes `short_write_bytes`, then fails
  int64_t short_write_bytes = 0;
  int64_t sync_error_call = 0;  // Sync fails, nothing is made durable
  bool persistent = false;
};

// Thread-safe: the counters take the wrapper's lock; the wrapped calls run
// outside it.
class FaultInjectionFS final : public WrappedFS {
 public:
  explicit FaultInjectionFS(std::unique_ptr<FS> base);

  // Replaces the plan and restarts the call and byte counts.
  void SetPlan(const FaultPlan& plan);

  struct Counts {
    int64_t reads = 0;
    int64_t writes = 0;
    int64_t syncs = 0;
    int64_t bytes_written = 0;  // that reached the wrapped FS since SetPlan
  };
  Counts counts() const;

  uint64_t Free() override;
  cust_error::Error ReadAt(std::span<uint8_t> buf, int64_t pos, size_t* n = nullptr) override;
  cust_error::Error WriteAt(std::span<const uint8_t> buf, int64_t pos,
                            size_t* n = nullptr) override;
  cust_error::Error Sync() override;

 private:
  static bool Fires(int64_t call, int64_t target, bool persistent) {
    return target > 0 && (call == target || (persistent && call > target));
  }

  mutable std::mutex mu_;
  FaultPlan plan_;
  Counts counts_;
};

}  // namespace core
