#include "core/repair/repair.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "core/base_fs/fs.h"
#include "foundation/config/config.h"
#include "foundation/cross_def/out_packet.h"
#include "foundation/cust_error/errors.h"
#include "foundation/event/event.h"
#include "foundation/event/event_system.h"
#include "foundation/logger/logger.h"
#include "foundation/text/data_size.h"
#include "foundation/util/path_validator.h"

namespace core {

using cust_error::Error;
using cust_error::Result;

const cust_error::ErrorEntry ErrRepairStarted{cust_error::kPlainErrors, 0, "ErrRepairStarted",
                                              "repair already started"};

namespace {

// BaseT has no test-and-set of a status bit: every check and repair of this
// process takes BASE_BUSY under this lock, so two of them cannot both see it
// clear.
std::mutex& BusyMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

bool TakeBusy(BaseT& b) {
  std::lock_guard<std::mutex> l(BusyMutex());
  if (b.IsStatus(BASE_BUSY)) return false;
  b.SetStatus(BASE_BUSY, NO_ONE);
  return true;
}

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

void LogTwice(const BaseT& b) {
  logger::ErrorLogger.Println("try run repair base " + Quoted(b.Name()) + " twice (canceled)");
}

Error SysError(const std::string& what, int e) {
  return Error::Plain(what + ": " + std::strerror(e));
}

// The data file whose presence shows that the base was ever written.
std::string DataFile(const std::string& stem, const std::string& kind) {
  if (kind == "fs") return stem + ".db";
  if (kind == "fs_mp") return stem + ".p0";
  return stem;
}

// Opens the index file for reading and writing, creating it when missing.
Error TouchIndexFile(const std::string& stem) {
  const std::string p = stem + kIndexFileExt;
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return SysError("open " + p, errno);
  if (::close(fd) != 0) return SysError("close " + p, errno);
  return {};
}

// A repair has mended the base only if the opener then takes it: it is
// opened as a connection would open it, and closed again.
Error OpenRepaired(BaseT& b, const RepairOptions& opts) {
  SorvikOptions so;
  so.open_fs = opts.open_fs;
  so.index = opts.index;
  so.io = opts.io;
  so.size_db = opts.size_db;
  b.ClearStatus(BASE_CORRUPTED, NO_ONE);
  Error err = Sorvik::Open(b, "repair", std::move(so));
  if (!err) {
    if (std::shared_ptr<Sorvik> db = b.Db()) err = db->Close();
    b.ClearDb();
  }
  if (err) {
    b.SetStatus(BASE_CORRUPTED, NO_ONE);
    return Error::WithContext(cust_error::BaseCorrupted, "the repaired base does not open", err);
  }
  return {};
}

// The steps shared by the check and the repair. The caller holds BASE_BUSY
// (taken without an event); it is released here on every way out, and the
// base record's engine instance is reset to none.
Error RunScan(BaseT& b, const RepairOptions& opts, int64_t typ) {
  const bool full = typ == FullScan;
  bool announced = false;  // BASE_BUSY went out to every client
  auto release = [&] { b.ClearStatus(BASE_BUSY, announced ? ALL : NO_ONE); };
  auto fail = [&](Error err) {
    logger::ErrorLogger.Println(err.Text());
    b.ClearDb();
    release();
    return err;
  };

  BaseSettingsT s = b.Settings();
  if (s.FsType.empty()) s.FsType = "fs_mp";
  if (full && s.DbSize.empty()) s.DbSize = opts.size_db;
  if (s.Path.rfind("./", 0) == 0) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(config::MainPath() + s.Path, ec);
    if (ec) return fail(Error::Plain("absolute path of " + s.Path + ": " + ec.message()));
    s.Path = abs.lexically_normal().string();
  }
  if (s.DataSize <= 0) s.DataSize = kDefaultRowsPerBlock;
  b.SetSettings(s);

  Result<int64_t> size = util::ParseSizeInt64(s.DbSize);
  if (!size.ok()) return fail(size.error());
  b.SetSize(*size);

