// Aggregates of the engine instance over one million rows of an LREAL series
// on the memory kind (200-row blocks, every block in the block cache): rows
// per second of GetRangeForMath with all five calculators, and with each one
// alone. Values repeat with a period of 100, so the histogram holds 100
// entries.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench_support.h"
#include "core/aggregates/aggregates.h"
#include "core/base_fs/fs.h"
#include "core/base_record/base.h"
#include "core/engine/sorvik.h"
#include "core/series/series.h"
#include "core/types/block_layout.h"
#include "foundation/concurrency/context.h"
#include "foundation/config/config.h"
#include "ravel_shift/type_codes.h"

namespace {

constexpr int64_t kRowsPerBlock = 200;
constexpr int64_t kSeries = 100;
constexpr int64_t kStep = 1000;  // nanoseconds between rows
constexpr int64_t kT0 = 1'700'000'000'000'000'000;
constexpr int64_t kRows = 1'000'000;

using bench_support::TempDir;

// A configuration whose block cache holds the whole series, read the way
// the server reads its own at start-up; the aggregates then also run under
// its web time-out.
void EnsureConfig() {
  bench_support::EnsureConfig("engine_aggregates_bench_cfg",
                              R"({"read_cache_size": 6000, "web_client_api": {"timeout": "1m"}})");
}

class Engine {
 public:
  Engine() {
    EnsureConfig();
    dir_ = TempDir("engine_aggregates_bench");
    core::BaseSettingsT s;
    s.Name = "agg" + std::to_string(::getpid());
    s.Path = dir_;
    s.DataSize = kRowsPerBlock;
    s.FsType = "mem_fs";
    s.DbSize = "1GB";
    base_ = std::make_unique<core::BaseT>(s);
    bi_ = std::make_unique<core::BaseInterface>(core::BaseInterface{
        core::BlockSize(kRowsPerBlock), s.Path, s.Name, s.FsType, 1 * core::GB});
    bench_support::WriteInfoBlock(*base_, *bi_);
    if (auto err = core::Sorvik::Open(*base_, "bench", {})) Fail("open", err);

    bench_support::AddSeries(db(), kSeries, "bench", ravel_shift::LREAL);
    for (int64_t k = 0; k < kRows; ++k) {
      const double v = static_cast<double>(k % 100);
      auto r = db().Add(kSeries, Time(k), cross_def::Value(v), {0, 0, 0, 192});
      if (!r.ok()) Fail("row", r.error());
    }
  }
  ~Engine() {
    if (auto d = base_->Db()) {
      (void)d->Close();
      base_->ClearDb();
    }
    if (auto fs = bi_->OpenFile(); fs.ok()) (void)(*fs)->Remove();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static int64_t Time(int64_t k) { return kT0 + k * kStep; }
  core::Sorvik& db() { return *base_->Db(); }

 private:
  [[noreturn]] static void Fail(const char* what, const cust_error::Error& err) {
    std::fprintf(stderr, "%s: %s\n", what, err.Text().c_str());
    std::abort();
  }

  std::string dir_;
  std::unique_ptr<core::BaseT> base_;
  std::unique_ptr<core::BaseInterface> bi_;
};

Engine& TheEngine() {
  static Engine e;
  return e;
}

// range(0): the mask.
void BM_Aggregates(benchmark::State& state) {
  const int64_t mask = state.range(0);
  Engine& e = TheEngine();
  const int64_t min = Engine::Time(0), max = Engine::Time(kRows - 1);
  const concurrency::Context ctx;
  auto check = core::GetRangeForMath(e.db(), kSeries, min, max, mask, ctx);
  if (!check.ok()) {
    state.SkipWithError(check.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = core::GetRangeForMath(e.db(), kSeries, min, max, mask, ctx);
    if (!r.ok()) std::abort();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetLabel(mask == 31  ? "all five"
                 : mask == 1 ? "min"
                 : mask == 2 ? "max"
                 : mask == 4 ? "integral"
                 : mask == 8 ? "work time"
                             : "histogram");
}
BENCHMARK(BM_Aggregates)
    ->Arg(31)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
