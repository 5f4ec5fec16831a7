/*
 * Implements a wrapper that passes file operations to an underlying FS while keeping an undo log
 * of the changes not yet synced. WriteAt, Truncate and Grow capture the old length, and any bytes
 * about to be lost, before they touch the base, then append a record once the base has changed. A
 * successful Sync or Close empties the log, whereas Crash replays it backwards through Undo and
 * closes the base. One mutex guards the log and the crashed flag, and once that flag is set the
 * operations fail with ErrCrashed, except Free, which reports 0.
 */
#include "core/base_fs/crash_fs.h"

#include <algorithm>

#include "foundation/util/buff_reader.h"

namespace core {

using cust_error::Error;
using cust_error::Result;

const cust_error::ErrorEntry ErrCrashed{cust_error::kPlainErrors, 0, "ErrCrashed",
                                        "simulated crash"};

CrashFS::CrashFS(std::unique_ptr<FS> base) : base_(std::move(base)) {}

int64_t CrashFS::Unsynced() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(changes_.size());
}

// Callers hold mu_. An end at or below pos yields an empty buffer and no read, which covers writes
// starting past the current end and truncations that extend.
Error CrashFS::ReadBefore(int64_t pos, int64_t end, std::vector<uint8_t>* out) {
  out->assign(static_cast<size_t>(std::max<int64_t>(0, end - pos)), 0);
  if (out->empty()) return {};
  size_t got = 0;
  Error err = base_->ReadAt(*out, pos, &got);
  // A hole at the end of a part reads short; it held zeros.
  if (err && !cust_error::Is(err, util::ErrEOF) && !cust_error::Is(err, ErrOutOfMemory)) {
    return err;
  }
  return {};
}

Error CrashFS::WriteAt(std::span<const uint8_t> buf, int64_t pos, size_t* n) {
  if (n != nullptr) *n = 0;
  std::lock_guard lock(mu_);
  if (crashed_) return ErrCrashed;
  if (pos < 0) return ErrInvalidArgument;
  auto size = base_->Stat();
  if (!size.ok()) return size.error();
  Change c;
  c.pos = pos;
  c.size_before = *size;
  c.data.assign(buf.begin(), buf.end());
  const int64_t end = pos + static_cast<int64_t>(buf.size());
  // Only bytes below the old length can be replaced. With a length of 100, writing 20 bytes at 90
  // saves the 10 bytes of [90, 100).
  if (Error err = ReadBefore(pos, std::min(end, *size), &c.before)) return err;
  size_t done = 0;
  Error err = base_->WriteAt(buf, pos, &done);
  // A partial write changed the data space as well; undo must know of it.
  if (done > 0 || !err) changes_.push_back(std::move(c));
  if (n != nullptr) *n = done;
  return err;
}

Error CrashFS::Truncate(int64_t size) {
  std::lock_guard lock(mu_);
  if (crashed_) return ErrCrashed;
  if (size < 0) return ErrInvalidArgument;
  auto old = base_->Stat();
  if (!old.ok()) return old.error();
  Change c;
  c.truncate = true;
  c.pos = size;
  c.size_before = *old;
  // The tail must be read before the cut, since the base no longer holds it afterwards.
  if (Error err = ReadBefore(size, *old, &c.before)) return err;
  if (Error err = base_->Truncate(size)) return err;
  changes_.push_back(std::move(c));
  return {};
}

Error CrashFS::Grow(int64_t size) {
  std::lock_guard lock(mu_);
  if (crashed_) return ErrCrashed;
  if (size < 0) return ErrInvalidArgument;
  auto old = base_->Stat();
  if (!old.ok()) return old.error();
  // Nothing changes here, so no record is added and Unsynced stays the same.
  if (*old >= size) return {};
  Change c;
  c.truncate = true;
  c.pos = size;
  c.size_before = *old;
  if (Error err = base_->Grow(size)) return err;
  changes_.push_back(std::move(c));
  return {};
}

