// The task and schedule commands: listing, reading, adding, changing,
// removing and driving backup and restore tasks and their schedules, over the
// tasks and schedules registries. Changes are made to the registered record
// inside the registry's own step, so two concurrent changes never undo each
// other.
#include <optional>
#include <string>
#include <utility>

#include "core/bases/bases.h"
#include "foundation/cust_error/errors.h"
#include "foundation/util/duration.h"
#include "foundation/util/path_validator.h"
#include "server/schedules/schedules.h"
#include "server/tasks/tasks.h"
#include "server/web/command_util.h"
#include "server/web/commands.h"

namespace server::web {

namespace {

using cust_error::Error;
using cust_error::Result;

// The parameters every task shows, with their values when it lacks them.
cross_def::Map WithDefaults(cross_def::Map params) {
  static const cross_def::Map kDefaults = {
      {"backupName", ""},        {"baseName", ""},           {"series", ""},
      {"backupPath", "./"},      {"rangeType", int64_t{0}},  {"startTime", int64_t{0}},
      {"endTime", int64_t{0}},   {"lastTime", int64_t{0}},
  };
  // emplace skips a key that is already present, so given values win over the defaults. A map
  // holding just "series" keeps its value and gains the other seven keys.
  for (const auto& [k, v] : kDefaults) params.emplace(k, v);
  return params;
}

// Null covers a missing key, and the callers treat it as an invalid parameter. The result is not a
// copy, so the map must stay alive and unchanged while it is used.
const std::string* TextParam(const cross_def::Map& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second.If<std::string>();
}

// The checks of a task's parameters by its type.
Error ValidParam(int64_t typ, const cross_def::Map& params) {
  // Other types pass unchecked. AddTask refuses them before it gets here; UpdateTask passes
  // whatever type the record already has.
  if (typ != Backup && typ != Restore) return {};
  const std::string* base = TextParam(params, "baseName");
  if (base == nullptr) return cust_error::IncorrectBaseName;
  // The lookup only proves that the base is known at this moment; nothing here keeps it from going
  // away later.
  if (auto b = core::Bases->Get(*base); !b.ok()) return b.error();
  const std::string* name = TextParam(params, "backupName");
  if (name == nullptr || name->empty()) return cust_error::IncorrectTaskBackupName;
  const std::string* path = TextParam(params, "backupPath");
  if (path == nullptr || !util::ValidPath(*path)) return cust_error::IncorrectTaskBackupPath;
  // A restore needs no series, so the default empty text is accepted for it but refused for a
  // backup.
  if (typ == Backup) {
    const std::string* series = TextParam(params, "series");
    if (series == nullptr || series->empty()) return cust_error::IncorrectTaskBackupSeriesList;
  }
  return {};
}

// Takes the record by value so that its parameters can be moved out. Defaults are filled in for
// the output, so a client sees all the standard keys even when the stored record lacks some.
OJson TaskJson(TaskRecordT rec) {
  OJson o = OJson::object();
  o["id"] = rec.ID;
  o["name"] = rec.Name;
  o["comment"] = rec.Comment;
  o["lastStart"] = rec.LastStart;
  o["state"] = rec.State;
  o["typ"] = rec.Typ;
  o["parameters"] = ValueJson(cross_def::Value(WithDefaults(std::move(rec.Parameters))));
  return o;
}

// UpdateSchedule reads these same names back from "ScheduleInst", except id, state, lastTime and
// lastDuration, which it ignores there. A client can therefore send back the whole object it was
// shown.
OJson ScheduleJson(const ScheduleInfoT& s) {
  OJson o = OJson::object();
  o["id"] = s.Id;
  o["name"] = s.Name;
  o["comment"] = s.Comment;
  o["taskId"] = s.TaskId;
  o["enabled"] = s.Enabled;
  o["jobType"] = s.JobType;
  o["startTime"] = s.StartTime;
  o["interval"] = s.Interval;
  o["retryCount"] = s.RetryCount;
  o["state"] = s.State;
  o["lastTime"] = s.LastTime;
  o["lastDuration"] = s.LastDuration;
  return o;
}

Error BadPacket(OutPacketT& out) { return Fail(out, Error(cust_error::BadPacket)); }

// The "id" of a task or schedule.
Result<int64_t> Id(const Json& p) {
  return NeedInt(p, "id", Error(cust_error::IncorrectParamTaskId));
}

// An interval text: it must parse, and a repeating schedule needs one above 0.
Error CheckInterval(const std::string& text, int64_t job_type) {
  auto d = util::ParseDuration(text);
  if (!d.ok()) return cust_error::IncorrectParamScheduleInterval;
  // The sign matters for a repeating schedule alone; a one-time schedule may carry a zero interval
  // as long as the text parses.
  if (job_type == ScheduleRepeat && *d <= 0) return cust_error::IncorrectParamScheduleInterval;
  return {};
}

}  // namespace

Error GetTaskList(const InPacketT&, OutPacketT& out, SessionI&) {
  // Starts as an array so that an empty registry is answered with [] and not with null. The loop
  // takes tasks off the queue until Pop yields nothing.
  OJson list = OJson::array();
  std::shared_ptr<TaskQueue> all = Tasks().GetAll();
  while (auto t = all->Pop()) list.push_back(TaskJson((*t)->Record()));
  out.Param = OJson::object();
  out.Param["TaskList"] = std::move(list);
  return {};
}

Error GetTask(const InPacketT& in, OutPacketT& out, SessionI&) {
  if (!in.Param.is_object()) return BadPacket(out);
  auto id = Id(in.Param);
  if (!id.ok()) return Fail(out, id.error());
  TaskPtr t = Tasks().Get(*id);
  if (t == nullptr) return Fail(out, Error(cust_error::IncorrectTaskNotFound));
  out.Param = OJson::object();
  out.Param["TaskInst"] = TaskJson(t->Record());
  return {};
}

// All checks come before the registry is touched, so a refused request adds nothing. The reply is
// built from the task read back afterwards, which carries the id the registry gave it.
Error AddTask(const InPacketT& in, OutPacketT& out, SessionI&) {
  const Json& p = in.Param;
  if (!p.is_object()) return BadPacket(out);
  std::optional<std::string> name = Text(p, "taskName");
  if (!name) return Fail(out, Error(cust_error::IncorrectParamTaskName));
  // The preset stands for a request without "typ": absence is not kBad, so it goes on to the
  // comparison with Backup and passes.
  int64_t typ = Backup;
  if (ReadInt(p, "typ", typ) == IntRead::kBad || (typ != Backup && typ != Restore)) {
    return Fail(out, Error(cust_error::IncorrectTaskType));
  }
  const Json* params = Object(p, "parameters");
  if (params == nullptr) return Fail(out, Error(cust_error::IncorrectTaskParameters));
  cross_def::Value given = ToValue(*params);
  TaskRecordT rec;
  rec.Name = *name;
  rec.Comment = Text(p, "comment").value_or("");
  rec.State = TaskIdle;
  rec.Typ = static_cast<int32_t>(typ);
  // AsMap is dereferenced untested, relying on `params` having come through Object. Keys outside
  // the defaults are kept here, and UpdateTask will later accept them because they are then part
  // of the record.
  rec.Parameters = WithDefaults(*given.AsMap());
  // The filled map is checked, not the given one: a missing "backupPath" is judged as "./", while
  // a missing "backupName" fails as an empty text.
  if (Error err = ValidParam(typ, rec.Parameters)) return Fail(out, err);
  auto id = Tasks().Add(rec);
  if (!id.ok()) return Fail(out, id.error());
  TaskPtr t = Tasks().Get(*id);
  // Another session may remove the task between Add and this lookup, so a fresh id can still give
  // null.
  if (t == nullptr) return Fail(out, Error(cust_error::IncorrectTaskNotFound));
  out.Param = OJson::object();
  out.Param["TaskInst"] = TaskJson(t->Record());
  return {};
}

Error UpdateTask(const InPacketT& in, OutPacketT& out, SessionI&) {
  const Json& p = in.Param;
  if (!p.is_object()) return BadPacket(out);
  auto id = Id(p);
  if (!id.ok()) return Fail(out, id.error());
  // Tested early so that an unknown task is reported before a missing "TaskInst". It guarantees
  // nothing for the Change below, whose own result is tested again.
  if (Tasks().Get(*id) == nullptr) return Fail(out, Error(cust_error::IncorrectTaskNotFound));
  const Json* inst = Object(p, "TaskInst");
  if (inst == nullptr) return Fail(out, Error(cust_error::IncorrectTaskInst));
  // Member, unlike Object, is followed by a type test of its own, because absent parameters and
  // parameters that are not an object are handled differently below.
  const Json* params = Member(*inst, "parameters");
  // The record is edited in place before the last check: name and comment are already set and
  // Parameters already moved out when ValidParam can fail. Refusing a request as a whole thus
  // relies on Change not keeping the record when this returns an error.
  auto rec = Tasks().Change(*id, [&](TaskRecordT& r) -> Error {
    if (std::optional<std::string> name = Text(*inst, "name")) r.Name = std::move(*name);
    if (std::optional<std::string> comment = Text(*inst, "comment")) r.Comment = std::move(*comment);
    // Without "parameters" the stored ones are neither changed nor checked, so a task can be
    // renamed even after its base is gone.
    if (params == nullptr) return {};
    // The keys a read shows are the keys a client may set.
    cross_def::Map merged = WithDefaults(std::move(r.Parameters));
    // A value that is not an object sets no key, but the stored parameters are still completed
    // with defaults and checked.
    if (params->is_object()) {
      for (auto it = params->begin(); it != params->end(); ++it) {
        auto at = merged.find(it.key());
        // A single unknown key refuses the whole change, not just that key.
        if (at == merged.end()) return cust_error::IncorrectTaskParameters;
        at->second = ToValue(it.value());
      }
    }
    // The merged result is checked, so a request may send one key and rely on the stored rest. The
    // type comes from the record, as this command cannot change it.
    if (Error err = ValidParam(r.Typ, merged)) return err;
    r.Parameters = std::move(merged);
    return {};
  });
  if (!rec.ok()) return Fail(out, rec.error());
  out.Param = OJson::object();
  out.Param["TaskInst"] = TaskJson(std::move(*rec));
  return {};
}

Error RemoveTask(const InPacketT& in, OutPacketT& out, SessionI&) {
  if (!in.Param.is_object()) return BadPacket(out);
  auto id = Id(in.Param);
  if (!id.ok()) return Fail(out, id.error());
  if (Error err = Tasks().Remove(*id)) return Fail(out, err);
  // The request's own parameters are echoed, so the client gets back the id it asked to remove.
  out.Param = in.Param;
  return {};
}

Error StateTask(const InPacketT& in, OutPacketT& out, SessionI&) {
  const Json& p = in.Param;
  if (!p.is_object()) return BadPacket(out);
  auto id = Id(p);
  if (!id.ok()) return Fail(out, id.error());
  auto state = NeedInt(p, "state", Error(cust_error::IncorrectTaskState));
  if (!state.ok()) return Fail(out, state.error());
  TaskPtr t = Tasks().Get(*id);
  if (t == nullptr) return Fail(out, Error(cust_error::IncorrectTaskNotFound));
  // 0 stops, 1 starts and 2 pauses. Start is the one call here whose failure reaches the client;
  // after the others the reply is an empty object.
  switch (*state) {
    case 0:
      t->Stop();
      break;
    case 1:
      if (Error err = t->Start()) return Fail(out, err);
      break;
    case 2:
      t->Pause();
      break;
    default:
      return Fail(out, Error(cust_error::IncorrectTaskState));
  }
  out.Param = OJson::object();
  return {};
}

Error GetScheduleList(const InPacketT&, OutPacketT& out, SessionI&) {
  // As with tasks, an empty registry gives an empty array.
  OJson list = OJson::array();
  std::shared_ptr<ScheduleQueue> all = Schedules().GetAll();
  while (auto s = all->Pop()) list.push_back(ScheduleJson((*s)->Info()));
  out.Param = OJson::object();
  out.Param["ScheduleList"] = std::move(list);
  return {};
}

Error GetSchedule(const InPacketT& in, OutPacketT& out, SessionI&) {
  if (!in.Param.is_object()) return BadPacket(out);
  auto id = Id(in.Param);
  if (!id.ok()) return Fail(out, id.error());
  SchedulePtr s = Schedules().Get(*id);
  if (s == nullptr) return Fail(out, Error(cust_error::IncorrectTaskNotFound));
  out.Param = OJson::object();
  out.Param["ScheduleInst"] = ScheduleJson(s->Info());
  return {};
}

// Fields are checked in turn and the first bad one decides the error; the registry is reached only
// once all of them have passed.
Error AddSchedule(const InPacketT& in, OutPacketT& out, SessionI&) {
  const Json& p = in.Param;
  if (!p.is_object()) return BadPacket(out);
  ScheduleInfoT info;
  std::optional<std::string> name = Text(p, "name");
  if (!name) return Fail(out, Error(cust_error::IncorrectParamScheduleName));
  info.Name = *name;
  int64_t job = ScheduleOnce;
  if (ReadInt(p, "jobType", job) == IntRead::kBad || (job != ScheduleOnce && job != ScheduleRepeat)) {
    return Fail(out, Error(cust_error::IncorrectParamScheduleJobType));
  }
  info.JobType = job;
  auto task = NeedInt(p, "taskId", Error(cust_error::IncorrectParamTaskId));
  // A missing id, a malformed one and the id of an unknown task all give the same error. The test
  // for ok must come first, since *task has no value otherwise.
  if (!task.ok() || Tasks().Get(*task) == nullptr) {
    return Fail(out, Error(cust_error::IncorrectParamTaskId));
  }
  info.TaskId = *task;
  auto start = NeedInt(p, "startTime", Error(cust_error::IncorrectParamScheduleStartTime));
  if (!start.ok()) return Fail(out, start.error());
  info.StartTime = *start;
  // Required for one-time schedules too, although only repeating ones need it above zero.
  std::optional<std::string> interval = Text(p, "interval");
  if (!interval) return Fail(out, Error(cust_error::IncorrectParamScheduleInterval));
  if (Error err = CheckInterval(*interval, job)) return Fail(out, err);
  info.Interval = *interval;
  auto retry = IntOr(p, "retryCount", 0, Error(cust_error::IncorrectParamScheduleRetryCount), 0);
  if (!retry.ok()) return Fail(out, retry.error());
  info.RetryCount = *retry;
  info.Comment = Text(p, "comment").value_or("");
  // A schedule sent without "enabled" is added switched off.
  info.Enabled = Bool(p, "enabled").value_or(false);
  info.State = 0;
  auto id = Schedules().Add(info);
  if (!id.ok()) return Fail(out, id.error());
  SchedulePtr s = Schedules().Get(*id);
  // The new schedule may already have been removed by another session.
  if (s == nullptr) return Fail(out, Error(cust_error::IncorrectTaskNotFound));
  out.Param = OJson::object();
  out.Param["ScheduleInst"] = ScheduleJson(s->Info());
  return {};
}

Error RemoveSchedule(const InPacketT& in, OutPacketT& out, SessionI&) {
  if (!in.Param.is_object()) return BadPacket(out);
  auto id = Id(in.Param);
  if (!id.ok()) return Fail(out, id.error());
  if (Error err = Schedules().Remove(*id)) return Fail(out, err);
  out.Param = in.Param;
  return {};
}

Error UpdateSchedule(const InPacketT& in, OutPacketT& out, SessionI&) {
  const Json& p = in.Param;
  if (!p.is_object()) return BadPacket(out);
  auto id = Id(p);
  if (!id.ok()) return Fail(out, id.error());
  if (Schedules().Get(*id) == nullptr) return Fail(out, Error(cust_error::IncorrectTaskNotFound));
  const Json* inst = Object(p, "ScheduleInst");
  if (inst == nullptr) return Fail(out, Error(cust_error::IncorrectTaskInst));
  // Absent members leave their fields as they are, so a request may carry just what changes.
  // Fields are assigned one by one between the checks, so a late error finds earlier ones already
  // set in `s`, and again Change is relied on not to keep them.
  auto info = Schedules().Change(*id, [&](ScheduleInfoT& s) -> Error {
    // Shared by the integer reads below; each use follows a kOk of the read just before it, so a
    // value from an earlier member is not mistaken for a later one.
    int64_t n = 0;
    if (std::optional<std::string> v = Text(*inst, "name")) s.Name = std::move(*v);
    if (std::optional<std::string> v = Text(*inst, "comment")) s.Comment = std::move(*v);
    if (std::optional<bool> v = Bool(*inst, "enabled")) s.Enabled = *v;
    switch (ReadInt(*inst, "taskId", n)) {
      case IntRead::kBad:
        return cust_error::IncorrectParamTaskId;
      case IntRead::kOk:
        // This asks the tasks registry from inside a step of the schedules registry. Code that
        // went from a tasks step into schedules would nest the two in the opposite order.
        if (Tasks().Get(n) == nullptr) return cust_error::IncorrectParamTaskId;
        s.TaskId = n;
        break;
      case IntRead::kAbsent:
        break;
    }
    // Kept in a variable because the interval check further down needs to know whether the job
    // type was sent.
    const IntRead job = ReadInt(*inst, "jobType", n);
    if (job == IntRead::kBad) return cust_error::IncorrectParamScheduleJobType;
    if (job == IntRead::kOk) {
      if (n != ScheduleOnce && n != ScheduleRepeat) return cust_error::IncorrectParamScheduleJobType;
      s.JobType = n;
    }
    std::optional<std::string> interval = Text(*inst, "interval");
    // Moving the text out leaves the optional engaged, so the test on the next line still sees
    // that an interval was sent.
    if (interval) s.Interval = std::move(*interval);
    // Interval and job type are valid only as a pair, so a change to either checks both as they
    // now stand. Turning a one-time schedule with a zero interval into a repeating one is refused
    // even though no interval was sent; a mere rename skips the check.
    if (interval || job == IntRead::kOk) {
      if (Error err = CheckInterval(s.Interval, s.JobType)) return err;
    }
    switch (ReadInt(*inst, "startTime", n)) {
      case IntRead::kBad:
        return cust_error::IncorrectParamScheduleStartTime;
      case IntRead::kOk:
        s.StartTime = n;
        break;
      case IntRead::kAbsent:
        break;
    }
    switch (ReadInt(*inst, "retryCount", n, 0)) {
      case IntRead::kBad:
        return cust_error::IncorrectParamScheduleRetryCount;
      case IntRead::kOk:
        s.RetryCount = n;
        break;
      case IntRead::kAbsent:
        break;
    }
    return {};
  });
  if (!info.ok()) return Fail(out, info.error());
  out.Param = OJson::object();
  out.Param["ScheduleInst"] = ScheduleJson(*info);
  return {};
}

Error StateSchedule(const InPacketT& in, OutPacketT& out, SessionI&) {
  const Json& p = in.Param;
  if (!p.is_object()) return BadPacket(out);
  auto id = Id(p);
  if (!id.ok()) return Fail(out, id.error());
  auto state = NeedInt(p, "state", Error(cust_error::IncorrectTaskState));
  if (!state.ok()) return Fail(out, state.error());
  if (Schedules().Get(*id) == nullptr) return Fail(out, Error(cust_error::IncorrectTaskNotFound));
  // After this the state is 0, 1 or 2, so the default branch of the switch below means exactly 2,
  // pause.
  if (*state < 0 || *state > 2) return Fail(out, Error(cust_error::IncorrectTaskState));
  // Set before the early return, so a schedule without a task is answered with success and an
  // empty object.
  out.Param = OJson::object();
  // A second lookup, which may give null if the schedule was removed since the first one; that
  // case ends like a missing task.
  SchedulePtr s = Schedules().GetLinked(*id);
  // A schedule whose task is gone starts nothing.
  TaskPtr task = s != nullptr ? s->Task() : nullptr;
  if (task == nullptr) return {};
  switch (*state) {
    case 0:
      task->Stop();
      break;
    case 1:
      // Starting goes through the schedule, while stopping and pausing act directly on its task.
      if (Error err = s->Start()) return Fail(out, err);
      break;
    default:
      task->Pause();
      break;
  }
  return {};
}

}  // namespace server::web
