/*
 * Brings the engine instance of one base up and takes it down again. Open settles the settings,
 * path and open marker first, then builds the block set, links the instance into the base and
 * starts the background tasks last. Close goes the other way: it stops the tasks, writes blocks
 * back, closes index, data file and free list, and removes the marker only if every step
 * succeeded. A marker found at the next Open therefore means an unclean end and triggers the
 * check. In between, the catalogue reaches its records through a small adapter, and each index
 * save first syncs the data it refers to.
 */
#include "core/engine/sorvik.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>

#include "core/base_fs/fs.h"
#include "core/engine/blocks.h"
#include "core/catalogue/map_series.h"
#include "core/types/series_ids.h"
#include "foundation/config/config.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"
#include "foundation/text/duration.h"
#include "foundation/util/file.h"
#include "foundation/util/path_validator.h"

namespace core {

using cust_error::Error;
using cust_error::Result;

namespace {

Error SysError(const std::string& what, int e) {
  return Error::Plain(what + ": " + std::strerror(e));
}

// Creates the folder with every missing parent in the configured mode.
Error MakeFolder(const std::string& path) {
  // With `ec` the lookups do not throw; one that fails counts as "not there", and mkdir below then
  // reports the real error.
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return {};
  const mode_t mode = config::DefaultConfig.DirMode;
  std::filesystem::path p;
  for (const auto& part : std::filesystem::path(path)) {
    // The path grows by one part per round: "/data/a/b" is looked at as "/", "/data", "/data/a"
    // and "/data/a/b", and each missing level is made before the next needs it.
    p /= part;
    if (p.empty() || std::filesystem::exists(p, ec)) continue;
    // EEXIST is no failure: someone else may have made the folder since the look above.
    if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST)
      return SysError("mkdir " + p.string(), errno);
  }
  return {};
}

Error CreateMarker(const std::string& marker) {
  // The descriptor is closed at once because only the file's existence counts: it is no lock held
  // on an open file.
  int fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return SysError("open " + marker, errno);
  if (::close(fd) != 0) return SysError("close " + marker, errno);
  return {};
}

// A text that does not parse gives `dflt` without an error, so a bad setting does not keep a base
// from opening. A parsed number is taken as nanoseconds.
concurrency::Clock::duration ParseOr(const std::string& text, concurrency::Clock::duration dflt) {
  Result<int64_t> d = util::ParseDuration(text);
  if (!d.ok()) return dflt;
  return std::chrono::nanoseconds(*d);
}

}  // namespace

// The catalogue keeps its records in the system series; this is all it sees
// of the engine.
class Sorvik::CatalogueStore final : public CatalogueStoreT {
 public:
  explicit CatalogueStore(Sorvik& db) : db_(db) {}

  // The catalogue takes blockDBMutex through this, before its own lock. WriteRecordHeld,
  // DeleteSeriesHeld and AddFirstBlockHeld run with it already held, so they must call steps that
  // do not lock it again.
  std::mutex& FileMutex() override { return db_.blockList_->blockDBMutex(); }
  Result<RecWitchCP> ReadRecords(int64_t min, int64_t max) override {
    return db_.GetRange(SeriesInfoId, min, max, nullptr, 0, false,
                        concurrency::Context::Background());
  }
  Result<RecWitchCP> ReadRecordsFrom(const RecordPointerT& cp) override {
    // Gives one page of at most GetRangeLimitSimple records towards newer ones, with no bound on
    // their time.
    return db_.GetRangeFromCP(cp, std::numeric_limits<int64_t>::min(),
                              std::numeric_limits<int64_t>::max(), GetRangeLimitSimple, toMax,
                              nullptr, concurrency::Context::Background());
  }
  Result<RecWitchCP> ReadRecordHeld(int64_t id) override {
    // A record's time is the id of the series it describes. The walk starts at `id` with a limit
    // of one, so a missing record yields the next higher one: with records 5 and 9, asking for 7
    // gives 9. The result has to be matched against the id.
    return db_.GetRangeDirection(SeriesInfoId, id, std::numeric_limits<int64_t>::max(), 1, toMax,
                                 nullptr, 0, concurrency::Context::Background());
  }
  Error WriteRecordHeld(int64_t id, cross_def::Value record) override {
    return db_.AddBlobFromSeries(SeriesInfoId, id, record);
  }
  Error DeleteSeriesHeld(int64_t id) override { return db_.DelSeriesRecordHeld(id); }
  Error AddFirstBlockHeld(int64_t id) override {
    return db_.blockList_->AddNewBlockIndex(id, true).error();
  }
  MapIndexBlockT::Entry IndexEntry(int64_t id) override {
    return db_.blockList_->mapIndex().Load(id);
  }
  SystemSeriesOffsetT* InfoBlock() override { return db_.blockList_.get(); }
  Error MarkStoredFormat() override {
    BlocksT& bl = *db_.blockList_;
    if (bl.fs() == nullptr || bl.base() == nullptr) return cust_error::BaseNotOpened;
    return bl.base()->UpdateVersion(*bl.fs(), 3);
  }

