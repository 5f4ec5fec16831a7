/*
 * Turns the bytes of the legacy file into ScheduleInfoT records in two steps, framing and then
 * records. DecodeLegacySchedules cuts the payload out of a whole file, ReadLegacySchedules gets it
 * from the tasks' reader, and both hand it to ParseLegacySchedules. There one reader moves through
 * the count and the records, so fields must be taken strictly in file order. Failures come back in
 * err beside the records already decoded.
 */
#include "server/schedules/legacy_schedules.h"

#include <optional>

#include "brisklet/brisklet.h"
#include "foundation/util/big_endian.h"
#include "server/tasks/legacy_tasks.h"

namespace server {

const cust_error::ErrorEntry InitScheduleTasksError{
    cust_error::kPlainErrors, 0, "InitScheduleTasksError", "init schedule tasks error"};

namespace {

constexpr size_t kLengthOffset = 1;
constexpr size_t kPayloadOffset = 5;

// One record up to LastTime; nullopt when any of those fields is short.
std::optional<ScheduleInfoT> ReadRecord(brisklet::BriskletT& r) {
  // Each field is tested before it is stored, so a broken record is dropped whole rather than
  // handed on half filled.
  ScheduleInfoT s;
  auto id = r.GetInt64();
  if (!id) return std::nullopt;
  s.Id = *id;
  auto name = r.GetString();
  if (!name) return std::nullopt;
  s.Name = std::move(*name);
  auto comment = r.GetString();
  if (!comment) return std::nullopt;
  s.Comment = std::move(*comment);
  auto task_id = r.GetInt64();
  if (!task_id) return std::nullopt;
  s.TaskId = *task_id;
  auto enabled = r.GetBool();
  if (!enabled) return std::nullopt;
  s.Enabled = *enabled;
  auto job_type = r.GetInt64();
  if (!job_type) return std::nullopt;
  s.JobType = *job_type;
  auto start_time = r.GetInt64();
  if (!start_time) return std::nullopt;
  s.StartTime = *start_time;
  auto interval = r.GetString();
  if (!interval) return std::nullopt;
  s.Interval = std::move(*interval);
  auto retry = r.GetInt64();
  if (!retry) return std::nullopt;
  s.RetryCount = *retry;
  auto last_time = r.GetInt64();
  if (!last_time) return std::nullopt;
  s.LastTime = *last_time;
  s.State = 0;
  return s;
}

}  // namespace

LegacySchedulesT DecodeLegacySchedules(std::span<const uint8_t> file) {
  LegacySchedulesT out;
  if (file.size() < kPayloadOffset) {
    out.err =
        cust_error::Error::Plain(std::string(kLegacySchedulesFile) + ": shorter than its header");
    return out;
  }
  const int32_t length = util::GetI32(file.data() + kLengthOffset);
  // Testing this first also keeps the casts below from turning a length of -1 into a huge size.
  if (length <= 0) return out;
  // The header check above keeps this subtraction from wrapping. A 13-byte file leaves 8 bytes,
  // too few for a length of 16.
  if (file.size() - kPayloadOffset < static_cast<size_t>(length)) {
    out.err = cust_error::Error::Plain(std::string(kLegacySchedulesFile) +
                                       ": shorter than its payload length");
    return out;
  }
  return ParseLegacySchedules(file.subspan(kPayloadOffset, static_cast<size_t>(length)));
}

LegacySchedulesT ParseLegacySchedules(std::span<const uint8_t> payload) {
  LegacySchedulesT out;
  brisklet::BriskletT r = brisklet::NewReader(payload);
  // A negative count reads as no records: the loop does not run and no error is set.
  auto count = r.GetInt64();
  if (!count) {
    out.err = InitScheduleTasksError;
    return out;
  }
  // No reservation by the count: it comes from the file and is bounded only
  // by the records actually read.
  for (int64_t i = 0; i < *count; ++i) {
    auto rec = ReadRecord(r);
    if (!rec) {
      out.err = InitScheduleTasksError;
      return out;
    }
    if (auto last = r.GetString()) rec->LastDuration = std::move(*last);
    out.records.push_back(std::move(*rec));
  }
  return out;
}

LegacySchedulesT ReadLegacySchedules(const std::string& path) {
  cust_error::Result<std::vector<uint8_t>> payload = ReadLegacyPayload(path);
  if (!payload.ok()) {
    LegacySchedulesT out;
    out.err = payload.error();
    return out;
  }
  // The parser would report an empty payload as an unreadable count.
  if (payload->empty()) return {};
  return ParseLegacySchedules(*payload);
}

}  // namespace server
