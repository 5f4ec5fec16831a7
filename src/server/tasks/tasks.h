// The tasks registry `Tasks()` (TasksT): the backup and restore tasks of the
// server, stored one document per task in the collection "tasks" of the
// project's store, and the run state machine of each task (TaskT).
//
// A task (TaskT) is one shared object for its whole registered life: Get and
// GetAll hand out the registry's own objects, and Update changes the stored
// fields of that object in place, so a run always reports into the record
// that the registry holds, and an update during a run keeps the run's state,
// its queues and the schedule's link.
//
// Run states: 0 idle or stopped, 1 running, 2 paused, 3 failed, 4 done. The
// engine reports only 0, 3 and 4; 1 and 2 are set by Start and Pause.
//
// Concurrency. The registry lock (mu_) guards the map and LastId. Each task
// has its own lock (the run lock) guarding every field of the task: stored
// fields, state, the command queue, the count of sends in progress, the
// schedule's state queue and the live-run flag. The run lock is never held
// while the catalogue or the event bus is called or while a queue is waited
// on; Remove holds it across the store's delete so that no run can start
// in between. Lock order: the schedules lock, the registry lock, a run lock,
// the catalogue of bases, the event bus, the store.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "cobaltine/cobaltine.h"
#include "cobaltine/structs/field.h"
#include "foundation/concurrency/bounded_queue.h"
#include "foundation/concurrency/clock.h"
#include "foundation/cross_def/value.h"
#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"

namespace core {
class BasesT;
}
namespace event {
class EventSystemT;
}

namespace server {

// Task types.
inline constexpr int32_t Backup = 0;
inline constexpr int32_t Restore = 1;

// Task states.
inline constexpr int32_t TaskIdle = 0;
inline constexpr int32_t TaskRunning = 1;
inline constexpr int32_t TaskPaused = 2;
inline constexpr int32_t TaskFailed = 3;
inline constexpr int32_t TaskDone = 4;

// Room of a run's command queue.
inline constexpr size_t kTaskCommandRoom = 5;

// Words of the command queue.
inline constexpr const char* kCommandStart = "Start";
inline constexpr const char* kCommandPause = "Pause";
inline constexpr const char* kCommandStop = "Stop";

// The collection of task documents and the legacy file imported once.
inline constexpr const char* kTasksCollection = "tasks";
inline constexpr const char* kLegacyTasksFile = "db.tl";

using TaskCommandQueue = concurrency::BoundedQueue<std::string>;
// A queue of task states; a schedule's watcher reads its own.
using TaskStateQueue = concurrency::BoundedQueue<int64_t>;

// The stored fields of a task: the document of "tasks" and the JSON form.
struct TaskRecordT {
  int64_t ID = 0;
  std::string Name;
  std::string Comment;
  int64_t NextStart = 0;  // legacy import only; never stored
  int64_t LastStart = 0;  // ms since 1970 of the latest backup start
  int32_t State = TaskIdle;
  int32_t Typ = Backup;
  cross_def::Map Parameters;

  static constexpr auto Fields() {
    using cobaltine::Field;
    using R = TaskRecordT;
    return std::tuple{Field("ID", "db:\"id\" json:\"id\"", &R::ID),
                      Field("Name", "db:\"name\" json:\"name\"", &R::Name),
                      Field("Comment", "db:\"comment\" json:\"comment\"", &R::Comment),
                      Field("NextStart", "db:\"-\" json:\"-\"", &R::NextStart),
                      Field("LastStart", "db:\"lastStart\" json:\"lastStart\"", &R::LastStart),
                      Field("State", "db:\"state\" json:\"state\"", &R::State),
                      Field("Typ", "db:\"typ\" json:\"typ\"", &R::Typ),
                      Field("Parameters", "db:\"parameters\" json:\"parameters\"", &R::Parameters)};
  }
  bool operator==(const TaskRecordT&) const = default;
};

// The document (and JSON) map of a record, by the keys above.
cross_def::Map TaskDocument(const TaskRecordT& rec);

class TasksT;
class TaskRun;

// One registered task and the state of its runs. Made by the registry.
class TaskT : public std::enable_shared_from_this<TaskT> {
 public:
  TaskT(TasksT* owner, TaskRecordT rec);
  TaskT(const TaskT&) = delete;
  TaskT& operator=(const TaskT&) = delete;

  int64_t ID() const { return id_; }
  // A copy of the stored fields as they stand (State, LastStart and the
  // parameter "lastTime" as the latest run left them).
  TaskRecordT Record() const;
  int32_t State() const;
  int32_t Typ() const;

  // Starts a new run, resumes a paused one, or leaves a live run alone. A
  // start that fails leaves the task in state 3 and returns the error.
  cust_error::Error Start();
  // Requests; they do nothing (and still succeed) without a command queue,
  // while another send is in progress, or from a state they do not apply to.
  void Pause();  // from state 1: state 2, "Pause" sent
  void Stop();   // from any state but 0: state 0, "Stop" sent

  // A run of this task has started and its end has not been handled yet.
  bool Live() const;
  // The job runner's reset before a start: state 0 unless a run is live.
  // True when the state was reset.
  bool ResetUnlessLive();
  // Links the state queue of a schedule when none is linked; true when
  // `out` is (now) the linked queue.
  bool SetCommandOutIfEmpty(std::shared_ptr<TaskStateQueue> out);
  std::shared_ptr<TaskStateQueue> CommandOut() const;
  // The command queue of the current run, or null.
  std::shared_ptr<TaskCommandQueue> Command() const;

