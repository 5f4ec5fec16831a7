/*
 * Keeps the stored schedules in memory and starts their tasks when due. JobRunner calls
 * SchedulesT::ScanOnce once per period, and Visit either closes an ended run or starts a due one.
 * The task reports its states into a queue, from which a watcher thread per schedule updates the
 * record and sets the next start. SchedulesT::mu_ guards the map and is taken before a
 * ScheduleT::mu_, never after it. The watcher takes only the latter, so Detach may join it while
 * the former is held. Add, Update and Remove change the store first and memory after.
 */
#include "server/schedules/schedules.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "cobaltine/structs/from_map.h"
#include "cobaltine/structs/record_map.h"
#include "foundation/config/config.h"
#include "foundation/cust_error/errors.h"
#include "foundation/event/event_system.h"
#include "foundation/logger/logger.h"
#include "foundation/text/duration.h"
#include "server/registry/project.h"
#include "server/schedules/legacy_schedules.h"

namespace server {

namespace {

constexpr std::string_view kTag = "db";
constexpr const char* kEventCommand = "updateSchedule";
constexpr const char* kEventKey = "ScheduleInst";

std::string DocumentKey(int64_t id) { return std::to_string(id); }

// The division turns the parser's unit into milliseconds, the unit of StartTime, so "1h" gives
// 3600000. Anything below a millisecond is dropped.
cust_error::Result<int64_t> IntervalMs(const std::string& interval) {
  auto d = util::ParseDuration(interval);
  if (!d.ok()) return d.error();
  return *d / util::kMillisecond;
}

// Idle does not count as ended here: Visit has nothing to close for it and may start it.
bool RunEnded(int64_t state) { return state == TaskFailed || state == TaskDone; }

cross_def::OutPacketT RecordPacket(const ScheduleInfoT& info) {
  cross_def::OutPacketT p;
  p.Command = kEventCommand;
  p.Param[kEventKey] =
      cross_def::Value(std::make_shared<const cross_def::Map>(cobaltine::Map(info, "json")));
  return p;
}

cross_def::OutPacketT ErrorPacket(const cust_error::Error& err) {
  cross_def::OutPacketT p;
  p.Command = kEventCommand;
  p.Code = -1;
  p.Description = err.Text();
  return p;
}

}  // namespace

// ---- ScheduleT ----

ScheduleT::ScheduleT(SchedulesT* owner, ScheduleInfoT info)
    : owner_(owner), id_(info.Id), info_(std::move(info)) {}

// The watcher works on this object's fields, so it must have ended before they are destroyed.
ScheduleT::~ScheduleT() { Detach(); }

ScheduleInfoT ScheduleT::Info() const {
  std::lock_guard lk(mu_);
  return info_;
}

int64_t ScheduleT::State() const {
  std::lock_guard lk(mu_);
  return info_.State;
}

TaskPtr ScheduleT::Task() const {
  std::lock_guard lk(mu_);
  return task_;
}

void ScheduleT::SetTask(TaskPtr task) {
  std::lock_guard lk(mu_);
  task_ = std::move(task);
}

cust_error::Error ScheduleT::Start() { return StartAt(owner_->NowMs()); }

cust_error::Error ScheduleT::StartAt(int64_t now_ms) {
  TaskPtr task;
  std::shared_ptr<TaskStateQueue> states;
  cust_error::Result<int64_t> interval = int64_t{0};
  {
    std::lock_guard lk(mu_);
    if (detached_ || task_ == nullptr) return cust_error::IncorrectScheduleTaskNotFound;
    // Queue and watcher are made at the first start and serve later runs too. Because detached_ is
    // tested under the same lock, Detach either finds the watcher or keeps it from being made.
    if (states_ == nullptr) {
      states_ = std::make_shared<TaskStateQueue>(kScheduleStateRoom);
      watcher_ = std::thread([this, q = states_] { Watch(q); });
    }
    task = task_;
    states = states_;
    // Moved on before the task starts, so that a run ending at once leaves
    // the watcher's later start time in place, not this one.
    interval = IntervalMs(info_.Interval);
    if (interval.ok()) info_.StartTime = now_ms + *interval;
  }
  // A task that follows another schedule keeps reporting there.
  task->SetCommandOutIfEmpty(states);
  // mu_ is free by now, so the watcher can take in states while Start is still at work. An
  // interval that cannot be parsed leaves StartTime alone but does not hold the task back; its
  // error is returned in place of the task's.
  cust_error::Error task_err = task->Start();
  return interval.ok() ? task_err : interval.error();
}

cust_error::Error ScheduleT::Save() const { return owner_->SaveInfo(Info()); }

void ScheduleT::Watch(std::shared_ptr<TaskStateQueue> states) {
  while (std::optional<int64_t> v = states->Pop()) {
    const int64_t now = owner_->NowMs();
    std::lock_guard lk(mu_);
    info_.State = *v;
    if (*v == TaskIdle || *v == TaskDone || *v == TaskFailed) {
      // The next start counts from the end of the run.
      auto interval = IntervalMs(info_.Interval);
      info_.StartTime = now + (interval.ok() ? *interval : 0);
      // A one-time schedule switches itself off after a done or idle report. After a failure it
      // stays enabled, so it is closed and tried again at its next start time.
      if (*v != TaskFailed && info_.JobType == ScheduleOnce) info_.Enabled = false;
    }
    ++seen_;
    seen_cv_.notify_all();
  }
}

// n counts the states since the schedule was made, not since this call; false means the limit
// passed first.
bool ScheduleT::WaitStatesForTest(uint64_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return seen_cv_.wait_for(lk, limit, [&] { return seen_ >= n; });
}

// Can be called again: the watcher is moved out under the lock, so a second call finds nothing to
// join. The join needs mu_ released because Watch locks it for each state. Once detached_ is set,
// StartAt refuses, so no new watcher appears.
void ScheduleT::Detach() {
  std::shared_ptr<TaskStateQueue> states;
  std::thread watcher;
  {
    std::lock_guard lk(mu_);
    detached_ = true;
    states = states_;
    watcher = std::move(watcher_);
  }
  if (states != nullptr) states->Close();
  if (watcher.joinable()) watcher.join();
}

// ---- SchedulesT ----

SchedulesT::SchedulesT(SchedulesOptions opts) : opts_(std::move(opts)) {}

// A SchedulePtr held elsewhere can keep a schedule alive past its owner. Detaching ends its
// watcher, which asks the owner for the time.
SchedulesT::~SchedulesT() {
  std::map<int64_t, SchedulePtr> schedules;
  {
    std::lock_guard lk(mu_);
    schedules.swap(schedules_);
  }
  for (auto& [id, s] : schedules) s->Detach();
}

int64_t SchedulesT::NowMs() const {
  if (opts_.now_ms) return opts_.now_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

cobaltine::CobaltineT* SchedulesT::store() const {
  return opts_.store != nullptr ? opts_.store : Prj().DB();
}

TasksT& SchedulesT::tasks() const { return opts_.tasks != nullptr ? *opts_.tasks : Tasks(); }

void SchedulesT::Publish(int64_t kind, event::Payload payload) const {
  if (opts_.publish) {
    opts_.publish(kind, std::move(payload));
  } else {
    event::Event().Publish(kind, std::move(payload), -1);
  }
}

// Writes the whole record, not just changed fields. It takes no mutex itself, so it can run with
// or without mu_ held.
cust_error::Error SchedulesT::SaveInfo(const ScheduleInfoT& info) const {
  cobaltine::CobaltineT* db = store();
  if (db == nullptr) return cobaltine::IncorrectBaseNotOpened;
  return db->NewUpdate()
      .To(kSchedulesCollection)
      .PKs({DocumentKey(info.Id)})
      .FieldSet(cobaltine::Map(info, kTag))
      .Strict(true)
      .Update();
}

cust_error::Result<int64_t> SchedulesT::Add(ScheduleInfoT info) {
  std::lock_guard lk(mu_);
  // The caller's Id is overwritten. last_id_ is the next id to hand out and moves on even when the
  // add is refused: at 9, a duplicate name leaves it at 10.
  info.Id = last_id_++;
  if (schedules_.contains(info.Id)) return cust_error::IncorrectScheduleExist;
  for (const auto& [id, s] : schedules_) {
    if (s->Info().Name == info.Name) return cust_error::IncorrectScheduleExist;
  }
  cobaltine::CobaltineT* db = store();
  if (db == nullptr) return cobaltine::IncorrectBaseNotOpened;
  // Stored before it is registered, so a failed insert leaves no schedule in memory that the store
  // lacks.
  if (auto err = db->NewInsert().To(kSchedulesCollection).Insert(info)) return err;
  const int64_t id = info.Id;
  schedules_.emplace(id, std::make_shared<ScheduleT>(this, std::move(info)));
  return id;
}

cust_error::Error SchedulesT::Update(ScheduleInfoT info) {
  std::lock_guard lk(mu_);
  auto it = schedules_.find(info.Id);
  if (it == schedules_.end()) return cust_error::IncorrectScheduleParamTaskId;
  return UpdateLocked(*it->second, std::move(info));
}

cust_error::Result<ScheduleInfoT> SchedulesT::Change(
    int64_t id, const std::function<cust_error::Error(ScheduleInfoT&)>& change) {
  std::lock_guard lk(mu_);
  auto it = schedules_.find(id);
  if (it == schedules_.end()) return cust_error::Error(cust_error::IncorrectTaskNotFound);
  // The callback edits a copy while mu_ stays held, so no other Update or Change comes between
  // reading and writing. It must not call methods that take mu_ itself.
  ScheduleInfoT info = it->second->Info();
  if (auto err = change(info)) return err;
  info.Id = id;
  if (auto err = UpdateLocked(*it->second, std::move(info))) return err;
  // Read again because UpdateLocked may have replaced the start time and the run's fields.
  return it->second->Info();
}

SchedulePtr SchedulesT::GetLinked(int64_t id) {
  std::lock_guard lk(mu_);
  auto it = schedules_.find(id);
  if (it == schedules_.end()) return nullptr;
  ScheduleT& s = *it->second;
  const int64_t task_id = s.Info().TaskId;
  TaskPtr linked = s.Task();
  // Looked up again only when the link is missing or has another id than the record. If the lookup
  // finds no task the link is null, and StartAt refuses to start.
  if (linked == nullptr || linked->ID() != task_id) s.SetTask(tasks().Get(task_id));
  return it->second;
}

cust_error::Error SchedulesT::UpdateLocked(ScheduleT& s, ScheduleInfoT info) {
  {
    std::lock_guard slk(s.mu_);
    // Needed before the save as well, since SaveInfo writes every field and would otherwise store
    // the client's values.
    info.State = s.info_.State;
    info.LastTime = s.info_.LastTime;
    info.LastDuration = s.info_.LastDuration;
  }
  // s.mu_ is not held during the store call, so the watcher can go on meanwhile. A failed save
  // leaves the record in memory untouched.
  if (auto err = SaveInfo(info)) return err;
  const int64_t now = NowMs();
  std::lock_guard slk(s.mu_);
  // The watcher may have taken a state since the save: the run's fields are
  // the record's, not the client's.
  info.State = s.info_.State;
  info.LastTime = s.info_.LastTime;
  info.LastDuration = s.info_.LastDuration;
  // Editing an idle schedule makes it due at once: if enabled, the next pass can start it.
  if (info.State == TaskIdle) info.StartTime = now;
  // Dropped so that a start cannot run the former task; GetLinked or Visit sets the new link.
  if (info.TaskId != s.info_.TaskId) s.task_.reset();
  s.info_ = std::move(info);
  return {};
}

cust_error::Error SchedulesT::Remove(int64_t id) {
  std::lock_guard lk(mu_);
  auto it = schedules_.find(id);
  if (it == schedules_.end()) return cust_error::IncorrectScheduleTaskNotFound;
  const int64_t state = it->second->State();
  // A done schedule (4) is removable once the job runner has closed it at its
  // next start. A failed one (3) may go at once: nothing of its run is left to
  // close, and the wait could be a whole interval.
  if (state != TaskIdle && state != TaskFailed) {
    return cust_error::IncorrectScheduleDeleteNotStopTask;
  }
  cobaltine::CobaltineT* db = store();
  if (db == nullptr) return cobaltine::IncorrectBaseNotOpened;
  if (auto err = db->NewRemove().From(kSchedulesCollection).PKs({DocumentKey(id)}).Remove().Err) {
    return err;
  }
  // Held here so that the schedule survives the erase and can be detached. A pointer kept by
  // another holder can no longer start it.
  SchedulePtr s = std::move(it->second);
  schedules_.erase(it);
  s->Detach();
  return {};
}

SchedulePtr SchedulesT::Get(int64_t id) const {
  std::lock_guard lk(mu_);
  auto it = schedules_.find(id);
  return it != schedules_.end() ? it->second : nullptr;
}

std::shared_ptr<ScheduleQueue> SchedulesT::GetAll() const {
  std::vector<SchedulePtr> list;
  {
    std::lock_guard lk(mu_);
    list.reserve(schedules_.size());
    for (const auto& [id, s] : schedules_) list.push_back(s);
  }
  // Room for all: the caller drains it at its own pace, and no feeder
  // thread has to outlive the call.
  auto q = std::make_shared<ScheduleQueue>(list.size());
  for (SchedulePtr& s : list) q->TryPush(std::move(s));
  q->Close();
  return q;
}

int64_t SchedulesT::LastId() const {
  std::lock_guard lk(mu_);
  return last_id_;
}

cust_error::Error SchedulesT::Load() {
  std::lock_guard lk(mu_);
  cobaltine::CobaltineT* db = store();
  if (db == nullptr) return cobaltine::IncorrectBaseNotOpened;
  auto recs = db->NewSelect().From(kSchedulesCollection).Select();
  // A missing folder counts as an empty collection and leads to the legacy import. Any other error
  // leaves the present schedules in place.
  if (!recs.ok() && !cust_error::Is(recs.error(), cobaltine::FolderNotFound)) {
    return recs.error();
  }
  std::map<int64_t, SchedulePtr> schedules;
  int64_t last_id = 0;
  cust_error::Error err;
  if (recs.ok() && !recs->empty()) {
    for (const cobaltine::RecT& rec : *recs) {
      ScheduleInfoT info;
      if (rec.Data != nullptr) {
        if (auto e = cobaltine::FromMap(*rec.Data, info, kTag)) {
          return cust_error::Error::Plain("schedule document " + rec.Id + ": " + e.Text(), e);
        }
      }
      // Save and Remove address a document by its id.
      if (rec.Id != DocumentKey(info.Id)) {
        return cust_error::Error::Plain("schedule document " + rec.Id +
                                        ": its key must be its id " + DocumentKey(info.Id));
      }
      // Keeps last_id one above the highest id seen: ids 3 and 8 give 4, then 9.
      if (info.Id >= last_id) last_id = info.Id + 1;
      const int64_t id = info.Id;
      schedules.emplace(id, std::make_shared<ScheduleT>(this, std::move(info)));
    }
  } else {
    const std::string root = opts_.main_path ? *opts_.main_path : config::MainPath();
    const std::string path = root + kLegacySchedulesFile;
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) err = ImportLegacy(path, schedules, last_id);
  }
  // After the swap the local map holds the former schedules, whose watchers are stopped below. A
  // failed import gets here too, so the records it did read are registered while err reports the
  // failure.
  schedules_.swap(schedules);
  last_id_ = last_id;
  for (auto& [id, s] : schedules) s->Detach();
  return err;
}

cust_error::Error SchedulesT::ImportLegacy(const std::string& path,
                                           std::map<int64_t, SchedulePtr>& schedules,
                                           int64_t& last_id) {
  LegacySchedulesT legacy = ReadLegacySchedules(path);
  // Records go into Load's map before the reader's error is looked at, so those ahead of a broken
  // one are kept in memory. Nothing is stored in that case and the file stays where it is.
  for (ScheduleInfoT& info : legacy.records) {
    if (schedules.contains(info.Id)) {
      return cust_error::Error::Plain(path + ": schedule id " + DocumentKey(info.Id) + " twice");
    }
    if (info.Id >= last_id) last_id = info.Id + 1;
    const int64_t id = info.Id;
    schedules.emplace(id, std::make_shared<ScheduleT>(this, std::move(info)));
  }
  if (legacy.err) return legacy.err;
  cobaltine::CobaltineT* db = store();
  for (const auto& [id, s] : schedules) {
    if (auto err = db->NewInsert().To(kSchedulesCollection).Insert(s->Info())) return err;
  }
  std::error_code ec;
  // remove also returns false for a file already gone, so only a set ec is a failure. It is merely
  // logged, as the records are stored by now.
  if (!std::filesystem::remove(path, ec) && ec) {
    logger::ErrorLogger.Printf("{}", ec.message());
  }
  return {};
}

void SchedulesT::ScanOnce(int64_t now_ms) {
  std::lock_guard lk(mu_);
  // mu_ is held for the whole pass, so no schedule can be removed while Visit has s.mu_ released.
  for (const auto& [id, s] : schedules_) Visit(*s, now_ms);
}

void SchedulesT::Visit(ScheduleT& s, int64_t now_ms) {
  std::unique_lock lk(s.mu_);
  if (s.detached_ || s.info_.StartTime > now_ms) return;
  // Closing and starting take separate passes. With interval "10s", a repeating run that ends at
  // 5000 gets StartTime 15000; the first pass from then on makes it idle, and the one after starts
  // it.
  if (RunEnded(s.info_.State)) {
    // A failed run closes like a done one, so the schedule is tried again at
    // its next start instead of waiting for a start by hand.
    s.info_.LastDuration = util::ShortDur((now_ms - s.info_.LastTime) * util::kMillisecond);
    s.info_.State = TaskIdle;
    s.task_.reset();
    ScheduleInfoT closed = s.info_;
    lk.unlock();
    Publish(event::UpdateSchedule, RecordPacket(closed));
    SaveInfo(closed);  // a pass reports no store errors; the next save catches up
    return;
  }
  if (s.info_.State != TaskIdle || !s.info_.Enabled) return;
  const int64_t task_id = s.info_.TaskId;
  lk.unlock();

  TaskPtr task = tasks().Get(task_id);
  // Nothing has been changed yet, so the schedule stays due and the lookup is repeated on the next
  // pass.
  if (task == nullptr) return;
  task->ResetUnlessLive();
  lk.lock();
  // The link must be set before StartAt, which fails without one. StartAt locks s.mu_ itself,
  // hence the unlock in between.
  s.task_ = task;
  s.info_.LastTime = now_ms;
  lk.unlock();
  if (auto err = s.StartAt(now_ms)) {
    Publish(event::UpdateSchedule, ErrorPacket(err));
    return;
  }
  ScheduleInfoT started = s.Info();
  Publish(event::UpdateSchedule, RecordPacket(started));
  SaveInfo(started);
}

// ---- JobRunner ----

JobRunner::JobRunner(SchedulesT& schedules, concurrency::Clock* clock)
    : schedules_(schedules), clock_(clock) {}

JobRunner::~JobRunner() { Stop(); }

// Starts at most one thread in the runner's life: Stop does not clear started_, so a stopped
// runner cannot be started again.
void JobRunner::Start() {
  std::lock_guard lk(mu_);
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { Run(); });
}

void JobRunner::Stop() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    // Moved out so that the join runs without mu_, which Run needs to see stop_ and leave. A
    // second Stop finds nothing to join.
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

uint64_t JobRunner::Passes() const {
  std::lock_guard lk(mu_);
  return passes_;
}

void JobRunner::Run() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    lk.unlock();
    // mu_ is released for the pass, so Passes can answer and Stop can set its flag meanwhile.
    schedules_.ScanOnce(schedules_.NowMs());
    lk.lock();
    ++passes_;
    // Counted from the end of the pass, so a slow pass delays the next one instead of making
    // passes pile up. The loop below waits again after an early wakeup.
    const concurrency::Clock::time_point until = clock_->Now() + kPeriod;
    while (!stop_ && clock_->Now() < until) clock_->WaitUntil(cv_, lk, until);
  }
}

SchedulesT& Schedules() {
  static auto* schedules = new SchedulesT();  // immortal: tasks may outlive main
  return *schedules;
}

}  // namespace server
