// BlockView: one block of a series' chain as a reader sees it, for the reads
// that take no base-wide lock. The header and (class 0) the rows in use are
// copied together under the block's own lock while the block is held, so a
// concurrent append or roll-over is seen whole or not at all and an
// eviction cannot free the rows under the reader.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/block_cache/block_store.h"
#include "core/block_cache/row_block.h"
#include "core/types/block_layout.h"
#include "foundation/cust_error/error.h"
#include "foundation/cust_error/errors.h"
#include "foundation/concurrency/context.h"
#include "foundation/cust_error/result.h"

namespace core {

class BlocksT;

// What a view asks of the block set, out of line so that the readers over
// the engine need not see the block set itself.
uint64_t BlockFrees(BlocksT& bl);  // see BlocksT::Frees
RowBlockPtr WriteBlockOf(BlocksT& bl, int64_t id);
// Moves on whenever a series gets another write block object (BlockT::Version).
uint64_t WriteBlocksVersion(BlocksT& bl);
cust_error::Result<RowBlockPtr> BlockForView(BlocksT& bl, int64_t at, const RowBlockPtr& w);
cust_error::Error RowsForView(BlocksT& bl, RowBlockT& b, RowBlockT* w);
// The block a forward walk from time `t` starts at (BlocksT::ReadIndexBlockByTime).
cust_error::Result<int64_t> WalkStart(BlocksT& bl, int64_t id, int64_t t,
                                      const concurrency::Context& ctx);

struct BlockView {
  RowBlockPtr block;  // held: eviction cannot free what is being read
  int64_t at = kNoBlock;
  BlockInfoT h;
  std::vector<RowT> rows;  // reused from block to block
  uint64_t frees = 0;      // the base's count of freed blocks before the copy
  int64_t n() const { return static_cast<int64_t>(rows.size()); }

  // The series' write block, looked up again only when the table changed:
  // the table's lock is shared by every reader of the base, and a walk
  // would take it at every block.
  const RowBlockPtr& WriteBlock(BlocksT& bl, int64_t id) {
    const uint64_t version = WriteBlocksVersion(bl);
    if (!write_known_ || write_id_ != id || write_version_ != version) {
      write_ = WriteBlockOf(bl, id);
      write_id_ = id;
      write_version_ = version;
      write_known_ = true;
    }
    return write_;
  }

 private:
  RowBlockPtr write_;
  int64_t write_id_ = 0;
  uint64_t write_version_ = 0;
  bool write_known_ = false;
};

// Fills `v` with the block at `at`. `want_rows(b)` is asked under the lock
// whether a class 0 block's rows are needed. A write block that rolled over
// between the lookup and the lock lives at another place by then: look
// again, which finds the rows written at `at`.
template <class WantRows>
cust_error::Error View(BlocksT& bl, int64_t at, int64_t id, BlockView& v, WantRows want_rows) {
  v.frees = BlockFrees(bl);
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The write block's handle is taken before the lock: only the block at
    // `at` is locked, and the rows are loaded against this very write block.
    const RowBlockPtr w = v.WriteBlock(bl, id);
    cust_error::Result<RowBlockPtr> r = BlockForView(bl, at, w);
    if (!r.ok()) return r.error();
    RowBlockT& b = **r;
    std::lock_guard<std::mutex> l(b.mx);
    if (b.BlockOffset != at) continue;
    v.rows.clear();
    // A block freed or reused by another series meanwhile is handed back
    // as it is, without rows: the caller sees it is foreign.
    if (b.Class == kClassRows && b.Delete == 0 && b.Id == id && b.Offset > 0 && want_rows(b)) {
      // A copy that ends the chain but is not the write block is one the
      // write block has left or is about to take over: look again.
      if (b.NextBlock == kNoBlock && r->get() != w.get()) continue;
      if (cust_error::Error err = RowsForView(bl, b, w.get())) return err;
      const auto n = static_cast<size_t>(b.RowsInUse());
      v.rows.assign(b.Rows.begin(), b.Rows.begin() + static_cast<std::ptrdiff_t>(n));
    }
    v.h = b.Header();
    BlockStoreT::Recycle(std::exchange(v.block, *r));
    v.at = at;
    return {};
  }
  return cust_error::Error::WithContext(cust_error::BaseBlockDataCorrupt,
                                        "block " + std::to_string(at) + " keeps moving");
}

