// The fast check of a base left by an unclean stop: its index file is older
// than its chains by a tail of blocks per series. Measured against the number
// of series (one block of tail each) and against the length of the tail
// (100 series). Each iteration puts the stale index back (not timed) and runs
// one CheckBase on the file kind.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/base_fs/fs.h"
#include "core/base_record/base.h"
#include "core/catalogue/map_series.h"
#include "core/engine/sorvik.h"
#include "core/repair/repair.h"
#include "core/series/series.h"
#include "core/types/block_layout.h"
#include "foundation/event/event_system.h"
#include "foundation/logger/logger.h"
#include "foundation/util/big_endian.h"

namespace {

constexpr int64_t kRowsPerBlock = 50;

[[noreturn]] void Fail(const char* what, const cust_error::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.Text().c_str());
  std::abort();
}

std::vector<char> ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::string& p, const std::vector<char>& b) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(b.data(), b.size());
}

// A closed base whose index was saved before the last `tail` blocks of each
// of `series` series were written, and whose marker is in place.
struct StaleBase {
  std::string dir;
  std::unique_ptr<core::BaseT> base;
  std::string stem;
  std::vector<char> stale_index;

  StaleBase(int64_t series, int64_t tail) {
    base = bench_support::OpenNewFileBase("repair_bench", "check", kRowsPerBlock);
    dir = base->Settings().Path;
    stem = core::BasePath(dir, base->Name());
    auto db = base->Db();
    int64_t t = 1;
    bench_support::AddLintSeries(*db, series);
    auto put = [&](int64_t blocks) {
      for (int64_t id = 1; id <= series; ++id) {
        for (int64_t i = 0; i < blocks * kRowsPerBlock; ++i) {
          auto r = db->Add(id, t + i, cross_def::Value(i), {1, 1, 1, 1});
          if (!r.ok()) Fail("add", r.error());
        }
      }
      t += blocks * kRowsPerBlock;
    };
    put(1);
    if (auto err = db->GetBlockList().mapIndex().Save()) Fail("save index", err);
    stale_index = ReadAll(stem + ".bmi");
    put(tail);
    if (auto err = db->Close()) Fail("close", err);
    base->ClearDb();
  }
  ~StaleBase() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void MakeStale() {
    WriteAll(stem + ".bmi", stale_index);
    std::ofstream(stem + ".lock").put('\n');
  }
};

// One base per shape, made once: building 10,000 series takes a while.
StaleBase& Base(int64_t series, int64_t tail) {
  static std::map<std::pair<int64_t, int64_t>, std::unique_ptr<StaleBase>> bases;
  auto& b = bases[{series, tail}];
  if (!b) b = std::make_unique<StaleBase>(series, tail);
  return *b;
}

void Check(benchmark::State& state, int64_t series, int64_t tail) {
  StaleBase& b = Base(series, tail);
  for (auto _ : state) {
    state.PauseTiming();
    b.MakeStale();
    state.ResumeTiming();
    if (auto err = core::CheckBase(*b.base)) Fail("check", err);
  }
  state.counters["series"] = static_cast<double>(series);
  state.counters["tail_blocks"] = static_cast<double>(tail);
}

void BM_FastCheckSeries(benchmark::State& state) { Check(state, state.range(0), 1); }
BENCHMARK(BM_FastCheckSeries)->Arg(100)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_FastCheckTail(benchmark::State& state) { Check(state, 100, state.range(0)); }
BENCHMARK(BM_FastCheckTail)->Arg(0)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

// ---- Full repair of a large base ----
// A closed file-kind base of REPAIR_BENCH_MB mebibytes (1024 unless set) of
// full row blocks of 200 rows, 64 series interleaved block by block, written
// straight into its data file with one header in 1,000 damaged (a wrong Max).
// Each iteration runs the full repair on it; the manual time is the block
// pass (from the start to the progress event of 50 %), so bytes/s is the
// block pass's read rate. Arg 0: the data file in the page cache; arg 1: its
// pages dropped first (posix_fadvise), so the pass reads the disk.
namespace {

constexpr int64_t kRepairRows = 200;
constexpr int64_t kRepairSeries = 64;

struct LargeBase {
  std::string dir;
  std::unique_ptr<core::BaseT> base;
  std::string stem;
  int64_t bytes = 0;

