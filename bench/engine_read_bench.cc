// Reads of the engine instance on a base with 200-row blocks in one data
// file: rows per second of a 100,000-row range read whole (the plain read
// page by page, and the paged read from pointers), once with every block in
// the block cache and once right after a reopen (block cache empty, the file
// in the system's page cache); records per second of a series of byte
// strings read whole right after a reopen; and the value at a time near the
// start and near the end of series of growing length.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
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
constexpr int64_t kRangeRows = 100'000;
constexpr int64_t kBlobSeries = 101;
constexpr int64_t kBlobRecords = 2000;
constexpr size_t kBlobBytes = 1000;  // a record a block of 200 rows holds in one part

using bench_support::TempDir;

// A configuration whose block cache holds the whole range, read the way the
// server reads its own at start-up; the reads then also run under its web
// time-out.
void EnsureConfig() {
  bench_support::EnsureConfig("engine_read_bench_cfg",
                              R"({"read_cache_size": 2000, "web_client_api": {"timeout": "1m"}})");
}

class Engine {
 public:
  explicit Engine(int64_t rows) {
    EnsureConfig();
    static int serial = 0;
    dir_ = TempDir("engine_read_bench");
    core::BaseSettingsT s;
    s.Name = "r" + std::to_string(serial++);
    s.Path = dir_;
    s.DataSize = kRowsPerBlock;
    s.FsType = "fs";
    s.DbSize = "16GB";
    base_ = std::make_unique<core::BaseT>(s);
    core::BaseInterface bi{core::BlockSize(kRowsPerBlock), s.Path, s.Name, s.FsType, 16 * core::GB};
    bench_support::WriteInfoBlock(*base_, bi);
    Open();

    bench_support::AddSeries(db(), kSeries, "bench", ravel_shift::LREAL);
    for (int64_t k = 0; k < rows; ++k) {
      auto r = db().Add(kSeries, Time(k), cross_def::Value(static_cast<double>(k)), {0, 0, 0, 192});
      if (!r.ok()) Fail("row", r.error());
    }
    bench_support::AddSeries(db(), kBlobSeries, "bench blobs", ravel_shift::STRING);
    for (int64_t k = 0; k < kBlobRecords; ++k) {
      cross_def::Bytes v(kBlobBytes, static_cast<uint8_t>(k));
      auto r = db().Add(kBlobSeries, Time(k), cross_def::Value(std::move(v)), {0, 0, 0, 192});
      if (!r.ok()) Fail("blob record", r.error());
    }
    rows_ = rows;
    decoder_ = base_->Converter().GetConverter(ravel_shift::LREAL);
  }
  ~Engine() {
    Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static int64_t Time(int64_t k) { return kT0 + k * kStep; }

  void Open() {
    if (auto err = core::Sorvik::Open(*base_, "bench", {})) Fail("open", err);
  }
  void Close() {
    if (auto d = base_->Db()) {
      (void)d->Close();
      base_->ClearDb();
    }
  }
  core::Sorvik& db() { return *base_->Db(); }
  const ravel_shift::DecoderT* decoder() const { return &decoder_; }
  int64_t rows() const { return rows_; }

 private:
  [[noreturn]] static void Fail(const char* what, const cust_error::Error& err) {
    std::fprintf(stderr, "%s: %s\n", what, err.Text().c_str());
    std::abort();
  }

  std::string dir_;
  std::unique_ptr<core::BaseT> base_;
  ravel_shift::DecoderT decoder_;
  int64_t rows_ = 0;
};

// One engine per series length, filled once for every benchmark using it.
Engine& EngineOf(int64_t rows) {
  static std::map<int64_t, std::unique_ptr<Engine>> engines;
  auto& e = engines[rows];
  if (!e) e = std::make_unique<Engine>(rows);
  return *e;
}

// The first kRangeRows rows of the series, read whole; returns the rows read.
int64_t ReadRange(Engine& e, bool paged) {
  core::Sorvik& db = e.db();
  const int64_t min = Engine::Time(0), max = Engine::Time(kRangeRows - 1);
  const concurrency::Context ctx;
  int64_t rows = 0;
  if (!paged) {
    for (int64_t from = min;;) {
      auto r = db.GetRange(kSeries, from, max, e.decoder(), 0, false, ctx);
      if (!r.ok()) std::abort();
      rows += static_cast<int64_t>(r->Recs.size());
      const bool more = r->HasContinuation;
      if (more) from = r->Recs.back().Time + 1;
      if (!more) break;
    }
    return rows;
  }
  auto r = db.GetRangeDirection(kSeries, min, max, core::GetRangeLimitSimple, core::toMax,
                                e.decoder(), 0, ctx);
  for (bool first = true;; first = false) {
    if (!r.ok()) std::abort();
    // Every page after the first repeats the previous page's last record.
    rows += static_cast<int64_t>(r->Recs.size()) - (first ? 0 : 1);
    if (!r->HasContinuation) break;
    const core::RecordPointerT end = *r->EndCP;
    r = db.GetRangeFromCP(end, min, max, core::GetRangeLimitSimple, core::toMax, e.decoder(), ctx);
  }
  return rows;
}

// range(0): 0 plain read, 1 paged read; range(1): 0 cached, 1 after reopen.
void BM_RangeRead(benchmark::State& state) {
  const bool paged = state.range(0) == 1;
  const bool reopen = state.range(1) == 1;
  Engine& e = EngineOf(kRangeRows);
  if (ReadRange(e, paged) != kRangeRows) {
    state.SkipWithError("range read lost rows");
    return;
  }
  int64_t rows = 0;
  for (auto _ : state) {
    if (reopen) {
      state.PauseTiming();
      e.Close();
      e.Open();
      state.ResumeTiming();
    }
    rows += ReadRange(e, paged);
  }
  state.SetItemsProcessed(rows);
  state.SetLabel(std::string(paged ? "paged" : "plain") + (reopen ? ", after reopen" : ", cached"));
}
BENCHMARK(BM_RangeRead)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Every record of the byte-string series, page by page, with the block
// cache emptied by a reopen before each pass.
void BM_BlobRangeRead(benchmark::State& state) {
  Engine& e = EngineOf(kRangeRows);
  const concurrency::Context ctx;
  int64_t records = 0;
  for (auto _ : state) {
    state.PauseTiming();
    e.Close();
    e.Open();
    state.ResumeTiming();
    int64_t n = 0;
    for (int64_t from = Engine::Time(0);;) {
      auto r = e.db().GetRange(kBlobSeries, from, Engine::Time(kBlobRecords), nullptr, 0, false, ctx);
      if (!r.ok()) std::abort();
      n += static_cast<int64_t>(r->Recs.size());
      const bool more = r->HasContinuation && !r->Recs.empty();
      if (more) from = r->Recs.back().Time + 1;
      if (!more) break;
    }
    if (n != kBlobRecords) {
      state.SkipWithError("blob read lost records");
      return;
    }
    records += n;
  }
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_BlobRangeRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// range(0): rows in the series; range(1): 0 near the start, 1 near the end,
// 2 at the end of the first index range (its 1000 blocks walked by header).
void BM_ValueAtTime(benchmark::State& state) {
  Engine& e = EngineOf(state.range(0));
  const int64_t where = state.range(1);
  const int64_t range_end = std::min<int64_t>(1000 * kRowsPerBlock, e.rows()) - 100;
  const int64_t k = where == 0 ? 100 : where == 1 ? e.rows() - 100 : range_end;
  const int64_t t = Engine::Time(k) + kStep / 2;  // between two rows
  auto check = e.db().GetValueAtTime(kSeries, t, e.decoder(), false);
  if (!check.ok() || check->Time != Engine::Time(k)) {
    state.SkipWithError("wrong value at time");
    return;
  }
  for (auto _ : state) {
    auto v = e.db().GetValueAtTime(kSeries, t, e.decoder(), false);
    benchmark::DoNotOptimize(v);
  }
  state.SetLabel(where == 0 ? "near the start" : where == 1 ? "near the end" : "end of a range");
}
BENCHMARK(BM_ValueAtTime)
    ->ArgsProduct({{100'000, 1'000'000, 4'000'000}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
