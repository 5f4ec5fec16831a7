/*
 * Does the store's file work with POSIX calls and reports failures as errors that name the
 * operation and the path. Writes are handed to the shared atomic writer, which fills a temporary
 * file in the same folder and then moves it to its final name. The folder is not synced as part of
 * a write, so a caller makes all its changes first and then calls SyncFolder once.
 */
#include "cobaltine/util/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "cobaltine/cust_error/prj_error.h"
#include "foundation/util/atomic_file.h"

namespace cobaltine {

using cust_error::Error;

// Takes the error number as an argument because later calls may overwrite errno. ENOTDIR counts as
// not existing, since nothing can lie below a plain file. Codes outside the listed cases carry
// text but no cause.
Error FsError(std::string_view op, std::string_view path, int err) {
  std::string text = fmt::format("{} {}: {}", op, path, std::strerror(err));
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return Error::Plain(std::move(text), ErrNotExist);
    case EACCES:
    case EPERM:
      return Error::Plain(std::move(text), ErrPermission);
    case EEXIST:
    case ENOTEMPTY:
      return Error::Plain(std::move(text), ErrExist);
    default:
      return Error::Plain(std::move(text));
  }
}

namespace {

// Owns one descriptor. A negative one is allowed, so the result of open can be wrapped before it
// is tested; copying is barred because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result: a failed close may mean lost data.
  int Close() {
    // The member is cleared before the close, so the destructor does not close again even when
    // this close fails. By then another thread may have been given the same number.
    int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

// System calls stop at the first NUL, so a path "a\0b" would reach the file "a". Such paths are
// refused with EINVAL.
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

cust_error::Result<cross_def::Bytes> ReadWholeFile(const std::string& path) {
  if (HasNul(path)) return FsError("open", path, EINVAL);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return FsError("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return FsError("stat", path, errno);
  cross_def::Bytes out;
  // The size is only a hint for the allocation. The loop reads until read returns 0, so a file
  // that grew after fstat is still read to its end.
  out.reserve(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
  uint8_t buf[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; try again.
      if (errno == EINTR) continue;
      return FsError("read", path, errno);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  if (fd.Close() != 0) return FsError("close", path, errno);
  return out;
}

namespace {

util::AtomicWriteOptions WriteOptions(PlaceT place) {
  util::AtomicWriteOptions opts;
  // A leftover of an interrupted write may be read-only; it is ours to drop.
  opts.remove_stale_temp = true;
  opts.mode = kFileMode;
  // Leaves the test for a taken name to the write itself, so a document created after a caller's
  // own check is not overwritten.
  opts.no_replace = place == PlaceT::kCreate;
  // The callers sync the folder once its other changes are made too.
  opts.folder_sync = util::FolderSyncT::kNone;
  opts.error = [](util::AtomicStep, std::string_view op, const std::string& path, int err) {
    return FsError(op, path, err);
  };
  return opts;
}

// The temporary file sits in the target's folder because a rename cannot cross file systems. Name
// "1" becomes "__$t_.1".
std::string TempPath(const std::string& folder, std::string_view name) {
  return folder + "/" + std::string(kTempPrefix) + std::string(name);
}

}  // namespace

Error WriteFileAtomic(const std::string& folder, std::string_view name,
                      std::span<const uint8_t> bytes, PlaceT place) {
  const std::string final_path = folder + "/" + std::string(name);
  if (HasNul(final_path)) return FsError("open", final_path, EINVAL);
  // A rename needs write permission on the folder, not on the file it replaces, so a read-only
  // document has to be caught here. Mode 0444 & 0222 is 0 and is refused; 0644 leaves 0200 and
  // goes on. When stat fails, the write goes on and reports any trouble itself.
  if (place == PlaceT::kReplace) {
    struct stat st;
    if (::stat(final_path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0) {
      return FsError("open", final_path, EACCES);
    }
  }
  util::AtomicWriteOptions opts = WriteOptions(place);
  opts.temp_path = TempPath(folder, name);
  return util::WriteFileAtomic(final_path, bytes, opts);
}

void CreateFiles(const std::string& folder, std::span<NewFileT> files) {
  std::vector<util::AtomicFileT> batch;
  batch.reserve(files.size());
  for (const NewFileT& f : files) {
    batch.push_back({folder + "/" + f.name, f.bytes, TempPath(folder, f.name), {}});
  }
  // The folder is synced by the caller, so no error comes back from here.
  (void)util::WriteFilesAtomic(batch, WriteOptions(PlaceT::kCreate));
  // Batch entry i was built from files[i], so the errors go back by index.
  for (size_t i = 0; i < files.size(); ++i) files[i].err = std::move(batch[i].err);
}

Error SyncFolder(const std::string& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return FsError("open", folder, errno);
  // Some file systems cannot sync a folder and answer EINVAL; that is not treated as a failure.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return FsError("sync", folder, errno);
  if (fd.Close() != 0) return FsError("close", folder, errno);
  return {};
}

Error RemoveFile(const std::string& path) {
  if (HasNul(path)) return FsError("remove", path, EINVAL);
  if (::unlink(path.c_str()) != 0) return FsError("remove", path, errno);
  return {};
}

cust_error::Result<mode_t> FileMode(const std::string& path) {
  if (HasNul(path)) return FsError("stat", path, EINVAL);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return FsError("stat", path, errno);
  return st.st_mode;
}

cust_error::Result<std::vector<std::string>> ListFolder(const std::string& folder) {
  if (HasNul(folder)) return FsError("open", folder, EINVAL);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) {
    // Saved at once, because building the error text may change errno.
    const int e = errno;
    Error fs = FsError("open", folder, e);
    if (e != ENOENT) return fs;
    // One error that is both: callers test for either.
    std::string text = Error(FolderNotFound).Text() + "\n" + fs.Text();
    return Error::Plain(std::move(text), Error::Wrap(FolderNotFound, fs));
  }
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on an error. Only an errno cleared before each call
    // tells the two apart.
    errno = 0;
    struct dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return FsError("readdirent", folder, errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name.starts_with(kTempPrefix)) continue;
    bool is_dir = e->d_type == DT_DIR;
    // Not every file system fills in the entry type. The fallback does not follow links, so a link
    // to a folder is listed like any other link.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }
    if (!is_dir) names.emplace_back(name);
  }
  // readdir gives no fixed order. Sorting by bytes puts "10" before "2".
  std::sort(names.begin(), names.end());
  return names;
}

// Works from the deepest folder upwards: for "/a/b/c" with only "/a" present, it calls itself for
// "/a/b", which finds "/a" and creates "b", and then creates "c".
Error MakeFolders(const std::string& path) {
  if (HasNul(path)) return FsError("mkdir", path, EINVAL);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return FsError("mkdir", path, ENOTDIR);
  }
  size_t slash = path.find_last_of('/');
  // A slash at position 0 means the parent is the root, which needs no creating.
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeFolders(path.substr(0, slash))) return err;
  }
  // EEXIST is accepted because another thread may have created the folder since the stat above.
  if (::mkdir(path.c_str(), kDirMode) != 0 && errno != EEXIST) return FsError("mkdir", path, errno);
  return {};
}

Error RemoveTree(const std::string& path) {
  if (HasNul(path)) return FsError("remove", path, EINVAL);
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return FsError("remove", path, ec.value());
  return {};
}

}  // namespace cobaltine
