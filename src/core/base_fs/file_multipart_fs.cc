#include "core/base_fs/file_multipart_fs.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/base_fs/file_io.h"
#include "foundation/util/buff_reader.h"
#include "foundation/util/disk.h"

namespace core {

using cust_error::Error;
using cust_error::Result;

namespace {

constexpr int64_t kMaxPos = std::numeric_limits<int64_t>::max();

std::string CleanFolder(const std::string& folder) {
  std::string dir = std::filesystem::path(folder).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "." : dir;
}

// The part number of a file name that is exactly `prefix` + a decimal number
// in its canonical form ("b.p7", not "b.p07", "b.p" or "b.p7x"); -1 otherwise.
int64_t ParsePartName(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return -1;
  std::string_view digits = name.substr(prefix.size());
  if (digits.size() > 1 && digits[0] == '0') return -1;
  int64_t n = -1;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 0) return -1;
  return n;
}

}  // namespace

int64_t FileMultipartFS::ChunkSizeFor(int64_t block_size) {
  if (block_size > GB) return 2 * block_size;
  return GB + GB % block_size;
}

FileMultipartFS::~FileMultipartFS() {
  for (Slot& s : slots_) ::close(s.fd);
}

Error FileMultipartFS::CheckOpen() const {
  if (!inited_ || closed_) return ErrFileClosed;
  return {};
}

int64_t FileMultipartFS::PartOf(int64_t pos) const {
  return (pos - pos % block_size_) / chunk_size_;
}

int64_t FileMultipartFS::PartBegin(int64_t part) const {
  // The first block that starts at or after part × chunkSize.
  const __int128 low = static_cast<__int128>(part) * chunk_size_;
  const __int128 first = (low + block_size_ - 1) / block_size_ * block_size_;
  return first > kMaxPos ? kMaxPos : static_cast<int64_t>(first);
}

std::string FileMultipartFS::PartName(int64_t part) const {
  return mask_file_ + std::to_string(part);
}

Error FileMultipartFS::Init(const BaseInterface& bi) {
  std::lock_guard lock(mu_);
  if (inited_ || closed_) return ErrInvalidArgument;
  if (Error err = CheckBaseName(bi.Name)) return err;
  if (bi.BlockSize <= 0) {
    return Error::Plain(fmt::format("invalid block size {}", bi.BlockSize));
  }
  folder_ = CleanFolder(bi.Path);
  base_name_ = bi.Name;
  mask_file_ = BasePath(bi.Path, bi.Name) + ".p";
  block_size_ = bi.BlockSize;
  chunk_size_ = ChunkSizeFor(bi.BlockSize);

  const std::string prefix = base_name_ + ".p";
  int64_t highest = -1;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder_, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const int64_t n = ParsePartName(name, prefix);
    if (n < 0) continue;
    std::error_code dir_ec;
    if (it->is_directory(dir_ec)) continue;
    if (n >= kMaxPos / chunk_size_) {
      return Error::Plain(fmt::format("part file number out of range: {}", it->path().string()));
    }
    highest = std::max(highest, n);
  }
  if (ec) return file_io::SysError("readdir", folder_, ec.value());
  chunk_count_ = highest;
  inited_ = true;
  return {};
}

Result<FileMultipartFS::Slot*> FileMultipartFS::Acquire(int64_t part, bool create) {
  ++tick_;
  for (Slot& s : slots_) {
    if (s.part == part) {
      s.used = tick_;
      return &s;
    }
  }
  // Open before evicting, so that a failed open leaves the cache as it was.
  bool created = false;
  const std::string name = PartName(part);
  auto fd = file_io::OpenRw(name, create, &created);
  if (!fd.ok()) {
    if (!create && cust_error::Is(fd.error(), file_io::ErrNotExist)) return util::ErrEOF;
    return fd.error();
  }
  if (created) dir_dirty_ = true;
  Slot fresh{part, *fd, tick_, false, name};
  if (slots_.size() < static_cast<size_t>(cSize)) {
    slots_.push_back(std::move(fresh));
    return &slots_.back();
  }
  auto lru = std::min_element(slots_.begin(), slots_.end(),
                              [](const Slot& a, const Slot& b) { return a.used < b.used; });
  CloseSlot(*lru, /*sync=*/true);
  *lru = std::move(fresh);
  return &*lru;
}

