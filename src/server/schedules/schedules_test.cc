#include "server/schedules/schedules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brisklet/test_hex.h"
#include "cobaltine/structs/from_map.h"
#include "core/bases/bases_fixture_for_test.h"
#include "foundation/concurrency/manual_clock.h"
#include "foundation/cust_error/errors.h"
#include "foundation/util/big_endian.h"
#include "server/registry/project.h"
#include "server/registry/registry_fixture_for_test.h"
#include "server/schedules/legacy_schedules.h"
#include "foundation/concurrency/wait_for_test.h"

namespace server {
namespace {

using std::chrono::seconds;

constexpr int64_t kT0 = 1'700'000'000'000;  // ms since 1970
constexpr int64_t kSec = 1000;
constexpr int32_t kUnknownTaskType = 7;  // its start fails: no run behind it

// One captured event 18.
struct SeenEvent {
  int64_t code = 0;
  std::string desc;
  ScheduleInfoT record;  // when code is 0
};

// A catalogue with the in-memory base "b1", the tasks registry over a store
// of the project's own options, and the schedules registry under test, with
// a wall time the test moves by hand.
class SchedulesTest : public core::testing::BasesFixture {
 protected:
  SchedulesTest() {
    EXPECT_FALSE(bases_->Add(Settings("b1", Data(), "mem_fs")));
    std::filesystem::create_directories(Root() + "/cfg");
    EXPECT_FALSE(prj_.OpenWithKey(Root() + "/cfg/main.cfg", std::string(32, 'k')));
    TasksOptions to;
    to.store = prj_.DB();
    to.bases = bases_.get();
    to.bus = &bus_;
    to.clock = &info_clock_;
    to.now_nanos = [this] { return now_.load() * 1'000'000; };
    to.main_path = Root() + "/";
    to.before_run = [this](int64_t) {
      std::unique_lock lk(gate_mu_);
      gate_cv_.wait(lk, [this] { return gate_open_; });
    };
    tasks_ = std::make_unique<TasksT>(std::move(to));
    NewSchedules();
  }

  ~SchedulesTest() override { SetGate(true); }

  void NewSchedules() {
    schedules_.reset();
    SchedulesOptions so;
    so.store = prj_.DB();
    so.tasks = tasks_.get();
    so.now_ms = [this] { return now_.load(); };
    so.publish = [this](int64_t kind, event::Payload p) {
      EXPECT_EQ(kind, event::UpdateSchedule);
      const auto* out = std::get_if<cross_def::OutPacketT>(&p);
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(out->Command, "updateSchedule");
      EXPECT_EQ(out->Id, "");
      SeenEvent e{out->Code, out->Description, {}};
      if (out->Code == 0) {
        const cross_def::MapPtr* m = out->Param.at("ScheduleInst").If<cross_def::MapPtr>();
        EXPECT_NE(m, nullptr);
        if (m != nullptr) {
          EXPECT_FALSE(cobaltine::FromMap(**m, e.record, "json"));
        }
      } else {
        EXPECT_TRUE(out->Param.empty());
      }
      std::lock_guard lk(events_mu_);
      events_.push_back(std::move(e));
    };
    so.main_path = Root() + "/";
    schedules_ = std::make_unique<SchedulesT>(std::move(so));
  }

  int64_t AddTask(int32_t typ) {
    TaskRecordT t;
    t.Name = "t";
    t.Typ = typ;
    if (typ == Restore) {
      // The file does not exist: the run starts and the engine reports 3.
      t.Parameters["baseName"] = std::string("b1");
      t.Parameters["backupName"] = std::string("missing.bk");
      t.Parameters["backupPath"] = Root() + "/bk/";
    }
    auto id = tasks_->Add(t);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : -1;
  }

  ScheduleInfoT Info(const std::string& name, int64_t task_id, int64_t kind,
                     const std::string& interval = "1m") {
    ScheduleInfoT s;
    s.Name = name;
    s.TaskId = task_id;
    s.Enabled = true;
    s.JobType = kind;
    s.StartTime = kT0;
    s.Interval = interval;
    return s;
  }

