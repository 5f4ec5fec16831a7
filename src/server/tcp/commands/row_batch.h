// The row batch of the batch write commands (the cached one and the direct
// one): an I client base id, then records of series id, value class, time,
// value and four quality bytes. Both commands walk it with this one reader
// and write it with WriteRowBatch; they differ only in what a failed row
// means to them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "core/engine/sorvik.h"
#include "foundation/cust_error/error.h"

namespace server::tcp {

inline constexpr size_t kBatchIdSize = 8;
// A record is refused when fewer bytes than this remain at its start, even
// for the classes that need fewer.
inline constexpr size_t kMinRecordSize = 25;

// One record; `value` points into the batch.
struct BatchRowT {
  int64_t series = 0;
  uint8_t cls = 0;
  int64_t time = 0;
  std::span<const uint8_t> value;
  core::QualityT quality{};
};

class RowReaderT {
 public:
  // `batch` holds at least the base id.
  explicit RowReaderT(std::span<const uint8_t> batch) : batch_(batch) {}

  enum Step { kRow, kEnd, kBroken };
  // kRow fills `row`; kEnd when the last record ended exactly at the end;
  // kBroken for a malformed record (nothing is read past it).
  Step Next(BatchRowT& row);

 private:
  std::span<const uint8_t> batch_;
  size_t pos_ = kBatchIdSize;
};

// The client base id of a batch of at least kBatchIdSize bytes.
int64_t BatchBaseId(std::span<const uint8_t> batch);
// The whole records of `batch`, up to its end or its first broken one.
int64_t CountRows(std::span<const uint8_t> batch);

struct BatchPolicyT {
  // Rows whose value class differs from their series' class are refused
  // (DataClassMissMatch). The direct command hands the bytes over as they
  // are; queued batches are written where nobody can answer, so they refuse.
  bool check_class = false;
  // The server's stop: looked at between two runs of rows, so that a long
  // batch does not hold the stop up. Only for a batch whose client waits for
  // the answer: an acknowledged batch must be written whole.
  const std::atomic<bool>* stop = nullptr;
};

// The error of a batch that the server's stop ended.
extern const cust_error::ErrorEntry ErrServerStopping;

struct BatchResultT {
  enum End { kComplete, kStopped, kBroken, kClosed, kServerStop } end = kComplete;
  // The failure that stopped the walk (kStopped, kClosed, kServerStop).
  cust_error::Error err;
  int64_t written = 0;
};

// Writes the records of `batch` one Add at a time. A failed row goes to
// `on_fail`, which returns true to go on with the next row; without it the
// first failure stops the walk. A closed base stops the walk once (kClosed,
// 10009) instead of failing every remaining row. The rows written before a
// stop stay written.
BatchResultT WriteRowBatch(core::Sorvik& db, std::span<const uint8_t> batch,
                           const BatchPolicyT& policy,
                           const std::function<bool(const cust_error::Error&)>& on_fail = {});

}  // namespace server::tcp
