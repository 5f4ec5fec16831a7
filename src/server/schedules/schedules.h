// The schedules registry `Schedules()` (SchedulesT) and its job runner. A
// schedule starts one task at its start time, once (ScheduleOnce, then it
// disables itself) or again and again with a fixed interval. Schedules are
// stored one document per schedule in the collection "schedules" of the
// project's store, keyed by the decimal id.
//
// A registered schedule (ScheduleT) is one shared object for its whole
// registered life: Update changes its stored fields in place, so the watcher
// that follows its task's runs always writes into the record the registry
// holds, and the job runner sees the states of the runs it started.
//
// Run cycle: the job runner starts a due schedule's task and moves its start
// time on by one interval; the watcher takes the states the task's runs
// report (0 stopped, 3 failed, 4 done), and on each final one moves the start
// time to one interval after the end of the run. When due again, a schedule
// whose run ended with 3 or 4 is closed (state 0, LastDuration), and started
// again at the pass after.
//
// Concurrency. The schedules lock (mu_) guards the map and LastId; the job
// runner holds it for a whole pass. Each schedule has its own lock, a leaf:
// nothing is called while it is held. The watcher takes only its schedule's
// lock, never the schedules lock. Lock order: the schedules lock, the tasks
// registry and a task's run lock, the catalogue of bases, the event bus, the
// store.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cobaltine/cobaltine.h"
#include "foundation/concurrency/bounded_queue.h"
#include "foundation/concurrency/clock.h"
#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"
#include "foundation/event/event.h"
#include "server/schedules/schedule_record.h"
#include "server/tasks/tasks.h"

namespace server {

// The collection of schedule documents.
inline constexpr const char* kSchedulesCollection = "schedules";
// Room of a schedule's state queue.
inline constexpr size_t kScheduleStateRoom = 10;

class SchedulesT;

// One registered schedule. Made by the registry.
class ScheduleT {
 public:
  ScheduleT(SchedulesT* owner, ScheduleInfoT info);
  // Ends the watcher (see Detach).
  ~ScheduleT();
  ScheduleT(const ScheduleT&) = delete;
  ScheduleT& operator=(const ScheduleT&) = delete;

  int64_t Id() const { return id_; }
  // A copy of the fields as they stand.
  ScheduleInfoT Info() const;
  int64_t State() const;

  // The task the schedule last started or was linked to, or null.
  TaskPtr Task() const;
  // Links the task to start (the web command links it before Start).
  void SetTask(TaskPtr task);

  // Starts the linked task now: makes the state queue and the watcher on the
  // first call, hands the queue to the task when the task has none, starts
  // the task and moves StartTime to now + Interval. An Interval that does not
  // parse is returned (StartTime then stays); otherwise the task's own
  // result. 15042 without a linked task or once the schedule was removed.
  cust_error::Error Start();

  // Rewrites the stored document with every stored field.
  cust_error::Error Save() const;

  // Blocks until the watcher has taken `n` states in all; false when that
  // does not happen within `limit` of real time.
  bool WaitStatesForTest(uint64_t n,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  friend class SchedulesT;

  cust_error::Error StartAt(int64_t now_ms);
  // Body of the watcher: one state at a time until the queue is closed.
  void Watch(std::shared_ptr<TaskStateQueue> states);
  // Closes the state queue and joins the watcher; a task that still holds
  // the queue then fails its sends to it. Start refuses afterwards.
  void Detach();

  SchedulesT* const owner_;
  const int64_t id_;
  mutable std::mutex mu_;  // leaf; guards every field below
  mutable std::condition_variable seen_cv_;
  ScheduleInfoT info_;
  TaskPtr task_;
  std::shared_ptr<TaskStateQueue> states_;
  std::thread watcher_;
  uint64_t seen_ = 0;  // states taken by the watcher
  bool detached_ = false;
};

using SchedulePtr = std::shared_ptr<ScheduleT>;
using ScheduleQueue = concurrency::BoundedQueue<SchedulePtr>;

// Seams of the registry; the defaults are the process's own.
struct SchedulesOptions {
  cobaltine::CobaltineT* store = nullptr;  // null: Prj().DB() at each use
  TasksT* tasks = nullptr;                 // null: Tasks()
  // Wall time in milliseconds since 1970; empty: the system clock.
  std::function<int64_t()> now_ms;
  // Where events go; empty: the process-wide bus.
  std::function<void(int64_t kind, event::Payload payload)> publish;
  // The data root holding "db.sl"; unset: config::MainPath().
  std::optional<std::string> main_path;
};

class SchedulesT {
 public:
  explicit SchedulesT(SchedulesOptions opts = {});
  // Ends every watcher.
  ~SchedulesT();
  SchedulesT(const SchedulesT&) = delete;
  SchedulesT& operator=(const SchedulesT&) = delete;

