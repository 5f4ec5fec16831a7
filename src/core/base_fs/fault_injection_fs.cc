/*
 * Counts the reads, writes and syncs that pass through and compares each number with the plan to
 * decide whether the call fails. Plan and counts share one mutex, which is released before the
 * wrapped FS is called. WriteAt books its bytes against the disk limit first, writes, then returns
 * what did not get through. Free reports what is left of that same budget.
 */
#include "core/base_fs/fault_injection_fs.h"

#include <algorithm>

namespace core {

using cust_error::Error;

const cust_error::ErrorEntry ErrInjectedIo{cust_error::kPlainErrors, 0, "ErrInjectedIo",
                                           "input/output error"};
const cust_error::ErrorEntry ErrShortWrite{cust_error::kPlainErrors, 0, "ErrShortWrite",
                                           "short write"};

namespace {

// Same shape as a real disk-full error: the system's text, ErrDiskFull as cause.
Error DiskFull() { return Error::Plain("write: no space left on device", ErrDiskFull); }

}  // namespace

FaultInjectionFS::FaultInjectionFS(std::unique_ptr<FS> base) : WrappedFS(std::move(base)) {}

// Swapping the plan and zeroing the counts under one lock means a call never has its number
// checked against a plan from another count.
void FaultInjectionFS::SetPlan(const FaultPlan& plan) {
  std::lock_guard lock(mu_);
  plan_ = plan;
  counts_ = Counts();
}

FaultInjectionFS::Counts FaultInjectionFS::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

uint64_t FaultInjectionFS::Free() {
  uint64_t free = base_->Free();
  std::lock_guard lock(mu_);
  if (plan_.disk_full_after >= 0) {
    // With a limit of 25 and 20 bytes written, 5 are left; the wrapped FS's own figure still wins
    // when it is smaller.
    const auto left = std::max<int64_t>(0, plan_.disk_full_after - counts_.bytes_written);
    free = std::min(free, static_cast<uint64_t>(left));
  }
  return free;
}

Error FaultInjectionFS::ReadAt(std::span<uint8_t> buf, int64_t pos, size_t* n) {
  {
    std::lock_guard lock(mu_);
    const int64_t call = ++counts_.reads;
    if (Fires(call, plan_.read_error_call, plan_.persistent)) {
      if (n != nullptr) *n = 0;
      return ErrInjectedIo;
    }
  }
  return base_->ReadAt(buf, pos, n);
}

Error FaultInjectionFS::WriteAt(std::span<const uint8_t> buf, int64_t pos, size_t* n) {
  size_t allowed = buf.size();
  Error fault;
  {
    std::lock_guard lock(mu_);
    const int64_t call = ++counts_.writes;
    if (Fires(call, plan_.write_error_call, plan_.persistent)) {
      allowed = 0;
      fault = ErrInjectedIo;
    } else if (Fires(call, plan_.short_write_call, plan_.persistent)) {
      allowed =
          std::min(buf.size(), static_cast<size_t>(std::max<int64_t>(0, plan_.short_write_bytes)));
      fault = ErrShortWrite;
    }
    // The limit can only lower what the call faults allow. With 5 bytes left, a short write of 3
    // stays ErrShortWrite, but one of 8 writes 5 and reports a full disk.
    if (plan_.disk_full_after >= 0) {
      const auto left =
          static_cast<size_t>(std::max<int64_t>(0, plan_.disk_full_after - counts_.bytes_written));
      if (left < allowed) {
        allowed = left;
        fault = DiskFull();
      }
    }
    // Booked before the write so that concurrent writers share one budget.
    counts_.bytes_written += static_cast<int64_t>(allowed);
  }
  size_t done = 0;
  Error err;
  // A call allowed no bytes does not reach the wrapped FS, and `done` stays 0.
  if (allowed > 0) err = base_->WriteAt(buf.first(allowed), pos, &done);
  if (done < allowed) {
    std::lock_guard lock(mu_);
    counts_.bytes_written -= static_cast<int64_t>(allowed - done);
  }
  if (n != nullptr) *n = done;
  // A real error from the wrapped FS takes precedence over the planned one.
  return err ? err : fault;
}

Error FaultInjectionFS::Sync() {
  {
    std::lock_guard lock(mu_);
    const int64_t call = ++counts_.syncs;
    if (Fires(call, plan_.sync_error_call, plan_.persistent)) return ErrInjectedIo;
  }
  return base_->Sync();
}

}  // namespace core
