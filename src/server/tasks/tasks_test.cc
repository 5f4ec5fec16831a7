/*
 * Checks the task registry and the run state machine against a real store and engine, through
 * starts, pauses, stops, removals, updates, loads and the import of the old task file. The tests
 * that need a running task close the gate before Start, so the run stays live on its own thread
 * while state and queue are read, then open it and wait for the end. Store contents are checked
 * directly beside the registry's view, since the two must agree. The second half builds binary
 * files byte by byte and lets Load read them.
 */
#include "server/tasks/tasks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "brisklet/brisklet.h"
#include "foundation/cust_error/errors.h"
#include "server/tasks/legacy_tasks.h"
#include "server/tasks/tasks_fixture_for_test.h"
#include "foundation/concurrency/wait_for_test.h"

namespace server_test {
namespace {

using server::TaskPtr;
using server::TaskRecordT;

// Start, pause and stop go to the task itself; remove goes to the registry, which alone can drop
// the map entry and the document.
enum class Op { kStart, kPause, kStop, kRemove };

// The words on a run's command queue, left in place.
std::vector<std::string> Words(server::TaskCommandQueue* q) {
  // Empties the queue and then refills it in the same order. Call it only while no run is reading,
  // that is with the gate closed or after a failed start; otherwise the engine could find the
  // queue empty midway.
  std::vector<std::string> out;
  if (q == nullptr) return out;
  while (auto w = q->TryPop()) out.push_back(*w);
  // The words have just left the queue, so there is room for them again; a failed push means
  // another sender got in between.
  for (const std::string& w : out) EXPECT_TRUE(q->TryPush(w));
  return out;
}

class TasksTest : public TasksFixture {
 protected:
  // Applies one request. Pause and Stop return nothing, so for them `err` receives an empty error,
  // which reads as success.
  void Apply(const TaskPtr& t, Op op, cust_error::Error* err = nullptr) {
    cust_error::Error e;
    switch (op) {
      case Op::kStart:
        e = t->Start();
        break;
      case Op::kPause:
        t->Pause();
        break;
      case Op::kStop:
        t->Stop();
        break;
      case Op::kRemove:
        e = tasks_->Remove(t->ID());
        break;
    }
    if (err != nullptr) *err = e;
  }
};

// One row per transition. Runs are held before the engine starts, so the
// words a request put on the command queue can be read back; opening the
// gate then lets the engine act on them.
TEST_F(TasksTest, StateMachine) {
  // `before` brings the task to the starting state and its errors are not checked. `state`, `live`
  // and `words` are read after `op` while the run is still held; `final_state` is read once the
  // gate is open and the run is over. Example, "paused start resumes": Start gives 1, Pause gives
  // 2 and queues "Pause", Start gives 1 again and queues "Start"; the engine then reads both words
  // and finishes in 4.
  struct Row {
    const char* name;
    std::vector<Op> before;
    Op op;
    int32_t state;
    bool live;
    std::vector<std::string> words;
    const cust_error::ErrorEntry* err;  // of the op; null: none
    bool stop_after;                    // the run would wait for "Start" otherwise
    int32_t final_state;
  };
  const cust_error::ErrorEntry* kNone = nullptr;
  // In the "while stopping" rows the state is already 0 but the run is live, so Start and Pause
  // must add no word and leave "Stop" alone on the queue.
  const Row rows[] = {
      {"idle start", {}, Op::kStart, 1, true, {}, kNone, false, 4},
      {"running start", {Op::kStart}, Op::kStart, 1, true, {}, kNone, false, 4},
      {"running pause", {Op::kStart}, Op::kPause, 2, true, {"Pause"}, kNone, true, 0},
      {"paused start resumes",
       {Op::kStart, Op::kPause},
       Op::kStart,
       1,
       true,
       {"Pause", "Start"},
       kNone,
       false,
       4},
      {"running stop", {Op::kStart}, Op::kStop, 0, true, {"Stop"}, kNone, false, 0},
      {"paused stop",
       {Op::kStart, Op::kPause},
       Op::kStop,
       0,
       true,
       {"Pause", "Stop"},
       kNone,
       false,
       0},
      {"start while stopping",
       {Op::kStart, Op::kStop},
       Op::kStart,
       0,
       true,
       {"Stop"},
       kNone,
       false,
       0},
      {"pause while stopping",
       {Op::kStart, Op::kStop},
       Op::kPause,
       0,
       true,
       {"Stop"},
       kNone,
       false,
       0},
      {"paused pause", {Op::kStart, Op::kPause}, Op::kPause, 2, true, {"Pause"}, kNone, true, 0},
      {"idle pause", {}, Op::kPause, 0, false, {}, kNone, false, 0},
      {"idle stop", {}, Op::kStop, 0, false, {}, kNone, false, 0},
      {"running remove",
       {Op::kStart},
       Op::kRemove,
       1,
       true,
       {},
       &cust_error::IncorrectDeleteNotStopTask,
       false,
       4},
      {"paused remove",
       {Op::kStart, Op::kPause},
       Op::kRemove,
       2,
       true,
       {"Pause"},
       &cust_error::IncorrectDeleteNotStopTask,
       true,
       0},
      {"stopping remove", {Op::kStart, Op::kStop}, Op::kRemove, 0, true, {"Stop"}, kNone, false, 0},
  };
  // The rows share this base, so a connection left open by one row would also show up in the count
  // of the next.
  MakeBase("b", {1, 2}, 20);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Must come before Start: with an open gate the engine could take the words, or finish, before
    // they are checked.
    gate_.Close();
    TaskPtr t = AddTask(BackupTask("b", "*"));
    ASSERT_NE(t, nullptr);
    for (Op op : row.before) Apply(t, op);
    cust_error::Error err;
    Apply(t, row.op, &err);
    if (row.err == nullptr) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_TRUE(cust_error::Is(err, *row.err)) << err.Text();
    }
    EXPECT_EQ(t->State(), row.state);
    EXPECT_EQ(t->Live(), row.live);
    EXPECT_EQ(Words(t->Command().get()), row.words);
    // Removal has to show in both places, the registry and the store. `t` keeps the task object
    // alive, so its id and state can still be read afterwards.
    const bool removed = row.op == Op::kRemove && !err;
    EXPECT_EQ(tasks_->Get(t->ID()) == nullptr, removed);
    EXPECT_EQ(TaskDoc(t->ID()) == nullptr, removed);

