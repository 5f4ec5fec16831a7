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

FileMultipartFS::Part::Part(int64_t number, int fd, std::string name, int64_t begin)
    : number(number),
      fd(fd),
      name(std::move(name)),
      used(0),
      mapped(std::make_unique<MappedWritesT>(fd, 30, begin)) {}

FileMultipartFS::Part::~Part() {
  mapped.reset();
  if (fd >= 0) ::close(fd);
}

FileMultipartFS::~FileMultipartFS() = default;

Error FileMultipartFS::CheckOpen() const {
  if (!inited_ || closed_) return ErrFileClosed;
  return {};
}

int64_t FileMultipartFS::PartOf(int64_t pos) const {
  return (pos - pos % block_size_) / chunk_size_;
}

int64_t FileMultipartFS::PartBegin(int64_t part) const {
  // The first block that starts at or after part × ChunkSize().
  const __int128 low = static_cast<__int128>(part) * chunk_size_;
  const __int128 first = (low + block_size_ - 1) / block_size_ * block_size_;
  return first > kMaxPos ? kMaxPos : static_cast<int64_t>(first);
}

std::string FileMultipartFS::PartName(int64_t part) const {
  return mask_file_ + std::to_string(part);
}

Error FileMultipartFS::Init(const BaseInterface& bi) {
  std::unique_lock lock(mu_);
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

const FileMultipartFS::PartRef* FileMultipartFS::FindLocked(int64_t part) const {
  for (const PartRef& s : slots_) {
    if (s->number == part) {
      // Read first: every reader of a base touches the same few parts.
      const uint64_t now = tick_.load(std::memory_order_relaxed);
      if (s->used.load(std::memory_order_relaxed) != now) {
        s->used.store(now, std::memory_order_relaxed);
      }
      return &s;
    }
  }
  return nullptr;
}

Result<FileMultipartFS::Part*> FileMultipartFS::AcquireLocked(int64_t part, bool create) {
  if (const PartRef* found = FindLocked(part)) return found->get();
  // Open before evicting, so that a failed open leaves the cache as it was.
  bool created = false;
  std::string name = PartName(part);
  auto fd = file_io::OpenRw(name, create, &created);
  if (!fd.ok()) {
    if (!create && cust_error::Is(fd.error(), file_io::ErrNotExist)) return util::ErrEOF;
    return fd.error();
  }
  if (created) dir_dirty_.store(true);
  // The bytes before the part's first whole block are never written.
  auto fresh =
      std::make_shared<Part>(part, *fd, std::move(name), PartBegin(part) - part * chunk_size_);
  fresh->used.store(tick_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (slots_.size() < static_cast<size_t>(cSize)) {
    slots_.push_back(std::move(fresh));
    return slots_.back().get();
  }
  auto lru = std::min_element(slots_.begin(), slots_.end(), [](const PartRef& a, const PartRef& b) {
    return a->used.load(std::memory_order_relaxed) < b->used.load(std::memory_order_relaxed);
  });
  CloseSlot(*lru, /*sync=*/true);
  *lru = std::move(fresh);
  return lru->get();
}

Result<const FileMultipartFS::PartRef*> FileMultipartFS::Acquire(SharedLock& l, int64_t part,
                                                                 bool create) {
  for (;;) {
    if (!inited_ || closed_) return ErrFileClosed;
    if (const PartRef* found = FindLocked(part)) return found;
    l.unlock();
    Error err;
    {
      std::unique_lock whole(mu_);
      if (closed_) {
        err = ErrFileClosed;
      } else if (auto opened = AcquireLocked(part, create); !opened.ok()) {
        err = opened.error();
      }
    }
    l.lock();
    if (err) return err;
    // Found on the next round, unless a truncation or eviction took it first.
  }
}

void FileMultipartFS::Defer(const Error& err) {
  std::lock_guard l(err_mu_);
  if (!deferred_) deferred_ = err;
}

void FileMultipartFS::CloseSlot(PartRef& s, bool sync) {
  // Errors here surface at the next Sync or Close rather than being lost.
  if (sync && s->dirty.load()) {
    if (Error err = file_io::SyncFd(s->fd, s->name)) Defer(err);
  }
  // The last holder closes the descriptor (~Part): a read still in flight
  // finishes on it. Counting holders here would not order their reads before
  // the close.
  s.reset();
}

// Splits [pos, pos + size) into the pieces that fall into each part and hands
// every piece to `io` with its part and the position inside that part.
template <class Io>
Error FileMultipartFS::ForEachPiece(int64_t pos, size_t size, bool create, bool hold, size_t* n,
                                    Io io) {
  size_t done = 0;
  Error err = file_io::CheckSpan(pos, size);
  SharedLock l(mu_, std::defer_lock);
  // A closed instance says so first; otherwise each piece finds it out.
  if (err || size == 0) {
    l.lock();
    if (Error closed = CheckOpen()) err = closed;
    l.unlock();
  }
  while (!err && done < size) {
    const int64_t p = pos + static_cast<int64_t>(done);
    const int64_t part = PartOf(p);
    const size_t seg = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(size - done), PartBegin(part + 1) - p));
    l.lock();
    auto ref = Acquire(l, part, create);
    if (!ref.ok()) {
      err = ref.error();
      l.unlock();
      break;
    }
    size_t moved = 0;
    if (hold) {
      err = io(***ref, done, seg, p - part * chunk_size_, &moved);
      l.unlock();
    } else {
      // The reference keeps the descriptor open if the part leaves the table.
      const PartRef keep = **ref;
      l.unlock();
      err = io(*keep, done, seg, p - part * chunk_size_, &moved);
    }
    done += moved;
  }
  if (n != nullptr) *n = done;
  return err;
}

