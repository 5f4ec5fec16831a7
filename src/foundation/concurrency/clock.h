// Clock: the time source of everything timed (batching, sweeps, deadlines), so
// that tests can drive time by hand instead of sleeping.
#pragma once

#include <chrono>

namespace concurrency {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  // Blocks the caller for `d` of this clock's time.
  virtual void SleepFor(duration d) = 0;

  // The process clock (steady time, real sleeps); immortal.
  static Clock* Real();
};

}  // namespace concurrency
