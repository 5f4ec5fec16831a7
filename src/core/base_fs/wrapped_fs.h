// WrappedFS: a storage that passes every call to the one it wraps, for the
// wrappers of tests (fault injection, crash points) that override only the
// calls they watch or break. Owns the wrapped storage.
#pragma once

#include <memory>
#include <utility>

#include "core/base_fs/fs.h"

namespace core {

class WrappedFS : public FS {
 public:
  explicit WrappedFS(std::unique_ptr<FS> base) : base_(std::move(base)) {}

  FS& base() { return *base_; }

  cust_error::Error Close() override { return base_->Close(); }
  uint64_t Free() override { return base_->Free(); }
  cust_error::Error Init(const BaseInterface& bi) override { return base_->Init(bi); }
  cust_error::Error ReadAt(std::span<uint8_t> buf, int64_t pos, size_t* n = nullptr) override {
    return base_->ReadAt(buf, pos, n);
  }
  cust_error::Error Remove() override { return base_->Remove(); }
  cust_error::Result<int64_t> Seek(int64_t offset, int whence) override {
    return base_->Seek(offset, whence);
  }
  cust_error::Result<int64_t> Stat() override { return base_->Stat(); }
  cust_error::Error Truncate(int64_t size) override { return base_->Truncate(size); }
  cust_error::Error Grow(int64_t size) override { return base_->Grow(size); }
  cust_error::Error WriteAt(std::span<const uint8_t> buf, int64_t pos,
                            size_t* n = nullptr) override {
    return base_->WriteAt(buf, pos, n);
  }
  cust_error::Error Sync() override { return base_->Sync(); }

 protected:
  std::unique_ptr<FS> base_;
};

}  // namespace core
