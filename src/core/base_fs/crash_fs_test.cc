/*
 * Checks, for three kinds of base, what is found on reopening after a CrashFS has crashed or been
 * closed. Each test writes through one wrapped instance, ends it with Crash or Close, then reads
 * the whole content back through a second, unwrapped instance. Both are built from the same
 * BaseInterface, so they meet at the same path and name.
 */
#include "core/base_fs/crash_fs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base_fs/test_dir_for_test.h"

namespace core {
namespace {

using cust_error::Is;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

class CrashFSTest : public ::testing::TestWithParam<const char*> {
 protected:
  BaseInterface Bi() const { return BaseInterface{10, dir_.path(), "b", GetParam(), 1 * MB}; }
  std::unique_ptr<CrashFS> Open() {
    auto base = Bi().OpenFile();
    EXPECT_TRUE(base.ok()) << base.error().Text();
    return std::make_unique<CrashFS>(std::move(*base));
  }
  // Everything that a fresh instance of the base finds.
  std::string Reopened() {
    auto fs = Bi().OpenFile();
    EXPECT_TRUE(fs.ok());
    auto size = (*fs)->Stat();
    std::vector<uint8_t> all(static_cast<size_t>(*size));
    EXPECT_FALSE((*fs)->ReadAt(all, 0));
    EXPECT_FALSE((*fs)->Close());
    return {all.begin(), all.end()};
  }
  testing::TestDir dir_;
};

TEST_P(CrashFSTest, LosesTheUnsyncedChangesTheTestChooses) {
  struct Case {
    const char* name;
    CrashPlan plan;
    std::string want;
  };
  // Synced: "0123456789". Then, unsynced: overwrite at 2, append at 10,
  // truncate to 12.
  const std::vector<Case> cases = {
      {"all lost", {}, "0123456789"},
      {"first kept", {.keep_writes = 1}, "01ab456789"},
      {"second torn", {.keep_writes = 1, .torn_bytes = 3}, "01ab456789xyz"},
      {"two kept, cut lost", {.keep_writes = 2}, "01ab456789xyzw"},
      {"all kept", {.keep_writes = 3}, "01ab456789xy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = Open();
    // The cases share the fixture's one directory, so whatever the previous case left is cut away
    // before the synced baseline is written.
    ASSERT_FALSE(fs->Truncate(0));
    ASSERT_FALSE(fs->WriteAt(Bytes("0123456789"), 0));
    ASSERT_FALSE(fs->Sync());
    ASSERT_FALSE(fs->WriteAt(Bytes("ab"), 2));
    ASSERT_FALSE(fs->WriteAt(Bytes("xyzw"), 10));
    // With two writes kept the file is 14 bytes long, and this cut makes it 12. In the torn case 3
    // of the 4 bytes land at 10, giving 13, and the cut is lost.
    ASSERT_FALSE(fs->Truncate(12));
    EXPECT_EQ(fs->Unsynced(), 3);
    ASSERT_FALSE(fs->Crash(c.plan));
    EXPECT_EQ(Reopened(), c.want);
  }
}

TEST_P(CrashFSTest, SyncedAndClosedWritesSurvive) {
  auto fs = Open();
  ASSERT_FALSE(fs->WriteAt(Bytes("abcd"), 0));
  ASSERT_FALSE(fs->Sync());
  EXPECT_EQ(fs->Unsynced(), 0);
  ASSERT_FALSE(fs->WriteAt(Bytes("ef"), 4));
  ASSERT_FALSE(fs->Crash());
  EXPECT_EQ(Reopened(), "abcd");
  std::vector<uint8_t> got(2);
  EXPECT_TRUE(Is(fs->ReadAt(got, 0), ErrCrashed)) << "the crashed instance is dead";
  EXPECT_TRUE(Is(fs->Crash(), ErrCrashed));

  auto closed = Open();
  // Written straight after the "abcd" that outlived the crash, and never synced by the test, so
  // Close alone has to make it last.
  ASSERT_FALSE(closed->WriteAt(Bytes("gh"), 4));
  ASSERT_FALSE(closed->Close());
  EXPECT_EQ(Reopened(), "abcdgh");
}

INSTANTIATE_TEST_SUITE_P(Kinds, CrashFSTest, ::testing::Values("fs", "fs_mp", "mem_fs"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace core
