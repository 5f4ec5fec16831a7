// MapIndexBlockT: the block index entries of every series of one open base,
// kept whole in memory and in the base's file ".bmi".
//
// File: u64 version 3, then one record per entry (see BlockIndexT::encode),
// in ascending order of E. A save rewrites the file through a temporary file,
// fsync and rename, so a crash keeps the old index or the new one.
//
// Lock order: the save lock, then an entry's lock, then the index lock. Every
// save takes each entry's lock in turn, so Save and Close must not be called
// with an entry's lock or the index lock held. The debounce lock is a leaf:
// the debounced saver lets it go for its save, so DebounceSave never waits
// for a save and may be called from anywhere. The index lock is never held
// while an entry's lock is taken.
//
// The engine instance owns the container; the container owns the debounced
// saver task and stops it in Close and on destruction. Once Close has
// succeeded no save writes the file again until the next Open.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/block_index/block_index.h"
#include "core/block_index/index_file.h"
#include "foundation/concurrency/clock.h"
#include "foundation/cust_error/error.h"

namespace core {

inline constexpr uint64_t kIndexFileVersion = 3;
inline constexpr const char* kIndexFileExt = ".bmi";

class MapIndexBlockT {
 public:
  using Entry = std::shared_ptr<BlockIndexT>;

  struct Options {
    concurrency::Clock* clock = concurrency::Clock::Real();
    // Blocks per range before a new one is opened.
    int64_t index_block_size = IndexBlockSize;
    IndexFileIo io;
  };

  MapIndexBlockT() : MapIndexBlockT(Options{}) {}
  explicit MapIndexBlockT(Options opts);
  MapIndexBlockT(const MapIndexBlockT&) = delete;
  MapIndexBlockT& operator=(const MapIndexBlockT&) = delete;
  // Stops the debounced saver without saving.
  ~MapIndexBlockT();

  int64_t index_block_size() const { return opts_.index_block_size; }

  // nullptr when the series has no entry.
  Entry Load(int64_t id);
  // Moves on with every store, deletion, Open and Close: an entry looked up
  // while it stays the same is still the series' entry.
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }
  // Puts (or replaces) the entry; does nothing for an ordinary series once
  // Close has dropped the map.
  void Store(int64_t id, Entry entry);
  // IncorrectSeriesNotFound when the id has no entry.
  cust_error::Error Delete(int64_t id);
  // Entries of ordinary series (the system series not counted).
  int64_t Len();

  // Snapshots of the entries, taken under the index lock. GetAll: the system
  // series first when asked for, then the others by id. GetAllSorted: every
  // entry, by ascending E.
  std::vector<Entry> GetAll(bool include_system);
  std::vector<Entry> GetAllSorted();

  // Reads "<stem>.bmi", creating it empty when missing.
  cust_error::Error Open(const std::string& stem);
  // Rewrites the file when something changed; on failure the index stays
  // changed and the old file stays in place. Success means every change made
  // before the call is in the file, also when another save was in flight.
  // After Close: nothing is written; ErrFileClosed when something changed.
  cust_error::Error Save();
  // A save once requests have stopped for more than 1 s (so one save 1 to
  // 2 s after the last request of a burst). Never waits for a save. Does
  // nothing from Close to the next Open.
  void DebounceSave();
  // Stops the debounced saver, saves, then drops the ordinary entries. A
  // failed save is returned and leaves everything as it was; DebounceSave
  // works again. A second Close does nothing.
  cust_error::Error Close();

  // True when an entry differs from the file: a store, a deletion, a change of
  // any entry, or SetChanged.
  bool Changed();
  // For the callers that change entries behind the container's back
  // (retention, the check and repair scans).
  void SetChanged() { changed_.store(true, std::memory_order_release); }

 private:
  void DebounceTick();
  void StopDebounce();
  // Save with save_mx_ held.
  cust_error::Error SaveLocked();

  Options opts_;

  // The index lock: m_, s_, closed_, path_. Shared for lookups, which every
  // writer of the base makes for every run of rows.
  std::shared_mutex mx_;
  std::map<int64_t, Entry> m_;
  std::map<int64_t, Entry> s_;
  bool closed_ = false;
  std::string path_;  // "<stem>.bmi" once opened
  std::atomic<uint64_t> version_{0};  // moved with mx_ held whole, after the change

  std::mutex debounce_;  // time_start_, debounce_is_run_, stop_, saver_
  std::condition_variable debounce_cv_;
  concurrency::Clock::time_point time_start_{};
  uint64_t requests_ = 0;  // DebounceSave calls so far
  bool debounce_is_run_ = false;
  bool stop_ = false;
  std::thread saver_;

  std::mutex save_mx_;  // serialises saves; held by Close until closed_ is set
  std::atomic<bool> changed_{false};
};

}  // namespace core
