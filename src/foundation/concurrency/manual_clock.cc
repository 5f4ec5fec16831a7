#include "foundation/concurrency/manual_clock.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace concurrency {

// One blocked caller. `guard` keeps the caller's mutex and condition variable
// alive while Advance notifies them: the caller clears `alive` under it before
// it leaves WaitUntil.
struct ManualClock::Waiter {
  Waiter(time_point w, std::condition_variable* c, std::mutex* m) : wake(w), cv(c), mu(m) {}
  time_point wake;
  std::condition_variable* cv;
  std::mutex* mu;
  std::mutex guard;
  bool alive = true;
};

ManualClock::ManualClock(time_point start) : now_(start) {}

Clock::time_point ManualClock::Now() {
  std::lock_guard<std::mutex> lk(mu_);
  return now_;
}

void ManualClock::SleepFor(duration d) {
  if (d <= duration::zero()) return;
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(m);
  const time_point wake = Now() + d;
  while (Now() < wake) WaitUntil(cv, lk, wake);
}

void ManualClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                            time_point t) {
  auto w = std::make_shared<Waiter>(t, &cv, lk.mutex());
  {
    std::lock_guard<std::mutex> g(mu_);
    if (now_ >= t) return;
    waiters_.push_back(w);
    changed_.notify_all();
  }
  // The caller's mutex is held from the registration to here, so a wake-up
  // (which takes that mutex before notifying) cannot slip in unseen.
  cv.wait(lk);
  lk.unlock();
  {
    std::lock_guard<std::mutex> g(w->guard);
    w->alive = false;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it != waiters_.end()) waiters_.erase(it);
  }
  lk.lock();
}

void ManualClock::Advance(duration d) {
  time_point t;
  {
    std::lock_guard<std::mutex> g(mu_);
    t = now_ + d;
  }
  SetAndWake(t);
}

void ManualClock::Set(time_point t) { SetAndWake(t); }

void ManualClock::SetAndWake(time_point t) {
  std::vector<std::shared_ptr<Waiter>> due;
  {
    std::lock_guard<std::mutex> g(mu_);
    now_ = t;
    auto keep = std::partition(waiters_.begin(), waiters_.end(),
                               [&](const std::shared_ptr<Waiter>& w) { return w->wake > t; });
    due.assign(keep, waiters_.end());
    waiters_.erase(keep, waiters_.end());
  }
  // Notified outside mu_: a waiter takes its own mutex before mu_.
  for (const auto& w : due) {
    std::lock_guard<std::mutex> g(w->guard);
    if (!w->alive) continue;
    std::lock_guard<std::mutex> m(*w->mu);
    w->cv->notify_all();
  }
}

size_t ManualClock::Sleepers() {
  std::lock_guard<std::mutex> g(mu_);
  return waiters_.size();
}

void ManualClock::WaitForSleepers(size_t n) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!changed_.wait_for(lk, std::chrono::minutes(1), [&] { return waiters_.size() >= n; })) {
    std::fprintf(stderr, "ManualClock: waited a minute for %zu sleepers, %zu came\n", n,
                 waiters_.size());
    std::abort();
  }
}

}  // namespace concurrency