  // Registers a new schedule with Id = LastId (LastId moves on also when the
  // add fails); returns the id. 15041 when the name is registered or the id
  // taken; a store error is returned and nothing is registered.
  cust_error::Result<int64_t> Add(ScheduleInfoT info);
  // Gives schedule info.Id the client's fields in place; 15040 when it is
  // not registered. State, LastTime and LastDuration belong to the runs and
  // are kept; a schedule between runs (state 0) becomes due at once (in
  // memory; the document keeps the given start time). A changed TaskId drops
  // the task link. A store error changes nothing.
  cust_error::Error Update(ScheduleInfoT info);
  // Update of the registered fields as `change` edits them, read and
  // written in one step under the schedules lock, so that two changes never
  // undo each other. 15022 when not registered; `change`'s refusal changes
  // nothing. Gives the fields after the change.
  cust_error::Result<ScheduleInfoT> Change(
      int64_t id, const std::function<cust_error::Error(ScheduleInfoT&)>& change);
  // The registered schedule (null when none) linked, under the schedules
  // lock, to the task of its TaskId when it holds no link or another task's
  // (the link is null when that task is not registered).
  SchedulePtr GetLinked(int64_t id);
  // 15042 when not registered, 15043 unless its state is 0, 3 or 4. Deletes
  // the document, then the entry, and ends its watcher.
  cust_error::Error Remove(int64_t id);
  // The registered schedule, or null.
  SchedulePtr Get(int64_t id) const;
  // Every registered schedule by id; the queue is closed after the last one.
  std::shared_ptr<ScheduleQueue> GetAll() const;
  // Loads "schedules" anew; an empty collection imports "db.sl" of the data
  // root once (the file is deleted after its records are stored).
  cust_error::Error Load();
  int64_t LastId() const;

  // One pass of the job runner at `now_ms`: closes the due schedules whose
  // run ended (3 or 4), starts the due enabled ones in state 0, publishes
  // event 18 for each and stores what changed. Holds the schedules lock.
  void ScanOnce(int64_t now_ms);

  int64_t NowMs() const;
  cobaltine::CobaltineT* store() const;
  TasksT& tasks() const;
  void Publish(int64_t kind, event::Payload payload) const;

 private:
  friend class ScheduleT;

  void Visit(ScheduleT& s, int64_t now_ms);
  cust_error::Error UpdateLocked(ScheduleT& s, ScheduleInfoT info);  // mu_ held
  cust_error::Error SaveInfo(const ScheduleInfoT& info) const;
  cust_error::Error ImportLegacy(const std::string& path, std::map<int64_t, SchedulePtr>& schedules,
                                 int64_t& last_id);

  SchedulesOptions opts_;
  mutable std::mutex mu_;  // the schedules lock
  std::map<int64_t, SchedulePtr> schedules_;
  int64_t last_id_ = 0;
};

// The job runner: a pass over the schedules at once, then one every 30 s of
// its clock. Start it once the catalogue of bases is loaded, so that the
// first pass finds the bases its tasks name.
class JobRunner {
 public:
  static constexpr concurrency::Clock::duration kPeriod = std::chrono::seconds(30);

  explicit JobRunner(SchedulesT& schedules, concurrency::Clock* clock = concurrency::Clock::Real());
  // Stops it.
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Starts the runner on a thread of its own; a second call does nothing.
  void Start();
  // Ends the pause at once (a pass in progress is finished first) and joins.
  void Stop();
  // Passes made so far.
  uint64_t Passes() const;

 private:
  void Run();

  SchedulesT& schedules_;
  concurrency::Clock* const clock_;
  mutable std::mutex mu_;  // guards the fields below; never held during a pass
  std::condition_variable cv_;
  bool started_ = false;
  bool stop_ = false;
  uint64_t passes_ = 0;
  std::thread thread_;
};

// The one registry, on the project's store and the tasks registry; made by
// the first call and never destroyed.
SchedulesT& Schedules();

}  // namespace server
