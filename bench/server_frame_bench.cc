// The server's start-up and its orderly stop, in-process:
// - start-up with 100 bases of 1,000 series each in the catalogue, none
//   opened: the store opened, the users loaded, the catalogue loaded;
// - the stop with 10 open bases whose write blocks are dirty (Dispose after
//   one row in each of 100 series per base).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "bench_support.h"
#include "cobaltine/cobaltine.h"
#include "core/bases/bases.h"
#include "core/catalogue/map_series.h"
#include "core/engine/sorvik.h"
#include "core/series/series.h"
#include "core/types/series_ids.h"
#include "foundation/config/config.h"
#include "foundation/event/event_system.h"
#include "server/registry/project.h"
#include "server/registry/users.h"

namespace {

using bench_support::Fail;

// Scratch directory with the bus and configuration that a BasesT is built on. Both benchmarks keep
// one Site in a static pointer, so bases written once on disk serve every later iteration.
struct Site {
  std::string dir;
  event::EventSystemT bus;
  std::unique_ptr<config::CfgT> cfg;

  explicit Site(const char* stem) : dir(bench_support::TempDir(stem)) {
    ::setenv("VELTO_ADMIN_PASSWORD", "bench-password", 1);
    auto c = config::DecodeOptions("{}");
    if (!c.ok()) Fail("config", c.error());
    cfg = std::move(*c);
    // Data files go below the scratch directory, so the destructor's remove_all covers them too.
    cfg->SetDbPath(dir + "/data/");
  }
  ~Site() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::string StorePath() const { return dir + "/cfg/main.cfg"; }
  core::BasesOptions Options() {
    core::BasesOptions o;
    // A plain pointer into this Site: it has to outlive each BasesT built from these options.
    o.bus = &bus;
    o.main_path = dir + "/";
    return o;
  }
  server::LoginsOptionsT UsersOptions() const {
    server::LoginsOptionsT o;
    o.data_root = dir + "/";
    return o;
  }

  // Bases named prefix0.. with `series` series each, every series with its
  // first block, all closed again.
  void AddBases(core::BasesT& bases, const std::string& prefix, int count, int64_t series) {
    for (int i = 0; i < count; ++i) {
      core::BaseSettingsT s;
      s.Name = prefix + std::to_string(i);
      s.FsType = "fs_mp";
      s.DbSize = "1GB";
      if (auto err = bases.Add(s)) Fail("add", err);
      // Series can only be added through the engine of a connected base. The Disconnect at the end
      // of the round closes it again, so bases are filled one at a time.
      if (auto err = bases.Connect(s.Name, -1, "bench")) Fail("connect", err);
      auto db = (*bases.Get(s.Name))->Db();
      for (int64_t k = 1; k <= series; ++k) {
        core::SeriesT rec;
        // Ids start just above the reserved range: k = 1 gives EndReservedId + 1. The stop
        // benchmark computes the same ids to find these series again.
        rec.Id = core::EndReservedId + k;
        rec.Name = "series " + std::to_string(k);
        rec.Type = 6;
        if (auto err = db->Series().Add(rec)) Fail("add series", err);
        if (auto err = db->AddFirstBlock(rec.Id)) Fail("first block", err);
      }
      if (auto err = bases.Disconnect(s.Name, -1)) Fail("disconnect", err);
    }
  }
};

void BM_StartUpWith100BasesOf1000Series(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count. The
  // static initializer makes the 100,000 series on the first call only.
  static Site* site = [] {
    auto* s = new Site("server_frame_bench_start");
    server::ProjectT prj;
    if (auto err = prj.OpenWithKey(s->StorePath(), std::string(server::kDefaultUdlKey))) {
      Fail("store", err);
    }
    server::LoginsT users(prj.DB(), s->UsersOptions());
    if (auto err = users.Load()) Fail("users", err);
    // Declared after prj, so it is destroyed before the store it points to. When the lambda
    // returns, only the files remain for the timed loop to load.
    core::BasesT bases(prj.DB(), s->cfg.get(), s->Options());
    s->AddBases(bases, "b", 100, 1000);
    return s;
  }();
  // Nothing is paused here, so an iteration also includes the destructors of bases, users and prj,
  // in that order.
  for (auto _ : state) {
    server::ProjectT prj;
    if (auto err = prj.OpenWithKey(site->StorePath(), std::string(server::kDefaultUdlKey))) {
      Fail("store", err);
    }
    server::LoginsT users(prj.DB(), site->UsersOptions());
    if (auto err = users.Load()) Fail("users", err);
    core::BasesT bases(prj.DB(), site->cfg.get(), site->Options());
    if (auto err = bases.Init()) Fail("catalogue", err);
    // Must equal the count given to AddBases; otherwise a partly loaded catalogue would pass as a
    // faster start.
    if (bases.GetList().size() != 100) Fail("catalogue", cust_error::Error::Plain("bases missing"));
  }
  state.counters["bases"] = 100;
  state.counters["series_per_base"] = 1000;
}
BENCHMARK(BM_StartUpWith100BasesOf1000Series)->Unit(benchmark::kMillisecond);

void BM_StopWith10OpenDirtyBases(benchmark::State& state) {
  constexpr int kBases = 10;
  constexpr int64_t kSeries = 100;
  // Assigned inside the initializer of site, so it has to be declared first. This store stays open
  // across all iterations; only the BasesT is made anew.
  static server::ProjectT* prj = nullptr;
  static Site* site = [] {
    auto* s = new Site("server_frame_bench_stop");
    prj = new server::ProjectT;
    if (auto err = prj->OpenWithKey(s->StorePath(), std::string(server::kDefaultUdlKey))) {
      Fail("store", err);
    }
    core::BasesT bases(prj->DB(), s->cfg.get(), s->Options());
    s->AddBases(bases, "s", kBases, kSeries);
    return s;
  }();
  // Static, so it keeps growing across repeated calls, just as the bases on disk keep their rows.
  // Starting again from 0 would write times that the series already hold.
  static int64_t t = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto bases = std::make_unique<core::BasesT>(prj->DB(), site->cfg.get(), site->Options());
    if (auto err = bases->Init()) Fail("catalogue", err);
    ++t;
    for (int i = 0; i < kBases; ++i) {
      const std::string name = "s" + std::to_string(i);
      if (auto err = bases->Connect(name, -1, "bench")) Fail("connect", err);
      auto db = (*bases->Get(name))->Db();
      for (int64_t k = 1; k <= kSeries; ++k) {
        // One row per series: the third iteration writes t = 3 to 10 x 100 = 1,000 series, each of
        // which then has something unsaved when Dispose runs.
        auto r = db->Add(core::EndReservedId + k, t, cross_def::Value(int32_t(t)), {0, 0, 0, 0});
        if (!r.ok()) Fail("row", r.error());
      }
    }
    state.ResumeTiming();
    if (auto err = bases->Dispose()) Fail("dispose", err);
    // Only Dispose is measured; freeing the object is kept out. The timer has to run again before
    // the loop asks for its next iteration, hence the last ResumeTiming.
    state.PauseTiming();
    bases.reset();
    state.ResumeTiming();
  }
  state.counters["open_bases"] = kBases;
  state.counters["dirty_series_per_base"] = kSeries;
}
BENCHMARK(BM_StopWith10OpenDirtyBases)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
