// BufferPool: byte buffers of finished writers, kept for reuse so that replies
// and records are encoded without allocating. Safe for any number of threads.
// Large buffers and buffers beyond the count limit are freed rather than kept,
// so one huge reply does not pin its memory for the life of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace brisklet {

// An owned, uninitialised byte buffer.
struct Buffer {
  std::unique_ptr<uint8_t[]> data;
  size_t capacity = 0;

  static Buffer Allocate(size_t capacity);
};

class BufferPool {
 public:
  static constexpr size_t kDefaultMaxBuffers = 64;
  static constexpr size_t kDefaultMaxBufferBytes = size_t{1} << 20;

  explicit BufferPool(size_t max_buffers = kDefaultMaxBuffers,
                      size_t max_buffer_bytes = kDefaultMaxBufferBytes);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A pooled buffer of at least min_capacity bytes, else a new one.
  Buffer Take(size_t min_capacity);
  // Keeps buf unless it is larger than the byte limit; when the pool is full
  // it replaces the smallest pooled buffer if buf is larger, else frees buf.
  void Give(Buffer buf);

  size_t Size() const;

  // The process-wide pool used by writers; never destroyed.
  static BufferPool& Default();

 private:
  const size_t max_buffers_;
  const size_t max_buffer_bytes_;
  mutable std::mutex mu_;
  std::vector<Buffer> free_;  // guarded by mu_; capacity reserved up front
};

}  // namespace brisklet