// Expects the base to be in the state right after this change, so later changes must already be
// undone.
Error CrashFS::Undo(const Change& c) {
  if (c.truncate) {
    // The change extended the data space or kept its length, so there are no removed bytes to
    // restore.
    if (c.pos >= c.size_before) return base_->Truncate(c.size_before);
    if (Error err = base_->Truncate(c.size_before)) return err;
    return base_->WriteAt(c.before, c.pos);
  }
  if (!c.before.empty()) {
    if (Error err = base_->WriteAt(c.before, c.pos)) return err;
  }
  // The write reached past the old end. For 20 bytes at 90 over a length of 100, 110 > 100, so the
  // length goes back to 100.
  if (c.pos + static_cast<int64_t>(c.data.size()) > c.size_before) {
    return base_->Truncate(c.size_before);
  }
  return {};
}

Error CrashFS::Crash(const CrashPlan& plan) {
  std::lock_guard lock(mu_);
  if (crashed_) return ErrCrashed;
  crashed_ = true;
  const auto keep = static_cast<size_t>(
      std::clamp<int64_t>(plan.keep_writes, 0, static_cast<int64_t>(changes_.size())));
  Error first;
  // Newest first, because each record's old bytes and length hold only once later changes are
  // gone. With 5 changes and keep 2, indexes 4, 3 and 2 are undone. A failure doesn't stop the
  // loop; the first error is returned at the end.
  for (size_t i = changes_.size(); i > keep; --i) {
    if (Error err = Undo(changes_[i - 1]); err && !first) first = err;
  }
  // The oldest lost change sits at index keep. Its prefix goes in after the loop, which would
  // otherwise undo it; a truncation can't be torn.
  if (keep < changes_.size() && plan.torn_bytes > 0 && !changes_[keep].truncate) {
    const Change& torn = changes_[keep];
    const auto len = std::min(torn.data.size(), static_cast<size_t>(plan.torn_bytes));
    if (Error err = base_->WriteAt(std::span(torn.data).first(len), torn.pos); err && !first) {
      first = err;
    }
  }
  changes_.clear();
  if (Error err = base_->Close(); err && !first) first = err;
  return first;
}

Error CrashFS::Sync() {
  std::lock_guard lock(mu_);
  if (crashed_) return ErrCrashed;
  Error err = base_->Sync();
  // After a failed sync the records stay, so a later crash can still undo them.
  if (!err) changes_.clear();
  return err;
}

Error CrashFS::Close() {
  std::lock_guard lock(mu_);
  if (crashed_) return ErrCrashed;
  Error err = base_->Close();
  if (!err) changes_.clear();
  return err;
}

uint64_t CrashFS::Free() {
  std::lock_guard lock(mu_);
  return crashed_ ? 0 : base_->Free();
}

Error CrashFS::Init(const BaseInterface& bi) {
  std::lock_guard lock(mu_);
  if (crashed_) return ErrCrashed;
  return base_->Init(bi);
}

Error CrashFS::ReadAt(std::span<uint8_t> buf, int64_t pos, size_t* n) {
  if (n != nullptr) *n = 0;
  std::lock_guard lock(mu_);
  if (crashed_) return ErrCrashed;
  return base_->ReadAt(buf, pos, n);
}

Error CrashFS::Remove() {
  std::lock_guard lock(mu_);
  if (crashed_) return ErrCrashed;
  changes_.clear();
  return base_->Remove();
}

Result<int64_t> CrashFS::Seek(int64_t offset, int whence) {
  std::lock_guard lock(mu_);
  if (crashed_) return ErrCrashed;
  return base_->Seek(offset, whence);
}

Result<int64_t> CrashFS::Stat() {
  std::lock_guard lock(mu_);
  if (crashed_) return ErrCrashed;
  return base_->Stat();
}

}  // namespace core
