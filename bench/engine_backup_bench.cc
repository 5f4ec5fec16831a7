// Backup and restore of one series of 10 million rows: rows per second of a
// backup of an in-memory base (200-row blocks) into a file in a temporary
// folder, and of a restore of that file into an empty in-memory base. Each
// run is one repetition; the median of five is the figure.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/backup/backup.h"
#include "core/base_fs/fs.h"
#include "core/base_record/base.h"
#include "core/catalogue/map_series.h"
#include "core/engine/sorvik.h"
#include "core/series/series.h"
#include "core/types/block_layout.h"
#include "ravel_shift/type_codes.h"

namespace {

// Times core::Backup and core::Restore with Google Benchmark, one large source base feeding both.
// BM_Backup writes straight from Source(), while BM_Restore reads the file that BackupFile() makes
// from that same base on first use. Whichever benchmark needs the source first fills it before its
// timed loop starts. An engine error during set-up aborts the process, whereas a failed backup or
// restore inside a loop only skips that benchmark.
constexpr int64_t kRowsPerBlock = 200;
constexpr int64_t kSeries = 100;
constexpr int64_t kRows = 10'000'000;
constexpr int64_t kStep = 1000;  // nanoseconds between rows
// Row k is stamped kT0 + k * kStep, so the 10,000,000 rows span just under 10 seconds, the last at
// kT0 + 9,999,999,000.
constexpr int64_t kT0 = 1'700'000'000'000'000'000;

using bench_support::TempDir;

[[noreturn]] void Fail(const char* what, const cust_error::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.Text().c_str());
  std::abort();
}

// The source base registers this record and RunBackup passes it to the backup, so both describe
// the same id and type.
core::SeriesT Series() {
  core::SeriesT s;
  s.Id = kSeries;
  s.Name = "bench";
  s.Type = ravel_shift::LREAL;
  s.Class = 0;
  return s;
}

// An in-memory base, empty or holding the series with `rows` rows.
class Base {
 public:
  explicit Base(int64_t rows) {
    static int serial = 0;
    dir_ = TempDir("engine_backup_bench");
    core::BaseSettingsT s;
    // The counter separates bases within a process and the pid separates processes: the source is
    // bk0_<pid>, the first restore target bk1_<pid>.
    s.Name = "bk" + std::to_string(serial++) + "_" + std::to_string(::getpid());
    s.Path = dir_;
    s.DataSize = kRowsPerBlock;
    s.FsType = "mem_fs";
    s.DbSize = "4GB";
    base_ = std::make_unique<core::BaseT>(s);
    // The size here repeats s.DbSize as a number, so the two must change together.
    bi_ = std::make_unique<core::BaseInterface>(core::BaseInterface{
        core::BlockSize(kRowsPerBlock), s.Path, s.Name, s.FsType, 4 * core::GB});
    bench_support::WriteInfoBlock(*base_, *bi_);
    if (auto err = core::Sorvik::Open(*base_, "bench", {})) Fail("open", err);
    if (rows == 0) return;
    if (auto err = db().Series().Add(Series())) Fail("series", err);
    {
      if (auto err = db().AddFirstBlock(kSeries)) Fail("first block", err);
    }
    for (int64_t k = 0; k < rows; ++k) {
      auto r = db().Add(kSeries, kT0 + k * kStep, cross_def::Value(static_cast<double>(k)),
                        {0, 0, 0, 192});
      if (!r.ok()) Fail("row", r.error());
    }
  }
  ~Base() {
    if (auto d = base_->Db()) {
      (void)d->Close();
      base_->ClearDb();
    }
    if (auto fs = bi_->OpenFile(); fs.ok()) (void)(*fs)->Remove();
    // With an error_code, remove_all reports failure without throwing a filesystem error, which
    // would terminate the process if it left a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  core::Sorvik& db() { return *base_->Db(); }

 private:
  std::string dir_;
  std::unique_ptr<core::BaseT> base_;
  std::unique_ptr<core::BaseInterface> bi_;
};

Base& Source() {
  static Base* b = new Base(kRows);  // kept for the process: filling it takes a while
  return *b;
}

const std::string& OutDir() {
  static const std::string dir = TempDir("engine_backup_bench_out");
  return dir;
}

int64_t RunBackup(core::Sorvik& db, const std::string& name) {
  core::BackupCommandQueue cmd(core::kBackupCommandCapacity);
  core::BackupStateQueue st(1);
  core::Backup(db, 0, 1, OutDir(), name, 0, 0, {Series()}, cmd, st, nullptr, {});
  // TryPop does not wait: if Backup returned without posting a state, the result is -1, which
  // callers treat as failure.
  return st.TryPop().value_or(-1);
}

// The file every restore reads, written once.
const std::string& BackupFile() {
  // Uses a different name from BM_Backup's output, so backup repetitions leave the restore input
  // alone.
  static const std::string name = [] {
    if (RunBackup(Source().db(), "restore.bak") != core::kBackupDone) std::abort();
    return std::string("restore.bak");
  }();
  return name;
}

void BM_Backup(benchmark::State& state) {
  core::Sorvik& db = Source().db();
  for (auto _ : state) {
    if (RunBackup(db, "backup.bak") != core::kBackupDone) {
      state.SkipWithError("backup failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  // The library multiplies this by the iterations and divides by the elapsed time: one pass taking
  // 2 s shows 5,000,000 rows/s.
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
}
// Real time also counts waiting and work done on other threads, which the main thread's CPU time
// would miss.
BENCHMARK(BM_Backup)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Restore(benchmark::State& state) {
  // Fetched before the loop, so neither filling the source nor writing the file is timed.
  const std::string& file = BackupFile();
  for (auto _ : state) {
    state.PauseTiming();
    auto target = std::make_unique<Base>(0);
    state.ResumeTiming();
    core::BackupCommandQueue cmd(core::kBackupCommandCapacity);
    core::BackupStateQueue st(1);
    core::Restore(target->db(), 1, OutDir(), file, cmd, st, {});
    if (st.TryPop().value_or(-1) != core::kBackupDone) {
      state.SkipWithError("restore failed");
      return;
    }
    state.PauseTiming();
    // Destroyed explicitly while the clock is paused; left to the end of the scope, the teardown
    // would be timed.
    target.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Restore)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
