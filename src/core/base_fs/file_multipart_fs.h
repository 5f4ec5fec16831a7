// FileMultipartFS: the data space of a base cut into part files of about
// 1 GiB, named base path + ".p" + part number (decimal, from 0).
//
// Blocks never straddle parts: every byte of a block lives in the part that
// holds the block's first byte, so a part file may run up to one block past
// chunkSize. Each access is routed by the block that contains it (a header
// patch at +8 or a payload read at +50 goes where the block is), and an access
// that spans blocks of two parts is split between them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/base_fs/fs.h"

namespace core {

// One lock guards every operation of an instance.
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

  int64_t chunkSize() const;
  // Number of the highest part file; -1 while there is none.
  int64_t chunkCount() const;
  std::string PartName(int64_t part) const;
  // Part files open now.
  int OpenParts() const;

 private:
  struct Slot {
    int64_t part;
    int fd;
    uint64_t used;  // tick of the last use, for eviction
    bool dirty;     // written since its last sync
    std::string name;
  };

  int64_t PartOf(int64_t pos) const;
  // First data-space position routed to `part`.
  int64_t PartBegin(int64_t part) const;
  // The open part, opened (and with `create` made) on demand. A missing part
  // without `create` is util::ErrEOF.
  cust_error::Result<Slot*> Acquire(int64_t part, bool create);
  template <class Io>
  cust_error::Error ForEachPiece(int64_t pos, size_t size, bool create, size_t* n, Io io);
  void CloseSlot(Slot& s, bool sync);
  cust_error::Error SyncLocked();
  cust_error::Error CheckOpen() const;
  cust_error::Result<int64_t> StatLocked();

  mutable std::mutex mu_;
  std::string folder_;
  std::string base_name_;
  std::string mask_file_;
  int64_t block_size_ = 0;
  int64_t chunk_size_ = 0;
  int64_t chunk_count_ = -1;
  std::vector<Slot> slots_;
  uint64_t tick_ = 0;
  int64_t seek_pos_ = 0;
  bool inited_ = false;
  bool closed_ = false;
  bool dir_dirty_ = false;      // part files made or removed since the last sync
  cust_error::Error deferred_;  // a sync or close that failed on eviction
};

}  // namespace core
