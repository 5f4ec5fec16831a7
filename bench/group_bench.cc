// Adding 1,000 references to a tag group that holds 10,000, on a closed base
// of 11,000 series: each repetition is one AddTagRefs call, which opens the
// base once to check every series, closes it again, reads the group's
// references once and stores the new ones. The references it added are taken
// out again, untimed, before the next repetition. The one-reference case
// shows the call's fixed part (the base's open and close, the read of the
// group's references).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/bases/bases.h"
#include "core/types/series_ids.h"
#include "foundation/event/event_system.h"
#include "server/group/group.h"

namespace {

constexpr int64_t kHeld = 10'000;
constexpr int64_t kAdded = 1'000;
constexpr const char* kBase = "groups";

struct FixtureT {
  std::string dir = bench_support::TempDir("group_bench");
  event::EventSystemT bus;
  std::unique_ptr<cobaltine::CobaltineT> store = bench_support::OpenCatalogueStore(dir);
  std::unique_ptr<config::CfgT> cfg = bench_support::DataConfig(dir);
  std::unique_ptr<core::BasesT> bases;
  std::unique_ptr<server::group::GroupsT> groups;
  std::string gid;
};

std::vector<server::group::TagRefInfoT> Refs(int64_t first, int64_t count) {
  std::vector<server::group::TagRefInfoT> refs;
  refs.reserve(count);
  for (int64_t i = 0; i < count; ++i) {
    refs.push_back({"", "", std::to_string(core::EndReservedId + first + i)});
  }
  return refs;
}

FixtureT& Fixture() {
  static FixtureT* f = [] {
    auto* f = new FixtureT();
    core::BasesOptions bo;
    bo.bus = &f->bus;
    bo.main_path = f->dir + "/";
    f->bases = std::make_unique<core::BasesT>(f->store.get(), f->cfg.get(), std::move(bo));
    core::BaseSettingsT s;
    s.Name = kBase;
    s.FsType = "fs";
    s.DbSize = "1GB";
    if (auto err = f->bases->Add(s)) bench_support::Fail("add base", err);
    if (auto err = f->bases->Connect(kBase, -1, "bench")) bench_support::Fail("connect", err);
    auto db = (*f->bases->Get(kBase))->Db();
    for (int64_t i = 1; i <= kHeld + kAdded; ++i) {
      core::SeriesT series;
      series.Id = core::EndReservedId + i;
      series.Name = "series " + std::to_string(i);
      series.Type = 6;
      if (auto err = db->Series().Add(series)) bench_support::Fail("add series", err);
    }
    if (auto err = f->bases->Disconnect(kBase, -1)) bench_support::Fail("disconnect", err);

    f->groups = std::make_unique<server::group::GroupsT>(f->store.get(), f->bases.get());
    server::group::TagGroupT g;
    g.Name = "bench";
    auto added = f->groups->Add(kBase, g);
    if (!added.ok()) bench_support::Fail("add group", added.error());
    f->gid = added->Id;
    auto held = f->groups->AddTagRefs(kBase, f->gid, Refs(1, kHeld), "bench");
    if (!held.ok()) bench_support::Fail("held references", held.error());
    return f;
  }();
  return *f;
}

void BM_AddTagRefs(benchmark::State& state) {
  FixtureT& f = Fixture();
  const int64_t count = state.range(0);
  const std::vector<server::group::TagRefInfoT> refs = Refs(kHeld + 1, count);
  for (auto _ : state) {
    auto added = f.groups->AddTagRefs(kBase, f.gid, refs, "bench");
    state.PauseTiming();
    if (!added.ok()) bench_support::Fail("add references", added.error());
    if (static_cast<int64_t>(added->size()) != count) {
      state.SkipWithError("references skipped");
      break;
    }
    std::vector<std::string> ids;
    for (const auto& r : *added) ids.push_back(r.Id);
    if (auto err = f.groups->RemoveTagRefs(kBase, f.gid, ids)) {
      bench_support::Fail("remove references", err);
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AddTagRefs)->Arg(1)->Arg(kAdded)->Apply(bench_support::OneRunEach);

}  // namespace

BENCHMARK_MAIN();
