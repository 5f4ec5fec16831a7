/*
 * Reads index files whole and rewrites them through a temporary file beside them. A rewrite passes
 * the replaceable steps of IndexFileIo to the shared atomic writer and turns its failures into
 * file_io errors.
 */
#include "core/block_index/index_file.h"

#include "foundation/config/config.h"
#include "foundation/util/atomic_file.h"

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
  // Closes before looking at any error, so a failed size query or read does not leak the
  // descriptor; such an error is returned ahead of one from the close.
  cust_error::Error cerr = file_io::CloseFd(*fd, path);
  if (err) return err;
  if (cerr) return cerr;
  return data;
}

cust_error::Error ReplaceFile(const std::string& path, std::span<const uint8_t> bytes,
                              const IndexFileIo& io) {
  util::AtomicWriteOptions opts;
  opts.temp_path = TempFileName(path);
  opts.mode = config::DefaultConfig.FileMode;
  opts.pwrite = io.pwrite;
  opts.before_rename = io.before_rename;
  // The path is copied into the callback, so it does not depend on `opts` staying in place.
  opts.error = [tmp = opts.temp_path](util::AtomicStep step, std::string_view op,
                                      const std::string& p, int err) {
    // Disk full and missing files keep their causes; a rename names the
    // temporary file only.
    return file_io::SysError(op, step == util::AtomicStep::kRename ? tmp : p, err);
  };
  return util::WriteFileAtomic(path, bytes, opts);
}

}  // namespace core
