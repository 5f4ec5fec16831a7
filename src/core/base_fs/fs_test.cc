/*
 * Checks that OpenFile and BasePath choose and join correctly, then runs one set of contract tests
 * against the three storage kinds. The fixture takes the kind as its parameter, and its Open goes
 * through OpenFile, so kind selection and Init are exercised in the contract tests too. Tests
 * write seeded patterns and compare what they read back, along with the length from Stat. An Error
 * tests true when it holds a failure, so EXPECT_FALSE around a call means that the call succeeded.
 */
#include "core/base_fs/fs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "core/base_fs/file_fs.h"
#include "core/base_fs/file_multipart_fs.h"
#include "core/base_fs/memory_fs.h"
#include "core/base_fs/test_dir_for_test.h"
#include "foundation/cust_error/errors.h"
#include "foundation/util/buff_reader.h"

namespace core {
namespace {

using cust_error::Is;

// No multiple of a 4096-byte page: block 1 starts at 4050, inside the first page, so transfers
// cross page edges.
constexpr int64_t kBlock = 4050;

// Byte i is seed + 7i modulo 256, so seed 1 gives 1, 8, 15. Two different seeds differ at every
// position, and a shorter pattern is a prefix of a longer one with the same seed.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

TEST(OpenFile, MakesTheKindNamedExactly) {
  testing::TestDir dir;
  struct Case {
    const char* kind;
    bool ok;
  };
  // "FS" and "mem" show that the match is case-sensitive and takes no prefix.
  for (const Case& c : {Case{"fs", true}, Case{"fs_mp", true}, Case{"mem_fs", true},
                        Case{"FS", false}, Case{"", false}, Case{"mem", false}}) {
    SCOPED_TRACE(c.kind);
    BaseInterface bi{kBlock, dir.path(), "b", c.kind, 10 * MB};
    auto fs = bi.OpenFile();
    ASSERT_EQ(fs.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(fs.error() == ErrInvalidFsType);
      EXPECT_EQ(fs.error().Text(), "invalid fs type");
      continue;
    }
    FS* raw = fs->get();
    const std::string_view kind = c.kind;
    // The three casts together prove that the object is of the named class and of neither other
    // one.
    EXPECT_EQ(dynamic_cast<FileFS*>(raw) != nullptr, kind == "fs");
    EXPECT_EQ(dynamic_cast<FileMultipartFS*>(raw) != nullptr, kind == "fs_mp");
    EXPECT_EQ(dynamic_cast<MemoryFS*>(raw) != nullptr, kind == "mem_fs");
    EXPECT_FALSE((*fs)->Close());
  }
}

TEST(OpenFile, ReturnsTheInitError) {
  BaseInterface bi{kBlock, "/nonexistent-folder-of-base-fs-test", "b", "fs", 10 * MB};
  auto fs = bi.OpenFile();
  ASSERT_FALSE(fs.ok());
  // The error has to name the full path, extension included, so that a failed open can be traced
  // to its file.
  EXPECT_NE(fs.error().Text().find("/nonexistent-folder-of-base-fs-test/b.db"), std::string::npos)
      << fs.error().Text();
}

TEST(BasePath, CleansTheFolderAndJoinsWithOneSeparator) {
  struct Case {
    const char* folder;
    const char* name;
    const char* want;
  };
  // The root must not give "//x", and an empty folder must give the bare name, not "/x".
  for (const Case& c : {Case{"/a/b", "x", "/a/b/x"}, Case{"/a/b/", "x", "/a/b/x"},
                        Case{"/a//b/./c/..", "x", "/a/b/x"}, Case{"/", "x", "/x"},
                        Case{"rel", "x", "rel/x"}, Case{"", "x", "x"}}) {
    EXPECT_EQ(BasePath(c.folder, c.name), c.want) << c.folder;
  }
}

// The contract every kind keeps; the kinds differ only in their end-of-data
// error and where the bytes live.
class FsContract : public ::testing::TestWithParam<const char*> {
 protected:
  // 64 MB leaves ample room: the largest space made here is 240 blocks of 4050, or 972,000 bytes,
  // so the memory kind's size limit is not met.
  BaseInterface Bi(const std::string& name = "b") const {
    return BaseInterface{kBlock, dir_.path(), name, GetParam(), 64 * MB};
  }
  // ASSERT macros need a void function, so a failed open is reported with EXPECT and returned as
  // null; callers must check the pointer before using it.
  std::unique_ptr<FS> Open(const std::string& name = "b") {
    auto fs = Bi(name).OpenFile();
    EXPECT_TRUE(fs.ok()) << fs.error().Text();
    return fs.ok() ? std::move(*fs) : nullptr;
  }
  bool IsEndOfData(const cust_error::Error& err) const {
    return std::string_view(GetParam()) == "mem_fs" ? Is(err, ErrOutOfMemory)
                                                    : Is(err, util::ErrEOF);
  }
  // Instances are locals of the test bodies, so they are destroyed before this folder is.
  testing::TestDir dir_;
};

TEST_P(FsContract, BlocksRoundTripAndTheEndIsTheLastByteWritten) {
  auto fs = Open();
  ASSERT_TRUE(fs);
  EXPECT_EQ(*fs->Stat(), 0);
  const auto info = Pattern(kBlock, 1);
  const auto b2 = Pattern(kBlock, 2);
  ASSERT_FALSE(fs->WriteAt(info, 0));
  ASSERT_FALSE(fs->WriteAt(b2, 2 * kBlock));  // leaves block 1 unwritten
  EXPECT_EQ(*fs->Stat(), 3 * kBlock);
  EXPECT_EQ(*fs->Seek(0, kSeekEnd), 3 * kBlock);

  std::vector<uint8_t> got(kBlock);
  ASSERT_FALSE(fs->ReadAt(got, 2 * kBlock));
  EXPECT_EQ(got, b2);
  ASSERT_FALSE(fs->ReadAt(got, kBlock));
  EXPECT_EQ(got, std::vector<uint8_t>(kBlock, 0)) << "a gap reads as zeros";

  // A write inside a block: bytes 8108 to 8115, which already hold data.
  std::vector<uint8_t> head(8);
  ASSERT_FALSE(fs->WriteAt(std::vector<uint8_t>(8, 0xab), 2 * kBlock + 8));
  ASSERT_FALSE(fs->ReadAt(head, 2 * kBlock + 8));
  EXPECT_EQ(head, std::vector<uint8_t>(8, 0xab));
}

TEST_P(FsContract, AReadPastTheEndFailsWithTheEndOfData) {
  auto fs = Open();
  ASSERT_TRUE(fs);
  std::vector<uint8_t> got(kBlock);
  EXPECT_TRUE(IsEndOfData(fs->ReadAt(got, 0))) << "empty data space";
  ASSERT_FALSE(fs->WriteAt(Pattern(100, 3), 0));
  // 77 is neither expected result, 0 or 100, so a call that leaves n unset is noticed.
  size_t n = 77;
  const cust_error::Error err = fs->ReadAt(got, 0, &n);
  EXPECT_TRUE(IsEndOfData(err)) << err.Text();
  // The file kinds say how much was there; memory reads are all or nothing.
  EXPECT_EQ(n, std::string_view(GetParam()) == "mem_fs" ? 0u : 100u);
  EXPECT_TRUE(Is(fs->ReadAt(got, -1), ErrInvalidArgument));
}

TEST_P(FsContract, TruncateSetsTheEndAndGrowingAgainReadsZeros) {
  auto fs = Open();
  ASSERT_TRUE(fs);
  ASSERT_FALSE(fs->WriteAt(Pattern(3 * kBlock, 4), 0));
  ASSERT_FALSE(fs->Truncate(kBlock + 10));
  EXPECT_EQ(*fs->Stat(), kBlock + 10);
  EXPECT_EQ(*fs->Seek(0, kSeekEnd), kBlock + 10);
  // One byte at 8100 lengthens the space again from 4060. The 4040 bytes between must read as
  // zeros, not as the pattern written there before the truncate.
  ASSERT_FALSE(fs->WriteAt(std::vector<uint8_t>{9}, 2 * kBlock));
  std::vector<uint8_t> got(kBlock - 10);
  ASSERT_FALSE(fs->ReadAt(got, kBlock + 10));
  EXPECT_EQ(got, std::vector<uint8_t>(kBlock - 10, 0));
  EXPECT_TRUE(Is(fs->Truncate(-1), ErrInvalidArgument));
}

TEST_P(FsContract, GrowLengthensWithZerosAndNeverShortens) {
  auto fs = Open();
  ASSERT_TRUE(fs);
  const auto data = Pattern(2 * kBlock, 6);
  ASSERT_FALSE(fs->WriteAt(data, 0));
  ASSERT_FALSE(fs->Grow(kBlock));
  EXPECT_EQ(*fs->Stat(), 2 * kBlock) << "a smaller length cut the data";
  ASSERT_FALSE(fs->Grow(4 * kBlock));
  EXPECT_EQ(*fs->Stat(), 4 * kBlock);
  std::vector<uint8_t> got(2 * kBlock);
  ASSERT_FALSE(fs->ReadAt(got, 0));
  EXPECT_EQ(got, data);
  ASSERT_FALSE(fs->ReadAt(got, 2 * kBlock));
  EXPECT_EQ(got, std::vector<uint8_t>(2 * kBlock, 0));
  // A write into grown space changes no length.
  ASSERT_FALSE(fs->WriteAt(Pattern(kBlock, 7), 3 * kBlock));
  EXPECT_EQ(*fs->Stat(), 4 * kBlock);
  EXPECT_TRUE(Is(fs->Grow(-1), ErrInvalidArgument));
}

TEST_P(FsContract, CutTornTailKeepsWholeBlocksOnly) {
  struct Case {
    int64_t size;
    int64_t want;
  };
  // Lengths on both sides of a block edge: 12151 loses 1 byte and 16199 loses 4049, both ending at
  // 12150, while 4049 is under one block and stays.
  for (const Case& c :
       {Case{3 * kBlock, 3 * kBlock}, Case{3 * kBlock + 1, 3 * kBlock},
        Case{4 * kBlock - 1, 3 * kBlock}, Case{kBlock - 1, kBlock - 1}, Case{0, 0}}) {
    SCOPED_TRACE(c.size);
    // Earlier spaces are not removed, so each case needs its own name to start empty.
    const std::string name = "t" + std::to_string(c.size);
    auto fs = Open(name);
    ASSERT_TRUE(fs);
    if (c.size > 0) {
      ASSERT_FALSE(fs->WriteAt(Pattern(static_cast<size_t>(c.size), 8), 0));
    }
    // Starting at -1 proves that cut is set to 0 even when nothing is cut.
    int64_t cut = -1;
    ASSERT_FALSE(CutTornTail(*fs, kBlock, name, &cut));
    EXPECT_EQ(*fs->Stat(), c.want);
    EXPECT_EQ(cut, c.size - c.want);
    if (c.want >= kBlock) {
      std::vector<uint8_t> got(static_cast<size_t>(c.want));
      ASSERT_FALSE(fs->ReadAt(got, 0));
      EXPECT_EQ(got, Pattern(static_cast<size_t>(c.want), 8)) << "a whole block changed";
    }
  }
}

TEST_P(FsContract, ReopeningFindsTheBytesAndClosedInstancesRefuseWork) {
  auto fs = Open();
  ASSERT_TRUE(fs);
  const auto data = Pattern(2 * kBlock, 5);
  ASSERT_FALSE(fs->WriteAt(data, 0));
  ASSERT_FALSE(fs->Sync());
  ASSERT_FALSE(fs->Close());
  std::vector<uint8_t> got(4);
  EXPECT_TRUE(Is(fs->ReadAt(got, 0), ErrFileClosed));
  EXPECT_TRUE(Is(fs->WriteAt(got, 0), ErrFileClosed));
  EXPECT_FALSE(fs->Stat().ok());

  // The bytes must outlive the instance that wrote them, for the memory kind as well.
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->Stat(), 2 * kBlock);
  std::vector<uint8_t> all(2 * kBlock);
  ASSERT_FALSE(again->ReadAt(all, 0));
  EXPECT_EQ(all, data);
  EXPECT_FALSE(again->Close());
}

TEST_P(FsContract, SeekOrigins) {
  auto fs = Open();
  ASSERT_TRUE(fs);
  ASSERT_FALSE(fs->WriteAt(Pattern(kBlock, 6), 0));
  EXPECT_EQ(*fs->Seek(100, kSeekStart), 100);
  // The end is 4050, so this lands on 4000.
  EXPECT_EQ(*fs->Seek(-50, kSeekEnd), kBlock - 50);
  EXPECT_FALSE(fs->Seek(0, 7).ok());
  EXPECT_FALSE(fs->Seek(-1, kSeekStart).ok());
}

TEST_P(FsContract, RefusesNamesThatLeaveTheFolder) {
  for (const char* name : {"", ".", "..", "a/b", "../x"}) {
    SCOPED_TRACE(name);
    // OpenFile checks no name itself, so the refusal has to come from the Init of each kind.
    auto fs = Bi(name).OpenFile();
    ASSERT_FALSE(fs.ok());
    EXPECT_TRUE(Is(fs.error(), cust_error::BaseIncorrectName));
  }
}

TEST_P(FsContract, RemoveDeletesTheDataSpace) {
  auto fs = Open();
  ASSERT_TRUE(fs);
  ASSERT_FALSE(fs->WriteAt(Pattern(kBlock, 7), 0));
  ASSERT_FALSE(fs->Remove());
  // Opening the same name again must give an empty space, not the old block.
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->Stat(), 0);
  EXPECT_FALSE(again->Close());
}