    // Sent while the run is still held, so the engine finds "Pause" and then "Stop" and does not
    // wait for a resume.
    if (row.stop_after) t->Stop();
    gate_.Open();
    // Returns at once for the idle rows, which have no run. For "stopping remove" the run ends on
    // a task that is no longer registered.
    WaitEnded(t);
    EXPECT_EQ(t->State(), row.final_state);
    EXPECT_EQ(t->Command(), nullptr);
    // Read right after Live() turned false, so a run has to give its base back before it counts as
    // ended.
    EXPECT_EQ(Connections("b"), 0);
    // A run that has ended leaves the task free to start again or go.
    if (!removed) {
      // The final states here are 0 and 4; Remove refuses only 1 and 2.
      EXPECT_FALSE(tasks_->Remove(t->ID()));
    }
  }
}

TEST_F(TasksTest, FailedStartThenStop) {
  MakeBase("b", {1}, 5);
  TaskPtr t = AddTask(BackupTask("b", "7"));  // the base has no series 7
  // The series list is checked inside Start, so the error comes back to the caller and no run
  // thread has to be waited for.
  cust_error::Error err = t->Start();
  EXPECT_TRUE(cust_error::Is(err, cust_error::IncorrectSeriesList)) << err.Text();
  EXPECT_EQ(t->State(), server::TaskFailed);
  EXPECT_FALSE(t->Live());
  EXPECT_EQ(Connections("b"), 0);
  ASSERT_NE(t->Command(), nullptr);  // the failed start's queue stays

  t->Stop();  // put on a queue nobody reads; must neither block nor start anything
  // Stop applies to any state but 0, so it also clears the failed state 3.
  EXPECT_EQ(t->State(), server::TaskIdle);
  EXPECT_EQ(Words(t->Command().get()), std::vector<std::string>{"Stop"});

  // A later start begins a new run on a new queue.
  auto old = t->Command();
  err = t->Start();
  EXPECT_TRUE(cust_error::Is(err, cust_error::IncorrectSeriesList));
  // `old` keeps the first queue alive, so the new one cannot get the same address and the
  // comparison is reliable.
  EXPECT_NE(t->Command(), old);
  // The replaced queue has to be closed, so that a send still waiting on it would return.
  EXPECT_TRUE(old->Closed());
  EXPECT_FALSE(tasks_->Remove(t->ID()));
}

