// SeriesCount: live series in the legacy series file "<stem>.srd" of a base
// that is not open, for the catalogue of bases.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/cust_error/result.h"

namespace core {

inline constexpr const char* kSeriesFileExt = ".srd";
// Offset of the deleted flag in a legacy series record, from its length word.
inline constexpr size_t kSeriesDeletedAt = 531;

// Creates an empty file when there is none (count 0). Any failure comes
// without a count; the caller keeps the count unknown.
cust_error::Result<int64_t> SeriesCount(const std::string& stem);

}  // namespace core
