// A pass-through storage whose writes first ask a gate: a failure the gate
// returns is the write's, with nothing written. Tests use it to refuse
// growth (a full volume) or writes to one place (the info block).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "core/base_fs/fs.h"
#include "core/base_fs/wrapped_fs.h"
#include "core/engine/sorvik.h"
#include "foundation/cust_error/errors.h"

namespace core::testing {

class GatedWriteFS final : public WrappedFS {
 public:
  using Gate = std::function<cust_error::Error(int64_t pos, size_t size)>;

  GatedWriteFS(std::unique_ptr<FS> base, Gate gate)
      : WrappedFS(std::move(base)), gate_(std::move(gate)) {}

  cust_error::Error WriteAt(std::span<const uint8_t> buf, int64_t pos,
                            size_t* n = nullptr) override {
    if (cust_error::Error err = gate_(pos, buf.size())) {
      if (n != nullptr) *n = 0;
      return err;
    }
    return base_->WriteAt(buf, pos, n);
  }

 private:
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
