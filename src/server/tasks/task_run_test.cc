/*
 * Tests the parameter helpers with plain tables and whole runs against bases made by TasksFixture.
 * The run tests mostly close `gate_` before a start, which holds the run before the engine, then
 * send commands or add rows and open it again. They wait for the run's end before comparing state,
 * connections and restored rows, because the run works on its own thread.
 */
#include "server/tasks/task_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "foundation/cust_error/errors.h"
#include "foundation/event/event.h"
#include "foundation/text/duration.h"
#include "server/tasks/tasks_fixture_for_test.h"
#include "foundation/concurrency/wait_for_test.h"

namespace server_test {
namespace {

using server::TaskPtr;

TEST(NumberParam, AnyNumericFormTruncated) {
  // uint64_t 1 << 63 is one above INT64_MAX, so it tests the clamping of integers as 1e300 does
  // for doubles. The text "12" and true check that neither is read as a number.
  const cross_def::Map p = {{"i", int64_t{-7}},       {"d", 2.9},         {"neg", -2.9},
                            {"u", uint64_t{1} << 63}, {"s", "12"},        {"b", true},
                            {"big", 1e300},           {"i32", int32_t{5}}};
  const std::pair<const char*, int64_t> rows[] = {
      {"i", -7}, {"d", 2},           {"neg", -2}, {"u", INT64_MAX}, {"s", 0},
      {"b", 0},  {"big", INT64_MAX}, {"i32", 5},  {"missing", 0},
  };
  for (const auto& [key, want] : rows) EXPECT_EQ(server::NumberParam(p, key), want) << key;
}

TEST(BackupRange, ByRangeType) {
  const int64_t now = int64_t{1'700'000'000} * 1'000'000'000;
  // Differs from the other numbers in the table, so an end of 5000 can only have come from the
  // default.
  const int64_t kEnd = 5000;
  struct Row {
    const char* name;
    cross_def::Map params;
    int64_t start;
    int64_t end;
  };
  // Some rows carry a parameter of another range type, such as "startTime" 9 with type 0, to show
  // that it is ignored.
  const Row rows[] = {
      {"all", {{"rangeType", int64_t{0}}, {"startTime", int64_t{9}}}, 0, kEnd},
      {"other type as all", {{"rangeType", int64_t{7}}, {"lastTime", int64_t{9}}}, 0, kEnd},
      {"no type", {}, 0, kEnd},
      {"next range", {{"rangeType", 1.0}, {"lastTime", int64_t{1234}}}, 1234, kEnd},
      {"ranged as JSON numbers",
       {{"rangeType", 2.0}, {"startTime", 1000.0}, {"endTime", 4000.0}},
       1000,
       4000},
      {"ranged end 0 is no bound",
       {{"rangeType", int64_t{2}}, {"startTime", int64_t{10}}, {"endTime", int64_t{0}}},
       10,
       0},
      {"ranged without end", {{"rangeType", int64_t{2}}, {"startTime", int64_t{10}}}, 10, kEnd},
      {"ranged end not a number", {{"rangeType", int64_t{2}}, {"endTime", "x"}}, 0, kEnd},
      {"now range one hour",
       {{"rangeType", int64_t{3}}, {"duration", "1h"}},
       now - util::kHour,
       now},
      {"now range without duration text",
       {{"rangeType", int64_t{3}}, {"duration", int64_t{60}}},
       0,
       kEnd},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = server::BackupRange(row.params, kEnd, now);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->start, row.start);
    EXPECT_EQ(r->end, row.end);
  }
  // These are texts, so they reach the duration parser, and its error must come back instead of
  // the default range.
  for (const char* bad : {"1d", "2x", ""}) {
    SCOPED_TRACE(bad);
    auto r = server::BackupRange({{"rangeType", int64_t{3}}, {"duration", bad}}, kEnd, now);
    EXPECT_FALSE(r.ok());
  }
}

class TaskRunTest : public TasksFixture {};

// Backs up a base while a writer keeps adding newer rows, restores the file
// into an empty base and compares the rows.
TEST_F(TaskRunTest, BackupWhileWritingThenRestore) {
  const std::vector<int64_t> ids = {1, 2, 3};
  const int kRows = 300;
  MakeBase("src", ids, kRows);
  // `dst` is only added here; the connection of the restore run opens it later.
  ASSERT_FALSE(bases_->Add(Settings("dst", Data() + "/dst")));

  gate_.Close();
  TaskPtr backup = AddTask(BackupTask("src", "*", {{"lastTime", int64_t{5}}}));
  // Start works out the range end before it returns: the latest row is at 300 * 1000 = 300000.
  // Rows the writer adds afterwards lie outside the backup even though the engine has not begun.
  ASSERT_FALSE(backup->Start());
  EXPECT_EQ(Connections("src"), 1);  // the run's own
  EXPECT_EQ(backup->Record().LastStart, now_.load() / 1'000'000);

  // A connection of the test's own keeps `src` open after the run has released its one, so its
  // rows can still be read for the comparison.
  ASSERT_FALSE(bases_->Connect("src", -1, "test"));
  std::shared_ptr<core::Sorvik> src = MustGet("src")->Db();
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    // The first new row is at 301000, one step past the existing ones, so the writer replaces no
    // row that the backup must contain.
    for (int64_t t = (kRows + 1) * 1000; !stop; t += 1000) {
      for (int64_t id : ids) PutRow(*src, id, t, -t);
      ++written;
    }
  });
  // Five finished rounds make sure that newer rows exist before the engine starts.
  concurrency::testing::WaitFor([&] { return written >= 5; }, "the writer to go");
  gate_.Open();
  WaitEnded(backup);
  stop = true;
  // Joined before the next ASSERT: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable would end the process.
  writer.join();
  ASSERT_EQ(backup->State(), server::TaskDone);
  const int64_t last = kRows * int64_t{1000};
  EXPECT_EQ(backup->Record().Parameters.at("lastTime"), cross_def::Value(last));
  EXPECT_EQ(Connections("src"), 1);  // only the test's

