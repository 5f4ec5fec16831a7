/*
 * Turns the description of a base into a started storage object and holds what does not depend on
 * the kind: error sentinels, path and name rules, a default grow and the cut of a torn tail.
 * OpenFile picks a class by FsType and passes the whole description to its Init; if Init fails,
 * the object is destroyed and the caller gets only the error. Grow and CutTornTail work through
 * the virtual Stat and Truncate.
 */
#include "core/base_fs/fs.h"

#include <filesystem>

#include "core/base_fs/file_fs.h"
#include "core/base_fs/file_multipart_fs.h"
#include "core/base_fs/memory_fs.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"

namespace core {

using cust_error::Error;
using cust_error::ErrorEntry;
using cust_error::kPlainErrors;

const ErrorEntry ErrDiskFull{kPlainErrors, 0, "ErrDiskFull", "no space left on device"};
const ErrorEntry ErrInvalidFsType{kPlainErrors, 0, "ErrInvalidFsType", "invalid fs type"};
const ErrorEntry ErrOutOfMemory{kPlainErrors, 0, "ErrOutOfMemory", "out of memory"};
const ErrorEntry ErrOutOfRange{kPlainErrors, 0, "ErrOutOfRange", "out of range"};
const ErrorEntry ErrFileClosed{kPlainErrors, 0, "ErrFileClosed", "file already closed"};
const ErrorEntry ErrInvalidArgument{kPlainErrors, 0, "ErrInvalidArgument", "invalid argument"};

bool IsDiskFull(const Error& err) { return cust_error::Is(err, ErrDiskFull); }

std::string BasePath(const std::string& folder, const std::string& name) {
  // Normalising "/a//b/./c/.." gives "/a/b/" with its last slash, which the loop strips; the size
  // check spares the root "/".
  std::string dir = std::filesystem::path(folder).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return name;
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

Error CheckBaseName(const std::string& name) {
  // The explicit length 2 keeps the NUL in the search set; a plain literal would end before it.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return Error::WithContext(cust_error::BaseIncorrectName, name);
  }
  return {};
}

Error FS::Grow(int64_t size) {
  if (size < 0) return ErrInvalidArgument;
  cust_error::Result<int64_t> now = Stat();
  if (!now.ok()) return now.error();
  if (*now >= size) return {};
  return Truncate(size);
}

Error CutTornTail(FS& fs, int64_t block_size, const std::string& name, int64_t* cut) {
  if (cut != nullptr) *cut = 0;
  if (block_size <= 0) return ErrInvalidArgument;
  cust_error::Result<int64_t> size = fs.Stat();
  if (!size.ok()) return size.error();
  // With blocks of 4050, a length of 12151 leaves torn = 1 and is cut to 12150.
  const int64_t torn = *size % block_size;
  if (torn == 0 || *size < block_size) return {};
  if (Error err = fs.Truncate(*size - torn)) return err;
  logger::WarningLogger.Println("base \"" + name + "\": torn tail of", torn,
                                "bytes cut, data ends at", *size - torn);
  if (cut != nullptr) *cut = torn;
  return {};
}

cust_error::Result<std::unique_ptr<FS>> BaseInterface::OpenFile() const {
  std::unique_ptr<FS> fs;
  // A side file, having an Ext, gets FileFS even under "fs_mp".
  if (FsType == "fs" || (FsType == "fs_mp" && !Ext.empty())) {
    fs = std::make_unique<FileFS>();
  } else if (FsType == "fs_mp") {
    fs = std::make_unique<FileMultipartFS>();
  } else if (FsType == "mem_fs") {
    fs = std::make_unique<MemoryFS>();
  } else {
    return ErrInvalidFsType;
  }
  if (Error err = fs->Init(*this)) return err;
  return fs;
}

}  // namespace core
