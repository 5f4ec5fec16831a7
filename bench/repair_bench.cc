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

#include "core/base_fs/fs.h"
#include "core/base_record/base.h"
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
    dir = "/tmp/repair_bench_XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    core::BaseSettingsT s;
    s.Name = "check";
    s.Path = dir;
    s.DataSize = kRowsPerBlock;
    s.FsType = "fs";
    s.DbSize = "8GB";
    base = std::make_unique<core::BaseT>(s);
    stem = core::BasePath(s.Path, s.Name);
    core::BaseInterface bi{core::BlockSize(kRowsPerBlock), s.Path, s.Name, s.FsType, 8LL << 30};
    auto fs = bi.OpenFile();
    if (!fs.ok()) Fail("storage", fs.error());
    if (auto err = (*fs)->WriteAt(base->GenerateInfoBlock(), 0)) Fail("info block", err);
    if (auto err = (*fs)->Close()) Fail("close", err);

    if (auto err = core::Sorvik::Open(*base, "bench")) Fail("open", err);
    auto db = base->Db();
    int64_t t = 1;
    for (int64_t id = 1; id <= series; ++id) {
      core::SeriesT x;
      x.Id = id;
      x.Name = "series " + std::to_string(id);
      x.Type = 6;
      if (auto err = db->Series().Add(x)) Fail("add series", err);
      std::lock_guard<std::mutex> l(db->GetBlockList().blockDBMutex());
      if (auto r = db->GetBlockList().AddNewBlockIndex(id, true); !r.ok()) {
        Fail("first block", r.error());
      }
    }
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
    if (auto err = r.fullScan()) Fail("full repair", err);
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

BENCHMARK_MAIN();
