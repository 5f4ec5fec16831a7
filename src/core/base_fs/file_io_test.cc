#include "core/base_fs/file_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <vector>

#include "core/base_fs/fs.h"
#include "foundation/util/buff_reader.h"

namespace core::file_io {
namespace {

// Scripted system calls: each entry is the count to return (>= 0) or -errno.
std::deque<ssize_t> g_script;
// The fakes copy at the given offset without a bounds check, so offset plus length must stay
// within these 64 bytes.
std::vector<uint8_t> g_file(64, 0);

ssize_t FakePread(int, void* buf, size_t count, off_t off) {
  // Once the script has run out, a call moves everything it was asked for.
  const ssize_t r = g_script.empty() ? static_cast<ssize_t>(count) : g_script.front();
  if (!g_script.empty()) g_script.pop_front();
  if (r < 0) {
    errno = static_cast<int>(-r);
    return -1;
  }
  // An entry larger than the request is cut to it, as a real call never moves more than was asked.
  const auto n = std::min<size_t>(static_cast<size_t>(r), count);
  std::memcpy(buf, g_file.data() + off, n);
  return static_cast<ssize_t>(n);
}

ssize_t FakePwrite(int, const void* buf, size_t count, off_t off) {
  const ssize_t r = g_script.empty() ? static_cast<ssize_t>(count) : g_script.front();
  if (!g_script.empty()) g_script.pop_front();
  if (r < 0) {
    errno = static_cast<int>(-r);
    return -1;
  }
  const auto n = std::min<size_t>(static_cast<size_t>(r), count);
  std::memcpy(g_file.data() + off, buf, n);
  return static_cast<ssize_t>(n);
}

struct IoCase {
  const char* name;
  std::deque<ssize_t> script;
  size_t want_n;
  bool ok;
  bool eof;        // reads only
  bool disk_full;  // writes only
};

TEST(FileIo, ReadLoopsUntilFullAndReportsEndOfFile) {
  // In the first case the calls read at 10, 13 and 14, and 3 + 1 + 4 fills the 8 bytes.
  const std::vector<IoCase> cases = {
      {"partial reads are continued", {3, 1, 4}, 8, true, false, false},
      {"EINTR is retried", {-EINTR, 8}, 8, true, false, false},
      {"zero bytes is the end of the file", {5, 0}, 5, false, true, false},
      {"an error keeps the count read before it", {2, -EIO}, 2, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each byte holds its own index, so finding 10 + i in the buffer proves that file offset and
    // buffer moved on together after a partial read.
    for (size_t i = 0; i < g_file.size(); ++i) g_file[i] = static_cast<uint8_t>(i);
    g_script = c.script;
    std::vector<uint8_t> buf(8, 0xee);
    size_t n = 99;
    const cust_error::Error err = ReadFull(3, "f", buf, 10, &n, FakePread);
    EXPECT_EQ(!err, c.ok) << err.Text();
    EXPECT_EQ(n, c.want_n);
    EXPECT_EQ(cust_error::Is(err, util::ErrEOF), c.eof);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(buf[i], 10 + i);
  }
}

TEST(FileIo, WriteLoopsUntilDoneAndRecognisesFullDisk) {
  const std::vector<IoCase> cases = {
      {"partial writes are continued", {1, 2, 5}, 8, true, false, false},
      {"EINTR is retried", {-EINTR, -EINTR, 8}, 8, true, false, false},
      {"ENOSPC is the disk-full error", {3, -ENOSPC}, 3, false, false, true},
      {"EDQUOT is the disk-full error", {-EDQUOT}, 0, false, false, true},
      {"EIO is not", {-EIO}, 0, false, false, false},
      {"no progress stops the loop", {4, 0}, 4, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that bytes left by an earlier case cannot pass for ones written now.
    std::fill(g_file.begin(), g_file.end(), 0);
    g_script = c.script;
    const std::vector<uint8_t> buf = {1, 2, 3, 4, 5, 6, 7, 8};
    size_t n = 99;
    const cust_error::Error err = WriteFull(3, "/d/b.db", buf, 4, &n, FakePwrite);
    EXPECT_EQ(!err, c.ok) << err.Text();
    EXPECT_EQ(n, c.want_n);
    EXPECT_EQ(IsDiskFull(err), c.disk_full) << err.Text();
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(g_file[4 + i], buf[i]);
    if (c.disk_full) {
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(err.Text().rfind("write /d/b.db: ", 0), 0u) << err.Text();
    }
  }
}

TEST(FileIo, RefusesNegativeAndOverflowingSpans) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_FALSE(CheckSpan(0, 0));
  // The span ends exactly at the largest value and is still allowed; starting one byte later it is
  // refused.
  EXPECT_FALSE(CheckSpan(kMax - 8, 8));
  EXPECT_TRUE(cust_error::Is(CheckSpan(-1, 1), ErrInvalidArgument));
  EXPECT_TRUE(cust_error::Is(CheckSpan(kMax - 7, 8), ErrInvalidArgument));
  g_script = {};
  std::vector<uint8_t> buf(4);
  // Also passes no count pointer, which the loops accept.
  EXPECT_TRUE(cust_error::Is(ReadFull(3, "f", buf, -4, nullptr, FakePread), ErrInvalidArgument));
}

}  // namespace
}  // namespace core::file_io
