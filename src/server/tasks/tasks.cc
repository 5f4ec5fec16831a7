/*
 * Keeps the tasks in memory and in the store, and owns the threads of their runs. Each TaskT
 * guards its record, command queue and live flag with its own mutex; Start claims a run under it,
 * TaskRun does the work, and EndRun gives the claim up. Add, Update, Change and Remove write the
 * store before memory, so a failed write leaves the map unchanged. Where both locks are needed,
 * the registry's `mu_` is taken before a task's. The thread list has a separate mutex, on which
 * StopAll waits for the runs to finish.
 */
#include "server/tasks/tasks.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "cobaltine/cust_error/prj_error.h"
#include "cobaltine/structs/from_map.h"
#include "cobaltine/structs/record_map.h"
#include "core/bases/bases.h"
#include "foundation/config/config.h"
#include "foundation/cust_error/errors.h"
#include "foundation/event/event_system.h"
#include "foundation/logger/logger.h"
#include "server/registry/project.h"
#include "server/tasks/legacy_tasks.h"
#include "server/tasks/task_run.h"

namespace server {
namespace {

using cust_error::Error;

// Documents are written and read back with the same tag, so that both directions agree on the
// field names.
constexpr std::string_view kTag = "db";

// Run states without a run behind them are idle: a task stored or loaded in
// state 1 or 2 could otherwise never start again nor be removed.
int32_t IdleUnlessFinal(int32_t state) {
  return state == TaskRunning || state == TaskPaused ? TaskIdle : state;
}

}  // namespace

cross_def::Map TaskDocument(const TaskRecordT& rec) { return cobaltine::Map(rec, kTag); }

// ---- TaskT ----

TaskT::TaskT(TasksT* owner, TaskRecordT rec) : owner_(owner), id_(rec.ID), rec_(std::move(rec)) {}

// Returns a copy, so the caller can read it without the lock while a run goes on changing the
// task.
TaskRecordT TaskT::Record() const {
  std::lock_guard lk(mu_);
  return rec_;
}

int32_t TaskT::State() const {
  std::lock_guard lk(mu_);
  return rec_.State;
}

int32_t TaskT::Typ() const {
  std::lock_guard lk(mu_);
  return rec_.Typ;
}

bool TaskT::Live() const {
  std::lock_guard lk(mu_);
  return live_;
}

// The check and the reset share one lock, so no run can start between them.
bool TaskT::ResetUnlessLive() {
  std::lock_guard lk(mu_);
  if (live_) return false;
  rec_.State = TaskIdle;
  return true;
}

bool TaskT::SetCommandOutIfEmpty(std::shared_ptr<TaskStateQueue> out) {
  std::lock_guard lk(mu_);
  // A queue closed by its removed schedule no longer listens: the next one takes over.
  if (command_out_ == nullptr || command_out_->Closed()) command_out_ = out;
  // Also true when `out` was installed before; false means that another queue, still open, keeps
  // its place.
  return command_out_ == out;
}

std::shared_ptr<TaskStateQueue> TaskT::CommandOut() const {
  std::lock_guard lk(mu_);
  return command_out_;
}

std::shared_ptr<TaskCommandQueue> TaskT::Command() const {
  std::lock_guard lk(mu_);
  return command_;
}

// One of three ways is chosen under the lock: a paused run is resumed, a run still ending is left
// alone, or a new run is claimed. Setting the state and `live_` before unlocking makes a second
// Start at the same moment return without a second run.
cust_error::Error TaskT::Start() {
  std::shared_ptr<TaskCommandQueue> resume;
  std::shared_ptr<TaskCommandQueue> replaced;
  int32_t typ = Backup;
  {
    std::lock_guard lk(mu_);
    if (rec_.State == TaskRunning) return {};
    // `comm_state_` counts commands still being pushed. Requiring 0 keeps this "Start" from
    // overtaking a "Pause" that has not reached the queue yet.
    if (rec_.State == TaskPaused && live_ && command_ != nullptr && comm_state_ == 0) {
      ++comm_state_;
      rec_.State = TaskRunning;
      resume = command_;
    } else if (live_) {
      return {};  // a stopped run is still ending
    } else {
      rec_.State = TaskRunning;
      live_ = true;
      replaced = std::move(command_);
      command_ = std::make_shared<TaskCommandQueue>(kTaskCommandRoom);
      typ = rec_.Typ;
    }
  }
  if (resume != nullptr) {
    // The push can wait on a full queue, so it runs without the lock; the raised count makes Pause
    // and Stop return without sending meanwhile.
    resume->Push(std::string(kCommandStart));  // dropped when the run has just ended
    std::lock_guard lk(mu_);
    --comm_state_;
    return {};
  }
  if (replaced != nullptr) replaced->Close();  // the queue a failed start left

  Error err;
  switch (typ) {
    case Backup:
      // shared_from_this needs a task already owned by a shared_ptr, as those made by Add and Load
      // are.
      err = TaskRun::StartBackup(shared_from_this());
      break;
    case Restore:
      err = TaskRun::StartRestoreBackup(shared_from_this());
      break;
    default:
      err = Error::Plain("unknown task type " + std::to_string(typ));
  }
  if (err) FailStart();
  return err;
}

// Gives up the claim made in Start, so the task can be started again. The unused command queue
// stays in place until the next Start closes it.
void TaskT::FailStart() {
  std::lock_guard lk(mu_);
  rec_.State = TaskFailed;
  live_ = false;
}

void TaskT::Pause() {
  SendCommand(kCommandPause, TaskPaused,
              [](const TaskT& t) { return t.comm_state_ == 0 && t.rec_.State == TaskRunning; });
}

void TaskT::Stop() {
  // Applies to a running and to a paused task. The state becomes idle at once although the run may
  // still be ending, which is why Start also looks at `live_`.
  SendCommand(kCommandStop, TaskIdle,
              [](const TaskT& t) { return t.comm_state_ == 0 && t.rec_.State != TaskIdle; });
}

void TaskT::StopForShutdown() {
  // Looks at `live_` alone, so the stop is sent even while another command is being pushed or
  // after an earlier Stop has set the state to idle.
  SendCommand(kCommandStop, TaskIdle, [](const TaskT& t) { return t.live_; });
}

// The condition is tested and the state changed under one lock, so two callers cannot both act on
// the same old state. The local `q` keeps the queue alive if EndRun takes it from the task before
// the push.
void TaskT::SendCommand(const char* word, int32_t next, bool (*may_send)(const TaskT&)) {
  std::shared_ptr<TaskCommandQueue> q;
  {
    std::lock_guard lk(mu_);
    if (command_ == nullptr || !may_send(*this)) return;
    rec_.State = next;
    ++comm_state_;
    q = command_;
  }
  // Outside the run lock: the push waits while the queue is full.
  q->Push(std::string(word));
  std::lock_guard lk(mu_);
  --comm_state_;
}

TaskRecordT TaskT::Merged(const TaskRecordT& rec) const {
  std::lock_guard lk(mu_);
  return MergedLocked(rec);
}

// Expects `mu_` to be held. During a run the state and start time come from the task, so an edit
// cannot disturb them. Otherwise the caller's values count, with running or paused turned into
// idle.
TaskRecordT TaskT::MergedLocked(const TaskRecordT& rec) const {
  TaskRecordT out = rec;
  out.ID = id_;
  if (live_) {
    out.State = rec_.State;
    out.LastStart = rec_.LastStart;
  } else {
    out.State = IdleUnlessFinal(rec.State);
  }
  return out;
}

TaskRecordT TaskT::KeepRun(const TaskRecordT& rec) const {
  std::lock_guard lk(mu_);
  return KeepRunLocked(rec);
}

// Expects `mu_` to be held. Unlike MergedLocked it keeps the task's state and start time whether
// or not a run is live, so Change cannot set either.
TaskRecordT TaskT::KeepRunLocked(const TaskRecordT& rec) const {
  TaskRecordT out = rec;
  out.ID = id_;
  out.State = rec_.State;
  out.LastStart = rec_.LastStart;
  return out;
}

void TaskT::AssignKeepingRun(const TaskRecordT& rec) {
  std::lock_guard lk(mu_);
  // Merges again at this moment instead of reusing the stored copy: a run may have ended during
  // the write, and its final state has to stay.
  rec_ = KeepRunLocked(rec);
}

void TaskT::Assign(const TaskRecordT& rec) {
  std::lock_guard lk(mu_);
  rec_ = MergedLocked(rec);
}

// The state, the last time and `live_` change under one lock, so a reader of the final state finds
// the matching "lastTime". Without a last time the stored parameter is left alone.
std::shared_ptr<TaskStateQueue> TaskT::EndRun(int32_t state, std::optional<int64_t> last_time) {
  std::shared_ptr<TaskCommandQueue> q;
  std::shared_ptr<TaskStateQueue> out;
  {
    std::lock_guard lk(mu_);
    rec_.State = state;
    if (last_time) rec_.Parameters["lastTime"] = *last_time;
    // Once the queue has been moved out, later commands find none and return at once.
    q = std::move(command_);
    live_ = false;
    out = command_out_;
  }
  if (q != nullptr) q->Close();  // a command being put on it now is dropped
  return out;
}

void TaskT::SetLastStart(int64_t ms) {
  std::lock_guard lk(mu_);
  rec_.LastStart = ms;
}

// ---- TasksT ----

TasksT::TasksT(TasksOptions opts) : opts_(std::move(opts)) {}

// The run threads use this object, so they have to end before its members are destroyed.
TasksT::~TasksT() { StopAll(); }

cobaltine::CobaltineT* TasksT::store() const {
  return opts_.store != nullptr ? opts_.store : Prj().DB();
}

core::BasesT* TasksT::bases() const { return opts_.bases != nullptr ? opts_.bases : core::Bases; }

event::EventSystemT& TasksT::bus() const {
  return opts_.bus != nullptr ? *opts_.bus : event::Event();
}

int64_t TasksT::NowNanos() const {
  if (opts_.now_nanos) return opts_.now_nanos();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t TasksT::LastId() const {
  std::lock_guard lk(mu_);
  return last_id_;
}

cust_error::Error TasksT::InsertDocument(const TaskRecordT& rec) {
  cobaltine::CobaltineT* db = store();
  if (db == nullptr) return cobaltine::IncorrectBaseNotOpened;
  return db->NewInsert().To(kTasksCollection).Insert(rec);
}

cust_error::Result<int64_t> TasksT::Add(TaskRecordT rec) {
  std::lock_guard lk(mu_);
  // The id is used up even if the insert fails: after a failed add with id 7 the next task gets 8.
  rec.ID = last_id_++;
  if (tasks_.contains(rec.ID)) return Error(cust_error::IncorrectTaskExist);
  rec.State = IdleUnlessFinal(rec.State);
  if (Error err = InsertDocument(rec)) return err;
  const int64_t id = rec.ID;
  tasks_.emplace(id, std::make_shared<TaskT>(this, std::move(rec)));
  return id;
}

cust_error::Error TasksT::Update(const TaskRecordT& rec) {
  std::lock_guard lk(mu_);
  auto it = tasks_.find(rec.ID);
  if (it == tasks_.end()) return cust_error::IncorrectParamTaskId;
  cobaltine::CobaltineT* db = store();
  if (db == nullptr) return cobaltine::IncorrectBaseNotOpened;
  const TaskRecordT stored = it->second->Merged(rec);
  // Lenient, so that stored parameters lacking a key (legacy tasks) take the
  // new one; the document itself must exist, as the update reads it first.
  if (Error err = db->NewUpdate()
                      .To(kTasksCollection)
                      .PKs({std::to_string(rec.ID)})
                      .FieldSet(TaskDocument(stored))
                      .Strict(false)
                      .Transaction(true)
                      .Update()) {
    return err;
  }
  it->second->Assign(rec);
  return {};
}

cust_error::Result<TaskRecordT> TasksT::Change(
    int64_t id, const std::function<cust_error::Error(TaskRecordT&)>& change) {
  std::lock_guard lk(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return Error(cust_error::IncorrectTaskNotFound);
  TaskT& task = *it->second;
  TaskRecordT rec = task.Record();
  // The callback edits a copy, so its error leaves the task and the store untouched. It runs with
  // `mu_` held, and registry calls from other threads that need that lock wait for it.
  if (Error err = change(rec)) return err;
  // Puts the id back in case the callback changed it.
  rec.ID = id;
  cobaltine::CobaltineT* db = store();
  if (db == nullptr) return Error(cobaltine::IncorrectBaseNotOpened);
  if (Error err = db->NewUpdate()
                      .To(kTasksCollection)
                      .PKs({std::to_string(id)})
                      .FieldSet(TaskDocument(task.KeepRun(rec)))
                      .Strict(false)
                      .Transaction(true)
                      .Update()) {
    return err;
  }
  task.AssignKeepingRun(rec);
  return task.Record();
}

cust_error::Error TasksT::Remove(int64_t id) {
  std::lock_guard lk(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return cust_error::IncorrectTaskNotFound;
  TaskT& task = *it->second;
  {
    // Held across the delete, so that no run starts in between.
    std::lock_guard run_lk(task.mu_);
    const int32_t s = task.rec_.State;
    // A running or paused task is refused; idle, failed and done ones may go.
    if (s != TaskIdle && s != TaskFailed && s != TaskDone) {
      return cust_error::IncorrectDeleteNotStopTask;
    }
    cobaltine::CobaltineT* db = store();
    if (db == nullptr) return cobaltine::IncorrectBaseNotOpened;
    if (Error err = db->NewRemove().From(kTasksCollection).PKs({std::to_string(id)}).Remove().Err) {
      return err;
    }
  }
  // Erased after `run_lk` is gone: this may drop the last reference to the task, and its mutex
  // must not be destroyed while locked.
  tasks_.erase(it);
  return {};
}

TaskPtr TasksT::Get(int64_t id) const {
  std::lock_guard lk(mu_);
  auto it = tasks_.find(id);
  return it != tasks_.end() ? it->second : nullptr;
}

std::shared_ptr<TaskQueue> TasksT::GetAll() const {
  std::vector<TaskPtr> list;
  {
    std::lock_guard lk(mu_);
    list.reserve(tasks_.size());
    for (const auto& [id, t] : tasks_) list.push_back(t);
  }
  // Room for every record, so no feeder task is left behind when the caller
  // stops draining.
  auto q = std::make_shared<TaskQueue>(std::max<size_t>(10, list.size()));
  // Pushed from a copied list, so the registry is not locked while the queue is filled.
  for (TaskPtr& t : list) q->Push(std::move(t));
  q->Close();
  return q;
}

cust_error::Error TasksT::Load() {
  cobaltine::CobaltineT* db = store();
  if (db == nullptr) return cobaltine::IncorrectBaseNotOpened;
  auto recs = db->NewSelect().From(kTasksCollection).Select();
  // A collection that does not exist yet counts as empty and leads on to the legacy file; other
  // errors end the load.
  if (!recs.ok() && !cust_error::Is(recs.error(), cobaltine::FolderNotFound)) {
    return recs.error();
  }
  // Tasks are gathered in a local map and swapped in by `publish`, so a document that cannot be
  // read leaves the registry as it was.
  std::map<int64_t, TaskPtr> tasks;
  int64_t last_id = 0;
  auto put = [&](TaskRecordT rec) {
    rec.State = IdleUnlessFinal(rec.State);
    // Keeps the next id one above the highest seen: ids 0 and 4 give 5.
    last_id = std::max(last_id, rec.ID + 1);
    const int64_t id = rec.ID;
    tasks[id] = std::make_shared<TaskT>(this, std::move(rec));
  };
  auto publish = [&] {
    std::lock_guard lk(mu_);
    tasks_ = tasks;
    last_id_ = last_id;
  };
  if (recs.ok() && !recs->empty()) {
    for (const cobaltine::RecT& r : *recs) {
      TaskRecordT rec;
      if (r.Data != nullptr) {
        if (Error err = cobaltine::FromMap(*r.Data, rec, kTag)) {
          return Error::Plain("task document " + r.Id + ": " + err.Text(), err);
        }
      }
      put(std::move(rec));
    }
    publish();
    return {};
  }

  const std::string root = opts_.main_path ? *opts_.main_path : config::MainPath();
  const std::string file = root + kLegacyTasksFile;
  std::error_code ec;
  const bool exists = std::filesystem::exists(file, ec);
  if (ec) return Error::Plain("stat " + file + ": " + ec.message());
  if (!exists) {
    publish();
    return {};
  }
  LegacyTasksT legacy = ReadLegacyTasks(file);
  for (TaskRecordT& rec : legacy.tasks) put(std::move(rec));
  publish();
  // The tasks read before an error are already published, but none of them is stored and the file
  // stays in place.
  if (legacy.err) return legacy.err;
  for (const auto& [id, t] : tasks) {
    if (Error err = InsertDocument(t->Record())) return err;
  }
  // The file goes last, after each insert has succeeded. Failing to remove it is only logged,
  // since the tasks are in the store by then.
  if (!std::filesystem::remove(file, ec) || ec) {
    logger::ErrorLogger.Println("remove", file, "failed:", ec ? ec.message() : "not removed");
  }
  return {};
}

bool TasksT::Spawn(const TaskPtr& task, std::function<void()> body) {
  std::lock_guard lk(runs_mu_);
  // Tested under the mutex that StopAll holds while setting it, so a run is either in the list
  // StopAll goes through or refused here.
  if (stopping_) return false;
  // Joins the threads that have finished, so the list does not grow with each run.
  ReapLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto it = runs_.emplace(runs_.end());
  it->task = task;
  it->done = done;
  it->thread = std::thread([this, done, body = std::move(body)] {
    body();
    std::lock_guard lk(runs_mu_);
    // Set with `runs_mu_` held, so ReapLocked, which holds it too, joins a thread that no longer
    // needs the mutex. It also keeps StopAll from missing the wake-up between its test and its
    // wait.
    done->store(true);
    runs_cv_.notify_all();
  });
  return true;
}

void TasksT::ReapLocked() {
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
}

void TasksT::StopAll() {
  std::vector<TaskPtr> live;
  {
    std::lock_guard lk(runs_mu_);
    stopping_ = true;
    for (const RunSlot& r : runs_) {
      if (TaskPtr t = r.task.lock(); t != nullptr && !r.done->load()) live.push_back(t);
    }
  }
  // Sent without `runs_mu_`: a push may wait, and a run that is ending needs that mutex to report
  // itself done.
  for (const TaskPtr& t : live) t->StopForShutdown();
  std::unique_lock lk(runs_mu_);
  // Waits for all threads in the list, including those whose task has ended but whose body has not
  // returned yet.
  runs_cv_.wait(lk, [&] {
    return std::all_of(runs_.begin(), runs_.end(), [](const RunSlot& r) { return r.done->load(); });
  });
  ReapLocked();
}

TasksT& Tasks() {
  static auto* tasks = new TasksT();  // immortal: runs may outlive main
  return *tasks;
}

}  // namespace server
