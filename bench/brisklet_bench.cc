// Stream buffer codecs on the hot paths: encoding a range reply and decoding
// a row batch. Reports ns per record and heap allocations per packet.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "brisklet/brisklet.h"
#include "foundation/util/big_endian.h"

namespace {
std::atomic<uint64_t> g_allocs{0};
}  // namespace

[[gnu::noinline]] void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](size_t n) { return operator new(n); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

struct Record {
  int64_t time;
  std::array<uint8_t, 8> value;
  std::array<uint8_t, 4> quality;
};

std::vector<Record> MakeRecords(int n) {
  std::vector<Record> recs(n);
  for (int i = 0; i < n; ++i) {
    recs[i].time = 1'700'000'000'000'000'000 + int64_t{i} * 1'000'000;
    util::PutU64(recs[i].value.data(), std::bit_cast<uint64_t>(i * 0.5));
    util::PutU32(recs[i].quality.data(), 0xC0);
  }
  return recs;
}

// Range reply: start and end pointer texts, the "more" flag, the count, then
// per record time, the 8-byte value slot and the 4 quality bytes. Second
// argument 1: the writer is made with the reply's size; 0: with the default
// step, relying on the pool to hand back a buffer that already fits.
void BM_EncodeRangeReply(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<Record> recs = MakeRecords(n);
  const std::string start_cp = "a1b2100000000000000010a0000000000000000a";
  const std::string end_cp = "c3d4100000000000000010a00000000000002710";
  const int64_t size =
      state.range(1) ? 4 + start_cp.size() + 4 + end_cp.size() + 1 + 8 + int64_t{n} * 20 : -1;
  uint64_t allocs = 0;
  for (auto _ : state) {
    const uint64_t before = g_allocs.load(std::memory_order_relaxed);
    brisklet::BriskletT w = brisklet::NewFlow(0, size);
    w.AddString(start_cp);
    w.AddString(end_cp);
    w.AddByte(0);
    w.AddInt(n);
    for (const Record& r : recs) {
      w.AddInt(r.time);
      w.AddBytes(r.value.data(), 8);
      w.AddBytes(r.quality.data(), 4);
    }
    auto pack = w.GetPack();
    benchmark::DoNotOptimize(pack->data());
    w.Free();
    allocs += g_allocs.load(std::memory_order_relaxed) - before;
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["allocs_per_packet"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["ns_per_record"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * n,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EncodeRangeReply)->Args({10'000, 1})->Args({10'000, 0});

// Row batch: client base id, then per row series id, value class, time, the
// value (8 bytes for class 0) and the 4 quality bytes.
std::vector<uint8_t> MakeBatch(int n) {
  brisklet::BriskletT w = brisklet::NewFlow(0, 8 + int64_t{n} * 29);
  w.AddInt(3);
  for (const Record& r : MakeRecords(n)) {
    w.AddInt(1000 + r.time % 17);
    w.AddByte(0);
    w.AddInt(r.time);
    w.AddBytes(r.value.data(), 8);
    w.AddBytes(r.quality.data(), 4);
  }
  auto pack = w.GetPack();
  return std::vector<uint8_t>(pack->begin() + brisklet::kHeaderSize, pack->end());
}

void BM_DecodeRowBatch(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<uint8_t> batch = MakeBatch(n);
  uint64_t allocs = 0;
  for (auto _ : state) {
    const uint64_t before = g_allocs.load(std::memory_order_relaxed);
    brisklet::BriskletT r = brisklet::NewReader(batch);
    uint64_t sum = static_cast<uint64_t>(r.GetInt().value_or(0));
    int rows = 0;
    while (r.Remaining() >= 25) {
      auto series = r.GetInt();
      auto cls = r.GetByte();
      auto time = r.GetInt();
      std::optional<std::span<const uint8_t>> value;
      if (cls == 0) {
        value = r.GetBytes(8);
      } else if (cls == 1) {
        if (auto len = r.GetInt32()) value = r.GetBytes(*len);
      } else {
        value = std::span<const uint8_t>();
      }
      auto quality = r.GetBytes(4);
      if (!series || !time || !value || !quality) break;
      sum += static_cast<uint64_t>(*series) ^ static_cast<uint64_t>(*time) ^ value->size() ^
             (*quality)[3];
      ++rows;
    }
    benchmark::DoNotOptimize(sum);
    if (rows != n) state.SkipWithError("batch not decoded whole");
    allocs += g_allocs.load(std::memory_order_relaxed) - before;
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["allocs_per_packet"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["ns_per_record"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * n,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeRowBatch)->Arg(1'000);

}  // namespace

BENCHMARK_MAIN();
