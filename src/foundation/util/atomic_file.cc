#include "foundation/util/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace util {

using cust_error::Error;

namespace {

// Syncs of one batch that run side by side, and its files open at once.
constexpr size_t kSyncThreads = 16;
constexpr size_t kOpenAtOnce = 256;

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

using FailFn = std::function<Error(AtomicStep, std::string_view, const std::string&, int)>;

// A temporary file between its write and its rename.
struct PendingT {
  std::string tmp;
  int fd = -1;
  Error err;
};

// Creates the temporary file of `path` (at `temp_path`, else a unique name)
// and writes `bytes` into it; the descriptor stays open for the sync.
void Begin(const std::string& path, const std::string& temp_path, std::span<const uint8_t> bytes,
           const AtomicWriteOptions& opts, const FailFn& fail, PendingT& p) {
  if (path.find('\0') != std::string::npos) {
    p.err = fail(AtomicStep::kCreate, "open", path, EINVAL);
    return;
  }
  mode_t mode = opts.mode;
  if (opts.keep_mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
      p.err = fail(AtomicStep::kStat, "stat", path, errno);
      return;
    }
  }

  if (temp_path.empty()) {
    const size_t slash = path.find_last_of('/');
    const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    p.tmp = path.substr(0, name_at) + "." + path.substr(name_at) + ".tmp-XXXXXX";
    p.fd = ::mkostemp(p.tmp.data(), O_CLOEXEC);
    if (p.fd < 0) {
      p.err = fail(AtomicStep::kCreate, "open", p.tmp, errno);
      p.tmp.clear();  // nothing of ours to remove
      return;
    }
  } else {
    p.tmp = temp_path;
    if (opts.remove_stale_temp && ::unlink(p.tmp.c_str()) != 0 && errno != ENOENT) {
      p.err = fail(AtomicStep::kRemoveStale, "remove", p.tmp, errno);
      p.tmp.clear();
      return;
    }
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (opts.remove_stale_temp ? O_EXCL : O_TRUNC);
    do {
      p.fd = ::open(p.tmp.c_str(), flags, opts.mode);
    } while (p.fd < 0 && errno == EINTR);
    if (p.fd < 0) {
      p.err = fail(AtomicStep::kCreate, "open", p.tmp, errno);
      p.tmp.clear();
      return;
    }
  }

  // mkostemp creates 0600, so a unique temporary file always gets its mode set.
  if ((opts.keep_mode || temp_path.empty()) && ::fchmod(p.fd, mode) != 0) {
    p.err = fail(AtomicStep::kChmod, "chmod", p.tmp, errno);
    return;
  }
  if (int e = WriteAll(p.fd, bytes, opts.pwrite)) {
    p.err = fail(AtomicStep::kWrite, "write", p.tmp, e);
  }
}

// Syncs and closes the temporary file of a begun write.
void Finish(const FailFn& fail, PendingT& p) {
  if (p.fd < 0) return;
  if (!p.err) {
    if (int e = SyncFd(p.fd)) p.err = fail(AtomicStep::kSync, "sync", p.tmp, e);
  }
  // A failed close may mean lost data. Linux frees the descriptor even on
  // EINTR, so that one is neither retried nor reported.
  if (::close(p.fd) != 0 && errno != EINTR && !p.err) {
    p.err = fail(AtomicStep::kClose, "close", p.tmp, errno);
  }
  p.fd = -1;
}

// Puts a synced temporary file in place; a failure removes it.
void Place(const std::string& path, const AtomicWriteOptions& opts, const FailFn& fail,
           PendingT& p) {
  if (!p.err && opts.before_rename) p.err = opts.before_rename();
  if (!p.err) {
    const int e = opts.no_replace ? RenameNoReplace(p.tmp, path)
                                  : (::rename(p.tmp.c_str(), path.c_str()) == 0 ? 0 : errno);
    if (e != 0) p.err = fail(AtomicStep::kRename, "rename", p.tmp + " " + path, e);
  }
  if (p.err && !p.tmp.empty()) ::unlink(p.tmp.c_str());
}

// The renames themselves reach the disk with the folder.
Error SyncFolderOf(const std::string& path, const AtomicWriteOptions& opts, const FailFn& fail) {
  if (opts.folder_sync == FolderSyncT::kNone) return {};
  const bool checked = opts.folder_sync == FolderSyncT::kChecked;
  const std::string folder = FolderOf(path);
  int dfd;
  do {
    dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (dfd < 0 && errno == EINTR);
  if (dfd < 0) return checked ? fail(AtomicStep::kOpenFolder, "open", folder, errno) : Error();
  Error err;
  if (int e = SyncFd(dfd); e != 0 && checked) {
    err = fail(AtomicStep::kSyncFolder, "sync", folder, e);
  }
  ::close(dfd);
  return err;
}

// Finishes every pending write. The syncs run side by side, so that the file
// system commits them together instead of one journal commit each.
void FinishAll(std::span<PendingT> pending, const FailFn& fail) {
  if (pending.empty()) return;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < pending.size();) Finish(fail, pending[i]);
  };
  std::vector<std::thread> helpers;
  const size_t wanted = std::min(pending.size(), kSyncThreads) - 1;
  helpers.reserve(wanted);
  for (size_t k = 0; k < wanted; ++k) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads there are, this one included, do the rest
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
}

}  // namespace

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Error WriteFileAtomic(const std::string& path, std::span<const uint8_t> bytes,
                      const AtomicWriteOptions& opts) {
  const FailFn fail = [&](AtomicStep step, std::string_view op, const std::string& p, int e) {
    return opts.error ? opts.error(step, op, p, e) : PlainError(step, op, p, e);
  };
  PendingT p;
  Begin(path, opts.temp_path, bytes, opts, fail, p);
  Finish(fail, p);
  Place(path, opts, fail, p);
  if (p.err) return p.err;
  return SyncFolderOf(path, opts, fail);
}

Error WriteFilesAtomic(std::span<AtomicFileT> files, const AtomicWriteOptions& opts) {
  const FailFn fail = [&](AtomicStep step, std::string_view op, const std::string& p, int e) {
    return opts.error ? opts.error(step, op, p, e) : PlainError(step, op, p, e);
  };
  bool placed = false;
  std::vector<PendingT> pending;
  // In rounds, so that the open descriptors stay well below the process's limit.
  for (size_t at = 0; at < files.size(); at += kOpenAtOnce) {
    const std::span<AtomicFileT> round =
        files.subspan(at, std::min(kOpenAtOnce, files.size() - at));
    pending.assign(round.size(), PendingT());
    for (size_t i = 0; i < round.size(); ++i) {
      Begin(round[i].path, round[i].temp_path, round[i].bytes, opts, fail, pending[i]);
    }
    FinishAll(pending, fail);
    for (size_t i = 0; i < round.size(); ++i) {
      Place(round[i].path, opts, fail, pending[i]);
      round[i].err = std::move(pending[i].err);
      placed = placed || !round[i].err;
    }
  }
  return placed ? SyncFolderOf(files.front().path, opts, fail) : Error();
}

}  // namespace util
