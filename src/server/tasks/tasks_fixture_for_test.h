// A tasks registry over a scratch catalogue of bases (its own store and bus)
// and a project store of its own, with a gate that holds runs on their thread
// before the engine starts, and helpers to fill a base with rows.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/bases/bases_fixture_for_test.h"
#include "core/catalogue/map_series.h"
#include "core/engine/sorvik.h"
#include "foundation/util/big_endian.h"
#include "server/registry/project.h"
#include "server/tasks/tasks.h"
#include "foundation/concurrency/wait_for_test.h"

namespace server_test {

// Holds every run that reaches it until opened.
class Gate {
 public:
  void Hold(int64_t) {
    std::unique_lock lk(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }
  void WaitArrived(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return arrived_ >= n; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lk(mu_);
    open_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = true;
};

class TasksFixture : public core::testing::BasesFixture {
 protected:
  TasksFixture() {
    EXPECT_FALSE(prj_.OpenWithKey(Tmp() + "/prj/main.cfg", std::string(32, 'k')));
    NewTasks();
  }
  ~TasksFixture() override {
    gate_.Open();
    tasks_->StopAll();
  }

  void NewTasks() {
    if (tasks_ != nullptr) {
      gate_.Open();
      tasks_->StopAll();
    }
    server::TasksOptions o;
    o.store = prj_.DB();
    o.bases = bases_.get();
    o.bus = &bus_;
    o.main_path = Root() + "/";
    o.now_nanos = [this] { return now_.load(); };
    o.before_run = [this](int64_t id) { gate_.Hold(id); };
    tasks_ = std::make_unique<server::TasksT>(o);
  }

  // A closed base with the given series (type LINT) and `rows` rows each at
  // times 1000, 2000, ...
  void MakeBase(const std::string& name, const std::vector<int64_t>& ids, int rows) {
    ASSERT_FALSE(bases_->Add(Settings(name, Data() + "/" + name)));
    ASSERT_FALSE(bases_->Connect(name, -1, "test"));
    std::shared_ptr<core::Sorvik> db = MustGet(name)->Db();
    ASSERT_NE(db, nullptr);
    for (int64_t id : ids) {
      AddSeries(*db, id);
      for (int i = 1; i <= rows; ++i) PutRow(*db, id, i * int64_t{1000}, id * 100000 + i);
    }
    ASSERT_FALSE(bases_->Disconnect(name, -1));
  }

  static void AddSeries(core::Sorvik& db, int64_t id) {
    core::SeriesT s;
    s.Id = id;
    s.Type = 4;  // LINT
    s.Name = "s" + std::to_string(id);
    ASSERT_FALSE(db.Series().Add(s));
    ASSERT_FALSE(db.AddFirstBlock(id));
  }
  static void PutRow(core::Sorvik& db, int64_t id, int64_t t, int64_t v) {
    cross_def::Array8 slot{};
    util::PutI64(slot.data(), v);
    auto r = db.Add(id, t, slot, core::QualityT{0, 0, 0, 0xC0});
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }

  // Every row of a series as time -> 8 value bytes (at most 10000 rows).
  static std::map<int64_t, cross_def::Array8> Rows(core::Sorvik& db, int64_t id) {
    std::map<int64_t, cross_def::Array8> out;
    auto r = db.GetRangeDirection(id, 0, INT64_MAX, core::GetRangeLimitSimple, core::toMax, nullptr,
                                  0, concurrency::Context::Background());
    if (!r.ok()) return out;
    for (const core::RecT& rec : r->Recs) {
      if (const auto* a = std::get_if<cross_def::Array8>(&rec.Value)) out[rec.Time] = *a;
    }
    return out;
  }

  int64_t Connections(const std::string& name) { return MustGet(name)->GetConnectionsCount(); }

  server::TaskRecordT BackupTask(const std::string& base, const std::string& series,
                                 cross_def::Map extra = {}) {
    server::TaskRecordT t;
    t.Name = "backup " + base;
    t.Typ = server::Backup;
    t.Parameters = {{"baseName", base}, {"backupName", "b.bak"},   {"backupPath", Tmp() + "/out"},
                    {"series", series}, {"rangeType", int64_t{0}}, {"lastTime", int64_t{0}}};
    for (auto& [k, v] : extra) t.Parameters[k] = v;
    return t;
  }
  server::TaskRecordT RestoreTask(const std::string& base, const std::string& file) {
    server::TaskRecordT t;
    t.Name = "restore " + base;
    t.Typ = server::Restore;
    t.Parameters = {{"baseName", base}, {"backupName", file}, {"backupPath", Tmp() + "/out"}};
    return t;
  }
  server::TaskPtr AddTask(server::TaskRecordT rec) {
    auto id = tasks_->Add(std::move(rec));
    EXPECT_TRUE(id.ok()) << id.error().Text();
    return id.ok() ? tasks_->Get(*id) : nullptr;
  }

  // Waits until the task's run has ended; the loop only re-checks a flag
  // that the run's thread clears, so it ends as soon as the run does.
  static void WaitEnded(const server::TaskPtr& t) {
    concurrency::testing::WaitFor([&] { return !t->Live(); }, "the end of the task's run");
  }

  // The stored document of a task, null when there is none.
  cross_def::MapPtr TaskDoc(int64_t id) {
    auto recs = prj_.DB()->NewSelect().From("tasks").PKs({std::to_string(id)}).Select();
    if (!recs.ok() || recs->empty()) return nullptr;
    return (*recs)[0].Data;
  }

  server::ProjectT prj_;
  Gate gate_;
  std::atomic<int64_t> now_{int64_t{1'700'000'000} * 1'000'000'000};
  std::unique_ptr<server::TasksT> tasks_;
};

}  // namespace server_test
