/*
 * Keeps the bytes of each base in fixed-size pages that belong to an area, and finds areas through
 * a process-wide map keyed by path. Init binds an instance to the area under its key; later calls
 * use the shared pointer it stored, so they need no registry lock. Reads and writes walk their
 * range page by page, a missing page standing for zeros, while the area's offset marks where
 * readable data ends. Close only flags the instance; Remove also takes the area out of the map.
 */
#include "core/base_fs/memory_fs.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <vector>

namespace core {

using cust_error::Error;
using cust_error::Result;

namespace {

const cust_error::ErrorEntry ErrNoMemory{cust_error::kPlainErrors, 0, "ErrNoMemory",
                                         "cannot allocate memory"};

constexpr int64_t kPage = 64 * KB;

}  // namespace

// The state that instances of one key share. Its fields are read and changed under `mu`, since
// each instance's own lock keeps out only callers of that instance.
struct MemoryFS::memT {
  std::mutex mu;
  int64_t limit = 0;   // the base's maximum size
  int64_t offset = 0;  // high-water mark: end of the furthest write
  // Pages never written read as zeros.
  std::vector<std::unique_ptr<uint8_t[]>> pages;

  // The caller holds `mu`. Empty slots are skipped: one byte written into the tenth page makes ten
  // slots but counts as one page.
  int64_t Allocated() const {
    return kPage *
           std::count_if(pages.begin(), pages.end(), [](const auto& p) { return p != nullptr; });
  }
};

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<MemoryFS::memT>> areas;
};

// Immortal, so that a task outliving main never meets a destroyed registry.
Registry& Areas() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

MemoryFS::~MemoryFS() = default;

// The caller holds mu_. An instance not yet started, closed or removed gets the same error, so
// past this check mem_ can be dereferenced.
Error MemoryFS::Check() const {
  if (!mem_ || closed_) return ErrFileClosed;
  return {};
}

Error MemoryFS::Init(const BaseInterface& bi) {
  if (Error err = CheckBaseName(bi.Name)) return err;
  Registry& reg = Areas();
  // Held to the end, so that two starts with one key cannot each make an area.
  std::lock_guard reg_lock(reg.mu);
  std::lock_guard lock(mu_);
  // An instance starts once: a second Init fails, even after Close or Remove.
  if (mem_ || closed_) return ErrInvalidArgument;
  // A side file's area: the NUL keeps it apart from any base's stem.
  stem_ = BasePath(bi.Path, bi.Name);
  if (!bi.Ext.empty()) stem_ += std::string(1, '\0') + bi.Ext;
  size_ = std::max<int64_t>(bi.Size, 0);
  auto& area = reg.areas[stem_];
  if (!area) area = std::make_shared<memT>();
  {
    std::lock_guard mem_lock(area->mu);
    area->limit = std::max(area->limit, size_);
  }
  mem_ = area;
  return {};
}

Error MemoryFS::ReadAt(std::span<uint8_t> buf, int64_t pos, size_t* n) {
  if (n != nullptr) *n = 0;
  std::lock_guard lock(mu_);
  if (Error err = Check()) return err;
  if (pos < 0) return ErrInvalidArgument;
  std::lock_guard mem_lock(mem_->mu);
  const auto len = static_cast<int64_t>(buf.size());
  // The limit is tested by subtraction first, so pos + len cannot overflow when it is compared
  // with the mark. A read is whole or nothing: with the mark at 8, 3 bytes at 5 pass and 4 bytes
  // fail.
  if (len > mem_->limit || pos > mem_->limit - len || pos + len > mem_->offset) {
    return ErrOutOfMemory;
  }
  for (int64_t done = 0; done < len;) {
    const int64_t p = pos + done;
    const auto page = static_cast<size_t>(p / kPage);
    const int64_t in = p % kPage;
    // A piece stops at the page's end: 10 bytes starting 4 before it go as 4, then 6.
    const int64_t seg = std::min(len - done, kPage - in);
    if (page < mem_->pages.size() && mem_->pages[page]) {
      std::memcpy(buf.data() + done, mem_->pages[page].get() + in, static_cast<size_t>(seg));
    } else {
      // Below the mark but never written, as after Grow or a write further on; the caller's buffer
      // may hold old bytes.
      std::memset(buf.data() + done, 0, static_cast<size_t>(seg));
    }
    done += seg;
  }
  if (n != nullptr) *n = buf.size();
  return {};
}

