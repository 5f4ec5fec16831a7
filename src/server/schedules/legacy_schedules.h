// Reader of the legacy schedules file "db.sl", imported once when the
// collection "schedules" is empty. Layout (integers big-endian): a packet type
// byte (not read), a signed 4-byte payload length L at offset 1 and, when
// L > 0, the payload at offset 5 in the stream-buffer encoding: an 8-byte
// count, then per schedule Id (8), Name (text), Comment (text), TaskId (8),
// Enabled (1), JobType (8), StartTime (8), Interval (text), RetryCount (8),
// LastTime (8), LastDuration (text). The file holds no state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "foundation/cust_error/error.h"
#include "server/schedules/schedule_record.h"

namespace server {

inline constexpr const char* kLegacySchedulesFile = "db.sl";

// A count or a record (up to LastTime) that cannot be read whole.
extern const cust_error::ErrorEntry InitScheduleTasksError;

struct LegacySchedulesT {
  // Every record read, in file order; on InitScheduleTasksError the ones
  // before the broken record.
  std::vector<ScheduleInfoT> records;
  cust_error::Error err;
};

// Decodes the whole file. A file shorter than its 5-byte header, or shorter
// than the payload its length names, is an error of its own. A missing last
// text (LastDuration) leaves it empty and is no error: older writers cut it.
LegacySchedulesT DecodeLegacySchedules(std::span<const uint8_t> file);
// The payload alone: the count, then the records.
LegacySchedulesT ParseLegacySchedules(std::span<const uint8_t> payload);

// Reads the file at `path` (the tasks' legacy payload reader) and decodes
// it; a file that cannot be read gives an error naming it.
LegacySchedulesT ReadLegacySchedules(const std::string& path);

}  // namespace server
