// WaitGroup: waits for a set of tasks to finish. The owner calls Add before it
// starts the tasks, each task calls Done when it ends, and Wait blocks until
// the count is back at zero.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace concurrency {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // `n` may be negative; a count below zero is a programming error and aborts.
  void Add(int64_t n);
  void Done() { Add(-1); }
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int64_t count_ = 0;
};

}  // namespace concurrency
