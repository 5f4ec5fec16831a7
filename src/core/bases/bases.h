// BasesT: the catalogue of bases, the only way into a base for the rest of the
// server. It keeps one shared record (BaseT) per base, stores each record's
// settings as one document of the store's collection "bases", opens a base on
// its first connection and closes it with the last one.
//
// The server frame makes one catalogue at start-up (after the store is open),
// points `Bases` at it, calls Init, and calls Dispose at shut-down. Tests make
// their own with a store of their own and the seams of BasesOptions.
//
// Records are handed out as std::shared_ptr<BaseT>; an engine instance is held
// through BaseT::Db(), so a reader that took it keeps it alive past the
// Disconnect that closes it.
//
// A base that a command opened (Disconnect with LastCloseT::kLinger) is
// closed by a timer a short while after its last release instead of at once
// (see BaseT::Lingering); Move, Remove, CloseIdle, Dispose and a repair close
// it at once.
//
// Lock order: a base name's group lock (GroupLock), then the catalogue lock
// (mu_, held by every operation for its whole run), then a base's own lock
// (BaseT::Mutex()), then its status lock, then the event bus. Three leaf
// locks come last and never wrap another: docs_mu_ (every write of a
// document of "bases", so that Update, which callers may run with the base
// lock held, needs no catalogue lock), stats_mu_ (the statistics records of
// GetInfo) and linger_mu_ (the linger timer's list; the timer lets it go
// before it takes the catalogue lock).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cobaltine/cobaltine.h"
#include "core/base_record/base.h"
#include "core/bases/base_stat.h"
#include "core/engine/sorvik.h"
#include "core/repair/repair.h"
#include "foundation/concurrency/clock.h"
#include "foundation/config/config.h"
#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"

namespace event {
class EventSystemT;
}

namespace core {

// Seams of the catalogue; the defaults are the process's own.
struct BasesOptions {
  // Handed to Sorvik::Open on every Connect.
  SorvikOptions sorvik;
  // With use_repair (and no check_base of its own in `sorvik`) the opener's
  // fast check and repair are those of the repair module, with these seams.
  bool use_repair = true;
  RepairOptions repair;

  event::EventSystemT* bus = nullptr;   // null: the process-wide bus
  BaseT::FreeSpaceFn free_space;        // bytes free to the caller; empty: statvfs
  DiskUsageFn disk_usage;               // volume figures of GetInfo; empty: statvfs
  MemoryUsageFn memory_usage;           // machine memory of GetInfo; empty: /proc/meminfo
  concurrency::Clock* clock = nullptr;  // age of the disk figures; null: real
  // Renames one file or folder: 0 or the errno of the failure; empty: rename(2).
  std::function<int(const std::string& from, const std::string& to)> rename;
  // The data root (legacy "bases.json", paths "./" and "db/"); unset: config::MainPath().
  std::optional<std::string> main_path;
  // How long a base stays open after the last release of a command's
  // connection (timed on `clock`); 0: closed at once.
  std::chrono::nanoseconds linger = std::chrono::seconds(3);
};

// What the last Disconnect of an open base does.
enum class LastCloseT {
  kAtOnce,  // closes it (a client that opened the base is done with it)
  kLinger,  // leaves it open for BasesOptions::linger (a command that opened it)
};

// Locks by name: one mutex per name while someone holds or waits for it.
class NameLocksT {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class NameLocksT;
    struct Slot;
    NameLocksT* owner_ = nullptr;
    std::vector<std::pair<std::string, std::shared_ptr<Slot>>> held_;
  };

  // Takes the locks of the names (a repeated name once) in a fixed order, so
  // two callers naming the same pair never wait on each other.
  Guard Lock(std::vector<std::string> names);

 private:
  void Release(Guard& g);

  std::mutex mu_;  // leaf
  std::map<std::string, std::pair<std::shared_ptr<Guard::Slot>, int>, std::less<>> slots_;
};

class BasesT {
 public:
  using BasePtr = std::shared_ptr<BaseT>;

  // `db` is the open store; `cfg` null: config::Cfg() at each use.
  BasesT(cobaltine::CobaltineT* db, config::CfgT* cfg, BasesOptions opts = {});
  BasesT(const BasesT&) = delete;
  BasesT& operator=(const BasesT&) = delete;
  // Stops the linger timer and closes the bases that linger.
  ~BasesT();

