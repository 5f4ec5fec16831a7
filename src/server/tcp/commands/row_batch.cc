#include "server/tcp/commands/row_batch.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "core/catalogue/map_series.h"
#include "core/types/series_ids.h"
#include "foundation/cross_def/value.h"
#include "foundation/cust_error/errors.h"
#include "foundation/util/big_endian.h"

namespace server::tcp {

const cust_error::ErrorEntry ErrServerStopping{cust_error::kPlainErrors, 0, "ErrServerStopping",
                                               "server stopping"};

int64_t BatchBaseId(std::span<const uint8_t> batch) { return util::GetI64(batch.data()); }

int64_t CountRows(std::span<const uint8_t> batch) {
  RowReaderT reader(batch);
  BatchRowT row;
  int64_t n = 0;
  while (reader.Next(row) == RowReaderT::kRow) ++n;
  return n;
}

RowReaderT::Step RowReaderT::Next(BatchRowT& row) {
  const size_t n = batch_.size();
  if (pos_ >= n) return pos_ == n ? kEnd : kBroken;
  if (n - pos_ < kMinRecordSize) return kBroken;
  const uint8_t* p = batch_.data() + pos_;
  row.series = util::GetI64(p);
  row.cls = p[8];
  row.time = util::GetI64(p + 9);
  size_t at = 17;  // within the record; 25 bytes are known to be there
  size_t len = 0;
  if (row.cls == 0) {
    len = 8;
  } else if (row.cls == 1) {
    const int32_t l = util::GetI32(p + at);
    at += 4;
    if (l < 0) return kBroken;
    len = static_cast<size_t>(l);
  }
  const size_t left = n - pos_;
  // Value then quality must end within the batch; compared by subtraction so
  // that a huge length cannot wrap.
  if (left - at < len || left - at - len < 4) return kBroken;
  row.value = std::span<const uint8_t>(p + at, len);
  at += len;
  std::copy_n(p + at, 4, row.quality.begin());
  pos_ += at + 4;
  return kRow;
}

BatchResultT WriteRowBatch(core::Sorvik& db, std::span<const uint8_t> batch,
                           const BatchPolicyT& policy,
                           const std::function<bool(const cust_error::Error&)>& on_fail) {
  BatchResultT out;
  if (db.IsClose()) {
    out.end = BatchResultT::kClosed;
    out.err = cust_error::BaseNotOpened;
    return out;
  }
  // One value for the whole batch: its buffer is reused from row to row.
  cross_def::Value value{cross_def::Bytes{}};
  cross_def::Bytes& bytes = std::get<cross_def::Bytes>(value);
  // A row of a series known to hold 8-byte slots goes as its slot: no copy
  // into a growable buffer and no conversion of bytes per row.
  cross_def::Value slot_value{cross_def::Array8{}};
  cross_def::Array8& slot = std::get<cross_def::Array8>(slot_value);
  // The base's file lock is taken once for a run of rows, not per row.
  core::Sorvik::RowsWriter writer(db);
  RowReaderT reader(batch);
  BatchRowT row;
  // Rows of one series come in runs: its class is looked up once per run.
  int64_t known_series = 0;
  int known_class = -1;  // -1: not in the catalogue
  bool known = false;
  // Batches that go round many series meet each again and again: the classes
  // met are kept while the catalogue stays unchanged, so that its lock, which
  // every writer of the base shares, is taken once per series, not per row.
  std::unordered_map<int64_t, int> classes;
  uint64_t classes_version = 0;
  int64_t rows = 0;
  for (;;) {
    // Between two runs of rows, where the writer holds no lock.
    if (policy.stop != nullptr && ++rows % core::Sorvik::RowsWriter::kHoldRows == 0 &&
        policy.stop->load(std::memory_order_relaxed)) {
      writer.Release();
      out.end = BatchResultT::kServerStop;
      out.err = ErrServerStopping;
      return out;
    }
    switch (reader.Next(row)) {
      case RowReaderT::kEnd:
        return out;
      case RowReaderT::kBroken:
        out.end = BatchResultT::kBroken;
        return out;
      case RowReaderT::kRow:
        break;
    }
    cust_error::Error err;
    if (row.series <= core::EndReservedId) {
      err = cust_error::SeriesInvalidId;
    } else if (policy.check_class && row.cls <= 1) {
      if (!known || known_series != row.series) {
        core::MapSeries& catalogue = db.Series();
        // Read before the lookups, so that a change meanwhile drops them.
        const uint64_t version = catalogue.Version();
        if (version != classes_version) {
          classes.clear();
          classes_version = version;
        }
        if (auto it = classes.find(row.series); it != classes.end()) {
          known_class = it->second;
        } else {
          // The catalogue's lock is not taken under the writer's row locks;
          // a new series would release them at its first row anyway.
          writer.Release();
          auto [s, found] = catalogue.Load(row.series);
          known_class = found && s != nullptr ? s->Class : -1;
          if (known_class >= 0) classes.emplace(row.series, known_class);
        }
        // A series the first row creates is looked up again at the next row.
        known = known_class >= 0;
        known_series = row.series;
      }
      if (known_class >= 0 && known_class != row.cls) err = cust_error::DataClassMissMatch;
    }
    if (!err) {
      const cross_def::Value* v = &value;
      if (known && known_series == row.series && known_class == 0 &&
          row.value.size() == slot.size()) {
        std::copy(row.value.begin(), row.value.end(), slot.begin());
        v = &slot_value;
      } else {
        bytes.assign(row.value.begin(), row.value.end());
      }
      err = writer.Add(row.series, row.time, *v, row.quality);
      if (!err) {
        ++out.written;
        continue;
      }
      if (cust_error::Is(err, cust_error::BaseNotOpened)) {
        out.end = BatchResultT::kClosed;
        out.err = std::move(err);
        return out;
      }
    }
    writer.Release();  // the failure's handler may wait
    if (on_fail && on_fail(err)) continue;
    out.end = BatchResultT::kStopped;
    out.err = std::move(err);
    return out;
  }
}

}  // namespace server::tcp
