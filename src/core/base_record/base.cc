/*
 * Holds one base's settings, run-time figures and status word in memory behind two separate
 * mutexes. A status change updates the word and hands the event to the bus under the same status
 * lock, so events go to the bus in the order of the changes they report. The other accessors take
 * the field lock briefly and hand out copies. Anything slow or able to call back, such as the disk
 * query, the info block I/O or the release of an engine instance, runs with the field lock free.
 */
#include "core/base_record/base.h"

#include <utility>

#include "core/types/block_io.h"
#include "core/types/block_layout.h"
#include "foundation/cust_error/errors.h"
#include "foundation/event/event.h"
#include "foundation/event/event_system.h"
#include "foundation/text/data_size.h"
#include "foundation/util/disk.h"
#include "foundation/text/duration.h"

namespace core {

config::LoopingT StoredLoopingT::ToConfig() const {
  config::LoopingT l;
  l.Type = Type;
  l.Lt = Lt;
  // Text that does not parse is not reported, it gives 0; "30d" gives 2592000 seconds, held as
  // 2592000000000000 nanoseconds.
  if (!Lt.empty()) l.LifeTime = util::ParseDuration(Lt).value_or(0);
  return l;
}

BaseT::BaseT(BaseSettingsT settings) : BaseT(std::move(settings), EnvT{}) {}

// Members are initialised in declaration order, so name_ copies the name before settings_ moves
// the whole struct away. Declaring settings_ ahead of name_ would leave the name read from a
// moved-from string.
BaseT::BaseT(BaseSettingsT settings, EnvT env)
    : bus_(env.bus != nullptr ? env.bus : &event::Event()),
      free_space_(env.free_space ? std::move(env.free_space)
                                 : FreeSpaceFn([](const std::string& path) {
                                     return util::NewDiskUsage(path).Free();
                                   })),
      name_(settings.Name),
      settings_(std::move(settings)) {
  // The live word is status_; the copy in settings_ stays 0 and Settings() fills it in on the way
  // out.
  settings_.StatusFlag = 0;
}

StoredLoopingT BaseT::LoopingSetting() const {
  std::lock_guard lk(fields_mu_);
  return settings_.Looping;
}

BaseSettingsT BaseT::Settings() const {
  // Read before fields_mu_ is taken, because no other lock may be acquired under the leaf lock.
  // The status can therefore be slightly older than the rest of the copy.
  const int64_t status = StatusFlag();
  std::lock_guard lk(fields_mu_);
  BaseSettingsT s = settings_;
  s.StatusFlag = status;
  return s;
}

void BaseT::SetSettings(BaseSettingsT settings) {
  std::lock_guard lk(fields_mu_);
  // The caller's name is overridden, so settings_.Name cannot drift from the constant name_ that
  // status events carry.
  settings.Name = name_;
  settings.StatusFlag = 0;
  settings_ = std::move(settings);
}

void BaseT::SetStatus(int bit, int64_t key) { ChangeStatus(bit, true, key); }
void BaseT::ClearStatus(int bit, int64_t key) { ChangeStatus(bit, false, key); }

// The lock covers both the read-modify-write and the send, so concurrent changes of different bits
// are not lost. From status 1, setting bit 3 gives 9, and clearing bit 0 then gives 8. The event
// goes out even if the bit already had the requested value.
void BaseT::ChangeStatus(int bit, bool set, int64_t key) {
  std::lock_guard lk(status_mu_);
  // A shift by a negative count or by 64 or more is undefined: such bits name nothing.
  if (bit >= 0 && bit < 64) {
    // Unsigned arithmetic lets bit 63, the sign bit of status_, be handled like the others.
    const uint64_t mask = uint64_t{1} << bit;
    uint64_t s = static_cast<uint64_t>(status_);
    s = set ? (s | mask) : (s & ~mask);
    status_ = static_cast<int64_t>(s);
  }
  if (key == ALL) {
    SendLocked(ALL);
  } else if (key != NO_ONE) {
    SendLocked(key);
  }
}

bool BaseT::IsStatus(int bit) const {
  if (bit < 0 || bit >= 64) return false;
  std::lock_guard lk(status_mu_);
  return (static_cast<uint64_t>(status_) >> bit) & 1u;
}

int64_t BaseT::StatusFlag() const {
  std::lock_guard lk(status_mu_);
  return status_;
}

namespace {

event::OutPacketT StatusPacket(int64_t status, const std::string& name) {
  event::OutPacketT p;
  p.Param.emplace("status", cross_def::Value(status));
  p.Param.emplace("baseName", cross_def::Value(name));
  return p;
}

}  // namespace

// The caller already holds status_mu_, which is not recursive, so it must not be locked again
// here. The packet is built from the status as it stands at this moment.
void BaseT::SendLocked(int64_t key) {
  event::OutPacketT p = StatusPacket(status_, name_);
  if (key == ALL) {
    bus_->Publish(event::BaseStatus, std::move(p), -1);
  } else {
    bus_->Send(event::BaseStatus, std::move(p), key);
  }
}

void BaseT::SendBaseStatus() {
  std::lock_guard lk(status_mu_);
  SendLocked(ALL);
}

void BaseT::SendBaseStatusSingle(int64_t key) {
  std::lock_guard lk(status_mu_);
  SendLocked(key);
}

// The limit is checked only for growth. Going from 0 to 512 KiB with 1 MiB free fits the growth
// but fails the 5 MiB floor, while shrinking never asks for free space. On any error size_ keeps
// its old value.
cust_error::Error BaseT::SetDbSize(std::string_view text) {
  if (text.empty()) return cust_error::BaseIncorrectSize;
  cust_error::Result<int64_t> parsed = util::ParseSizeInt64(text);
  if (!parsed.ok()) return parsed.error();
  const int64_t next = *parsed;
  int64_t current;
  std::string path;
  {
    // Copies what the check needs, so that free_space_ is called without the lock.
    std::lock_guard lk(fields_mu_);
    current = size_;
    path = settings_.Path;
  }
  if (next > current) {
    // Both are non-negative, so the difference fits.
    const uint64_t growth = static_cast<uint64_t>(next - current);
    const uint64_t free = free_space_(path);
    if (free < growth || free < kMinFreeForGrowth) return cust_error::BaseNoFreeDiskSpace;
  }
  std::lock_guard lk(fields_mu_);
  size_ = next;
  return {};
}

// The member pointer selects which setting is written. The duration is parsed only to validate it;
// the text itself is stored as given, and a failed parse leaves the old text in place.
cust_error::Error BaseT::SetDuration(std::string_view text, std::string BaseSettingsT::*field) {
  cust_error::Result<int64_t> d = util::ParseDuration(text);
  if (!d.ok()) {
    const cust_error::Error cause = d.error();
    // The message holds the general text and the parser's text on two lines, and the wrapped error
    // keeps Is() matching IncorrectNewBaseProperties.
    return cust_error::Error::Plain(
        cust_error::Error(cust_error::IncorrectNewBaseProperties).Text() + "\n" + cause.Text(),
        cust_error::Error::Wrap(cust_error::IncorrectNewBaseProperties, cause));
  }
  std::lock_guard lk(fields_mu_);
  settings_.*field = std::string(text);
  return {};
}

cust_error::Error BaseT::SetAutoSaveDuration(std::string_view text) {
  return SetDuration(text, &BaseSettingsT::AutoSaveDuration);
}

cust_error::Error BaseT::SetAutoSaveInterval(std::string_view text) {
  return SetDuration(text, &BaseSettingsT::AutoSaveInterval);
}

int64_t BaseT::Size() const {
  std::lock_guard lk(fields_mu_);
  return size_;
}

void BaseT::SetSize(int64_t size) {
  std::lock_guard lk(fields_mu_);
  size_ = size;
}

cust_error::Result<int64_t> BaseT::ParseDbSize(std::string_view default_text) const {
  std::string text;
  {
    std::lock_guard lk(fields_mu_);
    text = settings_.DbSize;
  }
  // The copied text outlives the view made from it, so parsing needs no lock.
  return util::ParseSizeInt64(text.empty() ? default_text : std::string_view(text));
}

int64_t BaseT::RowsPerBlock() const {
  std::lock_guard lk(fields_mu_);
  return settings_.DataSize > 0 ? settings_.DataSize : kDefaultRowsPerBlock;
}

int64_t BaseT::IndexCacheCapacity() const {
  std::lock_guard lk(fields_mu_);
  return settings_.IndexCacheSize > 0 ? settings_.IndexCacheSize : kDefaultIndexCacheSize;
}

int64_t BaseT::SeriesCount() const {
  std::lock_guard lk(fields_mu_);
  return series_count_;
}

void BaseT::SetSeriesCount(int64_t n) {
  std::lock_guard lk(fields_mu_);
  series_count_ = n;
}

ravel_shift::ByteOrder BaseT::ConvOrder() const {
  std::lock_guard lk(fields_mu_);
  return conv_order_;
}

void BaseT::SetConvOrder(ravel_shift::ByteOrder order) {
  std::lock_guard lk(fields_mu_);
  conv_order_ = order;
}

// The returned pointer shares ownership, so the instance stays alive for the caller even if SetDb
// replaces it meanwhile.
std::shared_ptr<Sorvik> BaseT::Db() const {
  std::lock_guard lk(fields_mu_);
  return db_;
}

void BaseT::SetDb(std::shared_ptr<Sorvik> db) {
  // The old instance is released after the lock: its destructor joins tasks
  // that read this record's settings.
  std::shared_ptr<Sorvik> old;
  {
    std::lock_guard lk(fields_mu_);
    old = std::exchange(db_, std::move(db));
  }
}

// Goes through SetDb so that the old instance is released outside the lock here too.
void BaseT::ClearDb() { SetDb(nullptr); }

// The flag tells a missing key from a stored value that is itself empty.
std::pair<cross_def::Value, bool> BaseT::GetTransitValue(const std::string& key) const {
  std::lock_guard lk(fields_mu_);
  if (!settings_.TransitValues) return {cross_def::Value(), false};
  auto it = settings_.TransitValues->find(key);
  if (it == settings_.TransitValues->end()) return {cross_def::Value(), false};
  return {it->second, true};
}

void BaseT::SetTransitValue(const std::string& key, cross_def::Value value) {
  std::lock_guard lk(fields_mu_);
  if (!settings_.TransitValues) settings_.TransitValues.emplace();
  settings_.TransitValues->insert_or_assign(key, std::move(value));
}

void BaseT::RemoveTransitValue(const std::string& key) {
  std::lock_guard lk(fields_mu_);
  // Erasing the last key leaves an empty map, not null.
  if (settings_.TransitValues) settings_.TransitValues->erase(key);
}

// Takes no lock itself, since RowsPerBlock and ConvOrder each lock fields_mu_. The row count is
// read once, so buffer size and encoded count agree; the default of 200 rows gives 4050 bytes.
std::vector<uint8_t> BaseT::GenerateInfoBlock() const {
  const int64_t rows = RowsPerBlock();
  std::vector<uint8_t> block(static_cast<size_t>(BlockSize(rows)));
  EncodeInfoBlock(NewInfoBlock(rows, ConvOrder() == ravel_shift::kLittleEndian ? kOrderLittleEndian
                                                                               : kOrderBigEndian),
                  block);
  return block;
}

cust_error::Error BaseT::GetInfoBlock(FS& fs) {
  InfoBlockT info;
  cust_error::Error err = ReadInfoBlock(fs, RowsPerBlock(), &info);
  // An unknown format still delivers its fields, so they are stored and the error is returned
  // after them; any other error leaves the record untouched.
  if (err && !Is(err, cust_error::BaseUnknownFormat)) return err;
  std::lock_guard lk(fields_mu_);
  version_ = info.version;
  type_ = info.typ;
  block_data_size_ = info.units;
  system_series_offset_ = static_cast<int64_t>(info.seriesOffset);
  return err;
}

cust_error::Error BaseT::UpdateVersion(FS& fs, int64_t v) { return WriteInfoVersion(fs, v); }

cust_error::Error BaseT::UpdateSystemSeriesOffset(FS& fs, int64_t offset) {
  // Storage is written first, so a failed write leaves the offset in memory equal to the last one
  // written through here.
  if (cust_error::Error err = WriteInfoSeriesOffset(fs, offset)) return err;
  SetSystemSeriesOffset(offset);
  return {};
}

uint64_t BaseT::Version() const {
  std::lock_guard lk(fields_mu_);
  return version_;
}

uint64_t BaseT::Type() const {
  std::lock_guard lk(fields_mu_);
  return type_;
}

uint64_t BaseT::BlockDataSize() const {
  std::lock_guard lk(fields_mu_);
  return block_data_size_;
}

int64_t BaseT::SystemSeriesOffset() const {
  std::lock_guard lk(fields_mu_);
  return system_series_offset_;
}

void BaseT::SetSystemSeriesOffset(int64_t offset) {
  std::lock_guard lk(fields_mu_);
  system_series_offset_ = offset;
}

}  // namespace core
