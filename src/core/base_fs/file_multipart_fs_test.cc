#include "core/base_fs/file_multipart_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/base_fs/test_dir_for_test.h"
#include "foundation/util/buff_reader.h"

namespace core {
namespace {

using cust_error::Is;

int64_t BlockSize(int64_t rows) { return rows * 20 + 50; }

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
  return v;
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bool Exists(const std::string& path) { return FileSize(path) >= 0; }

void Touch(const std::string& path, int64_t size = 0) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// The first block that starts at or after the given part's first byte.
int64_t FirstBlockOf(const FileMultipartFS& fs, int part, int64_t block = BlockSize(12)) {
  return (part * fs.ChunkSize() + block - 1) / block * block;
}

class MultipartTest : public ::testing::Test {
 protected:
  std::unique_ptr<FileMultipartFS> Open(int64_t block_size, const std::string& name = "b") {
    auto fs = std::make_unique<FileMultipartFS>();
    const cust_error::Error err =
        fs->Init(BaseInterface{block_size, dir_.path(), name, "fs_mp", 500 * GB});
    EXPECT_FALSE(err) << err.Text();
    return fs;
  }
  std::string Part(int n, const std::string& name = "b") const {
    return dir_.File(name + ".p" + std::to_string(n));
  }
  testing::TestDir dir_;
};

TEST(ChunkSize, IsOneGibPlusTheRemainderOrTwoBlocks) {
  struct Case {
    int64_t block;
    int64_t want;
  };
  for (const Case& c : {
           Case{BlockSize(200), GB + 1774},  // the default base
           Case{BlockSize(12), GB + 4},
           Case{BlockSize(1), GB + 64},
           Case{1024, GB},  // divides 2^30
           Case{GB, GB},    // not above 2^30
           Case{GB + 1, 2 * GB + 2},
       }) {
    EXPECT_EQ(FileMultipartFS::ChunkSizeFor(c.block), c.want) << c.block;
  }
}

// A block that begins just before a part's end lies whole in that part; every
// access inside it (header fields, rows) must go there too.
TEST_F(MultipartTest, AccessesInsideABlockFollowTheBlockAcrossThePartEnd) {
  struct Case {
    int64_t rows;
    int64_t last_block;     // last block that begins in part 0
    int64_t next_in_part1;  // in-file position of the block after it
  };
  for (const Case& c : {Case{12, 1073741820, 282}, Case{200, GB - 1774, 502}}) {
    SCOPED_TRACE(c.rows);
    const int64_t block = BlockSize(c.rows);
    auto fs = Open(block);
    const int64_t s = c.last_block;
    ASSERT_EQ(s % block, 0);
    ASSERT_LT(s, fs->ChunkSize());

    ASSERT_FALSE(fs->WriteAt(std::vector<uint8_t>(block, 0), s));
    const auto next_link = Pattern(8, 1), row = Pattern(20, 2), max = Pattern(8, 3);
    ASSERT_FALSE(fs->WriteAt(next_link, s + 8));  // header patch
    ASSERT_FALSE(fs->WriteAt(max, s + 24));       // header patch
    ASSERT_FALSE(fs->WriteAt(row, s + 50));       // first row
    EXPECT_FALSE(Exists(Part(1))) << "a patch leaked into the next part";
    EXPECT_EQ(FileSize(Part(0)), s + block) << "the part runs one block past its size";

    std::vector<uint8_t> got(20);
    ASSERT_FALSE(fs->ReadAt(got, s + 50));
    EXPECT_EQ(got, row) << "the row reads back from the block's own part";
    std::vector<uint8_t> whole(block);
    ASSERT_FALSE(fs->ReadAt(whole, s));
    EXPECT_TRUE(std::equal(next_link.begin(), next_link.end(), whole.begin() + 8));
    EXPECT_TRUE(std::equal(max.begin(), max.end(), whole.begin() + 24));

    // The next block is the first of part 1; a read over both blocks is split.
    const auto b2 = Pattern(block, 4);
    ASSERT_FALSE(fs->WriteAt(b2, s + block));
    EXPECT_EQ(FileSize(Part(1)), c.next_in_part1 + block);
    EXPECT_EQ(fs->ChunkCount(), 1);
    std::vector<uint8_t> both(2 * block);
    ASSERT_FALSE(fs->ReadAt(both, s));
    EXPECT_TRUE(std::equal(b2.begin(), b2.end(), both.begin() + block));
    EXPECT_EQ(*fs->Stat(), s + 2 * block);
    EXPECT_EQ(*fs->Seek(0, kSeekEnd), s + 2 * block);
    ASSERT_FALSE(fs->Remove());
  }
}

TEST_F(MultipartTest, CountsOnlyItsOwnPartFilesByTheHighestNumber) {
  for (const char* f :
       {"b.p0", "b.p3", "b.p", "b.p01", "b.p2x", "b.p-1", "ab.p9", "bb.p5", "b.db"}) {
    Touch(dir_.File(f), 10);
  }
  std::filesystem::create_directory(dir_.File("b.p12"));
  EXPECT_EQ(Open(100)->ChunkCount(), 3) << "gaps are allowed; the highest number wins";
  EXPECT_EQ(Open(100, "ab")->ChunkCount(), 9);
  EXPECT_EQ(Open(100, "bb")->ChunkCount(), 5);
  EXPECT_EQ(Open(100, "a")->ChunkCount(), -1);
}

TEST_F(MultipartTest, RefusesAFolderItCannotListAndANonsensePartNumber) {
  FileMultipartFS missing;
  EXPECT_TRUE(missing.Init(BaseInterface{100, dir_.File("nope"), "b", "fs_mp", GB}));
  Touch(dir_.File("b.p99999999999"));
  FileMultipartFS huge;
  EXPECT_TRUE(huge.Init(BaseInterface{100, dir_.path(), "b", "fs_mp", GB}));
  FileMultipartFS no_block;
  EXPECT_TRUE(no_block.Init(BaseInterface{0, dir_.path(), "c", "fs_mp", GB}));
}

TEST_F(MultipartTest, ANewBaseHasNoPartUntilTheFirstWriteAndReadsCreateNone) {
  auto fs = Open(BlockSize(200));
  EXPECT_EQ(fs->ChunkCount(), -1);
  EXPECT_EQ(*fs->Stat(), 0);
  std::vector<uint8_t> buf(BlockSize(200));
  EXPECT_TRUE(Is(fs->ReadAt(buf, 0), util::ErrEOF));
  EXPECT_TRUE(Is(fs->ReadAt(buf, 5 * GB), util::ErrEOF));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path())) << "a read made a part file";
  ASSERT_FALSE(fs->WriteAt(buf, 0));
  EXPECT_EQ(fs->ChunkCount(), 0);
  EXPECT_TRUE(Exists(Part(0)));
}

