// Writers adding blocks to many series while the block index is saved, by
// hand and by the debounced saver, and closed at the end. Run it under
// ThreadSanitizer with --gtest_repeat to shake out lock-order faults.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base_fs/test_dir_for_test.h"
#include "core/index_maintenance/index_maintenance.h"
#include "foundation/concurrency/manual_clock.h"
#include "foundation/cust_error/errors.h"

namespace core {
namespace {

constexpr int kIterations = 20;
constexpr int kWriters = 4;
constexpr int kSeriesPerWriter = 6;
constexpr int kBlocksPerSeries = 10;
constexpr int64_t kRangeSize = 4;
constexpr int64_t kRowsPerBlock = 3;
// Every fifth rename fails, so that failed saves race the others too.
constexpr int kFailEvery = 5;

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The info block of the base: written under the system series' entry lock.
class LockedBase : public SystemSeriesOffsetT {
 public:
  int64_t SystemSeriesOffset() override {
    std::lock_guard lk(mu_);
    return offset_;
  }
  cust_error::Error UpdateSystemSeriesOffset(int64_t o) override {
    std::lock_guard lk(mu_);
    offset_ = o;
    return {};
  }

 private:
  std::mutex mu_;
  int64_t offset_ = 0;
};

int64_t SeriesId(int writer, int k) { return 1 + writer * kSeriesPerWriter + k; }

// Offset of block n (0-based) of a series; the system series gets its own.
int64_t BlockAt(int64_t id, int n) {
  const int64_t slot = id == SeriesInfoId ? 0 : id;
  return 4050 * (1 + slot * kBlocksPerSeries + n);
}

// Fills `b` as block n of series `id`.
void Block(RowBlockT& b, int64_t id, int n) {
  b.Id = id;
  b.BlockOffset = BlockAt(id, n);
  b.Offset = kRowsPerBlock;
  b.Min = 100 * n;
  b.Max = 100 * n + 50;
}

struct RaceT {
  concurrency::ManualClock clock;
  LockedBase base;
  std::atomic<int> renames{0};
  std::atomic<bool> closed{false};
  std::atomic<int> renames_after_close{0};
  std::atomic<bool> stop{false};
};

MapIndexBlockT::Options RaceOptions(RaceT& r) {
  MapIndexBlockT::Options o;
  o.clock = &r.clock;
  o.index_block_size = kRangeSize;
  o.io.before_rename = [&r]() -> cust_error::Error {
    if (r.closed.load()) ++r.renames_after_close;
    if (++r.renames % kFailEvery == 0) return cust_error::Error::Plain("rename refused");
    return {};
  };
  return o;
}

TEST(IndexSaveRaceTest, WritersSaversAndCloseAgreeOnTheFile) {
  for (int iter = 0; iter < kIterations; ++iter) {
    SCOPED_TRACE(iter);
    testing::TestDir dir;
    const std::string stem = dir.File("base");
    RaceT r;
    MapIndexBlockT index(RaceOptions(r));
    ASSERT_FALSE(index.Open(stem));
    IndexMaintenanceT maint({&index, nullptr, nullptr, &r.base, {}});

    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int n = 0; n < kBlocksPerSeries; ++n) {
          RowBlockT b;
          for (int k = 0; k < kSeriesPerWriter; ++k) {
            Block(b, SeriesId(w, k), n);
            maint.AddNewIndex(b);
          }
          if (w != 0) continue;
          // The system series' first block moves on every step, so its info
          // block is written under the entry lock while the savers encode.
          if (n > 0) {
            Block(b, SeriesInfoId, n - 1);
            EXPECT_FALSE(maint.DelIndex(b, /*force=*/true));
          }
          Block(b, SeriesInfoId, n);
          maint.AddNewIndex(b);
        }
      });
    }
    std::thread saver([&] {
      while (!r.stop.load()) index.Save();  // failures are injected and expected
    });
    std::thread debouncer([&] {
      while (!r.stop.load()) {
        index.DebounceSave();
        std::this_thread::yield();
      }
    });
    std::thread ticker([&] {
      while (!r.stop.load()) {
        r.clock.Advance(std::chrono::milliseconds(300));
        std::this_thread::yield();
      }
    });
    for (std::thread& t : writers) t.join();

    // A failed close leaves everything as it was, so it can be tried again.
    cust_error::Error err;
    for (int attempt = 0; attempt < 10; ++attempt) {
      err = index.Close();
      if (!err) break;
    }
    ASSERT_FALSE(err) << err.Text();
    r.closed = true;
    const std::vector<uint8_t> at_close = ReadBytes(stem + kIndexFileExt);

    // Saves after close find nothing to write to.
    index.SetChanged();
    index.DebounceSave();
    r.stop = true;
    saver.join();
    debouncer.join();
    ticker.join();
    r.clock.Advance(std::chrono::seconds(5));
    EXPECT_TRUE(index.Save());
    EXPECT_EQ(r.renames_after_close, 0);
    EXPECT_EQ(ReadBytes(stem + kIndexFileExt), at_close);

    // The file holds every block that was added.
    MapIndexBlockT reread;
    ASSERT_FALSE(reread.Open(stem));
    EXPECT_EQ(reread.Len(), kWriters * kSeriesPerWriter);
    for (int w = 0; w < kWriters; ++w) {
      for (int k = 0; k < kSeriesPerWriter; ++k) {
        const int64_t id = SeriesId(w, k);
        MapIndexBlockT::Entry e = reread.Load(id);
        ASSERT_NE(e, nullptr) << id;
        EXPECT_EQ(e->Count(), kBlocksPerSeries) << id;
        EXPECT_EQ(e->RowCount(), kBlocksPerSeries * kRowsPerBlock) << id;
        EXPECT_EQ(e->S(), BlockAt(id, 0)) << id;
        EXPECT_EQ(e->E(), BlockAt(id, kBlocksPerSeries - 1)) << id;
        EXPECT_EQ(e->SubIndex().size(),
                  static_cast<size_t>((kBlocksPerSeries + kRangeSize - 1) / kRangeSize))
            << id;
      }
    }
    const int64_t last_sys = BlockAt(SeriesInfoId, kBlocksPerSeries - 1);
    MapIndexBlockT::Entry sys = reread.Load(SeriesInfoId);
    ASSERT_NE(sys, nullptr);
    EXPECT_EQ(sys->S(), last_sys);
    EXPECT_EQ(sys->E(), last_sys);
    EXPECT_EQ(r.base.SystemSeriesOffset(), last_sys);
  }
}

}  // namespace
}  // namespace core
