/*
 * Runs a backup or a restore on a thread of its own. A starter opens the base through OpenRun,
 * checks the parameters and hands a body to TasksT::Spawn; the body calls the engine, reads the
 * final state from a local queue and ends in Finish. HeldConnection gives the connection back if
 * the start fails, and Finish does so once a thread has been spawned. Parameters come from a
 * loosely typed map, which the helpers read without failing on a missing key or another type.
 */
#include "server/tasks/task_run.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "core/backup/backup.h"
#include "core/bases/bases.h"
#include "core/catalogue/map_series.h"
#include "core/engine/sorvik.h"
#include "foundation/cust_error/errors.h"
#include "foundation/event/event_system.h"
#include "foundation/logger/logger.h"
#include "foundation/text/duration.h"
#include "server/tasks/series_select.h"

namespace server {
namespace {

using cust_error::Error;

// Connect and Disconnect get the same key, so that a release names the connection that was taken.
constexpr int64_t kRunKey = -1;
constexpr const char* kRunCaller = "backup";
// Room of the queues the engine reports into: each gets one value, read
// after the engine has returned.
constexpr size_t kStateRoom = 10;
constexpr size_t kResultRoom = 1;

// The result points into `params` and is valid only as long as that map's entry; a missing key and
// a value that is no text both give null.
const std::string* TextParam(const cross_def::Map& params, const std::string& key) {
  auto it = params.find(key);
  return it != params.end() ? it->second.If<std::string>() : nullptr;
}

bool IsNumber(const cross_def::Value& v) {
  return std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // bool counts as arithmetic in C++, so it is shut out by name; otherwise true would be
        // read as 1.
        return std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;
      },
      v.variant());
}

// Casting a double outside the int64_t range is undefined, so both ends are clamped first. The
// upper literal rounds to 2^63 as a double, which is why `>=` is needed. 1e300 gives INT64_MAX,
// -2.9 gives -2 and NaN gives 0.
int64_t Truncate(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

int64_t ToInt64(const cross_def::Value& v) {
  return std::visit(
      [](const auto& x) -> int64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_floating_point_v<T>) {
          return Truncate(static_cast<double>(x));
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          // Saturates instead of wrapping: 2^63 gives INT64_MAX, where a plain cast would give a
          // negative number.
          return x > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                     ? std::numeric_limits<int64_t>::max()
                     : static_cast<int64_t>(x);
        } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          return static_cast<int64_t>(x);
        } else {
          return 0;
        }
      },
      v.variant());
}

// The connection a starter took; released on every way out until the run's
// thread takes it over.
class HeldConnection {
 public:
  HeldConnection(core::BasesT* bases, std::string name) : bases_(bases), name_(std::move(name)) {}
  ~HeldConnection() {
    if (bases_ != nullptr) (void)bases_->Disconnect(name_, kRunKey);
  }
  // A copy would disconnect the same connection a second time.
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;
  // Clearing the pointer turns the destructor into a no-op; the run's Finish then disconnects.
  void Release() { bases_ = nullptr; }

 private:
  core::BasesT* bases_;
  std::string name_;
};

// Holds copies of the texts, so a run does not depend on the parameter map they were read from.
struct Opened {
  std::string base_name;
  std::string backup_name;
  std::string backup_path;
  std::shared_ptr<core::Sorvik> db;
};

// Steps shared by both starters: base name, connection, record, file name
// and folder, engine instance. On success `held` owns the connection.
cust_error::Result<Opened> OpenRun(core::BasesT* bases, const cross_def::Map& params,
                                   std::optional<HeldConnection>& held, bool log_connect) {
  const std::string* base = TextParam(params, "baseName");
  if (base == nullptr) return Error(cust_error::IncorrectBaseName);
  if (bases == nullptr) return Error(cust_error::IncorrectBaseName);
  if (Error err = bases->Connect(*base, kRunKey, kRunCaller)) {
    if (log_connect) logger::ErrorLogger.Println(err.Text());
    return err;
  }
  // From here on an early return leaves the release to `held`; before this line no connection has
  // been taken.
  held.emplace(bases, *base);
  auto rec = bases->Get(*base);
  if (!rec.ok()) return rec.error();
  const std::string* name = TextParam(params, "backupName");
  if (name == nullptr) return Error(cust_error::IncorrectTaskBackupName);
  const std::string* path = TextParam(params, "backupPath");
  if (path == nullptr) return Error(cust_error::IncorrectTaskBackupPath);
  std::shared_ptr<core::Sorvik> db = (*rec)->Db();
  if (db == nullptr || db->IsClose()) return Error(cust_error::BaseNotOpened);
  return Opened{*base, *name, *path, std::move(db)};
}

