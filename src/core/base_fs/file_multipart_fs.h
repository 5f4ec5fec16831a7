// FileMultipartFS: the data space of a base cut into part files of about
// 1 GiB, named base path + ".p" + part number (decimal, from 0).
//
// Blocks never straddle parts: every byte of a block lives in the part that
// holds the block's first byte, so a part file may run up to one block past
// ChunkSize(). Each access is routed by the block that contains it (a header
// patch at +8 or a payload read at +50 goes where the block is), and an access
// that spans blocks of two parts is split between them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/base_fs/fs.h"
#include "core/base_fs/mapped_writes.h"

namespace core {

// Reads run side by side: the table of open parts is read under a shared
// lock only long enough to take a reference to a part, and the pread runs
// without it. A part that leaves the table (eviction, truncation) is closed
// when its last reader lets go of it. Writes keep the shared lock across
// their transfer, so a truncation (which takes it whole) never races a write.
// A write into what a part already holds is a store into its mapping
// (MappedWritesT): a pwrite holds the part's inode lock for its whole copy,
// so every writer of the base would queue there.
// Grows take it shared as well: a part grows by space taken ahead, which
// never shortens it, so a grow needs no lock against writes or other grows.
// Lock order: mu_, then err_mu_.
class FileMultipartFS final : public FS {
 public:
  // Part files open at once; the least recently used one is closed beyond it.
  static constexpr int cSize = 10;

  // Bytes of the data space per part for a block size; existing bases depend
  // on it, so it must stay exactly this.
  static int64_t ChunkSizeFor(int64_t block_size);

  FileMultipartFS() = default;
  ~FileMultipartFS() override;
  FileMultipartFS(const FileMultipartFS&) = delete;
  FileMultipartFS& operator=(const FileMultipartFS&) = delete;

  // Syncs and closes every open part; returns the first error.
  cust_error::Error Close() override;
  uint64_t Free() override;
  // Finds the existing parts; opens none. Needs BlockSize > 0.
  cust_error::Error Init(const BaseInterface& bi) override;
  // A part that does not exist reads as the end of the data; reads create
  // no file.
  cust_error::Error ReadAt(std::span<uint8_t> buf, int64_t pos, size_t* n = nullptr) override;
  cust_error::Error Remove() override;
  cust_error::Result<int64_t> Seek(int64_t offset, int whence) override;
  // End of the data: the highest non-empty part's start plus its file size;
  // 0 with no parts.
  cust_error::Result<int64_t> Stat() override;
  // Cuts the part that holds the last byte kept and removes every later one.
  cust_error::Error Truncate(int64_t size) override;
  // Every part up to the one of the last byte reaches its full length, so
  // that no part below the end is left short.
  cust_error::Error Grow(int64_t size) override;
  cust_error::Error WriteAt(std::span<const uint8_t> buf, int64_t pos,
                            size_t* n = nullptr) override;
  cust_error::Error Sync() override;
  void Prefault(int64_t pos, size_t len) override;

  int64_t ChunkSize() const;
  // Number of the highest part file; -1 while there is none.
  int64_t ChunkCount() const;
  std::string PartName(int64_t part) const;
  // Part files open now.
  int OpenParts() const;
  // How far from the start of part `part`'s file writes are stores into its
  // mapping (MappedWritesT::Backed); -1 while the part is not open.
  int64_t StoredEnd(int64_t part) const;

 private:
  // An open part file; shared by the table and the transfers in flight.
  struct Part {
    // `begin`: where the part's first block starts in its file.
    Part(int64_t number, int fd, std::string name, int64_t begin);
    ~Part();  // closes a descriptor that its owner did not close
    Part(const Part&) = delete;
    Part& operator=(const Part&) = delete;

    const int64_t number;
    int fd;  // -1 once closed; changes only while the table holds the sole reference
    const std::string name;
    std::atomic<uint64_t> used;      // tick of the last use, for eviction
    std::atomic<bool> dirty{false};  // written since its last sync
    std::atomic<int64_t> taken{0};   // space known taken ahead (file_io::GrowTo)
    // Unmapped before the descriptor closes.
    std::unique_ptr<MappedWritesT> mapped;
  };
  using PartRef = std::shared_ptr<Part>;
  using SharedLock = std::shared_lock<std::shared_mutex>;

  int64_t PartOf(int64_t pos) const;
  // First data-space position routed to `part`.
  int64_t PartBegin(int64_t part) const;
  // The open part, under `l` (shared), which is let go of and taken again
  // while a missing part is opened; the table's own reference, valid while
  // `l` is held. A missing part without `create` is util::ErrEOF.
  cust_error::Result<const PartRef*> Acquire(SharedLock& l, int64_t part, bool create);
  // The same with mu_ held whole.
  cust_error::Result<Part*> AcquireLocked(int64_t part, bool create);
  // Marks the part used; with mu_ held in either way.
  const PartRef* FindLocked(int64_t part) const;
  // `hold` keeps the shared lock across `io`.
  template <class Io>
  cust_error::Error ForEachPiece(int64_t pos, size_t size, bool create, bool hold, size_t* n,
                                 Io io);
  // Drops the table's reference; the descriptor closes now when no transfer
  // holds the part, else with the last one.
  void CloseSlot(PartRef& s, bool sync);
  void Defer(const cust_error::Error& err);
  // Syncs the dirty parts of `parts` and the folder; first the error deferred
  // from an eviction.
  cust_error::Error SyncParts(const std::vector<PartRef>& parts);
  cust_error::Result<int64_t> StatLocked() const;
  // With mu_ held in either way.
  cust_error::Error CheckOpen() const;
  // Grows each part up to the one of the last byte: with `ahead` by space
  // taken ahead under mu_ shared (`*unsupported` when the file system cannot,
  // and nothing changed), else by truncation under mu_ whole.
  cust_error::Error GrowParts(int64_t size, bool ahead, bool* unsupported);

  // Shared: looking a part up, a write, Stat. Whole: opening or closing a
  // part, truncation, Close and Remove.
  mutable std::shared_mutex mu_;
  std::mutex err_mu_;  // guards deferred_
  // Set by Init, then fixed.
  std::string folder_;
  std::string base_name_;
  std::string mask_file_;
  int64_t block_size_ = 0;
  int64_t chunk_size_ = 0;
  bool inited_ = false;
  // Guarded by mu_.
  std::vector<PartRef> slots_;
  bool closed_ = false;
  std::atomic<int64_t> chunk_count_{-1};  // written whole, or raised under the shared lock
  std::atomic<uint64_t> tick_{0};         // moved on each open
  std::atomic<bool> whole_grow_{false};   // the file system takes no space ahead
  std::atomic<int64_t> seek_pos_{0};
  std::atomic<bool> dir_dirty_{false};  // part files made or removed since the last sync
  cust_error::Error deferred_;          // a sync or close that failed on eviction
};

}  // namespace core
