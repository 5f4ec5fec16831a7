// WriteFileAtomic: the one writer of files that are rewritten whole. The bytes
// go to a temporary file in the target's folder, which is synced, closed (the
// close checked) and renamed over the target, or linked to a free name only;
// then the folder is synced. A crash leaves the old file or the new one, never
// a torn one, and a failure removes the temporary file.
//
// The callers keep their own error types and texts through `error`, their own
// temporary names and their own test hooks.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/cust_error/error.h"

namespace util {

// The step of a rewrite that failed.
enum class AtomicStep {
  kStat,         // reading the mode of the file being replaced (keep_mode)
  kRemoveStale,  // removing a temporary file left by an earlier attempt
  kCreate,       // creating the temporary file
  kChmod,        // giving it its mode (keep_mode)
  kWrite,
  kSync,
  kClose,
  kRename,  // putting it in place; the path reads "<temporary> <target>"
  kOpenFolder,
  kSyncFolder,
};

// Makes the error of a failed step. `op` and `path` are what the default text
// "<op> <path>: <reason>" shows; `err` is the errno.
using AtomicErrorFn = std::function<cust_error::Error(AtomicStep step, std::string_view op,
                                                      const std::string& path, int err)>;

enum class FolderSyncT {
  kNone,        // the caller syncs the folder itself (it may batch renames)
  kBestEffort,  // synced, failures ignored
  kChecked,     // synced, failures returned
};

struct AtomicWriteOptions {
  // Temporary name beside the target. Empty: a fresh unique name
  // "<folder>/.<name>.tmp-XXXXXX".
  std::string temp_path;
  // With temp_path: a leftover is removed first and the name created
  // exclusively, so a read-only leftover does not stop the write. Otherwise a
  // leftover is truncated.
  bool remove_stale_temp = false;
  // Mode of a new file, narrowed by the umask unless keep_mode is set.
  mode_t mode = 0644;
  // A target already there passes its permission bits on; either way the mode
  // is set with fchmod, so the umask narrows nothing.
  bool keep_mode = false;
  // Never replace: a taken target name fails with EEXIST and stays as it was.
  bool no_replace = false;
  FolderSyncT folder_sync = FolderSyncT::kChecked;
  // Writes of the temporary file, replaceable so that tests can fail them.
  ssize_t (*pwrite)(int, const void*, size_t, off_t) = ::pwrite;
  // Runs after the temporary file is written, synced and closed, before the
  // rename; an error ends the rewrite there, as a crash would, and is returned
  // as it is.
  std::function<cust_error::Error()> before_rename;
  // Null: plain errors with the default text.
  AtomicErrorFn error;
};

cust_error::Error WriteFileAtomic(const std::string& path, std::span<const uint8_t> bytes,
                                  const AtomicWriteOptions& opts = {});

// One file of WriteFilesAtomic.
struct AtomicFileT {
  std::string path;
  std::span<const uint8_t> bytes;
  std::string temp_path;  // as AtomicWriteOptions::temp_path, which the batch ignores
  cust_error::Error err;  // how its write went
};

// WriteFileAtomic for many files of one folder, with the same guarantee for
// each: a file takes its name only once its bytes are synced. The files are
// written first and then synced side by side, so that their syncs share the
// file system's commits; the folder is synced once, after the last rename.
// Each file's failure is in its `err` (before_rename runs for each file); the
// returned error is the folder sync's.
cust_error::Error WriteFilesAtomic(std::span<AtomicFileT> files,
                                   const AtomicWriteOptions& opts = {});

// The folder a path lies in: "." for a bare name, "/" for a name at the root.
std::string FolderOf(const std::string& path);

}  // namespace util
