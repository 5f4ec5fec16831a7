#include "core/block_index/map_index_block.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "core/base_fs/fs.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"
#include "foundation/util/big_endian.h"
#include "foundation/util/buff_reader.h"

namespace core {

namespace {

constexpr auto kDebounceQuiet = std::chrono::seconds(1);
constexpr uint32_t kLengthTopBit = 0x80000000u;

cust_error::Error CutShort(const std::string& path, size_t pos) {
  return cust_error::Error::Plain(fmt::format("read {}: cut short at {}", path, pos),
                                  cust_error::Error(util::ErrEOF));
}

}  // namespace

MapIndexBlockT::MapIndexBlockT(Options opts) : opts_(std::move(opts)) {}

MapIndexBlockT::~MapIndexBlockT() { StopDebounce(); }

MapIndexBlockT::Entry MapIndexBlockT::Load(int64_t id) {
  std::shared_lock lk(mx_);
  const auto& map = id == SeriesInfoId ? s_ : m_;
  auto it = map.find(id);
  return it == map.end() ? nullptr : it->second;
}

void MapIndexBlockT::Store(int64_t id, Entry entry) {
  if (entry == nullptr) return;
  std::lock_guard lk(mx_);
  if (id == SeriesInfoId) {
    s_[id] = std::move(entry);
  } else {
    if (closed_) return;
    m_[id] = std::move(entry);
  }
  version_.fetch_add(1, std::memory_order_acq_rel);
  changed_.store(true, std::memory_order_release);
}

cust_error::Error MapIndexBlockT::Delete(int64_t id) {
  std::lock_guard lk(mx_);
  auto& map = id == SeriesInfoId ? s_ : m_;
  if (map.erase(id) == 0) return cust_error::Error(cust_error::IncorrectSeriesNotFound);
  version_.fetch_add(1, std::memory_order_acq_rel);
  changed_.store(true, std::memory_order_release);
  return {};
}

int64_t MapIndexBlockT::Len() {
  std::shared_lock lk(mx_);
  return static_cast<int64_t>(m_.size());
}

std::vector<MapIndexBlockT::Entry> MapIndexBlockT::GetAll(bool include_system) {
  std::vector<Entry> out;
  std::shared_lock lk(mx_);
  out.reserve(m_.size() + (include_system ? s_.size() : 0));
  if (include_system) {
    for (const auto& [id, e] : s_) out.push_back(e);
  }
  for (const auto& [id, e] : m_) out.push_back(e);
  return out;
}

std::vector<MapIndexBlockT::Entry> MapIndexBlockT::GetAllSorted() {
  std::vector<Entry> all = GetAll(true);
  // E is read under each entry's lock, after the index lock is released.
  std::vector<std::pair<int64_t, Entry>> keyed;
  keyed.reserve(all.size());
  for (Entry& e : all) {
    std::lock_guard lk(e->mutex());
    keyed.emplace_back(e->E(), std::move(e));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < keyed.size(); ++i) all[i] = std::move(keyed[i].second);
  return all;
}

bool MapIndexBlockT::Changed() {
  if (changed_.load(std::memory_order_acquire)) return true;
  std::shared_lock lk(mx_);
  for (const auto* map : {&s_, &m_}) {
    for (const auto& [id, e] : *map) {
      if (e->Dirty()) return true;
    }
  }
  return false;
}

cust_error::Error MapIndexBlockT::Open(const std::string& stem) {
  const std::string path = stem + kIndexFileExt;
  // A temporary file left by a crash mid-save is never the index.
  ::unlink(TempFileName(path).c_str());

  cust_error::Result<std::vector<uint8_t>> data = ReadOrCreateFile(path);
  if (!data.ok()) return data.error();
  const std::vector<uint8_t>& b = *data;

  std::vector<Entry> entries;
  if (!b.empty()) {
    if (b.size() < 8) return CutShort(path, 0);
    if (util::GetU64(b.data()) != kIndexFileVersion) {
      logger::InfoLogger.Println("old base format convertation statrt (map)");
    }
    size_t pos = 8;
    // Fewer than 4 bytes after the last record are stray bytes, not a record.
    while (b.size() - pos >= 4) {
      const uint32_t len = util::GetU32(b.data() + pos);
      if (len & kLengthTopBit) {
        return cust_error::Error::WithContext(cust_error::BaseIndexCorrupted, path);
      }
      pos += 4;
      if (len > b.size() - pos) return CutShort(path, pos - 4);
      auto e = std::make_shared<BlockIndexT>();
      if (cust_error::Error err = e->decode({b.data() + pos, len})) return err;
      // The updaters need a range to work on: one range over the whole chain.
      if (e->SubIndex().empty()) {
        e->MutableSubIndex().push_back({e->Count(), e->S(), e->E(), e->Min(), e->Max()});
      }
      entries.push_back(std::move(e));
      pos += len;
    }
  }

  {
    std::lock_guard lk(mx_);
    path_ = path;
    closed_ = false;
  }
  {
    // A container opened again after Close debounces again.
    std::lock_guard lk(debounce_);
    stop_ = false;
  }
  for (Entry& e : entries) {
    const int64_t id = e->Id();
    if (Load(id) != nullptr) {
      logger::WarningLogger.Printf("{}: series {} listed twice, the later record kept", path, id);
    }
    Store(id, std::move(e));
  }
  return {};
}

cust_error::Error MapIndexBlockT::Save() {
  std::lock_guard save_lock(save_mx_);
  return SaveLocked();
}

cust_error::Error MapIndexBlockT::SaveLocked() {
  // Checked under the save lock: a save in flight has cleared the flag before
  // writing, and may still fail and set it again.
  if (!Changed()) return {};
  std::string path;
  {
    std::lock_guard lk(mx_);
    if (path_.empty() || closed_) return cust_error::Error(ErrFileClosed);
    path = path_;
  }
  // Changes made from here on mark the index again for the next save.
  changed_.store(false, std::memory_order_release);
  std::vector<Entry> entries = GetAllSorted();

  std::vector<uint8_t> image(8);
  util::PutU64(image.data(), kIndexFileVersion);
  for (const Entry& e : entries) {
    std::lock_guard lk(e->mutex());
    e->TakeDirty();
    e->EncodeTo(image);
    // No index file may name a first block of the system series that the
    // info block does not: the opening would refuse the base.
    if (cust_error::Error err = e->SyncSystemSeriesOffset()) {
      e->MarkDirty();
      changed_.store(true, std::memory_order_release);
      return err;
    }
  }
  if (cust_error::Error err = ReplaceFile(path, image, opts_.io)) {
    changed_.store(true, std::memory_order_release);
    return err;
  }
  return {};
}

void MapIndexBlockT::DebounceSave() {
  std::thread finished;
  {
    std::lock_guard lk(debounce_);
    if (stop_) return;
    time_start_ = opts_.clock->Now();
    ++requests_;
    if (debounce_is_run_) return;
    debounce_is_run_ = true;
    finished = std::move(saver_);
    try {
      saver_ = std::thread(&MapIndexBlockT::DebounceTick, this);
    } catch (const std::system_error& e) {
      // No thread to wait for quiet: the change stays marked and is saved
      // by the next save that gets one, or by Close.
      debounce_is_run_ = false;
      logger::ErrorLogger.Println("index saver not started:", e.what());
    }
  }
  // The previous saver cleared debounce_is_run_ on its way out and needs
  // nothing more; joined without the lock, so no caller waits on a join.
  if (finished.joinable()) finished.join();
}

void MapIndexBlockT::DebounceTick() {
  std::unique_lock lk(debounce_);
  for (;;) {
    if (stop_) {
      debounce_is_run_ = false;
      return;
    }
    const auto now = opts_.clock->Now();
    if (now - time_start_ > kDebounceQuiet) {
      // The save runs without the debounce lock, so that no request waits
      // for it: writers ask from under the engine's locks. A request made
      // meanwhile may have come after the save took its entries, so it gets
      // a save of its own once it has been quiet for long enough.
      const uint64_t asked = requests_;
      lk.unlock();
      if (cust_error::Error err = Save()) logger::ErrorLogger.Println(err.Text());
      lk.lock();
      if (requests_ == asked || stop_) {
        debounce_is_run_ = false;
        return;
      }
      continue;
    }
    const auto wake = now + kDebounceQuiet;
    while (!stop_ && opts_.clock->Now() < wake) {
      opts_.clock->WaitUntil(debounce_cv_, lk, wake);
    }
  }
}

void MapIndexBlockT::StopDebounce() {
  std::thread t;
  {
    std::lock_guard lk(debounce_);
    stop_ = true;
    debounce_cv_.notify_all();
    t = std::move(saver_);
  }
  if (t.joinable()) t.join();
}

cust_error::Error MapIndexBlockT::Close() {
  StopDebounce();
  std::unique_lock save_lock(save_mx_);
  {
    // A second Close has nothing left to save and must not re-arm the saver.
    std::lock_guard lk(mx_);
    if (closed_) return {};
  }
  if (cust_error::Error err = SaveLocked()) {
    // The debounce lock comes before the save lock.
    save_lock.unlock();
    std::lock_guard lk(debounce_);
    stop_ = false;
    return err;
  }
  // Still under the save lock, so no save that started after ours can write
  // the file once Close has returned.
  std::lock_guard lk(mx_);
  m_.clear();
  version_.fetch_add(1, std::memory_order_acq_rel);
  closed_ = true;
  return {};
}

}  // namespace core