  SchedulePtr AddSchedule(const ScheduleInfoT& info) {
    auto id = schedules_->Add(info);
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().Text());
    return id.ok() ? schedules_->Get(*id) : nullptr;
  }

  // What the task's follower does at the end of a run.
  void Report(int64_t task_id, int64_t state, const SchedulePtr& s) {
    auto out = tasks_->Get(task_id)->CommandOut();
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(out->Push(state));
    ASSERT_TRUE(s->WaitStatesForTest(++reports_[s->Id()]));
  }

  void Scan(int64_t at) {
    now_ = at;
    schedules_->ScanOnce(at);
  }

  std::vector<SeenEvent> TakeEvents() {
    std::lock_guard lk(events_mu_);
    return std::move(events_);
  }

  // The stored document of a schedule.
  ScheduleInfoT Stored(int64_t id) {
    ScheduleInfoT s;
    auto recs =
        prj_.DB()->NewSelect().From(kSchedulesCollection).PKs({std::to_string(id)}).Select();
    EXPECT_TRUE(recs.ok() && recs->size() == 1) << id;
    if (recs.ok() && recs->size() == 1) {
      EXPECT_FALSE(cobaltine::FromMap(*(*recs)[0].Data, s, "db"));
    }
    return s;
  }

  // Holds runs on their thread before the engine starts while closed.
  void SetGate(bool open) {
    std::lock_guard lk(gate_mu_);
    gate_open_ = open;
    gate_cv_.notify_all();
  }

  ProjectT prj_;
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool gate_open_ = true;
  std::atomic<int64_t> now_{kT0};
  std::unique_ptr<TasksT> tasks_;
  std::unique_ptr<SchedulesT> schedules_;
  std::mutex events_mu_;
  std::vector<SeenEvent> events_;
  std::map<int64_t, uint64_t> reports_;
};

// ---- the registry ----

TEST_F(SchedulesTest, AddRefusesATakenNameAndNeverReusesAnId) {
  const int64_t task = AddTask(kUnknownTaskType);
  ASSERT_NE(AddSchedule(Info("a", task, ScheduleRepeat)), nullptr);
  auto dup = schedules_->Add(Info("a", task, ScheduleRepeat));
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.error() == cust_error::IncorrectScheduleExist);
  auto next = schedules_->Add(Info("b", task, ScheduleRepeat));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, 2);  // the failed add used id 1
  EXPECT_EQ(Stored(2).Name, "b");
  EXPECT_EQ(schedules_->LastId(), 3);

  std::vector<int64_t> ids;
  auto all = schedules_->GetAll();
  while (auto s = all->Pop()) ids.push_back((*s)->Id());
  EXPECT_EQ(ids, (std::vector<int64_t>{0, 2}));
}

TEST_F(SchedulesTest, RemoveByState) {
  struct Case {
    int64_t state;
    bool removed;
  };
  // A failed schedule (3) can be removed like a stopped one; a done one (4)
  // waits for the job runner to close it.
  const Case cases[] = {{0, true}, {1, false}, {2, false}, {3, true}, {4, false}};
  const int64_t task = AddTask(kUnknownTaskType);
  for (const Case& c : cases) {
    ScheduleInfoT info = Info("s" + std::to_string(c.state), task, ScheduleRepeat);
    info.State = c.state;
    SchedulePtr s = AddSchedule(info);
    ASSERT_NE(s, nullptr);
    cust_error::Error err = schedules_->Remove(s->Id());
    if (c.removed) {
      EXPECT_FALSE(err) << c.state << ": " << err.Text();
      EXPECT_EQ(schedules_->Get(s->Id()), nullptr) << c.state;
    } else {
      EXPECT_TRUE(err == cust_error::IncorrectScheduleDeleteNotStopTask) << c.state;
      EXPECT_EQ(schedules_->Get(s->Id()), s) << c.state;
      EXPECT_EQ(Stored(s->Id()).State, c.state);
    }
  }
  EXPECT_TRUE(schedules_->Remove(99) == cust_error::IncorrectScheduleTaskNotFound);
  EXPECT_TRUE(schedules_->Update(Info("x", task, ScheduleRepeat)) ==
              cust_error::IncorrectScheduleParamTaskId);  // id 0 was removed
}

