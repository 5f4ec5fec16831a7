/*
 * Forwards a view's requests to the block set or its store, and checks a chain walk's steps
 * against the blocks the data space can hold.
 */
#include "core/engine/block_view.h"

#include "core/engine/blocks.h"

namespace core {

uint64_t BlockFrees(BlocksT& bl) { return bl.Frees(); }

RowBlockPtr WriteBlockOf(BlocksT& bl, int64_t id) { return bl.operateBlocks().Load(id); }

uint64_t WriteBlocksVersion(BlocksT& bl) { return bl.operateBlocks().Version(); }

cust_error::Result<RowBlockPtr> BlockForView(BlocksT& bl, int64_t at, const RowBlockPtr& w) {
  return bl.store()->GetBlockInfoForRead(at, w);
}

cust_error::Error RowsForView(BlocksT& bl, RowBlockT& b, RowBlockT* w) {
  return bl.store()->GetBlockData(b, w);
}

cust_error::Result<int64_t> WalkStart(BlocksT& bl, int64_t id, int64_t t,
                                      const concurrency::Context& ctx) {
  return bl.ReadIndexBlockByTime(id, t, ctx);
}

cust_error::Error ChainGuard::Step() {
  // The first 32 steps ask for no size. With 100 blocks stored, step 33 sets the bound to 101, and
  // step 102 measures again and fails unless the space has grown.
  if (++steps_ <= kFreeSteps || steps_ <= bound_) return {};
  bound_ = Bound();
  if (steps_ <= bound_) return {};
  return cust_error::Error::WithContext(
      cust_error::BaseCorrupted, "block chain of series " + std::to_string(id_) + " does not end");
}

int64_t ChainGuard::Bound() const {
  cust_error::Result<int64_t> size =
      bl_.fs() != nullptr ? bl_.fs()->Stat() : cust_error::Result<int64_t>(0);
  // A failed Stat falls back to the block set's own size; without storage the bytes are 0 and the
  // bound is 1.
  const int64_t bytes = size.ok() ? *size : bl_.size();
  return bytes / bl_.BlockSize() + 1;
}

}  // namespace core
