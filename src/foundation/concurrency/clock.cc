/*
 * Supplies the real clock, built on steady time and real sleeps, and the default timed wait for
 * other clocks.
 */
#include "foundation/concurrency/clock.h"

#include <thread>

namespace concurrency {

void Clock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point t) {
  const duration left = t - Now();
  // A time already reached returns at once, without releasing `lk`.
  if (left > duration::zero()) cv.wait_for(lk, left);
}

namespace {
class RealClock final : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  void SleepFor(duration d) override { std::this_thread::sleep_for(d); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                 time_point t) override {
    cv.wait_until(lk, t);
  }
};
}  // namespace

// The static's initialisation is thread-safe, so concurrent first calls share one clock.
Clock* Clock::Real() {
  static Clock* clock = new RealClock();  // never destroyed: threads may outlive main
  return clock;
}

}  // namespace concurrency
