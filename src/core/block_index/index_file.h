// Whole-file reads and crash-safe rewrites of the index files of a base
// (".bmi", and the legacy ".srd" that SeriesCount reads).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/base_fs/file_io.h"
#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"

namespace core {

// The file steps of a rewrite, replaceable so that tests can fail one or stop
// a save where a crash would.
struct IndexFileIo {
  file_io::PwriteFn pwrite = ::pwrite;
  // Runs after the temporary file is written and synced, before the rename;
  // an error ends the rewrite there and the old file stays.
  std::function<cust_error::Error()> before_rename;
  // Cuts a file in place (the free list's cut to its header).
  int (*ftruncate)(int, off_t) = ::ftruncate;
};

// Name of the temporary file beside `path` that a rewrite goes through.
std::string TempFileName(const std::string& path);

// Opens `path` for reading and writing (created empty with mode 0644 when
// missing) and returns all of its bytes.
cust_error::Result<std::vector<uint8_t>> ReadOrCreateFile(const std::string& path);

// Writes `bytes` to the temporary file, syncs it and renames it over `path`,
// then syncs the folder: a crash leaves the old file or the new one.
cust_error::Error ReplaceFile(const std::string& path, std::span<const uint8_t> bytes,
                              const IndexFileIo& io = {});

}  // namespace core