int64_t FinalState(TaskStateQueue& state) {
  std::optional<int64_t> v = state.TryPop();
  // An engine that returned without a final state failed.
  return v ? *v : core::kBackupFailed;
}

}  // namespace

void TaskRun::Finish(const TaskPtr& task, core::BasesT* bases, const std::string& base,
                     int64_t state, std::optional<int64_t> last_time) {
  if (bases != nullptr) {
    // A failed release is only logged, because the task must still leave its running state and a
    // waiting schedule must still get its value.
    if (Error err = bases->Disconnect(base, kRunKey)) {
      logger::ErrorLogger.Println("task", task->ID(), "release of base", base, ":", err.Text());
    }
  }
  // EndRun stores the state and the last time under the task's lock and hands back the queue, so
  // the push below can wait without holding that lock.
  std::shared_ptr<TaskStateQueue> out = task->EndRun(static_cast<int32_t>(state), last_time);
  if (out != nullptr) out->Push(state);
}

int64_t NumberParam(const cross_def::Map& params, const std::string& key) {
  auto it = params.find(key);
  if (it == params.end() || !IsNumber(it->second)) return 0;
  return ToInt64(it->second);
}

cust_error::Result<BackupRangeT> BackupRange(const cross_def::Map& params, int64_t default_end,
                                             int64_t now) {
  BackupRangeT r{0, default_end};
  // A missing "rangeType" reads as 0 and takes the default branch like an unknown number: the
  // range stays 0 to `default_end`.
  switch (NumberParam(params, "rangeType")) {
    case BackupNextRange:
      r.start = NumberParam(params, "lastTime");
      break;
    case BackupRanged: {
      r.start = NumberParam(params, "startTime");
      auto it = params.find("endTime");
      // A numeric 0 is taken as the end; `default_end` stays only when the key is missing or its
      // value is no number.
      if (it != params.end() && IsNumber(it->second)) r.end = ToInt64(it->second);
      break;
    }
    case BackupNowRange:
      // A duration that is no text leaves the full range in place, while a text that does not
      // parse is an error. "1h" gives a start 3,600,000,000,000 ns before `now`.
      if (const std::string* d = TextParam(params, "duration")) {
        cust_error::Result<int64_t> span = util::ParseDurationNoDays(*d);
        if (!span.ok()) return span.error();
        r.end = now;
        r.start = now - *span;
      }
      break;
    default:
      break;
  }
  return r;
}

