#include "core/block_index/index_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "foundation/config/config.h"

namespace core {

std::string TempFileName(const std::string& path) { return path + ".tmp"; }

cust_error::Result<std::vector<uint8_t>> ReadOrCreateFile(const std::string& path) {
  cust_error::Result<int> fd = file_io::OpenRw(path, /*create=*/true);
  if (!fd.ok()) return fd.error();
  std::vector<uint8_t> data;
  cust_error::Error err;
  cust_error::Result<int64_t> size = file_io::FdSize(*fd, path);
  if (!size.ok()) {
    err = size.error();
  } else if (*size > 0) {
    data.resize(static_cast<size_t>(*size));
    err = file_io::ReadFull(*fd, path, data, 0, nullptr);
  }
  cust_error::Error cerr = file_io::CloseFd(*fd, path);
  if (err) return err;
  if (cerr) return cerr;
  return data;
}

cust_error::Error ReplaceFile(const std::string& path, std::span<const uint8_t> bytes,
                              const IndexFileIo& io) {
  const std::string tmp = TempFileName(path);
  int fd;
  do {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                config::DefaultConfig.FileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return file_io::SysError("open", tmp, errno);

  cust_error::Error err = file_io::WriteFull(fd, tmp, bytes, 0, nullptr, io.pwrite);
  if (!err) err = file_io::SyncFd(fd, tmp);
  cust_error::Error cerr = file_io::CloseFd(fd, tmp);
  if (!err) err = cerr;
  if (!err && io.before_rename) err = io.before_rename();
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = file_io::SysError("rename", tmp, errno);
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  const size_t slash = path.find_last_of('/');
  return file_io::SyncDir(slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash));
}

}  // namespace core
