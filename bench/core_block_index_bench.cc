// ".bmi" save and load of a base with 10,000 series, one range each.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/block_index/map_index_block.h"

namespace {

// Times writing a block index to its file and reading it back. Both benchmarks fill an index with
// the same synthetic entries under a scratch path: one saves it repeatedly, the other closes it
// once and then opens it anew in each iteration.
constexpr int64_t kSeries = 10000;

std::string TempStem() {
  std::string dir = "/tmp/bmi_bench_XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return {};
  return dir + "/base";
}

void Fill(core::MapIndexBlockT& idx) {
  for (int64_t id = 1; id <= kSeries; ++id) {
    auto e = std::make_shared<core::BlockIndexT>(id);
    // One distinct offset per series, used as both start and end: series 3 gets 12150. The single
    // sub-range below repeats the entry's own bounds and must be changed with them.
    const int64_t off = id * 4050;
    e->SetS(off);
    e->SetE(off);
    e->SetMin(id);
    e->SetMax(id + 1000);
    e->SetCount(1);
    e->SetRowCount(200);
    e->MutableSubIndex().push_back({1, off, off, id, id + 1000});
    idx.Store(id, std::move(e));
  }
}

void BM_BmiSave(benchmark::State& state) {
  const std::string stem = TempStem();
  core::MapIndexBlockT idx;
  if (idx.Open(stem)) state.SkipWithError("open");
  Fill(idx);
  for (auto _ : state) {
    // The entries stay the same between iterations, so the index is marked changed before each
    // save.
    idx.SetChanged();
    if (idx.Save()) state.SkipWithError("save");
  }
  state.SetItemsProcessed(state.iterations() * kSeries);
  std::filesystem::remove_all(std::filesystem::path(stem).parent_path());
}
BENCHMARK(BM_BmiSave)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_BmiLoad(benchmark::State& state) {
  const std::string stem = TempStem();
  {
    // Scoped so that the filling index is closed and destroyed before the timed loop opens the
    // same path.
    core::MapIndexBlockT idx;
    if (idx.Open(stem)) state.SkipWithError("open");
    Fill(idx);
    if (idx.Close()) state.SkipWithError("close");
  }
  for (auto _ : state) {
    // A new object each time, so its destruction is timed along with the load.
    core::MapIndexBlockT idx;
    if (idx.Open(stem)) state.SkipWithError("load");
    benchmark::DoNotOptimize(idx.Len());
  }
  state.SetItemsProcessed(state.iterations() * kSeries);
  std::filesystem::remove_all(std::filesystem::path(stem).parent_path());
}
BENCHMARK(BM_BmiLoad)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
