/*
 * Loads task records from a legacy list file in two stages. ReadLegacyPayload checks the header
 * against the file's size and returns the raw bytes; ParseLegacyTasks then decodes them from front
 * to back, with no way to resynchronise after a bad record. File errors leave the task list empty,
 * while a decoding error keeps the records read before it.
 */
#include "server/tasks/legacy_tasks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "brisklet/brisklet.h"
#include "foundation/util/big_endian.h"

namespace server {

const cust_error::ErrorEntry ErrInitTasks{cust_error::kPlainErrors, 0, "ErrInitTasks",
                                          "init tasks error"};

namespace {

using cust_error::Error;

// The reads must follow the stored field order, since each one continues where the last ended. The
// record is filled only after all eight succeed, so a partial one never gets out.
std::optional<TaskRecordT> ReadRecord(brisklet::BriskletT& in) {
  TaskRecordT t;
  std::optional<int64_t> id = in.GetInt64();
  if (!id) return std::nullopt;
  std::optional<std::string> name = in.GetString();
  if (!name) return std::nullopt;
  std::optional<std::string> comment = in.GetString();
  if (!comment) return std::nullopt;
  std::optional<int64_t> next = in.GetInt64();
  if (!next) return std::nullopt;
  std::optional<int64_t> last = in.GetInt64();
  if (!last) return std::nullopt;
  std::optional<int64_t> state = in.GetInt64();
  if (!state) return std::nullopt;
  std::optional<int64_t> typ = in.GetInt64();
  if (!typ) return std::nullopt;
  std::optional<cross_def::Map> params = in.GetMap();
  if (!params) return std::nullopt;
  t.ID = *id;
  t.Name = std::move(*name);
  t.Comment = std::move(*comment);
  t.NextStart = *next;
  t.LastStart = *last;
  // State and type are stored as 8 bytes but kept as 32 bits; higher bits are dropped without an
  // error.
  t.State = static_cast<int32_t>(*state);
  t.Typ = static_cast<int32_t>(*typ);
  t.Parameters = std::move(*params);
  return t;
}

Error SysError(const std::string& what, const std::string& path, int e) {
  return Error::Plain(what + " " + path + ": " + std::strerror(e));
}

// Reads exactly n bytes at `at`; a short file is an end-of-file error.
Error ReadAt(int fd, uint8_t* p, size_t n, off_t at, const std::string& path) {
  size_t done = 0;
  while (done < n) {
    // pread may return fewer bytes than asked, so each pass resumes at `done`; an interrupted call
    // is simply retried.
    const ssize_t r = ::pread(fd, p + done, n - done, at + static_cast<off_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (r == 0) return Error::Plain("read " + path + ": unexpected end of file");
    done += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace

LegacyTasksT ParseLegacyTasks(std::span<const uint8_t> payload) {
  LegacyTasksT out;
  brisklet::BriskletT in = brisklet::NewReader(payload);
  std::optional<int64_t> count = in.GetInt64();
  if (!count) {
    out.err = Error(ErrInitTasks);
    return out;
  }
  // A count of 0 or less gives no tasks and no error. If the count says 3 but the third record is
  // cut short, the result holds two tasks and ErrInitTasks.
  for (int64_t i = 0; i < *count; ++i) {
    std::optional<TaskRecordT> t = ReadRecord(in);
    if (!t) {
      out.err = Error(ErrInitTasks);
      return out;
    }
    out.tasks.push_back(std::move(*t));
  }
  return out;
}

cust_error::Result<std::vector<uint8_t>> ReadLegacyPayload(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  uint8_t len[4];
  if (Error err = ReadAt(fd, len, sizeof len, 1, path)) {
    ::close(fd);
    return err;
  }
  const int32_t n = util::GetI32(len);
  // Must come before the casts to size_t below, where a negative length would turn into a huge
  // one.
  if (n <= 0) {
    ::close(fd);
    return std::vector<uint8_t>{};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Built before close, which may overwrite errno.
    Error err = SysError("stat", path, errno);
    ::close(fd);
    return err;
  }
  // Length bytes 00 00 01 00 mean 256, so the file needs at least 261 bytes; extra bytes at the
  // end are ignored.
  if (st.st_size < 5 + static_cast<off_t>(n)) {
    ::close(fd);
    return Error::Plain("read " + path + ": unexpected end of file");
  }
  std::vector<uint8_t> payload(static_cast<size_t>(n));
  Error err = ReadAt(fd, payload.data(), payload.size(), 5, path);
  ::close(fd);
  // Still needed after the size check, as the file can shrink or a read can fail in between.
  if (err) return err;
  return payload;
}

LegacyTasksT ReadLegacyTasks(const std::string& path) {
  cust_error::Result<std::vector<uint8_t>> payload = ReadLegacyPayload(path);
  if (!payload.ok()) {
    LegacyTasksT out;
    out.err = payload.error();
    return out;
  }
  if (payload->empty()) return {};
  return ParseLegacyTasks(*payload);
}

}  // namespace server
