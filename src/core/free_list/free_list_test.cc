/*
 * Drives DeleteBlockT against real files in a test directory and compares the ".dmi" bytes with
 * hex images after single steps, so the on-disk layout is pinned as well as the hand-out order.
 * Most cases open a list on the fixture's stem, put and get blocks, then open a second list on the
 * same stem to see what a restart would find. Failures come in through the IndexFileIo hooks: a
 * write, a truncate or the step before the rename. Errors convert to true when set, so
 * ASSERT_FALSE around a call means that it succeeded.
 */
#include "core/free_list/free_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "brisklet/test_hex.h"
#include "core/base_fs/test_dir_for_test.h"
#include "foundation/cust_error/errors.h"

namespace core {
namespace {

using brisklet::testing::Unhex;

// In the hex images below these read 0fd2, 1fa4 and 2f76, the low bytes of the big-endian 8-byte
// offset.
constexpr int64_t A = 4050, B = 8100, C = 12150;
const std::string kHeader = "0000000000000003";

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Truncating matters where one path serves several cases: no bytes of a longer earlier image stay
// behind the new one.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Fails every write while set, as a device that went away would.
bool g_fail_writes = false;
// Keeps the pwrite contract, -1 with errno set, so the list takes its ordinary error path; with
// the flag clear the write reaches the file.
ssize_t FailingPwrite(int fd, const void* buf, size_t n, off_t pos) {
  if (g_fail_writes) {
    errno = EIO;
    return -1;
  }
  return ::pwrite(fd, buf, n, pos);
}

class FreeListTest : public ::testing::Test {
 protected:
  // The flag is global and outlives the fixture, so a test that stops at a failed ASSERT would
  // otherwise leave writes failing for the next one.
  void TearDown() override { g_fail_writes = false; }
  std::string Stem() const { return dir_.File("base"); }
  std::string Path() const { return Stem() + ".dmi"; }
  core::testing::TestDir dir_;
};

TEST(DelItemTest, EncodesThirteenBytesAndDecodesBack) {
  delItemT item{0, C, true};
  EXPECT_EQ(item.encode(), Unhex("00000009 0000000000002f76 01"));
  delItemT back;
  // decode gets the body alone, 8 offset bytes and the flag, without the 4-byte length that encode
  // puts in front.
  ASSERT_FALSE(back.decode(Unhex("0000000000002f76 01")));
  EXPECT_EQ(back.blockOffset, C);
  EXPECT_TRUE(back.deleted);
  EXPECT_TRUE(cust_error::Is(back.decode(Unhex("0000000000002f76")), ErrDecodeDeleteItem));
}

// Put a, put b, take a, put c: c reuses a's place; a clean close compacts.
TEST_F(FreeListTest, TakenPlaceIsReusedAndCloseCompacts) {
  DeleteBlockT dl;
  ASSERT_FALSE(dl.Open(Stem()));
  EXPECT_EQ(ReadBytes(Path()), Unhex(kHeader));
  ASSERT_FALSE(dl.Put(A));
  ASSERT_FALSE(dl.Put(B));
  cust_error::Result<int64_t> got = dl.Get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, A);
  // Taking A only turns its flag from 00 to 01. The file keeps both items, 8 + 2 * 13 = 34 bytes.
  EXPECT_EQ(ReadBytes(Path()), Unhex("0000000000000003"
                                     "00000009 0000000000000fd2 01"
                                     "00000009 0000000000001fa4 00"));
  ASSERT_FALSE(dl.Put(C));
  // C overwrites the taken item at position 8, so the file is still 34 bytes long.
  EXPECT_EQ(ReadBytes(Path()), Unhex("0000000000000003"
                                     "00000009 0000000000002f76 00"
                                     "00000009 0000000000001fa4 00"));
  // Hand-out order follows the puts, not the positions: C lies first in the file but comes out
  // after B.
  EXPECT_EQ(dl.LiveForTest(), (std::vector<int64_t>{B, C}));

  ASSERT_FALSE(dl.Close());
  // The rewrite goes in hand-out order, B before C, which is how the order survives the reopening
  // below.
  EXPECT_EQ(ReadBytes(Path()), Unhex("0000000000000003"
                                     "00000009 0000000000001fa4 00"
                                     "00000009 0000000000002f76 00"));
  EXPECT_FALSE(std::filesystem::exists(TempFileName(Path())));

