// Reserved series ids: the system series that holds a base's series catalogue,
// the users series, and the end of the reserved range.
#pragma once

#include <cstdint>
#include <limits>

namespace core {

inline constexpr int64_t SeriesInfoId = std::numeric_limits<int64_t>::min();
inline constexpr int64_t UserInfoId = SeriesInfoId + 1;
inline constexpr int64_t EndReservedId = SeriesInfoId + 8;

}  // namespace core