TEST_F(SchedulesTest, UpdateKeepsTheRecordBoundToItsTaskRuns) {
  const int64_t task = AddTask(kUnknownTaskType);
  SchedulePtr s = AddSchedule(Info("a", task, ScheduleOnce));
  Scan(kT0);  // links the task to the schedule's state queue
  ASSERT_EQ(s->Info().LastTime, kT0);

  ScheduleInfoT changed = Info("a", task, ScheduleOnce);
  changed.Id = s->Id();
  changed.Comment = "new";
  changed.StartTime = kT0 + 500 * kSec;
  changed.LastTime = 12345;  // the client's run fields are not taken
  now_ = kT0 + 5 * kSec;
  ASSERT_FALSE(schedules_->Update(changed));
  EXPECT_EQ(schedules_->Get(s->Id()), s);  // the same record, changed in place
  ScheduleInfoT mem = s->Info();
  EXPECT_EQ(mem.Comment, "new");
  EXPECT_EQ(mem.LastTime, kT0);
  EXPECT_EQ(mem.StartTime, kT0 + 5 * kSec);  // between runs: due at once
  ScheduleInfoT doc = Stored(s->Id());
  EXPECT_EQ(doc.Comment, "new");
  EXPECT_EQ(doc.StartTime, kT0 + 500 * kSec);
  EXPECT_EQ(doc.LastTime, kT0);

  // The task's next report still reaches the registered record.
  now_ = kT0 + 10 * kSec;
  Report(task, TaskDone, s);
  mem = s->Info();
  EXPECT_EQ(mem.State, TaskDone);
  EXPECT_FALSE(mem.Enabled);
  EXPECT_EQ(mem.StartTime, kT0 + 70 * kSec);

  // After a run the start time is the watcher's, not the client's; another
  // task drops the link to the old one.
  changed.TaskId = AddTask(kUnknownTaskType);
  ASSERT_FALSE(schedules_->Update(changed));
  mem = s->Info();
  EXPECT_EQ(mem.State, TaskDone);
  EXPECT_EQ(mem.StartTime, kT0 + 500 * kSec);
  EXPECT_EQ(mem.TaskId, changed.TaskId);
  EXPECT_EQ(s->Task(), nullptr);
}

TEST_F(SchedulesTest, RemoveEndsTheWatcherAndFailsLaterReports) {
  const int64_t task = AddTask(kUnknownTaskType);
  SchedulePtr s = AddSchedule(Info("a", task, ScheduleRepeat));
  Scan(kT0);
  auto out = tasks_->Get(task)->CommandOut();
  ASSERT_NE(out, nullptr);
  ASSERT_FALSE(schedules_->Remove(s->Id()));
  EXPECT_TRUE(out->Closed());
  EXPECT_FALSE(out->Push(TaskDone));  // a follower's send fails, nothing waits
  EXPECT_EQ(s->State(), TaskIdle);
  EXPECT_TRUE(s->Start() == cust_error::IncorrectScheduleTaskNotFound);
}

TEST_F(SchedulesTest, StartErrors) {
  const int64_t task = AddTask(kUnknownTaskType);
  SchedulePtr s = AddSchedule(Info("a", task, ScheduleRepeat, "soon"));
  EXPECT_TRUE(s->Start() == cust_error::IncorrectScheduleTaskNotFound);  // no task linked

  // An interval that does not parse is returned and the start time stays;
  // the event carries the error.
  Scan(kT0);
  EXPECT_EQ(s->Info().StartTime, kT0);
  std::vector<SeenEvent> ev = TakeEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code, -1);
  EXPECT_NE(ev[0].desc.find("soon"), std::string::npos) << ev[0].desc;
  EXPECT_EQ(Stored(s->Id()).LastTime, 0);  // a failed start is not stored
}

// ---- the job runner's passes ----