inline cust_error::Error ViewHeader(BlocksT& bl, int64_t at, int64_t id, BlockView& v) {
  return View(bl, at, id, v, [](const RowBlockT&) { return false; });
}

inline cust_error::Error ViewRows(BlocksT& bl, int64_t at, int64_t id, BlockView& v) {
  return View(bl, at, id, v, [](const RowBlockT&) { return true; });
}

// Bounds a chain walk by the blocks the data space holds, so a link cycle
// ends as BaseCorrupted instead of running until the deadline. The size is
// asked only once a walk gets long, and once more before giving up, since
// writers grow the space while a walk follows them.
class ChainGuard {
 public:
  ChainGuard(BlocksT& bl, int64_t id) : bl_(bl), id_(id) {}
  cust_error::Error Step();

 private:
  static constexpr int64_t kFreeSteps = 32;
  int64_t Bound() const;

  BlocksT& bl_;
  const int64_t id_;
  int64_t steps_ = 0;
  int64_t bound_ = 0;
};

// The block after `h` in its chain: for the head of a blob record the block
// after the whole record, else the next link.
inline int64_t After(const BlockInfoT& h) {
  if (h.Class == kClassBlob && h.Offset != 0 && BlobPart(h.Offset) == 1) return h.Max;
  return h.NextBlock;
}

// A block the walk reached that is not a live block of the series: freed or
// reused by another series while the walk went on.
inline bool Foreign(const BlockInfoT& h, int64_t id) { return h.Delete != 0 || h.Id != id; }

// Whether `next`, reached from the row block at `from` in the walk's
// direction, still links back to it: a block freed and placed again
// meanwhile (by this series too) does not.
inline bool LinksBack(const BlockInfoT& next, int64_t from, bool forward) {
  return (forward ? next.PreviewBlock : next.NextBlock) == from;
}

// The block a walk stands on, as it copied it. Places are reused once a
// block is freed, so a block that links back to this one proves nothing if
// it was freed and placed again since the copy (the walk would take rows of
// another part of the chain). Frees are counted: only when one happened
// since the copy is the block looked at again.
struct WalkStep {
  int64_t at = kNoBlock;
  int64_t min = 0;
  uint64_t frees = 0;  // the count before the copy

  WalkStep() = default;
  explicit WalkStep(const BlockView& v) : at(v.at), min(v.h.Min), frees(v.frees) {}
};

inline cust_error::Result<bool> Replaced(BlocksT& bl, int64_t id, const WalkStep& from) {
  if (from.at == kNoBlock || BlockFrees(bl) == from.frees) return false;
  BlockView now;
  if (cust_error::Error err = ViewHeader(bl, from.at, id, now)) return err;
  return Foreign(now.h, id) || now.h.Min != from.min;
}

// Whether a forward walk that came from `from` to the block with header `h`
// met a chain that changed under it: `h` no longer links back, or `from` was
// freed and placed again since the walk copied it.
inline cust_error::Result<bool> Relinked(BlocksT& bl, int64_t id, const WalkStep& from,
                                         const BlockInfoT& h) {
  if (from.at == kNoBlock) return false;
  if (!LinksBack(h, from.at, true)) return true;
  return Replaced(bl, id, from);
}

// How often a walk that met a freed or foreign block starts again from the
// index before it takes the chain as broken: retention and deletions move
// the chain's head along, so a second look nearly always succeeds.
inline constexpr int kWalkRestarts = 8;

}  // namespace core
