// Placing new blocks: taken from the free list, and appended at the end.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/free_list/block_placement.h"

namespace {

constexpr int64_t kRows = 200;
constexpr int64_t BS = kRows * 20 + 50;

std::string TempStem() {
  std::string dir = std::filesystem::temp_directory_path() / "free_list_bench_XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  return dir + "/b";
}

std::unique_ptr<core::FS> MemoryData(const std::string& name) {
  core::BaseInterface bi{BS, "/bench/free_list", name, "mem_fs", core::GB};
  auto fs = bi.OpenFile();
  if (!fs.ok()) std::abort();
  (void)(*fs)->WriteAt(std::vector<uint8_t>(BS), 0);
  return std::move(*fs);
}

// One take and one free per iteration: a 1-byte mark and a 13-byte item,
// both in place in the ".dmi" file.
void BM_PlaceFromFreeList(benchmark::State& state) {
  const std::string stem = TempStem();
  auto fs = MemoryData("from_list");
  core::DeleteBlockT free_list;
  if (free_list.Open(stem)) std::abort();
  for (int64_t i = 1; i <= 1000; ++i) (void)free_list.Put(i * BS);
  core::BlockPlacerT placer(
      {.fs = fs.get(), .free_list = &free_list, .block_size = BS, .max_size = core::GB});
  for (auto _ : state) {
    cust_error::Result<int64_t> at = placer.NextBlockForWrite(7);
    benchmark::DoNotOptimize(at);
    (void)free_list.Put(*at);
  }
  (void)free_list.Close();
  std::filesystem::remove_all(std::filesystem::path(stem).parent_path());
}
BENCHMARK(BM_PlaceFromFreeList);

// Place and write a new block at the end of an in-memory data space.
void BM_WriteNewBlockAtEnd(benchmark::State& state) {
  const std::string stem = TempStem();
  auto fs = MemoryData("at_end");
  core::DeleteBlockT free_list;
  if (free_list.Open(stem)) std::abort();
  core::BlockPlacerT placer(
      {.fs = fs.get(), .free_list = &free_list, .block_size = BS, .max_size = core::GB});
  auto b = core::RowBlockT::NewWriteBlock(7, kRows);
  b->Offset = kRows;
  int64_t n = 0;
  for (auto _ : state) {
    b->BlockOffset = 0;
    core::WrittenBlockT w = placer.WriteNewBlock(*b);
    benchmark::DoNotOptimize(w);
    if (++n % 10000 == 0) (void)fs->Truncate(BS);  // stay within the maximum
  }
  (void)free_list.Close();
  (void)fs->Remove();
  std::filesystem::remove_all(std::filesystem::path(stem).parent_path());
}
BENCHMARK(BM_WriteNewBlockAtEnd);

}  // namespace

BENCHMARK_MAIN();
