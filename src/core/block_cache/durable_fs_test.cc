// The data space with its two journals, crashed the way a power loss does
// (each unsynced page of each file kept or lost) and the way a kill does
// (everything written kept): what the next open reads is the last durable
// point plus a prefix of the writes held since, never a block of some new
// and some old pages below the durable end.
#include "core/block_cache/durable_fs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base_fs/crash_fs.h"
#include "core/base_fs/fault_injection_fs.h"
#include "core/block_cache/block_journal.h"
#include "core/types/block_layout.h"

namespace core {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int64_t kBlock = BlockSize(200);  // 4,050 bytes: most blocks cross a page

Bytes Fill(int64_t n, uint8_t v) { return Bytes(static_cast<size_t>(n), v); }

// One base of the memory kind; each Open is a new process on it.
class Base {
 public:
  Base() {
    static std::atomic<int> serial{0};
    data_ =
        BaseInterface(kBlock, "/durable_test", "b" + std::to_string(serial++), "mem_fs", 64 * MB);
  }
  ~Base() {
    for (const BaseInterface& bi :
         {data_, JournalInterface(data_), SecondJournalInterface(data_)}) {
      if (auto fs = bi.OpenFile(); fs.ok()) (*fs)->Remove();
    }
  }

  struct Opened {
    std::unique_ptr<DurableFS> fs;
    CrashFS* crash[3] = {nullptr, nullptr, nullptr};  // data, journals
    FaultInjectionFS* faults = nullptr;               // under the data's crash
    DurableFS::Recovery recovery;
  };

  Opened Open() {
    Opened o;
    std::unique_ptr<FS> files[3];
    const BaseInterface bis[3] = {data_, JournalInterface(data_), SecondJournalInterface(data_)};
    for (int i = 0; i < 3; ++i) {
      auto f = bis[i].OpenFile();
      EXPECT_TRUE(f.ok());
      std::unique_ptr<FS> base = std::move(*f);
      if (i == 0) {
        auto faults = std::make_unique<FaultInjectionFS>(std::move(base));
        o.faults = faults.get();
        base = std::move(faults);
      }
      auto c = std::make_unique<CrashFS>(std::move(base));
      o.crash[i] = c.get();
      files[i] = std::move(c);
    }
    o.fs = std::make_unique<DurableFS>(std::move(files[0]), std::move(files[1]),
                                       std::move(files[2]), kBlock, "b");
    EXPECT_FALSE(o.fs->Recover(&o.recovery));
    return o;
  }

  // The blocks 0..n-1 as a new process reads them, tentative writes settled.
  Bytes Blocks(int64_t n, bool keep = true) {
    Opened o = Open();
    EXPECT_FALSE(o.fs->Settle(keep));
    Bytes out(static_cast<size_t>(n * kBlock));
    EXPECT_FALSE(o.fs->ReadAt(out, 0));
    EXPECT_FALSE(o.fs->Close());
    return out;
  }

