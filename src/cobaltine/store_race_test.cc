// Races between readers that fill the caches and writers that change the
// files: a cache must never end up older than the disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "cobaltine/cobaltine.h"
#include "cobaltine/test_util.h"

namespace cobaltine {
namespace {

using cobaltine_test::Doc;
using cross_def::Map;
using cross_def::Value;
using ::testing::ElementsAre;

// Runs `change` on another thread while a read sits between reading a file
// (or folder) and caching it, and gives the change a moment to land there.
// A sound store holds the change back until the read has cached its result.
class InterleavedChange {
 public:
  InterleavedChange(CobaltineT& db, std::string path, std::function<void()> change)
      : path_(std::move(path)), change_(std::move(change)) {
    db.SetBeforeCacheHookForTest([this](const std::string& p) {
      if (p != path_ || started_.exchange(true)) return;
      writer_ = std::thread([this] {
        change_();
        std::lock_guard<std::mutex> lock(mu_);
        finished_ = true;
        cv_.notify_all();
      });
      std::unique_lock<std::mutex> lock(mu_);
      // Only bounds how long a held-back change is waited for; the outcome
      // is checked on the state afterwards, never on the time.
      cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return finished_; });
    });
  }
  ~InterleavedChange() { Join(); }
  void Join() {
    if (writer_.joinable()) writer_.join();
  }
  bool started() const { return started_.load(); }

 private:
  std::string path_;
  std::function<void()> change_;
  std::atomic<bool> started_{false};
  std::thread writer_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
};

class StoreRaceTest : public cobaltine_test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_FALSE(db_->NewInsert().To("tasks").Insert(Map{{"ID", Value("d")}, {"v", Value(0)}}));
    folder_ = *db_->CollectionFolder("tasks");
    options_ = db_->Options().CalcOption("tasks");
  }
  std::string folder_;
  OptionsInstT options_;
};

TEST_F(StoreRaceTest, WriteDuringAReadIsNotOverwrittenInTheCache) {
  for (bool raw_cached : {false, true}) {
    const int64_t next = raw_cached ? 2 : 1;
    // A write leaves only its bytes in the cache; without them the read goes
    // to the file.
    if (raw_cached) {
      ASSERT_FALSE(
          db_->PutDocument("d", folder_, Doc({{"ID", Value("d")}, {"v", Value(1)}}), options_));
    } else {
      db_->CacheDocument().Remove(folder_ + "/d");
    }
    InterleavedChange change(*db_, folder_ + "/d", [&] {
      EXPECT_FALSE(
          db_->PutDocument("d", folder_, Doc({{"ID", Value("d")}, {"v", Value(next)}}), options_));
    });
    auto doc = db_->GetDocument("d", folder_, options_);
    change.Join();
    ASSERT_TRUE(change.started());
    ASSERT_TRUE(doc.ok());
    auto now = db_->GetDocument("d", folder_, options_);
    ASSERT_TRUE(now.ok());
    EXPECT_EQ((*now)->at("v"), Value(next)) << (raw_cached ? "decoded from cache" : "read");
  }
}

TEST_F(StoreRaceTest, RemovalDuringAListingDoesNotStayListed) {
  ASSERT_FALSE(db_->NewInsert().To("tasks").Insert(Map{{"ID", Value("x")}}));
  db_->CacheFileList().Remove(folder_);
  RemoveResultT removed;
  InterleavedChange change(*db_, folder_,
                           [&] { removed = db_->NewRemove().From("tasks").PKs({"x"}).Remove(); });
  (void)db_->NewSelect().From("tasks").Select();  // may meet x gone: not the point
  change.Join();
  ASSERT_TRUE(change.started());
  EXPECT_EQ(removed.Count, 1);
  auto recs = db_->NewSelect().From("tasks").Select();
  ASSERT_TRUE(recs.ok()) << recs.error().Text();
  EXPECT_THAT(Ids(recs), ElementsAre("d"));
}

// Many readers against one writer, for the thread sanitizer and for order:
// no reader ever sees a document go back to older content.
TEST_F(StoreRaceTest, ReadersSeeWritesInOrder) {
  constexpr int kWrites = 100;
  std::atomic<bool> done{false};
  std::atomic<int> inversions{0};
  std::atomic<int> failures{0};
  auto reader = [&](bool drop) {
    int64_t seen = 0;
    while (!done.load()) {
      if (drop) db_->CacheDocument().Remove(folder_ + "/d");
      auto doc = db_->GetDocument("d", folder_, options_);
      if (!doc.ok()) {
        ++failures;
        continue;
      }
      int64_t v = *(*doc)->at("v").If<int64_t>();
      if (v < seen) ++inversions;
      seen = v;
      (void)db_->NewSelect().From("tasks").Select();
    }
  };
  std::vector<std::thread> readers;
  readers.emplace_back(reader, true);
  readers.emplace_back(reader, false);
  for (int i = 1; i <= kWrites; ++i) {
    ASSERT_FALSE(db_->PutDocument("d", folder_, Doc({{"ID", Value("d")}, {"v", Value(int64_t{i})}}),
                                  options_));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(inversions.load(), 0);
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace cobaltine
