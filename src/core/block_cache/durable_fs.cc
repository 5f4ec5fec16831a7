#include "core/block_cache/durable_fs.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include "core/block_cache/block_journal.h"
#include "foundation/logger/logger.h"
#include "foundation/util/big_endian.h"
#include "foundation/util/buff_reader.h"

namespace core {

using cust_error::Error;
using cust_error::Result;

BaseInterface SecondJournalInterface(const BaseInterface& data) {
  return JournalInterface(data, kSecondJournalExt);
}

namespace {

// A record longer than this is taken as damage, never read.
constexpr int64_t kMaxRecord = 64 * MB;

}  // namespace

DurableFS::DurableFS(std::unique_ptr<FS> data, std::unique_ptr<FS> journal_a,
                     std::unique_ptr<FS> journal_b, int64_t block_size, std::string name)
    : data_(std::move(data)), block_size_(block_size), name_(std::move(name)) {
  journal_[0] = std::move(journal_a);
  journal_[1] = std::move(journal_b);
}

DurableFS::~DurableFS() = default;

int64_t DurableFS::WholeBlocks(int64_t size) const {
  // A block the end cuts (a new block's header written alone) is the next
  // epoch's as a whole: a held image of it would hide the writes that go
  // through past the end.
  return block_size_ > 0 ? size / block_size_ * block_size_ : size;
}

Error DurableFS::WriteHeader(FS& j, const Header& h) {
  std::array<uint8_t, kHeaderSize> b{};
  util::PutU64(b.data() + 8, kMagic);
  util::PutU64(b.data() + 16, h.epoch);
  util::PutI64(b.data() + 24, h.from);
  util::PutU64(b.data() + 32, h.state);
  util::PutI64(b.data() + 40, h.sealed);
  util::PutU64(b.data(), JournalCheck(std::span<const uint8_t>(b).subspan(8)));
  return j.WriteAt(b, 0);
}

Result<DurableFS::Header> DurableFS::ReadHeader(FS& j) {
  Header h;
  Result<int64_t> size = j.Stat();
  if (!size.ok()) return size.error();
  if (*size < kHeaderSize) return h;
  std::array<uint8_t, kHeaderSize> b{};
  if (Error err = j.ReadAt(b, 0)) return err;
  // Another version (the single record of before) or a torn header.
  if (util::GetU64(b.data() + 8) != kMagic) return h;
  if (JournalCheck(std::span<const uint8_t>(b).subspan(8)) != util::GetU64(b.data())) return h;
  h.valid = true;
  h.epoch = util::GetU64(b.data() + 16);
  h.from = util::GetI64(b.data() + 24);
  h.state = util::GetU64(b.data() + 32);
  h.sealed = util::GetI64(b.data() + 40);
  return h;
}

template <class Each>
Error DurableFS::ReadRecords(FS& j, uint64_t epoch, Each each) {
  Result<int64_t> size = j.Stat();
  if (!size.ok()) return size.error();
  std::array<uint8_t, kRecordHead> head{};
  std::vector<uint8_t> rec;
  for (int64_t at = kRecordsAt; at + kRecordHead <= *size;) {
    if (Error err = j.ReadAt(head, at)) return err;
    const int64_t pos = util::GetI64(head.data() + 16);
    const int64_t len = util::GetI64(head.data() + 24);
    // The first record that is not of this epoch, or not whole, ends it:
    // everything after it was written later.
    if (util::GetU64(head.data() + 8) != epoch || pos < 0 || len < 0 || len > kMaxRecord ||
        len > *size - at - kRecordHead) {
      break;
    }
    rec.resize(static_cast<size_t>(kRecordHead + len));
    if (Error err = j.ReadAt(rec, at)) return err;
    if (JournalCheck(std::span<const uint8_t>(rec).subspan(8)) != util::GetU64(rec.data())) break;
    if (Error err = each(at, pos, std::span<const uint8_t>(rec).subspan(kRecordHead))) return err;
    at += kRecordHead + len;
  }
  return {};
}

Error DurableFS::ImageLocked(int64_t at, std::vector<uint8_t>* image) {
  if (auto f = frozen_.find(at); f != frozen_.end()) {
    *image = f->second;
    return {};
  }
  image->assign(static_cast<size_t>(block_size_), 0);
  size_t got = 0;
  Error err = data_->ReadAt(*image, at, &got);
  if (err && !cust_error::Is(err, util::ErrEOF) && !cust_error::Is(err, ErrOutOfMemory)) return err;
  // Past the end of the data space the block is zeros.
  if (err) std::fill(image->begin() + static_cast<std::ptrdiff_t>(got), image->end(), 0);
  return {};
}

bool DurableFS::HeldInLocked(int64_t pos, int64_t end) const {
  if (images_.load(std::memory_order_acquire) == 0 || end <= pos) return false;
  const int64_t first = pos / block_size_ * block_size_;
  for (const Images* m : {&held_, &frozen_}) {
    auto it = m->lower_bound(first);
    if (it != m->end() && it->first < end) return true;
  }
  return false;
}

void DurableFS::OverlayLocked(std::span<uint8_t> buf, int64_t pos) const {
  const int64_t end = pos + static_cast<int64_t>(buf.size());
  for (int64_t at = pos / block_size_ * block_size_; at < end; at += block_size_) {
    const std::vector<uint8_t>* img = nullptr;
    if (auto h = held_.find(at); h != held_.end()) {
      img = &h->second;
    } else if (auto f = frozen_.find(at); f != frozen_.end()) {
      img = &f->second;
    }
    if (img == nullptr) continue;
    const int64_t from = std::max(pos, at);
    const int64_t to = std::min(end, at + block_size_);
    std::memcpy(buf.data() + (from - pos), img->data() + (from - at),
                static_cast<size_t>(to - from));
  }
}

Error DurableFS::HoldLocked(std::span<const uint8_t> buf, int64_t pos) {
  const auto len = static_cast<int64_t>(buf.size());
  record_.resize(static_cast<size_t>(kRecordHead + len));
  uint8_t* r = record_.data();
  util::PutU64(r + 8, epoch_);
  util::PutI64(r + 16, pos);
  util::PutI64(r + 24, len);
  if (len > 0) std::memcpy(r + kRecordHead, buf.data(), buf.size());
  util::PutU64(r, JournalCheck(std::span<const uint8_t>(record_).subspan(8)));
  // The record first: a kill from here on finds the write in the journal.
  if (Error err = journal_[cur_]->WriteAt(record_, end_)) {
    if (!IsDiskFull(err)) return err;
    // A full volume has no room for the journal to grow: the base must go
    // on recycling its own blocks, so the write goes in place as it did
    // before there were durable points (a power loss may tear it), and the
    // images held of its blocks take it too.
    if (!full_warned_) {
      full_warned_ = true;
      logger::WarningLogger.Println("base \"" + name_ +
                                    "\": the volume is full: blocks are written in place without "
                                    "the journal until it has room");
    }
    if (Error direct = data_->WriteAt(buf, pos)) return direct;
    for (int64_t at = pos / block_size_ * block_size_; at < pos + len; at += block_size_) {
      for (Images* m : {&held_, &frozen_}) {
        auto it = m->find(at);
        if (it == m->end()) continue;
        const int64_t from = std::max(pos, at);
        const int64_t to = std::min(pos + len, at + block_size_);
        std::memcpy(it->second.data() + (from - at), buf.data() + (from - pos),
                    static_cast<size_t>(to - from));
      }
    }
    return {};
  }
  full_warned_ = false;
  end_ += kRecordHead + len;
  return ImagesLocked(buf, pos);
}

Error DurableFS::ImagesLocked(std::span<const uint8_t> buf, int64_t pos) {
  const int64_t end = pos + static_cast<int64_t>(buf.size());
  for (int64_t at = pos / block_size_ * block_size_; at < end; at += block_size_) {
    auto it = held_.find(at);
    if (it == held_.end()) {
      std::vector<uint8_t> image;
      if (Error err = ImageLocked(at, &image)) return err;
      it = held_.emplace(at, std::move(image)).first;
    }
    const int64_t from = std::max(pos, at);
    const int64_t to = std::min(end, at + block_size_);
    std::memcpy(it->second.data() + (from - at), buf.data() + (from - pos),
                static_cast<size_t>(to - from));
  }
  images_.store(held_.size() + frozen_.size(), std::memory_order_release);
  return {};
}

Error DurableFS::StartEpochLocked(int j) {
  Result<int64_t> size = data_->Stat();
  if (!size.ok()) return size.error();
  cur_ = j;
  ++epoch_;
  from_ = WholeBlocks(*size);
  end_ = kRecordsAt;
  durable_end_.store(from_);
  return WriteHeader(*journal_[cur_], Header{true, epoch_, from_, kOpen, kRecordsAt});
}

Error DurableFS::Recover(Recovery* out) {
  std::lock_guard point(point_mu_);
  std::unique_lock lock(mu_);
  Recovery r;
  Header h[2];
  for (int j = 0; j < 2; ++j) {
    Result<Header> got = ReadHeader(*journal_[j]);
    if (!got.ok()) return got.error();
    h[j] = *got;
    if (h[j].valid) epoch_ = std::max(epoch_, h[j].epoch);
  }
  std::vector<int> live;
  for (int j = 0; j < 2; ++j) {
    if (h[j].valid && h[j].state != kDone) live.push_back(j);
  }
  std::sort(live.begin(), live.end(), [&](int a, int b) { return h[a].epoch < h[b].epoch; });
  int64_t durable = 0;
  if (!live.empty()) {
    durable = h[live.front()].from;
  } else {
    for (const Header& x : h) {
      if (x.valid) durable = std::max(durable, x.from);
    }
  }
  for (int j : live) {
    // Records before the sealed end name blocks that were whole when it was
    // written (the data space was synced first): they go in place. The rest
    // are tentative, and so is everything after the first tentative one.
    const int64_t sealed =
        h[j].state == kSealed ? std::numeric_limits<int64_t>::max() : h[j].sealed;
    bool wrote = false;
    bool held = false;
    if (Error err = ReadRecords(
            *journal_[j], h[j].epoch,
            [&](int64_t at, int64_t pos, std::span<const uint8_t> bytes) -> Error {
              const int64_t end = pos + static_cast<int64_t>(bytes.size());
              for (int64_t b = pos / block_size_ * block_size_; b < end; b += block_size_) {
                r.blocks.insert(b);
              }
              if (!tentative_ && at < sealed) {
                ++r.written_back;
                wrote = true;
                return data_->WriteAt(bytes, pos);
              }
              tentative_ = true;
              held = true;
              ++r.tentative;
              // Held as a write of this epoch is, with
              // the record it has already.
              return ImagesLocked(bytes, pos);
            })) {
      return err;
    }
    if (wrote) {
      if (Error err = data_->Sync()) return err;
    }
    if (held) {
      tentative_journals_.push_back(j);
      continue;
    }
    Header done = h[j];
    done.state = kDone;
    if (Error err = WriteHeader(*journal_[j], done)) return err;
    if (Error err = journal_[j]->Sync()) return err;
  }
  images_.store(held_.size(), std::memory_order_release);
  if (r.written_back > 0) {
    logger::WarningLogger.Println("base \"" + name_ + "\":", r.written_back,
                                  "writes of a sealed journal written in place again");
  }
  durable_end_.store(durable);
  tentative_flag_.store(tentative_);
  if (!tentative_) {
    if (Error err = data_->Sync()) return err;
    // The older journal takes the next epoch; the other one is done.
    const int j = !h[0].valid ? 0 : !h[1].valid ? 1 : (h[0].epoch <= h[1].epoch ? 0 : 1);
    if (Error err = StartEpochLocked(j)) return err;
    durable_end_.store(durable);
  }
  r.durable_end = durable;
  if (out != nullptr) *out = std::move(r);
  return {};
}

bool DurableFS::Tentative() const { return tentative_flag_.load(); }

Error DurableFS::SettleLocked(bool keep) {
  if (!tentative_) return {};
  int64_t n = 0;
  if (keep) {
    for (const auto& [at, image] : held_) {
      if (Error err = data_->WriteAt(image, at)) return err;
      ++n;
    }
  }
  if (Error err = data_->Sync()) return err;
  for (int j : tentative_journals_) {
    Result<Header> h = ReadHeader(*journal_[j]);
    if (!h.ok()) return h.error();
    Header done = *h;
    done.state = kDone;
    if (Error err = WriteHeader(*journal_[j], done)) return err;
    if (Error err = journal_[j]->Sync()) return err;
  }
  if (!keep && !held_.empty()) {
    logger::WarningLogger.Println("base \"" + name_ + "\": the changes of", held_.size(),
                                  "blocks since the last durable point are dropped: what they "
                                  "lead to did not reach the disk whole");
  }
  held_.clear();
  images_.store(0, std::memory_order_release);
  const int j = tentative_journals_.front();
  tentative_journals_.clear();
  tentative_ = false;
  tentative_flag_.store(false);
  (void)n;
  return StartEpochLocked(j);
}

Error DurableFS::Settle(bool keep) {
  std::lock_guard point(point_mu_);
  std::unique_lock lock(mu_);
  return SettleLocked(keep);
}

int64_t DurableFS::DurableEnd() const { return durable_end_.load(); }

Error DurableFS::FinishFrozen() {
  FS& j = *journal_[frozen_journal_];
  // The data space is synced: every block the records name is whole.
  if (Error err = WriteHeader(j, frozen_header_)) return err;
  if (Error err = j.Sync()) return err;
  for (const auto& [at, image] : frozen_) {
    if (Error err = data_->WriteAt(image, at)) return err;
  }
  if (Error err = data_->Sync()) return err;
  Header done = frozen_header_;
  done.state = kDone;
  if (Error err = WriteHeader(j, done)) return err;
  if (Error err = j.Sync()) return err;
  std::unique_lock lock(mu_);
  frozen_.clear();
  frozen_journal_ = -1;
  images_.store(held_.size(), std::memory_order_release);
  return {};
}

Error DurableFS::MakeDurableLocked() {
  if (tentative_flag_.load()) {
    std::unique_lock lock(mu_);
    if (Error err = SettleLocked(true)) return err;
  }
  if (frozen_journal_ >= 0) {
    // An earlier point failed on its way: its images are still frozen.
    if (Error err = data_->Sync()) return err;
    if (Error err = FinishFrozen()) return err;
  }
  int64_t from = 0;
  {
    std::unique_lock lock(mu_);
    if (!changed_.load() && held_.empty()) return {};
    changed_.store(false);
    committed_ = writes_.load(std::memory_order_acquire);
    Result<int64_t> size = data_->Stat();
    if (!size.ok()) return size.error();
    from = WholeBlocks(*size);
    if (!held_.empty()) {
      frozen_ = std::move(held_);
      held_.clear();
      frozen_journal_ = cur_;
      frozen_header_ = Header{true, epoch_, from_, kSealed, end_};
      if (Error err = StartEpochLocked(cur_ ^ 1)) return err;
    } else {
      // The same epoch goes on from the new end: no record of it lies there.
      from_ = from;
      if (Error err = WriteHeader(*journal_[cur_], Header{true, epoch_, from_, kOpen, end_})) {
        return err;
      }
    }
    images_.store(held_.size() + frozen_.size(), std::memory_order_release);
  }
  points_.fetch_add(1);
  // Every block written before the freeze, whole, before a record that
  // may name it counts.
  if (Error err = data_->Sync()) return err;
  if (frozen_journal_ >= 0) {
    if (Error err = FinishFrozen()) return err;
  } else if (Error err = journal_[cur_]->Sync()) {
    return err;
  }
  durable_end_.store(from);
  return {};
}

Error DurableFS::Commit() {
  std::lock_guard point(point_mu_);
  if (tentative_flag_.load()) {
    std::unique_lock lock(mu_);
    if (Error err = SettleLocked(true)) return err;
  }
  const uint64_t writes = writes_.load(std::memory_order_acquire);
  if (writes == committed_) return {};
  int64_t sealed = 0;
  {
    std::shared_lock lock(mu_);
    sealed = end_;
  }
  // The blocks the records may name first, then the records up to here.
  if (Error err = data_->Sync()) return err;
  {
    std::unique_lock lock(mu_);
    if (Error err = WriteHeader(*journal_[cur_], Header{true, epoch_, from_, kOpen, sealed})) {
      return err;
    }
  }
  if (Error err = journal_[cur_]->Sync()) return err;
  committed_ = writes;
  return {};
}

Error DurableFS::MakeDurable() {
  std::lock_guard point(point_mu_);
  return MakeDurableLocked();
}

Error DurableFS::ReadAt(std::span<uint8_t> buf, int64_t pos, size_t* n) {
  if (images_.load(std::memory_order_acquire) == 0) return data_->ReadAt(buf, pos, n);
  std::shared_lock lock(mu_);
  size_t got = 0;
  Error err = data_->ReadAt(buf, pos, &got);
  if (n != nullptr) *n = got;
  if (err) return err;
  OverlayLocked(buf, pos);
  return {};
}

Error DurableFS::WriteAt(std::span<const uint8_t> buf, int64_t pos, size_t* n) {
  if (n != nullptr) *n = 0;
  if (pos < 0) return ErrInvalidArgument;
  writes_.fetch_add(1, std::memory_order_acq_rel);
  if (tentative_flag_.load()) {
    if (Error err = Settle(true)) return err;
  }
  changed_.store(true, std::memory_order_release);
  const int64_t end = pos + static_cast<int64_t>(buf.size());
  {
    std::shared_lock lock(mu_);
    if (pos >= from_ && !HeldInLocked(pos, end)) return data_->WriteAt(buf, pos, n);
  }
  std::unique_lock lock(mu_);
  // A block held whole past the durable end takes later writes too.
  const int64_t split = HeldInLocked(std::max(pos, from_), end) ? end : std::min(end, from_);
  if (split <= pos) return data_->WriteAt(buf, pos, n);
  if (split < end) {
    // The new blocks past the durable end first: what the held bytes link
    // to is there before the link is (a roll-over's new block and the full
    // one's link to it).
    if (Error err = data_->WriteAt(buf.subspan(static_cast<size_t>(split - pos)), split)) {
      return err;
    }
  }
  if (Error err = HoldLocked(buf.first(static_cast<size_t>(split - pos)), pos)) return err;
  if (n != nullptr) *n = buf.size();
  return {};
}

Error DurableFS::WriteWhole(std::span<const uint8_t> buf, int64_t pos) {
  if (pos < 0) return ErrInvalidArgument;
  writes_.fetch_add(1, std::memory_order_acq_rel);
  if (tentative_flag_.load()) {
    if (Error err = Settle(true)) return err;
  }
  changed_.store(true, std::memory_order_release);
  std::unique_lock lock(mu_);
  const int64_t end = pos + static_cast<int64_t>(buf.size());
  // The space reaches the held bytes, as a write there would make it.
  if (Error err = data_->Grow(end)) return err;
  return HoldLocked(buf, pos);
}

Error DurableFS::Grow(int64_t size) {
  writes_.fetch_add(1, std::memory_order_acq_rel);
  changed_.store(true, std::memory_order_release);
  std::shared_lock lock(mu_);
  return data_->Grow(size);
}

Error DurableFS::Truncate(int64_t size) {
  std::lock_guard point(point_mu_);
  {
    std::shared_lock lock(mu_);
    if (size >= from_ && !HeldInLocked(size, std::numeric_limits<int64_t>::max() / 2)) {
      // Places past the durable end (a run reserved ahead): nothing of them
      // is held or in the journal.
      changed_.store(true, std::memory_order_release);
      writes_.fetch_add(1, std::memory_order_acq_rel);
      return data_->Truncate(size);
    }
  }
  // A cut into durable blocks: held images and records of them must not
  // come back over it.
  if (Error err = MakeDurableLocked()) return err;
  std::unique_lock lock(mu_);
  changed_.store(true, std::memory_order_release);
  if (Error err = data_->Truncate(size)) return err;
  for (auto it = held_.lower_bound(size / block_size_ * block_size_); it != held_.end();) {
    it = it->first >= size ? held_.erase(it) : std::next(it);
  }
  if (from_ > size) from_ = size;
  if (durable_end_.load() > size) durable_end_.store(size);
  images_.store(held_.size() + frozen_.size(), std::memory_order_release);
  return {};
}

Error DurableFS::Close() {
  Error first = MakeDurable();
  for (int j = 0; j < 2; ++j) {
    if (!journal_[j]) continue;
    if (!first) {
      Result<Header> h = ReadHeader(*journal_[j]);
      if (h.ok() && h->valid && h->state != kDone) {
        Header done = *h;
        done.state = kDone;
        Error err = WriteHeader(*journal_[j], done);
        if (!err) err = journal_[j]->Sync();
        if (err && !first) first = err;
      }
    }
    if (Error err = journal_[j]->Close(); err && !first) first = err;
  }
  if (Error err = data_->Close(); err && !first) first = err;
  return first;
}

Error DurableFS::Remove() {
  for (auto& j : journal_) {
    if (j) (void)j->Remove();
  }
  return data_->Remove();
}

}  // namespace core
