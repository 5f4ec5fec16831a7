// Integer map against std::unordered_map: ns per Get and per Put on a map of
// N keys (block offsets, as the caches use it), and the index-item cache's hit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "core/cache/cache.h"
#include "core/intintmap/intintmap.h"

namespace {

// Block offsets of a 4050-byte block size, in random order; lookups use
// another order than inserts, so no map gains from allocation order.
std::vector<int64_t> Keys(int64_t n, uint64_t seed = 1) {
  std::vector<int64_t> keys;
  for (int64_t i = 1; i <= n; ++i) keys.push_back(i * 4050);
  std::shuffle(keys.begin(), keys.end(), std::mt19937_64(seed));
  return keys;
}

void BM_IntIntMapGet(benchmark::State& state) {
  const auto keys = Keys(state.range(0));
  auto m = core::intintmap::Map::New(1000, 0.6);
  for (int64_t k : keys) m.Put(k, k);
  const auto probes = Keys(state.range(0), 2);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Get(probes[i]));
    if (++i == probes.size()) i = 0;
  }
}

void BM_UnorderedMapGet(benchmark::State& state) {
  const auto keys = Keys(state.range(0));
  std::unordered_map<int64_t, int64_t> m;
  for (int64_t k : keys) m[k] = k;
  const auto probes = Keys(state.range(0), 2);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.find(probes[i]));
    if (++i == probes.size()) i = 0;
  }
}

// Put of fresh keys into a map that grows; the map is rebuilt out of timing
// once it holds every key.
void BM_IntIntMapPut(benchmark::State& state) {
  const auto keys = Keys(state.range(0));
  auto m = core::intintmap::Map::New(1000, 0.6);
  size_t i = 0;
  for (auto _ : state) {
    m.Put(keys[i], 1);
    if (++i == keys.size()) {
      state.PauseTiming();
      m = core::intintmap::Map::New(1000, 0.6);
      i = 0;
      state.ResumeTiming();
    }
  }
}

void BM_UnorderedMapPut(benchmark::State& state) {
  const auto keys = Keys(state.range(0));
  std::unordered_map<int64_t, int64_t> m;
  size_t i = 0;
  for (auto _ : state) {
    m[keys[i]] = 1;
    if (++i == keys.size()) {
      state.PauseTiming();
      m = {};
      i = 0;
      state.ResumeTiming();
    }
  }
}

void BM_UniCacheGetHit(benchmark::State& state) {
  const auto keys = Keys(state.range(0));
  core::UniCacheT c(state.range(0), true);
  for (int64_t k : keys) c.Put(k, core::IndexItemT{1, k, -1, 0, 0});
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.Get(keys[i]));
    if (++i == keys.size()) i = 0;
  }
}

BENCHMARK(BM_IntIntMapGet)->Arg(1000)->Arg(100000);
BENCHMARK(BM_UnorderedMapGet)->Arg(1000)->Arg(100000);
BENCHMARK(BM_IntIntMapPut)->Arg(1000)->Arg(100000);
BENCHMARK(BM_UnorderedMapPut)->Arg(1000)->Arg(100000);
BENCHMARK(BM_UniCacheGetHit)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
