#include "core/base_fs/mapped_writes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "core/base_fs/file_io.h"
#include "core/base_fs/test_dir_for_test.h"

namespace core {
namespace {

constexpr int kShift = 12;  // 4 KiB windows, so that writes cross them
constexpr int64_t kWindow = int64_t{1} << kShift;

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
  return v;
}

class MappedWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("m.db");
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd_, 0);
    if (!MappedWritesT(fd_).Maps()) GTEST_SKIP() << "every write is a pwrite on this file system";
  }
  void TearDown() override {
    mapped_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  void Put(int64_t pos, const std::vector<uint8_t>& b) {
    ASSERT_EQ(::pwrite(fd_, b.data(), b.size(), pos), static_cast<ssize_t>(b.size()));
  }
  MappedWritesT& Open(int shift = kShift) {
    mapped_ = std::make_unique<MappedWritesT>(fd_, shift);
    return *mapped_;
  }
  // Writes through the instance; says whether the fallback was needed.
  bool Write(int64_t pos, const std::vector<uint8_t>& b) {
    bool fell_back = false;
    cust_error::Error err = mapped_->Write(b, pos, nullptr, [&](size_t* done) {
      fell_back = true;
      return file_io::WriteFull(fd_, path_, b, pos, done);
    });
    EXPECT_FALSE(err) << err.Text();
    return fell_back;
  }
  std::vector<uint8_t> Read(int64_t pos, size_t n) {
    std::vector<uint8_t> got(n);
    EXPECT_FALSE(file_io::ReadFull(fd_, path_, got, pos, nullptr));
    return got;
  }

  testing::TestDir dir_;
  std::string path_;
  int fd_ = -1;
  std::unique_ptr<MappedWritesT> mapped_;
};