TEST_F(TasksTest, StartErrorsOfTheStarter) {
  struct Row {
    const char* name;
    cross_def::Map params;
    const cust_error::ErrorEntry* err;
  };
  MakeBase("b", {1}, 5);
  // Parameters are checked in the order baseName, backupName, backupPath, series: each row gives
  // usable values up to the one that must fail. In the last row "*" selects the only series, 1,
  // and "-1" takes it out again, which leaves nothing to back up.
  const Row rows[] = {
      {"base name not text", {{"baseName", int64_t{1}}}, &cust_error::IncorrectBaseName},
      {"unknown base", {{"baseName", "nope"}}, &cust_error::IncorrectBaseName},
      {"backup name not text",
       {{"baseName", "b"}, {"backupName", int64_t{1}}, {"backupPath", "p"}},
       &cust_error::IncorrectTaskBackupName},
      {"backup path not text",
       {{"baseName", "b"}, {"backupName", "n"}, {"backupPath", 2.0}},
       &cust_error::IncorrectTaskBackupPath},
      {"series not text",
       {{"baseName", "b"}, {"backupName", "n"}, {"backupPath", "p"}, {"series", int64_t{1}}},
       &cust_error::IncorrectSeriesList},
      {"empty selection",
       {{"baseName", "b"}, {"backupName", "n"}, {"backupPath", "p"}, {"series", "*,-1"}},
       &cust_error::IncorrectSeriesList},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TaskRecordT rec;
    rec.Parameters = row.params;
    TaskPtr t = AddTask(rec);
    cust_error::Error err = t->Start();
    EXPECT_TRUE(cust_error::Is(err, *row.err)) << err.Text();
    EXPECT_EQ(t->State(), server::TaskFailed);
    // Also holds for the rows that fail after the base was found: a refused start keeps no
    // connection.
    EXPECT_EQ(Connections("b"), 0);
  }
}

TEST_F(TasksTest, UnknownTypeDoesNotStayRunning) {
  TaskRecordT rec;
  // Neither Backup (0) nor Restore (1). Start has to report an error and end in state 3; a task
  // left in state 1 with no run behind it could not be removed.
  rec.Typ = 7;
  TaskPtr t = AddTask(rec);
  EXPECT_TRUE(t->Start());
  EXPECT_EQ(t->State(), server::TaskFailed);
  EXPECT_FALSE(t->Live());
}

TEST_F(TasksTest, AddUpdateRemoveErrors) {
  // A document already holding key 0 makes the first add fail; ids move on.
  TaskRecordT squatter;
  // Written straight to the store, so the registry does not know of it and its LastId is still 0.
  // The first Add therefore picks id 0, the store refuses the key, and LastId still moves to 1;
  // the second Add gets 1 and leaves LastId at 2.
  squatter.ID = 0;
  ASSERT_FALSE(prj_.DB()->NewInsert().To("tasks").Insert(squatter));
  auto first = tasks_->Add(TaskRecordT{});
  EXPECT_FALSE(first.ok());
  EXPECT_EQ(tasks_->Get(0), nullptr);
  auto second = tasks_->Add(TaskRecordT{});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, 1);
  EXPECT_EQ(tasks_->LastId(), 2);

  TaskRecordT missing;
  missing.ID = 42;
  // The two calls report an unknown id with different errors, and callers can tell them apart.
  EXPECT_TRUE(cust_error::Is(tasks_->Update(missing), cust_error::IncorrectParamTaskId));
  EXPECT_TRUE(cust_error::Is(tasks_->Remove(42), cust_error::IncorrectTaskNotFound));
}

