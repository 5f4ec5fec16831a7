// A pass-through storage whose writes first ask a gate: a failure the gate
// returns is the write's, with nothing written. Tests use it to refuse
// growth (a full volume) or writes to one place (the info block).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "core/base_fs/fs.h"
#include "core/engine/sorvik.h"
#include "foundation/cust_error/errors.h"

namespace core::testing {

class GatedWriteFS final : public FS {
 public:
  using Gate = std::function<cust_error::Error(int64_t pos, size_t size)>;

  GatedWriteFS(std::unique_ptr<FS> base, Gate gate) : base_(std::move(base)), gate_(std::move(gate)) {}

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
    if (cust_error::Error err = gate_(pos, buf.size())) {
      if (n != nullptr) *n = 0;
      return err;
    }
    return base_->WriteAt(buf, pos, n);
  }
  cust_error::Error Sync() override { return base_->Sync(); }

 private:
  std::unique_ptr<FS> base_;
  Gate gate_;
};

// Engine options whose storage is gated; the gate also learns the block size.
inline SorvikOptions WithWriteGate(std::function<GatedWriteFS::Gate(const BaseInterface&)> make) {
  SorvikOptions so;
  so.open_fs = [make = std::move(make)](
                   const BaseInterface& bi) -> cust_error::Result<std::unique_ptr<FS>> {
    auto fs = bi.OpenFile();
    if (!fs.ok()) return fs.error();
    return std::unique_ptr<FS>(std::make_unique<GatedWriteFS>(std::move(*fs), make(bi)));
  };
  return so;
}

}  // namespace core::testing
