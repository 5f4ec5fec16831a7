// The block journal on the memory kind: a record that reached its file whole
// is written back at the next open, a torn one never, a done one never over
// what came after it, and a record that cannot be written keeps the write
// in place from starting.
#include "core/block_cache/block_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base_fs/fault_injection_fs.h"
#include "core/types/block_layout.h"

namespace core {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int64_t kBlock = BlockSize(4);
constexpr int64_t kPlace = 3 * kBlock;

// One base of the memory kind: its data space and its journal, each opened
// afresh as an open after a kill does.
class Spaces {
 public:
  Spaces() {
    static std::atomic<int> serial{0};
    data_ =
        BaseInterface(kBlock, "/journal_test", "b" + std::to_string(serial++), "mem_fs", 64 * MB);
  }
  ~Spaces() {
    for (const BaseInterface& bi : {data_, JournalInterface(data_)}) {
      if (auto fs = bi.OpenFile(); fs.ok()) (*fs)->Remove();
    }
  }

  std::unique_ptr<FS> Data() { return Open(data_); }
  std::unique_ptr<FS> JournalFile() { return Open(JournalInterface(data_)); }

  Bytes Read(const BaseInterface& bi, int64_t pos, int64_t n) {
    std::unique_ptr<FS> fs = Open(bi);
    Bytes out(static_cast<size_t>(n));
    EXPECT_FALSE(fs->ReadAt(out, pos));
    return out;
  }
  Bytes DataAt(int64_t pos, int64_t n) { return Read(data_, pos, n); }
  Bytes JournalBytes() {
    std::unique_ptr<FS> fs = JournalFile();
    auto n = fs->Stat();
    EXPECT_TRUE(n.ok());
    Bytes out(static_cast<size_t>(n.ok() ? *n : 0));
    if (!out.empty()) {
      EXPECT_FALSE(fs->ReadAt(out, 0));
    }
    return out;
  }
  void SetJournal(const Bytes& bytes) {
    std::unique_ptr<FS> fs = JournalFile();
    EXPECT_FALSE(fs->Truncate(0));
    EXPECT_FALSE(fs->WriteAt(bytes, 0));
  }

  // The next open's write-back; whether it wrote a block.
  bool Replay() {
    std::unique_ptr<FS> data = Data();
    BlockJournalT j(JournalFile());
    bool replayed = false;
    EXPECT_FALSE(j.Replay(*data, "b", &replayed));
    EXPECT_FALSE(j.Close());
    return replayed;
  }

 private:
  static std::unique_ptr<FS> Open(const BaseInterface& bi) {
    auto fs = bi.OpenFile();
    EXPECT_TRUE(fs.ok());
    return fs.ok() ? std::move(*fs) : nullptr;
  }

