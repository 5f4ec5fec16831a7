// Reading the keys of a web request's "p" and writing the JSON forms of the
// server's records: numbers read exactly and range-checked, the web time
// forms, records and range results, bases and series.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/base_record/base.h"
#include "core/record/record.h"
#include "core/series/series.h"
#include "foundation/cross_def/value.h"
#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"
#include "ravel_shift/convert.h"

namespace server::web {

using Json = nlohmann::json;           // requests
using OJson = nlohmann::ordered_json;  // replies: keys in the order written

// The member `key` of an object, or null when `p` is no object or lacks it.
const Json* Member(const Json& p, std::string_view key);
std::optional<std::string> Text(const Json& p, std::string_view key);
std::optional<bool> Bool(const Json& p, std::string_view key);
const Json* Object(const Json& p, std::string_view key);  // null unless an object
bool IsNumber(const Json& p, std::string_view key);

// A number truncated toward zero to an integer within [lo, hi]. Integer
// literals arrive exact; doubles are truncated.
enum class IntRead {
  kAbsent,  // missing, or not a number
  kOk,
  kBad,  // a number outside the range
};
IntRead ReadInt(const Json& p, std::string_view key, int64_t& out,
                int64_t lo = std::numeric_limits<int64_t>::min(),
                int64_t hi = std::numeric_limits<int64_t>::max());
// The truncation of one JSON number; nullopt outside [lo, hi].
std::optional<int64_t> TruncInt(const Json& v, int64_t lo = std::numeric_limits<int64_t>::min(),
                                int64_t hi = std::numeric_limits<int64_t>::max());
// An integer of a key that must be there: absent and out of range are both `err`.
cust_error::Result<int64_t> NeedInt(const Json& p, std::string_view key,
                                    const cust_error::Error& err,
                                    int64_t lo = std::numeric_limits<int64_t>::min(),
                                    int64_t hi = std::numeric_limits<int64_t>::max());
// An integer of a key with a default: absent gives `def`; out of range `err`.
cust_error::Result<int64_t> IntOr(const Json& p, std::string_view key, int64_t def,
                                  const cust_error::Error& err,
                                  int64_t lo = std::numeric_limits<int64_t>::min(),
                                  int64_t hi = std::numeric_limits<int64_t>::max());

// ---- time forms ----
// A series' view-time mode 0 is the millisecond form (milliseconds and a
// nanosecond part), any other value plain nanoseconds.
inline bool MillisForm(int64_t view_time_mod) { return view_time_mod == 0; }
// The engine time of "time key" (and in the millisecond form "ns key", 0 when
// absent; empty: none is read): `err` when the time is missing, not a number
// or does not fit 64-bit nanoseconds; a nanosecond part out of range too.
cust_error::Result<int64_t> EngineTime(const Json& p, std::string_view key, std::string_view ns_key,
                                       bool millis, const cust_error::Error& err);
// The web form of an engine time.
struct WebTime {
  int64_t Time = 0;
  int32_t NsOfTime = 0;
};
WebTime ToWebTime(int64_t t, bool millis);

// ---- values ----
// A request value as the converter takes it: integers exact, other numbers
// doubles, texts, booleans, objects and arrays, null as nothing. Recursive:
// requests are nested no deeper than kMaxRequestDepth (envelope.h).
cross_def::Value ToValue(const Json& v);
// The JSON form of a value: numbers that are not finite are null, an 8-byte
// slot is an array of numbers, bytes are a base64 text.
OJson ValueJson(const cross_def::Value& v);
std::string Base64(const uint8_t* data, size_t n);

// The text of ValueJson's tree, written straight into `out`.
void AppendValueJson(std::string& out, const cross_def::Value& v);

// ---- records ----
// {"Time","NsOfTime","Value","Q"}.
OJson RecJson(const core::RecT& r, bool millis);
// {"Recs":[RecJson...],"StartCP","EndCP","HasContinuation"} as text, written
// record by record into one buffer reserved from the bound below plus
// `room` (what the caller writes around it): a page holds thousands of
// records, and a tree of them costs many times the read.
std::string RangeJsonText(const core::RecWitchCP& r, bool millis, size_t room = 0);
// The same text appended to `out`. Rows of a read in the rows form are
// written as the records the engine would make of them with `decoder` (raw
// slots when it is null or empty), without making them.
void AppendRangeJson(std::string& out, const core::RecWitchCP& r, bool millis,
                     const ravel_shift::DecoderT* decoder = nullptr);
// An upper bound of the bytes RangeJsonText takes for records of scalars,
// texts and byte strings (what reads give), and rows, without writing it.
size_t RangeJsonBound(const core::RecWitchCP& r);
// The base record with its keys in their stored order.
OJson BaseJson(const core::BaseSettingsT& s);
// {"name","type","id" (text),"comment","view_time_mod","looping","class"}.
OJson SeriesJson(const core::SeriesT& s);

// Largest reply a read builds; a page above it is refused so that the client
// pages with a smaller limit.
inline constexpr size_t kMaxReplyBytes = size_t{256} << 20;
inline constexpr const char* kReplyTooLarge = "reply too large";

}  // namespace server::web
