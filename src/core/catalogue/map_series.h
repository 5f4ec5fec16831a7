// MapSeries: the series catalogue of an open base. Every series is held in
// memory by id and kept durably as one blob record of the base's system
// series (time = series id, value = the MessagePack form of the record).
// Owned by the engine's block set; reads and writes its records through the
// small interface below, which the engine instance implements.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/block_cache/row_block.h"
#include "core/block_index/map_index_block.h"
#include "core/record/record.h"
#include "core/series/series.h"
#include "foundation/cross_def/value.h"
#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"

namespace core {

using SeriesPtr = std::shared_ptr<SeriesT>;

// What the catalogue needs of the base's system series, which holds its
// records, and of the rest of the base. The calls named "Held" are made with
// FileMutex held; the others take what they need themselves.
class CatalogueStoreT {
 public:
  virtual ~CatalogueStoreT() = default;
  // The base's blockDBMutex: every change of the catalogue takes it first.
  virtual std::mutex& FileMutex() = 0;
  // The first page of the records of the series ids from `min` to `max`.
  virtual cust_error::Result<RecWitchCP> ReadRecords(int64_t min, int64_t max) = 0;
  // The page of records that follows `cp` (it starts with the record at cp).
  virtual cust_error::Result<RecWitchCP> ReadRecordsFrom(const RecordPointerT& cp) = 0;
  // The first record of a series id at or after `id`.
  virtual cust_error::Result<RecWitchCP> ReadRecordHeld(int64_t id) = 0;
  // Writes the record of series `id` (a newer one replaces it).
  virtual cust_error::Error WriteRecordHeld(int64_t id, cross_def::Value record) = 0;
  // Removes the record of series `id`, then the series from the catalogue.
  virtual cust_error::Error DeleteSeriesHeld(int64_t id) = 0;
  // Gives a series merged in at opening its first block and index entry.
  virtual cust_error::Error AddFirstBlockHeld(int64_t id) = 0;
  // The series' block index entry; null when it has none.
  virtual MapIndexBlockT::Entry IndexEntry(int64_t id) = 0;
  // Where the system series' entry reports a new first block (the info block).
  virtual SystemSeriesOffsetT* InfoBlock() = 0;
  // Marks the base's format as keeping the catalogue in the system series.
  virtual cust_error::Error MarkStoredFormat() = 0;
};

class MapSeries {
 public:
  // `store` null: nothing is read or written (a closed or unopened base).
  explicit MapSeries(CatalogueStoreT* store) : store_(store) {}
  MapSeries(const MapSeries&) = delete;
  MapSeries& operator=(const MapSeries&) = delete;

  // Reads the catalogue at opening, by the base's format version.
  cust_error::Error Open(const std::string& stem, MapIndexBlockT& index, uint64_t version);
  // Drops the series map: afterwards only the system series is found.
  void Close();

  std::pair<SeriesPtr, bool> Load(int64_t id);
  std::pair<SeriesPtr, bool> LoadSeries(int64_t id);
  std::pair<SeriesPtr, bool> LoadSysSeries(int64_t id);
  void SetSeries(SeriesPtr s);
  void SetSysSeries(SeriesPtr s);
  void DelSeries(int64_t id);
  void CheckOrAdd(SeriesPtr s);
  int64_t Len();
  // Moves on with every change of the map: a series looked up while it stays
  // the same is still the catalogue's.
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }
  std::vector<SeriesPtr> GetAll();
  std::vector<SeriesPtr> GetSystemAll();

  cust_error::Error Add(SeriesT s);
  // Add under the smallest id from 0 upwards that no series uses, drawn in
  // the same step (with `name_by_id` the series is named by it); gives that id.
  cust_error::Result<int64_t> AddWithFreeId(SeriesT s, bool name_by_id = false);
  // Stores the series as given but for its transit values, which keep what
  // the stored record holds (null stays null, empty stays empty).
  cust_error::Error Update(SeriesT s);
  // Registers the series of a write to an unknown id (automatic creation).
  cust_error::Error Store(const RowBlockT& block);
  cust_error::Error Delete(int64_t id);

  // Null when the stored record holds no map at all.
  cust_error::Result<std::optional<std::map<std::string, std::string>>> GetTransitValues(
      int64_t id);
  cust_error::Result<std::string> GetTransitValue(int64_t id, const std::string& key);
  cust_error::Error SetTransitValue(int64_t id, const std::string& key, const std::string& value);
  cust_error::Error SetTransitValues(int64_t id, std::map<std::string, std::string> values);
  cust_error::Error RemoveTransitValue(int64_t id, const std::string& key);
  cust_error::Error RemoveTransitValues(int64_t id);

  cust_error::Result<SeriesT> readSeries(int64_t id);

 private:
  // Writes the series' record; the caller holds FileMutex (or runs the
  // opening, before the base is shared).
  cust_error::Error WriteRecord(const SeriesT& s);
  // Opening by format version: the legacy file's migration, the stored
  // records, and the merge of a legacy file a repair left.
  cust_error::Error openLegacy(const std::string& stem, MapIndexBlockT& index);
  cust_error::Error openStored(const std::string& stem, MapIndexBlockT& index);
  cust_error::Error mergeLegacy(const std::string& stem, MapIndexBlockT& index);
  cust_error::Result<int64_t> addWithId(SeriesT s, bool free_id, bool name_by_id);
  // Variants for callers that hold FileMutex (and mod for the writers).
  cust_error::Error updateHeld(SeriesT s);
  cust_error::Result<SeriesT> readSeriesHeld(int64_t id);
  // Reads the stored record, lets `change` edit it and rewrites it, as one step.
  cust_error::Error changeTransit(int64_t id,
                                  const std::function<cust_error::Error(SeriesT&)>& change);

  // With mu_ held, after the change.
  void Changed() { version_.fetch_add(1, std::memory_order_acq_rel); }

  CatalogueStoreT* store_;
  // Lock order: the base's blockDBMutex (FileMutex), then mod_, then mu_. Store runs
  // inside blockDBMutex (automatic creation by a row write), so every writer
  // here takes blockDBMutex before mod_ and never the other way round.
  std::mutex mod_;  // serialises Add, Update, Store, Delete and transit changes
  std::mutex mu_;   // one map access at a time
  std::unordered_map<int64_t, SeriesPtr> sys_;
  std::optional<std::unordered_map<int64_t, SeriesPtr>> series_{std::in_place};
  // Every id from 0 below this one is taken (under mu_).
  int64_t free_from_ = 0;
  std::atomic<uint64_t> version_{0};
};

}  // namespace core
