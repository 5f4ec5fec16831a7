// Kill points of a base of the file kind: every change its storage spaces
// (the data file and the block journal) take, recorded in the order they
// arrive, and the folder as a kill at any change, or inside one, leaves it.
// A kill keeps every change before the cut one and a prefix of that one, as
// a buffered write stopped by a fatal signal does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base_fs/crash_fs.h"
#include "core/base_fs/wrapped_fs.h"
#include "core/engine/engine_fixture_for_test.h"
#include "core/engine/sorvik.h"
#include "core/repair/repair.h"
#include "core/repair/repair_fixture_for_test.h"
#include "core/types/block_layout.h"
#include "foundation/concurrency/manual_clock.h"
#include "foundation/event/event_system.h"

namespace core::testing {

// A change of one file of the base as the engine made it.
struct Change {
  enum Kind { kWrite, kTruncate, kGrow } kind = kWrite;
  std::string file;  // its name in the base's folder
  int64_t pos = 0;   // where written, or the size
  std::vector<uint8_t> data;
};

// The changes of every space of a base, in the order they arrived, while
// armed; once stopped, every change is refused, as a process that is gone
// makes none.
class ChangeLog {
 public:
  void Arm(bool on) {
    std::lock_guard l(mu_);
    armed_ = on;
  }
  void Stop() {
    std::lock_guard l(mu_);
    stopped_ = true;
  }
  std::vector<Change> Changes() {
    std::lock_guard l(mu_);
    return changes_;
  }

  template <class F>
  cust_error::Error Note(Change c, F&& apply) {
    std::lock_guard l(mu_);
    if (stopped_) return ErrCrashed;
    cust_error::Error err = apply();
    if (!err && armed_) changes_.push_back(std::move(c));
    return err;
  }

 private:
  std::mutex mu_;
  bool armed_ = false;
  bool stopped_ = false;
  std::vector<Change> changes_;
};

class RecordingFS final : public WrappedFS {
 public:
  RecordingFS(std::unique_ptr<FS> base, ChangeLog* log, std::string file)
      : WrappedFS(std::move(base)), log_(log), file_(std::move(file)) {}

  cust_error::Error Truncate(int64_t size) override {
    return log_->Note({Change::kTruncate, file_, size, {}}, [&] { return base_->Truncate(size); });
  }
  cust_error::Error Grow(int64_t size) override {
    return log_->Note({Change::kGrow, file_, size, {}}, [&] { return base_->Grow(size); });
  }
  cust_error::Error WriteAt(std::span<const uint8_t> buf, int64_t pos,
                            size_t* n = nullptr) override {
    if (n != nullptr) *n = 0;
    return log_->Note({Change::kWrite, file_, pos, {buf.begin(), buf.end()}},
                      [&] { return base_->WriteAt(buf, pos, n); });
  }

 private:
  ChangeLog* log_;
  std::string file_;
};

// Opens every space of the base (file kind) through a RecordingFS on `log`.
inline OpenFsFn RecordInto(ChangeLog* log) {
  return [log](const BaseInterface& bi) -> cust_error::Result<std::unique_ptr<FS>> {
    cust_error::Result<std::unique_ptr<FS>> fs = bi.OpenFile();
    if (!fs.ok()) return fs.error();
    const std::string file = bi.Name + (bi.Ext.empty() ? ".db" : bi.Ext);
    return std::unique_ptr<FS>(std::make_unique<RecordingFS>(std::move(*fs), log, file));
  };
}

// A base of the file kind (the check walks a data file) on a manual clock,
// its storage's changes in `log`. ReopenThroughCheck makes every later open
// go to the disk directly, through the check without an operator.
struct RecordedBase {
  concurrency::ManualClock clock;
  ChangeLog log;
  event::EventSystemT bus;
  EngineFixture f;

  RecordedBase() : f(FileKind(), Recorded(&clock, &log)) {}

  void ReopenThroughCheck() {
    RepairOptions ro;
    ro.bus = &bus;
    f.sorvik_options().open_fs = nullptr;
    UseRepair(f.sorvik_options(), ro);
  }

 private:
  static EngineOptions FileKind() {
    EngineOptions eo;
    eo.fs_type = "fs";
    return eo;
  }
  static SorvikOptions Recorded(concurrency::ManualClock* clock, ChangeLog* log) {
    SorvikOptions so;
    so.clock = clock;
    so.index.clock = clock;
    so.open_fs = RecordInto(log);
    return so;
  }
};

// The file after `c`, whole or, with `keep` set, its first `keep` bytes only.
inline void Apply(const Change& c, std::vector<uint8_t>* data, size_t keep = SIZE_MAX) {
  switch (c.kind) {
    case Change::kWrite: {
      const size_t n = std::min(keep, c.data.size());
      const size_t end = static_cast<size_t>(c.pos) + n;
      if (data->size() < end) data->resize(end, 0);
      std::copy_n(c.data.begin(), n, data->begin() + c.pos);
      return;
    }
    case Change::kTruncate:
      if (keep > 0) data->resize(static_cast<size_t>(c.pos), 0);
      return;
    case Change::kGrow:
      if (keep > 0 && data->size() < static_cast<size_t>(c.pos)) {
        data->resize(static_cast<size_t>(c.pos), 0);
      }
      return;
  }
}

// Cut points of one change, for a write of a block or two: on both sides
// of each header field's first byte and before its last, on both sides of
// each row's first byte and inside its time, value and quality, and its
// last byte. A few of a longer write (the zeros of reserved places).
inline std::vector<size_t> CutsOf(const Change& c, int64_t block_bytes) {
  if (c.kind != Change::kWrite) return {0};
  const size_t n = c.data.size();
  if (static_cast<int64_t>(n) > 2 * block_bytes) return {0, 1, n / 2, n - 1};
  std::vector<size_t> out;
  for (size_t j = 0; j < n; ++j) {
    const int64_t at = (c.pos + static_cast<int64_t>(j)) % block_bytes;
    const int64_t in_row = (at - blockInfoSize) % rowSize;
    const bool cut =
        j == 0 || j + 1 == n ||
        (at < blockInfoSize ? at % 8 <= 1 || at % 8 == 7
                            : in_row <= 1 || in_row == 4 || in_row == 8 || in_row == 12 ||
                                  in_row == 16 || in_row == rowSize - 1);
    if (cut) out.push_back(j);
  }
  return out;
}

// Every file of a folder by name.
using Files = std::map<std::string, std::vector<uint8_t>>;

inline Files ReadFolder(const std::string& dir) {
  Files out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().filename()] = ReadBytes(e.path());
  }
  return out;
}

inline void WriteFolder(const std::string& dir, const Files& files) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (files.count(e.path().filename()) == 0) std::filesystem::remove(e.path());
  }
  for (const auto& [name, bytes] : files) WriteBytes(dir + "/" + name, bytes);
}

// Drops the instance as a kill does: no Close, nothing written.
inline void Drop(EngineFixture& f) {
  // Its last reference goes outside the base's lock.
  std::shared_ptr<Sorvik> dropped = f.db();
  f.base().ClearDb();
}

// Writes back the write blocks and every changed block the cache holds.
inline cust_error::Error Persist(Sorvik& db) {
  BlocksT& bl = db.GetBlockList();
  {
    std::lock_guard<std::mutex> l(bl.blockDBMutex());
    if (cust_error::Error err = bl.Flush()) return err;
  }
  return bl.CacheBlock()->SaveChanged();
}

}  // namespace core::testing
