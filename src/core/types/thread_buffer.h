// ThreadBufferT: a buffer of one thread, reused from call to call, that stays
// usable while the thread's thread_local objects are being destroyed. A base
// closed from a static destructor at exit writes its blocks back after the
// main thread's thread_local vectors are gone; an image in one of those
// would be freed memory.
//
// Declare it `thread_local` (it has no destructor of its own); the buffer is
// freed at the thread's exit. One asked for after that is kept to the end of
// the process, on a list that keeps it reachable.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>

namespace core {

class ThreadBufferT {
 public:
  // `n` bytes, not cleared; valid until the next Get on this thread.
  std::span<uint8_t> Get(size_t n) {
    if (n > size_) {
      if (orphan_) return {Late(n), n};
      std::free(data_);
      data_ = static_cast<uint8_t*>(std::malloc(n));
      if (data_ == nullptr) {
        size_ = 0;
        throw std::bad_alloc();
      }
      size_ = n;
      if (!guarded_) {
        guarded_ = true;
        Guard::Watch(this);
      }
    }
    return {data_, n};
  }

 private:
  // Frees the buffers of its thread at exit; a later Get takes a new one.
  struct Guard {
    static constexpr int kMax = 8;
    ThreadBufferT* held[kMax] = {};
    int count = 0;
    ~Guard() {
      for (int i = 0; i < count; ++i) {
        std::free(held[i]->data_);
        held[i]->data_ = nullptr;
        held[i]->size_ = 0;
        held[i]->orphan_ = true;
      }
      count = 0;
    }
    static void Watch(ThreadBufferT* b) {
      thread_local Guard guard;
      if (guard.count < kMax) guard.held[guard.count++] = b;
    }
  };

  // A buffer after the thread's clean-up: on the process-wide list, never
  // freed.
  struct LateNode {
    LateNode* next;
  };
  uint8_t* Late(size_t n) {
    static std::atomic<LateNode*> late{nullptr};
    void* p = std::malloc(sizeof(LateNode) + n);
    if (p == nullptr) throw std::bad_alloc();
    auto* node = static_cast<LateNode*>(p);
    node->next = late.load(std::memory_order_relaxed);
    while (!late.compare_exchange_weak(node->next, node, std::memory_order_release)) {
    }
    data_ = reinterpret_cast<uint8_t*>(node + 1);
    size_ = n;
    return data_;
  }

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool guarded_ = false;
  bool orphan_ = false;  // the thread's clean-up ran
};

}  // namespace core