TEST_F(MultipartTest, EmptyTrailingPartsDoNotMoveTheEnd) {
  Touch(Part(0), 3 * 290);
  Touch(Part(4));  // left by an older reader
  auto fs = Open(290);
  EXPECT_EQ(fs->ChunkCount(), 4);
  EXPECT_EQ(*fs->Stat(), 3 * 290);
  EXPECT_EQ(*fs->Seek(0, kSeekEnd), 3 * 290);
}

TEST_F(MultipartTest, ElevenPartsInUseEvictTheLeastRecentlyUsedAndReopenIt) {
  constexpr int kParts = FileMultipartFS::cSize + 1;
  const int64_t block = BlockSize(12);
  auto fs = Open(block);
  auto first_block_of = [&](int part) { return FirstBlockOf(*fs, part); };
  for (int p = 0; p < kParts; ++p) {
    ASSERT_FALSE(fs->WriteAt(Pattern(block, static_cast<uint8_t>(p)), first_block_of(p)));
    EXPECT_LE(fs->OpenParts(), FileMultipartFS::cSize);
  }
  EXPECT_EQ(testing::OpenFilesUnder(dir_.path()), FileMultipartFS::cSize);
  EXPECT_EQ(fs->ChunkCount(), kParts - 1);
  // Part 0 was evicted first; every part still reads back, twice round.
  for (int round = 0; round < 2; ++round) {
    for (int p = 0; p < kParts; ++p) {
      std::vector<uint8_t> got(block);
      ASSERT_FALSE(fs->ReadAt(got, first_block_of(p)));
      EXPECT_EQ(got, Pattern(block, static_cast<uint8_t>(p))) << p;
    }
  }
  EXPECT_FALSE(fs->Close());
  EXPECT_EQ(testing::OpenFilesUnder(dir_.path()), 0) << "Close leaves no part open";
}

