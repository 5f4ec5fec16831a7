// Document store: a whole-collection select served from the caches (ns per
// document), a sealed write with its fsyncs (us per document), and 1,000 new
// documents put into a collection of 10,000 one insert at a time or as one
// batch (ms per 1,000).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cobaltine/cobaltine.h"
#include "cobaltine/encoders/json.h"
#include "cobaltine/encoders/msgpack.h"

namespace {

using cobaltine::CobaltineT;
using cross_def::Map;
using cross_def::Value;

// Times reads and writes of the document store, working in scratch folders. Options() gives
// collections JSON documents keyed by "id", except "udl", which is encrypted MessagePack keyed by
// "hash". The select and sealed-write benchmarks open a new store on each call and fill it before
// the timed loop. The insert benchmark instead shares one store between its two modes and all
// repetitions, drawing unused ids from a running counter.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/cobaltine_bench.XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

cobaltine::OptionsT Options() {
  cobaltine::OptionsT o;
  o.Opt.PK = "id";
  o.Opt.Encoder = &cobaltine::Json;
  o.Opt.Ident = true;
  cobaltine::OptionsInstT udl;
  udl.PK = "hash";
  udl.Encoder = &cobaltine::Msg;
  udl.Encryption = true;
  udl.SecureKey = "0123456789abcdef0123456789abcdef";
  o.Direct["udl"] = udl;
  return o;
}

// Builds a document that depends only on i: 7 gives id "7", name "base7" and path
// "/data/bases/base7".
Map Document(int i) {
  return Map{{"id", Value(std::to_string(i))},
             {"name", Value("base" + std::to_string(i))},
             {"path", Value("/data/bases/base" + std::to_string(i))},
             {"db_size", Value(int64_t{500} << 30)},
             {"looping", Value(Map{{"type", Value(int64_t{1})}, {"lt", Value("30d")}})}};
}

void BM_SelectCached(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // Declared before db, so the store is destroyed before its folder is removed.
  Scratch dir;
  auto db = CobaltineT::Open(dir.path() + "/cfg/main.cfg", Options());
  for (int i = 0; i < n; ++i) {
    if (auto err = (*db)->NewInsert().To("bases").Insert(Document(i))) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
  }
  // An untimed first select, so that the loop measures repeated reads only.
  if (!(*db)->NewSelect().From("bases").Select().ok()) state.SkipWithError("warm-up failed");
  for (auto _ : state) {
    auto recs = (*db)->NewSelect().From("bases").Select();
    benchmark::DoNotOptimize(recs);
  }
  // The rate is n times the iterations over the elapsed time, and kInvert turns it into time per
  // document: 1,000 documents in 1 ms show as 1 us.
  state.counters["per_doc"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}
BENCHMARK(BM_SelectCached)->Arg(10)->Arg(1000)->Arg(5000);

void BM_SealedWrite(benchmark::State& state) {
  Scratch dir;
  auto db = CobaltineT::Open(dir.path() + "/cfg/main.cfg", Options());
  Map user{{"hash", Value("c0ffee")},
           {"login", Value("operator")},
           {"id", Value(int32_t{7})},
           {"rights", Value(Map{{"read", Value(true)}, {"write", Value(false)}})}};
  if (auto err = (*db)->NewInsert().To("udl").Insert(user)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  // Folder and options are looked up once here, which keeps both lookups out of the timed write.
  const std::string folder = *(*db)->CollectionFolder("udl");
  const cobaltine::OptionsInstT options = (*db)->Options().CalcOption("udl");
  auto doc = std::make_shared<const Map>(user);
  for (auto _ : state) {
    // Each iteration writes the same document under the same key, so the loop adds no new keys.
    if (auto err = (*db)->PutDocument("c0ffee", folder, doc, options)) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealedWrite)->Unit(benchmark::kMicrosecond);

// 1,000 documents with keys not used before, as one batch or one by one.
void BM_InsertThousand(benchmark::State& state) {
  constexpr int kHeld = 10'000;
  constexpr int kAdded = 1'000;
  const bool batched = state.range(0) != 0;
  static Scratch* dir = new Scratch();
  static auto db = CobaltineT::Open(dir->path() + "/cfg/main.cfg", Options());
  // Runs once, on the first call: it stores ids 0 to 9999 and returns 10000, the first unused id.
  // There is no benchmark state inside the lambda, so a failure ends the process.
  static int next = [] {
    std::vector<cross_def::MapPtr> held;
    for (int i = 0; i < kHeld; ++i) held.push_back(std::make_shared<const Map>(Document(i)));
    if (auto err = (*db)->NewInsert().To("refs").InsertAll(held)) {
      std::fprintf(stderr, "held documents: %s\n", err.Text().c_str());
      std::exit(1);
    }
    return kHeld;
  }();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<cross_def::MapPtr> docs;
    // next is never reset, so keys stay fresh across repetitions and modes: the first run takes
    // 10000 to 10999, the second starts at 11000.
    for (int i = 0; i < kAdded; ++i) docs.push_back(std::make_shared<const Map>(Document(next++)));
    state.ResumeTiming();
    cust_error::Error err;
    if (batched) {
      err = (*db)->NewInsert().To("refs").InsertAll(docs);
    } else {
      for (const cross_def::MapPtr& d : docs) {
        // Stops at the first failure and leaves it in err for the check below.
        if ((err = (*db)->NewInsert().To("refs").Insert(d))) break;
      }
    }
    if (err) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
  }
}
// One iteration per repetition fixes the growth at 1,000 documents a run. Real time also counts
// waiting for the disk, which CPU time would miss.
BENCHMARK(BM_InsertThousand)
    ->ArgName("batched")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
