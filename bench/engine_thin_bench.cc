// Thinned range reads of the engine instance on a base of the memory kind
// with 200-row blocks: a series of 10 million rows read whole and reduced to
// 1,000 windows, by time (GetRange) and from a pointer forwards and
// backwards (GetRangeFromCP_DPI).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench_support.h"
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
constexpr int64_t kRows = 10'000'000;
// Windows of a quarter of the density each.
constexpr int64_t kWindows = 1000;
constexpr int64_t kDensity = 4 * kWindows;

using bench_support::TempDir;

// A block cache that holds the whole series, and the server's web time-out
// over every read, as the server reads its configuration at start-up.
void EnsureConfig() {
  bench_support::EnsureConfig("engine_thin_bench_cfg",
                              R"({"read_cache_size": 4000, "web_client_api": {"timeout": "1m"}})");
}

class Engine {
 public:
  Engine() {
    EnsureConfig();
    dir_ = TempDir("engine_thin_bench");
    core::BaseSettingsT s;
    s.Name = "thin";
    s.Path = dir_;
    s.DataSize = kRowsPerBlock;
    s.FsType = "mem_fs";
    s.DbSize = "16GB";
    base_ = std::make_unique<core::BaseT>(s);
    core::BaseInterface bi{core::BlockSize(kRowsPerBlock), s.Path, s.Name, s.FsType, 16 * core::GB};
    bench_support::WriteInfoBlock(*base_, bi);
    if (auto err = core::Sorvik::Open(*base_, "bench", {})) Fail("open", err);

    bench_support::AddSeries(db(), kSeries, "bench", ravel_shift::LREAL);
    // A slow wave with a little noise: every window has inner extremes.
    uint64_t x = 88172645463325252ull;
    for (int64_t k = 0; k < kRows; ++k) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      const double v = static_cast<double>(k % 20011) + static_cast<double>(x % 100) / 10.0;
      auto r = db().Add(kSeries, Time(k), cross_def::Value(v), {0, 0, 0, 192});
      if (!r.ok()) Fail("row", r.error());
    }
    decoder_ = base_->Converter().GetConverter(ravel_shift::LREAL);
  }
  ~Engine() {
    if (auto d = base_->Db()) {
      (void)d->Close();
      base_->ClearDb();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static int64_t Time(int64_t k) { return kT0 + k * kStep; }
  core::Sorvik& db() { return *base_->Db(); }
  const ravel_shift::DecoderT* decoder() const { return &decoder_; }

 private:
  [[noreturn]] static void Fail(const char* what, const cust_error::Error& err) {
    std::fprintf(stderr, "%s: %s\n", what, err.Text().c_str());
    std::abort();
  }

  std::string dir_;
  std::unique_ptr<core::BaseT> base_;
  ravel_shift::DecoderT decoder_;
};

Engine& TheEngine() {
  static Engine* e = new Engine();  // filled once, for every benchmark
  return *e;
}

// range(0): 0 by time, 1 from a pointer forwards, 2 backwards.
cust_error::Result<core::RecWitchCP> Read(Engine& e, int64_t how) {
  const int64_t min = Engine::Time(0), max = Engine::Time(kRows - 1);
  const concurrency::Context ctx;
  if (how == 0) return e.db().GetRange(kSeries, min, max, e.decoder(), kDensity, false, ctx);
  auto p = e.db().GetCP(kSeries, how == 1 ? min : max);
  if (!p.ok()) return p.error();
  return e.db().GetRangeFromCP_DPI(*p, min, max, 1'000'000, how == 1 ? core::toMax : core::toMin,
                                   e.decoder(), kDensity, ctx);
}

void BM_ThinnedRead(benchmark::State& state) {
  Engine& e = TheEngine();
  const int64_t how = state.range(0);
  auto check = Read(e, how);
  if (!check.ok()) {
    state.SkipWithError(check.error().Text().c_str());
    return;
  }
  const auto n = static_cast<int64_t>(check->Recs.size());
  if (n < kWindows || n > 4 * (kWindows + 1) || check->Recs.front().Time != Engine::Time(0) ||
      check->Recs.back().Time != Engine::Time(kRows - 1)) {
    state.SkipWithError("wrong thinned answer");
    return;
  }
  for (auto _ : state) {
    auto r = Read(e, how);
    if (!r.ok()) std::abort();
    benchmark::DoNotOptimize(r->Recs.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["records"] = static_cast<double>(n);
  state.SetLabel(how == 0 ? "by time" : how == 1 ? "pointer forwards" : "pointer backwards");
}
BENCHMARK(BM_ThinnedRead)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
