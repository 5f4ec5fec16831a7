// ScheduleInfoT: the stored fields of one schedule, as the collection
// "schedules" holds them and the web commands send them. A plain copyable
// record; the registered schedule (schedules.h) keeps one under its lock and
// hands out copies.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "cobaltine/structs/field.h"

namespace server {

// Schedule kinds (JobType).
inline constexpr int64_t ScheduleOnce = 0;  // disabled after one run
inline constexpr int64_t ScheduleRepeat = 1;

struct ScheduleInfoT {
  int64_t Id = 0;
  std::string Name;
  std::string Comment;
  int64_t TaskId = 0;
  bool Enabled = false;
  int64_t JobType = ScheduleOnce;
  int64_t StartTime = 0;  // ms since 1970 of the next start; due when not later than now
  std::string Interval;   // duration text, "d" allowed
  int64_t RetryCount = 0;
  int64_t State = 0;     // the task state last reported; 0 between runs and while running
  int64_t LastTime = 0;  // ms since 1970 of the last start by the job runner
  std::string LastDuration;

  static constexpr auto Fields() {
    using cobaltine::Field;
    using S = ScheduleInfoT;
    return std::tuple{
        Field("Id", "db:\"id\" json:\"id\"", &S::Id),
        Field("Name", "db:\"name\" json:\"name\"", &S::Name),
        Field("Comment", "db:\"comment\" json:\"comment\"", &S::Comment),
        Field("TaskId", "db:\"taskId\" json:\"taskId\"", &S::TaskId),
        Field("Enabled", "db:\"enabled\" json:\"enabled\"", &S::Enabled),
        Field("JobType", "db:\"jobType\" json:\"jobType\"", &S::JobType),
        Field("StartTime", "db:\"startTime\" json:\"startTime\"", &S::StartTime),
        Field("Interval", "db:\"interval\" json:\"interval\"", &S::Interval),
        Field("RetryCount", "db:\"retryCount\" json:\"retryCount\"", &S::RetryCount),
        Field("State", "db:\"state\" json:\"state\"", &S::State),
        Field("LastTime", "db:\"lastTime\" json:\"lastTime\"", &S::LastTime),
        Field("LastDuration", "db:\"lastDuration\" json:\"lastDuration\"", &S::LastDuration)};
  }
  bool operator==(const ScheduleInfoT&) const = default;
};

}  // namespace server
