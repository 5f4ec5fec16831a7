// Series creation is acknowledged without a close after it (the base stays
// open for the next command) and before the index file names the series: a
// create is durable by its own sync. A power loss right after the last
// acknowledgement keeps every created series, which the open-time check
// finds by its record and first block.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/base_fs/crash_fs.h"
#include "core/engine/engine_fixture_for_test.h"
#include "core/engine/series_ops.h"
#include "core/engine/sorvik.h"
#include "core/repair/repair.h"
#include "foundation/concurrency/manual_clock.h"
#include "foundation/event/event_system.h"

namespace core {
namespace {

using cust_error::Result;
using testing::CheckInvariants;
using testing::EngineFixture;
using testing::EngineOptions;

constexpr int64_t kLint = 4;
constexpr int64_t kText = 19;
constexpr int64_t kCreates = 40;

TEST(CreateCrash, AcknowledgedCreatesSurviveAPowerLoss) {
  EngineOptions eo;
  eo.fs_type = "fs";  // the check walks a data file
  EngineFixture f(eo);
  // No debounced index save comes: the index file never hears of the burst.
  concurrency::ManualClock index_clock;
  f.sorvik_options().index.clock = &index_clock;
  f.MustOpen();
  ASSERT_FALSE(f.AddSeries(1, kLint));
  f.Close();

  CrashFS* crash = nullptr;
  f.sorvik_options().open_fs = [&](const BaseInterface& bi) -> Result<std::unique_ptr<FS>> {
    Result<std::unique_ptr<FS>> fs = bi.OpenFile();
    if (!fs.ok()) return fs.error();
    auto c = std::make_unique<CrashFS>(std::move(*fs));
    crash = c.get();
    return std::unique_ptr<FS>(std::move(c));
  };
  f.MustOpen();
  f.sorvik_options().open_fs = nullptr;
  ASSERT_NE(crash, nullptr);
  for (int64_t id = 100; id < 100 + kCreates; ++id) {
    SeriesT s;
    s.Id = id;
    s.Name = "s" + std::to_string(id);
    s.Type = id % 5 == 0 ? kText : kLint;
    ASSERT_FALSE(CreateSeries(*f.db(), s, NewIdT::kGiven)) << id;
    ASSERT_EQ(crash->Unsynced(), 0) << "series " << id << " was acknowledged before it was durable";
  }
  ASSERT_FALSE(crash->Crash());
  // Gone without a close: nothing more reaches any file.
  f.base().ClearDb();

  event::EventSystemT bus;
  RepairOptions ro;
  ro.bus = &bus;
  UseRepair(f.sorvik_options(), ro);
  f.MustOpen();
  Sorvik& db = *f.db();
  CheckInvariants(db);
  for (int64_t id = 100; id < 100 + kCreates; ++id) {
    SCOPED_TRACE("series " + std::to_string(id));
    auto [s, known] = db.Series().Load(id);
    ASSERT_TRUE(known) << "the catalogue lost the series";
    EXPECT_EQ(s->Name, "s" + std::to_string(id));
    ASSERT_TRUE(db.GetBlockIndex(id).second) << "the series lost its first block";
    const cross_def::Value v =
        s->Type == kText ? cross_def::Value(std::string("text")) : cross_def::Value(int64_t{7});
    EXPECT_TRUE(db.Add(id, 10, v, {1, 2, 3, 4}).ok());
  }
  CheckInvariants(db);
  f.Reopen();
  for (int64_t id = 100; id < 100 + kCreates; ++id) {
    Result<RecT> last = f.db()->GetLastValue(id, nullptr);
    ASSERT_TRUE(last.ok()) << id << ": " << last.error().Text();
    EXPECT_EQ(last->Time, 10);
  }
}

}  // namespace
}  // namespace core
