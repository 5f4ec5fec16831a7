// GroupCommit: lets one costly flush (a file sync) serve every caller that
// asked for it while another flush ran. Run returns once a flush that began
// after the call has ended, so whatever the caller wrote before it is
// covered; callers that arrive during a flush join the next one, which the
// first of them to wake runs for all. Each caller gets the result of the
// flush that covered it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/cust_error/error.h"

namespace concurrency {

class GroupCommit {
 public:
  using FlushFn = std::function<cust_error::Error()>;

  GroupCommit() = default;
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // `flush` runs on the calling thread without the lock; all callers must
  // pass a flush of the same thing.
  cust_error::Error Run(const FlushFn& flush);
  // Flushes run so far, and callers waiting for a flush of another now.
  uint64_t Flushes();
  int Waiting();

 private:
  struct Round {
    bool done = false;
    cust_error::Error err;
  };

  std::mutex mu_;  // leaf
  std::condition_variable cv_;
  std::shared_ptr<Round> next_;  // the round that callers arriving now join
  bool running_ = false;
  uint64_t flushes_ = 0;
  int waiting_ = 0;
};

}  // namespace concurrency