void FileMultipartFS::CloseSlot(Slot& s, bool sync) {
  // Errors here surface at the next Sync or Close rather than being lost.
  if (sync && s.dirty) {
    Error err = file_io::SyncFd(s.fd, s.name);
    if (err && !deferred_) deferred_ = err;
  }
  Error err = file_io::CloseFd(s.fd, s.name);
  if (err && sync && !deferred_) deferred_ = err;
  s.fd = -1;
}

// Splits [pos, pos + size) into the pieces that fall into each part and hands
// every piece to `io` with its part's slot and the position inside that part.
template <class Io>
Error FileMultipartFS::ForEachPiece(int64_t pos, size_t size, bool create, size_t* n, Io io) {
  size_t done = 0;
  Error err = CheckOpen();
  if (!err) err = file_io::CheckSpan(pos, size);
  while (!err && done < size) {
    const int64_t p = pos + static_cast<int64_t>(done);
    const int64_t part = PartOf(p);
    const size_t seg = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(size - done), PartBegin(part + 1) - p));
    auto slot = Acquire(part, create);
    if (!slot.ok()) {
      err = slot.error();
      break;
    }
    size_t moved = 0;
    err = io(part, **slot, done, seg, p - part * chunk_size_, &moved);
    done += moved;
  }
  if (n != nullptr) *n = done;
  return err;
}

Error FileMultipartFS::ReadAt(std::span<uint8_t> buf, int64_t pos, size_t* n) {
  std::lock_guard lock(mu_);
  return ForEachPiece(pos, buf.size(), /*create=*/false, n,
                      [&](int64_t, Slot& slot, size_t done, size_t seg, int64_t at, size_t* got) {
                        return file_io::ReadFull(slot.fd, slot.name, buf.subspan(done, seg), at,
                                                 got);
                      });
}

Error FileMultipartFS::WriteAt(std::span<const uint8_t> buf, int64_t pos, size_t* n) {
  std::lock_guard lock(mu_);
  return ForEachPiece(
      pos, buf.size(), /*create=*/true, n,
      [&](int64_t part, Slot& slot, size_t done, size_t seg, int64_t at, size_t* put) {
        chunk_count_ = std::max(chunk_count_, part);
        slot.dirty = true;
        return file_io::WriteFull(slot.fd, slot.name, buf.subspan(done, seg), at, put);
      });
}

Result<int64_t> FileMultipartFS::StatLocked() {
  // Skips empty trailing parts, which an older reader could leave behind and
  // which would otherwise put the end of the data off a block boundary.
  for (int64_t part = chunk_count_; part >= 0; --part) {
    Result<int64_t> size = ErrInvalidArgument;
    auto cached = std::find_if(slots_.begin(), slots_.end(),
                               [part](const Slot& s) { return s.part == part; });
    if (cached != slots_.end()) {
      size = file_io::FdSize(cached->fd, cached->name);
    } else {
      size = file_io::PathSize(PartName(part));
      if (!size.ok() && cust_error::Is(size.error(), file_io::ErrNotExist)) continue;
    }
    if (!size.ok()) return size.error();
    if (*size > 0) return part * chunk_size_ + *size;
  }
  return int64_t{0};
}

Result<int64_t> FileMultipartFS::Stat() {
  std::lock_guard lock(mu_);
  if (Error err = CheckOpen()) return err;
  return StatLocked();
}

Result<int64_t> FileMultipartFS::Seek(int64_t offset, int whence) {
  std::lock_guard lock(mu_);
  if (Error err = CheckOpen()) return err;
  int64_t base = 0;
  if (whence == kSeekCurrent) {
    base = seek_pos_;
  } else if (whence == kSeekEnd) {
    auto end = StatLocked();
    if (!end.ok()) return end.error();
    base = *end;
  } else if (whence != kSeekStart) {
    return ErrInvalidArgument;
  }
  int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return ErrInvalidArgument;
  seek_pos_ = target;
  return target;
}

