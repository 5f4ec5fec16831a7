/*
 * Reads a descriptor through one buffer. CreateStream must come first: it records the descriptor,
 * resets the counters, sizes the buffer and fills it. Read then copies from the valid range
 * between buff_offset_ and buf_size_, and calls Fill whenever that range runs out before the
 * destination is full. The end of the file comes back as ErrEOF, a failed system call as a plain
 * error.
 */
#include "foundation/util/buff_reader.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace util {

const cust_error::ErrorEntry ErrEOF{cust_error::kPlainErrors, 0, "ErrEOF", "EOF"};

cust_error::Error BufReaderT::CreateStream(int fd, int64_t size) {
  if (size < 0) return cust_error::Error::Plain(fmt::format("invalid buffer size {}", size));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return cust_error::Error::Plain(fmt::format("stat: {}", std::strerror(errno)));
  }
  fd_ = fd;
  file_size_ = st.st_size;
  const int64_t cap = std::min<int64_t>(size, file_size_);
  buf_.clear();
  buf_size_ = 0;
  buff_offset_ = 0;
  block_left_ = 0;
  blocks_ = 0;
  last_count_ = 0;
  t_total_ = {};
  if (cap <= 0) return ErrEOF;
  blocks_ = file_size_ / cap;
  buf_.resize(static_cast<size_t>(cap));
  t_start_ = clock_->Now();
  size_t got = 0;
  if (cust_error::Error err = Fill(&got)) return err;
  buf_size_ = got;
  if (got == 0) return ErrEOF;
  return {};
}

cust_error::Error BufReaderT::Fill(size_t* got) {
  *got = 0;
  if (buf_.empty()) return {};
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n >= 0) {
      *got = static_cast<size_t>(n);
      return {};
    }
    // EINTR means a signal arrived before any data was read, so the call is repeated.
    if (errno != EINTR) {
      return cust_error::Error::Plain(fmt::format("read: {}", std::strerror(errno)));
    }
  }
}

cust_error::Error BufReaderT::Read(std::span<uint8_t> dest) {
  size_t done = 0;
  for (;;) {
    // With a 9-byte file, a buffer of 5 and 2 bytes already read, a request for 8 takes 3, then 4
    // after a refill, and ends in ErrEOF with last_count_ at 7.
    const size_t take = std::min(buf_size_ - buff_offset_, dest.size() - done);
    if (take > 0) {
      std::memcpy(dest.data() + done, buf_.data() + buff_offset_, take);
      buff_offset_ += take;
      done += take;
    }
    last_count_ = done;
    if (done == dest.size()) return {};

    const auto now = clock_->Now();
    t_total_ += now - t_start_;
    t_start_ = now;
    ++block_left_;
    size_t got = 0;
    cust_error::Error err = Fill(&got);
    buf_size_ = got;
    buff_offset_ = 0;
    if (err) return err;
    if (got == 0) return ErrEOF;
  }
}

}  // namespace util