TEST_F(TasksTest, UpdateDuringRunKeepsTheRunState) {
  MakeBase("b", {1}, 10);
  // Stands in for a schedule's queue; the run reports its final state here.
  auto out = std::make_shared<server::TaskStateQueue>(10);
  gate_.Close();
  TaskPtr t = AddTask(BackupTask("b", "1"));
  ASSERT_TRUE(t->SetCommandOutIfEmpty(out));
  ASSERT_FALSE(t->Start());

  TaskRecordT changed = t->Record();
  changed.Name = "renamed";
  changed.State = server::TaskIdle;  // as a client would send it
  ASSERT_FALSE(tasks_->Update(changed));
  // Same object, not an equal one: the run and the schedule hold pointers to it, so Update must
  // edit it in place.
  EXPECT_EQ(tasks_->Get(t->ID()), t);
  EXPECT_EQ(t->State(), server::TaskRunning);
  EXPECT_TRUE(t->Live());

  gate_.Open();
  // Pop waits for the run's report and WaitEnded for the live flag, so the checks below do not
  // depend on which of them comes first.
  EXPECT_EQ(out->Pop(), std::optional<int64_t>(server::TaskDone));
  WaitEnded(t);
  TaskPtr now = tasks_->Get(t->ID());
  EXPECT_EQ(now->State(), server::TaskDone);
  EXPECT_EQ(now->Record().Name, "renamed");
  EXPECT_EQ(now->CommandOut(), out);  // the schedule still follows its task
  // The next start is a new run, not refused as running for ever.
  gate_.Close();
  EXPECT_FALSE(now->Start());
  EXPECT_TRUE(now->Live());
  now->Stop();
  gate_.Open();
  EXPECT_EQ(out->Pop(), std::optional<int64_t>(server::TaskIdle));
}

TEST_F(TasksTest, UpdateWithoutRunTakesTheGivenRecord) {
  TaskPtr t = AddTask(BackupTask("b", "1"));
  TaskRecordT rec = t->Record();
  rec.State = server::TaskRunning;  // no run behind it: stored as idle
  rec.Comment = "c";
  ASSERT_FALSE(tasks_->Update(rec));
  // Without a live run a given state of 1 or 2 becomes 0, both in the task and in the document
  // checked below.
  EXPECT_EQ(t->State(), server::TaskIdle);
  cross_def::MapPtr doc = TaskDoc(t->ID());
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->at("comment"), cross_def::Value("c"));
  EXPECT_EQ(doc->at("state"), cross_def::Value(int64_t{0}));
}

// A legacy task's stored parameters lack the keys later versions add.
TEST_F(TasksTest, UpdateMergesParametersOfLegacyDocuments) {
  cross_def::Map doc{{"id", int64_t{5}},
                     {"name", "old"},
                     {"comment", ""},
                     {"lastStart", int64_t{0}},
                     {"state", int64_t{4}},
                     {"typ", int64_t{0}},
                     {"parameters", cross_def::Map{{"baseName", "b"}}}};
  // The insert creates document 5 and its collection; PutDocument then replaces the content with
  // the raw map above.
  TaskRecordT placeholder;
  placeholder.ID = 5;
  ASSERT_FALSE(prj_.DB()->NewInsert().To("tasks").Insert(placeholder));
  auto folder = prj_.DB()->CollectionFolder("tasks");
  ASSERT_TRUE(folder.ok());
  ASSERT_FALSE(prj_.DB()->PutDocument("5", *folder, std::make_shared<const cross_def::Map>(doc),
                                      prj_.DB()->Options().CalcOption("tasks")));
  ASSERT_FALSE(tasks_->Load());
  TaskPtr t = tasks_->Get(5);
  ASSERT_NE(t, nullptr);
  TaskRecordT rec = t->Record();
  rec.Parameters["duration"] = "1h";
  rec.Parameters["rangeType"] = int64_t{3};
  ASSERT_FALSE(tasks_->Update(rec));
  cross_def::MapPtr stored = TaskDoc(5);
  ASSERT_NE(stored, nullptr);
  const cross_def::Map* params = stored->at("parameters").AsMap();
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(params->at("duration"), cross_def::Value("1h"));
  EXPECT_EQ(params->at("baseName"), cross_def::Value("b"));

  // A document that has gone still fails, and the task is left as it was.
  ASSERT_FALSE(prj_.DB()->RM("tasks/5"));
  // Update must write the store first and change the task only when that succeeded; in the other
  // order the name would now be "lost".
  rec.Name = "lost";
  EXPECT_TRUE(tasks_->Update(rec));
  EXPECT_EQ(t->Record().Name, "old");
}

