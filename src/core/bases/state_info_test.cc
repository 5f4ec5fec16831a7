/*
 * Tests the record against two in-memory bases, a fixed memory figure and connection counters set
 * to known values. Opening and closing happens through Connect and Disconnect on the bases, and
 * each check then asks for a fresh record. The counters are process-wide, so set-up saves their
 * old values and tear-down puts them back.
 */
#include "core/bases/state_info.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/bases/bases_fixture_for_test.h"
#include "foundation/text/byte_size.h"

namespace core {
namespace {

class StateInfoTest : public testing::BasesFixture {
 protected:
  void SetUp() override {
    tcp_ = TcpConnections.exchange(5);
    web_ = WebApiConnections.exchange(3);
    ASSERT_FALSE(bases_->Add(Settings("open", Data(), "mem_fs")));
    ASSERT_FALSE(bases_->Add(Settings("closed", Data(), "mem_fs")));
  }
  void TearDown() override {
    bases_->Dispose();
    TcpConnections = tcp_;
    WebApiConnections = web_;
  }

  StateInfoT Info() {
    auto [rec, err] = info_.GetServerInfo();
    EXPECT_FALSE(err);
    return rec;
  }

  int64_t tcp_ = 0, web_ = 0;
  // bases_.get() is read while the fixture is constructed, before SetUp runs, so bases_ must be
  // set by then. The fixed byte count makes the JSON text predictable.
  StateInfoT info_{StateInfoT::Seams{.bases = bases_.get(), .allocated = [] { return 1530000; }}};
};

TEST_F(StateInfoTest, CountsOnlyOpenBasesAndTheirConnections) {
  // A closed base adds nothing, even with a count left on it.
  MustGet("closed")->AddConnections(4);
  // Both bases are added but neither is connected to, so the 4 on "closed" must not show.
  StateInfoT r = Info();
  EXPECT_EQ(r.CountOpenedBases, 0);
  EXPECT_EQ(r.ConnectionsToBases, 0);
  EXPECT_EQ(r.TcpConnectionsCount, 5);
  EXPECT_EQ(r.WebApiConnections, 3);

  // Two connections to one base: one open base, two connections.
  ASSERT_FALSE(bases_->Connect("open", -1, "test"));
  ASSERT_FALSE(bases_->Connect("open", -1, "test"));
  r = Info();
  EXPECT_EQ(r.CountOpenedBases, 1);
  EXPECT_EQ(r.ConnectionsToBases, 2);

  // The next request reports the current figures, not a sum with the last.
  ASSERT_FALSE(bases_->Disconnect("open", -1));
  TcpConnections = 1;
  r = Info();
  EXPECT_EQ(r.CountOpenedBases, 1);
  EXPECT_EQ(r.ConnectionsToBases, 1);
  EXPECT_EQ(r.TcpConnectionsCount, 1);
  ASSERT_FALSE(bases_->Disconnect("open", -1));
  EXPECT_EQ(Info().CountOpenedBases, 0);
  // Takes back the 4 added above before TearDown disposes of the bases.
  MustGet("closed")->AddConnections(-4);
}

TEST_F(StateInfoTest, JsonForm) {
  ASSERT_FALSE(bases_->Connect("open", -1, "test"));
  EXPECT_EQ(Info().ToJson(),
            R"({"CacheMemSize":"","IndexMemSize":"","TotalBaseMemUsage":")" +
                util::LenReadable(1530000, 2) +
                R"(","TotalBaseMemBytesUsage":1530000,"CountOpenedBases":1,)"
                R"("ConnectionsToBases":1,"TcpConnectionsCount":5,"WebApiConnections":3})");
  ASSERT_FALSE(bases_->Disconnect("open", -1));
}

TEST_F(StateInfoTest, ProcessMemoryIsWhatIsAllocated) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own figures";
#endif
  // The empty function selects ProcessAllocatedBytes.
  StateInfoT real(StateInfoT::Seams{.bases = bases_.get(), .allocated = {}});
  const uint64_t before = real.GetServerInfo().first.TotalBaseMemBytesUsage;
  // 64 << 20 is 67108864 bytes, and block.size() below keeps the block in use past the second
  // reading.
  std::vector<char> block(64 << 20, 1);
  const uint64_t during = real.GetServerInfo().first.TotalBaseMemBytesUsage;
  EXPECT_GE(during, before + block.size());
}

// Requests on several threads beside connections coming and going: each
// reply is one consistent fill.
TEST_F(StateInfoTest, ConcurrentRequests) {
  std::atomic<bool> stop{false};
  // Holds at most one connection at a time, hence the upper bound of 1 in the readers; two fills
  // adding into one record could exceed it.
  std::thread churn([&] {
    for (int i = 0; i < 50; ++i) {
      EXPECT_FALSE(bases_->Connect("open", -1, "test"));
      EXPECT_FALSE(bases_->Disconnect("open", -1));
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        StateInfoT r = Info();
        EXPECT_LE(r.ConnectionsToBases, 1);
        EXPECT_LE(r.CountOpenedBases, 1);
        EXPECT_EQ(r.TcpConnectionsCount, 5);
      }
    });
  }
  // Joined first, as the readers loop until churn sets stop.
  churn.join();
  for (std::thread& t : readers) t.join();
}

}  // namespace
}  // namespace core
