// Backup and restore through a task run: rows per second of a backup task
// over one series of 10 million rows in an in-memory base of the catalogue,
// and of a restore task of that file into a new, empty in-memory base. Each
// run is timed from the task's Start until its schedule's queue gets the
// final state; each is one repetition, the median of five is the figure.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_support.h"
#include "core/bases/bases.h"
#include "core/catalogue/map_series.h"
#include "core/engine/sorvik.h"
#include "foundation/config/config.h"
#include "ravel_shift/type_codes.h"
#include "server/registry/project.h"
#include "server/tasks/tasks.h"

namespace {

constexpr int64_t kSeries = 100;
constexpr int64_t kRows = 10'000'000;
constexpr int64_t kStep = 1000;  // nanoseconds between rows
constexpr int64_t kT0 = 1'700'000'000'000'000'000;

using bench_support::Fail;
using bench_support::TempDir;

struct World {
  std::string dir = TempDir("tasks_bench");
  server::ProjectT prj;
  std::unique_ptr<config::CfgT> cfg;
  std::unique_ptr<core::BasesT> bases;
  std::unique_ptr<server::TasksT> tasks;
  int restores = 0;

  World() {
    if (auto err = prj.OpenWithKey(dir + "/cfg/main.cfg", std::string(32, 'k'))) {
      Fail("store", err);
    }
    cfg = bench_support::DataConfig(dir);
    bases = std::make_unique<core::BasesT>(prj.DB(), cfg.get());
    server::TasksOptions o;
    o.store = prj.DB();
    o.bases = bases.get();
    tasks = std::make_unique<server::TasksT>(o);
    AddBase("src");
    // The bench keeps a connection of its own, so the in-memory base stays
    // open between the runs.
    if (auto err = bases->Connect("src", -1, "bench")) Fail("connect", err);
    core::Sorvik& db = *(*bases->Get("src"))->Db();
    core::SeriesT s;
    s.Id = kSeries;
    s.Name = "bench";
    s.Type = ravel_shift::LREAL;
    if (auto err = db.Series().Add(s)) Fail("series", err);
    {
      if (auto err = db.AddFirstBlock(kSeries)) Fail("first block", err);
    }
    for (int64_t k = 0; k < kRows; ++k) {
      auto r = db.Add(kSeries, kT0 + k * kStep, cross_def::Value(static_cast<double>(k)),
                      {0, 0, 0, 192});
      if (!r.ok()) Fail("row", r.error());
    }
  }

  void AddBase(const std::string& name) {
    core::BaseSettingsT s;
    s.Name = name;
    s.Path = dir + "/data";
    s.DataSize = 200;
    s.FsType = "mem_fs";
    s.DbSize = "4GB";
    if (auto err = bases->Add(s)) Fail("base", err);
  }

  // Runs a task to its end; its final state.
  int64_t Run(server::TaskRecordT rec) {
    auto id = tasks->Add(std::move(rec));
    if (!id.ok()) Fail("task", id.error());
    server::TaskPtr t = tasks->Get(*id);
    auto out = std::make_shared<server::TaskStateQueue>(10);
    t->SetCommandOutIfEmpty(out);
    if (auto err = t->Start()) Fail("start", err);
    const int64_t state = out->Pop().value_or(-1);
    while (t->Live()) std::this_thread::yield();
    (void)tasks->Remove(*id);
    return state;
  }

  server::TaskRecordT Backup(const std::string& file) {
    server::TaskRecordT t;
    t.Typ = server::Backup;
    t.Parameters = {{"baseName", "src"},
                    {"backupName", file},
                    {"backupPath", dir + "/out"},
                    {"series", "*"},
                    {"rangeType", int64_t{0}}};
    return t;
  }
  server::TaskRecordT Restore(const std::string& base, const std::string& file) {
    server::TaskRecordT t;
    t.Typ = server::Restore;
    t.Parameters = {{"baseName", base}, {"backupName", file}, {"backupPath", dir + "/out"}};
    return t;
  }
};

World& W() {
  static World* w = new World();  // filling the source takes a while
  return *w;
}

void BM_TaskBackup(benchmark::State& state) {
  World& w = W();
  for (auto _ : state) {
    if (w.Run(w.Backup("backup.bak")) != server::TaskDone) {
      state.SkipWithError("backup failed");
      return;
    }
  }
  bench_support::RowsPerSecond(state, kRows);
}
BENCHMARK(BM_TaskBackup)->Apply(bench_support::OneRunEach);

void BM_TaskRestore(benchmark::State& state) {
  World& w = W();
  static const bool written = w.Run(w.Backup("restore.bak")) == server::TaskDone;
  if (!written) {
    state.SkipWithError("backup failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = "r" + std::to_string(w.restores++);
    w.AddBase(name);
    // Held across the run, so the restored rows stay until they are dropped.
    if (auto err = w.bases->Connect(name, -1, "bench")) Fail("connect", err);
    state.ResumeTiming();
    const int64_t st = w.Run(w.Restore(name, "restore.bak"));
    state.PauseTiming();
    (void)w.bases->Disconnect(name, -1);
    (void)w.bases->Remove(name);
    state.ResumeTiming();
    if (st != server::TaskDone) {
      state.SkipWithError("restore failed");
      return;
    }
  }
  bench_support::RowsPerSecond(state, kRows);
}
BENCHMARK(BM_TaskRestore)->Apply(bench_support::OneRunEach);

}  // namespace

BENCHMARK_MAIN();