  TaskPtr restore = AddTask(RestoreTask("dst", "b.bak"));
  ASSERT_FALSE(restore->Start());
  WaitEnded(restore);
  ASSERT_EQ(restore->State(), server::TaskDone);
  EXPECT_EQ(Connections("dst"), 0);
  EXPECT_EQ(MustGet("dst")->Db(), nullptr);  // closed with the run's connection

  ASSERT_FALSE(bases_->Connect("dst", -1, "test"));
  std::shared_ptr<core::Sorvik> dst = MustGet("dst")->Db();
  for (int64_t id : ids) {
    SCOPED_TRACE(id);
    auto want = Rows(*src, id);
    // Cuts the rows after 300000, which are the writer's, and leaves the 300 that the backup
    // covered.
    want.erase(want.upper_bound(last), want.end());
    ASSERT_EQ(want.size(), static_cast<size_t>(kRows));
    EXPECT_EQ(Rows(*dst, id), want);
    auto [s, found] = dst->Series().Load(id);
    ASSERT_TRUE(found);
    EXPECT_EQ(s->Name, "s" + std::to_string(id));
  }
  ASSERT_FALSE(bases_->Disconnect("dst", -1));
  ASSERT_FALSE(bases_->Disconnect("src", -1));

  // The backup announced its start (kind 13) with the task and its start.
  Flush();
  // Without this flag the test would pass when no such event arrives at all.
  bool seen = false;
  for (const event::EventT& e : inbox_.Take()) {
    if (e.Type != event::UpdateTask) continue;
    const auto* p = std::get_if<cross_def::OutPacketT>(&e.Event);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Command, "updateTask");
    const cross_def::Map want = {{"id", backup->ID()}, {"last_start", now_.load() / 1'000'000}};
    EXPECT_EQ(p->Param.at("TaskInst"), cross_def::Value(want));
    seen = true;
  }
  EXPECT_TRUE(seen);
}

// Whatever is asked during a run, its schedule gets exactly one final state,
// and whoever sees that state sees the run's last time too.
TEST_F(TaskRunTest, OneFinalStateWithTheLastTimeFirst) {
  enum class Ask { kPause, kStart, kStop };
  struct Row {
    const char* name;
    std::vector<Ask> held;   // while the run waits before the engine
    std::vector<Ask> after;  // once the engine runs
    int64_t state;
    int64_t last_time;
  };
  const int64_t kLast = 40 * 1000;
  // A stopped run is expected to end with last time 0, as the starter's body puts 0 in when the
  // engine reports none.
  const Row rows[] = {
      {"undisturbed", {}, {}, 4, kLast},
      {"paused and resumed", {Ask::kPause, Ask::kStart}, {}, 4, kLast},
      {"stopped", {Ask::kStop}, {}, 0, 0},
      {"paused and stopped", {Ask::kPause, Ask::kStop}, {}, 0, 0},
      {"paused, engine waiting, stopped", {Ask::kPause}, {Ask::kStop}, 0, 0},
      {"paused, engine waiting, resumed", {Ask::kPause}, {Ask::kStart}, 4, kLast},
  };
  MakeBase("b", {1, 2}, 40);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto out = std::make_shared<server::TaskStateQueue>(10);
    // 777 matches neither expected last time, so seeing 0 or 40000 shows that the run itself wrote
    // the value.
    TaskPtr t = AddTask(BackupTask("b", "1,2", {{"lastTime", int64_t{777}}}));
    ASSERT_TRUE(t->SetCommandOutIfEmpty(out));
    std::optional<int64_t> seen_state;
    cross_def::Value seen_last;
    // Reads the record directly after the pop, so the test can catch a final state pushed before
    // the last time was stored.
    std::thread watcher([&] {
      seen_state = out->Pop();
      seen_last = t->Record().Parameters.at("lastTime");
    });
    auto ask = [&](Ask a) {
      switch (a) {
        case Ask::kPause:
          t->Pause();
          break;
        case Ask::kStart:
          // On a paused live run Start resumes it and returns no error.
          EXPECT_FALSE(t->Start());
          break;
        case Ask::kStop:
          t->Stop();
          break;
      }
    };
    gate_.Close();
    ASSERT_FALSE(t->Start());
    for (Ask a : row.held) ask(a);
    gate_.Open();
    // In the rows with `after` commands the run was paused first, so it cannot finish before the
    // command reaches it.
    for (Ask a : row.after) ask(a);
    // The join also makes `seen_state` and `seen_last` ready to be read on this thread.
    watcher.join();
    WaitEnded(t);
    EXPECT_EQ(seen_state, std::optional<int64_t>(row.state));
    EXPECT_EQ(seen_last, cross_def::Value(row.last_time));
    EXPECT_EQ(out->TryPop(), std::nullopt);  // nothing after the final state
    EXPECT_EQ(t->State(), row.state);
    EXPECT_EQ(Connections("b"), 0);
  }
}

