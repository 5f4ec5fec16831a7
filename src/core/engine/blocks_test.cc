#include "core/engine/blocks.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/base_fs/fault_injection_fs.h"
#include "core/engine/engine_fixture_for_test.h"
#include "core/engine/row_chain_for_test.h"
#include "core/engine/sorvik.h"
#include "foundation/cust_error/errors.h"
#include "foundation/util/file.h"

namespace core {
namespace {

using testing::EngineFixture;
using testing::EngineOptions;
using testing::WithFaults;

bool Exists(const std::string& p) { return *util::IsExistsFile(p); }

std::string Marker(EngineFixture& f) {
  BaseSettingsT s = f.base().Settings();
  return BasePath(s.Path, s.Name) + ".lock";
}

TEST(SorvikOpen, RefusedBeforeAnythingIsCreated) {
  EngineFixture f;
  BaseSettingsT s = f.base().Settings();
  s.DbSize = "12 parsecs";
  f.base().SetSettings(s);
  EXPECT_TRUE(f.Open());
  EXPECT_FALSE(Exists(Marker(f)));
  EXPECT_EQ(f.db(), nullptr);
}

TEST(SorvikOpen, FailedBlockSetOpenMarksDamagedAndLeavesNoMarker) {
  EngineFixture f;  // info block says 4 rows per block
  BaseSettingsT s = f.base().Settings();
  s.DataSize = 8;
  f.base().SetSettings(s);
  EXPECT_TRUE(cust_error::Is(f.Open(), cust_error::BaseCorrupted));
  EXPECT_TRUE(f.base().IsStatus(BASE_CORRUPTED));
  EXPECT_FALSE(Exists(Marker(f)));
  EXPECT_EQ(f.db(), nullptr);
}

TEST(SorvikOpen, MarkerFromUncleanStopRunsTheCheck) {
  struct Case {
    const char* name;
    bool check_fails;
  };
  for (const Case& c : {Case{"check passes", false}, Case{"check fails", true}}) {
    SCOPED_TRACE(c.name);
    int checks = 0;
    SorvikOptions so;
    so.check_base = [&](BaseT&) -> cust_error::Error {
      ++checks;
      return c.check_fails ? cust_error::Error::Plain("damaged") : cust_error::Error{};
    };
    EngineFixture f({}, so);
    std::ofstream(Marker(f)).put('\n');
    if (c.check_fails) {
      EXPECT_TRUE(cust_error::Is(f.Open(), cust_error::BaseCorrupted));
      EXPECT_TRUE(f.base().IsStatus(BASE_CORRUPTED));
      // A damaged base is not checked again.
      EXPECT_TRUE(cust_error::Is(f.Open(), cust_error::BaseCorrupted));
      EXPECT_EQ(checks, 1);
    } else {
      f.MustOpen();
      EXPECT_EQ(checks, 1);
      EXPECT_TRUE(Exists(Marker(f)));
      f.Close();
      EXPECT_FALSE(Exists(Marker(f)));
    }
  }
}

RowBlockPtr NewRowSeries(EngineFixture& f, int64_t id) {
  testing::MemRowSeries(f, id);
  return f.blocks().operateBlocks().Load(id);
}

void Fill(RowBlockT& w, int64_t first_time) {
  for (int64_t i = 0; i < w.Size; ++i) {
    w.Rows[static_cast<size_t>(i)].Time = first_time + i;
    w.Rows[static_cast<size_t>(i)].Val.fill(static_cast<uint8_t>(i + 1));
  }
  w.Offset = w.Size;
  w.Min = first_time;
  w.Max = first_time + w.Size - 1;
  w.NeedUpdate = true;
}

using testing::HeaderOnDisk;

TEST(BlocksRollOver, FullBlockLinksToTheNewWriteBlock) {
  EngineFixture f;
  f.MustOpen();
  RowBlockPtr w = NewRowSeries(f, 7);
  ASSERT_TRUE(w);
  const int64_t first = w->BlockOffset;
  // Copies of the block cached while it was the write block must not
  // outlive the roll-over: one read from the disk by a lookup that did not
  // name its series...
  ASSERT_TRUE(f.blocks().GetBlockInfoByOffset(first, /*id=*/0).ok());
  // And the cache holding the write block's own record under its offset.
  ASSERT_FALSE(f.blocks().CacheBlock()->Put(std::make_shared<CacheBlockT>(w), first));
  Fill(*w, 100);
  std::lock_guard<std::mutex> l(f.blocks().blockDBMutex());
  auto r = f.blocks().GetLastBlockById(7, true);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->get(), w.get());  // the same record, now at the new place
  EXPECT_NE(w->BlockOffset, first);
  EXPECT_EQ(w->PreviewBlock, first);
  EXPECT_EQ(w->Offset, 0);
  const BlockInfoT full = HeaderOnDisk(*f.blocks().fs(), first);
  EXPECT_EQ(full.NextBlock, w->BlockOffset);
  EXPECT_EQ(full.Offset, 4);
  const BlockInfoT fresh = HeaderOnDisk(*f.blocks().fs(), w->BlockOffset);
  EXPECT_EQ(fresh.PreviewBlock, first);
  EXPECT_EQ(fresh.NextBlock, kNoBlock);
  auto m = f.db()->GetBlockIndex(7).first;
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Count(), 2);
  EXPECT_EQ(m->S(), first);
  EXPECT_EQ(m->E(), w->BlockOffset);
  // The full block reads back from the disk, not from the write block.
  auto back = f.blocks().GetBlockFullData(first, 7);
  ASSERT_TRUE(back.ok());
  EXPECT_NE(back->get(), w.get());
  EXPECT_EQ((*back)->NextBlock, w->BlockOffset);
  EXPECT_EQ((*back)->Rows[3].Time, 103);
}

