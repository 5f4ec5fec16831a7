// Costs that must not grow with scale, on the file kind with the server's
// default caches (block cache of 100 blocks, index item cache off):
// - one batch that replaces every stored row of a series, and one that puts
//   a row between each pair of stored rows, for series of 10,000 to
//   1,000,000 rows (rows/s of the batch);
// - the latency of one-row writes to another series of the same base while
//   such a batch runs (p50 and p99 in microseconds);
// - creating a series with its first block, as a client's create does, in a
//   base that holds 100 to 10,000 series already (creates/s of the next 200).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/base_fs/fs.h"
#include "core/base_record/base.h"
#include "core/catalogue/map_series.h"
#include "core/engine/sorvik.h"
#include "core/series/series.h"
#include "core/types/block_layout.h"
#include "ravel_shift/type_codes.h"

namespace {

constexpr int64_t kRowsPerBlock = 200;
constexpr int64_t kStep = 1000;  // nanoseconds between stored rows
constexpr int64_t kT0 = 1'700'000'000'000'000'000;
constexpr core::QualityT kQ{0, 0, 0, 192};

using bench_support::Fail;
using bench_support::TempDir;

class Engine {
 public:
  Engine() {
    bench_support::EnsureConfig("engine_scale_bench_cfg",
                                R"({"web_client_api": {"timeout": "10m"}})");
    static int serial = 0;
    dir_ = TempDir("engine_scale_bench");
    core::BaseSettingsT s;
    s.Name = "s";
    s.Name += std::to_string(serial++);
    s.Path = dir_;
    s.DataSize = kRowsPerBlock;
    s.FsType = "fs";
    s.DbSize = "64GB";
    db_ = bench_support::OpenNewBase(s, 64 * core::GB, &base_, &bi_);
  }
  ~Engine() { bench_support::DropBase(*base_, bi_, dir_); }
  core::Sorvik& db() { return *db_; }

  // What a client's create does: the catalogue record, then the first block.
  void Create(int64_t id) {
    core::SeriesT s;
    s.Id = id;
    s.Name = "tag" + std::to_string(id);
    s.Type = ravel_shift::LREAL;
    if (auto err = db().Series().Add(s)) Fail("create", err);
    if (auto err = db().AddFirstBlock(id)) Fail("block", err);
  }

  // One batch of rows at kT0 + k * kStep + offset for k in [0, rows).
  void Batch(int64_t id, int64_t rows, int64_t offset, double v) {
    core::Sorvik::RowsWriter w(db());
    for (int64_t k = 0; k < rows; ++k) {
      const cross_def::Value value(v + static_cast<double>(k));
      if (auto err = w.Add(id, kT0 + k * kStep + offset, value, kQ)) Fail("row", err);
    }
  }

 private:
  std::string dir_;
  core::BaseInterface bi_;
  std::unique_ptr<core::BaseT> base_;
  core::Sorvik* db_ = nullptr;
};

// range(0) stored rows; range(1) 0: the batch replaces each of them, 1: it
// puts a row after each of them (between it and the next).
void BM_OlderRowsInOneBatch(benchmark::State& state) {
  const int64_t rows = state.range(0);
  const int64_t offset = state.range(1) == 0 ? 0 : kStep / 2;
  for (auto _ : state) {
    Engine e;
    e.Create(1001);
    e.Create(1002);
    e.Batch(1001, rows, 0, 0);
    e.Batch(1002, 1, 0, 0);
    // A newer row, so that every row of the batch is an older one.
    e.Batch(1001, 1, rows * kStep, 0);
    std::atomic<bool> done{false};
    std::vector<double> lat;
    // One-row writes to the other series beside the batch.
    std::thread other([&] {
      int64_t k = 1;
      while (!done.load()) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = e.db().Add(1002, kT0 + k * kStep, cross_def::Value(1.0), kQ);
        lat.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
        if (!r.ok()) Fail("other row", r.error());
        ++k;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    e.Batch(1001, rows, offset, 1);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    done = true;
    other.join();
    std::sort(lat.begin(), lat.end());
    if (!lat.empty()) {
      state.counters["other_p50_us"] = lat[lat.size() / 2];
      state.counters["other_p99_us"] = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    }
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.SetLabel(state.range(1) == 0 ? "replace" : "insert between");
}
BENCHMARK(BM_OlderRowsInOneBatch)
    ->Args({10'000, 0})
    ->Args({100'000, 0})
    ->Args({1'000'000, 0})
    ->Args({8'000, 1})
    ->Args({32'000, 1})
    ->Args({128'000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// range(0) series made first; then the next 200 creates are timed.
void BM_CreateSeriesAt(benchmark::State& state) {
  const int64_t before = state.range(0);
  constexpr int64_t kTimed = 200;
  for (auto _ : state) {
    Engine e;
    for (int64_t id = 1; id <= before; ++id) e.Create(1000 + id);
    const auto start = std::chrono::steady_clock::now();
    for (int64_t id = before + 1; id <= before + kTimed; ++id) e.Create(1000 + id);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kTimed);
}
BENCHMARK(BM_CreateSeriesAt)
    ->Arg(100)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