  const std::string stem = BasePath(s.Path, b.Name());
  {
    std::error_code ec;
    if (!std::filesystem::is_directory(s.Path, ec) || !util::ValidPath(stem) ||
        !std::filesystem::exists(DataFile(stem, s.FsType), ec)) {
      return fail(cust_error::BaseInvalidPath);
    }
  }

  BlocksOptions bo;
  bo.rows_per_block = s.DataSize;
  bo.max_size = *size;
  config::CfgT* cfg = config::Cfg();
  bo.read_cache_size = cfg != nullptr ? cfg->ReadCacheSize() : 0;
  bo.index_cache_size = b.IndexCacheCapacity();
  bo.use_index_cache = s.UseIndexCache;
  bo.auto_add_series = s.AutoAddSeries;
  bo.open_fs = opts.open_fs;
  bo.index = opts.index;
  bo.io = opts.io;
  // A fast check leaves the marker for the opening that follows and writes
  // nothing it did not open; a full repair removes the marker once clean.
  Sorvik::CloseFlags flags;
  flags.free_list = false;
  flags.series_count = false;
  flags.remove_marker = full;
  std::shared_ptr<Sorvik> db = Sorvik::ForRepair(b, std::move(bo), stem, flags);
  b.SetDb(db);

  logger::InfoLogger.Println("run repair base " + Quoted(b.Name()));
  b.SetStatus(BASE_BUSY, ALL);
  announced = true;

  Repair r(&b, b.Name(), stem, typ, opts);
  r.dbForRepair = db;
  r.blocks = &db->GetBlockList();
  if (Error err = r.blocks->OpenStore(db.get())) return fail(err);
  if (Error err = TouchIndexFile(stem)) {
    r.blocks->CloseData();
    return fail(err);
  }

  bool closed = false;  // dbForRepair was closed by the check below
  if (full) {
    r.verify = [&]() -> Error {
      closed = true;
      if (Error c = db->Close()) logger::ErrorLogger.Println(c.Text());
      b.ClearDb();
      return OpenRepaired(b, opts);
    };
  }
  Error err = r.Scan();
  if (err) {
    // Nothing of a failed scan is written back: the files stay as they were
    // for the repair that follows.
    if (!closed) {
      if (Error c = r.blocks->CloseData()) logger::ErrorLogger.Println(c.Text());
    }
    b.ClearDb();
    release();
    logger::ErrorLogger.Println("repair base " + Quoted(b.Name()) +
                                " end with error: " + err.Text());
    return err;
  }
  if (full) b.ClearStatus(BASE_CORRUPTED, NO_ONE);
  // Written back before the base is released, so that no connection meets
  // the private instance's files half-written.
  if (!closed) db->Close();
  b.ClearDb();
  release();
  logger::InfoLogger.Println("repair base " + Quoted(b.Name()) + " end", "error found:", r.errCount,
                             "error repair:", r.repairCount);
  return {};
}

// The full repair once BASE_BUSY is held.
void RepairOwned(BaseT& b, const RepairOptions& opts) {
  std::lock_guard<std::mutex> l(b.Mutex());
  if (b.Lingering() && b.GetConnectionsCount() == 0) {
    // Open only because a command used it a moment ago: nobody holds it,
    // and the catalogue's timer leaves a base that is busy to this.
    b.SetLingering(false);
    if (std::shared_ptr<Sorvik> db = b.Db(); db != nullptr && !db->IsClose()) {
      if (Error err = db->Close()) {
        logger::ErrorLogger.Println("close base " + Quoted(b.Name()) + ": " + err.Text());
      }
    }
    b.ClearDb();
  }
  // The base may have been opened between the request and this lock.
  if (std::shared_ptr<Sorvik> db = b.Db(); db != nullptr && !db->IsClose()) {
    logger::ErrorLogger.Println("repair base " + Quoted(b.Name()) + " is open (canceled)");
    b.ClearStatus(BASE_BUSY, NO_ONE);
    return;
  }
  RunScan(b, opts, FullScan);
}

}  // namespace

RepairState& RepairState::Global() {
  static RepairState* s = new RepairState;
  return *s;
}

