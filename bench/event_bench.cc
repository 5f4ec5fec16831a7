// Cost of Publish for the publisher, with one counting observer attached and
// the real clock, from one and from eight threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "foundation/event/event_system.h"

namespace {

std::atomic<int64_t> delivered{0};

event::EventSystemT& Bus() {
  static event::EventSystemT* bus = [] {
    auto* b = new event::EventSystemT(concurrency::Clock::Real());  // outlives the threads
    b->Attach([](const std::vector<event::EventT>& batch, bool) {
      delivered.fetch_add(static_cast<int64_t>(batch.size()), std::memory_order_relaxed);
    });
    return b;
  }();
  return *bus;
}

void BM_Publish(benchmark::State& state) {
  event::EventSystemT& bus = Bus();
  int64_t i = 0;
  for (auto _ : state) {
    bus.Publish(event::CustomEvent, cross_def::Value(i++), -1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Publish)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