TEST_F(MultipartTest, TruncatingBackToPartZeroRemovesTheLaterParts) {
  const int64_t block = BlockSize(12);
  auto fs = Open(block);
  const int64_t chunk = fs->ChunkSize();
  for (int p = 0; p < 3; ++p) {
    ASSERT_FALSE(fs->WriteAt(Pattern(block, 1), (p * chunk + block - 1) / block * block));
  }
  ASSERT_EQ(fs->ChunkCount(), 2);
  ASSERT_FALSE(fs->Truncate(5 * block));
  EXPECT_EQ(FileSize(Part(0)), 5 * block);
  EXPECT_FALSE(Exists(Part(1)));
  EXPECT_FALSE(Exists(Part(2)));
  EXPECT_EQ(fs->ChunkCount(), 0);
  EXPECT_EQ(*fs->Stat(), 5 * block);

  // A write to a removed part must reach a new file, not a stale open one.
  const int64_t far = (2 * chunk + block - 1) / block * block;
  ASSERT_FALSE(fs->WriteAt(Pattern(block, 9), far));
  ASSERT_FALSE(fs->Close());
  auto again = Open(block);
  std::vector<uint8_t> got(block);
  ASSERT_FALSE(again->ReadAt(got, far));
  EXPECT_EQ(got, Pattern(block, 9));
  EXPECT_TRUE(Is(again->ReadAt(got, (chunk + block - 1) / block * block), util::ErrEOF));
}

TEST_F(MultipartTest, TruncatingAtAPartBoundaryKeepsTheOverflowBlock) {
  // Cutting right after the last block of part 0 keeps that block whole.
  const int64_t block = BlockSize(12);
  auto fs = Open(block);
  const int64_t s = 1073741820;
  ASSERT_FALSE(fs->WriteAt(Pattern(2 * block, 3), s));
  ASSERT_FALSE(fs->Truncate(s + block));
  EXPECT_EQ(*fs->Stat(), s + block);
  EXPECT_FALSE(Exists(Part(1)));
  std::vector<uint8_t> got(block);
  ASSERT_FALSE(fs->ReadAt(got, s));
  const auto want = Pattern(2 * block, 3);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
}

// Readers of parts that are evicted and opened again under them, beside a
// writer that keeps opening parts: every read still gets its own part's bytes
// and no descriptor is left open once the instance is closed.
TEST_F(MultipartTest, ReadsRunWhilePartsAreEvictedAndReopened) {
  constexpr int kParts = FileMultipartFS::cSize + 4;
  constexpr int kReaders = 4, kRounds = 30;
  const int64_t block = BlockSize(12);
  auto fs = Open(block);
  auto first_block_of = [&](int part) { return FirstBlockOf(*fs, part); };
  for (int p = 0; p < kParts; ++p) {
    ASSERT_FALSE(fs->WriteAt(Pattern(block, static_cast<uint8_t>(p)), first_block_of(p)));
  }
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> got(block);
      for (int i = 0; i < kRounds * kParts; ++i) {
        const int p = (i * (t + 1)) % kParts;
        if (fs->ReadAt(got, first_block_of(p)) || got != Pattern(block, static_cast<uint8_t>(p))) {
          ++bad;
        }
      }
    });
  }
  threads.emplace_back([&] {
    // Rewrites the same bytes and asks for the end.
    for (int i = 0; i < kRounds * kParts; ++i) {
      const int p = (i * 7) % kParts;
      if (fs->WriteAt(Pattern(block, static_cast<uint8_t>(p)), first_block_of(p))) ++bad;
      if (!fs->Stat().ok() || fs->Sync()) ++bad;
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(fs->OpenParts(), FileMultipartFS::cSize);
  EXPECT_EQ(*fs->Stat(), first_block_of(kParts - 1) + block);
  EXPECT_FALSE(fs->Close());
  EXPECT_EQ(testing::OpenFilesUnder(dir_.path()), 0);
}

// A write past a cut must grow the part again and the cut bytes stay gone.
TEST_F(MultipartTest, WritesAfterATruncationGrowThePartAgain) {
  const int64_t block = BlockSize(12);
  auto fs = Open(block);
  for (int i = 0; i < 8; ++i) {
    ASSERT_FALSE(fs->WriteAt(Pattern(block, static_cast<uint8_t>(i)), i * block));
  }
  ASSERT_FALSE(fs->WriteAt(Pattern(block, 40), 5 * block));  // over held bytes
  ASSERT_FALSE(fs->Truncate(2 * block));
  EXPECT_EQ(FileSize(Part(0)), 2 * block);
  ASSERT_FALSE(fs->WriteAt(Pattern(block, 50), 5 * block));
  EXPECT_EQ(FileSize(Part(0)), 6 * block);
  EXPECT_EQ(*fs->Stat(), 6 * block);
  ASSERT_FALSE(fs->Close());

  auto again = Open(block);
  std::vector<uint8_t> got(block);
  for (const auto& [at, seed] : {std::pair{1, 1}, std::pair{5, 50}}) {
    ASSERT_FALSE(again->ReadAt(got, at * block));
    EXPECT_EQ(got, Pattern(block, static_cast<uint8_t>(seed))) << at;
  }
  ASSERT_FALSE(again->ReadAt(got, 3 * block));
  EXPECT_EQ(got, std::vector<uint8_t>(block, 0)) << "the cut bytes came back";
}

}  // namespace
}  // namespace core

