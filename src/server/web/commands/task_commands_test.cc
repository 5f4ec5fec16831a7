// The task and schedule commands over the process's registries (on a
// project store in a scratch folder): parameter checks, read-edit-save of a
// task, and the schedule refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "foundation/cust_error/errors.h"
#include "server/registry/project.h"
#include "server/tasks/tasks.h"
#include "server/web/commands/commands.h"
#include "server/web/commands/commands_fixture_for_test.h"

namespace server::web::testing {
namespace {

// Lets the cases name an error instead of repeating its number.
int64_t CodeOf(const cust_error::ErrorEntry& e) { return e.code; }

class TaskCommands : public CommandsFixture {
 protected:
  // Runs before each test, but the static inside opens the store once per process. If that fails,
  // the stored false makes every later test fail at the assertion too.
  void SetUp() override {
    // The registries are the process's own, so one store serves every test.
    static const bool opened = [] {
      // The process id keeps test processes running side by side out of each other's folder.
      const std::string dir = ::testing::TempDir() + "quillon_web_prj_" + std::to_string(::getpid());
      // Process ids are reused, so a folder left by an earlier run may be in the way.
      std::filesystem::remove_all(dir);
      // OpenWithKey returns an error that is true on failure, hence the negation.
      return !Prj().OpenWithKey(dir + "/main.cfg", std::string(32, 'k'));
    }();
    ASSERT_TRUE(opened);
    MakeBase("b");
  }
  // A valid parameter set, in which extra replaces single keys so that a case can be wrong in one
  // point. Inside the fixture this name hides the task type Backup, and the tests give "typ" as a
  // number.
  Json Backup(Json extra = Json::object()) {
    Json params = {{"baseName", "b"}, {"backupName", "n"}, {"backupPath", Data()}, {"series", "1"}};
    params.update(extra);
    return params;
  }
  int64_t NewTask(Json params, int64_t typ = 0) {
    OutPacketT r = Run(AddTask, {{"taskName", "t"}, {"typ", typ}, {"parameters", params}});
    // EXPECT, because ASSERT can be used only in functions returning void.
    EXPECT_EQ(r.Code, 0) << r.Description;
    return r.Param["TaskInst"]["id"].get<int64_t>();
  }
};

TEST_F(TaskCommands, TaskParameterChecks) {
  struct Case {
    const char* what;
    Json p;
    int64_t code;
  };
  // Cases without "typ" count as backups, which is why an empty series is refused there. The last
  // case sends the same empty series as a restore and must succeed.
  const Case cases[] = {
      {"type 2", {{"taskName", "t"}, {"typ", 2}, {"parameters", Backup()}},
       CodeOf(cust_error::IncorrectTaskType)},
      {"no name", {{"parameters", Backup()}}, CodeOf(cust_error::IncorrectParamTaskName)},
      {"no parameters", {{"taskName", "t"}}, CodeOf(cust_error::IncorrectTaskParameters)},
      {"backup without series", {{"taskName", "t"}, {"parameters", Backup({{"series", ""}})}},
       CodeOf(cust_error::IncorrectTaskBackupSeriesList)},
      {"backup without name", {{"taskName", "t"}, {"parameters", Backup({{"backupName", ""}})}},
       CodeOf(cust_error::IncorrectTaskBackupName)},
      {"path under /etc", {{"taskName", "t"}, {"parameters", Backup({{"backupPath", "/etc/x"}})}},
       CodeOf(cust_error::IncorrectTaskBackupPath)},
      {"unknown base", {{"taskName", "t"}, {"parameters", Backup({{"baseName", "nope"}})}},
       CodeOf(cust_error::BaseNotFound)},
      {"restore without series", {{"taskName", "t"}, {"typ", 1}, {"parameters", Backup({{"series", ""}})}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Run(AddTask, c.p).Code, c.code);
  }
}

// What a read shows can be sent back whole; a key no read shows cannot.
TEST_F(TaskCommands, ReadEditSave) {
  const int64_t id = NewTask(Backup());
  OutPacketT got = Run(GetTask, {{"id", id}});
  ASSERT_EQ(got.Code, 0);
  // Goes through text to turn the reply's JSON type into the one requests are built from.
  Json params = Json::parse(got.Param["TaskInst"]["parameters"].dump());
  // The client never sent lastTime; a read shows it from the defaults.
  EXPECT_EQ(params["lastTime"], 0);
  params["series"] = "2";
  OutPacketT saved = Run(UpdateTask, {{"id", id}, {"TaskInst", {{"parameters", params}}}});
  ASSERT_EQ(saved.Code, 0) << saved.Description;
  EXPECT_EQ(saved.Param["TaskInst"]["parameters"]["series"], "2");

  // "duration" is neither stored nor among the defaults, so it is refused rather than added.
  EXPECT_EQ(Code(UpdateTask, {{"id", id}, {"TaskInst", {{"parameters", {{"duration", 1}}}}}}),
            CodeOf(cust_error::IncorrectTaskParameters));
  EXPECT_EQ(Code(UpdateTask, {{"id", id}, {"TaskInst", {{"parameters", {{"series", ""}}}}}}),
            CodeOf(cust_error::IncorrectTaskBackupSeriesList));
  // Guards the rule that the edit works on something Change can drop: the refused edits above had
  // already moved the parameters out.
  EXPECT_EQ(Run(GetTask, {{"id", id}}).Param["TaskInst"]["parameters"]["series"], "2")
      << "a refused update changes nothing";
  // A number far beyond 64 bits has to be refused as an id, not converted.
  EXPECT_EQ(Code(UpdateTask, {{"id", 1e300}, {"TaskInst", Json::object()}}),
            CodeOf(cust_error::IncorrectParamTaskId));
  EXPECT_EQ(Code(StateTask, {{"id", id}, {"state", 3}}), CodeOf(cust_error::IncorrectTaskState));
  EXPECT_EQ(Code(StateTask, {{"id", id}, {"state", 2}}), 0) << "a pause of an idle task";
  EXPECT_EQ(Code(RemoveTask, {{"id", id}}), 0);
  EXPECT_EQ(Code(GetTask, {{"id", id}}), CodeOf(cust_error::IncorrectTaskNotFound));
}

TEST_F(TaskCommands, ScheduleChecks) {
  const int64_t task = NewTask(Backup());
  auto schedule = [&](Json extra) {
    // The registry outlives each test, so the name is built from the task's id to avoid meeting a
    // schedule left by another test.
    Json p = {{"name", "s" + std::to_string(task)}, {"taskId", task}, {"startTime", 0},
              {"interval", "1d"}};
    // Empty braces arrive as a null JSON value, which update would reject with an exception.
    if (extra.is_object()) p.update(extra);
    return p;
  };
  struct Case {
    const char* what;
    Json p;
    int64_t code;
  };
  const Case cases[] = {
      {"job type 2", schedule({{"jobType", 2}}), CodeOf(cust_error::IncorrectParamScheduleJobType)},
      {"retry -1", schedule({{"retryCount", -1}}), CodeOf(cust_error::IncorrectParamScheduleRetryCount)},
      {"unknown task", schedule({{"taskId", 999999}}), CodeOf(cust_error::IncorrectParamTaskId)},
      {"repeat every 0s", schedule({{"jobType", 1}, {"interval", "0s"}}),
       CodeOf(cust_error::IncorrectParamScheduleInterval)},
      {"no start", [&] {
         // update can add or replace keys but not take one away, so this case erases the key
         // itself.
         Json p = schedule({});
         p.erase("startTime");
         return p;
       }(),
       CodeOf(cust_error::IncorrectParamScheduleStartTime)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Run(AddSchedule, c.p).Code, c.code);
  }
  // Uses the same name as the refused requests, so it would fail if one of them had been
  // registered.
  OutPacketT added = Run(AddSchedule, schedule({}));
  ASSERT_EQ(added.Code, 0) << added.Description;
  const int64_t id = added.Param["ScheduleInst"]["id"];
  // The identical request a second time meets the schedule just added.
  EXPECT_EQ(Code(AddSchedule, schedule({})), CodeOf(cust_error::IncorrectScheduleExist));
  EXPECT_EQ(Code(UpdateSchedule, {{"id", id}, {"ScheduleInst", {{"jobType", 1}, {"interval", "0s"}}}}),
            CodeOf(cust_error::IncorrectParamScheduleInterval));
  OutPacketT upd = Run(UpdateSchedule, {{"id", id}, {"ScheduleInst", {{"comment", "c"}}}});
  ASSERT_EQ(upd.Code, 0) << upd.Description;
  EXPECT_EQ(upd.Param["ScheduleInst"]["comment"], "c");
  // The refused update above tried "0s", and the comment-only update sent no interval, so "1d"
  // must still stand.
  EXPECT_EQ(upd.Param["ScheduleInst"]["interval"], "1d");
  // 5 is refused on its range, before the schedule's task is touched.
  EXPECT_EQ(Code(StateSchedule, {{"id", id}, {"state", 5}}), CodeOf(cust_error::IncorrectTaskState));
  EXPECT_EQ(Code(RemoveSchedule, {{"id", id}}), 0);
}

}  // namespace
}  // namespace server::web::testing
