#include "foundation/concurrency/clock.h"

#include <thread>

namespace concurrency {

namespace {
class RealClock final : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  void SleepFor(duration d) override { std::this_thread::sleep_for(d); }
};
}  // namespace

Clock* Clock::Real() {
  static Clock* clock = new RealClock();  // never destroyed: threads may outlive main
  return clock;
}

}  // namespace concurrency