namespace core {
namespace {

// A grow that crosses a part's end fills the lower part to its full length,
// so no part below the end is short and every block below it reads.
TEST_F(MultipartTest, GrowAcrossAPartEndLeavesNoShortPart) {
  const int64_t bs = GB + 3;  // two blocks per part
  auto fs = Open(bs);
  const int64_t chunk = fs->ChunkSize();
  ASSERT_FALSE(fs->WriteAt(std::vector<uint8_t>(10, 1), 0));
  ASSERT_FALSE(fs->Grow(3 * bs));
  EXPECT_EQ(FileSize(Part(0)), 2 * bs);
  EXPECT_EQ(FileSize(Part(1)), 3 * bs - chunk);
  EXPECT_EQ(*fs->Stat(), 3 * bs);
  std::vector<uint8_t> got(16);
  EXPECT_FALSE(fs->ReadAt(got, 2 * bs - 16)) << "the end of part 0 reads";
  ASSERT_FALSE(fs->Grow(bs));
  EXPECT_EQ(*fs->Stat(), 3 * bs);
  EXPECT_FALSE(fs->Close());
}

// A part past the first starts its file with the few bytes before its first
// whole block, which nothing writes: its data still runs on from there, so
// writes into what it holds are stores, as in part 0.
TEST_F(MultipartTest, PartsPastTheFirstStoreIntoWhatTheyHold) {
  const int64_t bs = 4050;
  auto fs = Open(bs);
  const int64_t chunk = fs->ChunkSize();
  const int64_t first = (chunk + bs - 1) / bs * bs;  // part 1's first block
  ASSERT_GT(first, chunk) << "a block size that leaves a gap at the part's start";
  const std::vector<uint8_t> zeros(64 * bs, 0);
  ASSERT_FALSE(fs->WriteAt(std::vector<uint8_t>(bs, 1), 0));
  ASSERT_FALSE(fs->Grow(first + 64 * bs));
  ASSERT_FALSE(fs->WriteAt(zeros, first));  // a run of places filled
  const int64_t local = first - chunk;
  if (fs->StoredEnd(1) < 0) GTEST_SKIP() << "every write is a pwrite on this file system";
  EXPECT_EQ(fs->StoredEnd(1), local + 64 * bs);
  const std::vector<uint8_t> block(bs, 7);
  ASSERT_FALSE(fs->WriteAt(block, first + 3 * bs));
  std::vector<uint8_t> got(bs);
  ASSERT_FALSE(fs->ReadAt(got, first + 3 * bs));
  EXPECT_EQ(got, block);
  // Cut back into part 1's first block and written again, it stores from
  // there on.
  ASSERT_FALSE(fs->Truncate(first + 10));
  EXPECT_EQ(fs->StoredEnd(1), local + 10);
  ASSERT_FALSE(fs->WriteAt(block, first));
  EXPECT_EQ(fs->StoredEnd(1), local + bs);
  EXPECT_FALSE(fs->Close());
  // Opened again, the part's data is found from its first block on.
  fs = Open(bs);
  ASSERT_FALSE(fs->WriteAt(block, first));
  EXPECT_EQ(fs->StoredEnd(1), local + bs);
  EXPECT_FALSE(fs->Close());
}

}  // namespace
}  // namespace core
