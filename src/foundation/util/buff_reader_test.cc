#include "foundation/util/buff_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

namespace util {
namespace {

using Bytes = std::vector<uint8_t>;

// A temporary file with the given bytes, opened for reading.
class TempFile {
 public:
  explicit TempFile(const Bytes& content) {
    char tmpl[] = "/tmp/util_buff_readerXXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(write(fd_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    EXPECT_EQ(lseek(fd_, 0, SEEK_SET), 0);
  }
  ~TempFile() {
    close(fd_);
    unlink(path_.c_str());
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
};

Bytes Counting(size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), uint8_t{0});
  return b;
}

TEST(BufReader, ValuesAcrossSeveralBuffersArriveWhole) {
  const Bytes content = Counting(1000);
  TempFile f(content);
  BufReaderT r;
  ASSERT_FALSE(r.CreateStream(f.fd(), 64));
  EXPECT_EQ(r.BufferSize(), 64u);
  EXPECT_EQ(r.Blocks(), 15);

  // A small field, a value of several buffers (a large blob), then the rest.
  Bytes head(10), blob(700), tail(290);
  ASSERT_FALSE(r.Read(head));
  ASSERT_FALSE(r.Read(blob));
  ASSERT_FALSE(r.Read(tail));
  Bytes all = head;
  all.insert(all.end(), blob.begin(), blob.end());
  all.insert(all.end(), tail.begin(), tail.end());
  EXPECT_EQ(all, content);

  Bytes one(1);
  EXPECT_TRUE(cust_error::Is(r.Read(one), ErrEOF));
  EXPECT_EQ(r.LastCount(), 0u);
  Bytes none;
  EXPECT_FALSE(r.Read(none));  // nothing wanted, nothing missing
}

TEST(BufReader, ReadPastTheEndDeliversWhatExistsAndFailsWithEof) {
  struct Case {
    size_t file, buffer, first, second;
    size_t delivered;  // of the second read, which runs past the end
  } cases[] = {
      // 8 wanted, 3 left in the buffer, 4 more in the file.
      {9, 5, 2, 8, 7},
      {10, 10, 10, 1, 0},    // buffer ends exactly at the file's end
      {10, 4, 0, 11, 10},    // more than the whole file
      {100, 7, 50, 60, 50},  // several refills before the end shows
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "file " << c.file << " buffer " << c.buffer);
    const Bytes content = Counting(c.file);
    TempFile f(content);
    BufReaderT r;
    ASSERT_FALSE(r.CreateStream(f.fd(), c.buffer));
    Bytes first(c.first), second(c.second);
    ASSERT_FALSE(r.Read(first));
    cust_error::Error err = r.Read(second);
    EXPECT_TRUE(cust_error::Is(err, ErrEOF)) << err.Text();
    EXPECT_EQ(err.Text(), "EOF");
    ASSERT_EQ(r.LastCount(), c.delivered);
    EXPECT_TRUE(
        std::equal(second.begin(), second.begin() + c.delivered, content.begin() + c.first));
    // The end stays the end.
    Bytes more(1);
    EXPECT_TRUE(cust_error::Is(r.Read(more), ErrEOF));
  }
}

TEST(BufReader, CreateStreamEdges) {
  {
    TempFile empty(Bytes{});
    BufReaderT r;
    EXPECT_TRUE(cust_error::Is(r.CreateStream(empty.fd(), 1000000), ErrEOF));
  }
  {
    TempFile ten(Counting(10));
    BufReaderT r;
    ASSERT_FALSE(r.CreateStream(ten.fd(), 1000000));
    EXPECT_EQ(r.BufferSize(), 10u);  // never larger than the file
    EXPECT_EQ(r.FileSize(), 10);
    Bytes all(10);
    EXPECT_FALSE(r.Read(all));
    EXPECT_EQ(all, Counting(10));
  }
  {
    TempFile ten(Counting(10));
    BufReaderT r;
    EXPECT_TRUE(cust_error::Is(r.CreateStream(ten.fd(), 0), ErrEOF));
    cust_error::Error neg = r.CreateStream(ten.fd(), -1);
    EXPECT_TRUE(neg);
    EXPECT_FALSE(cust_error::Is(neg, ErrEOF));
  }
  {
    // Reading starts at the descriptor's current position.
    TempFile ten(Counting(10));
    ASSERT_EQ(lseek(ten.fd(), 6, SEEK_SET), 6);
    BufReaderT r;
    ASSERT_FALSE(r.CreateStream(ten.fd(), 100));
    Bytes rest(4);
    EXPECT_FALSE(r.Read(rest));
    EXPECT_EQ(rest, (Bytes{6, 7, 8, 9}));
  }
  {
    BufReaderT r;
    cust_error::Error err = r.CreateStream(-1, 10);
    EXPECT_TRUE(err);
    EXPECT_FALSE(cust_error::Is(err, ErrEOF));
  }
}

TEST(BufReader, ReadErrorIsNotEndOfFile) {
  // A descriptor open for writing only: fstat works, read fails.
  char tmpl[] = "/tmp/util_buff_readerXXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abcdef", 6), 6);
  int wfd = open(tmpl, O_WRONLY);
  ASSERT_GE(wfd, 0);
  BufReaderT r;
  cust_error::Error err = r.CreateStream(wfd, 4);
  EXPECT_TRUE(err);
  EXPECT_FALSE(cust_error::Is(err, ErrEOF)) << err.Text();
  close(wfd);
  close(fd);
  unlink(tmpl);
}

}  // namespace
}  // namespace util
