/*
 * Exercises the pool of reply buffers by comparing the addresses of string data: the same address
 * after Give or Share and a later Take means the memory was used again. The limits are small, so
 * that a few strings reach them, and the last test shares one pool between threads.
 */
#include "server/web/commands/reply_buffers.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace server::web {
namespace {

TEST(ReplyBuffers, ALargeBufferComesBackEmptyWithItsRoom) {
  ReplyBuffersT pool(1000, 10000);
  std::string a = pool.Take(2000);
  ASSERT_GE(a.capacity(), 2000u);
  a.assign(1500, 'x');
  const char* where = a.data();
  {
    std::shared_ptr<const std::string> msg = pool.Share(std::move(a));
    EXPECT_EQ(msg->size(), 1500u) << "shared as written";
    EXPECT_NE(pool.Take(1000).data(), where) << "nothing is kept while the message lives";
  }
  std::string b = pool.Take(1200);
  EXPECT_EQ(b.data(), where);
  EXPECT_TRUE(b.empty());

  // Asked for more than the kept buffer holds: it grows.
  pool.Give(std::move(b));
  EXPECT_GE(pool.Take(4000).capacity(), 4000u);
}

TEST(ReplyBuffers, KeepsOnlyWhatFitsItsBounds) {
  ReplyBuffersT pool(1000, 5000);
  struct Case {
    const char* what;
    size_t capacity;
    bool kept;
  };
  // With capacities as asked for, 3000 is kept, another 3000 would make 6000 against a limit of
  // 5000 and is freed, and 1500 brings the total to 4500.
  const Case cases[] = {
      {"small buffers are left to the allocator", 500, false},
      {"a large one is kept", 3000, true},
      {"one beyond the bytes kept is freed", 3000, false},
      {"one that still fits is kept", 1500, true},
  };
  std::vector<const char*> kept;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string s;
    s.reserve(c.capacity);
    const char* where = s.data();
    pool.Give(std::move(s));
    if (c.kept) kept.push_back(where);
  }
  // The newest first; then fresh buffers.
  const std::string first = pool.Take(1000);
  const std::string second = pool.Take(1000);
  EXPECT_EQ(first.data(), kept[1]);
  EXPECT_EQ(second.data(), kept[0]);
  const std::string fresh = pool.Take(1000);
  EXPECT_NE(fresh.data(), kept[0]);
  EXPECT_NE(fresh.data(), kept[1]);
}

TEST(ReplyBuffers, SharedFromManyThreads) {
  ReplyBuffersT pool(64, 64 * 16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < 1000; ++i) {
        std::string s = pool.Take(100);
        // The length runs from 64 to 99, within the 100 reserved, so assign needs no new buffer.
        s.assign(static_cast<size_t>(64 + (i + t) % 36), 'a');
        auto msg = pool.Share(std::move(s));
        // The last holder is another thread, so the buffer goes back to the pool from there. The
        // join makes that happen while pool still exists, which the deleter set by Share relies
        // on.
        std::thread([m = std::move(msg)] { ASSERT_EQ(m->front(), 'a'); }).join();
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace server::web