TEST_F(TasksTest, LoadResetsRunStates) {
  struct Row {
    int32_t stored;
    int32_t loaded;
  };
  const Row rows[] = {{0, 0}, {1, 0}, {2, 0}, {3, 3}, {4, 4}};
  for (const Row& row : rows) {
    TaskRecordT rec = BackupTask("b", "1");
    // Ids 10 to 14, one for each stored state, which is why LastId is 15 after the load.
    rec.ID = 10 + row.stored;
    rec.State = row.stored;
    ASSERT_FALSE(prj_.DB()->NewInsert().To("tasks").Insert(rec));
  }
  MakeBase("b", {1}, 3);
  ASSERT_FALSE(tasks_->Load());
  EXPECT_EQ(tasks_->LastId(), 15);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stored);
    TaskPtr t = tasks_->Get(10 + row.stored);
    ASSERT_NE(t, nullptr);
    // A loaded task has no run behind it, so 1 and 2 fall back to 0, while the results 3 and 4 are
    // kept.
    EXPECT_EQ(t->State(), row.loaded);
    // Each can run again and be removed afterwards.
    EXPECT_FALSE(t->Start());
    WaitEnded(t);
    EXPECT_EQ(t->State(), server::TaskDone);
    EXPECT_FALSE(tasks_->Remove(t->ID()));
  }
}

TEST_F(TasksTest, LoadOfDocuments) {
  ASSERT_FALSE(tasks_->Load());  // no folder, no legacy file
  EXPECT_EQ(tasks_->LastId(), 0);
  // The queue of an empty registry is already closed, so Pop returns nothing instead of waiting.
  EXPECT_EQ(tasks_->GetAll()->Pop(), std::nullopt);

  for (int64_t id : {3, 7}) {
    TaskRecordT rec = BackupTask("b", "1", {{"startTime", 1.5e9}});
    rec.ID = id;
    rec.LastStart = 99;
    ASSERT_FALSE(prj_.DB()->NewInsert().To("tasks").Insert(rec));
  }
  ASSERT_FALSE(tasks_->Load());
  // One past the highest loaded id, 7; the gap between 3 and 7 is not filled, and the next Add
  // gets 8.
  EXPECT_EQ(tasks_->LastId(), 8);
  TaskPtr t = tasks_->Get(7);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Record().LastStart, 99);
  EXPECT_EQ(t->Record().Parameters.at("series"), cross_def::Value("1"));
  auto added = tasks_->Add(TaskRecordT{});
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(*added, 8);
}

TEST_F(TasksTest, GetAllHandsOutEveryTask) {
  for (int i = 0; i < 15; ++i) AddTask(TaskRecordT{});
  auto q = tasks_->GetAll();
  std::set<int64_t> ids;
  while (auto t = q->Pop()) ids.insert((*t)->ID());
  // A set drops duplicates, so 15 means that each task was handed out and none was missed. The
  // loop above ends because GetAll closes the queue.
  EXPECT_EQ(ids.size(), 15u);
}

// A send blocked on a full command queue returns when the run ends.
TEST_F(TasksTest, BlockedSendReturnsWhenTheRunEnds) {
  MakeBase("b", {1}, 5);
  gate_.Close();
  TaskPtr t = AddTask(BackupTask("b", "1"));
  ASSERT_FALSE(t->Start());
  auto q = t->Command();
  // Fills the queue to its room of 5 directly, bypassing Stop(), so the state stays 1 and no send
  // is counted as in progress.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q->TryPush(std::string("Stop")));
  std::thread pauser([&] { t->Pause(); });  // state 2, then waits for room
  // Pause sets state 2 before it waits for room, and it waits without the run lock, so State() can
  // be read here. Opening the gate earlier could let the run end before Pause was even called.
  concurrency::testing::WaitFor([&] { return t->State() == server::TaskPaused; }, "the paused state");
  gate_.Open();  // the engine takes "Stop", the run ends and closes the queue
  pauser.join();
  WaitEnded(t);
  // The run's end overrides the 2 that Pause had set.
  EXPECT_EQ(t->State(), server::TaskIdle);
  // No send is counted as in progress any more: a new run can be paused.
  gate_.Close();
  ASSERT_FALSE(t->Start());
  t->Pause();
  // Pause does nothing while another send is counted, so a count left over from the blocked send
  // would keep the state at 1.
  EXPECT_EQ(t->State(), server::TaskPaused);
  t->Stop();
  gate_.Open();
  WaitEnded(t);
}

