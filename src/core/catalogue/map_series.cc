#include "core/catalogue/map_series.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <span>

#include "core/base_fs/file_io.h"
#include "core/types/block_layout.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"
#include "foundation/util/big_endian.h"
#include "foundation/util/buff_reader.h"
#include "foundation/text/duration.h"
#include "foundation/util/file.h"

namespace core {

using cust_error::Error;
using cust_error::Result;

namespace {

constexpr int64_t kMinTime = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();
constexpr int64_t kLegacyHeader = 8;
constexpr uint32_t kLengthInvalidBit = 0x80000000u;

const char* const kLegacyExt = ".srd";

bool BlobType(int64_t type) { return type == 19 || type == 20 || type == 28; }

void DebugLoadTime(std::chrono::steady_clock::time_point started) {
  if (logger::DebugLevel() != 2) return;
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - started);
  logger::DebugLogger.Println("load series", util::DurationString(took.count()));
}

void RemoveQuietly(const std::string& path) { ::unlink(path.c_str()); }

// The record bytes of a read: blob values come back as bytes; a text is taken
// as its bytes too.
std::span<const uint8_t> ValueBytes(const cross_def::Value& v) {
  if (const cross_def::Bytes* b = v.If<cross_def::Bytes>()) return {b->data(), b->size()};
  if (const std::string* s = v.If<std::string>()) {
    return {reinterpret_cast<const uint8_t*>(s->data()), s->size()};
  }
  return {};
}

// The series of the first record of a read of one id.
Result<SeriesT> FirstRecord(RecWitchCP& page, int64_t id) {
  if (page.Recs.empty() || page.Recs.front().Time != id) {
    return Error(cust_error::SeriesNotFound);
  }
  SeriesT s;
  Error err = s.decode(ValueBytes(page.Recs.front().Value));
  if (err) return err;
  return s;
}

// The legacy series file, read record by record. Lengths are checked against
// the bytes that remain before anything is allocated.
class LegacyFile {
 public:
  explicit LegacyFile(std::string path) : path_(std::move(path)) {}
  ~LegacyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LegacyFile(const LegacyFile&) = delete;
  LegacyFile& operator=(const LegacyFile&) = delete;

  const std::string& path() const { return path_; }

  Error Open(bool create) {
    Result<int> fd = file_io::OpenRw(path_, create);
    if (!fd.ok()) return fd.error();
    fd_ = *fd;
    return {};
  }
  Error Close() {
    if (fd_ < 0) return {};
    const int fd = fd_;
    fd_ = -1;
    return file_io::CloseFd(fd, path_);
  }
  Result<int64_t> Size() { return file_io::FdSize(fd_, path_); }
  Error ReadAt(std::span<uint8_t> buf, int64_t pos) {
    return file_io::ReadFull(fd_, path_, buf, pos, nullptr);
  }

