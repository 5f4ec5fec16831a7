/*
 * These tests check which buffers the pool keeps and hands out, first on small private pools with
 * exact capacities, then through writers that share the default pool. Buffers enter by Give or
 * when a writer ends, and leave by Take or NewFlow.
 */
#include "brisklet/buffer_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "brisklet/brisklet.h"
#include "brisklet/test_hex.h"

namespace brisklet {
namespace {

// The pool holds 512 then 16. Take(100) searches from the back, passes over 16 and returns the
// very same 512-byte block. Take(200) then finds nothing but 16, so it allocates and the count
// stays 1.
TEST(BufferPoolTest, ReusesAFittingBuffer) {
  BufferPool pool(4, 1024);
  Buffer small = Buffer::Allocate(16);
  Buffer big = Buffer::Allocate(512);
  const uint8_t* big_data = big.data.get();
  pool.Give(std::move(big));
  pool.Give(std::move(small));

  Buffer got = pool.Take(100);  // skips the one that is too small
  EXPECT_EQ(got.data.get(), big_data);
  EXPECT_EQ(pool.Size(), 1u);

  Buffer fresh = pool.Take(200);  // nothing fits: a new buffer
  EXPECT_GE(fresh.capacity, 200u);
  EXPECT_EQ(pool.Size(), 1u);
}

TEST(BufferPoolTest, KeepsNeitherHugeBuffersNorMoreThanItsCount) {
  BufferPool pool(2, 1024);
  pool.Give(Buffer::Allocate(2048));
  EXPECT_EQ(pool.Size(), 0u);

  pool.Give(Buffer::Allocate(10));
  pool.Give(Buffer::Allocate(20));
  pool.Give(Buffer::Allocate(5));  // full, and smaller than any kept
  EXPECT_EQ(pool.Size(), 2u);
  // The pool holds 10 and 20, so 30 pushes out the 10. The two takes below confirm that 30 and 20
  // are what remains.
  pool.Give(Buffer::Allocate(30));  // full: replaces the smallest
  EXPECT_EQ(pool.Size(), 2u);
  EXPECT_GE(pool.Take(25).capacity, 30u);
  EXPECT_EQ(pool.Take(15).capacity, 20u);
  EXPECT_EQ(pool.Size(), 0u);
}

TEST(BufferPoolTest, WriterDoesNotReturnHugeBuffersToThePool) {
  {
    BriskletT w = NewFlow(0, -1);
    // One byte over the limit is enough for the writer's buffer to be freed at the end of the
    // scope.
    std::vector<uint8_t> chunk(BufferPool::kDefaultMaxBufferBytes + 1, 0x55);
    w.AddBytes(chunk);
    ASSERT_GT(w.Capacity(), BufferPool::kDefaultMaxBufferBytes);
  }
  // Every pooled buffer is within the limit, so the next writer gets one.
  for (int i = 0; i < 3; ++i) {
    BriskletT w = NewFlow(0, -1);
    EXPECT_LE(w.Capacity(), BufferPool::kDefaultMaxBufferBytes);
  }
}

TEST(BufferPoolTest, WritersOnManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  // Each thread writes its own element, so no lock is needed; the results are read after the
  // joins.
  std::vector<int> bad(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < kRounds; ++i) {
        // Every third writer starts tiny and has to grow, which mixes buffer sizes in the pool.
        BriskletT w = NewFlow(t, (i % 3 == 0) ? 1 : -1);
        const int n = 1 + (i * 7 + t) % 300;
        // Values carry the thread number, so a buffer held by two writers at once would show up as
        // a wrong value.
        for (int k = 0; k < n; ++k) w.AddInt32(t * 1000000 + k);
        auto pack = w.GetPack();
        if (!pack || pack->size() != kHeaderSize + 4u * n) {
          ++bad[t];
          continue;
        }
        BriskletT r = NewReader(pack->subspan(kHeaderSize));
        for (int k = 0; k < n; ++k) {
          if (r.GetInt32() != t * 1000000 + k) ++bad[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << t;
  EXPECT_LE(BufferPool::Default().Size(), BufferPool::kDefaultMaxBuffers);
}

}  // namespace
}  // namespace brisklet