  DeleteBlockT again;
  ASSERT_FALSE(again.Open(Stem()));
  EXPECT_EQ(again.LiveForTest(), (std::vector<int64_t>{B, C}));
}

// A base at its maximum size frees and takes one block for every new one:
// the cut is made in place, never through a rewrite of the file.
TEST_F(FreeListTest, TakingTheLastBlockCutsTheFileToItsHeader) {
  int rewrites = 0;
  IndexFileIo io;
  io.before_rename = [&rewrites] {
    ++rewrites;
    return cust_error::Error{};
  };
  DeleteBlockT dl(io);
  ASSERT_FALSE(dl.Open(Stem()));
  // Each round empties the list and so cuts the file to 8 bytes; the next put has to start again
  // at position 8.
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(dl.Put(C));
    ASSERT_EQ(*dl.Get(), C);
  }
  ASSERT_FALSE(dl.Put(A));
  EXPECT_TRUE(dl.Check());
  ASSERT_EQ(*dl.Get(), A);
  EXPECT_FALSE(dl.Check());
  EXPECT_EQ(ReadBytes(Path()), Unhex(kHeader));
  EXPECT_TRUE(cust_error::Is(dl.Get().error(), ErrFreeListEmpty));
  EXPECT_EQ(dl.Get().error().Text(), "empty");

  ASSERT_FALSE(dl.Put(B));
  EXPECT_EQ(ReadBytes(Path()), Unhex("0000000000000003 00000009 0000000000001fa4 00"));
  // Has to be checked before Close, whose compaction runs the same hook.
  EXPECT_EQ(rewrites, 0);
  ASSERT_FALSE(dl.Sync());
  ASSERT_FALSE(dl.Close());
  DeleteBlockT again;
  ASSERT_FALSE(again.Open(Stem()));
  EXPECT_EQ(again.LiveForTest(), (std::vector<int64_t>{B}));
}

TEST_F(FreeListTest, RefusesBlocksThatWouldBeHandedOutTwiceOrNowhere) {
  DeleteBlockT dl;
  ASSERT_FALSE(dl.Open(Stem()));
  ASSERT_FALSE(dl.Put(A));
  const std::vector<uint8_t> before = ReadBytes(Path());
  EXPECT_TRUE(cust_error::Is(dl.Put(A), ErrBlockAlreadyFree));
  EXPECT_TRUE(cust_error::Is(dl.Put(0), cust_error::CoreInvalidDataPointer));
  EXPECT_TRUE(cust_error::Is(dl.Put(-1), cust_error::CoreInvalidDataPointer));
  EXPECT_EQ(ReadBytes(Path()), before);
  EXPECT_EQ(dl.LiveForTest(), (std::vector<int64_t>{A}));
  // Once taken, the same block may be freed again.
  ASSERT_EQ(*dl.Get(), A);
  EXPECT_FALSE(dl.Put(A));
  // A run with one bad block lists none of it.
  const std::vector<uint8_t> listed = ReadBytes(Path());
  // The bad block comes last in each run: A is listed already, B repeats within the run, 0 is no
  // valid offset. The file stays unchanged only if the whole run is checked before the first
  // write.
  for (std::vector<int64_t> run : {std::vector<int64_t>{B, A}, {B, C, B}, {B, 0}}) {
    SCOPED_TRACE(run.size());
    EXPECT_TRUE(dl.Put(run));
    EXPECT_EQ(ReadBytes(Path()), listed);
    EXPECT_EQ(dl.LiveForTest(), (std::vector<int64_t>{A}));
  }
}