TEST(BlocksRollOver, FailedNewBlockLeavesNoDanglingLink) {
  FaultInjectionFS* faults = nullptr;
  EngineFixture f({}, WithFaults(faults));
  f.MustOpen();
  RowBlockPtr w = NewRowSeries(f, 7);
  ASSERT_TRUE(w && faults);
  const int64_t first = w->BlockOffset;
  Fill(*w, 100);
  FaultPlan plan;
  plan.write_error_call = 1;  // the new block's write
  faults->SetPlan(plan);
  std::lock_guard<std::mutex> l(f.blocks().blockDBMutex());
  EXPECT_FALSE(f.blocks().GetLastBlockById(7, true).ok());
  EXPECT_EQ(HeaderOnDisk(faults->base(), first).NextBlock, kNoBlock);
  // The rows are still in the write block, and the next try rolls over.
  EXPECT_EQ(w->Offset, 4);
  faults->SetPlan({});
  auto r = f.blocks().GetLastBlockById(7, true);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(HeaderOnDisk(faults->base(), first).NextBlock, w->BlockOffset);
}

// The roll-over of a row writer places the new block without blockDBMutex and
// then links the full one to it: a failed write of the full block is the
// writer's error, and the series still takes rows once the disk is back. A
// new block right after the full one goes out with the full one's rows in
// one write, before that block's header; when that fails, the full path
// tries again and meets the failure itself. A roll-over that opens the
// shared stretch of places fills it first.
TEST(BlocksRollOver, FailedLinkOfARowWritersRollOverIsReturned) {
  struct Case {
    const char* name;
    bool neighbour;  // another series' block lies right after the full one
    FaultPlan plan;
    int64_t writes;  // of the data file by a roll-over that succeeds
  };
  const Case cases[] = {
      {"the stretch filled, the new block, then the full one's rows, then its header and link",
       true,
       {.write_error_call = 3},
       3},
      {"the stretch filled, the full one's rows and the new block in one write, failing every "
       "time",
       false,
       {.write_error_call = 1, .persistent = true},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultInjectionFS* faults = nullptr;
    EngineFixture f({}, WithFaults(faults));  // 4 rows per block
    f.MustOpen();
    testing::MemRowSeries(f, 7);
    if (c.neighbour) testing::MemRowSeries(f, 8);
    testing::Put(f, 7, {10, 20, 30, 40});
    ASSERT_TRUE(faults);
    const int64_t full = f.blocks().operateBlocks().Load(7)->BlockOffset;
    auto end = f.blocks().fs()->Seek(0, kSeekEnd);
    ASSERT_TRUE(end.ok());
    faults->SetPlan(c.plan);
    auto r = f.db()->Add(7, 50, testing::ValueAt(50), testing::Q(1));
    ASSERT_FALSE(r.ok()) << "the failed write was reported as success";
    EXPECT_TRUE(cust_error::Is(r.error(), ErrInjectedIo)) << r.error().Text();
    EXPECT_EQ(HeaderOnDisk(faults->base(), full).NextBlock, kNoBlock);

    faults->SetPlan({});
    testing::Put(f, 7, {50, 60});
    EXPECT_EQ(faults->counts().writes, c.writes);
    std::vector<int64_t> times;
    for (const RowBlockPtr& b : testing::Chain(f, 7)) {
      for (int64_t i = 0; i < b->Offset; ++i) times.push_back(b->Rows[static_cast<size_t>(i)].Time);
    }
    EXPECT_EQ(times, (std::vector<int64_t>{10, 20, 30, 40, 50, 60}));
    // The place of the block nobody linked to was given back and taken again.
    EXPECT_EQ(f.blocks().operateBlocks().Load(7)->BlockOffset, *end);
    EXPECT_EQ(HeaderOnDisk(faults->base(), full).NextBlock, *end);
  }
}

TEST(BlocksLastBlock, UnknownSeries) {
  for (bool auto_add : {false, true}) {
    SCOPED_TRACE(auto_add ? "auto add" : "no auto add");
    EngineOptions o;
    o.auto_add_series = auto_add;
    EngineFixture f(o);
    f.MustOpen();
    std::lock_guard<std::mutex> l(f.blocks().blockDBMutex());
    auto r = f.blocks().GetLastBlockById(42, true);
    if (!auto_add) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), "series id '42' not found");
      continue;
    }
    // Creating the series writes its catalogue record.
    ASSERT_TRUE(r.ok()) << r.error().Text();
    auto [s, found] = f.db()->Series().Load(42);
    ASSERT_TRUE(found);
    EXPECT_EQ(s->Name, "42");
    EXPECT_EQ(s->Type, 27);
    EXPECT_EQ(s->Class, kClassRows);
  }
}

}  // namespace
}  // namespace core
