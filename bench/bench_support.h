// Set-up shared by the engine benchmarks: scratch folders, the process
// configuration and fresh bases.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/base_fs/fs.h"
#include "core/base_record/base.h"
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

}  // namespace bench_support
