// Row writes of the engine instance on a base with 200-row blocks: rows per
// second appended to one series and appended round-robin to 10,000 series,
// on the memory kind and on the file kind (one data file), both also with
// retention on (a lifetime so long that nothing is dropped, so what is
// measured is the hand-over of each new block to the retention worker), and
// rows per second of older rows inserted into a series of 1,000,000 rows (the
// index item cache on, so that the block of a time is found without reading
// the chain).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "bench_support.h"
#include "core/base_fs/fs.h"
#include "core/base_record/base.h"
#include "core/catalogue/map_series.h"
#include "core/engine/sorvik.h"
#include "core/series/series.h"
#include "core/types/block_layout.h"
#include "foundation/config/config.h"
#include "foundation/config/looping.h"
#include "ravel_shift/type_codes.h"

namespace {

constexpr int64_t kRowsPerBlock = 200;
constexpr int64_t kStep = 1000;  // nanoseconds between rows of a series
constexpr int64_t kT0 = 1'700'000'000'000'000'000;
constexpr core::QualityT kQ{0, 0, 0, 192};

using bench_support::TempDir;

// The server's own configuration path: a block cache that holds the blocks
// an insert walks, and the web time-out that bounds the walk.
void EnsureConfig() {
  bench_support::EnsureConfig("engine_write_bench_cfg",
                              R"({"read_cache_size": 10000, "web_client_api": {"timeout": "1m"}})");
}

[[noreturn]] void Fail(const char* what, const cust_error::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.Text().c_str());
  std::abort();
}

// A fresh base of the given kind whose series 1..series exist in memory;
// with `retention`, the base keeps rows for ten years.
class Engine {
 public:
  Engine(const std::string& kind, int64_t series, bool retention = false) {
    EnsureConfig();
    static int serial = 0;
    dir_ = TempDir("engine_write_bench");
    core::BaseSettingsT s;
    s.Name = "w";
    s.Name += std::to_string(serial++);  // "w" + ... trips a false g++ 12 warning
    s.Path = dir_;
    s.DataSize = kRowsPerBlock;
    s.FsType = kind;
    s.DbSize = "64GB";
    s.UseIndexCache = true;
    s.IndexCacheSize = 100'000;
    if (retention) s.Looping = {config::LoopDuration, "3650d"};
    db_ = bench_support::OpenNewBase(s, 64 * core::GB, &base_, &bi_);

    core::Sorvik& d = db();
    for (int64_t id = 1; id <= series; ++id) {
      auto rec = std::make_shared<core::SeriesT>();
      rec->Id = id;
      rec->Name = "s" + std::to_string(id);
      rec->Type = ravel_shift::LREAL;
      d.Series().SetSeries(rec);
      if (auto err = d.AddFirstBlock(id)) Fail("first block", err);
    }
  }
  ~Engine() { bench_support::DropBase(*base_, bi_, dir_); }

  core::Sorvik& db() { return *db_; }

  void Add(int64_t id, int64_t t, double v) {
    auto r = db().Add(id, t, cross_def::Value(v), kQ);
    if (!r.ok()) Fail("row", r.error());
  }

  // Aborts unless the series holds all `rows` appended rows in full blocks:
  // a retention run that dropped something measured something else.
  void ExpectKept(int64_t id, int64_t rows) {
    auto [m, found] = db().GetBlockIndex(id);
    if (!found || !m) Fail("index", cust_error::Error::Plain("no index entry"));
    std::lock_guard<std::mutex> l(m->mutex());
    const int64_t blocks = rows == 0 ? 1 : (rows + kRowsPerBlock - 1) / kRowsPerBlock;
    if (m->RowCount() != rows || m->Count() != blocks) {
      Fail("retention",
           cust_error::Error::Plain("series " + std::to_string(id) + " keeps " +
                                    std::to_string(m->RowCount()) + " rows in " +
                                    std::to_string(m->Count()) + " blocks, expected " +
                                    std::to_string(rows) + " in " + std::to_string(blocks)));
    }
  }

