/*
 * Exercises MemoryFS through its public calls: which paths lead to one area, what happens at the
 * mark and at the limit, when memory is taken, and what outlives Close and Remove. Folder hands
 * out a new path on each call and Open starts an instance on it, so tests that need a shared area
 * keep the folder and open it again.
 */
#include "core/base_fs/memory_fs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace core {
namespace {

using cust_error::Is;

// Areas are process-wide; each test uses folders of its own.
std::string Folder(const std::string& leaf) {
  static std::atomic<int> n{0};
  return "/memory-fs-test-" + std::to_string(n++) + leaf;
}

// A failed Init is recorded as a test failure, but the instance is still returned.
std::unique_ptr<MemoryFS> Open(const std::string& folder, const std::string& name,
                               int64_t size = 1 * MB) {
  auto fs = std::make_unique<MemoryFS>();
  EXPECT_FALSE(fs->Init(BaseInterface{4050, folder, name, "mem_fs", size}));
  return fs;
}

TEST(MemoryFS, FolderAndNameThatConcatenateAlikeAreTwoBases) {
  const std::string root = Folder("");
  // Joined without a separator, both would end in "/abc".
  auto abc = Open(root + "/a", "bc");
  auto ab_c = Open(root + "/ab", "c");
  ASSERT_FALSE(abc->WriteAt(std::vector<uint8_t>(10, 1), 0));
  EXPECT_EQ(*ab_c->Stat(), 0) << "two bases share one area";
  std::vector<uint8_t> got(10);
  EXPECT_TRUE(Is(ab_c->ReadAt(got, 0), ErrOutOfMemory));
}

TEST(MemoryFS, InstancesOfOneBaseShareTheArea) {
  const std::string root = Folder("/x");
  auto first = Open(root, "b");
  auto second = Open(root + "/", "b");  // the same base path
  ASSERT_FALSE(first->WriteAt(std::vector<uint8_t>{1, 2, 3}, 5));
  std::vector<uint8_t> got(3);
  ASSERT_FALSE(second->ReadAt(got, 5));
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3}));
  ASSERT_FALSE(first->Close());
  auto third = Open(root, "b");
  // The 3 bytes written at 5 end at 8.
  EXPECT_EQ(*third->Stat(), 8) << "closing keeps the area and its high-water mark";
}

TEST(MemoryFS, GrowsOnWriteInsteadOfTakingTheMaximumUpFront) {
  auto fs = Open(Folder(""), "big", 500 * GB);
  EXPECT_EQ(fs->Allocated(), 0);
  ASSERT_FALSE(fs->WriteAt(std::vector<uint8_t>(4050, 7), 0));
  EXPECT_GT(fs->Allocated(), 0);
  EXPECT_LE(fs->Allocated(), 1 * MB);
  EXPECT_EQ(fs->Free(), static_cast<uint64_t>(500 * GB - 4050));
}

TEST(MemoryFS, BoundsOfReadsAndWrites) {
  constexpr int64_t kSize = 1 * MB;
  auto fs = Open(Folder(""), "b", kSize);
  std::vector<uint8_t> ten(10, 5);
  // Puts the mark at the end while the start stays unwritten, which the read at 0 below relies on.
  EXPECT_FALSE(fs->WriteAt(ten, kSize - 10)) << "a write may end at the area's end";
  EXPECT_EQ(fs->WriteAt(ten, kSize - 9).Text(), "out of range");
  EXPECT_EQ(*fs->Stat(), kSize);
  // Filled with 0xff so that the zeros must come from the read.
  std::vector<uint8_t> got(10, 0xff);
  ASSERT_FALSE(fs->ReadAt(got, 0));
  EXPECT_EQ(got, std::vector<uint8_t>(10, 0)) << "never written, below the mark";
  EXPECT_EQ(fs->ReadAt(got, kSize - 5).Text(), "out of memory");
  EXPECT_TRUE(Is(fs->WriteAt(ten, -1), ErrInvalidArgument));
}

TEST(MemoryFS, ALargerMaximumRaisesTheLimitOfAnExistingArea) {
  const std::string folder = Folder("");
  auto small = Open(folder, "b", 100);
  // 95 is above 100 - 10, so the write is refused whole.
  EXPECT_TRUE(Is(small->WriteAt(std::vector<uint8_t>(10), 95), ErrOutOfRange));
  auto grown = Open(folder, "b", 200);
  EXPECT_FALSE(grown->WriteAt(std::vector<uint8_t>(10), 95));
  auto shrunk = Open(folder, "b", 50);
  std::vector<uint8_t> got(10);
  // The limit stays 200 and the mark is 105, so the read fits although this instance asked for 50.
  EXPECT_FALSE(shrunk->ReadAt(got, 95)) << "a smaller maximum hides nothing written";
}

TEST(MemoryFS, RemoveForgetsTheArea) {
  const std::string folder = Folder("");
  auto fs = Open(folder, "b");
  ASSERT_FALSE(fs->WriteAt(std::vector<uint8_t>(10, 1), 0));
  ASSERT_FALSE(fs->Remove());
  // The first instance is still alive here, but the new one gets a fresh area with its mark at 0.
  EXPECT_EQ(*Open(folder, "b")->Stat(), 0);
}

}  // namespace
}  // namespace core
