// A bounded wait for tests: a hang becomes a failure that says what never
// happened, not a time-out of the whole test binary.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <thread>

namespace concurrency::testing {

inline constexpr std::chrono::seconds kWaitLimit{20};

// Polls `done` until it holds; false, with a test failure naming `what`,
// when it still does not after `limit`.
template <typename Done>
bool WaitFor(Done&& done, std::string_view what, std::chrono::milliseconds limit = kWaitLimit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) {
      ADD_FAILURE() << "timed out waiting for " << what;
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

}  // namespace concurrency::testing
