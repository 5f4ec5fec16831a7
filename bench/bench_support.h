// Set-up shared by the engine benchmarks: scratch folders, the process
// configuration and fresh bases.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cobaltine/cobaltine.h"
#include "cobaltine/encoders/json.h"
#include "core/base_fs/fs.h"
#include "core/base_record/base.h"
#include "core/block_cache/block_journal.h"
#include "core/catalogue/map_series.h"
#include "core/engine/sorvik.h"
#include "core/series/series.h"
#include "foundation/config/config.h"
#include "foundation/cust_error/error.h"

namespace bench_support {

inline std::string TempDir(const char* stem) {
  std::string pattern = std::string("/tmp/") + stem + "_XXXXXX";
  return ::mkdtemp(pattern.data()) != nullptr ? pattern : "/tmp";
}

[[noreturn]] inline void Fail(const char* what, const cust_error::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.Text().c_str());
  std::abort();
}

// Loads `json` as the process configuration, the way the server reads its
// own at start-up (block cache size, web time-out). The first call wins.
inline void EnsureConfig(const char* stem, const char* json) {
  static const bool done = [&] {
    const std::string file = TempDir(stem) + "/config.db.json";
    std::ofstream(file) << json;
    auto cfg = config::NewOptions(file);
    if (!cfg.ok()) std::fprintf(stderr, "config: %s\n", cfg.error().Text().c_str());
    return true;
  }();
  (void)done;
}

// Gives a new base's data space its info block.
inline void WriteInfoBlock(const core::BaseT& base, const core::BaseInterface& bi) {
  auto fs = bi.OpenFile();
  if (!fs.ok()) Fail("data file", fs.error());
  std::vector<uint8_t> info = base.GenerateInfoBlock();
  if (auto err = (*fs)->WriteAt(info, 0)) Fail("info block", err);
  if (auto err = (*fs)->Close()) Fail("data file", err);
}

// A series made the way a client command makes it: the catalogue record,
// then the first block.
inline void AddSeries(core::Sorvik& db, int64_t id, const std::string& name, int64_t type) {
  core::SeriesT series;
  series.Id = id;
  series.Name = name;
  series.Type = type;
  if (auto err = db.Series().Add(series)) Fail("add series", err);
  if (auto err = db.AddFirstBlock(id)) Fail("first block", err);
}

// Series 1 to n of 64-bit integers ("series <id>").
inline void AddLintSeries(core::Sorvik& db, int64_t n) {
  for (int64_t id = 1; id <= n; ++id) AddSeries(db, id, "series " + std::to_string(id), 6);
}

// A new file-kind base in a scratch folder, its info block written, open.
inline std::unique_ptr<core::BaseT> OpenNewFileBase(const char* stem, const std::string& name,
                                                    int64_t rows_per_block) {
  core::BaseSettingsT s;
  s.Name = name;
  s.Path = TempDir(stem);
  s.DataSize = rows_per_block;
  s.FsType = "fs";
  s.DbSize = "64GB";
  auto base = std::make_unique<core::BaseT>(s);
  WriteInfoBlock(*base, core::BaseInterface{core::BlockSize(rows_per_block), s.Path, s.Name,
                                            s.FsType, 64 * core::GB});
  if (auto err = core::Sorvik::Open(*base, "bench")) Fail("open", err);
  return base;
}

// The catalogue's store under `dir`: JSON documents keyed by "id", the
// bases keyed by their name.
inline std::unique_ptr<cobaltine::CobaltineT> OpenCatalogueStore(const std::string& dir) {
  cobaltine::OptionsT o;
  o.Opt.PK = "id";
  o.Opt.Encoder = &cobaltine::Json;
  o.Direct["bases"].PK = "name";
  auto db = cobaltine::CobaltineT::Open(dir + "/cfg/main.cfg", std::move(o));
  if (!db.ok()) Fail("store", db.error());
  return std::move(*db);
}

// The default configuration with the data of the bases under `dir`/data/.
inline std::unique_ptr<config::CfgT> DataConfig(const std::string& dir) {
  auto c = config::DecodeOptions("{}");
  if (!c.ok()) Fail("config", c.error());
  (void)(*c)->SetDbPath(dir + "/data/");
  return std::move(*c);
}

// A new base of settings `s` (Path, DataSize and FsType set) with a data space
// of `max_bytes`, opened; its engine instance is held by the base.
inline core::Sorvik* OpenNewBase(const core::BaseSettingsT& s, int64_t max_bytes,
                                 std::unique_ptr<core::BaseT>* base, core::BaseInterface* bi) {
  *base = std::make_unique<core::BaseT>(s);
  *bi = core::BaseInterface{core::BlockSize((*base)->RowsPerBlock()), s.Path, s.Name, s.FsType,
                            max_bytes};
  WriteInfoBlock(**base, *bi);
  if (auto err = core::Sorvik::Open(**base, "bench", {})) Fail("open", err);
  return (*base)->Db().get();
}

// Closes the base's engine instance, then removes its data file and `dir`.
inline void DropBase(core::BaseT& base, const core::BaseInterface& bi, const std::string& dir) {
  if (auto d = base.Db()) {
    (void)d->Close();
    base.ClearDb();
  }
  for (const core::BaseInterface& space : {bi, core::JournalInterface(bi)}) {
    if (auto fs = space.OpenFile(); fs.ok()) (void)(*fs)->Remove();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Items and a rows-per-second counter for benchmarks whose every iteration
// handles `rows` rows.
inline void RowsPerSecond(benchmark::State& state, int64_t rows) {
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
}

// For runs too long to repeat within one measurement: one iteration per
// repetition, the aggregates of five, in wall-clock milliseconds.
inline void OneRunEach(benchmark::internal::Benchmark* b) {
  b->Iterations(1)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace bench_support
