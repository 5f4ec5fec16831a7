// Row writes of the engine instance on a base with 200-row blocks: rows per
// second appended to one series and appended round-robin to 10,000 series,
// on the memory kind and on the file kind (one data file), and rows per
// second of older rows inserted into a series of 1,000,000 rows (the index
// item cache on, so that the block of a time is found without reading the
// chain).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "core/base_fs/fs.h"
#include "core/base_record/base.h"
#include "core/engine/sorvik.h"
#include "core/series/series.h"
#include "core/types/block_layout.h"
#include "foundation/config/config.h"
#include "ravel_shift/type_codes.h"

namespace {

constexpr int64_t kRowsPerBlock = 200;
constexpr int64_t kStep = 1000;  // nanoseconds between rows of a series
constexpr int64_t kT0 = 1'700'000'000'000'000'000;
constexpr core::QualityT kQ{0, 0, 0, 192};

std::string TempDir(const char* stem) {
  std::string pattern = std::string("/tmp/") + stem + "_XXXXXX";
  return ::mkdtemp(pattern.data()) != nullptr ? pattern : "/tmp";
}

// The server's own configuration path: a block cache that holds the blocks
// an insert walks, and the web time-out that bounds the walk.
void EnsureConfig() {
  static const bool done = [] {
    const std::string dir = TempDir("engine_write_bench_cfg");
    const std::string file = dir + "/config.db.json";
    std::ofstream(file) << R"({"read_cache_size": 10000, "web_client_api": {"timeout": "1m"}})";
    auto cfg = config::NewOptions(file);
    if (!cfg.ok()) std::fprintf(stderr, "config: %s\n", cfg.error().Text().c_str());
    return true;
  }();
  (void)done;
}

[[noreturn]] void Fail(const char* what, const cust_error::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.Text().c_str());
  std::abort();
}

// A fresh base of the given kind whose series 1..series exist in memory.
class Engine {
 public:
  Engine(const std::string& kind, int64_t series) {
    EnsureConfig();
    static int serial = 0;
    dir_ = TempDir("engine_write_bench");
    core::BaseSettingsT s;
    s.Name = "w" + std::to_string(serial++);
    s.Path = dir_;
    s.DataSize = kRowsPerBlock;
    s.FsType = kind;
    s.DbSize = "64GB";
    s.UseIndexCache = true;
    s.IndexCacheSize = 100'000;
    base_ = std::make_unique<core::BaseT>(s);
    bi_ = core::BaseInterface{core::BlockSize(kRowsPerBlock), s.Path, s.Name, s.FsType,
                              64 * core::GB};
    auto fs = bi_.OpenFile();
    if (!fs.ok()) Fail("data file", fs.error());
    std::vector<uint8_t> info = base_->GenerateInfoBlock();
    if (auto err = (*fs)->WriteAt(info, 0)) Fail("info block", err);
    if (auto err = (*fs)->Close()) Fail("data file", err);
    if (auto err = core::Sorvik::Open(*base_, "bench", {})) Fail("open", err);
    db_ = base_->Db().get();

    core::Sorvik& d = db();
    for (int64_t id = 1; id <= series; ++id) {
      auto rec = std::make_shared<core::SeriesT>();
      rec->Id = id;
      rec->Name = "s" + std::to_string(id);
      rec->Type = ravel_shift::LREAL;
      d.Series().SetSeries(rec);
      std::lock_guard<std::mutex> l(d.GetBlockList().blockDBMutex());
      auto b = d.GetBlockList().AddNewBlockIndex(id, true);
      if (!b.ok()) Fail("first block", b.error());
    }
  }
  ~Engine() {
    if (auto d = base_->Db()) {
      (void)d->Close();
      base_->ClearDb();
    }
    if (auto fs = bi_.OpenFile(); fs.ok()) (void)(*fs)->Remove();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  core::Sorvik& db() { return *db_; }

  void Add(int64_t id, int64_t t, double v) {
    auto r = db().Add(id, t, cross_def::Value(v), kQ);
    if (!r.ok()) Fail("row", r.error());
  }

 private:
  std::string dir_;
  core::BaseInterface bi_;
  std::unique_ptr<core::BaseT> base_;
  core::Sorvik* db_ = nullptr;  // the base holds it open
};

const char* Kind(int64_t k) { return k == 0 ? "mem_fs" : "fs"; }

// range(0): 0 memory kind, 1 file kind.
void BM_AppendOneSeries(benchmark::State& state) {
  Engine e(Kind(state.range(0)), 1);
  int64_t k = 0;
  for (auto _ : state) {
    e.Add(1, kT0 + k * kStep, static_cast<double>(k));
    ++k;
  }
  state.SetItemsProcessed(k);
  state.SetLabel(Kind(state.range(0)));
}
BENCHMARK(BM_AppendOneSeries)->Arg(0)->Arg(1)->UseRealTime();

// range(0): 0 memory kind, 1 file kind. One row to each series in turn.
void BM_AppendInterleaved(benchmark::State& state) {
  constexpr int64_t kSeries = 10'000;
  Engine e(Kind(state.range(0)), kSeries);
  int64_t k = 0;
  for (auto _ : state) {
    const int64_t round = k / kSeries;
    e.Add(k % kSeries + 1, kT0 + round * kStep, static_cast<double>(k));
    ++k;
  }
  state.SetItemsProcessed(k);
  state.SetLabel(std::string(Kind(state.range(0))) + ", 10000 series");
}
BENCHMARK(BM_AppendInterleaved)->Arg(0)->Arg(1)->UseRealTime();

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
