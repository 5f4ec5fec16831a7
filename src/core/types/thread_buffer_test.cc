#include "core/types/thread_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace core {
namespace {

thread_local ThreadBufferT buffer;

// Destroyed at its thread's exit after the buffer's own clean-up (it was
// made first), as a base closed by a static destructor writes its blocks
// after the main thread's thread_local objects are gone.
struct LateUser {
  bool* ok = nullptr;
  ~LateUser() {
    if (ok == nullptr) return;
    const std::span<uint8_t> s = buffer.Get(4096);
    std::fill(s.begin(), s.end(), uint8_t{7});
    *ok = s.size() == 4096 && s.front() == 7 && s.back() == 7;
  }
};

TEST(ThreadBuffer, ReusesItsRoomAndServesAfterTheThreadsCleanUp) {
  bool late_ok = false;
  std::thread t([&] {
    thread_local LateUser late;
    late.ok = &late_ok;
    const std::span<uint8_t> a = buffer.Get(100);
    std::fill(a.begin(), a.end(), uint8_t{1});
    const std::span<uint8_t> b = buffer.Get(50);
    EXPECT_EQ(b.data(), a.data()) << "a smaller request keeps the room";
    EXPECT_EQ(b[49], 1) << "and its bytes";
    EXPECT_EQ(buffer.Get(200).size(), 200u);
  });
  t.join();
  EXPECT_TRUE(late_ok);
}

}  // namespace
}  // namespace core
