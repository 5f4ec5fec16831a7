#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/engine_fixture_for_test.h"
#include "core/repair/full_scan_fixture_for_test.h"
#include "core/repair/repair.h"
#include "core/series/series.h"
#include "core/types/block_layout.h"
#include "foundation/cust_error/errors.h"
#include "foundation/util/big_endian.h"

namespace core {
namespace {

using testing::kRows;
using testing::RawBase;
using testing::ReadBytes;
using testing::Steps;
using testing::WriteBytes;

std::vector<int64_t> Concat(std::initializer_list<std::vector<int64_t>> parts) {
  std::vector<int64_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// After a repair the base must open, pass the invariant checks and, after a
// close and reopen, pass them again.
void OpenAndCheck(RawBase& b) {
  b.MustOpen();
  testing::CheckInvariants(b.db());
  b.Close();
  b.MustOpen();
  testing::CheckInvariants(b.db());
}

TEST(FullScanTest, EmptyDataStoreGetsInfoBlockAndEmptyIndex) {
  RawBase b;
  b.Resize(0);
  testing::ScanOutcome o = b.MustScan();
  EXPECT_EQ(o.errCount, 0);
  std::vector<uint8_t> data = ReadBytes(b.fixture().DataFile());
  ASSERT_EQ(static_cast<int64_t>(data.size()), b.Bs());
  EXPECT_EQ(DecodeInfoBlock(data), NewInfoBlock(kRows, kOrderBigEndian));
  EXPECT_TRUE(b.Index().empty());
  OpenAndCheck(b);
}

TEST(FullScanTest, PartialLastBlock) {
  struct Case {
    const char* name;
    int64_t whole;  // whole blocks, the info block included
    bool fails;
  };
  const Case cases[] = {
      {"info block and a partial block", 1, true},
      {"three blocks and a partial one", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawBase b;
    if (c.whole > 1) b.RowChain(5, 1, c.whole - 1, 2, 100);
    b.Resize(c.whole * b.Bs() + 30);
    testing::ScanOutcome o = b.Scan();
    if (c.fails) {
      EXPECT_TRUE(cust_error::Is(o.err, cust_error::InvalidBaseSize)) << o.err.Text();
      EXPECT_EQ(b.FileSize(), c.whole * b.Bs() + 30);  // nothing cut
      continue;
    }
    ASSERT_FALSE(o.err) << o.err.Text();
    EXPECT_EQ(b.FileSize(), c.whole * b.Bs());
    OpenAndCheck(b);
    EXPECT_EQ(b.Times(5), Steps(100, kRows + 2));
  }
}

// Headers are rewritten at offsets counted in blocks of the info block; a
// base record with another block size would put them inside other blocks.
TEST(FullScanTest, RowsPerBlockOfRecordAndInfoBlockDifferRefused) {
  RawBase b;
  b.RowChain(5, 1, 3, 1, 100);
  std::vector<uint8_t> info(kInfoFieldsSize);
  EncodeInfoBlock(NewInfoBlock(8, kOrderBigEndian), info);
  b.WriteRaw(0, info);
  b.Patch(2, [](BlockInfoT& h) { h.NextBlock = 12345; });  // something to mend
  const std::vector<uint8_t> before = ReadBytes(b.fixture().DataFile());
  testing::ScanOutcome o = b.Scan();
  ASSERT_TRUE(cust_error::Is(o.err, cust_error::BaseUnknownFormat)) << o.err.Text();
  EXPECT_NE(o.err.Text().find("rows per block"), std::string::npos) << o.err.Text();
  EXPECT_EQ(ReadBytes(b.fixture().DataFile()), before);
}

// A block no reader would accept leaves the chain with its rows, which the
// rest of the chain is read without; the repair counts it found and mended.
TEST(FullScanTest, DamagedRowBlockIsDropped) {
  struct Case {
    const char* name;
    std::vector<int64_t> middle;  // the times of block 2
    std::function<void(BlockInfoT&)> damage;
  };
  const Case cases[] = {
      {"times out of order", {50, 70, -7'400'000'000'000'000'000, 80}, nullptr},
      {"a time twice", {50, 60, 60, 80}, nullptr},
      {"unknown class", Steps(50, kRows), [](BlockInfoT& h) { h.Class = 0x40; }},
      {"blob class in a row chain", Steps(50, kRows), [](BlockInfoT& h) { h.Class = kClassBlob; }},
      // Cut to the block's rows, the ones after the real count are zeros.
      {"count above the block", {50, 60}, [](BlockInfoT& h) { h.Offset = kRows + 8; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawBase b;
    b.Rows(1, 5, -1, 2, Steps(10, kRows));
    b.Rows(2, 5, 1, 3, c.middle);
    b.Rows(3, 5, 2, -1, Steps(90, 2));
    if (c.damage) b.Patch(2, c.damage);
    testing::ScanOutcome o = b.MustScan();
    EXPECT_GE(o.repairCount, 1);
    EXPECT_EQ(b.FreeBlocks(), std::vector<int64_t>{2});
    EXPECT_EQ(b.Header(1).NextBlock, b.At(3));
    OpenAndCheck(b);
    EXPECT_EQ(b.Times(5), Concat({Steps(10, kRows), Steps(90, 2)}));
  }
}

TEST(FullScanTest, DeletedAndLostBlocksEndInFreeList) {
  RawBase b;
  // 1: deleted; 2-3: row series 7, 3 its empty write block; 4: a blob block
  // with no time (lost); 5-6: blob series 8, one record and its write block.
  BlockInfoT del;
  del.Delete = 1;
  del.Id = 7;
  b.Block(1, del);
  b.Rows(2, 7, -1, 3, Steps(10, kRows));
  b.Rows(3, 7, 2, -1, {});
  BlockInfoT lost;
  lost.Id = 9;
  lost.Class = kClassBlob;
  lost.Offset = PackBlobOffset(10, 1);
  b.Block(4, lost);
  b.BlobSeries(8, {{50, "hello", {5}}}, 6);

  testing::ScanOutcome o = b.MustScan();
  EXPECT_EQ(o.errCount, 0);
  EXPECT_EQ(b.FreeBlocks(), (std::vector<int64_t>{1, 3, 4}));
  for (int64_t n : {3, 4}) {
    SCOPED_TRACE(n);
    const BlockInfoT h = b.Header(n);
    EXPECT_EQ(h.Delete, 1);
    EXPECT_EQ(h.PreviewBlock, kNoBlock);
    EXPECT_EQ(h.NextBlock, kNoBlock);
  }
  // The blob series keeps its write block behind its record.
  EXPECT_EQ(b.Header(6).Delete, 0);
  EXPECT_EQ(b.Header(5).NextBlock, b.At(6));
  auto idx = b.Index();
  ASSERT_TRUE(idx.count(8));
  EXPECT_EQ(idx[8].Count, 2);
  EXPECT_EQ(idx[8].RowCount, 1);
  EXPECT_EQ(idx[8].E, b.At(5));
  EXPECT_FALSE(idx.count(9));

  OpenAndCheck(b);
  EXPECT_EQ(b.Times(7), Steps(10, kRows));
  EXPECT_EQ(b.ReadAll(8), (std::vector<std::pair<int64_t, std::string>>{{50, "hello"}}));
}

TEST(FullScanTest, RowHeaderFieldsMendedFromRows) {
  struct Case {
    const char* name;
    std::function<void(BlockInfoT&)> damage;
    int64_t faults;
  };
  const Case cases[] = {
      {"offset above rows per block", [](BlockInfoT& h) { h.Offset = 9; }, 1},
      {"min above max", [](BlockInfoT& h) { std::swap(h.Min, h.Max); }, 1},
      {"max not the last row", [](BlockInfoT& h) { h.Max = 999; }, 1},
      {"min not the first row", [](BlockInfoT& h) { h.Min = 1; }, 1},
      {"offset above and max wrong",
       [](BlockInfoT& h) {
         h.Offset = 200;
         h.Max = 5;
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawBase b;
    b.RowChain(5, 1, 2, kRows, 100);
    const BlockInfoT good = b.Header(2);
    b.Patch(2, c.damage);
    testing::ScanOutcome o = b.MustScan();
    EXPECT_EQ(o.errCount, c.faults);
    EXPECT_EQ(o.repairCount, c.faults);
    EXPECT_EQ(b.Header(2), good);
    OpenAndCheck(b);
    EXPECT_EQ(b.Times(5), Steps(100, 2 * kRows));
  }
}

// A row count below 0 trusts no row: the block is treated as lost and
// freed, counted as one fault, and the chain is joined around it.
TEST(FullScanTest, RowBlockWithOffsetBelowZeroIsLost) {
  RawBase b;
  b.RowChain(5, 1, 3, kRows, 100);
  b.Patch(2, [](BlockInfoT& h) { h.Offset = -3; });
  testing::ScanOutcome o = b.MustScan();
  // The block, and the two links around it.
  EXPECT_EQ(o.errCount, 3);
  EXPECT_EQ(o.repairCount, 3);
  EXPECT_EQ(b.FreeBlocks(), (std::vector<int64_t>{2}));
  EXPECT_EQ(b.Header(1).NextBlock, b.At(3));
  EXPECT_EQ(b.Header(3).PreviewBlock, b.At(1));
  OpenAndCheck(b);
  EXPECT_EQ(b.Times(5), Concat({Steps(100, kRows), Steps(180, kRows)}));
}

TEST(FullScanTest, OverlappingRowBlocks) {
  struct Case {
    const char* name;
    // block number -> rows; blocks are chained in number order.
    std::vector<std::pair<int64_t, std::vector<int64_t>>> blocks;
    std::vector<int64_t> freed;
    std::vector<int64_t> chain;  // by block number
    int64_t not_mended;
  };
  const Case cases[] = {
      // The narrower block comes first in the file: taking the first of two
      // equal Min would free the one that holds 70 and 100.
      {"equal min, the narrower one inside",
       {{1, {10, 50}}, {2, {10, 50, 70, 100}}, {3, {110, 120}}},
       {1},
       {2, 3},
       0},
      {"equal min, the narrower one with a row of its own",
       {{1, {10, 20, 50}}, {2, {10, 50, 70, 100}}, {3, {110, 120}}},
       {},
       {2, 3},
       1},
      {"several inside one block in a row",
       {{1, {10, 40, 70, 100}}, {2, {40}}, {3, {70}}, {4, {70, 100}}, {5, {110, 120}}},
       {2, 3, 4},
       {1, 5},
       0},
      {"inside, with a row of its own",
       {{1, {10, 40, 70, 100}}, {2, {40, 55}}, {3, {110, 120}}},
       {},
       {1, 3},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawBase b;
    const int64_t last = c.blocks.back().first;
    for (const auto& [n, times] : c.blocks) {
      b.Rows(n, 5, n == 1 ? -1 : n - 1, n == last ? -1 : n + 1, times);
    }
    std::vector<BlockInfoT> before;
    for (const auto& blk : c.blocks) before.push_back(b.Header(blk.first));
    testing::ScanOutcome o = b.MustScan();
    EXPECT_EQ(o.errCount - o.repairCount, c.not_mended);
    EXPECT_EQ(b.FreeBlocks(), c.freed);
    std::vector<int64_t> chain;
    for (int64_t at : b.fixture().ChainOnDisk(b.At(c.chain.front()))) chain.push_back(at / b.Bs());
    EXPECT_EQ(chain, c.chain);
    // A block left out keeps its rows and header for a later look.
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      const int64_t n = c.blocks[i].first;
      const bool in_chain = std::count(c.chain.begin(), c.chain.end(), n) != 0;
      const bool freed = std::count(c.freed.begin(), c.freed.end(), n) != 0;
      if (!in_chain && !freed) {
        EXPECT_EQ(b.Header(n), before[i]) << "block " << n;
      }
    }
    std::vector<int64_t> want;
    for (int64_t n : c.chain) {
      for (const auto& [m, times] : c.blocks) {
        if (m == n) want.insert(want.end(), times.begin(), times.end());
      }
    }
    OpenAndCheck(b);
    EXPECT_EQ(b.Times(5), want);
  }
}

// The links come from the sorted blocks, not from the links on disk, so a
// cycle in them changes nothing.
TEST(FullScanTest, BrokenLinksAndCyclesMended) {
  RawBase b;
  b.RowChain(5, 1, 4, 2, 100);
  b.Patch(2, [&](BlockInfoT& h) { h.NextBlock = kNoBlock; });
  b.Patch(3, [&](BlockInfoT& h) { h.PreviewBlock = 7 * b.Bs(); });
  b.Patch(4, [&](BlockInfoT& h) { h.NextBlock = b.At(1); });  // back to the head
  testing::ScanOutcome o = b.MustScan();
  EXPECT_EQ(o.errCount, 3);
  EXPECT_EQ(o.repairCount, 3);
  EXPECT_EQ(b.fixture().ChainOnDisk(b.At(1)),
            (std::vector<int64_t>{b.At(1), b.At(2), b.At(3), b.At(4)}));
  OpenAndCheck(b);
  EXPECT_EQ(b.Times(5), Steps(100, 3 * kRows + 2));
}

TEST(FullScanTest, SeriesUnknownToCatalogueGetPlaceholders) {
  RawBase b;
  b.RowChain(5, 1, 1, 2, 100);
  b.RowChain(7, 2, 1, 2, 100);
  b.BlobSeries(6, {{40, "x", {3}}}, 4);
  SeriesT five;
  five.Id = 5;
  five.Name = "five";
  five.Type = 6;
  auto rec = five.EncodeSRD();
  ASSERT_TRUE(rec.ok());
  std::vector<uint8_t> srd(8);
  util::PutU64(srd.data(), 3);
  srd.insert(srd.end(), rec->begin(), rec->end());
  WriteBytes(b.Stem() + ".srd", srd);

  b.MustScan();
  std::map<int64_t, SeriesT> s = b.SeriesFile();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[5].Name, "five");
  EXPECT_EQ(s[6].Name, "6-???");
  EXPECT_EQ(s[6].Type, 28);
  EXPECT_EQ(s[6].Class, kClassBlob);
  EXPECT_EQ(s[7].Name, "7-???");
  EXPECT_EQ(s[7].Type, 27);
  EXPECT_EQ(s[7].Class, kClassRows);

  OpenAndCheck(b);
  EXPECT_EQ(b.db().Series().Load(6).first->Name, "6-???");
  EXPECT_EQ(b.db().Series().Load(5).first->Name, "five");
  EXPECT_EQ(b.Times(7), Steps(100, 2));
}

// A ".srd" that does not read only means that it is written anew.
TEST(FullScanTest, UnreadableSeriesFileRewritten) {
  const std::vector<std::vector<uint8_t>> files = {
      {0, 0, 0, 0, 0, 0, 0, 9},                    // unknown version
      {0, 0, 0, 0, 0, 0, 0, 3, 0x80, 0, 0, 0, 0},  // length with its top bit set
  };
  for (const auto& f : files) {
    RawBase b;
    b.RowChain(5, 1, 1, 2, 100);
    WriteBytes(b.Stem() + ".srd", f);
    b.MustScan();
    std::vector<uint8_t> srd = ReadBytes(b.Stem() + ".srd");
    ASSERT_GE(srd.size(), 8u);
    EXPECT_EQ(util::GetU64(srd.data()), 3u);
    EXPECT_EQ(b.SeriesFile()[5].Name, "5-???");
  }
}

TEST(FullScanTest, HeaderWriteAtOffsetZeroRefused) {
  RawBase b;
  Repair r(&b.base(), b.base().Name(), b.Stem(), FullScan, b.fixture().repair_options());
  EXPECT_EQ(r.WriteInfoBlock(0, BlockInfoT{}).Text(), "block offset is zero");
}

TEST(FullScanTest, ProgressSendsEachWholePercentOnce) {
  RawBase b;
  // Enough blocks for every percentage to be crossed.
  for (int64_t id = 1; id <= 10; ++id) b.RowChain(id, 1 + (id - 1) * 30, 30, kRows, 1000);
  b.MustScan();
  std::vector<int64_t> states;
  for (const cross_def::OutPacketT& p : b.fixture().Events()) {
    auto it = p.Param.find("state");
    ASSERT_NE(it, p.Param.end());
    const int64_t* v = it->second.If<int64_t>();
    ASSERT_NE(v, nullptr);
    states.push_back(*v);
  }
  std::vector<int64_t> want;
  for (int64_t s = 0; s <= 100; ++s) want.push_back(s);
  EXPECT_EQ(states, want);
}

// A base written by the engine comes through a repair with nothing to mend,
// every row and record still there; the newest record survives the next
// write, and a second repair finds nothing and rewrites no block.
TEST(FullScanTest, EngineBaseRoundTrip) {
  RawBase b;
  testing::RepairFixture& f = b.fixture();
  f.MustOpen();
  ASSERT_FALSE(f.engine().AddSeries(21, 6));
  ASSERT_FALSE(f.engine().AddSeries(22, testing::kBlobText));
  ASSERT_FALSE(f.engine().AddSeries(23, 6));
  std::vector<int64_t> rows21, rows23;
  for (int64_t t = 1; t <= 37; ++t) {
    ASSERT_TRUE(f.db()->Add(21, t * 10, cross_def::Value(t), {0, 0, 0, 1}).ok());
    rows21.push_back(t * 10);
  }
  for (int64_t t = 1; t <= 2 * kRows; ++t) {  // the last block full
    ASSERT_TRUE(f.db()->Add(23, t, cross_def::Value(t), {0, 0, 0, 1}).ok());
    rows23.push_back(t);
  }
  std::vector<std::pair<int64_t, std::string>> recs;
  for (int64_t t = 1; t <= 9; ++t) {
    std::string v(static_cast<size_t>(t * 23), static_cast<char>('a' + t));
    ASSERT_TRUE(f.db()->Add(22, t * 100, cross_def::Value(v), {0, 0, 0, 0}).ok());
    recs.emplace_back(t * 100, v);
  }
  f.Close();
  ::unlink((f.Stem() + ".bmi").c_str());
  ::unlink((f.Stem() + ".dmi").c_str());

  testing::ScanOutcome o = b.MustScan();
  EXPECT_EQ(o.errCount, 0);
  EXPECT_EQ(o.repairCount, 0);
  b.MustOpen();
  testing::CheckInvariants(b.db());
  EXPECT_EQ(b.Times(21), rows21);
  EXPECT_EQ(b.Times(23), rows23);
  EXPECT_EQ(b.ReadAll(22), recs);
  ASSERT_TRUE(b.db().Add(22, 5000, cross_def::Value(std::string("next")), {0, 0, 0, 0}).ok());
  recs.emplace_back(5000, "next");
  EXPECT_EQ(b.ReadAll(22), recs);
  testing::CheckInvariants(b.db());
  b.Close();

  // The index the engine's close wrote may name the write block where the
  // repair names the newest head; both are right. Past that, repeating the
  // repair changes no byte.
  const std::vector<uint8_t> data = ReadBytes(f.DataFile());
  o = b.MustScan();
  EXPECT_EQ(o.errCount, 0);
  EXPECT_EQ(o.repairCount, 0);
  EXPECT_EQ(ReadBytes(f.DataFile()), data);
  const auto index = b.Index();
  const auto srd = ReadBytes(b.Stem() + ".srd");
  o = b.MustScan();
  EXPECT_EQ(o.errCount, 0);
  EXPECT_EQ(ReadBytes(f.DataFile()), data);
  EXPECT_EQ(b.Index(), index);
  EXPECT_EQ(ReadBytes(b.Stem() + ".srd"), srd);
  OpenAndCheck(b);
  EXPECT_EQ(b.ReadAll(22), recs);
}

}  // namespace
}  // namespace core

namespace core {
namespace {

// The same repair as RepairBase runs it, on the private instance's block set.
TEST(FullScanTest, ThroughRepairBase) {
  RawBase b;
  b.RowChain(5, 1, 3, 2, 100);
  b.BlobSeries(6, {{40, "x", {4}}, {50, "y", {5}}}, 6);
  b.Patch(2, [](BlockInfoT& h) { h.Max = 1; });
  b.Patch(5, [&](BlockInfoT& h) { h.PreviewBlock = b.At(9); });
  RepairBase(b.base(), b.fixture().repair_options());
  EXPECT_FALSE(b.base().IsStatus(BASE_BUSY));
  std::vector<cross_def::OutPacketT> ev = b.fixture().Events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().Code, 0) << ev.back().Description;
  EXPECT_EQ(ev.back().Param.at("state"), cross_def::Value(int64_t{-1}));
  EXPECT_EQ(ev.back().Param.at("errors"), cross_def::Value(int64_t{1}));
  EXPECT_TRUE(b.FreeBlocks().empty());
  EXPECT_EQ(b.Header(2).Max, 170);
  OpenAndCheck(b);
  EXPECT_EQ(b.Times(5), Steps(100, kRows * 2 + 2));
  EXPECT_EQ(b.ReadAll(6), (std::vector<std::pair<int64_t, std::string>>{{40, "x"}, {50, "y"}}));
}

}  // namespace
}  // namespace core
