#include "foundation/util/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace util {

using cust_error::Error;

namespace {

Error PlainError(AtomicStep, std::string_view op, const std::string& path, int err) {
  return Error::Plain(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Moves tmp to target without replacing anything there; 0 or the errno.
int RenameNoReplace(const std::string& tmp, const std::string& target) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the flag: a hard link fails on a taken name too.
  if (::link(tmp.c_str(), target.c_str()) != 0) return errno;
  ::unlink(tmp.c_str());
  return 0;
}

// 0 or the errno of the first failed write.
int WriteAll(int fd, std::span<const uint8_t> bytes,
             ssize_t (*pwrite_fn)(int, const void*, size_t, off_t)) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        pwrite_fn(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      return EIO;  // a regular file never takes nothing; stop instead of spinning
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

int SyncFd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Error WriteFileAtomic(const std::string& path, std::span<const uint8_t> bytes,
                      const AtomicWriteOptions& opts) {
  auto fail = [&](AtomicStep step, std::string_view op, const std::string& p, int e) {
    return opts.error ? opts.error(step, op, p, e) : PlainError(step, op, p, e);
  };
  if (path.find('\0') != std::string::npos) return fail(AtomicStep::kCreate, "open", path, EINVAL);

  mode_t mode = opts.mode;
  if (opts.keep_mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
      return fail(AtomicStep::kStat, "stat", path, errno);
    }
  }

  std::string tmp;
  int fd;
  if (opts.temp_path.empty()) {
    const size_t slash = path.find_last_of('/');
    const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    tmp = path.substr(0, name_at) + "." + path.substr(name_at) + ".tmp-XXXXXX";
    fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return fail(AtomicStep::kCreate, "open", tmp, errno);
  } else {
    tmp = opts.temp_path;
    if (opts.remove_stale_temp && ::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
      return fail(AtomicStep::kRemoveStale, "remove", tmp, errno);
    }
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (opts.remove_stale_temp ? O_EXCL : O_TRUNC);
    do {
      fd = ::open(tmp.c_str(), flags, opts.mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(AtomicStep::kCreate, "open", tmp, errno);
  }

  Error err;
  // mkostemp creates 0600, so a unique temporary file always gets its mode set.
  if ((opts.keep_mode || opts.temp_path.empty()) && ::fchmod(fd, mode) != 0) {
    err = fail(AtomicStep::kChmod, "chmod", tmp, errno);
  }
  if (!err) {
    if (int e = WriteAll(fd, bytes, opts.pwrite)) err = fail(AtomicStep::kWrite, "write", tmp, e);
  }
  if (!err) {
    if (int e = SyncFd(fd)) err = fail(AtomicStep::kSync, "sync", tmp, e);
  }
  // A failed close may mean lost data. Linux frees the descriptor even on
  // EINTR, so that one is neither retried nor reported.
  if (::close(fd) != 0 && errno != EINTR && !err) {
    err = fail(AtomicStep::kClose, "close", tmp, errno);
  }
  if (!err && opts.before_rename) err = opts.before_rename();
  if (!err) {
    const int e = opts.no_replace ? RenameNoReplace(tmp, path)
                                  : (::rename(tmp.c_str(), path.c_str()) == 0 ? 0 : errno);
    if (e != 0) err = fail(AtomicStep::kRename, "rename", tmp + " " + path, e);
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }

  // The rename itself reaches the disk with the folder.
  if (opts.folder_sync == FolderSyncT::kNone) return {};
  const bool checked = opts.folder_sync == FolderSyncT::kChecked;
  const std::string folder = FolderOf(path);
  int dfd;
  do {
    dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (dfd < 0 && errno == EINTR);
  if (dfd < 0) return checked ? fail(AtomicStep::kOpenFolder, "open", folder, errno) : Error();
  if (int e = SyncFd(dfd); e != 0 && checked)
    err = fail(AtomicStep::kSyncFolder, "sync", folder, e);
  ::close(dfd);
  return err;
}

}  // namespace util