 private:
  std::string dir_;
  core::BaseInterface bi_;
  std::unique_ptr<core::BaseT> base_;
  core::Sorvik* db_ = nullptr;  // the base holds it open
};

const char* Kind(int64_t k) { return k == 0 ? "mem_fs" : "fs"; }

std::string Label(int64_t kind, bool retention, const char* what) {
  std::string l = Kind(kind);
  if (*what != '\0') l += std::string(", ") + what;
  if (retention) l += ", retention on";
  return l;
}

void AppendOneSeries(benchmark::State& state, bool retention) {
  Engine e(Kind(state.range(0)), 1, retention);
  int64_t k = 0;
  for (auto _ : state) {
    e.Add(1, kT0 + k * kStep, static_cast<double>(k));
    ++k;
  }
  if (retention) e.ExpectKept(1, k);
  state.SetItemsProcessed(k);
  state.SetLabel(Label(state.range(0), retention, ""));
}

constexpr int64_t kSeries = 10'000;
// A fixed count for the round-robin runs: 400 rows per series, so two blocks
// each. The first row of a new series is handed to the retention worker, so
// the first round is far slower than the rest; with the count left to the
// library it would weigh differently in every run.
constexpr int64_t kInterleavedRows = 400 * kSeries;

// One row to each series in turn.
void AppendInterleaved(benchmark::State& state, bool retention) {
  Engine e(Kind(state.range(0)), kSeries, retention);
  int64_t k = 0;
  for (auto _ : state) {
    const int64_t round = k / kSeries;
    e.Add(k % kSeries + 1, kT0 + round * kStep, static_cast<double>(k));
    ++k;
  }
  if (retention) {
    for (int64_t id = 1; id <= kSeries; ++id) {
      e.ExpectKept(id, k / kSeries + (id <= k % kSeries ? 1 : 0));
    }
  }
  state.SetItemsProcessed(k);
  state.SetLabel(Label(state.range(0), retention, "10000 series"));
}

// range(0): 0 memory kind, 1 file kind.
void BM_AppendOneSeries(benchmark::State& state) { AppendOneSeries(state, false); }
BENCHMARK(BM_AppendOneSeries)->Arg(0)->Arg(1)->UseRealTime();
void BM_AppendOneSeriesRetention(benchmark::State& state) { AppendOneSeries(state, true); }
BENCHMARK(BM_AppendOneSeriesRetention)->Arg(0)->Arg(1)->UseRealTime();

void BM_AppendInterleaved(benchmark::State& state) { AppendInterleaved(state, false); }
BENCHMARK(BM_AppendInterleaved)->Arg(0)->Arg(1)->Iterations(kInterleavedRows)->UseRealTime();
void BM_AppendInterleavedRetention(benchmark::State& state) { AppendInterleaved(state, true); }
BENCHMARK(BM_AppendInterleavedRetention)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kInterleavedRows)
    ->UseRealTime();

// range(0): 0 memory kind, 1 file kind. Rows between the stored rows of a
// series of 1,000,000 rows, at places spread over the whole series: each
// goes into an older block, splitting it or a block beside it when full.
void BM_InsertOlder(benchmark::State& state) {
  constexpr int64_t kRows = 1'000'000;
  constexpr int64_t kPrime = 999'983;  // spreads the places, each one once
  Engine e(Kind(state.range(0)), 1);
  for (int64_t k = 0; k < kRows; ++k) e.Add(1, kT0 + k * kStep, static_cast<double>(k));
  int64_t i = 0;
  for (auto _ : state) {
    // Between row j and row j+1, at a new offset each time the places wrap.
    const int64_t j = (i * kPrime) % (kRows - 1);
    const int64_t t = kT0 + j * kStep + 1 + (i / (kRows - 1)) % (kStep - 1);
    e.Add(1, t, static_cast<double>(i));
    ++i;
  }
  state.SetItemsProcessed(i);
  state.SetLabel(Kind(state.range(0)));
}
BENCHMARK(BM_InsertOlder)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
