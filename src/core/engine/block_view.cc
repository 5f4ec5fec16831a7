#include "core/engine/block_view.h"

namespace core {

cust_error::Error ChainGuard::Step() {
  if (++steps_ <= kFreeSteps || steps_ <= bound_) return {};
  bound_ = Bound();
  if (steps_ <= bound_) return {};
  return cust_error::Error::WithContext(
      cust_error::BaseCorrupted, "block chain of series " + std::to_string(id_) + " does not end");
}

int64_t ChainGuard::Bound() const {
  cust_error::Result<int64_t> size =
      bl_.fs() != nullptr ? bl_.fs()->Stat() : cust_error::Result<int64_t>(0);
  const int64_t bytes = size.ok() ? *size : bl_.size();
  return bytes / bl_.BlockSize() + 1;
}

}  // namespace core