Error FileMultipartFS::ReadAt(std::span<uint8_t> buf, int64_t pos, size_t* n) {
  return ForEachPiece(pos, buf.size(), /*create=*/false, /*hold=*/false, n,
                      [&](Part& part, size_t done, size_t seg, int64_t at, size_t* got) {
                        return file_io::ReadFull(part.fd, part.name, buf.subspan(done, seg), at,
                                                 got);
                      });
}

Error FileMultipartFS::WriteAt(std::span<const uint8_t> buf, int64_t pos, size_t* n) {
  return ForEachPiece(
      pos, buf.size(), /*create=*/true, /*hold=*/true, n,
      [&](Part& part, size_t done, size_t seg, int64_t at, size_t* put) {
        int64_t count = chunk_count_.load();
        while (count < part.number && !chunk_count_.compare_exchange_weak(count, part.number)) {
        }
        const std::span<const uint8_t> piece = buf.subspan(done, seg);
        Error err = part.mapped->Write(piece, at, put, [&](size_t* written) {
          return file_io::WriteFull(part.fd, part.name, piece, at, written);
        });
        // Marked after the write: a sync that clears the mark before it
        // would otherwise leave the write out of every later sync.
        part.dirty.store(true);
        return err;
      });
}

Result<int64_t> FileMultipartFS::StatLocked() const {
  // Skips empty trailing parts, which an older reader could leave behind and
  // which would otherwise put the end of the data off a block boundary.
  for (int64_t part = chunk_count_.load(); part >= 0; --part) {
    Result<int64_t> size = ErrInvalidArgument;
    auto cached = std::find_if(slots_.begin(), slots_.end(),
                               [part](const PartRef& s) { return s->number == part; });
    if (cached != slots_.end()) {
      size = file_io::FdSize((*cached)->fd, (*cached)->name);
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
  SharedLock lock(mu_);
  if (Error err = CheckOpen()) return err;
  return StatLocked();
}

Result<int64_t> FileMultipartFS::Seek(int64_t offset, int whence) {
  SharedLock lock(mu_);
  if (Error err = CheckOpen()) return err;
  int64_t base = 0;
  if (whence == kSeekCurrent) {
    base = seek_pos_.load();
  } else if (whence == kSeekEnd) {
    auto end = StatLocked();
    if (!end.ok()) return end.error();
    base = *end;
  } else if (whence != kSeekStart) {
    return ErrInvalidArgument;
  }
  int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return ErrInvalidArgument;
  seek_pos_.store(target);
  return target;
}

Error FileMultipartFS::Truncate(int64_t size) {
  std::unique_lock lock(mu_);
  if (Error err = CheckOpen()) return err;
  if (size < 0) return ErrInvalidArgument;
  // The part of the last byte kept; every byte at or past `size` is in it or
  // in a later part.
  const int64_t keep = size == 0 ? 0 : PartOf(size - 1);
  const int64_t count = chunk_count_.load();
  if (!(size == 0 && count < 0)) {
    auto slot = AcquireLocked(keep, /*create=*/true);
    if (!slot.ok()) return slot.error();
    // The cut frees the space taken ahead as well.
    Part& p = **slot;
    p.taken.store(0, std::memory_order_relaxed);
    const int64_t len = size - keep * chunk_size_;
    Error err = p.mapped->Resize(len, [&]() -> Error {
      while (::ftruncate(p.fd, static_cast<off_t>(len)) != 0) {
        if (errno != EINTR) return file_io::SysError("truncate", p.name, errno);
      }
      return {};
    });
    if (err) return err;
    p.dirty.store(true);
  }
  const int64_t top = std::max(count, keep);
  // Later parts go: out of the table first, so no write lands in a removed
  // file; a read still in one finishes on its own descriptor.
  for (auto it = slots_.begin(); it != slots_.end();) {
    if ((*it)->number > keep) {
      CloseSlot(*it, /*sync=*/false);
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
  Error first;
  int64_t highest = keep;
  if (size == 0 && count < 0) highest = count;
  for (int64_t part = top; part > keep; --part) {
    const std::string name = PartName(part);
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
      Error err = file_io::SysError("remove", name, errno);
      if (!first) first = err;
      highest = std::max(highest, part);
    }
    dir_dirty_.store(true);
  }
  chunk_count_.store(highest);
  return first;
}

Error FileMultipartFS::Grow(int64_t size) {
  if (!whole_grow_.load(std::memory_order_relaxed)) {
    bool unsupported = false;
    Error err = GrowParts(size, /*ahead=*/true, &unsupported);
    if (!unsupported) return err;
    whole_grow_.store(true, std::memory_order_relaxed);
  }
  return GrowParts(size, /*ahead=*/false, nullptr);
}

Error FileMultipartFS::GrowParts(int64_t size, bool ahead, bool* unsupported) {
  // Every writer that starts a run of blocks grows the space: taken whole,
  // the lock would wait for every write in flight and hold up the next ones.
  // Space taken ahead never shortens a part, so it needs the lock shared;
  // a truncation to the new length could cut a write beside it.
  SharedLock shared(mu_, std::defer_lock);
  std::unique_lock<std::shared_mutex> whole(mu_, std::defer_lock);
  if (ahead) {
    shared.lock();
  } else {
    whole.lock();
  }
  if (Error err = CheckOpen()) return err;
  if (size < 0) return ErrInvalidArgument;
  Result<int64_t> now = StatLocked();
  if (!now.ok()) return now.error();
  if (*now >= size) return {};
  const int64_t last = PartOf(size - 1);
  for (int64_t part = std::max<int64_t>(0, PartOf(*now)); part <= last; ++part) {
    const int64_t len = (part == last ? size : PartBegin(part + 1)) - part * chunk_size_;
    Part* p = nullptr;
    if (ahead) {
      auto ref = Acquire(shared, part, /*create=*/true);
      if (!ref.ok()) return ref.error();
      p = (*ref)->get();
    } else {
      auto slot = AcquireLocked(part, /*create=*/true);
      if (!slot.ok()) return slot.error();
      p = *slot;
    }
    int64_t count = chunk_count_.load();
    while (count < part && !chunk_count_.compare_exchange_weak(count, part)) {
    }
    if (ahead) {
      // Space taken ahead stays out of the stores: a store's fault into a
      // fresh page costs one writer more than a pwrite does.
      Result<file_io::GrowT> r = file_io::GrowTo(p->fd, p->name, len, &p->taken);
      if (!r.ok()) return r.error();
      if (*r == file_io::GrowT::kUnsupported) {
        *unsupported = true;
        return {};
      }
      if (*r == file_io::GrowT::kGrown) p->dirty.store(true);
      continue;
    }
    Result<int64_t> has = file_io::FdSize(p->fd, p->name);
    if (!has.ok()) return has.error();
    if (*has >= len) continue;
    p->dirty.store(true);
    while (::ftruncate(p->fd, static_cast<off_t>(len)) != 0) {
      if (errno != EINTR) return file_io::SysError("truncate", p->name, errno);
    }
  }
  return {};
}

Error FileMultipartFS::SyncParts(const std::vector<PartRef>& parts) {
  Error first;
  {
    std::lock_guard l(err_mu_);
    first = deferred_;
    deferred_ = Error();
  }
  for (const PartRef& s : parts) {
    if (!s->dirty.exchange(false)) continue;
    if (Error err = file_io::SyncFd(s->fd, s->name)) {
      s->dirty.store(true);
      if (!first) first = err;
    }
  }
  if (dir_dirty_.exchange(false)) {
    if (Error err = file_io::SyncDir(folder_)) {
      dir_dirty_.store(true);
      if (!first) first = err;
    }
  }
  return first;
}

Error FileMultipartFS::Sync() {
  std::vector<PartRef> parts;
  {
    // The syncs run outside the lock, so that reads and writes go on; the
    // references keep the descriptors open.
    SharedLock lock(mu_);
    if (Error err = CheckOpen()) return err;
    parts = slots_;
  }
  return SyncParts(parts);
}

Error FileMultipartFS::Close() {
  std::unique_lock lock(mu_);
  if (Error err = CheckOpen()) return err;
  Error first = SyncParts(slots_);
  // Every file is closed even after a failure, each by its last holder.
  slots_.clear();
  closed_ = true;
  return first;
}

uint64_t FileMultipartFS::Free() { return util::NewDiskUsage(folder_).Free(); }

Error FileMultipartFS::Remove() {
  std::unique_lock lock(mu_);
  if (Error err = CheckOpen()) return err;
  for (PartRef& s : slots_) CloseSlot(s, /*sync=*/false);
  slots_.clear();
  closed_ = true;
  Error first;
  for (int64_t part = chunk_count_.load(); part >= 0; --part) {
    const std::string name = PartName(part);
    if (::unlink(name.c_str()) != 0 && errno != ENOENT && !first) {
      first = file_io::SysError("remove", name, errno);
    }
  }
  chunk_count_.store(-1);
  return first;
}

void FileMultipartFS::Prefault(int64_t pos, size_t len) {
  if (pos < 0 || block_size_ <= 0) return;
  SharedLock l(mu_);
  if (CheckOpen()) return;
  const int64_t part = PartOf(pos);
  // Only a part open already: a hint never opens a file.
  const PartRef* found = FindLocked(part);
  if (found == nullptr) return;
  (*found)->mapped->Prefault(pos - part * chunk_size_, len);
}

int64_t FileMultipartFS::ChunkSize() const { return chunk_size_; }

int64_t FileMultipartFS::ChunkCount() const { return chunk_count_.load(); }

int FileMultipartFS::OpenParts() const {
  SharedLock lock(mu_);
  return static_cast<int>(slots_.size());
}

int64_t FileMultipartFS::StoredEnd(int64_t part) const {
  SharedLock lock(mu_);
  const PartRef* found = FindLocked(part);
  return found == nullptr ? -1 : (*found)->mapped->Backed();
}

}  // namespace core