TEST_P(FsContract, ConcurrentTransfersOfDistinctBlocksKeepTheirBytes) {
  auto fs = Open();
  ASSERT_TRUE(fs);
  constexpr int kThreads = 4, kBlocks = 40;
  std::vector<std::thread> threads;
  // Each thread counts in its own int, so no lock is needed; the elements of a vector<bool> could
  // share a byte and race.
  std::vector<int> bad(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The second round writes over bytes the data space already holds.
      for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kBlocks; ++i) {
          // Blocks are interleaved: thread 1 at i = 2 takes block 9, so neighbours belong to
          // different threads and the space grows under all of them at once.
          const int64_t pos = (i * kThreads + t) * kBlock;
          // The second round shifts the seed by 101, so bytes left from the first would show. The
          // largest seed is 93 + 39 + 101 = 233, which fits a byte.
          const auto data = Pattern(kBlock, static_cast<uint8_t>(t * 31 + i + round * 101));
          std::vector<uint8_t> got(kBlock);
          if (fs->WriteAt(data, pos) || fs->ReadAt(got, pos) || got != data) ++bad[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(kThreads, 0));
  EXPECT_EQ(*fs->Stat(), kThreads * kBlocks * kBlock);
}

// Writers that each grow the space to the end of the place they took, as
// runs of blocks are placed, and write it: a grow that read the length
// before another thread's grow and write must never set it back over them.
TEST_P(FsContract, GrowsBesideWritesNeverCutTheirBytes) {
  auto fs = Open();
  ASSERT_TRUE(fs);
  constexpr int kThreads = 4, kPlaces = 60;
  std::atomic<int64_t> next{0};
  std::vector<std::thread> threads;
  std::vector<int> bad(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPlaces; ++i) {
        // The counter hands out each place from 0 to 239 once, so no two threads write the same
        // block.
        const int64_t place = next.fetch_add(1);
        const int64_t pos = place * kBlock;
        if (fs->Grow(pos + kBlock) ||
            fs->WriteAt(Pattern(kBlock, static_cast<uint8_t>(place)), pos))
          ++bad[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(kThreads, 0));
  ASSERT_EQ(*fs->Stat(), kThreads * kPlaces * kBlock);
  std::vector<uint8_t> got(kBlock);
  // Length alone is not enough: a block cut off and then covered by a later grow would read as
  // zeros. Places stay below 256, so each block has its own seed and a misplaced one shows as
  // well.
  for (int64_t place = 0; place < kThreads * kPlaces; ++place) {
    ASSERT_FALSE(fs->ReadAt(got, place * kBlock)) << place;
    EXPECT_EQ(got, Pattern(kBlock, static_cast<uint8_t>(place))) << place;
  }
}

// The kind becomes the suffix of the test name, which may hold only letters, digits and
// underscores; a new kind must keep to that.
INSTANTIATE_TEST_SUITE_P(Kinds, FsContract, ::testing::Values("fs", "fs_mp", "mem_fs"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace core