  // The length word at `pos`: EOF when the file ends there or inside it.
  Result<uint32_t> ReadLength(int64_t pos) {
    uint8_t w[4];
    if (Error err = ReadAt(w, pos)) return err;
    return util::GetU32(w);
  }
  // Whether a record of `len` bytes after the length word at `pos` fits in
  // a file of `size` bytes.
  static bool Fits(uint32_t len, int64_t pos, int64_t size) {
    return (len & kLengthInvalidBit) == 0 && static_cast<int64_t>(len) <= size - pos - 4;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Records written while the base opens may move the system series' first
// block; its entry must reach the info block then, before the block set
// links the loaded entries.
void LinkSystemEntry(CatalogueStoreT* store, MapIndexBlockT& index) {
  if (store == nullptr) return;
  if (MapIndexBlockT::Entry e = index.Load(SeriesInfoId)) {
    std::lock_guard<std::mutex> l(e->mutex());
    if (e->refBase == nullptr) e->refBase = store->InfoBlock();
  }
}

// An error of the file together with a failure to close it.
Error WithClose(Error err, LegacyFile& f) {
  Error c = f.Close();
  if (!c) return err;
  return Error::Plain(err.Text() + "; " + c.Text(), err);
}

}  // namespace

std::pair<SeriesPtr, bool> MapSeries::Load(int64_t id) {
  if (id == SeriesInfoId) return LoadSysSeries(id);
  return LoadSeries(id);
}

std::pair<SeriesPtr, bool> MapSeries::LoadSeries(int64_t id) {
  std::lock_guard<std::mutex> l(mu_);
  if (!series_) return {nullptr, false};
  auto it = series_->find(id);
  if (it == series_->end()) return {nullptr, false};
  return {it->second, true};
}

std::pair<SeriesPtr, bool> MapSeries::LoadSysSeries(int64_t id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = sys_.find(id);
  if (it == sys_.end()) return {nullptr, false};
  return {it->second, true};
}

void MapSeries::SetSeries(SeriesPtr s) {
  std::lock_guard<std::mutex> l(mu_);
  if (series_) (*series_)[s->Id] = std::move(s);
  Changed();
}

void MapSeries::SetSysSeries(SeriesPtr s) {
  std::lock_guard<std::mutex> l(mu_);
  sys_[s->Id] = std::move(s);
  Changed();
}

void MapSeries::DelSeries(int64_t id) {
  std::lock_guard<std::mutex> l(mu_);
  if (series_) series_->erase(id);
  if (id >= 0 && id < free_from_) free_from_ = id;
  Changed();
}

void MapSeries::CheckOrAdd(SeriesPtr s) {
  std::lock_guard<std::mutex> l(mu_);
  if (s->Id == SeriesInfoId) {
    sys_.emplace(s->Id, std::move(s));
  } else if (series_) {
    series_->emplace(s->Id, std::move(s));
  }
  Changed();
}

int64_t MapSeries::Len() {
  std::lock_guard<std::mutex> l(mu_);
  if (!series_) return 0;
  int64_t n = 0;
  for (const auto& [id, s] : *series_)
    if (!s->deleted) ++n;
  return n;
}

std::vector<SeriesPtr> MapSeries::GetAll() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<SeriesPtr> out;
  if (!series_) return out;
  out.reserve(series_->size());
  for (const auto& [id, s] : *series_) out.push_back(s);
  return out;
}

std::vector<SeriesPtr> MapSeries::GetSystemAll() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<SeriesPtr> out;
  for (const auto& [id, s] : sys_) out.push_back(s);
  return out;
}

void MapSeries::Close() {
  std::lock_guard<std::mutex> l(mu_);
  series_.reset();
  free_from_ = 0;
  Changed();
}

// ---- opening ----

Error MapSeries::Open(const std::string& stem, MapIndexBlockT& index, uint64_t version) {
  if (version == 1) return openLegacy(stem, index);
  if (version == 2 || version == 3) return openStored(stem, index);
  // Other versions are refused before the catalogue is read.
  RemoveQuietly(stem + kLegacyExt);
  return {};
}

Error MapSeries::openLegacy(const std::string& stem, MapIndexBlockT& index) {
  const auto started = std::chrono::steady_clock::now();
  const SeriesPtr system = std::make_shared<SeriesT>(SeriesT::SystemSeries());
  LegacyFile f(stem + kLegacyExt);
  if (Error err = f.Open(true)) return err;
  Result<int64_t> size = f.Size();
  if (!size.ok()) return WithClose(size.error(), f);
  if (*size == 0) {
    // Nothing to move; the system series is entered all the same so that the
    // catalogue can be written before the next opening.
    CheckOrAdd(system);
    f.Close();
    RemoveQuietly(f.path());
    return {};
  }
  uint8_t header[kLegacyHeader];
  if (Error err = f.ReadAt(header, 0)) return WithClose(err, f);

  std::vector<uint8_t> body;
  for (int64_t pos = kLegacyHeader;;) {
    Result<uint32_t> len = f.ReadLength(pos);
    if (!len.ok()) {
      if (cust_error::Is(len.error(), util::ErrEOF)) break;
      return WithClose(len.error(), f);
    }
    if (!LegacyFile::Fits(*len, pos, *size)) {
      return WithClose(Error::WithContext(cust_error::MapSeriesDataBroken,
                                          f.path() + ": record at " + std::to_string(pos) +
                                              " has length " + std::to_string(*len) + ", " +
                                              std::to_string(*size - pos - 4) + " bytes left"),
                       f);
    }
    body.resize(*len);
    if (Error err = f.ReadAt(body, pos + 4)) return WithClose(err, f);
    auto s = std::make_shared<SeriesT>();
    s->DecodeSRD(body);
    s->offset = pos;
    pos += 4 + static_cast<int64_t>(*len);
    // The system series is constant: a legacy record of its id would change
    // its class and stop every catalogue write.
    if (s->deleted || s->Id == SeriesInfoId) continue;
    CheckOrAdd(std::move(s));
  }

  std::vector<SeriesPtr> all = GetAll();
  for (const SeriesPtr& s : all) {
    if (MapIndexBlockT::Entry e = index.Load(s->Id)) {
      std::lock_guard<std::mutex> l(e->mutex());
      e->linkSeries = s;
    }
  }
  CheckOrAdd(system);
  DebugLoadTime(started);

  LinkSystemEntry(store_, index);
  std::sort(all.begin(), all.end(),
            [](const SeriesPtr& a, const SeriesPtr& b) { return a->Id < b->Id; });
  {
    std::unique_lock<std::mutex> blk;
    if (store_ != nullptr) blk = std::unique_lock<std::mutex>(store_->FileMutex());
    for (const SeriesPtr& s : all) {
      if (Error err = WriteRecord(*s)) {
        f.Close();
        return err;
      }
    }
  }
  if (store_ != nullptr) {
    if (Error err = store_->MarkStoredFormat()) {
      f.Close();
      return err;
    }
  }
  if (Error err = f.Close()) logger::ErrorLogger.Println(err.Text());
  if (::unlink(f.path().c_str()) != 0) {
    logger::ErrorLogger.Println("remove " + f.path() + ":", std::strerror(errno));
  }
  return {};
}

