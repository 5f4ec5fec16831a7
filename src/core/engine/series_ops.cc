#include "core/engine/series_ops.h"

#include <mutex>

#include "core/engine/blocks.h"
#include "core/catalogue/map_series.h"
#include "core/types/series_ids.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"

namespace core {

using cust_error::Error;
using cust_error::Result;

Error CreateSeries(Sorvik& db, SeriesT& s, NewIdT how) {
  if (how == NewIdT::kGiven) {
    if (s.Id == SeriesInfoId) return cust_error::IncorrectNewSeriesId;
    if (s.Id <= EndReservedId) return cust_error::SeriesInvalidId;
  }
  // A full base recycles for the record and for the first block: a series
  // that could give a block up may be busy being written, so the create asks
  // again as a row does. A record that failed that way linked nothing.
  BlocksT::NoLockT unlocked;
  Result<int64_t> id = BlocksT::WhileRecycleBusy(unlocked, [&]() -> Result<int64_t> {
    if (how != NewIdT::kGiven) {
      return db.Series().AddWithFreeId(s, how == NewIdT::kFreeNamedById);
    }
    if (Error err = db.Series().Add(s)) return err;
    return s.Id;
  });
  if (!id.ok()) return id.error();
  if (how != NewIdT::kGiven) {
    s.Id = *id;
    if (how == NewIdT::kFreeNamedById) s.Name = std::to_string(*id);
  }
  if (auto [stored, found] = db.Series().Load(s.Id); found) s.Class = stored->Class;
  Error first;
  {
    BlocksT& blocks = db.GetBlockList();
    std::unique_lock blk(blocks.blockDBMutex());
    first = blocks.WhileRecycleBusy(blk, [&] { return blocks.AddNewBlockIndex(s.Id, true); })
                .error();
  }
  // The new series is acknowledged once its record and first block are
  // durable: after a crash the opening finds it by them, whatever the saved
  // index says. The index itself follows with the debounced save.
  if (!first) first = db.SyncData();
  if (!first) return {};
  // A series without a durable first block takes no rows: take it out again.
  logger::ErrorLogger.Println("create series", s.Id, first.Text());
  if (Error undo = db.DelSeries(s.Id)) {
    logger::ErrorLogger.Println("remove half-created series", s.Id, undo.Text());
  }
  return first;
}

Error Sorvik::AddFirstBlock(int64_t id) {
  std::lock_guard<std::mutex> l(blockList_->blockDBMutex());
  return blockList_->AddNewBlockIndex(id, true).error();
}

Result<SeriesBoundsT> SeriesBounds(Sorvik& db, int64_t id, bool empty_is_error) {
  auto [m, found] = db.GetBlockIndex(id);
  if (!found) return Error(cust_error::IncorrectSeriesEmptyData);
  SeriesBoundsT b;
  int64_t first = 0;
  {
    std::lock_guard<std::mutex> l(m->mutex());
    b.Min = m->Min();
    b.Max = m->Max();
    b.Rows = m->RowCount();
    b.Blocks = m->Count();
    first = m->S();
  }
  b.Start.Id = id;
  b.Start.Offset = first;
  b.Start.RowIndex = 0;
  b.Start.Time = b.Min;
  if (empty_is_error && b.Min > b.Max) return Error(cust_error::IncorrectSeriesEmptyData);
  Result<RecordPointerT> last = db.GetCP(id, b.Max);
  if (!last.ok()) return last.error();
  b.End = *last;
  return b;
}

}  // namespace core