// A run of blocks takes the positions single puts would take, taken items'
// first, and writes the items that lie side by side at once.
TEST_F(FreeListTest, RunIsListedAsSinglePutsWouldList) {
  DeleteBlockT dl;
  ASSERT_FALSE(dl.Open(Stem()));
  ASSERT_FALSE(dl.Put(A));
  ASSERT_FALSE(dl.Put(B));
  ASSERT_FALSE(dl.Put(C));
  ASSERT_EQ(*dl.Get(), A);
  ASSERT_EQ(*dl.Get(), B);
  const std::vector<int64_t> run{4 * A, 5 * A, 6 * A};
  ASSERT_FALSE(dl.Put(run));
  // The run fills the taken positions 8 and 21, skips C at 34 and puts its third block at the end,
  // 47. One write can cover the first two items, but not the third.
  EXPECT_EQ(ReadBytes(Path()), Unhex("0000000000000003"
                                     "00000009 0000000000003f48 00"
                                     "00000009 0000000000004f1a 00"
                                     "00000009 0000000000002f76 00"
                                     "00000009 0000000000005eec 00"));
  EXPECT_EQ(dl.LiveForTest(), (std::vector<int64_t>{C, 4 * A, 5 * A, 6 * A}));
  ASSERT_FALSE(dl.Sync());
  // The first list is still open and has not compacted, so this reads the items just as the puts
  // left them.
  DeleteBlockT again;
  ASSERT_FALSE(again.Open(Stem()));
  // In the file's order, which reuse changes; the same blocks.
  EXPECT_THAT(again.LiveForTest(), ::testing::UnorderedElementsAre(C, 4 * A, 5 * A, 6 * A));
}

