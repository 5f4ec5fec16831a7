#include "foundation/concurrency/group_commit.h"

namespace concurrency {

cust_error::Error GroupCommit::Run(const FlushFn& flush) {
  std::unique_lock lk(mu_);
  if (next_ == nullptr) next_ = std::make_shared<Round>();
  const std::shared_ptr<Round> mine = next_;
  while (!mine->done) {
    if (!running_ && next_ == mine) {
      // From here on, arrivals join a later round: this flush may have
      // begun before their writes.
      running_ = true;
      next_ = nullptr;
      ++flushes_;
      lk.unlock();
      cust_error::Error err = flush();
      lk.lock();
      mine->err = std::move(err);
      mine->done = true;
      running_ = false;
      cv_.notify_all();
      break;
    }
    ++waiting_;
    cv_.wait(lk);
    --waiting_;
  }
  return mine->err;
}

uint64_t GroupCommit::Flushes() {
  std::lock_guard lk(mu_);
  return flushes_;
}

int GroupCommit::Waiting() {
  std::lock_guard lk(mu_);
  return waiting_;
}

}  // namespace concurrency
