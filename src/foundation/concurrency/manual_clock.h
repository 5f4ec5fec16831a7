// ManualClock: the clock of tests. Its time moves only when the test calls
// Advance or Set, and a sleeper wakes once the time reaches its wake time.
// WaitForSleepers lets a test wait until the code under test is blocked on the
// clock, so tests are deterministic and never sleep in real time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/concurrency/clock.h"

namespace concurrency {

class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary fixed point well past the epoch, so that code which
  // subtracts durations from Now() stays in range.
  explicit ManualClock(time_point start = time_point() + std::chrono::hours(24));
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  time_point Now() override;
  // Blocks until the time reaches Now() + d; returns at once for d <= 0.
  void SleepFor(duration d) override;
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                 time_point t) override;

  // Moves the time forward by `d` and wakes every sleeper whose time has come.
  void Advance(duration d);
  // Sets the time; moving it back wakes nobody.
  void Set(time_point t);

  // Callers blocked on this clock (SleepFor and WaitUntil) whose wake time has
  // not come yet.
  size_t Sleepers();
  // Blocks until at least `n` callers are blocked on this clock. A test whose
  // code never gets there ends with a message after a minute, not a hang.
  void WaitForSleepers(size_t n);

 private:
  struct Waiter;
  void SetAndWake(time_point t);

  std::mutex mu_;  // guards now_ and waiters_; taken after a waiter's own mutex
  std::condition_variable changed_;
  time_point now_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace concurrency
