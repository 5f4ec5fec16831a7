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
#include "foundation/text/duration.h"
#include "foundation/util/path_validator.h"
#include "server/schedules/schedules.h"
#include "server/tasks/tasks.h"
#include "server/web/commands/command_util.h"
#include "server/web/commands/commands.h"

namespace server::web {

namespace {

using cust_error::Error;
using cust_error::Result;

// The parameters every task shows, with their values when it lacks them.
cross_def::Map WithDefaults(cross_def::Map params) {
  // The key set here does two jobs: it fills the gaps in a reply, and through UpdateTask it names
  // keys a client may set even when the stored task lacks them. A key added here becomes both
  // visible and settable.
  static const cross_def::Map kDefaults = {
      {"backupName", ""},      {"baseName", ""},          {"series", ""},
      {"backupPath", "./"},    {"rangeType", int64_t{0}}, {"startTime", int64_t{0}},
      {"endTime", int64_t{0}}, {"lastTime", int64_t{0}},
  };
  // emplace inserts only where the key is absent, so a value the task already has wins: {"series":
  // "2"} keeps "2" and gains the other seven keys.
  for (const auto& [k, v] : kDefaults) params.emplace(k, v);
  return params;
}

// Points into the map without copying, so the result is good only while that entry lives. Null
// stands for a missing key and for a value of another type alike, which lets the callers test both
// at once.
const std::string* TextParam(const cross_def::Map& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second.If<std::string>();
}

// The checks of a task's parameters by its type.
Error ValidParam(core::BasesT& bases, int64_t typ, const cross_def::Map& params) {
  // Other types pass unchecked. AddTask refuses them before it gets here; UpdateTask passes the
  // type of the registered record.
  if (typ != Backup && typ != Restore) return {};
  const std::string* base = TextParam(params, "baseName");
  if (base == nullptr) return cust_error::IncorrectBaseName;
  // Both callers fill in the defaults first, so a request without baseName arrives as "" and is
  // judged by this lookup, not by the null check above. The lookup's own error is handed on, for
  // example BaseNotFound.
  if (auto b = bases.Get(*base); !b.ok()) return b.error();
  const std::string* name = TextParam(params, "backupName");
  // A missing name has become "" through the defaults, so the empty test catches it; the null test
  // catches a value that is no text.
  if (name == nullptr || name->empty()) return cust_error::IncorrectTaskBackupName;
  const std::string* path = TextParam(params, "backupPath");
  if (path == nullptr || !util::ValidPath(*path)) return cust_error::IncorrectTaskBackupPath;
  // Only a backup must say which series it covers; a restore with series "" is accepted.
  if (typ == Backup) {
    const std::string* series = TextParam(params, "series");
    if (series == nullptr || series->empty()) return cust_error::IncorrectTaskBackupSeriesList;
  }
  return {};
}

// Takes the record by value so its parameters can be moved out. The defaults are added to this
// copy alone, and the stored task stays as it is.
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

// The interval goes out as the text that was stored, such as "1d", and not as a parsed duration.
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

// The "id" of a task or schedule.
Result<int64_t> Id(const Json& p) {
  // Both kinds share this error, so a schedule request with a bad "id" also answers
  // IncorrectParamTaskId.
  return NeedInt(p, "id", Error(cust_error::IncorrectParamTaskId));
}

// The "id" of a request whose "p" must be an object.
Result<int64_t> RequestId(const Json& p) {
  if (!p.is_object()) return cust_error::BadPacket;
  return Id(p);
}

// An interval text: it must parse, and a repeating schedule needs one above 0.
Error CheckInterval(const std::string& text, int64_t job_type) {
  // The text is parsed for its check only and stays stored as text. A zero duration is accepted
  // with ScheduleOnce and refused with ScheduleRepeat, under the same error as a text that does
  // not parse.
  auto d = util::ParseDuration(text);
  if (!d.ok()) return cust_error::IncorrectParamScheduleInterval;
  if (job_type == ScheduleRepeat && *d <= 0) return cust_error::IncorrectParamScheduleInterval;
  return {};
}

// What the task and the schedule commands differ in: the registry, the keys
// of the replies and the JSON form of a record. The commands themselves are
// the same steps over either.
struct TaskKind {
  using Record = TaskRecordT;
  using Ptr = TaskPtr;
  static constexpr const char* kList = "TaskList";
  static constexpr const char* kInst = "TaskInst";
  static TasksT& Registry() { return Tasks(); }
  // Returned by value, so the reply is built from a copy and not from the live task.
  static Record Snapshot(const Ptr& t) { return t->Record(); }
  static OJson Form(Record rec) { return TaskJson(std::move(rec)); }
};

struct ScheduleKind {
  using Record = ScheduleInfoT;
  using Ptr = SchedulePtr;
  static constexpr const char* kList = "ScheduleList";
  static constexpr const char* kInst = "ScheduleInst";
  static SchedulesT& Registry() { return Schedules(); }
  static Record Snapshot(const Ptr& s) { return s->Info(); }
  // Takes a const reference where TaskKind takes a value; ReplyInst can pass std::move(rec) to
  // either.
  static OJson Form(const Record& info) { return ScheduleJson(info); }
};

template <class Kind>
Error ReplyInst(OutPacketT& out, typename Kind::Record rec) {
  out.Param = OJson::object();
  out.Param[Kind::kInst] = Kind::Form(std::move(rec));
  return {};
}

// The registered record `id` as the reply.
template <class Kind>
Error ReplyRegistered(OutPacketT& out, int64_t id) {
  // Read back by id, so the reply after an add shows what the registry holds, including the id,
  // which AddTask and AddSchedule do not set themselves. If the record is removed in between, the
  // answer is IncorrectTaskNotFound.
  typename Kind::Ptr r = Kind::Registry().Get(id);
  if (r == nullptr) return Fail(out, Error(cust_error::IncorrectTaskNotFound));
  return ReplyInst<Kind>(out, Kind::Snapshot(r));
}

template <class Kind>
Error ListAll(OutPacketT& out) {
  // Made an array at once, so an empty registry is shown as [] and not as null.
  OJson list = OJson::array();
  // Pop hands over one record at a time until it gives nothing. Each snapshot is taken in its own
  // turn, so the list is not a picture of a single moment.
  auto all = Kind::Registry().GetAll();
  while (auto r = all->Pop()) list.push_back(Kind::Form(Kind::Snapshot(*r)));
  out.Param = OJson::object();
  out.Param[Kind::kList] = std::move(list);
  return {};
}

template <class Kind>
Error GetOne(const InPacketT& in, OutPacketT& out) {
  auto id = RequestId(in.Param);
  if (!id.ok()) return Fail(out, id.error());
  return ReplyRegistered<Kind>(out, *id);
}

template <class Kind>
Error RemoveOne(const InPacketT& in, OutPacketT& out) {
  auto id = RequestId(in.Param);
  if (!id.ok()) return Fail(out, id.error());
  if (Error err = Kind::Registry().Remove(*id)) return Fail(out, err);
  // The reply repeats the whole request object, so the client gets back the id it sent rather than
  // the removed record.
  out.Param = in.Param;
  return {};
}

// Edits the registered record with `edit(inst, record)`, where inst is the
// object under the kind's key, inside the registry's own step; the reply is
// the record after the change.
template <class Kind, class Edit>
Error UpdateOne(const InPacketT& in, OutPacketT& out, const Edit& edit) {
  const Json& p = in.Param;
  auto id = RequestId(p);
  if (!id.ok()) return Fail(out, id.error());
  // This lookup only settles which error comes first: an unknown id is reported before a missing
  // instance object. The pointer is not kept, because Change finds the record again by id.
  if (Kind::Registry().Get(*id) == nullptr) {
    return Fail(out, Error(cust_error::IncorrectTaskNotFound));
  }
  const Json* inst = Object(p, Kind::kInst);
  if (inst == nullptr) return Fail(out, Error(cust_error::IncorrectTaskInst));
  // The edits write to r before all their checks are done, and UpdateTask even moves the
  // parameters out of it. They rely on Change keeping the registered record untouched when the
  // edit returns an error.
  auto rec = Kind::Registry().Change(
      *id, [&](typename Kind::Record& r) -> Error { return edit(*inst, r); });
  if (!rec.ok()) return Fail(out, rec.error());
  return ReplyInst<Kind>(out, std::move(*rec));
}

// A state change asked of a registered record.
template <class Kind>
struct StateRequestT {
  // Kept beside the record because StateSchedule looks the schedule up a second time by id.
  int64_t id;
  typename Kind::Ptr rec;
  // The number as the client sent it. Its range is not checked here; each command does that
  // itself.
  int64_t state;
};

template <class Kind>
Result<StateRequestT<Kind>> StateRequest(const Json& p) {
  auto id = RequestId(p);
  if (!id.ok()) return id.error();
  // Read before the registry is asked, so a missing state is reported even when the id is unknown
  // too.
  auto state = NeedInt(p, "state", Error(cust_error::IncorrectTaskState));
  if (!state.ok()) return state.error();
  typename Kind::Ptr rec = Kind::Registry().Get(*id);
  // StateSchedule depends on this refusal, since its own later lookup treats a missing schedule as
  // nothing to do.
  if (rec == nullptr) return cust_error::IncorrectTaskNotFound;
  return StateRequestT<Kind>{*id, std::move(rec), *state};
}

}  // namespace

Error GetTaskList(const InPacketT&, OutPacketT& out, SessionI& session) { return ListAll<TaskKind>(out); }

Error GetTask(const InPacketT& in, OutPacketT& out, SessionI& session) { return GetOne<TaskKind>(in, out); }

Error AddTask(const InPacketT& in, OutPacketT& out, SessionI& session) {
  const Json& p = in.Param;
  if (!p.is_object()) return Fail(out, Error(cust_error::BadPacket));
  // The key is "taskName" when adding, but "name" in replies and in UpdateTask.
  std::optional<std::string> name = Text(p, "taskName");
  if (!name) return Fail(out, Error(cust_error::IncorrectParamTaskName));
  int64_t typ = Backup;
  // An absent "typ" leaves Backup in place. The value is compared as 64 bits before it is narrowed
  // below; otherwise 4294967296 would be cut to 0 and no longer be seen as out of range.
  if (ReadInt(p, "typ", typ) == IntRead::kBad || (typ != Backup && typ != Restore)) {
    return Fail(out, Error(cust_error::IncorrectTaskType));
  }
  const Json* params = Object(p, "parameters");
  if (params == nullptr) return Fail(out, Error(cust_error::IncorrectTaskParameters));
  // The object check above is what allows AsMap to be dereferenced further down.
  cross_def::Value given = ToValue(*params);
  TaskRecordT rec;
  rec.Name = *name;
  rec.Comment = Text(p, "comment").value_or("");
  // Adding does not start the task; that takes a StateTask request or a schedule.
  rec.State = TaskIdle;
  rec.Typ = static_cast<int32_t>(typ);
  rec.Parameters = WithDefaults(*given.AsMap());
  // Runs after the defaults are in, so a key the client left out is judged by its default value.
  if (Error err = ValidParam(*session.Bases(), typ, rec.Parameters)) return Fail(out, err);
  auto id = Tasks().Add(rec);
  if (!id.ok()) return Fail(out, id.error());
  return ReplyRegistered<TaskKind>(out, *id);
}

Error UpdateTask(const InPacketT& in, OutPacketT& out, SessionI& session) {
  return UpdateOne<TaskKind>(in, out, [&session](const Json& inst, TaskRecordT& r) -> Error {
    // A key that is absent or no text leaves the field as it is, without an error.
    if (std::optional<std::string> name = Text(inst, "name")) r.Name = std::move(*name);
    if (std::optional<std::string> comment = Text(inst, "comment")) r.Comment = std::move(*comment);
    const Json* params = Member(inst, "parameters");
    // Without "parameters" the edit ends here and ValidParam is skipped, so a task can be renamed
    // even when its base no longer exists.
    if (params == nullptr) return {};
    // The keys a read shows are the keys a client may set.
    cross_def::Map merged = WithDefaults(std::move(r.Parameters));
    // A value that is no object, such as null, merges nothing, yet the stored parameters are still
    // checked below.
    if (params->is_object()) {
      for (auto it = params->begin(); it != params->end(); ++it) {
        // Looked up with find, since operator[] would add the unknown key instead of exposing it.
        // The task's stored keys count as known besides the defaults.
        auto at = merged.find(it.key());
        if (at == merged.end()) return cust_error::IncorrectTaskParameters;
        at->second = ToValue(it.value());
      }
    }
    // The merged set is checked, not just the keys sent: {"series": ""} alone is refused for a
    // backup. The type comes from the record, as an update does not read "typ".
    if (Error err = ValidParam(*session.Bases(), r.Typ, merged)) return err;
    // Stores the defaults along with the changes, so after an update the record itself holds every
    // key a read shows.
    r.Parameters = std::move(merged);
    return {};
  });
}

Error RemoveTask(const InPacketT& in, OutPacketT& out, SessionI& session) {
  return RemoveOne<TaskKind>(in, out);
}

Error StateTask(const InPacketT& in, OutPacketT& out, SessionI& session) {
  auto req = StateRequest<TaskKind>(in.Param);
  if (!req.ok()) return Fail(out, req.error());
  // A reference into req, which therefore has to stay alive through the switch.
  const TaskPtr& t = req->rec;
  switch (req->state) {
    case 0:
      t->Stop();
      break;
    case 1:
      // Starting is the one action here whose refusal reaches the client; stop and pause are
      // answered with success.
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

Error GetScheduleList(const InPacketT&, OutPacketT& out, SessionI& session) {
  return ListAll<ScheduleKind>(out);
}

Error GetSchedule(const InPacketT& in, OutPacketT& out, SessionI& session) {
  return GetOne<ScheduleKind>(in, out);
}

Error AddSchedule(const InPacketT& in, OutPacketT& out, SessionI& session) {
  const Json& p = in.Param;
  if (!p.is_object()) return Fail(out, Error(cust_error::BadPacket));
  ScheduleInfoT info;
  std::optional<std::string> name = Text(p, "name");
  if (!name) return Fail(out, Error(cust_error::IncorrectParamScheduleName));
  info.Name = *name;
  int64_t job = ScheduleOnce;
  if (ReadInt(p, "jobType", job) == IntRead::kBad ||
      (job != ScheduleOnce && job != ScheduleRepeat)) {
    return Fail(out, Error(cust_error::IncorrectParamScheduleJobType));
  }
  info.JobType = job;
  auto task = NeedInt(p, "taskId", Error(cust_error::IncorrectParamTaskId));
  // The || keeps *task from being read when the number is bad. A bad number and an unknown task
  // give the same error.
  if (!task.ok() || Tasks().Get(*task) == nullptr) {
    return Fail(out, Error(cust_error::IncorrectParamTaskId));
  }
  info.TaskId = *task;
  auto start = NeedInt(p, "startTime", Error(cust_error::IncorrectParamScheduleStartTime));
  if (!start.ok()) return Fail(out, start.error());
  info.StartTime = *start;
  std::optional<std::string> interval = Text(p, "interval");
  // Required for a one-time schedule too, although only a repeating one needs it above 0.
  if (!interval) return Fail(out, Error(cust_error::IncorrectParamScheduleInterval));
  if (Error err = CheckInterval(*interval, job)) return Fail(out, err);
  info.Interval = *interval;
  // An absent count means 0, and the last argument is the lowest value allowed, so -1 is refused.
  auto retry = IntOr(p, "retryCount", 0, Error(cust_error::IncorrectParamScheduleRetryCount), 0);
  if (!retry.ok()) return Fail(out, retry.error());
  info.RetryCount = *retry;
  info.Comment = Text(p, "comment").value_or("");
  // A schedule is added switched off unless the client asks otherwise.
  info.Enabled = Bool(p, "enabled").value_or(false);
  info.State = 0;
  auto id = Schedules().Add(info);
  if (!id.ok()) return Fail(out, id.error());
  return ReplyRegistered<ScheduleKind>(out, *id);
}

Error RemoveSchedule(const InPacketT& in, OutPacketT& out, SessionI& session) {
  return RemoveOne<ScheduleKind>(in, out);
}

Error UpdateSchedule(const InPacketT& in, OutPacketT& out, SessionI& session) {
  return UpdateOne<ScheduleKind>(in, out, [](const Json& inst, ScheduleInfoT& s) -> Error {
    // Shared by the two reads below; its value counts only right after a read that returned kOk.
    int64_t n = 0;
    if (std::optional<std::string> v = Text(inst, "name")) s.Name = std::move(*v);
    if (std::optional<std::string> v = Text(inst, "comment")) s.Comment = std::move(*v);
    if (std::optional<bool> v = Bool(inst, "enabled")) s.Enabled = *v;
    const IntRead task = ReadInt(inst, "taskId", n);
    if (task == IntRead::kBad) return cust_error::IncorrectParamTaskId;
    if (task == IntRead::kOk) {
      // This lookup in the tasks registry happens inside the schedules registry's Change step,
      // which matters to anyone changing how either registry locks.
      if (Tasks().Get(n) == nullptr) return cust_error::IncorrectParamTaskId;
      s.TaskId = n;
    }
    const IntRead job = ReadInt(inst, "jobType", n);
    if (job == IntRead::kBad) return cust_error::IncorrectParamScheduleJobType;
    if (job == IntRead::kOk) {
      if (n != ScheduleOnce && n != ScheduleRepeat)
        return cust_error::IncorrectParamScheduleJobType;
      s.JobType = n;
    }
    std::optional<std::string> interval = Text(inst, "interval");
    // Moving the text out leaves the optional engaged, so the test on the next line still sees
    // that an interval was given.
    if (interval) s.Interval = std::move(*interval);
    // Checked once both fields are in place, because the rule concerns the pair. With "0s" stored
    // for a one-time schedule, sending just jobType ScheduleRepeat is refused here. An update of
    // neither field skips the check.
    if (interval || job == IntRead::kOk) {
      if (Error err = CheckInterval(s.Interval, s.JobType)) return err;
    }
    // An absent key keeps the field as it is.
    auto start =
        IntOr(inst, "startTime", s.StartTime, Error(cust_error::IncorrectParamScheduleStartTime));
    if (!start.ok()) return start.error();
    s.StartTime = *start;
    auto retry = IntOr(inst, "retryCount", s.RetryCount,
                       Error(cust_error::IncorrectParamScheduleRetryCount), 0);
    if (!retry.ok()) return retry.error();
    s.RetryCount = *retry;
    return {};
  });
}

Error StateSchedule(const InPacketT& in, OutPacketT& out, SessionI& session) {
  auto req = StateRequest<ScheduleKind>(in.Param);
  if (!req.ok()) return Fail(out, req.error());
  // Checked before the task is looked up, so a wrong state is refused even for a schedule without
  // a task, and so the default branch below can only mean 2.
  if (req->state < 0 || req->state > 2) return Fail(out, Error(cust_error::IncorrectTaskState));
  // Set before the early return, so a schedule without a task also answers with an empty object.
  out.Param = OJson::object();
  SchedulePtr s = Schedules().GetLinked(req->id);
  // A schedule whose task is gone starts nothing.
  TaskPtr task = s != nullptr ? s->Task() : nullptr;
  if (task == nullptr) return {};
  switch (req->state) {
    case 0:
      task->Stop();
      break;
    case 1:
      // A start goes through the schedule, while stop and pause act directly on its task.
      if (Error err = s->Start()) return Fail(out, err);
      break;
    default:
      task->Pause();
      break;
  }
  return {};
}

}  // namespace server::web
