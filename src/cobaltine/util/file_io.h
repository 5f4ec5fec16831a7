// File-system steps of the document store: whole-file reads, whole-file
// writes through a temporary file, folder listings and trees. Errors carry the
// system's text ("open /x: no such file or directory") and, for a missing
// file, a refused permission or a taken name, ErrNotExist, ErrPermission or
// ErrExist as their cause.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/cross_def/value.h"
#include "foundation/cust_error/result.h"

namespace cobaltine {

// Every document file is created with this mode, every folder with kDirMode.
inline constexpr mode_t kFileMode = 0644;
inline constexpr mode_t kDirMode = 0755;

// Names that begin with this are temporary files of a write in progress (or
// left by a crash): never documents, never listed, never accepted as keys.
inline constexpr std::string_view kTempPrefix = "__$t_.";

cust_error::Error FsError(std::string_view op, std::string_view path, int err);

cust_error::Result<cross_def::Bytes> ReadWholeFile(const std::string& path);

enum class PlaceT {
  kReplace,  // take the name, replacing a document there
  kCreate,   // take the name only when it is free, else ErrExist
};

// Writes `bytes` to folder/kTempPrefix+name, fsyncs and closes it (checking
// both), then renames it to folder/name. On failure nothing under `name` has
// changed and the temporary file is gone. A document that grants writing to
// nobody is not replaced (ErrPermission). The rename is durable only after
// SyncFolder(folder).
cust_error::Error WriteFileAtomic(const std::string& folder, std::string_view name,
                                  std::span<const uint8_t> bytes, PlaceT place);

// A new document of CreateFiles, and how its write went.
struct NewFileT {
  std::string name;
  cross_def::Bytes bytes;
  cust_error::Error err;
};

// WriteFileAtomic(folder, name, bytes, PlaceT::kCreate) for many names at
// once, each file still whole or absent after a crash; their syncs run side by
// side. Each file's failure is in its `err`; the renames are durable only
// after SyncFolder(folder).
void CreateFiles(const std::string& folder, std::span<NewFileT> files);

// fsync of a folder, so that renames and removals in it survive a crash.
cust_error::Error SyncFolder(const std::string& folder);

cust_error::Error RemoveFile(const std::string& path);

// The mode bits of a path (following links).
cust_error::Result<mode_t> FileMode(const std::string& path);

// Names of the entries of `folder` that are not folders and not temporary
// files, in byte order. A missing folder fails with one error recognised as
// FolderNotFound and as ErrNotExist.
cust_error::Result<std::vector<std::string>> ListFolder(const std::string& folder);

// Creates `path` and every missing parent with kDirMode.
cust_error::Error MakeFolders(const std::string& path);

// Removes a file or a folder with everything below it; links are removed,
// never followed. A missing path is no error.
cust_error::Error RemoveTree(const std::string& path);

}  // namespace cobaltine
