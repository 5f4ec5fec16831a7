// Series operations that both client protocols run the same way: creating a
// series with its first block, and the bounds of a series' rows.
#pragma once

#include <cstdint>

#include "core/engine/sorvik.h"
#include "core/record/record.h"
#include "core/series/series.h"
#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"

namespace core {

// How a new series gets its id: the one given, or the smallest unused one
// drawn inside the catalogue's add step (and then also its name).
enum class NewIdT { kGiven, kFree, kFreeNamedById };

// Adds `s` to the catalogue and gives it its first block and index entry. A
// drawn id (and name) is written into `s`. Reserved ids are refused (SeriesInvalidId, or
// IncorrectNewSeriesId for the catalogue's own id). When the first block
// cannot be made, or the data space not synced, the series is removed again
// and the error returned. One sync per create, shared by concurrent ones.
cust_error::Error CreateSeries(Sorvik& db, SeriesT& s, NewIdT how);

// The bounds of a series as its index entry holds them.
struct SeriesBoundsT {
  int64_t Min = 0;
  int64_t Max = 0;
  int64_t Rows = 0;
  int64_t Blocks = 0;
  RecordPointerT Start;  // {id, first block, row 0, Min}
  RecordPointerT End;    // GetCP of Max
};

// No index entry: IncorrectSeriesEmptyData. An entry without rows (Min above
// Max) gives that error too with `empty_is_error`, else the end pointer's.
cust_error::Result<SeriesBoundsT> SeriesBounds(Sorvik& db, int64_t id, bool empty_is_error);

}  // namespace core