  BaseInterface data_;
};

Bytes Image(int64_t n, uint8_t seed) {
  Bytes b(static_cast<size_t>(n));
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// A data space of five blocks of `fill`.
void Fill(Spaces& s, uint8_t fill) {
  std::unique_ptr<FS> data = s.Data();
  ASSERT_FALSE(data->WriteAt(Bytes(static_cast<size_t>(5 * kBlock), fill), 0));
}

// Writes `image` at `pos` through a journal on which every change after
// `journal_changes` fails, as after a kill; the data space takes
// `in_place` bytes of the write in place (-1: all of it).
void KilledWrite(Spaces& s, const Bytes& image, int64_t pos, int64_t journal_changes,
                 int64_t in_place) {
  auto jf = std::make_unique<FaultInjectionFS>(s.JournalFile());
  FaultPlan jp;
  jp.write_error_call = journal_changes + 1;
  jp.persistent = true;
  jf->SetPlan(jp);
  auto data = std::make_unique<FaultInjectionFS>(s.Data());
  if (in_place >= 0) {
    FaultPlan dp;
    dp.short_write_call = 1;
    dp.short_write_bytes = in_place;
    dp.persistent = true;
    data->SetPlan(dp);
  }
  BlockJournalT j(std::move(jf));
  EXPECT_TRUE(j.WriteInPlace(*data, pos, image));
}

TEST(BlockJournal, DoneRecordIsNeverWrittenBackOverALaterChange) {
  Spaces s;
  Fill(s, 0xaa);
  const Bytes image = Image(kBlock, 1);
  {
    std::unique_ptr<FS> data = s.Data();
    BlockJournalT j(s.JournalFile());
    ASSERT_FALSE(j.WriteInPlace(*data, kPlace, image));
    EXPECT_EQ(s.DataAt(kPlace, kBlock), image);
    // A row appended after the write: header last, no journal.
    ASSERT_FALSE(data->WriteAt(Bytes(20, 0x55), kPlace + kBlock - 20));
    ASSERT_FALSE(j.Close());
  }
  const Bytes later = s.DataAt(kPlace, kBlock);
  EXPECT_FALSE(s.Replay());
  EXPECT_EQ(s.DataAt(kPlace, kBlock), later);
}

TEST(BlockJournal, KillAfterTheRecordWritesTheBlockBack) {
  const int64_t image_bytes = kBlock + blockInfoSize;  // a block and its new successor's header
  struct Case {
    const char* what;
    int64_t in_place;  // bytes of the write in place that arrived; -1: all
  };
  const Case cases[] = {
      {"before the write in place", 0},          {"inside the block's header", 9},
      {"inside a row", blockInfoSize + 27},      {"at the successor's header", kBlock},
      {"before the record was marked done", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Spaces s;
    Fill(s, 0xaa);
    const Bytes image = Image(image_bytes, 3);
    KilledWrite(s, image, kPlace, 1, c.in_place);
    EXPECT_TRUE(s.Replay());
    EXPECT_EQ(s.DataAt(kPlace, image_bytes), image);
    EXPECT_EQ(s.DataAt(kPlace - kBlock, kBlock), Bytes(static_cast<size_t>(kBlock), 0xaa));
    // Written back once: the record is done after it.
    EXPECT_FALSE(s.Replay());
  }
}

TEST(BlockJournal, TornRecordIsPassedOver) {
  struct Case {
    const char* what;
    int64_t old_bytes, new_bytes;
    bool backwards;  // a copy into a mapping may run from the end
  };
  const Case cases[] = {
      {"over a record of the same length", kBlock, kBlock, false},
      {"over a shorter record", kBlock, kBlock + blockInfoSize, false},
      {"over a longer record", kBlock + blockInfoSize, kBlock, false},
      {"over a record of the same length, from its end", kBlock, kBlock, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Spaces s;
    Fill(s, 0xaa);
    // The record of an earlier write, done.
    {
      std::unique_ptr<FS> data = s.Data();
      BlockJournalT j(s.JournalFile());
      ASSERT_FALSE(j.WriteInPlace(*data, kBlock, Image(c.old_bytes, 9)));
      ASSERT_FALSE(j.Close());
    }
    const Bytes old = s.JournalBytes();
    const Bytes data_before = s.DataAt(0, 5 * kBlock);
    // The next record, whole, as a kill before the write in place leaves it.
    KilledWrite(s, Image(c.new_bytes, 5), kPlace, 1, 0);
    const Bytes whole = s.JournalBytes();
    const auto n = static_cast<size_t>(BlockJournalT::kHeadSize + c.new_bytes);
    ASSERT_EQ(whole.size(), std::max(old.size(), n));
    for (size_t cut = 0; cut < n; ++cut) {
      Bytes torn = old;
      if (torn.size() < n) torn.resize(n, 0);
      for (size_t i = 0; i < n; ++i) {
        if (c.backwards ? i >= n - cut : i < cut) torn[i] = whole[i];
      }
      s.SetJournal(torn);
      ASSERT_FALSE(s.Replay()) << "cut after " << cut << " bytes";
      ASSERT_EQ(s.DataAt(0, 5 * kBlock), data_before) << "cut after " << cut << " bytes";
    }
  }
}

TEST(BlockJournal, RecordThatCannotBeWrittenWritesNothingInPlace) {
  const int64_t record = BlockJournalT::kHeadSize + kBlock;
  struct Case {
    const char* what;
    FaultPlan plan;
    bool disk_full;
  };
  auto plan = [](int64_t full_after, int64_t error_call, int64_t short_bytes) {
    FaultPlan p;
    p.disk_full_after = full_after;
    p.write_error_call = error_call;
    p.short_write_call = short_bytes > 0 ? 1 : 0;
    p.short_write_bytes = short_bytes;
    return p;
  };
  const Case cases[] = {
      {"volume full inside the record", plan(40, 0, 0), true},
      {"volume full at the record", plan(0, 0, 0), true},
      {"device error", plan(-1, 1, 0), false},
      {"record whole, its write reported failed", plan(-1, 0, record), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Spaces s;
    Fill(s, 0xaa);
    const Bytes before = s.DataAt(0, 5 * kBlock);
    {
      auto jf = std::make_unique<FaultInjectionFS>(s.JournalFile());
      jf->SetPlan(c.plan);
      std::unique_ptr<FS> data = s.Data();
      BlockJournalT j(std::move(jf));
      cust_error::Error err = j.WriteInPlace(*data, kPlace, Image(kBlock, 1));
      ASSERT_TRUE(err);
      EXPECT_EQ(IsDiskFull(err), c.disk_full) << err.Text();
      EXPECT_EQ(s.DataAt(0, 5 * kBlock), before);
    }
    // Nothing of it comes back at the next open either.
    EXPECT_FALSE(s.Replay());
    EXPECT_EQ(s.DataAt(0, 5 * kBlock), before);
  }
}

// Writers of different blocks share the one record: each write in place
// keeps it to itself from the record to its done mark.
TEST(BlockJournal, WritersOfDifferentBlocksTakeTurns) {
  constexpr int kWriters = 4;
  constexpr int kWrites = 200;
  Spaces s;
  Fill(s, 0xaa);
  std::unique_ptr<FS> data = s.Data();
  BlockJournalT j(s.JournalFile());
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        const Bytes image = Image(kBlock, static_cast<uint8_t>(w * 50 + i));
        EXPECT_FALSE(j.WriteInPlace(*data, (w + 1) * kBlock, image));
      }
    });
  }
  for (std::thread& t : writers) t.join();
  ASSERT_FALSE(j.Close());
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(s.DataAt((w + 1) * kBlock, kBlock),
              Image(kBlock, static_cast<uint8_t>(w * 50 + kWrites - 1)));
  }
  EXPECT_FALSE(s.Replay());
}

}  // namespace
}  // namespace core