TEST_F(SchedulesTest, RepeatingScheduleWaitsOneIntervalAfterItsRun) {
  const int64_t task = AddTask(kUnknownTaskType);
  SchedulePtr s = AddSchedule(Info("a", task, ScheduleRepeat));
  Scan(kT0 - kSec);
  EXPECT_EQ(s->Info().LastTime, 0);  // not due yet

  Scan(kT0);
  EXPECT_EQ(s->Info().LastTime, kT0);
  EXPECT_EQ(s->Info().StartTime, kT0 + 60 * kSec);

  now_ = kT0 + 10 * kSec;  // the run takes 10 s
  Report(task, TaskDone, s);
  EXPECT_EQ(s->Info().StartTime, kT0 + 70 * kSec);
  for (int64_t at : {kT0 + 30 * kSec, kT0 + 60 * kSec}) {
    Scan(at);
    EXPECT_EQ(s->State(), TaskDone) << at;
  }
  TakeEvents();

  Scan(kT0 + 90 * kSec);  // due: closed, nothing started
  ScheduleInfoT closed = s->Info();
  EXPECT_EQ(closed.State, TaskIdle);
  EXPECT_EQ(closed.LastDuration, "1m30s");
  EXPECT_EQ(closed.LastTime, kT0);
  EXPECT_EQ(s->Task(), nullptr);
  std::vector<SeenEvent> ev = TakeEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code, 0);
  EXPECT_EQ(ev[0].record, closed);
  EXPECT_EQ(Stored(s->Id()), closed);

  Scan(kT0 + 120 * kSec);  // one pass later it starts again
  EXPECT_EQ(s->Info().LastTime, kT0 + 120 * kSec);
  EXPECT_EQ(s->Info().StartTime, kT0 + 180 * kSec);
}

TEST_F(SchedulesTest, OneTimeScheduleDisablesItself) {
  const int64_t task = AddTask(kUnknownTaskType);
  SchedulePtr s = AddSchedule(Info("once", task, ScheduleOnce));
  Scan(kT0);
  now_ = kT0 + 5 * kSec;
  Report(task, TaskDone, s);
  EXPECT_FALSE(s->Info().Enabled);
  Scan(kT0 + 90 * kSec);
  EXPECT_EQ(s->State(), TaskIdle);
  for (int64_t at = kT0 + 120 * kSec; at <= kT0 + 600 * kSec; at += 30 * kSec) Scan(at);
  EXPECT_EQ(s->Info().LastTime, kT0);
  ScheduleInfoT doc = Stored(s->Id());
  EXPECT_FALSE(doc.Enabled);
  EXPECT_EQ(doc.LastDuration, "1m30s");
}

TEST_F(SchedulesTest, ANewScheduleOfATaskHearsItsRunsAfterTheOldOneIsRemoved) {
  const int64_t task = AddTask(kUnknownTaskType);
  SchedulePtr first = AddSchedule(Info("first", task, ScheduleRepeat));
  Scan(kT0);
  Report(task, TaskDone, first);
  Scan(kT0 + 60 * kSec);  // closes the done run at its next start; removable then
  ASSERT_FALSE(schedules_->Remove(first->Id()));
  // The removed schedule's queue is closed; the task must report to the new one.
  SchedulePtr once = AddSchedule(Info("once", task, ScheduleOnce));
  Scan(kT0 + 90 * kSec);
  now_ = kT0 + 95 * kSec;
  Report(task, TaskDone, once);
  EXPECT_FALSE(once->Info().Enabled);
}