// A prefault readies pages for stores and must never change a byte, grow
// the file or reach into a hole (a store there would take new space).
TEST_F(MappedWritesTest, PrefaultChangesNoByteAndReachesOnlyTheBackedData) {
  // Data, a hole of a window, data again to the end.
  Put(0, Bytes(2 * kWindow + kWindow / 2, 1));
  Put(4 * kWindow, Bytes(kWindow, 2));
  MappedWritesT& m = Open();
  const int64_t backed = m.Backed();
  ASSERT_GE(backed, 2 * kWindow + kWindow / 2);
  ASSERT_LT(backed, 4 * kWindow);
  const std::vector<uint8_t> before = Read(0, 5 * kWindow);
  struct Case {
    const char* what;
    int64_t pos;
    size_t len;
  } cases[] = {
      {"inside the data", 100, 50},
      {"up to the backed end", backed - 50, 50},
      {"across two windows", kWindow - 10, 20},
      {"into the hole", backed - 10, 20},
      {"inside the hole", backed + 100, 50},
      {"past the hole", 4 * kWindow + 10, 50},
      {"past the end", 6 * kWindow, 50},
      {"nothing", 10, 0},
      {"before the start", -10, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m.Prefault(c.pos, c.len);
    struct stat st;
    ASSERT_EQ(::fstat(fd_, &st), 0);
    EXPECT_EQ(st.st_size, 5 * kWindow);
    EXPECT_EQ(::lseek(fd_, backed, SEEK_HOLE), backed) << "the hole stays";
    EXPECT_EQ(m.Backed(), backed);
    EXPECT_TRUE(Read(0, 5 * kWindow) == before);
  }
  // A store after a prefault lands as any other.
  m.Prefault(200, 8);
  EXPECT_FALSE(Write(200, Bytes(8, 9)));
  EXPECT_EQ(Read(200, 8), Bytes(8, 9));
}

TEST_F(MappedWritesTest, StoresOnlyWhereTheFileHoldsData) {
  // Data up to 5 windows, a hole of 3 windows (a write past the end made
  // it), data again for 2 windows; then the end grown by a truncate.
  Put(0, Bytes(5 * kWindow, 1));
  Put(8 * kWindow, Bytes(2 * kWindow, 2));
  ASSERT_EQ(::ftruncate(fd_, 12 * kWindow), 0);
  MappedWritesT& m = Open();
  EXPECT_EQ(m.Backed(), 5 * kWindow);

  struct Case {
    const char* what;
    int64_t pos;
    size_t len;
    bool stored;
  };
  for (const Case& c : {
           Case{"inside the data", 100, 500, true},
           Case{"across two windows", kWindow - 10, 4050, true},
           Case{"up to the first hole", 5 * kWindow - 20, 20, true},
           Case{"into the hole", 5 * kWindow - 20, 40, false},
           Case{"data past the hole", 8 * kWindow + 10, 10, false},
           Case{"space grown by a truncate", 10 * kWindow + 10, 10, false},
           Case{"past the end of the file", 12 * kWindow - 5, 10, false},
       }) {
    SCOPED_TRACE(c.what);
    const auto b = Bytes(c.len, static_cast<uint8_t>(c.pos));
    EXPECT_EQ(!Write(c.pos, b), c.stored);
    EXPECT_EQ(Read(c.pos, c.len), b);
  }
  // Closing the hole joins the data that was past it at the start, and
  // what the writes above put into the grown space: the file ends there.
  EXPECT_TRUE(Write(5 * kWindow, Bytes(3 * kWindow, 3)));
  EXPECT_EQ(m.Backed(), 12 * kWindow + 5);
}

TEST_F(MappedWritesTest, TheBackedEndFollowsWritesThatCloseAHole) {
  MappedWritesT& m = Open();
  EXPECT_EQ(m.Backed(), 0);
  EXPECT_TRUE(Write(0, Bytes(3000, 1)));
  EXPECT_EQ(m.Backed(), 3000);
  // Zeros past a place not written yet, as a new run of places is filled
  // before its first block: the end waits at the hole.
  EXPECT_TRUE(Write(4 * kWindow, std::vector<uint8_t>(4 * kWindow, 0)));
  EXPECT_EQ(m.Backed(), 3000);
  // The place itself closes the hole: the end goes over the zeros too.
  EXPECT_TRUE(Write(3000, Bytes(4 * kWindow - 3000, 2)));
  EXPECT_EQ(m.Backed(), 8 * kWindow);
  EXPECT_FALSE(Write(7 * kWindow, Bytes(kWindow, 3)));
}

// Data that starts past the file's start (nothing is ever written before
// `begin`): the backed end starts there, and never goes below it.
TEST_F(MappedWritesTest, DataFromALaterStartIsStoredInto) {
  constexpr int64_t kBegin = 502;
  mapped_ = std::make_unique<MappedWritesT>(fd_, kShift, kBegin);
  EXPECT_EQ(mapped_->Backed(), kBegin);
  EXPECT_TRUE(Write(kBegin, std::vector<uint8_t>(3 * kWindow, 0)));
  EXPECT_EQ(mapped_->Backed(), kBegin + 3 * kWindow);
  EXPECT_FALSE(Write(kBegin + 10, Bytes(4050, 1)));
  EXPECT_EQ(Read(kBegin + 10, 4050), Bytes(4050, 1));
  EXPECT_TRUE(Write(0, Bytes(10, 2))) << "nothing is stored before the start";
  ASSERT_FALSE(mapped_->Resize(100, [&]() -> cust_error::Error {
    if (::ftruncate(fd_, 100) != 0) return file_io::SysError("truncate", path_, errno);
    return {};
  }));
  EXPECT_EQ(mapped_->Backed(), kBegin);
  EXPECT_TRUE(Write(kBegin, Bytes(4050, 3)));
  EXPECT_EQ(mapped_->Backed(), kBegin + 4050);
  // Opened on such a file, it finds the data from the start on.
  mapped_ = std::make_unique<MappedWritesT>(fd_, kShift, kBegin);
  EXPECT_EQ(mapped_->Backed(), kBegin + 4050);
}

TEST_F(MappedWritesTest, ATruncateMovesTheBackedEndBack) {
  Put(0, Bytes(4 * kWindow, 1));
  MappedWritesT& m = Open();
  auto truncate = [&](int64_t size) {
    return m.Resize(size, [&]() -> cust_error::Error {
      if (::ftruncate(fd_, size) != 0) return file_io::SysError("truncate", path_, errno);
      return {};
    });
  };
  ASSERT_FALSE(truncate(kWindow + 100));
  EXPECT_EQ(m.Backed(), kWindow + 100);
  // Stored past the new end, this would fault and end the process.
  EXPECT_TRUE(Write(2 * kWindow, Bytes(10, 2)));
  ASSERT_FALSE(truncate(6 * kWindow));
  EXPECT_EQ(m.Backed(), kWindow + 100) << "growing leaves a hole";
  EXPECT_TRUE(Write(3 * kWindow, Bytes(10, 3)));
}

int64_t ResidentFileKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssFile:", 0) == 0) return std::stoll(line.substr(8));
  }
  return -1;
}

TEST_F(MappedWritesTest, StoredPagesLeaveTheResidentSetAndKeepTheirData) {
  constexpr int64_t kSize = 64 << 20;
  std::vector<uint8_t> image(kSize, 0);
  Put(0, image);
  Open(30);  // one window for all
  const int64_t before = ResidentFileKiB();
  ASSERT_GE(before, 0);
  // Pairs of blocks that overlap by one, as roll-overs write them.
  constexpr int64_t kPair = 8100;
  for (int64_t at = 0; at + kPair <= kSize; at += kPair / 2) {
    const auto b = Bytes(kPair, static_cast<uint8_t>(at / kPair));
    ASSERT_FALSE(Write(at, b));
    std::copy(b.begin(), b.end(), image.begin() + at);
  }
  EXPECT_LT(ResidentFileKiB() - before, 32 << 10) << "KiB mapped after 128 MiB of stores";
  mapped_->Unmap();
  EXPECT_TRUE(Write(0, Bytes(10, 9))) << "unmapped, writes are the caller's";
  std::copy_n(Bytes(10, 9).begin(), 10, image.begin());
  ::close(fd_);
  fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd_, 0);
  EXPECT_TRUE(Read(0, kSize) == image) << "the file after the instance is gone";
}

}  // namespace
}  // namespace core
