// Buffered sequential reading of a file (backup restore): fixed-size fields
// and length-prefixed values, any of which may be longer than the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "foundation/concurrency/clock.h"
#include "foundation/cust_error/error.h"

namespace util {

// The end of the file; recognise it with cust_error::Is(err, ErrEOF).
extern const cust_error::ErrorEntry ErrEOF;

// Reads from an open file descriptor that the caller owns (and closes), from
// its current position. Belongs to one task.
class BufReaderT {
 public:
  explicit BufReaderT(concurrency::Clock* clock = concurrency::Clock::Real()) : clock_(clock) {}

  // Takes the buffer size as the smaller of `size` and the file's size and
  // fills the first buffer. An empty file (or a size of 0) is ErrEOF.
  cust_error::Error CreateStream(int fd, int64_t size);

  // Fills the whole destination, refilling the buffer as often as needed.
  // When the file ends first, the bytes that were there are at the front of
  // `dest` (see LastCount) and the result is ErrEOF.
  cust_error::Error Read(std::span<uint8_t> dest);

  // Bytes the last Read put into its destination.
  size_t LastCount() const { return last_count_; }
  // Capacity of the buffer chosen by CreateStream.
  size_t BufferSize() const { return buf_.size(); }
  int64_t FileSize() const { return file_size_; }
  // Whole buffers in the file, and refills done so far.
  int64_t Blocks() const { return blocks_; }
  int64_t Refills() const { return block_left_; }
  // Time spent between refills, summed (read throughput in the logs).
  concurrency::Clock::duration TotalTime() const { return t_total_; }

 private:
  // One read(2) into the buffer; the count of bytes, 0 at the end of the file.
  cust_error::Error Fill(size_t* got);

  concurrency::Clock* clock_;
  int fd_ = -1;
  concurrency::Clock::time_point t_start_{};
  concurrency::Clock::duration t_total_{};
  std::vector<uint8_t> buf_;
  int64_t block_left_ = 0;
  int64_t blocks_ = 0;
  size_t buf_size_ = 0;  // valid bytes in buf_
  int64_t file_size_ = 0;
  size_t buff_offset_ = 0;  // read position inside buf_
  size_t last_count_ = 0;
};

}  // namespace util
