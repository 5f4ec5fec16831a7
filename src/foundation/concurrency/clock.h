// Clock: the time source of everything timed (batching, sweeps, deadlines), so
// that tests can drive time by hand instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace concurrency {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  // Blocks the caller for `d` of this clock's time.
  virtual void SleepFor(duration d) = 0;

  // Waits on `cv` (with `lk` held on entry and on return) until `cv` is
  // notified or this clock reaches `t`. May return early or spuriously:
  // callers recheck their condition in a loop. The default waits the
  // remaining time in real time; a clock whose time does not follow real time
  // must override it.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                         time_point t);

  // The process clock (steady time, real sleeps); immortal.
  static Clock* Real();
};

}  // namespace concurrency