Error MemoryFS::WriteAt(std::span<const uint8_t> buf, int64_t pos, size_t* n) {
  if (n != nullptr) *n = 0;
  std::lock_guard lock(mu_);
  if (Error err = Check()) return err;
  if (pos < 0) return ErrInvalidArgument;
  std::lock_guard mem_lock(mem_->mu);
  const auto len = static_cast<int64_t>(buf.size());
  if (len > mem_->limit || pos > mem_->limit - len) return ErrOutOfRange;
  const int64_t end = pos + len;
  // Make every page first, so a failed allocation writes nothing.
  if (len > 0) {
    // From the last byte, not the end: a write that exactly fills page 0 gives 0 here and makes no
    // page 1.
    const auto last = static_cast<size_t>((end - 1) / kPage);
    if (mem_->pages.size() <= last) mem_->pages.resize(last + 1);
    for (auto page = static_cast<size_t>(pos / kPage); page <= last; ++page) {
      if (mem_->pages[page]) continue;
      // The trailing parentheses zero the page, so the bytes around a short write read as zeros;
      // nothrow gives null for the check below.
      mem_->pages[page].reset(new (std::nothrow) uint8_t[kPage]());
      if (!mem_->pages[page]) return ErrNoMemory;
    }
  }
  for (int64_t done = 0; done < len;) {
    const int64_t p = pos + done;
    const int64_t in = p % kPage;
    const int64_t seg = std::min(len - done, kPage - in);
    std::memcpy(mem_->pages[static_cast<size_t>(p / kPage)].get() + in, buf.data() + done,
                static_cast<size_t>(seg));
    done += seg;
  }
  // Rewriting earlier bytes must not pull the mark back.
  mem_->offset = std::max(mem_->offset, end);
  if (n != nullptr) *n = buf.size();
  return {};
}

Result<int64_t> MemoryFS::Stat() {
  std::lock_guard lock(mu_);
  if (Error err = Check()) return err;
  std::lock_guard mem_lock(mem_->mu);
  return mem_->offset;
}

Result<int64_t> MemoryFS::Seek(int64_t offset, int whence) {
  std::lock_guard lock(mu_);
  if (Error err = Check()) return err;
  int64_t base = 0;
  if (whence == kSeekCurrent) {
    base = seek_pos_;
  } else if (whence == kSeekEnd) {
    std::lock_guard mem_lock(mem_->mu);
    base = mem_->offset;
  } else if (whence != kSeekStart) {
    return ErrInvalidArgument;
  }
  int64_t target = 0;
  // The target may lie past the end or the limit. ReadAt and WriteAt take their own positions and
  // neither use nor move this one.
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return ErrInvalidArgument;
  seek_pos_ = target;
  return target;
}

Error MemoryFS::Truncate(int64_t size) {
  std::lock_guard lock(mu_);
  if (Error err = Check()) return err;
  if (size < 0) return ErrInvalidArgument;
  std::lock_guard mem_lock(mem_->mu);
  if (size > mem_->limit) return ErrOutOfRange;
  // Rounded up: size 0 keeps no page, 1 and kPage keep one, kPage + 1 keeps two.
  const auto keep = static_cast<size_t>((size + kPage - 1) / kPage);
  if (mem_->pages.size() > keep) mem_->pages.resize(keep);
  // The kept part of the last page is cut too, so that growing again reads
  // zeros and not the old bytes.
  if (size % kPage != 0 && keep > 0 && keep <= mem_->pages.size() && mem_->pages[keep - 1]) {
    const int64_t in = size % kPage;
    std::memset(mem_->pages[keep - 1].get() + in, 0, static_cast<size_t>(kPage - in));
  }
  // Also moves the mark forward when `size` is larger, without making pages.
  mem_->offset = size;
  return {};
}

Error MemoryFS::Grow(int64_t size) {
  std::lock_guard lock(mu_);
  if (Error err = Check()) return err;
  if (size < 0) return ErrInvalidArgument;
  std::lock_guard mem_lock(mem_->mu);
  // Never shrinks: a size at or below the mark succeeds and changes nothing.
  if (mem_->offset >= size) return {};
  if (size > mem_->limit) return ErrOutOfRange;
  // Pages past the old end were cut to zeros or never made.
  mem_->offset = size;
  return {};
}

Error MemoryFS::Sync() {
  std::lock_guard lock(mu_);
  return Check();
}

Error MemoryFS::Close() {
  std::lock_guard lock(mu_);
  if (Error err = Check()) return err;
  closed_ = true;
  return {};
}

uint64_t MemoryFS::Free() {
  std::lock_guard lock(mu_);
  if (!mem_) return 0;
  std::lock_guard mem_lock(mem_->mu);
  // Asks for mem_ and not closed_, so a closed instance still answers; a removed one gives 0.
  return static_cast<uint64_t>(mem_->limit - std::min(mem_->limit, mem_->offset));
}

Error MemoryFS::Remove() {
  Registry& reg = Areas();
  std::lock_guard reg_lock(reg.mu);
  std::lock_guard lock(mu_);
  if (Error err = Check()) return err;
  auto it = reg.areas.find(stem_);
  // Another instance may have removed this area and a later Init put a new one under the same key;
  // comparing pointers leaves that one alone.
  if (it != reg.areas.end() && it->second == mem_) reg.areas.erase(it);
  // Gives up this instance's share only. Others bound to the area go on using it, and its memory
  // goes with the last of them.
  mem_.reset();
  closed_ = true;
  return {};
}

int64_t MemoryFS::Allocated() const {
  std::lock_guard lock(mu_);
  if (!mem_) return 0;
  std::lock_guard mem_lock(mem_->mu);
  return mem_->Allocated();
}

}  // namespace core
