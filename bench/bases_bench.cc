// Connecting a closed base of 10,000 series through the catalogue and
// releasing it again: each iteration is one Connect (which opens the base)
// and one Disconnect (which closes it), on the part-file kind and on the
// memory kind.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "cobaltine/cobaltine.h"
#include "cobaltine/encoders/json.h"
#include "core/bases/bases.h"
#include "core/catalogue/map_series.h"
#include "core/engine/sorvik.h"
#include "core/series/series.h"
#include "core/types/series_ids.h"
#include "foundation/config/config.h"
#include "foundation/event/event_system.h"

namespace {

// Times opening and closing one large base through the catalogue. The fixture sets up a scratch
// folder with a document store, a default configuration and one base filled with the series, which
// it leaves closed. The benchmark function builds a fixture for each storage kind on first use and
// keeps it in a static, so the fill stays outside the timed loop and is not repeated when the
// library calls the function again. A failed connect or disconnect aborts the run.
constexpr int64_t kSeries = 10'000;

[[noreturn]] void Fail(const char* what, const cust_error::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.Text().c_str());
  std::abort();
}

struct Catalogue {
  std::string dir;
  event::EventSystemT bus;
  std::unique_ptr<cobaltine::CobaltineT> store;
  std::unique_ptr<config::CfgT> cfg;
  // Built on raw pointers to bus, store and cfg, so it is declared after them and goes first on
  // destruction.
  std::unique_ptr<core::BasesT> bases;

  explicit Catalogue(const std::string& kind) {
    dir = "/tmp/bases_bench_XXXXXX";
    // mkdtemp replaces the X's in place, so dir holds the real folder name from here on.
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    cobaltine::OptionsT o;
    o.Opt.PK = "id";
    o.Opt.Encoder = &cobaltine::Json;
    o.Direct["bases"].PK = "name";
    auto db = cobaltine::CobaltineT::Open(dir + "/cfg/main.cfg", std::move(o));
    if (!db.ok()) Fail("store", db.error());
    store = std::move(*db);
    auto c = config::DecodeOptions("{}");
    if (!c.ok()) Fail("config", c.error());
    cfg = std::move(*c);
    cfg->SetDbPath(dir + "/data/");
    core::BasesOptions bo;
    bo.bus = &bus;
    bo.main_path = dir + "/";
    bases = std::make_unique<core::BasesT>(store.get(), cfg.get(), std::move(bo));

    core::BaseSettingsT s;
    s.Name = "bench_" + kind;
    s.FsType = kind;
    s.DbSize = "8GB";
    if (auto err = bases->Add(s)) Fail("add", err);
    if (auto err = bases->Connect(s.Name, -1, "bench")) Fail("connect", err);
    auto db_ = (*bases->Get(s.Name))->Db();
    for (int64_t i = 1; i <= kSeries; ++i) {
      core::SeriesT series;
      series.Id = core::EndReservedId + i;
      series.Name = "series " + std::to_string(i);
      series.Type = 6;
      if (auto err = db_->Series().Add(series)) Fail("add series", err);
      if (auto err = db_->AddFirstBlock(series.Id)) Fail("first block", err);
    }
    // Leaves the base closed, so the first timed Connect has to open it.
    if (auto err = bases->Disconnect(s.Name, -1)) Fail("disconnect", err);
  }
  ~Catalogue() {
    bases->Dispose();
    bases.reset();
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_ConnectDisconnectOf10kSeries(benchmark::State& state, const char* kind) {
  static std::unique_ptr<Catalogue> mem, file;
  // Any kind other than "mem_fs" lands in the file slot, so a third kind needs a static of its
  // own.
  std::unique_ptr<Catalogue>& c = std::string(kind) == "mem_fs" ? mem : file;
  if (!c) c = std::make_unique<Catalogue>(kind);
  const std::string name = std::string("bench_") + kind;
  for (auto _ : state) {
    if (auto err = c->bases->Connect(name, -1, "bench")) Fail("connect", err);
    if (auto err = c->bases->Disconnect(name, -1)) Fail("disconnect", err);
  }
  state.counters["series"] = kSeries;
}

BENCHMARK_CAPTURE(BM_ConnectDisconnectOf10kSeries, part_files, "fs_mp")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConnectDisconnectOf10kSeries, memory, "mem_fs")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