 private:
  Sorvik& db_;
};

// opts_ is declared before retention_, so the hook passed on here is already in place. The
// catalogue store only keeps the reference; blockList_ stays null until Open or ForRepair sets it.
Sorvik::Sorvik(BaseT* b, SorvikOptions opts)
    : opts_(std::move(opts)),
      catalogue_(std::make_unique<CatalogueStore>(*this)),
      DB_(b),
      retention_(b, opts_.retention_before_lock) {}

Sorvik::~Sorvik() { StopTasks(); }

concurrency::Clock* Sorvik::clock() const {
  return opts_.clock != nullptr ? opts_.clock : concurrency::Clock::Real();
}

// wg.Wait returns once the task bodies are done, the joins once their threads have ended. Must not
// run on one of the tasks, which would wait for itself. The destructor calls it again after Close
// and then finds tasks_ empty.
void Sorvik::StopTasks() {
  ctx.Cancel();
  retention_.Stop();
  wg.Wait();
  for (std::thread& t : tasks_) {
    if (t.joinable()) t.join();
  }
  tasks_.clear();
}

bool Sorvik::IsClose() const { return blockList_ == nullptr || blockList_->isClose(); }

int64_t Sorvik::RowsPerBlock() const { return blockList_->BlockDataSize(); }

int64_t Sorvik::BlockBytes() const { return blockList_->BlockSize(); }

MapSeries& Sorvik::Series() { return blockList_->mapSeries(); }

// The returned pointer shares ownership, so the entry stays valid for the caller even if the
// series leaves the table meanwhile; its fields still need the entry's own mutex.
std::pair<std::shared_ptr<BlockIndexT>, bool> Sorvik::GetBlockIndex(int64_t id) {
  MapIndexBlockT::Entry e = blockList_->mapIndex().Load(id);
  return {e, e != nullptr};
}