Error FileMultipartFS::Truncate(int64_t size) {
  std::lock_guard lock(mu_);
  if (Error err = CheckOpen()) return err;
  if (size < 0) return ErrInvalidArgument;
  // The part of the last byte kept; every byte at or past `size` is in it or
  // in a later part.
  const int64_t keep = size == 0 ? 0 : PartOf(size - 1);
  if (!(size == 0 && chunk_count_ < 0)) {
    auto slot = Acquire(keep, /*create=*/true);
    if (!slot.ok()) return slot.error();
    (*slot)->dirty = true;
    while (::ftruncate((*slot)->fd, static_cast<off_t>(size - keep * chunk_size_)) != 0) {
      if (errno != EINTR) return file_io::SysError("truncate", (*slot)->name, errno);
    }
    chunk_count_ = std::max(chunk_count_, keep);
  }
  // Later parts go: their open files first, so no write lands in a removed file.
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (it->part > keep) {
      CloseSlot(*it, /*sync=*/false);
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
  Error first;
  int64_t highest = std::min(chunk_count_, keep);
  for (int64_t part = chunk_count_; part > keep; --part) {
    const std::string name = PartName(part);
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
      Error err = file_io::SysError("remove", name, errno);
      if (!first) first = err;
      highest = std::max(highest, part);
    }
    dir_dirty_ = true;
  }
  chunk_count_ = highest;
  return first;
}

Error FileMultipartFS::Grow(int64_t size) {
  std::lock_guard lock(mu_);
  if (Error err = CheckOpen()) return err;
  if (size < 0) return ErrInvalidArgument;
  Result<int64_t> now = StatLocked();
  if (!now.ok()) return now.error();
  if (*now >= size) return {};
  const int64_t last = PartOf(size - 1);
  for (int64_t part = std::max<int64_t>(0, PartOf(*now)); part <= last; ++part) {
    const int64_t len = (part == last ? size : PartBegin(part + 1)) - part * chunk_size_;
    auto slot = Acquire(part, /*create=*/true);
    if (!slot.ok()) return slot.error();
    Result<int64_t> has = file_io::FdSize((*slot)->fd, (*slot)->name);
    if (!has.ok()) return has.error();
    chunk_count_ = std::max(chunk_count_, part);
    if (*has >= len) continue;
    (*slot)->dirty = true;
    while (::ftruncate((*slot)->fd, static_cast<off_t>(len)) != 0) {
      if (errno != EINTR) return file_io::SysError("truncate", (*slot)->name, errno);
    }
  }
  return {};
}

Error FileMultipartFS::SyncLocked() {
  Error first = deferred_;
  deferred_ = Error();
  for (Slot& s : slots_) {
    if (!s.dirty) continue;
    if (Error err = file_io::SyncFd(s.fd, s.name)) {
      if (!first) first = err;
    } else {
      s.dirty = false;
    }
  }
  if (dir_dirty_) {
    if (Error err = file_io::SyncDir(folder_)) {
      if (!first) first = err;
    } else {
      dir_dirty_ = false;
    }
  }
  return first;
}

Error FileMultipartFS::Sync() {
  std::lock_guard lock(mu_);
  if (Error err = CheckOpen()) return err;
  return SyncLocked();
}

Error FileMultipartFS::Close() {
  std::lock_guard lock(mu_);
  if (Error err = CheckOpen()) return err;
  Error first = SyncLocked();
  // Every file is closed even after a failure.
  for (Slot& s : slots_) {
    if (Error err = file_io::CloseFd(s.fd, s.name); err && !first) first = err;
  }
  slots_.clear();
  closed_ = true;
  return first;
}

uint64_t FileMultipartFS::Free() {
  std::lock_guard lock(mu_);
  return util::NewDiskUsage(folder_).Free();
}

Error FileMultipartFS::Remove() {
  std::lock_guard lock(mu_);
  if (Error err = CheckOpen()) return err;
  for (Slot& s : slots_) CloseSlot(s, /*sync=*/false);
  slots_.clear();
  closed_ = true;
  Error first;
  for (int64_t part = chunk_count_; part >= 0; --part) {
    const std::string name = PartName(part);
    if (::unlink(name.c_str()) != 0 && errno != ENOENT && !first) {
      first = file_io::SysError("remove", name, errno);
    }
  }
  chunk_count_ = -1;
  return first;
}

int64_t FileMultipartFS::chunkSize() const {
  std::lock_guard lock(mu_);
  return chunk_size_;
}

int64_t FileMultipartFS::chunkCount() const {
  std::lock_guard lock(mu_);
  return chunk_count_;
}

int FileMultipartFS::OpenParts() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(slots_.size());
}

}  // namespace core
