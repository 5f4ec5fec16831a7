#include "foundation/concurrency/wait_group.h"

#include <cstdio>
#include <cstdlib>

namespace concurrency {

void WaitGroup::Add(int64_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  count_ += n;
  if (count_ < 0) {
    // More Done than Add: some task was counted wrong; waiters would be lied to.
    std::fputs("WaitGroup: negative counter\n", stderr);
    std::abort();
  }
  if (count_ == 0) zero_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lk(mu_);
  zero_.wait(lk, [&] { return count_ == 0; });
}

}  // namespace concurrency