TEST_F(FreeListTest, OpenReadsDamagedAndOldFiles) {
  const std::string live_a = "00000009 0000000000000fd2 00";
  const std::string live_b = "00000009 0000000000001fa4 00";
  const std::string taken_c = "00000009 0000000000002f76 01";
  struct Case {
    const char* name;
    std::string bytes;
    const cust_error::ErrorEntry* want;  // nullptr: opens
    std::vector<int64_t> live;
    std::string after;  // file after open, when it opens
  };
  const Case cases[] = {
      {"empty file gets its header", "", nullptr, {}, kHeader},
      {"header only", kHeader, nullptr, {}, kHeader},
      {"old version read the same way",
       "0000000000000002" + live_a,
       nullptr,
       {A},
       "0000000000000002" + live_a},
      {"taken items skipped", kHeader + taken_c + live_b, nullptr, {B}, kHeader + taken_c + live_b},
      {"torn length cut off", kHeader + live_a + "0000", nullptr, {A}, kHeader + live_a},
      {"torn body cut off", kHeader + live_a + "00000009 00000000", nullptr, {A}, kHeader + live_a},
      {"huge length cut off", kHeader + live_a + "ffffffff 00", nullptr, {A}, kHeader + live_a},
      {"a zero block is dropped and marked taken",
       kHeader + "00000009 0000000000000000 00" + live_b,
       nullptr,
       {B},
       kHeader + "00000009 0000000000000000 01" + live_b},
      {"same block listed twice",
       kHeader + live_a + live_b + live_a,
       &ErrBrokenDeleteItems,
       {},
       ""},
      {"body shorter than nine bytes",
       kHeader + "00000008 0000000000000fd2",
       &ErrDecodeDeleteItem,
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the torn body the image is 8 + 13 whole bytes and 8 stray ones; Open must cut it from 29
    // back to 21.
    WriteBytes(Path(), Unhex(c.bytes));
    DeleteBlockT dl;
    cust_error::Error err = dl.Open(Stem());
    if (c.want != nullptr) {
      EXPECT_TRUE(cust_error::Is(err, *c.want)) << err.Text();
      EXPECT_THAT(err.Text(), ::testing::AnyOf("broken delete items hash", "decode dIndex error"));
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(dl.LiveForTest(), c.live);
    // Read while the list is open, so taken items still show; only a close would compact them
    // away.
    EXPECT_EQ(ReadBytes(Path()), Unhex(c.after));
  }
}

// After a torn tail is cut, a new item lands on a whole boundary and the
// file opens again with every item.
TEST_F(FreeListTest, ItemAfterTornTailReadsBack) {
  // Five stray bytes follow the whole item that ends at 21. Were B written behind them, the next
  // open would take the stray length 9 and read B's first bytes as its body.
  WriteBytes(Path(), Unhex("0000000000000003 00000009 0000000000000fd2 00 00000009 00"));
  {
    DeleteBlockT dl;
    ASSERT_FALSE(dl.Open(Stem()));
    ASSERT_FALSE(dl.Put(B));
  }
  DeleteBlockT dl;
  ASSERT_FALSE(dl.Open(Stem()));
  EXPECT_EQ(dl.LiveForTest(), (std::vector<int64_t>{A, B}));
}

TEST_F(FreeListTest, FailedCompactionLeavesTheOldFile) {
  IndexFileIo io;
  io.before_rename = [] { return cust_error::Error::Plain("crash before rename"); };
  DeleteBlockT dl(io);
  ASSERT_FALSE(dl.Open(Stem()));
  ASSERT_FALSE(dl.Put(A));
  ASSERT_FALSE(dl.Put(B));
  ASSERT_EQ(*dl.Get(), A);
  const std::vector<uint8_t> before = ReadBytes(Path());
  EXPECT_TRUE(dl.Close());
  // A is still in the old file but marked taken, so the reopening below lists B alone.
  EXPECT_EQ(ReadBytes(Path()), before);
  EXPECT_FALSE(std::filesystem::exists(TempFileName(Path())));

  DeleteBlockT again;
  ASSERT_FALSE(again.Open(Stem()));
  EXPECT_EQ(again.LiveForTest(), (std::vector<int64_t>{B}));
}

int FailingTruncate(int, off_t) {
  errno = EIO;
  return -1;
}

// When the cut to the header fails, the block is still marked taken in the
// old file, so it is not free again at the next open.
TEST_F(FreeListTest, FailedCutStillRecordsTheTaking) {
  IndexFileIo io;
  // Get still succeeds here: the mark is what records the taking, and the cut only shortens the
  // file.
  io.ftruncate = FailingTruncate;
  {
    DeleteBlockT dl(io);
    ASSERT_FALSE(dl.Open(Stem()));
    ASSERT_FALSE(dl.Put(A));
    cust_error::Result<int64_t> got = dl.Get();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, A);
  }
  DeleteBlockT dl;
  ASSERT_FALSE(dl.Open(Stem()));
  EXPECT_FALSE(dl.Check());
}

TEST_F(FreeListTest, FailedMarkKeepsTheBlockListed) {
  IndexFileIo io;
  io.pwrite = FailingPwrite;
  DeleteBlockT dl(io);
  ASSERT_FALSE(dl.Open(Stem()));
  ASSERT_FALSE(dl.Put(A));
  ASSERT_FALSE(dl.Put(B));
  g_fail_writes = true;
  // The failed Get must leave A at the front and the failed Put must not list C; once writes work
  // again, A is the next block out.
  EXPECT_FALSE(dl.Get().ok());
  EXPECT_TRUE(dl.Put(C));
  g_fail_writes = false;
  EXPECT_EQ(dl.LiveForTest(), (std::vector<int64_t>{A, B}));
  EXPECT_EQ(*dl.Get(), A);
}

// Blocks freed and taken from several threads come out exactly once each.
TEST_F(FreeListTest, ConcurrentPutAndGetHandEachBlockOutOnce) {
  DeleteBlockT dl;
  ASSERT_FALSE(dl.Open(Stem()));
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Gives 200 distinct offsets, from A to 200 * A; the + 1 keeps the first from being 0,
        // which Put refuses.
        EXPECT_FALSE(dl.Put((t * kEach + i + 1) * A));
        // A thread takes one block after every two puts, so the list cannot be empty at a Get, and
        // 100 of the 200 blocks stay listed.
        if (i % 2 == 1) {
          cust_error::Result<int64_t> r = dl.Get();
          // Each thread appends only to its own vector, and the outer one was sized beforehand, so
          // no lock is needed.
          if (r.ok()) got[t].push_back(*r);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  const std::vector<int64_t> live = dl.LiveForTest();
  std::multiset<int64_t> all(live.begin(), live.end());
  for (const auto& g : got) all.insert(g.begin(), g.end());
  // The multiset keeps duplicates: a total of 200 shows the count is right, and the set of equal
  // size below shows that no block came out twice.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(std::set<int64_t>(all.begin(), all.end()).size(), all.size());

  ASSERT_FALSE(dl.Close());
  DeleteBlockT again;
  ASSERT_FALSE(again.Open(Stem()));
  EXPECT_EQ(again.LiveForTest(), live);
}

}  // namespace
}  // namespace core
