/*
 * Finished buffers wait in a mutex-guarded list until a writer takes one that is large enough.
 * Give adds to the back and Take searches from there, so recently returned buffers tend to go out
 * first. Allocation on a miss happens outside the lock.
 */
#include "brisklet/buffer_pool.h"

#include <utility>

namespace brisklet {

Buffer Buffer::Allocate(size_t capacity) {
  // No zero fill: bytes past a writer's position are never sent.
  return Buffer{std::make_unique_for_overwrite<uint8_t[]>(capacity), capacity};
}

BufferPool::BufferPool(size_t max_buffers, size_t max_buffer_bytes)
    : max_buffers_(max_buffers), max_buffer_bytes_(max_buffer_bytes) {
  // Give() must not allocate in steady state.
  free_.reserve(max_buffers_);
}

Buffer BufferPool::Take(size_t min_capacity) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = free_.size(); i-- > 0;) {
      if (free_[i].capacity >= min_capacity) {
        Buffer out = std::move(free_[i]);
        // Order does not matter, so the last buffer fills the gap. The test avoids moving an
        // element onto itself.
        if (i + 1 != free_.size()) free_[i] = std::move(free_.back());
        free_.pop_back();
        return out;
      }
    }
  }
  return Buffer::Allocate(min_capacity);
}

void BufferPool::Give(Buffer buf) {
  // With a count limit of 0, the search below would index an empty list.
  if (buf.data == nullptr || buf.capacity > max_buffer_bytes_ || max_buffers_ == 0) return;
  Buffer dropped;  // freed after the lock is released
  std::lock_guard<std::mutex> lock(mu_);
  if (free_.size() < max_buffers_) {
    free_.push_back(std::move(buf));
    return;
  }
  size_t smallest = 0;
  for (size_t i = 1; i < free_.size(); ++i) {
    if (free_[i].capacity < free_[smallest].capacity) smallest = i;
  }
  if (free_[smallest].capacity < buf.capacity) {
    dropped = std::exchange(free_[smallest], std::move(buf));
  } else {
    dropped = std::move(buf);
  }
}

size_t BufferPool::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return free_.size();
}

BufferPool& BufferPool::Default() {
  // Left on the heap so that writers destroyed during program exit can still return buffers.
  static BufferPool* pool = new BufferPool();
  return *pool;
}

}  // namespace brisklet