bool RepairState::Register(const std::string& key, Repair* r) {
  std::lock_guard<std::mutex> l(mu_);
  return m_.emplace(key, r).second;
}

void RepairState::Unregister(const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  m_.erase(key);
}

bool RepairState::Running(const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  return m_.count(key) != 0;
}

Repair::Repair(BaseT* baseInstance, std::string base, std::string path, int64_t typ,
               RepairOptions opts)
    : baseInstance(baseInstance),
      base(std::move(base)),
      path(std::move(path)),
      typ(typ),
      opts(std::move(opts)) {}

Error Repair::Scan() {
  const std::string key = Key();
  if (!RepairState::Global().Register(key, this)) return Error(ErrRepairStarted);
  Error err;
  if (typ == FastScan) {
    err = FastCheck();
  } else if (typ == FullScan) {
    err = FullRepair();
    if (!err && verify) err = verify();
  }
  SendEvent(err);
  RepairState::Global().Unregister(key);
  return err;
}

void Repair::SendEvent(const Error& err) {
  cross_def::OutPacketT p;
  p.Param["base"] = cross_def::Value(base);
  p.Param["path"] = cross_def::Value(path);
  p.Param["errors"] = cross_def::Value(errCount);
  p.Param["repairs"] = cross_def::Value(repairCount);
  p.Param["state"] = cross_def::Value(state.load());
  if (err) {
    p.Code = -1;
    p.Description = err.Text();
  }
  event::EventSystemT& bus = opts.bus != nullptr ? *opts.bus : event::Event();
  bus.SendAllNow(event::BaseRepairStatus, std::move(p));
}

void Repair::Progress(int64_t done, int64_t total) {
  // A fast check reports state 0 throughout, also while it rebuilds.
  if (typ != FullScan) return;
  int64_t pct = 100;
  if (total > 0) pct = done <= 0 ? 0 : done >= total ? 100 : done * 100 / total;
  int64_t cur = state.load();
  while (pct > cur) {
    if (state.compare_exchange_weak(cur, pct)) {
      SendEvent({});
      return;
    }
  }
}

Error CheckBase(BaseT& b, const RepairOptions& opts) {
  if (!TakeBusy(b)) {
    LogTwice(b);
    return cust_error::BaseIdBusy;
  }
  const BaseSettingsT s = b.Settings();
  if (s.FsType == "mem_fs") {
    // Nothing of a memory base outlives its process, so a marker left by an
    // unclean stop has nothing to check.
    const std::string marker = BasePath(s.Path, b.Name()) + ".lock";
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
      logger::ErrorLogger.Println(SysError("remove " + marker, errno).Text());
    }
    logger::InfoLogger.Println("base " + Quoted(b.Name()) + " in memory: check skipped");
    b.ClearStatus(BASE_BUSY, NO_ONE);
    return {};
  }
  return RunScan(b, opts, FastScan);
}

void RepairBase(BaseT& b, const RepairOptions& opts) {
  if (!TakeBusy(b)) {
    LogTwice(b);
    return;
  }
  RepairOwned(b, opts);
}

bool StartRepairBase(BaseT& b, const RepairOptions& opts) {
  if (!TakeBusy(b)) {
    LogTwice(b);
    return false;
  }
  std::function<void()> task = [&b, opts] { RepairOwned(b, opts); };
  if (opts.run_task) {
    opts.run_task(std::move(task));
  } else {
    try {
      std::thread(task).detach();
    } catch (const std::system_error& e) {
      // Without a thread of its own the repair runs on the caller's.
      logger::ErrorLogger.Println("repair of base", b.Name(), "runs in place:", e.what());
      task();
    }
  }
  return true;
}

void UseRepair(SorvikOptions& so, RepairOptions opts) {
  opts.open_fs = so.open_fs;
  opts.index = so.index;
  opts.io = so.io;
  opts.size_db = so.size_db;
  so.check_base = [opts](BaseT& b) { return CheckBase(b, opts); };
  so.repair_base = [opts](BaseT& b) { StartRepairBase(b, opts); };
}

}  // namespace core
