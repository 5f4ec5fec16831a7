// DurableFS: the data space of an open base as the engine writes it, so that
// a power loss (the kernel writes dirty pages back in any order and loses
// the rest) leaves only what a sync made whole.
//
// The data space up to `DurableEnd` was made durable by the last durable
// point (MakeDurable). A write there would put bytes that a power loss may
// keep or lose page by page over blocks that are whole now, so it is held
// back: its bytes go to the base's journal at once (a kill finds them
// there), into an image of each block they touch (reads see the images),
// and reach their place only at the next durable point, after the journal
// was synced. Writes past DurableEnd (new blocks at the end of the data
// space) go through at once: what a power loss takes of them was written
// since the last durable point.
//
// A durable point: the held images are frozen and DurableEnd moves to the
// end of the data space; the data space is synced, so that every block the
// frozen records may name is whole; the journal of the frozen records is
// sealed and synced; the images are written in place and synced; the
// journal is marked done. Two journal files take turns (".rwj" and ".rwk"),
// so that writers never wait for a durable point: while one is frozen, new
// held writes go to the other.
//
// After an unclean stop, Recover writes a sealed journal's records back (its
// blocks were whole when it was sealed) and holds the records of a journal
// never sealed as a tentative overlay: they are whole and in order, but a
// power loss may have kept them and lost some new block they link to. The
// open's check reads the base through them and keeps them (Settle(true)) or
// drops them (Settle(false)) when what they lead to is torn: then the base is
// as the last durable point left it. The first write settles them as kept.
//
// Thread-safe. Lock order: the durable point's lock, then the lock of the
// images and journals, then the wrapped storages' own locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "core/base_fs/fs.h"
#include "foundation/cust_error/error.h"

namespace core {

inline constexpr const char* kSecondJournalExt = ".rwk";

// The second journal file of the base whose data space `data` opens.
BaseInterface SecondJournalInterface(const BaseInterface& data);

class DurableFS final : public FS {
 public:
  // Journal layout, big-endian. Header at 0: check (of the 40 bytes after
  // it), magic, epoch, durable end when the epoch began, state, sealed end
  // (records before it were written after a sync of the data). Records from
  // kRecordsAt on: check (of everything after it), epoch, place, length,
  // the bytes.
  static constexpr int64_t kHeaderSize = 48;
  static constexpr int64_t kRecordHead = 32;
  static constexpr int64_t kRecordsAt = 4096;
  static constexpr uint64_t kMagic = 0x71726a0000000002;  // "qrj", version 2
  enum State : uint64_t { kOpen = 0, kSealed = 1, kDone = 2 };

  // What Recover found.
  struct Recovery {
    int64_t durable_end = 0;   // where the data space was durable up to
    int64_t written_back = 0;  // records of sealed journals written in place
    int64_t tentative = 0;     // records held for the check
    // Places of blocks that the tentative or written-back records touched.
    std::set<int64_t> blocks;
  };

  DurableFS(std::unique_ptr<FS> data, std::unique_ptr<FS> journal_a, std::unique_ptr<FS> journal_b,
            int64_t block_size, std::string name);
  ~DurableFS() override;

  // Once, before anything else reads or writes.
  cust_error::Error Recover(Recovery* out = nullptr);
  // Keeps (written in place and synced) or drops the tentative records and
  // starts a new epoch. Does nothing when there are none.
  cust_error::Error Settle(bool keep);
  bool Tentative() const;

  // The durable point; one runs at a time, a caller that arrives during one
  // waits for it and runs its own only when something changed meanwhile.
  cust_error::Error MakeDurable();
  // Makes every write so far durable without writing the held images in
  // place: the data space is synced, then the journal's records up to now
  // are sealed and synced (two syncs). What a create or an index save needs.
  cust_error::Error Commit();
  // Whether anything was written since the last durable point began.
  bool Changed() const { return changed_.load(std::memory_order_acquire); }
  int64_t DurableEnd() const;
  // Durable points that synced something, since the open.
  uint64_t DurablePoints() const { return points_.load(); }
  FS& data() { return *data_; }