  explicit LargeBase(int64_t mib) {
    dir = "/tmp/repair_bench_full_XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    core::BaseSettingsT s;
    s.Name = "full";
    s.Path = dir;
    s.DataSize = kRepairRows;
    s.FsType = "fs";
    s.DbSize = "64GB";
    base = std::make_unique<core::BaseT>(s);
    stem = core::BasePath(s.Path, s.Name);
    const int64_t bs = core::BlockSize(kRepairRows);
    const int64_t blocks = mib * core::MB / bs;
    int fd = ::open((stem + ".db").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) std::abort();
    std::vector<uint8_t> info = base->GenerateInfoBlock();
    if (::pwrite(fd, info.data(), info.size(), 0) != static_cast<ssize_t>(info.size())) {
      std::abort();
    }
    constexpr int64_t kBatch = 1024;
    std::vector<uint8_t> buf(static_cast<size_t>(kBatch * bs));
    for (int64_t first = 1; first < blocks; first += kBatch) {
      const int64_t n = std::min(kBatch, blocks - first);
      for (int64_t i = 0; i < n; ++i) {
        const int64_t b = first + i;
        const int64_t k = (b - 1) / kRepairSeries;  // the block's place in its chain
        uint8_t* img = buf.data() + i * bs;
        core::BlockInfoT h;
        h.PreviewBlock = k == 0 ? core::kNoBlock : (b - kRepairSeries) * bs;
        h.NextBlock = b + kRepairSeries < blocks ? (b + kRepairSeries) * bs : core::kNoBlock;
        h.Min = k * kRepairRows;
        h.Max = b % 1000 == 0 ? 0 : h.Min + kRepairRows - 1;
        h.Offset = kRepairRows;
        h.Id = (b - 1) % kRepairSeries + 1;
        core::EncodeBlockInfo(h, {img, static_cast<size_t>(core::blockInfoSize)});
        for (int64_t r = 0; r < kRepairRows; ++r) {
          uint8_t* row = img + core::blockInfoSize + r * core::rowSize;
          util::PutU64(row, static_cast<uint64_t>(h.Min + r));
          util::PutU64(row + 8, static_cast<uint64_t>(r));
          util::PutU32(row + 16, 0);
        }
      }
      const size_t len = static_cast<size_t>(n * bs);
      if (::pwrite(fd, buf.data(), len, first * bs) != static_cast<ssize_t>(len)) std::abort();
    }
    ::fsync(fd);
    ::close(fd);
    bytes = blocks * bs;
  }
  ~LargeBase() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void DropCache() {
    int fd = ::open((stem + ".db").c_str(), O_RDONLY);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
};

int64_t MaxRssKb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_FullRepair(benchmark::State& state) {
  const char* env = std::getenv("REPAIR_BENCH_MB");
  const int64_t mib = env != nullptr && *env != '\0' ? std::atoll(env) : 1024;
  static std::unique_ptr<LargeBase> b;
  if (!b) b = std::make_unique<LargeBase>(mib);
  const int64_t rss_before = MaxRssKb();

  event::EventSystemT bus;
  using Clock = std::chrono::steady_clock;
  Clock::time_point half{};
  const int64_t key = bus.Attach([&](const std::vector<event::EventT>& batch, bool) {
    for (const event::EventT& e : batch) {
      const auto* p = std::get_if<cross_def::OutPacketT>(&e.Event);
      if (p == nullptr) continue;
      auto it = p->Param.find("state");
      if (it != p->Param.end() && it->second == cross_def::Value(int64_t{50})) half = Clock::now();
    }
  });
  core::RepairOptions ro;
  ro.bus = &bus;
  double total = 0;
  int64_t faults = 0;
  for (auto _ : state) {
    if (state.range(0) == 1) b->DropCache();
    core::Repair r(b->base.get(), b->base->Name(), b->stem, core::FullScan, ro);
    const Clock::time_point start = Clock::now();
    if (auto err = r.FullRepair()) Fail("full repair", err);
    const Clock::time_point end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(half - start).count());
    total += std::chrono::duration<double>(end - start).count();
    faults = r.errCount;
  }
  bus.Detach(key);
  state.SetBytesProcessed(state.iterations() * b->bytes);
  state.counters["base_MiB"] = static_cast<double>(b->bytes) / core::MB;
  state.counters["total_s"] = total / static_cast<double>(state.iterations());
  state.counters["faults"] = static_cast<double>(faults);
  state.counters["maxrss_MiB"] = static_cast<double>(MaxRssKb()) / 1024;
  state.counters["rss_rise_MiB"] = static_cast<double>(MaxRssKb() - rss_before) / 1024;
}
BENCHMARK(BM_FullRepair)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// ---- Open after an unclean stop ----
// A file-kind base of OPEN_BENCH_MB mebibytes (128 unless set) of rows
// written through the engine over 10,000 series, then left with its open
// marker as a crash leaves it. Arg 0, the fast path: the index the clean
// close wrote, complete, so the check walks the known chains only. Arg 1,
// the rebuild path: the same index without one series, whose blocks no chain
// reaches, so the check rebuilds the index from every block header. Each
// iteration is one Sorvik::Open with the check in place; bytes/s is the data
// file over the time of the open.
namespace {

constexpr int64_t kOpenRows = 200;
constexpr int64_t kOpenSeries = 10'000;

struct CrashedBase {
  std::string dir;
  std::unique_ptr<core::BaseT> base;
  std::string stem;
  int64_t bytes = 0;
  std::vector<char> full_index, missing_index, free_list;
  // Headers a rebuild rewrites (the write blocks it frees and the blocks
  // before them), put back before each iteration.
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> headers;

