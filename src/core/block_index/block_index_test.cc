/*
 * Checks the series index entry from three sides: the bytes of its record and how decode takes
 * them back, the dirty flag that changes raise, and the write of the system series' first block to
 * the info block. The record tests encode a filled entry, skip the length word and decode the rest
 * into a fresh entry. The decode cases build their payloads as hex text from 8-byte words. A fake
 * base record takes the place of the info block and counts the writes it gets.
 */
#include "core/block_index/block_index.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "brisklet/test_hex.h"
#include "foundation/cust_error/error.h"

namespace core {
namespace {

using brisklet::testing::Hex;
using brisklet::testing::Unhex;

// Id 5, Max 0x30, Min 0x10, S 4050, E 8100, Count 2, RowCount 7, one range.
constexpr const char* kGoldenRecord =
    "00000068"
    "0000000000000005 0000000000000030 0000000000000010 0000000000000fd2"
    "0000000000001fa4 0000000000000002 0000000000000007 0000000000000001"
    // range: S, E, Max, Min, Count
    "0000000000000fd2 0000000000001fa4 0000000000000030 0000000000000010"
    "0000000000000002";

// The range is given in the struct's order (Count, S, E, Min, Max), while the record holds S, E,
// Max, Min, Count: the 2 that comes first here is the last word of the golden bytes.
void FillGolden(BlockIndexT& e) {
  e.SetId(5);
  e.SetMax(0x30);
  e.SetMin(0x10);
  e.SetS(4050);
  e.SetE(8100);
  e.SetCount(2);
  e.SetRowCount(7);
  e.MutableSubIndex().push_back({2, 4050, 8100, 0x10, 0x30});
}

// The payload is 64 fixed bytes plus one range of 40, so the length word reads 104 (0x68); its own
// 4 bytes make 108.
TEST(BlockIndexRecordTest, OneRangeIsTheGolden108Bytes) {
  BlockIndexT e;
  FillGolden(e);
  const std::vector<uint8_t> rec = e.encode();
  ASSERT_EQ(rec.size(), 108u);
  EXPECT_EQ(Hex(rec), Hex(Unhex(kGoldenRecord)));

  BlockIndexT back;
  ASSERT_FALSE(back.decode(std::span<const uint8_t>(rec).subspan(4)));
  EXPECT_EQ(back.Id(), 5);
  EXPECT_EQ(back.Max(), 0x30);
  EXPECT_EQ(back.Min(), 0x10);
  EXPECT_EQ(back.S(), 4050);
  EXPECT_EQ(back.E(), 8100);
  EXPECT_EQ(back.Count(), 2);
  EXPECT_EQ(back.RowCount(), 7);
  EXPECT_EQ(back.SubIndex(), e.SubIndex());
}

// The entry's own fields and the first range are never filled, so the sentinels themselves go
// through the record and must come back unchanged.
TEST(BlockIndexRecordTest, EmptySentinelsAndLinksSurviveARoundTrip) {
  BlockIndexT e(SeriesInfoId);
  e.MutableSubIndex().push_back({});
  e.MutableSubIndex().push_back({1000, 4050, 8100, -5, 5});
  const std::vector<uint8_t> rec = e.encode();
  ASSERT_EQ(rec.size(), 68u + 80u);
  // Length word 64 + 40 * 2.
  EXPECT_EQ(Hex(std::span<const uint8_t>(rec).first(4)), "00 00 00 90");

  BlockIndexT back;
  ASSERT_FALSE(back.decode(std::span<const uint8_t>(rec).subspan(4)));
  EXPECT_EQ(back.Id(), SeriesInfoId);
  EXPECT_EQ(back.S(), kNoBlock);
  EXPECT_EQ(back.E(), kNoBlock);
  EXPECT_EQ(back.Min(), kEmptyMin);
  EXPECT_EQ(back.Max(), kEmptyMax);
  EXPECT_EQ(back.SubIndex(), e.SubIndex());
}

std::string Word(uint64_t v) {
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// The 64 fixed bytes as hex: the words 1 to 7, then `n` as the range count. In the record's order
// the first word is Id and the seventh RowCount, hence the 1 and 7 expected below.
std::string Fixed(uint64_t n) {
  std::string s;
  for (int i = 1; i <= 7; ++i) s += Word(i);
  return s + Word(n);
}

TEST(BlockIndexRecordTest, DecodesShortAndHostilePayloads) {
  const std::string one_range = Word(11) + Word(12) + Word(13) + Word(14) + Word(15);
  struct Case {
    const char* name;
    std::string hex;
    bool fails;
    int64_t id;
    int64_t row_count;
    size_t ranges;
  };
  // Cuts count hex digits, two to a byte: 16 * 6 + 8 keeps six words and half of RowCount, which
  // then reads as 0, and 78 digits are 39 bytes, one short of a range. ~0ull is -1 as a signed
  // count. For 1 << 60 ranges the size in bytes no longer fits in 64 bits, so a length check that
  // multiplies first would wrap.
  const Case cases[] = {
      {"empty payload", "", false, 0, 0, 0},
      {"only the id", Word(9), false, 9, 0, 0},
      {"fixed part cut inside RowCount", Fixed(0).substr(0, 16 * 6 + 8), false, 1, 0, 0},
      {"no range", Fixed(0), false, 1, 7, 0},
      {"negative range count", Fixed(~0ull), false, 1, 7, 0},
      {"two ranges announced, one there", Fixed(2) + one_range, true, 0, 0, 0},
      {"range ends inside its Count", Fixed(1) + one_range.substr(0, 78), true, 0, 0, 0},
      // Must fail before anything the size of the count is allocated.
      {"huge range count in a short payload", Fixed(1ull << 60) + one_range, true, 0, 0, 0},
      {"extra bytes after the ranges", Fixed(1) + one_range + "ff", false, 1, 7, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockIndexT e;
    const std::vector<uint8_t> p = Unhex(c.hex);
    cust_error::Error err = e.decode(p);
    if (c.fails) {
      // After a failure only the error is checked; what the entry holds then is left open.
      EXPECT_TRUE(cust_error::Is(err, ErrLoadIndex));
      EXPECT_EQ(err.Text(), "error load index");
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(e.Id(), c.id);
    EXPECT_EQ(e.RowCount(), c.row_count);
    ASSERT_EQ(e.SubIndex().size(), c.ranges);
    if (c.ranges == 1) {
      // Words 11 to 15 arrive as S, E, Max, Min, Count; the struct's order puts 15 first and 14
      // before 13.
      EXPECT_EQ(e.SubIndex()[0], (BlockSubIndexT{15, 11, 12, 14, 13}));
    }
  }
}

TEST(BlockIndexChangeTest, EveryMutatorMarksTheEntryDirty) {
  const std::pair<const char*, std::function<void(BlockIndexT&)>> mutators[] = {
      {"SetId", [](BlockIndexT& e) { e.SetId(3); }},
      {"SetCount", [](BlockIndexT& e) { e.SetCount(3); }},
      {"AddCount", [](BlockIndexT& e) { e.AddCount(1); }},
      {"SetRowCount", [](BlockIndexT& e) { e.SetRowCount(3); }},
      {"AddRowCount", [](BlockIndexT& e) { e.AddRowCount(1); }},
      {"SetS", [](BlockIndexT& e) { e.SetS(4050); }},
      {"SetE", [](BlockIndexT& e) { e.SetE(4050); }},
      {"SetMin", [](BlockIndexT& e) { e.SetMin(1); }},
      {"SetMax", [](BlockIndexT& e) { e.SetMax(1); }},
      {"MutableSubIndex", [](BlockIndexT& e) { e.MutableSubIndex()[0].Max = 9; }},
      {"decode", [](BlockIndexT& e) { (void)e.decode({}); }},
  };
  for (const auto& [name, mutate] : mutators) {
    SCOPED_TRACE(name);
    BlockIndexT e;
    // The MutableSubIndex case writes to element 0, so one range must exist. Adding it marks the
    // entry, hence the TakeDirty before the change under test.
    e.MutableSubIndex().push_back({});
    e.TakeDirty();
    ASSERT_FALSE(e.Dirty());
    mutate(e);
    EXPECT_TRUE(e.TakeDirty());
    EXPECT_FALSE(e.Dirty());
  }
}

class FakeInfoBlock : public SystemSeriesOffsetT {
 public:
  int64_t SystemSeriesOffset() override { return recorded; }
  cust_error::Error UpdateSystemSeriesOffset(int64_t offset) override {
    // Counted before the failure, so a failed attempt shows as one write with `recorded` still at
    // its old value.
    ++writes;
    if (fail) return cust_error::Error::Plain("write failed");
    recorded = offset;
    return {};
  }
  int64_t recorded = 4050;
  int writes = 0;
  bool fail = false;
};

// S takes the offset in each case, even when the write fails. A write is expected just when the id
// is SeriesInfoId, a base is set and the offset differs from the recorded 4050.
TEST(BlockIndexSetSTest, RecordsTheSystemSeriesFirstBlockInTheInfoBlock) {
  struct Case {
    const char* name;
    int64_t id;
    bool has_base;
    bool fail;
    int64_t offset;
    int want_writes;
    int64_t want_recorded;
  };
  const Case cases[] = {
      {"new first block", SeriesInfoId, true, false, 8100, 1, 8100},
      {"no block left is written as given", SeriesInfoId, true, false, -1, 1, -1},
      {"same as recorded", SeriesInfoId, true, false, 4050, 0, 4050},
      {"ordinary series", 7, true, false, 8100, 0, 4050},
      {"base not known", SeriesInfoId, false, false, 8100, 0, 4050},
      {"failed write is not returned", SeriesInfoId, true, true, 8100, 1, 4050},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInfoBlock info;
    info.fail = c.fail;
    BlockIndexT e(c.id);
    if (c.has_base) e.refBase = &info;
    e.SetS(c.offset);
    EXPECT_EQ(e.S(), c.offset);
    EXPECT_EQ(info.writes, c.want_writes);
    EXPECT_EQ(info.recorded, c.want_recorded);
  }
}

}  // namespace
}  // namespace core