Error MapSeries::openStored(const std::string& stem, MapIndexBlockT& index) {
  SetSysSeries(std::make_shared<SeriesT>(SeriesT::SystemSeries()));
  auto take = [this](const RecT& r) {
    auto s = std::make_shared<SeriesT>();
    if (s->decode(ValueBytes(r.Value))) return;  // a record that does not decode is passed over
    s->TransitValues.reset();
    CheckOrAdd(std::move(s));
  };

  // Without an index entry the system series holds nothing to read; a legacy
  // file a repair left may still name the series, so it is merged all the same.
  if (index.Load(SeriesInfoId)) {
    Result<RecWitchCP> page =
        store_ != nullptr ? store_->ReadRecords(kMinTime, kMaxTime)
                          : Result<RecWitchCP>(cust_error::BaseNotOpened);
    RecWitchCP cur;
    bool read = true;
    if (!page.ok()) {
      if (cust_error::Is(page.error(), cust_error::SeriesIndexNotFound)) {
        read = false;
      } else if (!cust_error::Is(page.error(), cust_error::DataNextDataIndex)) {
        return page.error();
      }
    } else {
      cur = std::move(*page);
    }
    if (read) {
      for (const RecT& r : cur.Recs) take(r);
      while (cur.HasContinuation && cur.EndCP) {
        const RecordPointerT cp = *cur.EndCP;
        Result<RecWitchCP> next = store_->ReadRecordsFrom(cp);
        if (!next.ok()) {
          if (cust_error::Is(next.error(), cust_error::DataNextDataIndex)) break;
          return next.error();
        }
        cur = std::move(*next);
        // Pages from a pointer begin with the record it names, seen already.
        if (cur.Recs.size() < 2) break;
        for (size_t i = 1; i < cur.Recs.size(); ++i) take(cur.Recs[i]);
      }
    }
  }
  return mergeLegacy(stem, index);
}

Error MapSeries::mergeLegacy(const std::string& stem, MapIndexBlockT& index) {
  const auto started = std::chrono::steady_clock::now();
  LegacyFile f(stem + kLegacyExt);
  Result<bool> exists = util::IsExistsFile(f.path());
  if (!exists.ok() || !*exists) {
    DebugLoadTime(started);
    return {};
  }
  if (!f.Open(false)) {
    Result<int64_t> size = f.Size();
    uint8_t header[kLegacyHeader];
    if (size.ok() && *size > 0 && !f.ReadAt(header, 0)) {
      LinkSystemEntry(store_, index);
      std::vector<uint8_t> body;
      for (int64_t pos = kLegacyHeader;;) {
        Result<uint32_t> len = f.ReadLength(pos);
        if (!len.ok() || !LegacyFile::Fits(*len, pos, *size)) break;
        body.resize(*len);
        if (Error err = f.ReadAt(body, pos + 4)) return WithClose(err, f);
        SeriesT s;
        s.DecodeSRD(body);
        s.offset = pos;
        // The repair writes live series only: the mark is not looked at.
        s.deleted = false;
        pos += 4 + static_cast<int64_t>(*len);
        if (s.Id == SeriesInfoId || LoadSeries(s.Id).second) continue;
        const int64_t id = s.Id;
        Error err = Add(std::move(s));
        if (!err) {
          if (MapIndexBlockT::Entry e = index.Load(id)) {
            // The series has blocks already: a second first block would
            // split its chain.
            SeriesPtr stored = LoadSeries(id).first;
            std::lock_guard<std::mutex> l(e->mutex());
            e->linkSeries = stored;
          } else {
            std::lock_guard<std::mutex> blk(store_->FileMutex());
            err = store_->AddFirstBlockHeld(id);
          }
        }
        if (err) {
          logger::ErrorLogger.Println("merge of " + f.path() + ", series " + std::to_string(id) +
                                      ": " + err.Text());
          f.Close();
          return err;
        }
      }
    }
    f.Close();
  }
  DebugLoadTime(started);
  RemoveQuietly(f.path());
  return {};
}

