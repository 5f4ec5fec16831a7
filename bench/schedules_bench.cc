// One pass of the job runner over 1,000 schedules: none due (the common
// pass), and all due and enabled but naming tasks that are not registered
// (every schedule looked up in the tasks registry). No schedule is started,
// so no store write or run enters the figure.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "server/registry/project.h"
#include "server/schedules/schedules.h"
#include "server/tasks/tasks.h"

namespace {

constexpr int kSchedules = 1000;
constexpr int64_t kNow = 1'700'000'000'000;

struct FixtureT {
  server::ProjectT prj;
  std::unique_ptr<server::TasksT> tasks;
  std::unique_ptr<server::SchedulesT> schedules;
};

std::unique_ptr<FixtureT> MakeFixture(bool due) {
  auto f = std::make_unique<FixtureT>();
  std::string dir = "/tmp/schedules_bench_XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  if (f->prj.OpenWithKey(dir + "/cfg/main.cfg", std::string(server::kDefaultUdlKey))) {
    std::abort();
  }
  server::TasksOptions to;
  to.store = f->prj.DB();
  to.main_path = dir + "/";
  f->tasks = std::make_unique<server::TasksT>(std::move(to));
  server::SchedulesOptions so;
  so.store = f->prj.DB();
  so.tasks = f->tasks.get();
  so.now_ms = [] { return kNow; };
  so.publish = [](int64_t, event::Payload) {};
  so.main_path = dir + "/";
  f->schedules = std::make_unique<server::SchedulesT>(std::move(so));
  for (int i = 0; i < kSchedules; ++i) {
    server::ScheduleInfoT s;
    s.Name = "s" + std::to_string(i);
    s.TaskId = 100000 + i;
    s.Enabled = true;
    s.JobType = server::ScheduleRepeat;
    s.StartTime = due ? kNow - 1 : kNow + 3'600'000;
    s.Interval = "1h";
    if (!f->schedules->Add(s).ok()) std::abort();
  }
  return f;
}

void BM_ScanNoneDue(benchmark::State& state) {
  static auto* f = MakeFixture(false).release();
  for (auto _ : state) f->schedules->ScanOnce(kNow);
  state.SetItemsProcessed(state.iterations() * kSchedules);
}
BENCHMARK(BM_ScanNoneDue)->Unit(benchmark::kMicrosecond);

void BM_ScanAllDueTaskMissing(benchmark::State& state) {
  static auto* f = MakeFixture(true).release();
  for (auto _ : state) f->schedules->ScanOnce(kNow);
  state.SetItemsProcessed(state.iterations() * kSchedules);
}
BENCHMARK(BM_ScanAllDueTaskMissing)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
