// Opening a base of 10,000 series: the catalogue records are read back from
// the system series and every series' write block is loaded. Measured on
// the memory kind and on the file kind; each iteration is one Open and one
// Close of the same base.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench_support.h"
#include "core/base_fs/fs.h"
#include "core/base_record/base.h"
#include "core/catalogue/map_series.h"
#include "core/engine/sorvik.h"
#include "core/series/series.h"
#include "core/types/block_layout.h"

namespace {

constexpr int64_t kRowsPerBlock = 200;
constexpr int64_t kSeries = 10'000;

[[noreturn]] void Fail(const char* what, const cust_error::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.Text().c_str());
  std::abort();
}

std::unique_ptr<core::BaseT> MakeBase(const std::string& kind) {
  std::string dir = "/tmp/engine_open_bench_XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  core::BaseSettingsT s;
  s.Name = "open_" + kind;
  s.Path = dir;
  s.DataSize = kRowsPerBlock;
  s.FsType = kind;
  s.DbSize = "8GB";
  auto base = std::make_unique<core::BaseT>(s);
  core::BaseInterface bi{core::BlockSize(kRowsPerBlock), s.Path, s.Name, s.FsType, 8LL << 30};
  auto fs = bi.OpenFile();
  if (!fs.ok()) Fail("storage", fs.error());
  if (auto err = (*fs)->WriteAt(base->GenerateInfoBlock(), 0)) Fail("info block", err);
  if (auto err = (*fs)->Close()) Fail("close", err);

  if (auto err = core::Sorvik::Open(*base, "bench")) Fail("open", err);
  auto db = base->Db();
  bench_support::AddLintSeries(*db, kSeries);
  if (auto err = db->Close()) Fail("close", err);
  base->ClearDb();
  return base;
}

void BM_OpenBaseOf10kSeries(benchmark::State& state, const char* kind) {
  static std::unique_ptr<core::BaseT> mem, file;
  std::unique_ptr<core::BaseT>& base = std::string(kind) == "mem_fs" ? mem : file;
  if (!base) base = MakeBase(kind);
  for (auto _ : state) {
    if (auto err = core::Sorvik::Open(*base, "bench")) Fail("open", err);
    auto db = base->Db();
    if (db->Series().Len() != kSeries) std::abort();
    state.PauseTiming();
    if (auto err = db->Close()) Fail("close", err);
    base->ClearDb();
    state.ResumeTiming();
  }
  state.counters["series"] = kSeries;
}

BENCHMARK_CAPTURE(BM_OpenBaseOf10kSeries, memory, "mem_fs")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenBaseOf10kSeries, file, "fs")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