// ---- changes ----

Error MapSeries::WriteRecord(const SeriesT& s) {
  if (store_ == nullptr) return cust_error::BaseNotOpened;
  Result<std::vector<uint8_t>> bytes = s.encode();
  if (!bytes.ok()) return bytes.error();
  return store_->WriteRecordHeld(s.Id, cross_def::Value(std::move(*bytes)));
}

Error MapSeries::Add(SeriesT s) { return addWithId(std::move(s), false, false).error(); }

Result<int64_t> MapSeries::AddWithFreeId(SeriesT s, bool name_by_id) {
  return addWithId(std::move(s), true, name_by_id);
}

Result<int64_t> MapSeries::addWithId(SeriesT s, bool free_id, bool name_by_id) {
  if (store_ == nullptr) return Error(cust_error::BaseNotOpened);
  std::lock_guard<std::mutex> blk(store_->FileMutex());
  std::lock_guard<std::mutex> m(mod_);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!series_) return Error(cust_error::BaseNotOpened);
    if (free_id) {
      // Among 0..size one id is always free; the search starts where the
      // last one ended, so a run of such creates costs O(1) each.
      int64_t id = free_from_;
      while (series_->count(id)) ++id;
      free_from_ = id;
      s.Id = id;
      if (name_by_id) s.Name = std::to_string(id);
    }
    if (s.Id == SeriesInfoId) return Error(cust_error::IncorrectNewSeriesId);
    if (series_->count(s.Id)) return Error(cust_error::IncorrectSeriesIdExist);
  }
  auto [valid, cls] = ValidSeriesType(s.Type);
  if (!valid) return Error(cust_error::IncorrectNewSeriesType);
  s.Class = cls;
  // Entered only once its record is written: a series that is in memory but
  // not in the base would vanish at the next opening.
  if (Error err = WriteRecord(s)) return err;
  const int64_t id = s.Id;
  SetSeries(std::make_shared<SeriesT>(std::move(s)));
  return id;
}

Error MapSeries::Update(SeriesT s) {
  if (store_ == nullptr) return cust_error::BaseNotOpened;
  std::lock_guard<std::mutex> blk(store_->FileMutex());
  std::lock_guard<std::mutex> m(mod_);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!series_) return cust_error::BaseNotOpened;
    if (!series_->count(s.Id)) return cust_error::IncorrectSeriesIdExist;
  }
  // The transit values live only in the stored record: they are taken from
  // it in the same step, so a transit change beside this one is never undone.
  Result<SeriesT> stored = readSeriesHeld(s.Id);
  if (stored.ok()) {
    s.TransitValues = std::move(stored->TransitValues);
  } else if (cust_error::Is(stored.error(), cust_error::SeriesNotFound)) {
    s.TransitValues.reset();
  } else {
    return stored.error();
  }
  return updateHeld(std::move(s));
}

Error MapSeries::updateHeld(SeriesT s) {
  SeriesPtr old;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!series_) return cust_error::BaseNotOpened;
    auto it = series_->find(s.Id);
    if (it == series_->end()) return cust_error::IncorrectSeriesIdExist;
    old = it->second;
  }
  const uint8_t cls = BlobType(s.Type) ? kClassBlob : kClassRows;
  if (s.Type < 0 || s.Type > 28 || cls != old->Class) return cust_error::IncorrectNewSeriesType;
  if (Error err = WriteRecord(s)) return err;
  s.TransitValues.reset();
  auto fresh = std::make_shared<SeriesT>(std::move(s));
  SetSeries(fresh);
  if (MapIndexBlockT::Entry e = store_->IndexEntry(fresh->Id)) {
    std::lock_guard<std::mutex> l(e->mutex());
    e->linkSeries = fresh;
  }
  return {};
}