 private:
  friend class TasksT;
  friend class TaskRun;

  // The record as Assign would make it: while a run is live it keeps the
  // run's State and LastStart; otherwise a state 1 or 2 becomes 0.
  TaskRecordT Merged(const TaskRecordT& rec) const;
  TaskRecordT MergedLocked(const TaskRecordT& rec) const;  // mu_ held
  // Replaces the stored fields, keeping the run's state while a run is live.
  void Assign(const TaskRecordT& rec);
  // The record with the fields the runs own (State, LastStart) as the task
  // holds them now, whatever `rec` says.
  TaskRecordT KeepRun(const TaskRecordT& rec) const;
  TaskRecordT KeepRunLocked(const TaskRecordT& rec) const;  // mu_ held
  void AssignKeepingRun(const TaskRecordT& rec);
  // StopAll's stop: any live run, whatever send is in progress.
  void StopForShutdown();
  // Sets state `next` and sends `word` when there is a command queue and
  // `may_send` holds (called with mu_ held); otherwise does nothing.
  void SendCommand(const char* word, int32_t next, bool (*may_send)(const TaskT&));
  // The run hands its end to the task: state, "lastTime" (backups only),
  // command queue closed and dropped. Returns the schedule's queue.
  std::shared_ptr<TaskStateQueue> EndRun(int32_t state, std::optional<int64_t> last_time);
  void SetLastStart(int64_t ms);
  void FailStart();

  TasksT* const owner_;
  const int64_t id_;
  mutable std::mutex mu_;  // the run lock
  TaskRecordT rec_;
  std::shared_ptr<TaskCommandQueue> command_;
  std::shared_ptr<TaskStateQueue> command_out_;
  int comm_state_ = 0;  // sends in progress
  bool live_ = false;
};

using TaskPtr = std::shared_ptr<TaskT>;
using TaskQueue = concurrency::BoundedQueue<TaskPtr>;

// Seams of the registry; the defaults are the process's own.
struct TasksOptions {
  cobaltine::CobaltineT* store = nullptr;  // null: Prj().DB() at each use
  core::BasesT* bases = nullptr;           // null: core::Bases at each use
  event::EventSystemT* bus = nullptr;      // null: event::Event()
  // Pauses of the engine's runs; null: the real clock.
  concurrency::Clock* clock = nullptr;
  // Wall time in nanoseconds since 1970; empty: the system clock.
  std::function<int64_t()> now_nanos;
  // Called on a run's thread before the engine starts (tests hold runs there).
  std::function<void(int64_t task_id)> before_run;
  // The data root holding "db.tl"; unset: config::MainPath().
  std::optional<std::string> main_path;
};

class TasksT {
 public:
  explicit TasksT(TasksOptions opts = {});
  // Stops the live runs and waits for them.
  ~TasksT();
  TasksT(const TasksT&) = delete;
  TasksT& operator=(const TasksT&) = delete;

  // Registers a new task with ID = LastId (LastId moves on also when the add
  // fails); returns the id, or -1 with the error. 15031 when the id is taken.
  cust_error::Result<int64_t> Add(TaskRecordT rec);
  // Rewrites the stored fields of task rec.ID; 15020 when it is not
  // registered. A store error leaves the task as it was.
  cust_error::Error Update(const TaskRecordT& rec);
  // Update of the registered record as `change` edits it, read and written
  // in one step under the registry lock, so that two changes never undo
  // each other; the fields the runs own stay the task's. 15022 when not
  // registered; `change`'s refusal changes nothing. Gives the new record.
  cust_error::Result<TaskRecordT> Change(
      int64_t id, const std::function<cust_error::Error(TaskRecordT&)>& change);
  // 15022 when not registered, 15030 in state 1 or 2.
  cust_error::Error Remove(int64_t id);
  // The registered task, or null.
  TaskPtr Get(int64_t id) const;
  // Every registered task, in no fixed order; the queue is closed after the
  // last one.
  std::shared_ptr<TaskQueue> GetAll() const;
  // Loads "tasks" anew, importing "db.tl" once when the collection is empty.
  cust_error::Error Load();
  int64_t LastId() const;

  // Tells every live run to stop and waits until each has ended; from its
  // start no run is started. Called before the catalogue of bases is
  // disposed, so that no run outlives its engine instance.
  void StopAll();

  const TasksOptions& options() const { return opts_; }
  cobaltine::CobaltineT* store() const;
  core::BasesT* bases() const;
  event::EventSystemT& bus() const;
  int64_t NowNanos() const;

 private:
  friend class TaskT;
  friend class TaskRun;

  cust_error::Error InsertDocument(const TaskRecordT& rec);
  // Runs `body` on a thread of its own, owned here; false once stopping.
  bool Spawn(const TaskPtr& task, std::function<void()> body);
  void ReapLocked();  // runs_mu_ held

  TasksOptions opts_;
  mutable std::mutex mu_;  // the registry lock
  std::map<int64_t, TaskPtr> tasks_;
  int64_t last_id_ = 0;

  // Live runs: their threads, joined when done and by StopAll.
  struct RunSlot {
    std::thread thread;
    std::weak_ptr<TaskT> task;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex runs_mu_;  // leaf
  std::condition_variable runs_cv_;
  std::list<RunSlot> runs_;
  bool stopping_ = false;
};

// The one registry, on the project's store and the process catalogue; made
// by the first call and never destroyed.
TasksT& Tasks();

}  // namespace server