cust_error::Error TaskRun::StartBackup(const TaskPtr& task) {
  TasksT& reg = *task->owner_;
  const TaskRecordT rec = task->Record();
  const std::shared_ptr<TaskCommandQueue> command = task->Command();
  core::BasesT* bases = reg.bases();
  std::optional<HeldConnection> held;
  auto opened = OpenRun(bases, rec.Parameters, held, false);
  if (!opened.ok()) return opened.error();

  const std::string* list = TextParam(rec.Parameters, "series");
  if (list == nullptr) return cust_error::IncorrectSeriesList;
  const std::vector<core::SeriesPtr> all = opened->db->Series().GetAll();
  std::vector<int64_t> ids;
  // Plain pointers are enough here: `all` owns the series until the copies below have been made.
  std::map<int64_t, const core::SeriesT*> by_id;
  ids.reserve(all.size());
  for (const core::SeriesPtr& s : all) {
    ids.push_back(s->Id);
    by_id[s->Id] = s.get();
  }
  auto selected = SelectSeries(*list, ids);
  if (!selected.ok()) return selected.error();
  // SelectSeries accepts an empty selection but a backup does not, so "5,-5" is refused here.
  if (selected->empty()) return cust_error::IncorrectSeriesList;
  std::vector<core::SeriesT> series;
  series.reserve(selected->size());
  int64_t default_end = 0;
  for (int64_t id : *selected) {
    // `at` finds each id, as SelectSeries returns only ids taken from `ids`. The series are copied
    // for the thread, and an id selected twice is copied twice.
    series.push_back(*by_id.at(id));
    auto [m, found] = opened->db->GetBlockIndex(id);
    if (found && m != nullptr) {
      // The index is read under its own mutex. The result is the largest Max of the selected
      // series, or 0 when none of them has a block index.
      std::lock_guard lk(m->mutex());
      default_end = std::max(default_end, m->Max());
    }
  }

  // One clock reading serves both the range and the start time. A start refused before
  // SetLastStart keeps the task's previous start time and publishes nothing.
  const int64_t now = reg.NowNanos();
  auto range = BackupRange(rec.Parameters, default_end, now);
  if (!range.ok()) return range.error();
  const int64_t last_start = now / 1'000'000;
  task->SetLastStart(last_start);

  cross_def::OutPacketT packet;
  packet.Command = "updateTask";
  packet.Param["TaskInst"] = cross_def::Map{{"id", task->ID()}, {"last_start", last_start}};
  reg.bus().Publish(event::UpdateTask, std::move(packet), kRunKey);

  const int64_t range_type = NumberParam(rec.Parameters, "rangeType");
  core::BackupEnv env{&reg.bus(), reg.options().clock};
  // The body outlives this call, so its captures are by value; a reference to a local would dangle
  // once the starter returns.
  auto body = [task, bases, db = opened->db, base = opened->base_name, path = opened->backup_path,
               name = opened->backup_name, series = std::move(series), command, range_type,
               start = range->start, end = range->end, env, hook = reg.options().before_run] {
    TaskStateQueue state(kStateRoom);
    TaskStateQueue result(kResultRoom);
    if (hook) hook(task->ID());
    core::Backup(*db, range_type, task->ID(), path, name, start, end, series, *command, state,
                 &result, env);
    const std::optional<int64_t> last = result.TryPop();
    const int64_t final_state = FinalState(state);
    // A backup hands over a number in each case: when the engine gave no last time, 0 replaces the
    // task's "lastTime".
    Finish(task, bases, base, final_state, last.value_or(0));
  };
  // The duty to disconnect moves to the thread only once Spawn has accepted the body. On a refusal
  // `held` still owns the connection and releases it on return.
  if (!reg.Spawn(task, std::move(body))) return Error::Plain("tasks are stopping");
  held->Release();
  return {};
}

cust_error::Error TaskRun::StartRestoreBackup(const TaskPtr& task) {
  TasksT& reg = *task->owner_;
  const TaskRecordT rec = task->Record();
  const std::shared_ptr<TaskCommandQueue> command = task->Command();
  core::BasesT* bases = reg.bases();
  std::optional<HeldConnection> held;
  // Unlike a backup, a restore also has a failed connect logged.
  auto opened = OpenRun(bases, rec.Parameters, held, true);
  if (!opened.ok()) return opened.error();

  const int64_t started = reg.NowNanos();
  core::BackupEnv env{&reg.bus(), reg.options().clock};
  auto body = [task, bases, db = opened->db, base = opened->base_name, path = opened->backup_path,
               name = opened->backup_name, command, env, hook = reg.options().before_run, started] {
    // The length is measured on the steady clock, which wall clock changes do not touch; `started`
    // is the wall time and serves only the log line.
    const auto began = std::chrono::steady_clock::now();
    TaskStateQueue state(kStateRoom);
    if (hook) hook(task->ID());
    core::Restore(*db, task->ID(), path, name, *command, state, env);
    // No last time is passed, so a restore leaves the task's "lastTime" as it is.
    Finish(task, bases, base, FinalState(state), std::nullopt);
    logger::DebugLogger.Println(
        "restore complete", started,
        util::DurationString(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now() - began)
                                 .count()));
  };
  if (!reg.Spawn(task, std::move(body))) return Error::Plain("tasks are stopping");
  held->Release();
  return {};
}

}  // namespace server
