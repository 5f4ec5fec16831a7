// A base for the check and repair tests, shared by the fast check's tests and
// the full repair's: the file kind in a temporary folder (the check needs a
// data file) with 4 rows per block, opened through Sorvik::Open with the
// check and repair seams filled by UseRepair, and the helpers to leave it as
// an unclean stop would: an index file older than the chains, the open
// marker in place, headers patched on disk.
//
// Crash() closes the instance cleanly first, so that every block is on disk
// and the index the clean close wrote is kept as the truth the check must
// reach again; then the index saved by Snapshot() goes back in place and the
// marker is made.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/block_index/map_index_block.h"
#include "core/engine/engine_fixture_for_test.h"
#include "core/engine/row_chain_for_test.h"
#include "core/repair/repair.h"
#include "core/types/block_layout.h"
#include "foundation/event/event.h"
#include "foundation/event/event_system.h"

namespace core::testing {

inline constexpr int64_t kBlobText = 19;  // a blob series (text values)

struct RepairFixtureOptions {
  int64_t rows_per_block = 4;
  int64_t index_block_size = IndexBlockSize;
  std::string fs_type = "fs";
};

// One index entry as plain values, for comparisons.
struct IndexEntryV {
  int64_t Count = 0, RowCount = 0, S = 0, E = 0, Min = 0, Max = 0;
  std::vector<BlockSubIndexT> Subs;
  bool operator==(const IndexEntryV&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const IndexEntryV& v) {
  os << "{Count " << v.Count << " RowCount " << v.RowCount << " S " << v.S << " E " << v.E
     << " Min " << v.Min << " Max " << v.Max << " ranges";
  for (const BlockSubIndexT& r : v.Subs) {
    os << " [" << r.Count << " " << r.S << ".." << r.E << " " << r.Min << ".." << r.Max << "]";
  }
  return os << "}";
}

inline IndexEntryV ValueOf(BlockIndexT& e) {
  std::lock_guard<std::mutex> l(e.mutex());
  return {e.Count(), e.RowCount(), e.S(), e.E(), e.Min(), e.Max(), e.SubIndex()};
}

// The entries of "<stem>.bmi" by series id.
inline std::map<int64_t, IndexEntryV> ReadIndexFile(const std::string& stem) {
  MapIndexBlockT idx;
  EXPECT_FALSE(idx.Open(stem));
  std::map<int64_t, IndexEntryV> out;
  for (const MapIndexBlockT::Entry& e : idx.GetAll(true)) out[e->Id()] = ValueOf(*e);
  return out;
}

inline std::vector<uint8_t> ReadBytes(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const std::string& p, const std::vector<uint8_t>& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class RepairFixture {
 public:
  explicit RepairFixture(RepairFixtureOptions o = {}) : o_(o), f_(EngineOpts(o), SorvikOpts(o)) {
    observer_ = bus_.Attach([this](const std::vector<event::EventT>& batch, bool) {
      std::lock_guard<std::mutex> l(mu_);
      for (const event::EventT& e : batch) {
        if (e.Type != event::BaseRepairStatus) continue;
        if (auto* p = std::get_if<cross_def::OutPacketT>(&e.Event)) events_.push_back(*p);
      }
    });
    UseRepair(f_.sorvik_options(), repair_options());
  }
  ~RepairFixture() {
    for (std::thread& t : tasks_) t.join();
    bus_.Detach(observer_);
  }

  EngineFixture& engine() { return f_; }
  BaseT& base() { return f_.base(); }
  std::shared_ptr<core::Sorvik> db() { return f_.db(); }
  BlocksT& blocks() { return f_.blocks(); }

  cust_error::Error Open() { return f_.Open(); }
  void MustOpen() { f_.MustOpen(); }
  void Close() { f_.Close(); }

  std::string Stem() {
    BaseSettingsT s = base().Settings();
    return BasePath(s.Path, s.Name);
  }
  std::string Marker() { return Stem() + ".lock"; }
  std::string IndexFile() { return Stem() + kIndexFileExt; }
  std::string DataFile() { return Stem() + (o_.fs_type == "fs" ? ".db" : ".p0"); }
  int64_t BlockBytes() const { return BlockSize(o_.rows_per_block); }

  // The seams the check and repair run with: the fixture's storage, index
  // range size and event bus; repair tasks are kept and joined at the end.
  RepairOptions repair_options() {
    RepairOptions ro;
    ro.index.index_block_size = o_.index_block_size;
    ro.bus = &bus_;
    ro.run_task = [this](std::function<void()> t) {
      std::lock_guard<std::mutex> l(mu_);
      tasks_.emplace_back(std::move(t));
    };
    return ro;
  }
  void JoinTasks() {
    std::vector<std::thread> t;
    {
      std::lock_guard<std::mutex> l(mu_);
      t.swap(tasks_);
    }
    for (std::thread& x : t) x.join();
  }

  // The BaseRepairStatus events seen so far.
  std::vector<cross_def::OutPacketT> Events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }

  // Writes the index now and keeps its file as the stale one.
  void Snapshot() {
    ASSERT_FALSE(blocks().mapIndex().Save());
    snapshot_ = ReadBytes(IndexFile());
  }
  // See the header comment; the clean close's index is Truth().
  void Crash() {
    Close();
    truth_ = ReadIndexFile(Stem());
    WriteBytes(IndexFile(), snapshot_);
    std::ofstream(Marker()).put('\n');
  }
  const std::map<int64_t, IndexEntryV>& Truth() const { return truth_; }

  // Headers on disk while the base is closed.
  BlockInfoT Header(int64_t at) {
    std::vector<uint8_t> all = ReadBytes(DataFile());
    EXPECT_LE(at + blockInfoSize, static_cast<int64_t>(all.size()));
    return DecodeBlockInfo(std::span<const uint8_t>(all.data() + at, blockInfoSize));
  }
  void PatchHeader(int64_t at, const BlockInfoT& h) {
    std::array<uint8_t, blockInfoSize> buf{};
    EncodeBlockInfo(h, buf);
    int fd = ::open(DataFile().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, buf.data(), buf.size(), at), static_cast<ssize_t>(buf.size()));
    ::close(fd);
  }

  // The offsets of a series' chain on disk, from the head along NextBlock,
  // while the base is closed; starts at `from`.
  std::vector<int64_t> ChainOnDisk(int64_t from) {
    std::vector<int64_t> out;
    for (int64_t at = from; at != kNoBlock && out.size() < 100000;) {
      out.push_back(at);
      at = Header(at).NextBlock;
    }
    return out;
  }

 private:
  static EngineOptions EngineOpts(const RepairFixtureOptions& o) {
    EngineOptions e;
    e.rows_per_block = o.rows_per_block;
    e.fs_type = o.fs_type;
    return e;
  }
  static SorvikOptions SorvikOpts(const RepairFixtureOptions& o) {
    SorvikOptions so;
    so.index.index_block_size = o.index_block_size;
    return so;
  }

  RepairFixtureOptions o_;
  event::EventSystemT bus_;
  int64_t observer_ = -1;
  std::mutex mu_;
  std::vector<cross_def::OutPacketT> events_;
  std::vector<std::thread> tasks_;
  EngineFixture f_;
  std::vector<uint8_t> snapshot_;
  std::map<int64_t, IndexEntryV> truth_;
};

}  // namespace core::testing