TEST_F(SchedulesTest, ScheduleOfARemovedTaskStaysAsItIs) {
  const int64_t task = AddTask(kUnknownTaskType);
  SchedulePtr s = AddSchedule(Info("a", task, ScheduleRepeat));
  ASSERT_FALSE(tasks_->Remove(task));
  const ScheduleInfoT before = s->Info();
  for (int64_t at = kT0; at <= kT0 + 300 * kSec; at += 30 * kSec) Scan(at);
  EXPECT_EQ(s->Info(), before);
  EXPECT_EQ(Stored(s->Id()), before);
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(SchedulesTest, FailedRunIsRetriedAtItsNextStart) {
  // A real run: the restore starts, the engine finds no file and reports 3.
  const int64_t task = AddTask(Restore);
  SchedulePtr s = AddSchedule(Info("r", task, ScheduleOnce));
  Scan(kT0);
  ASSERT_TRUE(s->WaitStatesForTest(1));
  ScheduleInfoT failed = s->Info();
  EXPECT_EQ(failed.State, TaskFailed);
  EXPECT_TRUE(failed.Enabled);  // a failed one-time schedule is not spent
  EXPECT_EQ(failed.StartTime, kT0 + 60 * kSec);
  std::vector<SeenEvent> ev = TakeEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code, 0) << ev[0].desc;
  EXPECT_EQ(ev[0].record.LastTime, kT0);
  EXPECT_EQ(Stored(s->Id()).LastTime, kT0);  // each start is stored

  Scan(kT0 + 30 * kSec);
  EXPECT_EQ(s->State(), TaskFailed);
  Scan(kT0 + 60 * kSec);  // due: closed like a done run
  EXPECT_EQ(s->State(), TaskIdle);
  EXPECT_EQ(Stored(s->Id()).LastDuration, "1m");
  Scan(kT0 + 90 * kSec);  // and tried again
  ASSERT_TRUE(s->WaitStatesForTest(2));
  EXPECT_EQ(s->Info().LastTime, kT0 + 90 * kSec);
  EXPECT_EQ(Stored(s->Id()).LastTime, kT0 + 90 * kSec);
  EXPECT_EQ(s->State(), TaskFailed);
}

TEST_F(SchedulesTest, RunnerStartsOnlyWhenAskedAndStopsPromptly) {
  const int64_t task = AddTask(kUnknownTaskType);
  SchedulePtr s = AddSchedule(Info("a", task, ScheduleRepeat));
  concurrency::ManualClock clock;
  JobRunner runner(*schedules_, &clock);
  ASSERT_FALSE(schedules_->Load());  // loading does not scan
  s = schedules_->Get(0);
  EXPECT_EQ(runner.Passes(), 0u);
  EXPECT_EQ(s->Info().LastTime, 0);

  runner.Start();
  clock.WaitForSleepers(1);  // first pass done, pausing
  EXPECT_EQ(runner.Passes(), 1u);
  EXPECT_EQ(s->Info().LastTime, kT0);

  now_ = kT0 + 60 * kSec;
  clock.Advance(JobRunner::kPeriod);
  concurrency::testing::WaitFor([&] { return runner.Passes() >= 2; }, "the second pass");
  EXPECT_EQ(s->Info().LastTime, kT0 + 60 * kSec);

  runner.Stop();  // in the middle of a pause: the clock never moves on
  EXPECT_EQ(runner.Passes(), 2u);
}

// A pass may wait under the schedules lock for room on a paused task's
// command queue; the schedule's watcher must still take the task's reports.
TEST_F(SchedulesTest, WatcherReportsWhileAPassWaitsUnderTheLock) {
  const int64_t task_id = AddTask(Restore);
  TaskPtr task = tasks_->Get(task_id);
  SchedulePtr s = AddSchedule(Info("r", task_id, ScheduleRepeat));
  SetGate(false);
  ASSERT_FALSE(task->Start());  // by hand; the engine is held, nothing drains
  task->Pause();
  auto command = task->Command();
  ASSERT_NE(command, nullptr);
  while (command->TryPush(std::string("Start"))) {
  }

  std::thread pass([&] { Scan(kT0); });  // the resume waits for room
  if (!concurrency::testing::WaitFor([&] { return task->CommandOut() != nullptr; },
                                     "the resume's state queue")) {
    SetGate(true);
    pass.join();
    return;
  }
  ASSERT_TRUE(task->CommandOut()->Push(TaskRunning));
  EXPECT_TRUE(s->WaitStatesForTest(1));
  EXPECT_EQ(s->State(), TaskRunning);

  SetGate(true);  // the engine drains the queue or the run's end closes it
  pass.join();
  ASSERT_TRUE(s->WaitStatesForTest(2));
  EXPECT_EQ(s->State(), TaskFailed);
  EXPECT_EQ(s->Info().LastTime, kT0);
}

// ---- loading ----