  // Loads the catalogue from "bases"; an empty collection takes over the
  // legacy "bases.json" of the data root.
  cust_error::Error Init();
  // Creates a base from a copy of `rec`: its files with the info block, its
  // document, its catalogue entry. Nothing of a failed Add stays behind.
  cust_error::Error Add(const BaseSettingsT& rec);
  cust_error::Result<BasePtr> Get(std::string_view name);
  std::vector<BasePtr> GetList();

  // Takes a connection, opening the base when it is closed. `key` is not
  // used; `from` only goes into the opening's debug line.
  cust_error::Error Connect(std::string_view name, int64_t key, std::string_view from);
  // Releases a connection, closing the base with the last one, or with
  // kLinger leaving it open for a while. A release without a connection is
  // logged and ignored.
  cust_error::Error Disconnect(std::string_view name, int64_t key,
                               LastCloseT last = LastCloseT::kAtOnce);
  // Closes the base now when it lingers; does nothing to a base that is
  // held or closed.
  cust_error::Error CloseIdle(std::string_view name);
  // Renames and/or moves a closed base: its files (open marker included), its
  // tag groups and its document. Any failure puts everything back.
  cust_error::Error Move(std::string_view old_name, std::string_view new_name,
                         std::string_view new_path);
  // Deletes a base that has no connection: instance, tag groups, files,
  // document, entry.
  cust_error::Error Remove(std::string_view name);

  // The lock of the tag groups stored under a base name. Group changes hold
  // it while they check that the base exists and write; Remove and Move take
  // it for the names they touch before the catalogue lock, so that no group
  // write lands under the name of a base being removed or renamed (a later
  // base of that name would inherit it). Taken by name, never under mu_.
  NameLocksT::Guard GroupLock(std::string_view name);
  // Closes every open base at shut-down; from its start no Connect is
  // accepted. A base busy with a check or repair is left to it (BaseBusy).
  cust_error::Error Dispose();

  // Rewrites the base's document whole (transit values included); a record
  // without uid gets one first, a stored uid is never replaced. Needs no
  // catalogue lock, so it may run under the base's own lock.
  cust_error::Error Update(BaseT& b);
  // Statistics of the base; the disk figures are queried at most once a
  // minute, the machine's memory on every call. Runs under the base's lock.
  cust_error::Result<BaseStatT> GetInfo(BaseT& b);

 private:
  config::CfgT* cfg() const;
  std::string MainPath() const;
  BasePtr MakeBase(BaseSettingsT s) const;
  int Rename(const std::string& from, const std::string& to) const;
  std::string NewUid() const;  // caller holds mu_

  cust_error::Error InitLocked();
  cust_error::Error ImportLegacy(const std::string& file);
  cust_error::Error Insert(const BaseSettingsT& s);
  cust_error::Error UpdateLocked(BaseT& b);  // docs_mu_ held
  // The base's folder with "./" and "db/" taken below the data root, cleaned.
  cust_error::Result<std::string> Folder(const BaseSettingsT& s) const;
  cust_error::Error RemoveFiles(const std::string& folder, const std::string& name) const;
  concurrency::Clock* clock() const;
  // Caller holds mu_ and the base lock.
  void StartLinger(const BasePtr& b);
  void CloseLingering(BaseT& b);
  // The linger timer's loop, and its closing of a base whose time has come.
  void LingerWorker();
  void CloseExpired(const BasePtr& b);
  void StopLingerTimer();  // caller holds no lock of the catalogue

  cobaltine::CobaltineT* const db_;
  config::CfgT* const cfg_;
  BasesOptions opts_;

  NameLocksT group_locks_;
  std::mutex mu_;  // the catalogue lock: guards List and every operation
  std::map<std::string, BasePtr, std::less<>> List;
  std::atomic<bool> disposing_{false};

  std::mutex docs_mu_;             // leaf: writes of "bases" documents
  std::set<const BaseT*> stored_;  // records whose document Update may write

  std::mutex stats_mu_;  // leaf
  std::map<const BaseT*, BaseStatT> stats_;

  std::mutex linger_mu_;  // leaf: lingering_, linger_stop_, linger_thread_
  std::condition_variable linger_cv_;
  std::map<const BaseT*, std::pair<BasePtr, concurrency::Clock::time_point>> lingering_;
  bool linger_stop_ = false;
  std::thread linger_thread_;
};

// The process-wide catalogue; set by the server frame at start-up, never
// destroyed.
extern BasesT* Bases;

}  // namespace core