TEST_F(TaskRunTest, EngineFailuresEndInStateThree) {
  MakeBase("b", {1}, 5);
  struct Row {
    const char* name;
    server::TaskRecordT rec;
  };
  const Row rows[] = {
      {"restore of a missing file", RestoreTask("b", "none.bak")},
      {"backup to an invalid name", BackupTask("b", "1", {{"backupName", ""}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto out = std::make_shared<server::TaskStateQueue>(10);
    TaskPtr t = AddTask(row.rec);
    t->SetCommandOutIfEmpty(out);
    // Both starts succeed: the starter checks that the name is a text, not what it says or whether
    // the file exists. The failure comes from the engine on the run's thread.
    ASSERT_FALSE(t->Start());
    EXPECT_EQ(out->Pop(), std::optional<int64_t>(server::TaskFailed));
    WaitEnded(t);
    EXPECT_EQ(t->State(), server::TaskFailed);
    EXPECT_EQ(Connections("b"), 0);
  }
}

TEST_F(TaskRunTest, NowRangeBacksUpTheLastHour) {
  // Rows at 1000 ns steps; the hour before "now" holds only the tenth.
  MakeBase("b", {1}, 10);
  // Puts the start of the range at 9500, between the ninth row at 9000 and the tenth at 10000.
  now_ = 9500 + util::kHour;
  gate_.Close();
  TaskPtr t = AddTask(BackupTask("b", "1", {{"rangeType", int64_t{3}}, {"duration", "1h"}}));
  ASSERT_FALSE(t->Start());
  gate_.Open();
  WaitEnded(t);
  ASSERT_EQ(t->State(), server::TaskDone);

  ASSERT_FALSE(bases_->Add(Settings("dst", Data() + "/dst")));
  TaskPtr r = AddTask(RestoreTask("dst", "b.bak"));
  ASSERT_FALSE(r->Start());
  WaitEnded(r);
  ASSERT_EQ(r->State(), server::TaskDone);
  ASSERT_FALSE(bases_->Connect("dst", -1, "test"));
  auto rows = Rows(*MustGet("dst")->Db(), 1);
  ASSERT_FALSE(bases_->Disconnect("dst", -1));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.begin()->first, 10000);
}

// StopAll ends a paused run before the catalogue goes, and starts no more.
TEST_F(TaskRunTest, StopAllEndsLiveRunsBeforeDispose) {
  MakeBase("b", {1, 2}, 50);
  gate_.Close();
  TaskPtr t = AddTask(BackupTask("b", "*"));
  ASSERT_FALSE(t->Start());
  // Sent while the gate is closed, so the command is already queued when the engine starts and the
  // run cannot finish first.
  t->Pause();
  gate_.Open();  // the engine takes "Pause" and waits
  // Returns only after the run's thread has finished, so the checks below need no waiting.
  tasks_->StopAll();
  EXPECT_FALSE(t->Live());
  EXPECT_EQ(t->State(), server::TaskIdle);
  EXPECT_EQ(Connections("b"), 0);
  EXPECT_EQ(MustGet("b")->Db(), nullptr);

  // An error is expected here: Spawn refuses after StopAll, Start marks the task failed, and the
  // starter gives its new connection back.
  EXPECT_TRUE(t->Start());
  EXPECT_EQ(t->State(), server::TaskFailed);
  EXPECT_EQ(Connections("b"), 0);
  EXPECT_FALSE(bases_->Dispose());
}

}  // namespace
}  // namespace server_test