std::vector<uint8_t> LegacyFile(const std::string& payload_hex) {
  std::vector<uint8_t> payload = brisklet::testing::Unhex(payload_hex);
  std::vector<uint8_t> out(5);
  out.reserve(5 + payload.size());  // no regrowth: gcc 12 misreads it (-Warray-bounds)
  util::PutI32(out.data() + 1, static_cast<int32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Ids 4 and 9; the second record lacks its LastDuration.
const char* kLegacyTwo =
    "0000000000000002"
    "0000000000000004 00000001 61 00000000 0000000000000001 01"
    "0000000000000001 0000000000000064 00000002 3173 0000000000000000"
    "0000000000000005 00000002 3273"
    "0000000000000009 00000001 62 00000000 0000000000000001 00"
    "0000000000000000 0000000000000065 00000002 3173 0000000000000000"
    "0000000000000006";

TEST_F(SchedulesTest, LoadFromDocuments) {
  const int64_t task = AddTask(kUnknownTaskType);
  for (const char* name : {"a", "b", "c", "d"}) AddSchedule(Info(name, task, ScheduleRepeat));
  ASSERT_FALSE(schedules_->Remove(0));
  ASSERT_FALSE(schedules_->Remove(2));
  // A legacy file beside documents is not read.
  const std::string legacy = Root() + "/" + kLegacySchedulesFile;
  std::vector<uint8_t> file = LegacyFile(kLegacyTwo);
  server_test::WriteText(legacy, std::string(file.begin(), file.end()));

  NewSchedules();
  ASSERT_FALSE(schedules_->Load());
  EXPECT_EQ(schedules_->LastId(), 4);
  EXPECT_EQ(schedules_->Get(1)->Info().Name, "b");
  EXPECT_EQ(schedules_->Get(3)->Info().Name, "d");
  EXPECT_EQ(schedules_->Get(0), nullptr);
  EXPECT_TRUE(std::filesystem::exists(legacy));
}

TEST_F(SchedulesTest, LoadRefusesADocumentKeyedOtherwise) {
  // Save and Remove find a document by its id; one keyed otherwise could
  // never be changed or removed.
  std::filesystem::create_directories(Root() + "/cfg/schedules");
  server_test::WriteText(Root() + "/cfg/schedules/5", R"({"id": 6, "name": "x"})");
  cust_error::Error err = schedules_->Load();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("schedule document 5"), std::string::npos) << err.Text();
}

TEST_F(SchedulesTest, LoadEmptyWithoutLegacyFile) {
  ASSERT_FALSE(schedules_->Load());
  EXPECT_EQ(schedules_->LastId(), 0);
  EXPECT_FALSE(schedules_->GetAll()->Pop().has_value());
}

TEST_F(SchedulesTest, LoadImportsTheLegacyFileOnce) {
  const std::string legacy = Root() + "/" + kLegacySchedulesFile;
  std::vector<uint8_t> file = LegacyFile(kLegacyTwo);
  server_test::WriteText(legacy, std::string(file.begin(), file.end()));
  ASSERT_FALSE(schedules_->Load());
  EXPECT_FALSE(std::filesystem::exists(legacy));
  EXPECT_EQ(schedules_->LastId(), 10);
  ScheduleInfoT b = schedules_->Get(9)->Info();
  EXPECT_EQ(b.Name, "b");
  EXPECT_EQ(b.LastTime, 6);
  EXPECT_EQ(b.LastDuration, "");
  EXPECT_EQ(Stored(4).LastDuration, "2s");
  EXPECT_EQ(Stored(9), b);

  NewSchedules();  // from the documents now
  ASSERT_FALSE(schedules_->Load());
  EXPECT_EQ(schedules_->Get(9)->Info(), b);
}

TEST_F(SchedulesTest, BrokenLegacyFileStaysAndNothingIsStored) {
  const std::string legacy = Root() + "/" + kLegacySchedulesFile;
  std::string hex = kLegacyTwo;
  hex.resize(hex.rfind("0000000000000006"));  // the second record loses LastTime
  std::vector<uint8_t> file = LegacyFile(hex);
  server_test::WriteText(legacy, std::string(file.begin(), file.end()));
  cust_error::Error err = schedules_->Load();
  EXPECT_TRUE(cust_error::Is(err, InitScheduleTasksError)) << err.Text();
  EXPECT_TRUE(std::filesystem::exists(legacy));
  auto recs = prj_.DB()->NewSelect().From(kSchedulesCollection).Select();
  EXPECT_TRUE(!recs.ok() || recs->empty());
}

}  // namespace
}  // namespace server
