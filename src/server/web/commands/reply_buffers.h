// ReplyBuffersT: the buffers of large replies, used again. A range page is
// written into memory of an earlier page, already mapped and likely still in
// cache, instead of fresh memory that the kernel must fault in and zero page
// by page while the page is written. Bounded by the bytes it keeps; safe
// from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace server::web {

class ReplyBuffersT {
 public:
  // Keeps buffers of at least `min_capacity` bytes, `max_bytes` in all.
  ReplyBuffersT(size_t min_capacity, size_t max_bytes);
  ReplyBuffersT(const ReplyBuffersT&) = delete;
  ReplyBuffersT& operator=(const ReplyBuffersT&) = delete;

  // An empty text with room for `n` bytes, in a kept buffer when one is free.
  std::string Take(size_t n);
  // Keeps the buffer of `s` for a later Take while it fits the bounds.
  void Give(std::string&& s);
  // `s` as the writer's message; a large buffer comes back when the last
  // holder lets it go.
  std::shared_ptr<const std::string> Share(std::string s);

  // The process's own, for the web server's replies.
  static ReplyBuffersT& Process();

 private:
  const size_t min_capacity_;
  const size_t max_bytes_;
  std::mutex mu_;
  std::vector<std::string> free_;  // guarded by mu_; the newest last
  size_t bytes_ = 0;               // guarded by mu_: the capacities in free_
};

}  // namespace server::web