// What the job runner relies on: the reset before a start spares a live
// run, and a task keeps the first schedule queue linked to it.
TEST_F(TasksTest, ScheduleHooks) {
  MakeBase("b", {1}, 5);
  TaskPtr failed = AddTask(BackupTask("b", "7"));
  EXPECT_TRUE(failed->Start());
  ASSERT_EQ(failed->State(), server::TaskFailed);
  EXPECT_TRUE(failed->ResetUnlessLive());
  EXPECT_EQ(failed->State(), server::TaskIdle);

  gate_.Close();
  TaskPtr running = AddTask(BackupTask("b", "1"));
  auto first = std::make_shared<server::TaskStateQueue>(10);
  auto second = std::make_shared<server::TaskStateQueue>(10);
  EXPECT_TRUE(running->SetCommandOutIfEmpty(first));
  EXPECT_FALSE(running->SetCommandOutIfEmpty(second));
  EXPECT_EQ(running->CommandOut(), first);
  ASSERT_FALSE(running->Start());
  running->Stop();  // state 0 while the run still ends
  // State 0 alone does not mean the run is over; the reset goes by the live flag and refuses.
  EXPECT_FALSE(running->ResetUnlessLive());
  const auto queue = running->Command();
  // Does nothing and still reports success, because the old run has not ended; the unchanged queue
  // below proves it.
  EXPECT_FALSE(running->Start());
  EXPECT_EQ(running->Command(), queue);  // no second run
  gate_.Open();
  EXPECT_EQ(first->Pop(), std::optional<int64_t>(server::TaskIdle));
  EXPECT_EQ(second->TryPop(), std::nullopt);
}

// ---- the legacy file ----

struct LegacyRec {
  int64_t id;
  std::string name;
  int64_t state;
  cross_def::Map params;
};

// Writes the count and then the records, field by field in the order the importer reads them.
// `count` is passed apart from `recs` and is not checked against its size.
std::vector<uint8_t> LegacyPayload(const std::vector<LegacyRec>& recs, int64_t count) {
  brisklet::BriskletT w = brisklet::NewFlow(0, 64);
  w.AddInt64(count);
  for (const LegacyRec& r : recs) {
    w.AddInt64(r.id);
    w.AddString(r.name);
    w.AddString("comment");
    w.AddInt64(11);  // next start
    w.AddInt64(22);  // last start
    w.AddInt64(r.state);
    w.AddInt64(server::Backup);
    EXPECT_FALSE(w.AddMap(r.params));
  }
  auto pack = w.GetPack();
  EXPECT_TRUE(pack.has_value());
  // Drops the first 5 bytes of the pack; LegacyFile puts a 5-byte header of its own in front.
  return std::vector<uint8_t>(pack->begin() + 5, pack->end());
}