 private:
  BaseInterface data_;
};

void Put(Bytes* image, int64_t pos, const Bytes& b) {
  if (image->size() < pos + b.size()) image->resize(pos + b.size(), 0);
  std::copy(b.begin(), b.end(), image->begin() + pos);
}

// Blocks 0 to 4, each of its own byte, made durable; `image` gets them.
void DurableBlocks(DurableFS& fs, Bytes* image) {
  for (int64_t b = 0; b < 5; ++b) {
    ASSERT_FALSE(fs.WriteAt(Fill(kBlock, static_cast<uint8_t>('0' + b)), b * kBlock));
    Put(image, b * kBlock, Fill(kBlock, static_cast<uint8_t>('0' + b)));
  }
  ASSERT_FALSE(fs.MakeDurable());
}

struct W {
  int64_t pos;
  Bytes bytes;
};

// Writes over blocks 1 to 4 after a durable point: whole blocks, a header,
// a word of a link, one that runs from block 3 into 4; and new blocks after.
std::vector<W> HeldWrites() {
  return {{1 * kBlock, Fill(kBlock, 'b')},
          {3 * kBlock, Fill(blockInfoSize, 'c')},
          {2 * kBlock + 8, Fill(8, 'd')},
          {4 * kBlock - 100, Fill(200, 'e')},
          {2 * kBlock, Fill(kBlock, 'f')}};
}

TEST(DurableFS, PowerLossLeavesTheDurablePointAndAPrefixOfTheHeldWrites) {
  const CrashPages modes[] = {CrashPages::kNone, CrashPages::kAll, CrashPages::kRandom,
                              CrashPages::kHalf, CrashPages::kOldestFirst};
  const std::vector<W> held = HeldWrites();
  int64_t kept_some = 0, kept_none = 0;
  for (CrashPages mode : modes) {
    for (uint64_t seed = 0; seed < 10; ++seed) {
      SCOPED_TRACE(std::string(CrashPagesName(mode)) + ", seed " + std::to_string(seed));
      Base base;
      Bytes durable;
      {
        Base::Opened o = base.Open();
        ASSERT_NO_FATAL_FAILURE(DurableBlocks(*o.fs, &durable));
        EXPECT_EQ(o.fs->DurableEnd(), 5 * kBlock);
        Bytes now = durable;
        for (const W& w : held) {
          ASSERT_FALSE(o.fs->WriteAt(w.bytes, w.pos));
          Put(&now, w.pos, w.bytes);
        }
        // New blocks past the durable end go through at once.
        ASSERT_FALSE(o.fs->WriteAt(Fill(2 * kBlock, 'n'), 5 * kBlock));
        Bytes read(durable.size());
        ASSERT_FALSE(o.fs->ReadAt(read, 0));
        EXPECT_EQ(read, Bytes(now.begin(), now.begin() + durable.size()))
            << "reads see the held writes";
        for (int i = 0; i < 3; ++i) {
          ASSERT_FALSE(o.crash[i]->Crash({.pages = mode, .seed = seed * 3 + i}));
        }
      }
      Base::Opened o = base.Open();
      EXPECT_EQ(o.recovery.durable_end, 5 * kBlock);
      EXPECT_EQ(o.recovery.written_back, 0);
      const int64_t k = o.recovery.tentative;
      ASSERT_LE(k, static_cast<int64_t>(held.size()));
      if (mode == CrashPages::kAll) {
        EXPECT_EQ(k, static_cast<int64_t>(held.size()));
      }
      if (mode == CrashPages::kNone) {
        EXPECT_EQ(k, 0);
      }
      EXPECT_EQ(o.fs->Tentative(), k > 0);
      ASSERT_FALSE(o.fs->Close());
      (k > 0 ? kept_some : kept_none) += 1;
      // Kept: the first k held writes, in order, over the durable blocks.
      Bytes want = durable;
      for (int64_t i = 0; i < k; ++i) Put(&want, held[i].pos, held[i].bytes);
      want.resize(durable.size());
      EXPECT_EQ(base.Blocks(5, /*keep=*/true), want);
    }
  }
  EXPECT_GT(kept_some, 0);
  EXPECT_GT(kept_none, 0);
}

TEST(DurableFS, DroppedTentativeWritesLeaveTheDurablePoint) {
  Base base;
  Bytes durable;
  {
    Base::Opened o = base.Open();
    ASSERT_NO_FATAL_FAILURE(DurableBlocks(*o.fs, &durable));
    for (const W& w : HeldWrites()) ASSERT_FALSE(o.fs->WriteAt(w.bytes, w.pos));
    // A kill: every page stays.
    for (CrashFS* c : o.crash) ASSERT_FALSE(c->Crash({.pages = CrashPages::kAll}));
  }
  EXPECT_EQ(base.Blocks(5, /*keep=*/false), durable);
  // Dropped for good: a later open finds nothing to hold.
  Base::Opened o = base.Open();
  EXPECT_EQ(o.recovery.tentative, 0);
  EXPECT_FALSE(o.fs->Close());
}

// A durable point cut short after its journal was sealed: the records are
// written in place at the next open, whatever of the data space was lost.
TEST(DurableFS, SealedJournalIsWrittenBackAfterAPowerLoss) {
  Base base;
  Bytes want;
  {
    Base::Opened o = base.Open();
    ASSERT_NO_FATAL_FAILURE(DurableBlocks(*o.fs, &want));
    for (const W& w : HeldWrites()) {
      ASSERT_FALSE(o.fs->WriteAt(w.bytes, w.pos));
      Put(&want, w.pos, w.bytes);
    }
    // The point syncs the data, seals and syncs the journal, then fails to
    // write the images in place.
    o.faults->SetPlan({.write_error_call = 1, .persistent = true});
    EXPECT_TRUE(o.fs->MakeDurable());
    for (CrashFS* c : o.crash) ASSERT_FALSE(c->Crash({.pages = CrashPages::kNone}));
  }
  Base::Opened o = base.Open();
  EXPECT_EQ(o.recovery.written_back, static_cast<int64_t>(HeldWrites().size()));
  EXPECT_FALSE(o.fs->Tentative());
  ASSERT_FALSE(o.fs->Close());
  want.resize(static_cast<size_t>(5 * kBlock));
  EXPECT_EQ(base.Blocks(5), want);
}

// Held writes go on while a durable point runs; each point makes what came
// before it durable, and a power loss with nothing unsynced kept loses only
// what came after the last one.
TEST(DurableFS, EachPointMakesTheWritesBeforeItDurable) {
  Base base;
  Bytes want;
  {
    Base::Opened o = base.Open();
    ASSERT_FALSE(o.fs->WriteAt(Fill(4 * kBlock, '0'), 0));
    Put(&want, 0, Fill(4 * kBlock, '0'));
    for (int round = 0; round < 6; ++round) {
      for (int64_t b = 0; b < 4; ++b) {
        const Bytes v = Fill(kBlock / 2, static_cast<uint8_t>('a' + round + b));
        const int64_t pos = b * kBlock + (round % 2) * 1000;
        ASSERT_FALSE(o.fs->WriteAt(v, pos));
        Put(&want, pos, v);
      }
      // Commits (as a create does) and durable points take turns.
      ASSERT_FALSE(round % 2 == 0 ? o.fs->Commit() : o.fs->MakeDurable());
    }
    ASSERT_FALSE(o.fs->MakeDurable());
    EXPECT_FALSE(o.fs->Changed());
    ASSERT_FALSE(o.fs->WriteAt(Fill(100, 'z'), 10));  // lost
    for (CrashFS* c : o.crash) ASSERT_FALSE(c->Crash({.pages = CrashPages::kNone}));
  }
  want.resize(static_cast<size_t>(4 * kBlock), 0);
  EXPECT_EQ(base.Blocks(4), want);
}

}  // namespace
}  // namespace core