// Refusals before the marker check come back with their own error and leave the base's status
// alone. A failed check or a failed opening of the block set is logged with its text, marks the
// base corrupted and returns BaseCorrupted.
Error Sorvik::Open(BaseT& b, std::string_view from, SorvikOptions opts) {
  BaseSettingsT s = b.Settings();
  if (s.Path.empty() || (s.Path.front() != '/' && s.Path.front() != '\\')) {
    // Relative: below the data root, never below the working folder.
    s.Path = config::BaseFolder(s.Path, config::MainPath());
    b.SetSettings(s);
  }

  auto start_repair = [&] {
    config::CfgT* cfg = config::Cfg();
    if (cfg != nullptr && cfg->BaseAutoRepair() && opts.repair_base) opts.repair_base(b);
  };
  if (b.IsStatus(BASE_CORRUPTED)) {
    start_repair();
    return cust_error::BaseCorrupted;
  }

  // Everything that can be refused is checked before anything is created.
  if (s.FsType.empty()) s.FsType = "fs_mp";
  // DataSize counts rows per block, not bytes.
  if (s.DataSize <= 0) s.DataSize = kDefaultRowsPerBlock;
  if (s.DbSize.empty()) s.DbSize = opts.size_db;
  b.SetSettings(s);
  Result<int64_t> size = b.ParseDbSize(opts.size_db);
  if (!size.ok()) return size.error();
  const std::string stem = BasePath(s.Path, b.Name());
  if (!util::ValidPath(stem)) return cust_error::BaseInvalidPath;

  if (Error err = MakeFolder(s.Path)) return err;
  const std::string marker = stem + ".lock";
  bool created_marker = false;
  Result<bool> exists = util::IsExistsFile(marker);
  // A lookup that fails is treated like a marker found: running the check needlessly is better
  // than skipping it after an unclean end.
  if (!exists.ok() || *exists) {
    Error check = opts.check_base ? opts.check_base(b) : Error{};
    if (check) {
      logger::ErrorLogger.Println("base", b.Name(), "check failed:", check.Text());
      b.SetStatus(BASE_CORRUPTED, ALL);
      start_repair();
      return cust_error::BaseCorrupted;
    }
  } else {
    // Made before the block set is touched, so a crash at any later point leaves it behind for the
    // next opening.
    if (Error err = CreateMarker(marker)) return err;
    created_marker = true;
  }
  b.SetSize(*size);

  auto inst = std::make_shared<Sorvik>(&b, std::move(opts));
  Sorvik& l = *inst;
  l.ctx = concurrency::Context::WithCancel(concurrency::Context::Background());
  // Series handed over from here on wait in the queue until Start below, when the worker has an
  // open block set to work on.
  l.retention_.Open();
  l.path_ = stem;

  BlocksOptions bo;
  bo.base = &b;
  bo.rows_per_block = s.DataSize;
  bo.max_size = *size;
  config::CfgT* cfg = config::Cfg();
  bo.read_cache_size = cfg != nullptr ? cfg->ReadCacheSize() : 0;
  bo.index_cache_size = b.IndexCacheCapacity();
  bo.use_index_cache = s.UseIndexCache;
  bo.auto_add_series = s.AutoAddSeries;
  bo.open_fs = l.opts_.open_fs;
  bo.index = l.opts_.index;
  bo.catalogue = l.catalogue_.get();
  // Must follow the copy of opts_.index into `bo`, because it wraps the rename hook found there; a
  // later copy would drop the sync.
  SyncDataBeforeIndexRename(inst.get(), bo);
  bo.io = l.opts_.io;
  l.blockList_ = std::make_unique<BlocksT>(std::move(bo));
  l.retention_.SetBlocks(l.blockList_.get());
  logger::DebugLogger.Println("opening base", b.Name(), "on:", s.Path, "from", std::string(from));

  b.SetDb(inst);
  if (Error err = l.blockList_->Open(inst.get(), stem)) {
    logger::ErrorLogger.Println("base", b.Name(), "open failed:", err.Text());
    // `inst` still holds the instance after the base lets go of it, so the clean-up below works on
    // a live object.
    b.ClearDb();
    l.StopTasks();
    // A marker this opening made would make the next one check a base that
    // was never written.
    if (created_marker) ::unlink(marker.c_str());
    b.SetStatus(BASE_CORRUPTED, ALL);
    start_repair();
    return cust_error::BaseCorrupted;
  }

  // The tasks touch the block set, so they start once it is open. They are
  // joined by StopTasks (Close or the destructor), so they hold no reference
  // of their own: the instance is never destroyed on one of them.
  Sorvik* self = inst.get();
  if (s.AutoSave) {
    const auto d = ParseOr(s.AutoSaveDuration, std::chrono::seconds(30));
    const auto i = ParseOr(s.AutoSaveInterval, std::chrono::seconds(29));
    // Counted before the thread exists; counted inside it, a Wait could see zero and return too
    // early.
    l.wg.Add(1);
    l.tasks_.emplace_back([self, d, i] {
      self->blockList_->CheckOlderForSave(self->ctx, d, i, self->clock());
      self->wg.Done();
    });
  }
  l.retention_.Start();
  l.wg.Add(1);
  l.tasks_.emplace_back([self] {
    self->IndexWorker();
    self->wg.Done();
  });
  return {};
}

