// SorvikTestPeer: the engine's own operations, for the tests of the engine
// and of the modules built on it that drive them directly.
#pragma once

#include <cstdint>

#include "core/engine/retention.h"
#include "core/engine/sorvik.h"

namespace core {

// Each call goes straight to the wrapped engine with its arguments and result unchanged; the peer
// adds no locking or checks of its own.
class SorvikTestPeer {
 public:
  explicit SorvikTestPeer(Sorvik& db) : db_(db) {}

  // Unlike Sorvik::Add, this path takes neither the series' writer lock nor blockDBMutex itself,
  // and requests no retention hand-over. A null block, or an id with no index entry, gives
  // BaseBlockDataCorrupt.
  cust_error::Result<RowBlockPtr> AddInBlock(const RowBlockPtr& block, int64_t id, int64_t t,
                                             const cross_def::Value& value, QualityT q) {
    // The row may land in another block than the one passed: a full block with no next one is
    // swapped for what GetLastBlockById returns, so carry on with the returned block.
    return db_.AddInBlock(block, id, t, value, q);
  }
  cust_error::Result<RowBlockPtr> UpdateBlobChain(const RowBlockPtr& block, int64_t id, int64_t t,
                                                  const cross_def::Value& value, QualityT q) {
    return db_.UpdateBlobChain(block, id, t, value, q);
  }
  cust_error::Result<Sorvik::BlobValue> GetBlobValue(const RowBlockPtr& head,
                                                     const ravel_shift::DecoderT* convert) {
    return db_.GetBlobValue(head, convert);
  }
  cust_error::Result<RowBlockPtr> GetBlobPreviewBlock(int64_t offset, int64_t id) {
    return db_.GetBlobPreviewBlock(offset, id);
  }
  cust_error::Error AddBlobFromSeries(int64_t store_id, int64_t id, const cross_def::Value& value) {
    return db_.AddBlobFromSeries(store_id, id, value);
  }
  cust_error::Result<RecWitchCP> GetRangeWithCP(int64_t id, int64_t min, int64_t max,
                                                const ravel_shift::DecoderT* decoder, bool outer,
                                                const concurrency::Context& ctx) {
    return db_.GetRangeWithCP(id, min, max, decoder, outer, ctx);
  }
  cust_error::Result<RecWitchCP> GetFromCP(const RecordPointerT& cp, int64_t limit,
                                           int64_t direction, const ravel_shift::DecoderT* decoder,
                                           const concurrency::Context& ctx) {
    return db_.GetFromCP(cp, limit, direction, decoder, ctx);
  }
  // A reference to the live member that Add and RowsWriter hand series entries to, so changes made
  // through it affect the engine.
  RetentionT& Retention() { return db_.retention_; }
  int64_t UnixNow() const { return db_.UnixNow(); }

 private:
  // Not owned: the engine must outlive the peer.
  Sorvik& db_;
};

}  // namespace core
