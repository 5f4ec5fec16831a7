// Blocks per second through the block cache of a base with 200-row blocks:
// whole-block writes, warm fetches (every block cached) and cold fetches
// (a working set ten times the cache, so each fetch reads header and rows and
// evicts), on the memory kind and on one data file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/base_fs/fs.h"
#include "core/block_cache/block_store.h"
#include "core/block_cache/cache.h"

namespace {

constexpr int64_t kRows = 200;

struct Base {
  std::string dir;
  std::unique_ptr<core::FS> fs;
  std::unique_ptr<core::CacheT> cache;
  std::unique_ptr<core::BlockStoreT> store;

  Base(bool file, int64_t blocks) {
    static int serial = 0;
    std::string pattern = "/tmp/block_cache_bench_XXXXXX";
    dir = ::mkdtemp(pattern.data()) != nullptr ? pattern : "/tmp";
    core::BaseInterface bi{core::BlockSize(kRows), dir, "b" + std::to_string(serial++),
                           file ? "fs" : "mem_fs", 4 * core::GB};
    auto opened = bi.OpenFile();
    fs = std::move(*opened);
    cache = std::make_unique<core::CacheT>(0, fs.get(), kRows);
    store = std::make_unique<core::BlockStoreT>(fs.get(), cache.get(), kRows);
    auto b = core::RowBlockT::NewWriteBlock(1, kRows);
    b->Offset = kRows;
    for (int64_t n = 1; n <= blocks; ++n) {
      b->BlockOffset = n * core::BlockSize(kRows);
      b->NextBlock = b->BlockOffset + core::BlockSize(kRows);
      for (int64_t i = 0; i < kRows; ++i) b->Rows[i].Time = n * kRows + i;
      b->Min = b->Rows[0].Time;
      (void)store->WriteBlock(*b);
    }
  }
  ~Base() {
    (void)cache->Flush();
    (void)fs->Remove();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_BlockWrite(benchmark::State& state) {
  Base base(state.range(0) == 1, 0);
  auto b = core::RowBlockT::NewWriteBlock(1, kRows);
  b->Offset = kRows;
  int64_t n = 1;
  for (auto _ : state) {
    b->BlockOffset = n * core::BlockSize(kRows);
    if (base.store->WriteBlock(*b)) state.SkipWithError("write");
    if (++n > 1000) n = 1;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BlockRead(benchmark::State& state, int64_t working_set) {
  Base base(state.range(0) == 1, working_set);
  int64_t n = 1;
  for (auto _ : state) {
    auto b = base.store->GetBlockFullData(n * core::BlockSize(kRows), nullptr);
    if (!b.ok()) state.SkipWithError("read");
    benchmark::DoNotOptimize(b);
    if (++n > working_set) n = 1;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BlockReadWarm(benchmark::State& state) { BM_BlockRead(state, 100); }
void BM_BlockReadCold(benchmark::State& state) { BM_BlockRead(state, 1000); }

// Argument: 0 memory kind, 1 data file.
BENCHMARK(BM_BlockWrite)->Arg(0)->Arg(1);
BENCHMARK(BM_BlockReadWarm)->Arg(0)->Arg(1);
BENCHMARK(BM_BlockReadCold)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
