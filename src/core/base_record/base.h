// BaseT: the record of one base, shared by the catalogue, the engine, check and
// repair and block allocation for as long as the base exists. BaseSettingsT is
// its stored part, the document kept in the store's collection "bases".
//
// Lock order: the catalogue lock, then the base lock (Mutex(), held by the
// catalogue's Connect and Disconnect), then statusMX, then the event bus lock.
// The record's own fields sit under a leaf lock that is never held while
// another lock is taken, so every accessor may be called with the base lock
// held. The name is fixed at construction: the status event reads it under
// statusMX without any other lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "cobaltine/structs/field.h"
#include "core/base_fs/fs.h"
#include "foundation/config/looping.h"
#include "foundation/cross_def/value.h"
#include "foundation/cust_error/error.h"
#include "ravel_shift/convert.h"

namespace event {
class EventSystemT;
}

namespace core {

class Sorvik;

// Status bits of a base, by bit number.
inline constexpr int BASE_CONNECTED = 0;
inline constexpr int BASE_HAS_CONNECTION = 1;  // never set; clearing it reaches one session
inline constexpr int BASE_CORRUPTED = 2;
inline constexpr int BASE_BUSY = 3;
inline constexpr int BASE_OVERFLOW = 4;

// Session keys of a status change; any other key is one observer's.
inline constexpr int64_t ALL = -2;
inline constexpr int64_t NO_ONE = -3;

inline constexpr int64_t kDefaultIndexCacheSize = 10;
// Growth of a base needs at least this much free on its volume.
inline constexpr uint64_t kMinFreeForGrowth = 5242880;

// Stored form of the retention rule: {"type", "lt"}.
struct StoredLoopingT {
  uint8_t Type = config::LoopInherit;
  std::string Lt;

  static constexpr auto Fields() {
    return std::tuple{cobaltine::Field("Type", "db:\"type\" json:\"type\"", &StoredLoopingT::Type),
                      cobaltine::Field("Lt", "db:\"lt\" json:\"lt\"", &StoredLoopingT::Lt)};
  }
  // LifeTime from Lt; 0 when empty or not a duration.
  config::LoopingT ToConfig() const;
  static StoredLoopingT FromConfig(const config::LoopingT& l) { return {l.Type, l.Lt}; }
  bool operator==(const StoredLoopingT&) const = default;
};

struct BaseSettingsT {
  std::string Uid{};
  std::string Name{};
  std::string Comment{};
  std::string Path{};
  int64_t DataSize = 0;  // rows per block; 0 becomes 200
  int64_t StatusFlag = 0;
  StoredLoopingT Looping{};
  std::string DbSize{};
  bool UseIndexCache = false;
  int64_t IndexCacheSize = 0;
  std::string FsType{};
  bool AutoAddSeries = false;
  bool AutoSave = false;
  std::string AutoSaveDuration{};
  std::string AutoSaveInterval{};
  std::optional<cross_def::Map> TransitValues{};  // null when the base has none

  static constexpr auto Fields() {
    using cobaltine::Field;
    using B = BaseSettingsT;
    return std::tuple{
        Field("Uid", "db:\"uid\" json:\"uid\"", &B::Uid),
        Field("Name", "db:\"name\" json:\"name\"", &B::Name),
        Field("Comment", "db:\"comment\" json:\"comment\"", &B::Comment),
        Field("Path", "db:\"path\" json:\"path\"", &B::Path),
        Field("DataSize", "db:\"data_size\" json:\"data_size\"", &B::DataSize),
        Field("StatusFlag", "db:\"status\" json:\"status\"", &B::StatusFlag),
        Field("Looping", "db:\"looping\" json:\"looping\"", &B::Looping),
        Field("DbSize", "db:\"db_size\" json:\"db_size\"", &B::DbSize),
        Field("UseIndexCache", "db:\"use_index_cache\" json:\"use_index_cache\"",
              &B::UseIndexCache),
        Field("IndexCacheSize", "db:\"index_cache_size\" json:\"index_cache_size\"",
              &B::IndexCacheSize),
        Field("FsType", "db:\"fs_type\" json:\"fs_type\"", &B::FsType),
        Field("AutoAddSeries", "db:\"auto_add_series\" json:\"auto_add_series\"",
              &B::AutoAddSeries),
        Field("AutoSave", "db:\"auto_save\" json:\"auto_save\"", &B::AutoSave),
        Field("AutoSaveDuration", "db:\"auto_save_duration\" json:\"auto_save_duration\"",
              &B::AutoSaveDuration),
        Field("AutoSaveInterval", "db:\"auto_save_interval\" json:\"auto_save_interval\"",
              &B::AutoSaveInterval),
        Field("TransitValues", "db:\"transit_values\" json:\"transit_values\"", &B::TransitValues)};
  }
  bool operator==(const BaseSettingsT&) const = default;
};

class BaseT {
 public:
  // Bytes free to the caller on the volume of a path.
  using FreeSpaceFn = std::function<uint64_t(const std::string& path)>;

  struct EnvT {
    event::EventSystemT* bus = nullptr;  // null: the process-wide bus
    FreeSpaceFn free_space{};            // empty: statvfs of the path
  };

