#include "core/bases/bases.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "cobaltine/encoders/json.h"
#include "cobaltine/structs/from_map.h"
#include "cobaltine/structs/record_map.h"
#include "core/base_fs/fs.h"
#include "core/block_cache/block_journal.h"
#include "core/block_index/series_count.h"
#include "core/types/block_layout.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"
#include "foundation/text/data_size.h"
#include "foundation/util/file.h"
#include "foundation/util/path_validator.h"
#include "foundation/util/uid.h"

namespace core {

BasesT* Bases = nullptr;

using cust_error::Error;
using cust_error::Result;

namespace {

constexpr const char* kCollection = "bases";
constexpr const char* kGroups = "grp/";
constexpr const char* kTagName = "db";
constexpr auto kDiskScanPeriod = std::chrono::seconds(60);

// Files beside the data file that travel with it, open marker last.
constexpr const char* kBesideFiles[] = {".bmi", ".dmi", ".srd", kBlockJournalExt, ".lock"};

Error SysError(const std::string& what, int e) {
  return Error::Plain(what + ": " + std::strerror(e));
}

// Paths from clients and stored documents may be written for Windows.
std::string Slashes(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

Result<bool> Exists(const std::string& p) { return util::IsExistsFile(p); }

// Creates `path` with its missing parents, recording what it made, outermost
// first, so that a failure can take exactly that away again.
Error MakeFolders(const std::string& path, std::vector<std::string>* created) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return {};
  std::filesystem::path p;
  for (const auto& part : std::filesystem::path(path)) {
    p /= part;
    if (p.empty() || std::filesystem::exists(p, ec)) continue;
    if (::mkdir(p.c_str(), config::DefaultConfig.DirMode) != 0) {
      if (errno == EEXIST) continue;
      return SysError("mkdir " + p.string(), errno);
    }
    created->push_back(p.string());
  }
  return {};
}

void RemoveFolders(std::vector<std::string>& created) {
  for (auto it = created.rbegin(); it != created.rend(); ++it) ::rmdir(it->c_str());
  created.clear();
}

// Part files of a base in `folder`: the name, ".p" and decimal digits,
// matched literally, by part number.
std::vector<std::string> PartFiles(const std::string& folder, const std::string& name) {
  std::vector<std::pair<uint64_t, std::string>> parts;
  const std::string prefix = name + ".p";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string f = e.path().filename().string();
    if (f.size() <= prefix.size() || f.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = f.substr(prefix.size());
    if (digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    parts.emplace_back(std::stoull(digits), f);
  }
  std::sort(parts.begin(), parts.end());
  std::vector<std::string> out;
  for (auto& [n, f] : parts) out.push_back(folder + "/" + f);
  return out;
}

// The data file of a base of a kind that keeps one on disk is there.
bool DataFileThere(const BaseSettingsT& s, const std::string& folder) {
  if (s.FsType == "fs") {
    Result<bool> e = Exists(BasePath(folder, s.Name) + ".db");
    return !e.ok() || *e;
  }
  if (s.FsType == "fs_mp" || s.FsType.empty()) return !PartFiles(folder, s.Name).empty();
  return true;
}

// A base's own files: its name, ".", an extension without a further ".".
bool OwnFile(const std::string& file, const std::string& name) {
  if (file.size() <= name.size() + 1 || file.compare(0, name.size(), name) != 0) return false;
  if (file[name.size()] != '.') return false;
  return file.find('.', name.size() + 1) == std::string::npos;
}

bool PlainName(const std::string& name) {
  return !name.empty() && util::ValidName(name) && !CheckBaseName(name);
}

// The storage of a base as Add writes it.
BaseInterface Storage(const BaseSettingsT& s, const std::string& folder, int64_t size) {
  const int64_t rows = s.DataSize > 0 ? s.DataSize : kDefaultRowsPerBlock;
  return BaseInterface{BlockSize(rows), folder, s.Name, s.FsType, size};
}

// Drops one space of a base: its data space or a side file.
Error RemoveSpace(const BaseInterface& bi) {
  Result<std::unique_ptr<FS>> fs = bi.OpenFile();
  if (!fs.ok()) return fs.error();
  return (*fs)->Remove();
}

// Drops the data space (part files, data file or memory area) of a base and
// its block journal.
Error RemoveData(const BaseInterface& bi) {
  Error err = RemoveSpace(bi);
  Error journal = RemoveSpace(JournalInterface(bi));
  return err ? err : journal;
}

}  // namespace

BasesT::BasesT(cobaltine::CobaltineT* db, config::CfgT* cfg, BasesOptions opts)
    : db_(db), cfg_(cfg), opts_(std::move(opts)) {
  if (opts_.use_repair && !opts_.sorvik.check_base) {
    if (opts_.repair.bus == nullptr) opts_.repair.bus = opts_.bus;
    UseRepair(opts_.sorvik, opts_.repair);
  }
}

config::CfgT* BasesT::cfg() const { return cfg_ != nullptr ? cfg_ : config::Cfg(); }

std::string BasesT::MainPath() const {
  return opts_.main_path ? *opts_.main_path : config::MainPath();
}

BasesT::BasePtr BasesT::MakeBase(BaseSettingsT s) const {
  return std::make_shared<BaseT>(std::move(s), BaseT::EnvT{opts_.bus, opts_.free_space});
}

int BasesT::Rename(const std::string& from, const std::string& to) const {
  if (opts_.rename) return opts_.rename(from, to);
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::string BasesT::NewUid() const {
  std::string uid;
  for (int i = 0; i < 100; ++i) {
    uid = util::GenSUid("s");
    bool taken = false;
    for (const BaseT* b : stored_) taken = taken || b->Settings().Uid == uid;
    if (!taken) break;
  }
  return uid;
}

Result<std::string> BasesT::Folder(const BaseSettingsT& s) const {
  return config::BaseFolder(s.Path, MainPath());
}

// ---- store ------------------------------------------------------------------

Error BasesT::Insert(const BaseSettingsT& s) {
  return db_->NewInsert().To(kCollection).Insert(cobaltine::Map(s, kTagName));
}

namespace {

// Writes the document of `key` with each entry of `fields` replacing the
// stored one whole: a map merged key by key would keep a removed transit
// value, and a strict merge refuses a map where null was stored.
Error PutWhole(cobaltine::CobaltineT& db, const std::string& key, const cross_def::Map& fields) {
  Result<std::string> folder = db.CollectionFolder(kCollection);
  if (!folder.ok()) return folder.error();
  const cobaltine::OptionsInstT options = db.Options().CalcOption(kCollection);
  Result<cross_def::MapPtr> doc = db.GetDocument(key, *folder, options);
  if (!doc.ok()) return doc.error();
  cross_def::Map m = **doc;
  for (const auto& [k, v] : fields) m.insert_or_assign(k, v);
  return db.PutDocument(key, *folder, std::make_shared<const cross_def::Map>(std::move(m)),
                        options);
}

}  // namespace

Error BasesT::UpdateLocked(BaseT& b) {
  BaseSettingsT s = b.Settings();
  const bool had_uid = !s.Uid.empty();
  if (!had_uid) {
    s.Uid = NewUid();
    BaseSettingsT now = b.Settings();
    now.Uid = s.Uid;
    b.SetSettings(std::move(now));
  }
  cross_def::Map fields = cobaltine::Map(s, kTagName);
  if (had_uid) fields.erase("uid");
  return PutWhole(*db_, b.Name(), fields);
}

Error BasesT::Update(BaseT& b) {
  std::lock_guard lk(docs_mu_);
  if (stored_.count(&b) == 0) return cust_error::BaseNotFound;
  return UpdateLocked(b);
}

// ---- Init ---------------------------------------------------------------------

Error BasesT::Init() {
  std::lock_guard lk(mu_);
  return InitLocked();
}

Error BasesT::InitLocked() {
  Result<cobaltine::Recs> recs = db_->NewSelect().From(kCollection).Select();
  cobaltine::Recs docs;
  if (recs.ok()) {
    docs = std::move(*recs);
  } else if (!cust_error::Is(recs.error(), cobaltine::FolderNotFound)) {
    return recs.error();
  }

  if (docs.empty()) {
    const std::string legacy = MainPath() + "bases.json";
    Result<bool> exists = Exists(legacy);
    if (exists.ok() && *exists) {
      if (Error err = ImportLegacy(legacy)) return err;
    }
  } else {
    for (const cobaltine::RecT& doc : docs) {
      if (doc.Data == nullptr) continue;
      BaseSettingsT s;
      if (Error err = cobaltine::FromMap(*doc.Data, s, kTagName)) return err;
      if (s.Name.empty()) s.Name = doc.Id;
      if (List.count(s.Name) != 0) continue;
      BasePtr b = MakeBase(std::move(s));
      List.emplace(b->Name(), b);
      std::lock_guard dl(docs_mu_);
      stored_.insert(b.get());
      if (b->Settings().Uid.empty()) {
        if (Error err = UpdateLocked(*b)) return err;
      }
    }
  }

  for (auto& [name, b] : List) {
    BaseSettingsT s = b->Settings();
    if (s.FsType.empty()) {
      s.FsType = "fs_mp";
      b->SetSettings(std::move(s));
    }
  }
  return {};
}

Error BasesT::ImportLegacy(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    Error err = SysError("open " + file, errno);
    logger::ErrorLogger.Println(err.Text());
    return err;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return SysError("read " + file, errno);
  const std::string text = ss.str();

  cross_def::Value v;
  if (Error err = cobaltine::Json.Unmarshal(
          std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), v)) {
    return Error::Plain(file + ": " + err.Text(), err);
  }
  const cross_def::Map* top = v.AsMap();
  if (top == nullptr) return Error::Plain(file + ": not a catalogue of bases");
  const cross_def::Map* list = nullptr;
  if (auto it = top->find("List"); it != top->end() && !it->second.IsNothing()) {
    list = it->second.AsMap();
    if (list == nullptr) return Error::Plain(file + ": \"List\" is not an object");
  }

  // Decoded whole first: a file that does not decode inserts nothing.
  std::vector<BaseSettingsT> bases;
  if (list != nullptr) {
    for (const auto& [name, rec] : *list) {
      const cross_def::Map* m = rec.AsMap();
      if (m == nullptr) return Error::Plain(file + ": base " + name + " is not an object");
      BaseSettingsT s;
      if (Error err = cobaltine::FromMap(*m, s, "json")) return err;
      if (s.Name.empty()) s.Name = name;
      bases.push_back(std::move(s));
    }
  }
  for (BaseSettingsT& s : bases) {
    if (List.count(s.Name) != 0) continue;
    std::lock_guard dl(docs_mu_);
    if (s.Uid.empty()) s.Uid = NewUid();
    s.StatusFlag = 0;
    if (Error err = Insert(s)) return err;
    BasePtr b = MakeBase(std::move(s));
    List.emplace(b->Name(), b);
    stored_.insert(b.get());
  }
  in.close();
  if (in.fail()) logger::ErrorLogger.Println("close " + file + " failed");
  if (::unlink(file.c_str()) != 0) {
    logger::ErrorLogger.Println(SysError("remove " + file, errno).Text());
  }
  return {};
}

// ---- Add, Get, GetList ----------------------------------------------------------

Error BasesT::Add(const BaseSettingsT& rec) {
  std::lock_guard lk(mu_);
  config::CfgT* c = cfg();
  if (c == nullptr) return cust_error::BrokenConfigData;

  BaseSettingsT s = rec;
  if (!PlainName(s.Name)) return cust_error::IncorrectBaseName;
  if (s.DataSize < 0) {
    return Error::WithContext(cust_error::IncorrectNewBaseProperties, "data_size");
  }
  if (s.DataSize == 0) s.DataSize = kDefaultRowsPerBlock;
  s.StatusFlag = 0;

  // No path: the folder named after the base inside DbPath, with or without
  // its trailing separator.
  const bool in_db_path = util::CleanPath(Slashes(s.Path)) == ".";
  const std::string given = in_db_path ? c->DbPath() : s.Path;
  // The drive rule sees the path as written: below the data root it has no
  // drive left.
  if (!util::ValidDrivePath(given)) return cust_error::BaseInvalidPath;
  // A relative path is below the data root, never below the working folder,
  // which a service does not choose.
  std::string path = config::BaseFolder(given, MainPath());
  if (in_db_path) path = util::CleanPath(path + "/" + s.Name);
  if (!util::ValidPath(path)) return cust_error::BaseInvalidPath;
  if (path == c->RunPath() || path == c->AppPath()) return cust_error::BaseInvalidPath;
  s.Path = path;

  if (List.count(s.Name) != 0) return cust_error::BaseAlreadyExist;

  if (s.FsType.empty()) s.FsType = "fs_mp";
  if (s.FsType != "fs" && s.FsType != "fs_mp" && s.FsType != "mem_fs") {
    return Error::WithContext(ErrInvalidFsType, s.FsType);
  }
  int64_t size = 0;
  if (!s.DbSize.empty()) {
    Result<int64_t> parsed = util::ParseSizeInt64(s.DbSize);
    if (!parsed.ok()) return parsed.error();
    size = *parsed;
  }

  std::vector<std::string> created;
  if (s.FsType != "mem_fs") {
    if (Error err = MakeFolders(path, &created)) {
      RemoveFolders(created);
      return err;
    }
    uint64_t free = 0;
    if (opts_.free_space) {
      free = opts_.free_space(path);
    } else if (Result<UnitStat> u = VolumeUsage(path); u.ok()) {
      free = u->Free;
    }
    if (free < static_cast<uint64_t>(size) || free < kMinFreeForGrowth) {
      RemoveFolders(created);
      return cust_error::BaseNoFreeDiskSpace;
    }
  }

  const std::string stem = BasePath(path, s.Name);
  for (const char* ext : {".db", ".p0"}) {
    Result<bool> exists = Exists(stem + ext);
    if (!exists.ok() || *exists) {
      RemoveFolders(created);
      return exists.ok() ? Error(cust_error::BaseFilesAlreadyExist) : exists.error();
    }
  }

  // The memory kind checks its area up to the default size when the base
  // names none, so that the info block fits.
  int64_t storage_size = size;
  if (storage_size == 0) {
    Result<int64_t> d = util::ParseSizeInt64(opts_.sorvik.size_db);
    if (d.ok()) storage_size = *d;
  }
  const BaseInterface bi = Storage(s, path, storage_size);
  Result<std::unique_ptr<FS>> fs = bi.OpenFile();
  if (!fs.ok()) {
    RemoveFolders(created);
    return fs.error();
  }
  if (s.FsType == "mem_fs") {
    // An area of this stem with data is another base's.
    Result<int64_t> len = (*fs)->Stat();
    if (!len.ok() || *len > 0) {
      (*fs)->Close();
      return len.ok() ? Error(cust_error::BaseFilesAlreadyExist) : len.error();
    }
  }

  BasePtr b = MakeBase(s);
  const std::vector<uint8_t> info = b->GenerateInfoBlock();
  // A journal left by an earlier base of this stem is not this one's to
  // write back.
  Error err = RemoveSpace(JournalInterface(bi));
  if (!err) err = (*fs)->WriteAt(info, 0);
  if (Error c = (*fs)->Close(); !err) err = c;
  if (!err) {
    std::lock_guard dl(docs_mu_);
    BaseSettingsT stored = s;
    stored.Uid = NewUid();
    b->SetSettings(stored);
    err = Insert(stored);
    if (!err) stored_.insert(b.get());
  }
  if (err) {
    // A retry must find nothing of this attempt.
    if (Error r = RemoveData(bi)) logger::ErrorLogger.Println("base", s.Name, r.Text());
    RemoveFolders(created);
    return err;
  }
  List.emplace(s.Name, b);
  return {};
}

Result<BasesT::BasePtr> BasesT::Get(std::string_view name) {
  std::lock_guard lk(mu_);
  auto it = List.find(name);
  if (it == List.end()) return cust_error::BaseNotFound;
  return it->second;
}

std::vector<BasesT::BasePtr> BasesT::GetList() {
  std::lock_guard lk(mu_);
  std::vector<BasePtr> out;
  out.reserve(List.size());
  for (const auto& [name, b] : List) out.push_back(b);
  return out;
}

// ---- Connect, Disconnect ----------------------------------------------------------

Error BasesT::Connect(std::string_view name, int64_t key, std::string_view from) {
  if (disposing_.load()) return cust_error::BaseBusy;
  std::lock_guard lk(mu_);
  if (disposing_.load()) return cust_error::BaseBusy;
  auto it = List.find(name);
  if (it == List.end()) return cust_error::IncorrectBaseName;
  BaseT& b = *it->second;
  if (b.IsStatus(BASE_BUSY)) return cust_error::BaseBusy;

  std::lock_guard bl(b.Mutex());
  // A repair takes BASE_BUSY before it waits for this lock.
  if (b.IsStatus(BASE_BUSY)) return cust_error::BaseBusy;
  if (b.Lingering()) {
    // Still open from a command: taken over as it is.
    b.SetLingering(false);
    std::lock_guard ll(linger_mu_);
    lingering_.erase(&b);
  }
  std::shared_ptr<Sorvik> db = b.Db();
  if (db == nullptr || db->IsClose()) {
    // A base whose data file is gone is not made anew, empty, in its place.
    Result<std::string> folder = Folder(b.Settings());
    if (!folder.ok()) return folder.error();
    if (!DataFileThere(b.Settings(), *folder)) {
      logger::ErrorLogger.Println("base", std::string(name), "has no data file in", *folder);
      return cust_error::BaseInvalidPath;
    }
    if (Error err = Sorvik::Open(b, from, opts_.sorvik)) {
      b.ClearDb();
      return err;
    }
  }
  if (b.GetConnectionsCount() == 0) b.SetStatus(BASE_CONNECTED, NO_ONE);
  b.SendBaseStatus();
  b.AddConnections(1);
  return {};
}

Error BasesT::Disconnect(std::string_view name, int64_t key, LastCloseT last) {
  std::lock_guard lk(mu_);
  auto it = List.find(name);
  if (it == List.end()) return cust_error::BaseNotFound;
  BaseT& b = *it->second;

  std::lock_guard bl(b.Mutex());
  if (b.GetConnectionsCount() <= 0) {
    // Closing on it would pull the base from under a connection that a
    // later Connect counts.
    logger::ErrorLogger.Println("disconnect of base", std::string(name), "without a connection");
    return {};
  }
  const int64_t left = b.AddConnections(-1);
  std::shared_ptr<Sorvik> db = b.Db();
  if (left > 0 || db == nullptr || db->IsClose()) {
    b.ClearStatus(BASE_HAS_CONNECTION, key);
    return {};
  }
  if (last == LastCloseT::kLinger && opts_.linger.count() > 0 && !disposing_.load()) {
    // Clients see it closed, as they would after a close.
    StartLinger(it->second);
    b.ClearStatus(BASE_CONNECTED, ALL);
    return {};
  }
  if (Error err = db->Close()) {
    logger::ErrorLogger.Println("close base", std::string(name), err.Text());
  }
  b.ClearDb();
  b.ClearStatus(BASE_CONNECTED, ALL);
  return {};
}

// ---- linger -------------------------------------------------------------------

concurrency::Clock* BasesT::clock() const {
  return opts_.clock != nullptr ? opts_.clock : concurrency::Clock::Real();
}

void BasesT::StartLinger(const BasePtr& b) {
  b->SetLingering(true);
  std::lock_guard ll(linger_mu_);
  lingering_[b.get()] = {b, clock()->Now() + opts_.linger};
  if (!linger_thread_.joinable() && !linger_stop_) {
    try {
      linger_thread_ = std::thread(&BasesT::LingerWorker, this);
    } catch (const std::system_error& e) {
      // Without the timer the base closes with the next thing that needs it
      // closed, or at Dispose.
      logger::ErrorLogger.Println("base linger timer not started:", e.what());
    }
  }
  linger_cv_.notify_all();
}

void BasesT::CloseLingering(BaseT& b) {
  if (!b.Lingering()) return;
  b.SetLingering(false);
  {
    std::lock_guard ll(linger_mu_);
    lingering_.erase(&b);
  }
  if (std::shared_ptr<Sorvik> db = b.Db(); db != nullptr && !db->IsClose()) {
    if (Error err = db->Close()) logger::ErrorLogger.Println("close base", b.Name(), err.Text());
  }
  b.ClearDb();
}

void BasesT::LingerWorker() {
  std::unique_lock ll(linger_mu_);
  while (!linger_stop_) {
    if (lingering_.empty()) {
      linger_cv_.wait(ll);
      continue;
    }
    auto first = lingering_.begin();
    for (auto it = lingering_.begin(); it != lingering_.end(); ++it) {
      if (it->second.second < first->second.second) first = it;
    }
    const concurrency::Clock::time_point due = first->second.second;
    if (clock()->Now() < due) {
      clock()->WaitUntil(linger_cv_, ll, due);
      continue;
    }
    BasePtr b = first->second.first;
    lingering_.erase(first);
    // The catalogue lock comes before this one.
    ll.unlock();
    CloseExpired(b);
    ll.lock();
  }
}

void BasesT::CloseExpired(const BasePtr& b) {
  std::lock_guard lk(mu_);
  // A repair that owns the base closes a lingering instance itself.
  if (b->IsStatus(BASE_BUSY)) return;
  std::lock_guard bl(b->Mutex());
  {
    // Taken and let go again meanwhile: the new linger has its own time.
    std::lock_guard ll(linger_mu_);
    if (lingering_.count(b.get()) != 0) return;
  }
  if (b->GetConnectionsCount() > 0) return;
  CloseLingering(*b);
}

void BasesT::StopLingerTimer() {
  std::thread t;
  {
    std::lock_guard ll(linger_mu_);
    linger_stop_ = true;
    linger_cv_.notify_all();
    t = std::move(linger_thread_);
  }
  if (t.joinable()) t.join();
}

Error BasesT::CloseIdle(std::string_view name) {
  std::lock_guard lk(mu_);
  auto it = List.find(name);
  if (it == List.end()) return cust_error::BaseNotFound;
  BaseT& b = *it->second;
  if (!b.Lingering() || b.IsStatus(BASE_BUSY)) return {};
  std::lock_guard bl(b.Mutex());
  if (b.GetConnectionsCount() == 0) CloseLingering(b);
  return {};
}

BasesT::~BasesT() {
  StopLingerTimer();
  std::lock_guard lk(mu_);
  for (auto& [name, b] : List) {
    if (!b->Lingering() || b->IsStatus(BASE_BUSY)) continue;
    std::lock_guard bl(b->Mutex());
    CloseLingering(*b);
  }
}

// ---- group locks --------------------------------------------------------------

struct NameLocksT::Guard::Slot {
  std::mutex mu;
};

NameLocksT::Guard::~Guard() {
  if (owner_ != nullptr) owner_->Release(*this);
}

NameLocksT::Guard NameLocksT::Lock(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  Guard g;
  g.owner_ = this;
  for (std::string& n : names) {
    std::shared_ptr<Guard::Slot> slot;
    {
      std::lock_guard lk(mu_);
      auto& entry = slots_[n];
      if (entry.first == nullptr) entry.first = std::make_shared<Guard::Slot>();
      ++entry.second;
      slot = entry.first;
    }
    slot->mu.lock();
    g.held_.emplace_back(std::move(n), std::move(slot));
  }
  return g;
}

void NameLocksT::Release(Guard& g) {
  for (auto it = g.held_.rbegin(); it != g.held_.rend(); ++it) {
    it->second->mu.unlock();
    std::lock_guard lk(mu_);
    auto s = slots_.find(it->first);
    if (s != slots_.end() && --s->second.second == 0) slots_.erase(s);
  }
  g.held_.clear();
  g.owner_ = nullptr;
}

NameLocksT::Guard BasesT::GroupLock(std::string_view name) {
  return group_locks_.Lock({std::string(name)});
}

// ---- Move -----------------------------------------------------------------------

namespace {

// One rename of a move: a file, or the folder of the base's tag groups.
struct MoveStep {
  std::string from, to;
  bool part = false;  // a part file of the data space
};

// The data file or part files of a base, then the files beside them, that
// exist under `old_stem` and go to `new_stem`.
std::vector<MoveStep> FilesToMove(const BaseSettingsT& s, const std::string& old_folder,
                                  const std::string& old_name, const std::string& old_stem,
                                  const std::string& new_stem) {
  std::vector<MoveStep> steps;
  if (old_stem == new_stem) return steps;
  auto beside = [&] {
    for (const char* ext : kBesideFiles) {
      Result<bool> e = Exists(old_stem + ext);
      if (e.ok() && *e) steps.push_back({old_stem + ext, new_stem + ext});
    }
  };
  if (s.FsType == "fs_mp" || s.FsType.empty()) {
    const size_t cut = old_stem.size();
    for (const std::string& part : PartFiles(old_folder, old_name)) {
      steps.push_back({part, new_stem + part.substr(cut), true});
    }
    beside();
  } else if (s.FsType == "fs") {
    Result<bool> e = Exists(old_stem + ".db");
    if (e.ok() && *e) {
      steps.push_back({old_stem + ".db", new_stem + ".db"});
      beside();
    }
  }
  return steps;
}

// rename(2) replaces what it finds: never move over another base's files.
Error TargetsFree(const std::vector<MoveStep>& steps) {
  for (const MoveStep& st : steps) {
    Result<bool> e = Exists(st.to);
    if (!e.ok()) return e.error();
    if (*e) return Error::WithContext(cust_error::BaseFilesAlreadyExist, st.to);
  }
  return {};
}

// The tag group folders of a renamed base; both stay empty when it has none.
Error GroupFolders(cobaltine::CobaltineT& db, const std::string& old_name,
                   const std::string& new_name, std::string* from, std::string* to) {
  Result<std::string> gf = db.CollectionFolder(kGroups + old_name);
  Result<std::string> gt = db.CollectionFolder(kGroups + new_name);
  if (!gf.ok()) return gf.error();
  if (!gt.ok()) return gt.error();
  Result<bool> to_exists = Exists(*gt);
  if (!to_exists.ok()) return to_exists.error();
  if (*to_exists) return Error::WithContext(cust_error::BaseAlreadyExist, kGroups + new_name);
  Result<bool> from_exists = Exists(*gf);
  if (from_exists.ok() && *from_exists) {
    *from = *gf;
    *to = *gt;
  }
  return {};
}

// Writes the moved base's settings into its document, still under the old
// name. The caller holds docs_mu_.
Error StoreMoved(cobaltine::CobaltineT& db, const std::string& old_name, const BaseSettingsT& ns) {
  cross_def::Map fields = cobaltine::Map(ns, kTagName);
  Error err = PutWhole(db, old_name, {{"transit_values", fields.at("transit_values")}});
  if (err) return err;
  fields.erase("transit_values");
  if (ns.Uid.empty()) fields.erase("uid");
  return db.NewUpdate()
      .To(kCollection)
      .PKs({old_name})
      .FieldSet(std::move(fields))
      .Strict(true)
      .Transaction(false)
      .Update();
}

}  // namespace

Error BasesT::Move(std::string_view old_name_v, std::string_view new_name_v,
                   std::string_view new_path_v) {
  const NameLocksT::Guard groups =
      group_locks_.Lock({std::string(old_name_v), std::string(new_name_v)});
  std::lock_guard lk(mu_);
  const std::string old_name(old_name_v), new_name(new_name_v);
  if (!util::ValidDrivePath(new_path_v)) return cust_error::BaseInvalidPath;
  const std::string new_path = config::BaseFolder(new_path_v, MainPath());
  if (!util::ValidPath(new_path)) return cust_error::BaseInvalidPath;
  const bool renamed = new_name != old_name;
  if (renamed && List.count(new_name) != 0) return cust_error::BaseAlreadyExist;
  if (!PlainName(new_name)) return cust_error::IncorrectBaseName;
  auto it = List.find(old_name);
  if (it == List.end()) return cust_error::BaseNotFound;
  BasePtr b = it->second;
  if (std::shared_ptr<Sorvik> db = b->Db(); db != nullptr && !db->IsClose() && !b->Lingering()) {
    return cust_error::BaseCannotByMoved;
  }
  if (b->IsStatus(BASE_BUSY)) return cust_error::BaseBusy;

  std::lock_guard bl(b->Mutex());
  if (b->IsStatus(BASE_BUSY)) return cust_error::BaseBusy;
  // Nobody holds a lingering base: it is closed and moved.
  if (b->GetConnectionsCount() == 0) CloseLingering(*b);
  if (std::shared_ptr<Sorvik> db = b->Db(); db != nullptr && !db->IsClose()) {
    return cust_error::BaseCannotByMoved;
  }
  const BaseSettingsT s = b->Settings();
  Result<std::string> old_folder = Folder(s);
  if (!old_folder.ok()) return old_folder.error();
  const std::string old_stem = BasePath(*old_folder, old_name);
  const std::string new_stem = BasePath(new_path, new_name);

  // What moves, in order: the data file or part files, then the files beside
  // them, then the base's tag groups in the store.
  std::vector<MoveStep> steps = FilesToMove(s, *old_folder, old_name, old_stem, new_stem);
  if (Error err = TargetsFree(steps)) return err;
  std::string groups_from, groups_to;
  if (renamed) {
    if (Error err = GroupFolders(*db_, old_name, new_name, &groups_from, &groups_to)) return err;
  }

  std::vector<std::string> created;
  if (Error err = MakeFolders(new_path, &created)) {
    RemoveFolders(created);
    return err;
  }
  if (!groups_to.empty()) {
    // The parent of a group folder exists, the folder itself is new.
    steps.push_back({groups_from, groups_to});
  }

  size_t done = 0;
  auto undo = [&] {
    for (size_t i = done; i-- > 0;) {
      if (int rc = Rename(steps[i].to, steps[i].from); rc != 0) {
        logger::ErrorLogger.Println(
            SysError("move back " + steps[i].to + " to " + steps[i].from, rc).Text());
      }
    }
    // The tag groups are back under the old name; this only drops the
    // cache entries made under the new one meanwhile.
    if (!groups_to.empty() && done == steps.size()) db_->RM(kGroups + new_name);
    done = 0;
    RemoveFolders(created);
  };
  for (; done < steps.size(); ++done) {
    const MoveStep& st = steps[done];
    if (int rc = Rename(st.from, st.to); rc != 0) {
      Error err = SysError("rename " + st.from + " to " + st.to, rc);
      if (!st.part) logger::ErrorLogger.Println(err.Text());
      undo();
      return err;
    }
  }
  // The old folder is gone from the disk; this only drops its cache entries.
  if (!groups_to.empty()) db_->RM(kGroups + old_name);

  BaseSettingsT ns = s;
  ns.Name = new_name;
  ns.Path = new_path;
  {
    std::lock_guard dl(docs_mu_);
    if (Error err = StoreMoved(*db_, old_name, ns)) {
      logger::ErrorLogger.Println("move base", old_name, err.Text());
      undo();
      return err;
    }
    if (!renamed) {
      b->SetSettings(ns);
    } else {
      BasePtr nb = MakeBase(ns);
      nb->SetSize(b->Size());
      nb->SetSeriesCount(b->SeriesCount());
      nb->SetConvOrder(b->ConvOrder());
      for (int bit : {BASE_CORRUPTED, BASE_OVERFLOW}) {
        if (b->IsStatus(bit)) nb->SetStatus(bit, NO_ONE);
      }
      stored_.erase(b.get());
      stored_.insert(nb.get());
      List.erase(it);
      List.emplace(new_name, nb);
    }
  }
  {
    std::lock_guard sl(stats_mu_);
    stats_.erase(b.get());
  }
  return {};
}

// ---- Remove, Dispose ----------------------------------------------------------------

Error BasesT::RemoveFiles(const std::string& folder, const std::string& name) const {
  std::vector<std::string> files;
  std::error_code ec;
  std::filesystem::directory_iterator dir(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return Error::Plain("list " + folder + ": " + ec.message());
  }
  for (const auto& e : dir) {
    const std::string f = e.path().filename().string();
    std::error_code dec;
    if (!OwnFile(f, name) || e.is_directory(dec)) continue;
    files.push_back(folder + "/" + f);
  }
  std::sort(files.begin(), files.end());
  for (const std::string& f : files) {
    if (::unlink(f.c_str()) != 0 && errno != ENOENT) {
      Error err = SysError("remove " + f, errno);
      logger::ErrorLogger.Println(err.Text());
      return err;
    }
  }
  return {};
}

Error BasesT::Remove(std::string_view name_v) {
  const NameLocksT::Guard groups = GroupLock(name_v);
  std::lock_guard lk(mu_);
  const std::string name(name_v);
  auto it = List.find(name);
  if (it == List.end()) return cust_error::BaseNotFound;
  BasePtr b = it->second;
  if (b->GetConnectionsCount() > 0) return cust_error::BaseInUsed;
  // The instance of a base being checked or repaired is the repair's.
  if (b->IsStatus(BASE_BUSY)) return cust_error::BaseBusy;

  std::lock_guard bl(b->Mutex());
  if (b->IsStatus(BASE_BUSY)) return cust_error::BaseBusy;
  CloseLingering(*b);
  if (std::shared_ptr<Sorvik> db = b->Db(); db != nullptr && !db->IsClose()) db->Close();
  b->ClearDb();

  if (PlainName(name)) {
    db_->RM(kGroups + name);
  } else {
    logger::ErrorLogger.Println("base name", name, "is no folder name: tag groups kept");
  }

  const BaseSettingsT s = b->Settings();
  Result<std::string> folder = Folder(s);
  if (!folder.ok()) return folder.error();
  if (Error err = RemoveFiles(*folder, name)) return err;
  if (s.FsType == "mem_fs") {
    // A later base of the same stem must not find this one's blocks.
    if (Error err = RemoveData(Storage(s, *folder, b->Size()))) {
      logger::ErrorLogger.Println("base", name, err.Text());
    }
  }

  {
    std::lock_guard dl(docs_mu_);
    cobaltine::RemoveResultT r = db_->NewRemove().From(kCollection).PKs({name}).Remove();
    if (r.Err) return r.Err;
    stored_.erase(b.get());
  }
  List.erase(it);
  std::lock_guard sl(stats_mu_);
  stats_.erase(b.get());
  return {};
}

Error BasesT::Dispose() {
  logger::InfoLogger.Println("disposing bases");
  disposing_.store(true);
  // The timer takes the catalogue lock: stopped before it is held.
  StopLingerTimer();
  std::lock_guard lk(mu_);
  Error result;
  for (auto& [name, b] : List) {
    if (b->IsStatus(BASE_BUSY)) {
      logger::ErrorLogger.Println("dispose: base", name, "is busy with a check or repair");
      if (!result) result = cust_error::BaseBusy;
      continue;
    }
    std::shared_ptr<Sorvik> db = b->Db();
    if (db == nullptr || db->IsClose()) continue;
    std::lock_guard bl(b->Mutex());
    if (b->IsStatus(BASE_BUSY)) {
      if (!result) result = cust_error::BaseBusy;
      continue;
    }
    if (b->Lingering()) {
      CloseLingering(*b);
      continue;
    }
    if (Error err = db->Close()) logger::ErrorLogger.Println("close base", name, err.Text());
  }
  return result;
}

// ---- GetInfo --------------------------------------------------------------------

Result<BaseStatT> BasesT::GetInfo(BaseT& b) {
  std::lock_guard bl(b.Mutex());
  BaseSettingsT s = b.Settings();
  if (const std::string p = Slashes(s.Path); p.empty() || p.front() != '/') {
    s.Path = config::BaseFolder(p, MainPath());
    b.SetSettings(s);
  }
  const std::string folder = util::CleanPath(Slashes(s.Path));
  const std::string stem = BasePath(folder, b.Name());

  std::vector<std::string> files;
  if (s.FsType == "fs") {
    files.push_back(stem + ".db");
  } else if (s.FsType == "fs_mp" || s.FsType.empty()) {
    files = PartFiles(folder, b.Name());
  }
  for (const char* ext : {".dmi", ".bmi", ".srd", kBlockJournalExt}) files.push_back(stem + ext);
  int64_t size = 0;
  for (const std::string& f : files) {
    std::error_code ec;
    const uintmax_t n = std::filesystem::file_size(f, ec);
    if (!ec) size += static_cast<int64_t>(n);
  }

  int64_t series = 0;
  if (std::shared_ptr<Sorvik> db = b.Db(); db != nullptr && !db->IsClose()) {
    series = db->Series().Len();
    b.SetSeriesCount(series);
  } else {
    series = b.SeriesCount();
    if (series == 0) {
      // Only a file that is there is counted: the count must create nothing.
      Result<bool> legacy = Exists(stem + kSeriesFileExt);
      if (legacy.ok() && *legacy) {
        Result<int64_t> n = SeriesCount(stem);
        if (n.ok()) series = *n;
      }
    }
  }

  const concurrency::Clock::time_point now = clock()->Now();
  bool known;
  {
    std::lock_guard dl(docs_mu_);
    known = stored_.count(&b) != 0;
  }
  BaseStatT stat;
  bool scan;
  {
    std::lock_guard sl(stats_mu_);
    if (known) stat = stats_[&b];
    scan = !stat.lastScan || now - *stat.lastScan > kDiskScanPeriod;
  }
  if (scan) {
    stat.lastScan = now;
    Result<UnitStat> d = opts_.disk_usage ? opts_.disk_usage(folder) : VolumeUsage(folder);
    if (d.ok()) stat.DiskStat = *d;
  }
  Result<UnitStat> m = opts_.memory_usage ? opts_.memory_usage() : MachineMemory();
  if (m.ok()) stat.MemStat = *m;
  stat.BaseSize = size;
  stat.Series = series;
  if (known) {
    std::lock_guard sl(stats_mu_);
    stats_[&b] = stat;
  }
  return stat;
}

}  // namespace core
