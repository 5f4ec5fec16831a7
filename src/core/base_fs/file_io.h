// Positioned whole-buffer I/O on file descriptors and the mapping of errno to
// the layer's errors; shared by the file kinds.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"

namespace core::file_io {

// Cause of an error for a file that does not exist (ENOENT).
extern const cust_error::ErrorEntry ErrNotExist;

inline constexpr mode_t kFileMode = 0644;

// The system's text "<op> <path>: <reason>"; ENOSPC and EDQUOT carry
// ErrDiskFull as their cause, ENOENT ErrNotExist.
cust_error::Error SysError(std::string_view op, const std::string& path, int err);

// A position and length that stay within the signed 64-bit range.
cust_error::Error CheckSpan(int64_t pos, size_t len);

using PreadFn = ssize_t (*)(int, void*, size_t, off_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);

// Loops until the buffer is full: EINTR is retried, a partial transfer is
// continued, a read of 0 bytes is util::ErrEOF. `*n` gets the bytes moved.
cust_error::Error ReadFull(int fd, const std::string& path, std::span<uint8_t> buf, int64_t pos,
                           size_t* n, PreadFn pread_fn = ::pread);
cust_error::Error WriteFull(int fd, const std::string& path, std::span<const uint8_t> buf,
                            int64_t pos, size_t* n, PwriteFn pwrite_fn = ::pwrite);

// Opens for reading and writing; with `create` a missing file is made with
// kFileMode and `*created` says whether that happened.
cust_error::Result<int> OpenRw(const std::string& path, bool create, bool* created = nullptr);
cust_error::Error CloseFd(int fd, const std::string& path);
cust_error::Error SyncFd(int fd, const std::string& path);
// Makes created or removed names in a folder durable.
cust_error::Error SyncDir(const std::string& folder);
cust_error::Result<int64_t> FdSize(int fd, const std::string& path);
// Makes the file at least `len` bytes long and never shortens it, so that it
// needs no lock against writes or other grows of the file. The space is taken
// first with the length kept (a full volume leaves the length as it was),
// then the length moves on over space already taken. Space is taken some way
// past `len`, so that a file grown block by block takes it once per stretch;
// `*taken` is how far it is known taken (0: unknown, as after a cut).
// kUnsupported: the file system cannot take space ahead, and nothing was
// changed.
enum class GrowT { kLongEnough, kGrown, kUnsupported };
cust_error::Result<GrowT> GrowTo(int fd, const std::string& path, int64_t len,
                                 std::atomic<int64_t>* taken);
// Size of a file by name; a missing file is an error with cause ErrNotExist.
cust_error::Result<int64_t> PathSize(const std::string& path);

}  // namespace core::file_io
