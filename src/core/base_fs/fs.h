// FS: the storage interface of a base's data space. The engine reads and writes
// blocks only through it; the kind of a base ("fs", "fs_mp", "mem_fs") picks
// the implementation. Every implementation does whole transfers: a read or
// write either moves the whole buffer or fails, and a read that meets the end
// of the data is util::ErrEOF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"

namespace core {

inline constexpr int64_t KB = 1024;
inline constexpr int64_t MB = 1048576;
inline constexpr int64_t GB = 1073741824;

// Seek origins, as the engine passes them.
inline constexpr int kSeekStart = 0;
inline constexpr int kSeekCurrent = 1;
inline constexpr int kSeekEnd = 2;

// A write that failed because the volume is full (ENOSPC or EDQUOT). The
// error's text is the system's; the sentinel is its cause.
extern const cust_error::ErrorEntry ErrDiskFull;
// "invalid fs type": OpenFile with an unknown kind.
extern const cust_error::ErrorEntry ErrInvalidFsType;
// "out of memory": a memory read beyond the data written so far.
extern const cust_error::ErrorEntry ErrOutOfMemory;
// "out of range": a memory write beyond the base's maximum size.
extern const cust_error::ErrorEntry ErrOutOfRange;
// "file already closed": any operation on an instance after Close.
extern const cust_error::ErrorEntry ErrFileClosed;
// "invalid argument": a negative position or size, an unknown seek origin.
extern const cust_error::ErrorEntry ErrInvalidArgument;

bool IsDiskFull(const cust_error::Error& err);

class FS;

// Cuts a data space whose length is no whole number of blocks (a write torn
// by a kill or a full volume) back to its last whole block, logging the bytes
// cut with the base's name. A space shorter than one block is left alone: it
// holds no whole info block to keep. `*cut` (when given) gets the bytes cut.
cust_error::Error CutTornTail(FS& fs, int64_t block_size, const std::string& name,
                              int64_t* cut = nullptr);

// What an implementation needs to start for one base.
struct BaseInterface {
  BaseInterface() = default;
  BaseInterface(int64_t block_size, std::string path, std::string name, std::string fs_type,
                int64_t size, std::string ext = {})
      : BlockSize(block_size),
        Path(std::move(path)),
        Name(std::move(name)),
        FsType(std::move(fs_type)),
        Size(size),
        Ext(std::move(ext)) {}

  int64_t BlockSize = 0;  // bytes per block; the part files route by it
  std::string Path;       // the base's folder
  std::string Name;       // the base's name
  std::string FsType;     // "fs", "fs_mp" or "mem_fs"
  int64_t Size = 0;       // maximum size of the data space in bytes
  // Empty: the data space. Else a side file of the base: base path + Ext,
  // one file whatever the disk kind (its own area for the memory kind).
  std::string Ext;

  // Makes the implementation named by FsType and starts it with Init.
  cust_error::Result<std::unique_ptr<FS>> OpenFile() const;
};

// The base path: the folder cleaned lexically, "/", the name. Every file of a
// base is this followed by an extension; the memory kind keys its areas by it.
std::string BasePath(const std::string& folder, const std::string& name);

// Refuses names that would leave the folder or make no file name.
cust_error::Error CheckBaseName(const std::string& name);

// Implementations serialise their own operations where they keep state; the
// engine's block-file lock is not theirs. Close syncs what was written and
// then releases the instance; every later call fails with ErrFileClosed.
class FS {
 public:
  virtual ~FS() = default;

  virtual cust_error::Error Close() = 0;
  // Bytes that may still be written (volume or area).
  virtual uint64_t Free() = 0;
  virtual cust_error::Error Init(const BaseInterface& bi) = 0;
  // Fills the whole buffer from `pos`. On failure `*n` (when given) holds the
  // bytes read before it.
  virtual cust_error::Error ReadAt(std::span<uint8_t> buf, int64_t pos, size_t* n = nullptr) = 0;
  // Deletes the data space (files or area); the instance is closed after it.
  virtual cust_error::Error Remove() = 0;
  // Result is the absolute position; Seek(0, kSeekEnd) is the end of the data.
  virtual cust_error::Result<int64_t> Seek(int64_t offset, int whence) = 0;
  // Current length of the data space.
  virtual cust_error::Result<int64_t> Stat() = 0;
  virtual cust_error::Error Truncate(int64_t size) = 0;
  // Makes the data space at least `size` bytes long, the new bytes zeros;
  // never shortens it. A write into grown space changes no length, so a
  // process killed in the middle of it leaves the length of before or after
  // the grow, never one torn by the write. The default asks Stat first and is
  // not atomic beside another Grow or Truncate; the file kinds are.
  virtual cust_error::Error Grow(int64_t size);
  // Writes the whole buffer at `pos`, growing the data space as needed. On
  // failure `*n` (when given) holds the bytes that reached the data space.
  virtual cust_error::Error WriteAt(std::span<const uint8_t> buf, int64_t pos,
                                    size_t* n = nullptr) = 0;
  // Makes every completed write durable (data and the file names).
  virtual cust_error::Error Sync() = 0;
  // A hint that bytes at `pos` are about to be written: where the kind can,
  // it readies them so that the write costs less (it may also mark them
  // changed). Never changes a byte; a kind that cannot does nothing.
  virtual void Prefault(int64_t pos, size_t len) {
    (void)pos;
    (void)len;
  }
};

}  // namespace core