  // The stored status is never taken as a state: every base starts with no bit set.
  explicit BaseT(BaseSettingsT settings);
  BaseT(BaseSettingsT settings, EnvT env);
  BaseT(const BaseT&) = delete;
  BaseT& operator=(const BaseT&) = delete;

  // The base lock; see the lock order above.
  std::mutex& Mutex() { return mu_; }

  const std::string& Name() const { return name_; }
  // The stored part as it stands now, StatusFlag included.
  BaseSettingsT Settings() const;
  // The retention rule alone, without copying the rest of the settings.
  StoredLoopingT LoopingSetting() const;
  // Replaces the stored part; the name and the status bits stay.
  void SetSettings(BaseSettingsT settings);

  // ---- status bits ----
  // Bits outside 0..63 change nothing; the status is still announced to `key`.
  void SetStatus(int bit, int64_t key);
  void ClearStatus(int bit, int64_t key);
  bool IsStatus(int bit) const;
  int64_t StatusFlag() const;
  // Publishes the status event (kind 10) on the bus.
  void SendBaseStatus();
  // Hands the status event at once to the one observer of `key`.
  void SendBaseStatusSingle(int64_t key);

  // ---- setters ----
  // Parses the size text; growth needs room on the volume of Path. `size`
  // changes, DbSize is the caller's.
  cust_error::Error SetDbSize(std::string_view text);
  cust_error::Error SetAutoSaveDuration(std::string_view text);
  cust_error::Error SetAutoSaveInterval(std::string_view text);

  // ---- run-time state ----
  int64_t Size() const;  // maximum size in bytes; 0 until opened or set
  void SetSize(int64_t size);
  // DbSize parsed as a signed size; an empty text takes `default_text`.
  cust_error::Result<int64_t> ParseDbSize(std::string_view default_text) const;
  int64_t RowsPerBlock() const;        // DataSize, 200 when 0 or less
  int64_t IndexCacheCapacity() const;  // IndexCacheSize, 10 when 0 or less
  int64_t SeriesCount() const;
  void SetSeriesCount(int64_t n);

  int64_t GetConnectionsCount() const { return connections_.load(); }
  // Returns the count after the change.
  int64_t AddConnections(int64_t delta) { return connections_.fetch_add(delta) + delta; }

  // Open with no connection: the catalogue keeps a base that only a command
  // opened for a short while after its last release, so that a burst of
  // commands does not reopen it each time. Nobody holds such a base: to
  // everything outside the catalogue it is closed, and whatever needs it
  // closed closes it at once. Changed under the base lock.
  bool Lingering() const { return lingering_.load(); }
  void SetLingering(bool v) { lingering_.store(v); }

  ravel_shift::ByteOrder ConvOrder() const;
  void SetConvOrder(ravel_shift::ByteOrder order);
  ravel_shift::ConvertT Converter() const { return ravel_shift::ConvertT{ConvOrder()}; }

  std::shared_ptr<Sorvik> Db() const;
  void SetDb(std::shared_ptr<Sorvik> db);
  void ClearDb();

  // ---- transit values (in memory until the record is next written) ----
  std::pair<cross_def::Value, bool> GetTransitValue(const std::string& key) const;
  void SetTransitValue(const std::string& key, cross_def::Value value);
  void RemoveTransitValue(const std::string& key);

  // ---- info block, through the storage of the open engine instance ----
  // One block of the record's rows per block, fields of a new base.
  std::vector<uint8_t> GenerateInfoBlock() const;
  // Fills Version, Type, BlockDataSize and SystemSeriesOffset; those are set
  // even when the version is refused.
  cust_error::Error GetInfoBlock(FS& fs);
  // The record's Version is not changed.
  cust_error::Error UpdateVersion(FS& fs, int64_t v);
  // SystemSeriesOffset changes only when the write succeeded.
  cust_error::Error UpdateSystemSeriesOffset(FS& fs, int64_t offset);

  uint64_t Version() const;
  uint64_t Type() const;
  uint64_t BlockDataSize() const;
  int64_t SystemSeriesOffset() const;
  void SetSystemSeriesOffset(int64_t offset);

 private:
  void ChangeStatus(int bit, bool set, int64_t key);
  void SendLocked(int64_t key);  // statusMX held
  cust_error::Error SetDuration(std::string_view text, std::string BaseSettingsT::*field);

  event::EventSystemT* const bus_;
  const FreeSpaceFn free_space_;
  const std::string name_;

  std::mutex mu_;  // the base lock; guards nothing of this class itself

  mutable std::mutex status_mu_;  // statusMX
  int64_t status_ = 0;

  mutable std::mutex fields_mu_;  // leaf: guards every field below
  BaseSettingsT settings_;
  int64_t size_ = 0;
  int64_t series_count_ = 0;
  uint64_t version_ = 0;
  uint64_t type_ = 0;
  uint64_t block_data_size_ = 0;
  int64_t system_series_offset_ = 0;
  ravel_shift::ByteOrder conv_order_ = ravel_shift::kBigEndian;
  std::shared_ptr<Sorvik> db_;

  std::atomic<int64_t> connections_{0};
  std::atomic<bool> lingering_{false};
};

}  // namespace core
