// One run of a task: the starters that TaskT::Start calls for a new run and
// the run's own thread, which drives the engine's backup or restore of the
// base's engine instance and then hands the engine's final state to the task.
//
// A run holds one catalogue connection of its base (key -1) from its starter
// until its end, and with it the engine instance it was given, so the base
// stays open and the instance is never closed under the run. The engine
// pushes its last time (backups) before its final state, and the run reads
// both only after the engine has returned, so the last time is always in the
// task before its final state is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/cross_def/value.h"
#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"
#include "server/tasks/tasks.h"

namespace core {
class BasesT;
}

namespace server {

// "rangeType" of a backup.
inline constexpr int64_t BackupAll = 0;
inline constexpr int64_t BackupNextRange = 1;
inline constexpr int64_t BackupRanged = 2;
inline constexpr int64_t BackupNowRange = 3;

// A number parameter truncated to 64 bits; a missing key or a value that is
// no number counts as 0.
int64_t NumberParam(const cross_def::Map& params, const std::string& key);

// The start and end record times of a backup. `default_end` is the latest
// row time of the selected series, `now` the wall time in nanoseconds. A
// malformed "duration" gives the duration parser's error ("d" is refused).
struct BackupRangeT {
  int64_t start = 0;
  int64_t end = 0;
};
cust_error::Result<BackupRangeT> BackupRange(const cross_def::Map& params, int64_t default_end,
                                             int64_t now);

class TaskRun {
 public:
  // Both are called by TaskT::Start with the task in state 1 and a new
  // command queue. An error leaves no connection, no engine run and no
  // thread behind.
  static cust_error::Error StartBackup(const TaskPtr& task);
  static cust_error::Error StartRestoreBackup(const TaskPtr& task);

 private:
  // The run's end: the connection released first, then the task told, then
  // the schedule's queue (waiting while it is full).
  static void Finish(const TaskPtr& task, core::BasesT* bases, const std::string& base,
                     int64_t state, std::optional<int64_t> last_time);
};

}  // namespace server