void Sorvik::SyncDataBeforeIndexRename(Sorvik* self, BlocksOptions& bo) {
  // The index must never name a block that a power loss can take away:
  // each save makes the data space durable before the new index file
  // replaces the old one, and the free list too, so that no block the
  // index places in a chain is listed free again. A closed data space was
  // synced by its Close.
  bo.index.io.before_rename = [self, then = std::move(bo.index.io.before_rename)]() -> Error {
    // Without an open data space there is nothing to sync. The hook the caller had put into `bo`,
    // kept in `then`, runs in either case, but not after a failed sync, whose error goes back to
    // the save.
    FS* fs = self->blockList_ != nullptr ? self->blockList_->fs() : nullptr;
    if (fs != nullptr) {
      Error err = fs->Sync();
      if (err && !cust_error::Is(err, ErrFileClosed)) return err;
      if (Error ferr = self->blockList_->DeleteBlocks().Sync()) return ferr;
    }
    return then ? then() : Error{};
  };
}

Error Sorvik::SyncData() {
  if (blockList_ == nullptr) return cust_error::BaseNotOpened;
  return data_sync_.Run([this]() -> Error {
    BlocksT& bl = *blockList_;
    FS* fs = bl.fs();
    if (fs == nullptr) return cust_error::BaseNotOpened;
    // The free list is synced only once the data space is durable; an error here leaves it for a
    // later call.
    if (Error err = fs->Sync()) return err;
    return bl.DeleteBlocks().Sync();
  });
}

// Unlike Open, makes no marker, does not link the instance into the base and starts no task or
// retention worker. The instance has default options, so index hooks and the like must come in
// `bo`; its base and catalogue are overwritten here.
std::shared_ptr<Sorvik> Sorvik::ForRepair(BaseT& b, BlocksOptions bo, std::string stem,
                                          CloseFlags flags) {
  auto inst = std::make_shared<Sorvik>(&b, SorvikOptions{});
  inst->ctx = concurrency::Context::WithCancel(concurrency::Context::Background());
  inst->path_ = std::move(stem);
  inst->close_flags_ = flags;
  bo.base = &b;
  bo.catalogue = inst->catalogue_.get();
  // The check and the repair save the index they rebuilt: the headers they
  // mended must be on disk before it names them.
  SyncDataBeforeIndexRename(inst.get(), bo);
  inst->blockList_ = std::make_unique<BlocksT>(std::move(bo));
  inst->retention_.SetBlocks(inst->blockList_.get());
  return inst;
}

Error Sorvik::Close() {
  // DB_ is cleared further down, so a second Close ends here.
  if (blockList_ == nullptr || DB_ == nullptr) return cust_error::BaseNotOpened;
  // Comes first so that no task changes blocks while they are being written back.
  StopTasks();
  BlocksT& bl = *blockList_;
  bl.SetClose(true);

  bool clean = true;
  // Logs a failed step and goes on, so that one error does not keep the remaining files from being
  // closed. Close itself still returns no error: failures show in the log and in the marker that
  // stays.
  auto step = [&](const char* what, Error err) {
    if (!err) return;
    clean = false;
    logger::ErrorLogger.Println("base", path_, what, err.Text());
  };
  step("cache write-back:", bl.FlushCache());
  // A flush without an error is not enough: a failed write the cache has on record also makes the
  // close unclean.
  if (bl.CacheBlock() != nullptr && bl.CacheBlock()->WriteFailed()) clean = false;
  step("write blocks:", bl.Flush());
  if (close_flags_.free_list) step("free list:", bl.ReleaseRuns());
  // Needs both DB_ and the catalogue, so it runs before either is let go below.
  if (close_flags_.series_count) DB_->SetSeriesCount(bl.mapSeries().Len());
  DB_ = nullptr;
  retention_.SetBase(nullptr);
  bl.ClearRefBase();
  // Closed ahead of the data file, so that the hook of a save made here still finds the data space
  // open to sync.
  step("index:", bl.CloseIndex());
  bl.mapSeries().Close();
  step("data file:", bl.CloseData());
  if (close_flags_.free_list) step("free list:", bl.CloseFreeList());
  if (clean && close_flags_.remove_marker) {
    const std::string marker = path_ + ".lock";
    // A marker already gone is fine. Any other failure is only logged; its cost is a check at the
    // next opening.
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
      logger::ErrorLogger.Println(SysError("remove " + marker, errno).Text());
    }
  } else if (!clean) {
    logger::WarningLogger.Println("base", path_, "keeps its open marker: write-back failed");
  }
  logger::InfoLogger.Println("base " + path_ + " closed");
  return {};
}

}  // namespace core
