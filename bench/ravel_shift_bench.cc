// Slot conversion and decode costs per value.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "ravel_shift/convert.h"
#include "ravel_shift/interface_to_type.h"
#include "ravel_shift/type_codes.h"

namespace {

using cross_def::Array8;
using cross_def::Value;
using ravel_shift::ConvertT;

// A power of two, so the wrap `% kValues` in the timed loops can compile to a bit mask instead of
// a division.
constexpr size_t kValues = 1024;  // cycled so the compiler cannot fold the input
const ConvertT kConv{ravel_shift::kBigEndian};

// `T` fixes the type each Value is built from, so callers name it explicitly; a lambda without
// captures then converts to the function pointer.
template <class T>
std::vector<Value> Inputs(T (*make)(size_t)) {
  std::vector<Value> out;
  out.reserve(kValues);
  for (size_t i = 0; i < kValues; ++i) out.emplace_back(make(i));
  return out;
}

// `values` must hold at least kValues elements, because the index wraps there and not at the
// vector's size.
void ToSlot(benchmark::State& state, const std::vector<Value>& values) {
  Array8 slot{};
  size_t i = 0;
  for (auto _ : state) {
    // Both the result and the slot are kept alive; otherwise the optimizer could drop the
    // conversion or its writes.
    benchmark::DoNotOptimize(kConv.ValToBinaryAs(values[i], slot));
    benchmark::DoNotOptimize(slot);
    i = (i + 1) % kValues;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ValToBinaryAsInt(benchmark::State& state) {
  static const auto values =
      Inputs<int32_t>([](size_t i) { return static_cast<int32_t>(i * 7919); });
  ToSlot(state, values);
}
BENCHMARK(BM_ValToBinaryAsInt);

void BM_ValToBinaryAsDouble(benchmark::State& state) {
  static const auto values = Inputs<double>([](size_t i) { return static_cast<double>(i) * 0.37; });
  ToSlot(state, values);
}
BENCHMARK(BM_ValToBinaryAsDouble);

void BM_ValToBinaryAsBool(benchmark::State& state) {
  static const auto values = Inputs<bool>([](size_t i) { return (i & 1) != 0; });
  ToSlot(state, values);
}
BENCHMARK(BM_ValToBinaryAsBool);

// The inputs run from -300 (i = 0) through 0 (i = 240) to 978.75 (i = 1023), so both codes get
// negative and fractional doubles.
void InterfaceToTypeOfDouble(benchmark::State& state, int code) {
  static const auto values =
      Inputs<double>([](size_t i) { return static_cast<double>(i) * 1.25 - 300; });
  size_t i = 0;
  for (auto _ : state) {
    auto r = ravel_shift::InterfaceToType(code, values[i]);
    benchmark::DoNotOptimize(r);
    i = (i + 1) % kValues;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_InterfaceToTypeDINT(benchmark::State& state) {
  InterfaceToTypeOfDouble(state, ravel_shift::DINT);
}
BENCHMARK(BM_InterfaceToTypeDINT);

void BM_InterfaceToTypeLREAL(benchmark::State& state) {
  InterfaceToTypeOfDouble(state, ravel_shift::LREAL);
}
BENCHMARK(BM_InterfaceToTypeLREAL);

// Every slot is filled from a double whatever `code` is, so all the decoders read the same input
// and their results matter only as work to time.
void Decode(benchmark::State& state, int code) {
  std::vector<Array8> slots(kValues);
  for (size_t i = 0; i < kValues; ++i) {
    (void)kConv.ValToBinaryAs(static_cast<double>(i) * 0.37, slots[i]);
  }
  // Fetched once before the loop, which keeps the converter lookup out of the per-value figure.
  const auto decode = kConv.GetConverter(code);
  size_t i = 0;
  for (auto _ : state) {
    Value v = decode(slots[i]);
    benchmark::DoNotOptimize(v);
    i = (i + 1) % kValues;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DecodeLREAL(benchmark::State& state) { Decode(state, ravel_shift::LREAL); }
BENCHMARK(BM_DecodeLREAL);

void BM_DecodeREAL(benchmark::State& state) { Decode(state, ravel_shift::REAL); }
BENCHMARK(BM_DecodeREAL);

void BM_DecodeDINT(benchmark::State& state) { Decode(state, ravel_shift::DINT); }
BENCHMARK(BM_DecodeDINT);

void BM_DecodeBOOL(benchmark::State& state) { Decode(state, ravel_shift::BOOL); }
BENCHMARK(BM_DecodeBOOL);

}  // namespace

BENCHMARK_MAIN();