// Header of one byte 1 and a 32-bit length, then the payload. `len` is written as given, so a test
// can state a wrong one: -5 is stored as 4294967291, the same 32 bits.
std::vector<uint8_t> LegacyFile(const std::vector<uint8_t>& payload, int32_t len) {
  std::vector<uint8_t> out(5);
  out.reserve(5 + payload.size());  // no regrowth: gcc 12 misreads it (-Warray-bounds)
  out[0] = 1;
  util::PutU32(out.data() + 1, static_cast<uint32_t>(len));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

class LegacyTasksTest : public TasksFixture {
 protected:
  std::string File() { return Root() + "/db.tl"; }
  void Write(const std::vector<uint8_t>& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before Load opens it.
    std::ofstream(File(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
};

TEST_F(LegacyTasksTest, ImportsOnceAndDeletesTheFile) {
  const std::vector<LegacyRec> recs = {
      {4, "one", 1, {{"baseName", "b"}, {"rangeType", int64_t{2}}}},
      {9, "two", 4, {{"series", "*"}}},
  };
  const auto payload = LegacyPayload(recs, 2);
  Write(LegacyFile(payload, static_cast<int32_t>(payload.size())));
  ASSERT_FALSE(tasks_->Load());
  EXPECT_FALSE(std::filesystem::exists(File()));
  // One past the highest imported id, 9.
  EXPECT_EQ(tasks_->LastId(), 10);
  TaskPtr one = tasks_->Get(4);
  ASSERT_NE(one, nullptr);
  const TaskRecordT r = one->Record();
  EXPECT_EQ(r.Name, "one");
  // Held in memory only: this field is left out of the stored document, as the count of its key
  // below confirms.
  EXPECT_EQ(r.NextStart, 11);
  EXPECT_EQ(r.LastStart, 22);
  EXPECT_EQ(r.State, server::TaskIdle);  // no run behind a stored state 1
  EXPECT_EQ(r.Parameters.at("rangeType"), cross_def::Value(int64_t{2}));
  EXPECT_EQ(tasks_->Get(9)->State(), server::TaskDone);
  ASSERT_NE(TaskDoc(4), nullptr);
  ASSERT_NE(TaskDoc(9), nullptr);
  EXPECT_EQ(TaskDoc(4)->count("NextStart") + TaskDoc(4)->count("nextStart"), 0u);

  // Documents exist now: a new file is not looked at.
  Write(LegacyFile(payload, static_cast<int32_t>(payload.size())));
  // A fresh registry on the same project store, as after a restart, so Load finds the two
  // documents.
  NewTasks();
  ASSERT_FALSE(tasks_->Load());
  EXPECT_TRUE(std::filesystem::exists(File()));
}

TEST_F(LegacyTasksTest, EmptyOrBrokenFiles) {
  const std::vector<LegacyRec> recs = {
      {1, "one", 0, {{"a", int64_t{1}}}},
      {2, "two", 0, {{"a", int64_t{1}}, {"b", "text"}}},
  };
  const auto whole = LegacyPayload(recs, 2);
  // Cut inside the second record's parameter map: its last value is short.
  const std::vector<uint8_t> cut(whole.begin(), whole.end() - 2);
  // `init_error` separates a failure while decoding records from one found in the file's frame;
  // `ids` are the tasks registered after Load.
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    bool fails;
    bool init_error;
    std::vector<int64_t> ids;
    bool file_stays;
  };
  // A length of 0 or below counts as a file without tasks: no error, and the file is deleted. The
  // other rows fail and keep the file. With the cut record, task 1 was read whole and stays
  // registered, though no document is stored for it.
  const Row rows[] = {
      {"length 0", LegacyFile(whole, 0), false, false, {}, false},
      {"negative length", LegacyFile(whole, -5), false, false, {}, false},
      {"shorter than its header", {1, 0, 0}, true, false, {}, true},
      {"shorter than its length",
       LegacyFile(whole, static_cast<int32_t>(whole.size() + 1)),
       true,
       false,
       {},
       true},
      {"record cut in its parameters",
       LegacyFile(cut, static_cast<int32_t>(cut.size())),
       true,
       true,
       {1},
       true},
      {"count unreadable", LegacyFile({0, 0, 0}, 3), true, true, {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Drops the tasks registered by the row before. The store stays empty throughout, so each Load
    // turns to the file again.
    NewTasks();
    Write(row.bytes);
    cust_error::Error err = tasks_->Load();
    EXPECT_EQ(static_cast<bool>(err), row.fails) << err.Text();
    EXPECT_EQ(cust_error::Is(err, server::ErrInitTasks), row.init_error) << err.Text();
    if (row.init_error) {
      EXPECT_EQ(err.Text(), "init tasks error");
    }
    std::vector<int64_t> ids;
    auto q = tasks_->GetAll();
    while (auto t = q->Pop()) ids.push_back((*t)->ID());
    // GetAll promises no order, which does not matter here as no row expects more than one id.
    EXPECT_EQ(ids, row.ids);
    EXPECT_EQ(std::filesystem::exists(File()), row.file_stays);
    EXPECT_EQ(TaskDoc(1), nullptr);  // nothing stored from a failed import
    // Clears a file that was kept; when Load has already deleted it, this does nothing.
    std::filesystem::remove(File());
  }
}

}  // namespace
}  // namespace server_test