Error MapSeries::Store(const RowBlockT& block) {
  // Its record lives in the system series itself; creating it here would
  // write to the series being created.
  if (block.Id == SeriesInfoId) return cust_error::IncorrectNewSeriesId;
  std::lock_guard<std::mutex> m(mod_);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!series_) return cust_error::BaseNotOpened;
    if (series_->count(block.Id)) return {};
  }
  auto s = std::make_shared<SeriesT>();
  s->Name = std::to_string(block.Id);
  s->Type = 27;
  s->Id = block.Id;
  s->Class = block.Class;
  // As in Add: entered only once the record is written.
  if (Error err = WriteRecord(*s)) return err;
  SetSeries(std::move(s));
  return {};
}

Error MapSeries::Delete(int64_t id) {
  if (store_ == nullptr) {
    if (!LoadSeries(id).second) return cust_error::IncorrectSeriesNotFound;
    return cust_error::BaseNotOpened;
  }
  // The record goes through the row deletion, which runs under blockDBMutex:
  // taken before mod_, as every writer here does. The engine's series
  // deletion, which holds blockDBMutex already, calls the held variant.
  std::lock_guard<std::mutex> blk(store_->FileMutex());
  std::lock_guard<std::mutex> m(mod_);
  // The record first: when its removal fails, the entry stays.
  return store_->DeleteSeriesHeld(id);
}

// ---- stored records and transit values ----

Result<SeriesT> MapSeries::readSeries(int64_t id) {
  if (store_ == nullptr) return Error(cust_error::BaseNotOpened);
  Result<RecWitchCP> r = store_->ReadRecords(id, id);
  if (!r.ok()) return r.error();
  return FirstRecord(*r, id);
}

// For a holder of blockDBMutex: the paged read gives the first record at or
// after the id.
Result<SeriesT> MapSeries::readSeriesHeld(int64_t id) {
  Result<RecWitchCP> r = store_->ReadRecordHeld(id);
  if (!r.ok()) return r.error();
  return FirstRecord(*r, id);
}

Error MapSeries::changeTransit(int64_t id, const std::function<Error(SeriesT&)>& change) {
  if (store_ == nullptr) return cust_error::BaseNotOpened;
  std::lock_guard<std::mutex> blk(store_->FileMutex());
  std::lock_guard<std::mutex> m(mod_);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!series_) return cust_error::BaseNotOpened;
  }
  Result<SeriesT> s = readSeriesHeld(id);
  if (!s.ok()) return s.error();
  if (Error err = change(*s)) return err;
  return updateHeld(std::move(*s));
}

Result<std::optional<std::map<std::string, std::string>>> MapSeries::GetTransitValues(int64_t id) {
  Result<SeriesT> s = readSeries(id);
  if (!s.ok()) return s.error();
  return std::move(s->TransitValues);
}

Result<std::string> MapSeries::GetTransitValue(int64_t id, const std::string& key) {
  Result<SeriesT> s = readSeries(id);
  if (!s.ok()) return s.error();
  if (s->TransitValues) {
    auto it = s->TransitValues->find(key);
    if (it != s->TransitValues->end()) return it->second;
  }
  return Error(cust_error::IncorrectSeriesTransitValueKey);
}

Error MapSeries::SetTransitValue(int64_t id, const std::string& key, const std::string& value) {
  return changeTransit(id, [&](SeriesT& s) {
    if (!s.TransitValues) s.TransitValues.emplace();
    (*s.TransitValues)[key] = value;
    return Error{};
  });
}

Error MapSeries::SetTransitValues(int64_t id, std::map<std::string, std::string> values) {
  return changeTransit(id, [&](SeriesT& s) {
    s.TransitValues = std::move(values);
    return Error{};
  });
}

Error MapSeries::RemoveTransitValue(int64_t id, const std::string& key) {
  return changeTransit(id, [&](SeriesT& s) {
    if (s.TransitValues) s.TransitValues->erase(key);
    return Error{};
  });
}

Error MapSeries::RemoveTransitValues(int64_t id) {
  return changeTransit(id, [](SeriesT& s) {
    s.TransitValues.reset();
    return Error{};
  });
}

}  // namespace core
