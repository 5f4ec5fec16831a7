#include "core/base_fs/mapped_writes.h"

#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace core {

namespace {

// Address space is reserved per window, never memory; a data space beyond
// this is written with pwrite.
constexpr int64_t kMappedBytes = int64_t{4} << 40;
constexpr size_t kMaxWindows = 4096;
// Pages stored through a mapping stay in the process's resident set until
// unmapped; after this many bytes the touched windows let go of theirs. Their
// data stays in the page cache, dirty until written back.
constexpr int64_t kDropBytes = 16 << 20;

uint8_t* const kNoWindow = reinterpret_cast<uint8_t*>(MAP_FAILED);

// Whether a store into a page of data never takes space on the volume. A
// file system that writes a changed page somewhere else (copy on write)
// takes it at the store, and a page with blocks smaller than itself may
// hold a hole: either can fail as a fault. Others keep pwrite.
bool StoresTakeNoSpace(int fd) {
  struct statfs st;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (::fstatfs(fd, &st) != 0 || page <= 0 || st.f_bsize < page) return false;
  switch (st.f_type) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// Where the data that goes on from `from` ends: the next hole or the end of
// the file. The descriptor's position is left as it was.
int64_t NextHole(int fd, int64_t from) {
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  const off_t hole = ::lseek(fd, static_cast<off_t>(from), SEEK_HOLE);
  if (at >= 0) ::lseek(fd, at, SEEK_SET);
  return hole > from ? static_cast<int64_t>(hole) : from;
}

}  // namespace

MappedWritesT::MappedWritesT(int fd, int window_shift, int64_t begin)
    : fd_(fd),
      shift_(window_shift),
      begin_(std::max<int64_t>(begin, 0)),
      windows_count_(
          StoresTakeNoSpace(fd)
              ? std::min<size_t>(kMaxWindows, static_cast<size_t>(kMappedBytes >> window_shift))
              : 0),
      windows_(new std::atomic<uint8_t*>[windows_count_]),
      touched_(new std::atomic<bool>[windows_count_]) {
  for (size_t i = 0; i < windows_count_; ++i) {
    windows_[i].store(nullptr, std::memory_order_relaxed);
    touched_[i].store(false, std::memory_order_relaxed);
  }
  if (windows_count_ > 0) {
    backed_.store(NextHole(fd, begin_), std::memory_order_relaxed);
    struct stat st;
    if (::fstat(fd, &st) == 0) beyond_ = static_cast<int64_t>(st.st_size);
  }
}

MappedWritesT::~MappedWritesT() { Unmap(); }

bool MappedWritesT::Store(std::span<const uint8_t> buf, int64_t pos) {
  if (buf.empty() || pos < 0 ||
      buf.size() > static_cast<size_t>(std::numeric_limits<int64_t>::max() - pos)) {
    return false;
  }
  const int64_t end = pos + static_cast<int64_t>(buf.size());
  if (pos < begin_ || end > backed_.load(std::memory_order_relaxed)) return false;
  const size_t first = static_cast<size_t>(pos >> shift_);
  const size_t last = static_cast<size_t>((end - 1) >> shift_);
  if (last >= windows_count_) return false;
  for (size_t i = first; i <= last; ++i) {
    if (Window(i) == nullptr) return false;
  }
  const int64_t window = int64_t{1} << shift_;
  size_t done = 0;
  for (size_t i = first; i <= last; ++i) {
    const int64_t at = pos + static_cast<int64_t>(done);
    const int64_t in = at - static_cast<int64_t>(i) * window;
    const size_t len = std::min<size_t>(buf.size() - done, static_cast<size_t>(window - in));
    std::memcpy(windows_[i].load(std::memory_order_acquire) + in, buf.data() + done, len);
    done += len;
    // Read first: every writer stores into the same few windows, and a
    // write per store would pass the flag's cache line between them.
    if (!touched_[i].load(std::memory_order_relaxed)) {
      touched_[i].store(true, std::memory_order_relaxed);
    }
  }
  // A kill stops the process between two stores, and the page keeps what
  // came before: no store of a later write may be moved ahead of these
  // (a block's header is written after its rows).
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // Counted by the pages it dirtied: a header of a few bytes keeps a
  // whole page resident.
  constexpr int64_t kPage = 4096;
  const int64_t size = (static_cast<int64_t>(buf.size()) + kPage - 1) / kPage * kPage;
  if (since_drop_.fetch_add(size, std::memory_order_relaxed) + size >= kDropBytes) DropPages();
  return true;
}

void MappedWritesT::Prefault(int64_t pos, size_t len) {
#ifdef MADV_POPULATE_WRITE
  if (len == 0 || pos < 0 || windows_count_ == 0 ||
      len > static_cast<size_t>(std::numeric_limits<int64_t>::max() - pos)) {
    return;
  }
  std::shared_lock<std::shared_mutex> l(resize_);
  const int64_t end = pos + static_cast<int64_t>(len);
  if (end > backed_.load(std::memory_order_relaxed)) return;
  const size_t i = static_cast<size_t>(pos >> shift_);
  if (i != static_cast<size_t>((end - 1) >> shift_) || i >= windows_count_) return;
  uint8_t* const w = Window(i);
  if (w == nullptr) return;
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  const int64_t base = static_cast<int64_t>(i) << shift_;
  const int64_t from = (pos - base) / page * page;
  const int64_t to = std::min((end - base + page - 1) / page * page, int64_t{1} << shift_);
  if (!touched_[i].load(std::memory_order_relaxed))
    touched_[i].store(true, std::memory_order_relaxed);
  // A failure leaves the store to fault as before.
  (void)::madvise(w + from, static_cast<size_t>(to - from), MADV_POPULATE_WRITE);
#else
  (void)pos;
  (void)len;
#endif
}

void MappedWritesT::Advance(int64_t pos, size_t n) {
  if (n == 0 || windows_count_ == 0) return;
  const int64_t end = pos + static_cast<int64_t>(n);
  if (end <= backed_.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> l(advance_mx_);
  int64_t at = backed_.load(std::memory_order_relaxed);
  if (pos > at) {
    // Past a hole nothing moves yet: the write that closes it finds this.
    beyond_ = std::max(beyond_, end);
    return;
  }
  at = std::max(at, end);
  // Only data past a hole can join on; asking costs a call that waits for
  // the file's writes.
  if (beyond_ > at) at = NextHole(fd_, at);
  backed_.store(at, std::memory_order_relaxed);
}

void MappedWritesT::Cut(int64_t size) {
  std::lock_guard<std::mutex> l(advance_mx_);
  if (size < backed_.load(std::memory_order_relaxed)) {
    backed_.store(std::max(size, begin_), std::memory_order_relaxed);
  }
  beyond_ = std::min(beyond_, size);
}

uint8_t* MappedWritesT::Window(size_t i) {
  uint8_t* w = windows_[i].load(std::memory_order_acquire);
  if (w == nullptr) {
    std::lock_guard<std::mutex> l(map_mx_);
    w = windows_[i].load(std::memory_order_relaxed);
    if (w == nullptr) {
      // A window past the file's end is fine: only bytes below it are stored.
      void* m = ::mmap(nullptr, size_t{1} << shift_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                       static_cast<off_t>(i) << shift_);
      w = m == MAP_FAILED ? kNoWindow : static_cast<uint8_t*>(m);
      windows_[i].store(w, std::memory_order_release);
    }
  }
  return w == kNoWindow ? nullptr : w;
}

void MappedWritesT::DropPages() {
  std::unique_lock<std::mutex> l(map_mx_, std::try_to_lock);
  if (!l.owns_lock()) return;  // someone is dropping them already
  since_drop_.store(0, std::memory_order_relaxed);
  for (size_t i = 0; i < windows_count_; ++i) {
    if (!touched_[i].exchange(false, std::memory_order_relaxed)) continue;
    uint8_t* w = windows_[i].load(std::memory_order_relaxed);
    // A store racing this only faults its page in again; a dirty page keeps
    // its data in the page cache.
    if (w != nullptr && w != kNoWindow) ::madvise(w, size_t{1} << shift_, MADV_DONTNEED);
  }
}

void MappedWritesT::Unmap() {
  std::unique_lock<std::shared_mutex> r(resize_);
  std::lock_guard<std::mutex> l(map_mx_);
  for (size_t i = 0; i < windows_count_; ++i) {
    uint8_t* w = windows_[i].exchange(kNoWindow, std::memory_order_relaxed);
    if (w != nullptr && w != kNoWindow) ::munmap(w, size_t{1} << shift_);
  }
}

}  // namespace core
