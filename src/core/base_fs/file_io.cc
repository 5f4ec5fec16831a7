/*
 * Wraps the system calls on files so that interrupted calls are retried, partial transfers are
 * continued and errno becomes an error of the layer through SysError. Reads and writes check their
 * span first and carry their own position, leaving the descriptor's offset alone. GrowTo lengthens
 * a file in two steps, taking space and then moving the length, and shares its mark of space taken
 * with the caller across calls.
 */
#include "core/base_fs/file_io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "core/base_fs/fs.h"
#include "foundation/util/buff_reader.h"

namespace core::file_io {

const cust_error::ErrorEntry ErrNotExist{cust_error::kPlainErrors, 0, "ErrNotExist",
                                         "file does not exist"};

cust_error::Error SysError(std::string_view op, const std::string& path, int err) {
  std::string text = fmt::format("{} {}: {}", op, path, std::strerror(err));
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      return cust_error::Error::Plain(std::move(text), ErrDiskFull);
    case ENOENT:
      return cust_error::Error::Plain(std::move(text), ErrNotExist);
    default:
      return cust_error::Error::Plain(std::move(text));
  }
}

cust_error::Error CheckSpan(int64_t pos, size_t len) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The length is checked before the subtraction, which therefore cannot wrap. A length of 8 is
  // accepted at the largest position minus 8 and refused one byte further on.
  if (pos < 0 || len > kMax || static_cast<uint64_t>(pos) > kMax - len) return ErrInvalidArgument;
  return {};
}

cust_error::Error ReadFull(int fd, const std::string& path, std::span<uint8_t> buf, int64_t pos,
                           size_t* n, PreadFn pread_fn) {
  size_t done = 0;
  // A refused span keeps the loop from starting, so no system call is made and the count is 0. An
  // empty buffer at a valid position succeeds in the same way.
  cust_error::Error err = CheckSpan(pos, buf.size());
  while (!err && done < buf.size()) {
    const ssize_t r = pread_fn(fd, buf.data() + done, buf.size() - done,
                               static_cast<off_t>(pos + static_cast<int64_t>(done)));
    if (r > 0) {
      done += static_cast<size_t>(r);
    } else if (r == 0) {
      // The bytes read so far stay in the count: asking for 8 where 5 remain gives 5 together with
      // ErrEOF.
      err = util::ErrEOF;
    } else if (errno != EINTR) {
      err = SysError("read", path, errno);
    }
  }
  if (n != nullptr) *n = done;
  return err;
}

cust_error::Error WriteFull(int fd, const std::string& path, std::span<const uint8_t> buf,
                            int64_t pos, size_t* n, PwriteFn pwrite_fn) {
  size_t done = 0;
  cust_error::Error err = CheckSpan(pos, buf.size());
  while (!err && done < buf.size()) {
    const ssize_t r = pwrite_fn(fd, buf.data() + done, buf.size() - done,
                                static_cast<off_t>(pos + static_cast<int64_t>(done)));
    if (r > 0) {
      done += static_cast<size_t>(r);
    } else if (r == 0) {
      // A regular file never accepts nothing; stop instead of spinning.
      err = SysError("write", path, EIO);
    } else if (errno != EINTR) {
      err = SysError("write", path, errno);
    }
  }
  if (n != nullptr) *n = done;
  return err;
}

cust_error::Result<int> OpenRw(const std::string& path, bool create, bool* created) {
  if (created != nullptr) *created = false;
  // The system would stop at the NUL and open a file with a shorter name.
  if (path.find('\0') != std::string::npos) return SysError("open", path, EINVAL);
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (errno != ENOENT || !create) return SysError("open", path, errno);
    // O_EXCL lets just one creator succeed, so `*created` is true only for the caller that made
    // the file. The loser gets EEXIST and goes round to open it.
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL, kFileMode);
    if (fd >= 0) {
      if (created != nullptr) *created = true;
      return fd;
    }
    // Lost a race with another creator: open the file it made.
    if (errno != EEXIST && errno != EINTR) return SysError("open", path, errno);
  }
}

cust_error::Error CloseFd(int fd, const std::string& path) {
  // Linux releases the descriptor even when close reports EINTR; never retry.
  if (::close(fd) != 0 && errno != EINTR) return SysError("close", path, errno);
  return {};
}

cust_error::Error SyncFd(int fd, const std::string& path) {
  // fdatasync also writes the metadata needed to read the data back, such as a changed length, but
  // may leave out timestamps.
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return SysError("sync", path, errno);
  }
  return {};
}

cust_error::Error SyncDir(const std::string& folder) {
  const std::string dir = folder.empty() ? "." : folder;
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SysError("open", dir, errno);
  cust_error::Error err;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      err = SysError("sync", dir, errno);
      break;
    }
  }
  ::close(fd);
  return err;
}

cust_error::Result<int64_t> FdSize(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return SysError("stat", path, errno);
  return static_cast<int64_t>(st.st_size);
}

cust_error::Result<GrowT> GrowTo(int fd, const std::string& path, int64_t len,
                                 std::atomic<int64_t>* taken) {
  constexpr int64_t kAhead = int64_t{256} << 10;
  cust_error::Result<int64_t> has = FdSize(fd, path);
  if (!has.ok()) return has.error();
  if (*has >= len) return GrowT::kLongEnough;
  // Hands back the bare errno, 0 for success, because the steps below must tell a full volume and
  // an unsupported call from other failures.
  auto allocate = [&](int mode, int64_t from, int64_t to) {
    while (::fallocate(fd, mode, static_cast<off_t>(from), static_cast<off_t>(to - from)) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  };
  // A length or mark read before another grow only takes space again that
  // is taken.
  if (taken->load(std::memory_order_relaxed) < len) {
    // Growing from 4096 to 8192 takes space up to 270336, which is 8192 plus 256 KiB. Later grows
    // up to that mark skip this step and only move the length.
    int err = allocate(FALLOC_FL_KEEP_SIZE, *has, len + kAhead);
    // Room for the length asked may be left when the stretch ahead is not.
    if (err == ENOSPC || err == EDQUOT) {
      err = allocate(FALLOC_FL_KEEP_SIZE, *has, len);
      // Only the exact length is marked as taken, so the next longer grow tries for space ahead
      // again.
      if (err == 0) taken->store(len, std::memory_order_relaxed);
    } else if (err == 0) {
      taken->store(len + kAhead, std::memory_order_relaxed);
    }
    // Reported only from the step that keeps the length, so the caller can fall back to another
    // way with the file unchanged. FileFS::Grow then uses ftruncate.
    if (err == EOPNOTSUPP || err == ENOSYS) return GrowT::kUnsupported;
    if (err != 0) return SysError("allocate", path, err);
  }
  // Mode 0 moves the length up to `len`. If another grow has already made the file longer, it
  // stays longer, which ftruncate would not ensure.
  if (const int err = allocate(0, *has, len)) return SysError("allocate", path, err);
  return GrowT::kGrown;
}

cust_error::Result<int64_t> PathSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return SysError("stat", path, errno);
  return static_cast<int64_t>(st.st_size);
}

}  // namespace core::file_io
