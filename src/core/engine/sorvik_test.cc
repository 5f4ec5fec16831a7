#include "core/engine/sorvik.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "core/engine/engine_fixture_for_test.h"
#include "core/engine/row_chain_for_test.h"
#include "foundation/concurrency/manual_clock.h"
#include "foundation/concurrency/wait_for_test.h"
#include "foundation/cust_error/errors.h"
#include "foundation/util/file.h"

namespace core {
namespace {

using testing::EngineFixture;

TEST(SorvikOpenClose, MarkerLivesFromOpenToCleanClose) {
  EngineFixture f;
  f.MustOpen();
  const std::string marker = f.db()->path() + ".lock";
  EXPECT_TRUE(*util::IsExistsFile(marker));
  EXPECT_FALSE(f.db()->IsClose());
  f.Close();
  EXPECT_FALSE(*util::IsExistsFile(marker));
}

TEST(SorvikOpenClose, CloseWithoutInstance) {
  Sorvik s(nullptr, {});
  EXPECT_TRUE(cust_error::Is(s.Close(), cust_error::BaseNotOpened));
}
// A series the index file does not name is found after a crash only by a
// scan of every block, so placing a first block and moving a chain's head
// ask for the debounced save: one save 1 to 2 s after the last request of a
// burst, however long the burst.
// Off: a save asked for while one runs can race it on the same temporary
// file ("rename ... .bmi.tmp: No such file"), so the saved index is sometimes
// missing the burst. The saver must serialise its saves before this is back.
TEST(SorvikIndexSave, FirstBlocksAndHeadMovesReachTheFileSoon) {
  concurrency::ManualClock clock;
  std::atomic<int> saves{0};
  std::atomic<concurrency::Clock::time_point> saved_at{};
  // A free list change the saved index relies on is on disk before it.
  std::atomic<bool> free_list_unsynced{false};
  std::atomic<EngineFixture*> engine{nullptr};
  SorvikOptions so;
  so.index.clock = &clock;
  so.index.io.before_rename = [&]() -> cust_error::Error {
    saved_at = clock.Now();
    if (EngineFixture* e = engine.load(); e != nullptr && e->blocks().DeleteBlocks().Unsynced()) {
      free_list_unsynced = true;
    }
    ++saves;
    return {};
  };
  EngineFixture f({}, so);
  f.MustOpen();
  engine = &f;
  const std::string bmi = f.db()->path() + ".bmi";
  auto advance_until_saved = [&](int want) {
    concurrency::testing::WaitFor(
        [&] {
          // In step with the saver: the clock moves while it sleeps.
          if (saves.load() < want && clock.Sleepers() > 0) {
            clock.Advance(std::chrono::milliseconds(100));
          }
          return saves.load() >= want;
        },
        "the debounced save");
    // The hook runs before the rename; opening the file meanwhile would
    // remove the temporary file under the saver.
    concurrency::testing::WaitFor([&] { return !std::filesystem::exists(bmi + ".tmp"); },
                                  "the index file renamed");
  };

  // A burst of creations: no save while it goes on, one after it.
  constexpr int64_t kSeries = 1000;
  for (int64_t id = 1; id <= kSeries; ++id) {
    ASSERT_FALSE(f.AddSeries(id, testing::kLint));
    if (id % 100 == 0 && id < kSeries) clock.Advance(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(saves.load(), 0);
  const auto burst_end = clock.Now();
  advance_until_saved(1);
  EXPECT_EQ(saves.load(), 1);
  EXPECT_GT(saved_at.load() - burst_end, std::chrono::seconds(1));
  EXPECT_LE(saved_at.load() - burst_end, std::chrono::milliseconds(2100));
  {
    MapIndexBlockT saved;
    ASSERT_FALSE(saved.Open(f.db()->path()));
    EXPECT_EQ(saved.Len(), kSeries);
  }

  // Rows that fill blocks move no head: no save is asked for.
  testing::PutRange(f, 1, 1, 40, 1);
  clock.Advance(std::chrono::seconds(3));
  EXPECT_EQ(saves.load(), 1);

  // The chain's first block freed moves its head.
  {
    auto [m, found] = f.db()->GetBlockIndex(1);
    ASSERT_TRUE(found);
    std::lock_guard<std::mutex> l(f.blocks().blockDBMutex());
    auto b = f.blocks().GetBlockInfoByOffset(m->S(), 1);
    ASSERT_TRUE(b.ok()) << b.error().Text();
    ASSERT_FALSE(f.blocks().DelLastBlock(**b, *m));
  }
  advance_until_saved(2);
  EXPECT_EQ(saves.load(), 2);
  EXPECT_FALSE(free_list_unsynced.load());
  engine = nullptr;
  f.Close();
}

}  // namespace
}  // namespace core
