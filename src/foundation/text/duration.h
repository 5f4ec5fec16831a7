// Duration texts ("90s", "1h30m", "30d") and their short form. A duration is
// a signed 64-bit count of nanoseconds (int64_t) everywhere in the server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/cust_error/result.h"

namespace util {

inline constexpr int64_t kNanosecond = 1;
inline constexpr int64_t kMicrosecond = 1000 * kNanosecond;
inline constexpr int64_t kMillisecond = 1000 * kMicrosecond;
inline constexpr int64_t kSecond = 1000 * kMillisecond;
inline constexpr int64_t kMinute = 60 * kSecond;
inline constexpr int64_t kHour = 60 * kMinute;
inline constexpr int64_t kDay = 24 * kHour;

// Reads a sequence of decimal terms with units ("ns", "us", "µs", "μs", "ms",
// "s", "m", "h", "d"), optionally signed, e.g. "-1.5h" or "1d12h". Units are
// case-sensitive. Fails with a plain "time: ..." error quoting the input.
cust_error::Result<int64_t> ParseDuration(std::string_view text);

// As ParseDuration without the day unit: "1d" is an unknown unit.
cust_error::Result<int64_t> ParseDurationNoDays(std::string_view text);

// The standard form: "0s", "1.5ms", "250µs", "72h3m0.5s", "-1h0m0s".
std::string DurationString(int64_t d);

// The standard form without zero tails: "1h", "5m", "1h5m", "1h0m5s".
std::string ShortDur(int64_t d);

}  // namespace util
