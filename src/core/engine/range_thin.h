// Thinning of range reads: a range cut into equal time windows, each kept as
// its first record, its smallest and largest value and its last record.
#pragma once

#include <cstdint>

#include "core/record/record.h"

namespace core {

// Records per page of a thinned read.
inline constexpr int64_t kThinPage = 1000;

// The reduction of a window that fits in one page (records in ascending
// time): fewer than 5 records are kept whole; otherwise the first, the
// smallest and the largest (earliest of equal extremes, in time order, each
// left out when it is the first or last record) and the last record.
RecList thinningCalc(const RecList& page);

// The reduction `reduction` (at least 2 records) of a window extended by the
// next page of the same window (at least 1 record). The window's first
// record stays first but takes no part in the search for the extremes.
RecList thinningCalcNext(const RecList& page, const RecList& reduction);

// The window width of a density: (max - min) * 4 / dpi, truncated toward
// zero, worked out in 128 bits and held within [1, INT64_MAX].
int64_t thinningWidth(int64_t min, int64_t max, int64_t dpi);

}  // namespace core
