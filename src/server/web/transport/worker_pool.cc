/*
 * Runs posted tasks on a fixed set of threads that share one queue guarded by mu_.
 */
#include "server/web/transport/worker_pool.h"

namespace server::web {

WorkerPoolT::WorkerPoolT(int threads) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPoolT::~WorkerPoolT() { Stop(); }

bool WorkerPoolT::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void WorkerPoolT::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

void WorkerPoolT::Run() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || !tasks_.empty(); });
    // Empty here means stopping_, as the wait ends for nothing else, so tasks already posted still
    // run.
    if (tasks_.empty()) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    // Unlocked so that a running task blocks neither Post nor the other threads.
    lk.unlock();
    task();
    lk.lock();
  }
}

}  // namespace server::web