  // FS. Sync is Commit; Close makes the data durable, marks the
  // journals done and closes every file.
  cust_error::Error Close() override;
  uint64_t Free() override { return data_->Free(); }
  cust_error::Error Init(const BaseInterface& bi) override { return data_->Init(bi); }
  cust_error::Error ReadAt(std::span<uint8_t> buf, int64_t pos, size_t* n = nullptr) override;
  cust_error::Error Remove() override;
  cust_error::Result<int64_t> Seek(int64_t offset, int whence) override {
    return data_->Seek(offset, whence);
  }
  cust_error::Result<int64_t> Stat() override { return data_->Stat(); }
  // A cut makes the data durable first: held images past it would return.
  cust_error::Error Truncate(int64_t size) override;
  cust_error::Error Grow(int64_t size) override;
  cust_error::Error WriteAt(std::span<const uint8_t> buf, int64_t pos,
                            size_t* n = nullptr) override;
  // Held back wherever it lies, so that no stop finds it half written.
  cust_error::Error WriteWhole(std::span<const uint8_t> buf, int64_t pos) override;
  cust_error::Error Sync() override { return Commit(); }
  void Prefault(int64_t pos, size_t len) override { data_->Prefault(pos, len); }

 private:
  struct Header {
    bool valid = false;
    uint64_t epoch = 0;
    int64_t from = 0;  // durable end when the epoch began
    uint64_t state = kDone;
    int64_t sealed = kRecordsAt;  // records before it are sealed
  };
  using Images = std::map<int64_t, std::vector<uint8_t>>;  // by block place

  static cust_error::Error WriteHeader(FS& j, const Header& h);
  static cust_error::Result<Header> ReadHeader(FS& j);
  // Reads the journal's whole records of its epoch, in order, calling
  // `each(offset in the journal, place, bytes)`.
  template <class Each>
  cust_error::Error ReadRecords(FS& j, uint64_t epoch, Each each);
  // Held write under the exclusive lock: the record, then the images.
  cust_error::Error HoldLocked(std::span<const uint8_t> buf, int64_t pos);
  // The bytes into the held images of the blocks they touch.
  cust_error::Error ImagesLocked(std::span<const uint8_t> buf, int64_t pos);
  cust_error::Error SettleLocked(bool keep);
  // The image of the block at `at` as reads see it now, for a first held
  // write there. Caller holds the lock.
  cust_error::Error ImageLocked(int64_t at, std::vector<uint8_t>* image);
  // Whether a held or frozen image covers a byte of [pos, end).
  bool HeldInLocked(int64_t pos, int64_t end) const;
  // Reads see held, then frozen images over the data space.
  void OverlayLocked(std::span<uint8_t> buf, int64_t pos) const;
  // Writes the frozen images in place and finishes their journal.
  cust_error::Error FinishFrozen();
  // A new epoch in journal `j`, from the data space's end now.
  cust_error::Error StartEpochLocked(int j);
  cust_error::Error MakeDurableLocked();
  int64_t WholeBlocks(int64_t size) const;

  std::unique_ptr<FS> data_;
  std::unique_ptr<FS> journal_[2];
  const int64_t block_size_;
  const std::string name_;

  std::mutex point_mu_;  // one durable point at a time
  mutable std::shared_mutex mu_;
  Images held_;    // written since the epoch began
  Images frozen_;  // of the frozen epoch, until they are in place
  int cur_ = 0;    // the journal taking records
  uint64_t epoch_ = 0;
  int64_t from_ = 0;  // the current epoch's durable end
  int64_t end_ = 0;   // where the next record goes
  int frozen_journal_ = -1;
  Header frozen_header_;
  bool tentative_ = false;  // held_ holds records Recover found unsealed
  std::vector<int> tentative_journals_;
  std::atomic<bool> tentative_flag_{false};  // tentative_, for writers without the lock
  std::atomic<int64_t> durable_end_{0};
  std::atomic<size_t> images_{0};  // held and frozen, for reads that need no lock
  std::atomic<bool> changed_{false};
  std::atomic<uint64_t> writes_{0};  // writes and cuts so far
  uint64_t committed_ = 0;           // writes_ at the last commit or point
  std::atomic<uint64_t> points_{0};
  std::vector<uint8_t> record_;  // reused under the exclusive lock
  bool full_warned_ = false;     // the full volume's line is logged once
};

}  // namespace core
