#include "core/base_fs/file_fs.h"

#include <unistd.h>

#include <cerrno>

#include "core/base_fs/file_io.h"
#include "foundation/util/disk.h"

namespace core {

using cust_error::Error;

FileFS::~FileFS() {
  mapped_.reset();
  if (fd_ >= 0) ::close(fd_);
}

Error FileFS::Init(const BaseInterface& bi) {
  if (fd_ >= 0 || closed_) return ErrInvalidArgument;
  if (Error err = CheckBaseName(bi.Name)) return err;
  folder_ = bi.Path;
  file_name_ = BasePath(bi.Path, bi.Name) + (bi.Ext.empty() ? ".db" : bi.Ext);
  bool created = false;
  auto fd = file_io::OpenRw(file_name_, /*create=*/true, &created);
  if (!fd.ok()) return fd.error();
  fd_ = *fd;
  mapped_ = std::make_unique<MappedWritesT>(fd_);
  dir_dirty_ = created;
  return {};
}

Error FileFS::ReadAt(std::span<uint8_t> buf, int64_t pos, size_t* n) {
  if (n != nullptr) *n = 0;
  if (fd_ < 0) return ErrFileClosed;
  return file_io::ReadFull(fd_, file_name_, buf, pos, n);
}

Error FileFS::WriteAt(std::span<const uint8_t> buf, int64_t pos, size_t* n) {
  if (n != nullptr) *n = 0;
  if (fd_ < 0) return ErrFileClosed;
  Error err = mapped_->Write(buf, pos, n, [&](size_t* done) {
    return file_io::WriteFull(fd_, file_name_, buf, pos, done);
  });
  // Marked after the write: a sync that clears the mark before it would
  // otherwise leave the write out of every later sync.
  dirty_.store(true);
  return err;
}

void FileFS::Prefault(int64_t pos, size_t len) {
  if (fd_ >= 0) mapped_->Prefault(pos, len);
}

cust_error::Result<int64_t> FileFS::Seek(int64_t offset, int whence) {
  if (fd_ < 0) return ErrFileClosed;
  if (whence != kSeekStart && whence != kSeekCurrent && whence != kSeekEnd) {
    return ErrInvalidArgument;
  }
  const off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (r < 0) return file_io::SysError("seek", file_name_, errno);
  return static_cast<int64_t>(r);
}

cust_error::Result<int64_t> FileFS::Stat() {
  if (fd_ < 0) return ErrFileClosed;
  return file_io::FdSize(fd_, file_name_);
}

Error FileFS::Truncate(int64_t size) {
  if (fd_ < 0) return ErrFileClosed;
  if (size < 0) return ErrInvalidArgument;
  dirty_.store(true, std::memory_order_relaxed);
  return mapped_->Resize(size, [&]() -> Error {
    // The cut frees the space taken ahead as well.
    taken_.store(0, std::memory_order_relaxed);
    while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return file_io::SysError("truncate", file_name_, errno);
    }
    return {};
  });
}

Error FileFS::Grow(int64_t size) {
  if (fd_ < 0) return ErrFileClosed;
  if (size < 0) return ErrInvalidArgument;
  // Space taken ahead never shortens the file: no lock against the writes
  // in flight or other grows, which every run of blocks would otherwise wait
  // for.
  if (!whole_grow_.load(std::memory_order_relaxed)) {
    file_io::GrowT how = file_io::GrowT::kUnsupported;
    Error err = mapped_->Grow([&]() -> Error {
      cust_error::Result<file_io::GrowT> r = file_io::GrowTo(fd_, file_name_, size, &taken_);
      if (!r.ok()) return r.error();
      how = *r;
      if (how == file_io::GrowT::kGrown) dirty_.store(true, std::memory_order_relaxed);
      return {};
    });
    if (err || how != file_io::GrowT::kUnsupported) return err;
    whole_grow_.store(true, std::memory_order_relaxed);
  }
  // Under the resize lock, so that no other grow or cut comes between the
  // length asked and the length set.
  return mapped_->Resize(size, [&]() -> Error {
    cust_error::Result<int64_t> now = file_io::FdSize(fd_, file_name_);
    if (!now.ok()) return now.error();
    if (*now >= size) return {};
    dirty_.store(true, std::memory_order_relaxed);
    while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return file_io::SysError("truncate", file_name_, errno);
    }
    return {};
  });
}

Error FileFS::Sync() {
  if (fd_ < 0) return ErrFileClosed;
  // A scan that only reads costs no sync; a failed sync stays dirty.
  if (dirty_.exchange(false)) {
    if (Error err = file_io::SyncFd(fd_, file_name_)) {
      dirty_.store(true);
      return err;
    }
  }
  if (dir_dirty_) {
    if (Error err = file_io::SyncDir(folder_)) return err;
    dir_dirty_ = false;
  }
  return {};
}

Error FileFS::Close() {
  if (fd_ < 0) return ErrInvalidArgument;
  Error err = Sync();
  mapped_.reset();
  Error close_err = file_io::CloseFd(fd_, file_name_);
  fd_ = -1;
  closed_ = true;
  return err ? err : close_err;
}

uint64_t FileFS::Free() { return util::NewDiskUsage(folder_.empty() ? "." : folder_).Free(); }

Error FileFS::Remove() {
  if (fd_ >= 0) {
    mapped_.reset();
    file_io::CloseFd(fd_, file_name_);
    fd_ = -1;
  }
  closed_ = true;
  if (file_name_.empty()) return ErrFileClosed;
  if (::unlink(file_name_.c_str()) != 0) return file_io::SysError("remove", file_name_, errno);
  return {};
}

}  // namespace core