  explicit CrashedBase(int64_t mib) {
    base = bench_support::OpenNewFileBase("repair_bench_open", "crashed", kOpenRows);
    dir = base->Settings().Path;
    stem = core::BasePath(dir, base->Name());
    auto db = base->Db();
    bench_support::AddLintSeries(*db, kOpenSeries);
    const int64_t rows = mib * core::MB / core::BlockSize(kOpenRows) * kOpenRows / kOpenSeries;
    {
      core::Sorvik::RowsWriter w(*db);
      for (int64_t t = 1; t <= rows; ++t) {
        for (int64_t id = 1; id <= kOpenSeries; ++id) {
          if (auto err = w.Add(id, t, cross_def::Value(t), {1, 1, 1, 1})) Fail("add", err);
        }
      }
    }
    std::vector<int64_t> ends;
    for (const auto& e : db->GetBlockList().mapIndex().GetAll(false)) ends.push_back(e->E());
    if (auto err = db->Close()) Fail("close", err);
    base->ClearDb();

    bytes = static_cast<int64_t>(std::filesystem::file_size(stem + ".db"));
    full_index = ReadAll(stem + ".bmi");
    free_list = ReadAll(stem + ".dmi");
    {
      core::MapIndexBlockT idx;
      if (auto err = idx.Open(stem)) Fail("index", err);
      if (auto err = idx.Delete(kOpenSeries / 2)) Fail("index entry", err);
      if (auto err = idx.Save()) Fail("index save", err);
    }
    missing_index = ReadAll(stem + ".bmi");
    int fd = ::open((stem + ".db").c_str(), O_RDONLY);
    if (fd < 0) std::abort();
    auto keep = [&](int64_t at) {
      std::vector<uint8_t> h(core::blockInfoSize);
      if (::pread(fd, h.data(), h.size(), at) != static_cast<ssize_t>(h.size())) std::abort();
      headers.emplace_back(at, h);
      return core::DecodeBlockInfo(h);
    };
    for (int64_t at : ends) {
      const core::BlockInfoT h = keep(at);
      if (h.PreviewBlock != core::kNoBlock) keep(h.PreviewBlock);
    }
    ::close(fd);
  }
  ~CrashedBase() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void Crash(bool missing) {
    WriteAll(stem + ".bmi", missing ? missing_index : full_index);
    WriteAll(stem + ".dmi", free_list);
    // Only what the last open changed, and on disk before the clock runs:
    // the check's index save syncs the data file, which must not be made to
    // write these pages.
    int fd = ::open((stem + ".db").c_str(), O_RDWR);
    if (fd < 0) std::abort();
    std::vector<uint8_t> now(core::blockInfoSize);
    for (const auto& [at, h] : headers) {
      if (::pread(fd, now.data(), now.size(), at) != static_cast<ssize_t>(now.size())) std::abort();
      if (now == h) continue;
      if (::pwrite(fd, h.data(), h.size(), at) != static_cast<ssize_t>(h.size())) std::abort();
    }
    ::fdatasync(fd);
    ::close(fd);
    std::ofstream(stem + ".lock").put('\n');
  }
};

void BM_OpenAfterUncleanStop(benchmark::State& state) {
  const char* env = std::getenv("OPEN_BENCH_MB");
  const int64_t mib = env != nullptr && *env != '\0' ? std::atoll(env) : 128;
  static std::unique_ptr<CrashedBase> b;
  if (!b) b = std::make_unique<CrashedBase>(mib);
  const bool rebuild = state.range(0) == 1;
  core::SorvikOptions so;
  core::UseRepair(so, {});
  for (auto _ : state) {
    state.PauseTiming();
    b->Crash(rebuild);
    state.ResumeTiming();
    if (auto err = core::Sorvik::Open(*b->base, "bench", so)) Fail("open", err);
    state.PauseTiming();
    auto db = b->base->Db();
    if (db->Series().Len() != kOpenSeries || !db->GetBlockIndex(kOpenSeries / 2).second) {
      std::abort();
    }
    if (auto err = db->Close()) Fail("close", err);
    b->base->ClearDb();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * b->bytes);
  state.counters["base_MiB"] = static_cast<double>(b->bytes) / core::MB;
  state.counters["series"] = kOpenSeries;
}
BENCHMARK(BM_OpenAfterUncleanStop)
    ->Arg(0)
    ->Arg(1)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
