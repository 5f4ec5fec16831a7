#include "core/base_fs/crash_fs.h"

#include <gtest/gtest.h>

#include <set>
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
    ASSERT_FALSE(fs->Truncate(0));
    ASSERT_FALSE(fs->WriteAt(Bytes("0123456789"), 0));
    ASSERT_FALSE(fs->Sync());
    ASSERT_FALSE(fs->WriteAt(Bytes("ab"), 2));
    ASSERT_FALSE(fs->WriteAt(Bytes("xyzw"), 10));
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
  ASSERT_FALSE(closed->WriteAt(Bytes("gh"), 4));
  ASSERT_FALSE(closed->Close());
  EXPECT_EQ(Reopened(), "abcdgh");
}

// A power loss: each page an unsynced change touched comes back whole, as
// synced or as last written, never a mix and never outside the mode's set.
TEST_P(CrashFSTest, PowerLossKeepsWholePagesOfTheModesChoice) {
  constexpr int64_t P = kCrashPageSize;
  const std::vector<uint8_t> synced(static_cast<size_t>(3 * P), 'o');
  // Unsynced, in this order: across pages 1 and 2 (first dirtied 1, 2), in
  // page 0, and an append that makes page 3.
  struct W {
    int64_t at;
    int64_t len;
    uint8_t v;
  };
  const std::vector<W> writes = {{2 * P - 10, 20, 'a'}, {5, 3, 'b'}, {3 * P, 100, 'c'}};
  const std::vector<int64_t> dirtied = {1, 2, 0, 3};
  struct Case {
    CrashPages mode;
    int64_t min_kept, max_kept;
  };
  const std::vector<Case> cases = {{CrashPages::kNone, 0, 0},
                                   {CrashPages::kAll, 4, 4},
                                   {CrashPages::kRandom, 0, 4},
                                   {CrashPages::kHalf, 2, 2},
                                   {CrashPages::kOldestFirst, 0, 4}};
  std::set<std::string> shapes;
  for (const Case& c : cases) {
    for (uint64_t seed = 0; seed < 12; ++seed) {
      SCOPED_TRACE(std::string(CrashPagesName(c.mode)) + ", seed " + std::to_string(seed));
      auto fs = Open();
      ASSERT_FALSE(fs->Truncate(0));
      ASSERT_FALSE(fs->WriteAt(synced, 0));
      ASSERT_FALSE(fs->Sync());
      std::vector<uint8_t> last = synced;
      last.resize(static_cast<size_t>(3 * P + 100), 0);
      for (const W& w : writes) {
        ASSERT_FALSE(fs->WriteAt(std::vector<uint8_t>(static_cast<size_t>(w.len), w.v), w.at));
        std::fill_n(last.begin() + w.at, w.len, w.v);
      }
      EXPECT_EQ(fs->UnsyncedPages(), 4);
      ASSERT_FALSE(fs->Crash({.pages = c.mode, .seed = seed}));
      const std::string got = Reopened();
      // Page 3 exists only when kept; then the space reaches the append's end.
      ASSERT_TRUE(got.size() == static_cast<size_t>(3 * P) ||
                  got.size() == static_cast<size_t>(3 * P + 100))
          << got.size();
      std::string kept_by_order;
      int64_t kept = 0;
      for (int64_t page : dirtied) {
        const size_t from = static_cast<size_t>(page * P);
        const size_t to = std::min(from + static_cast<size_t>(P), last.size());
        bool is_new = false;
        if (page == 3) {
          is_new = got.size() > from;
          if (is_new) {
            EXPECT_EQ(got.substr(from), std::string(last.begin() + from, last.end()));
          }
        } else {
          const std::string now = got.substr(from, to - from);
          is_new = now == std::string(last.begin() + from, last.begin() + to);
          EXPECT_TRUE(is_new || now == std::string(synced.begin() + from, synced.begin() + to))
              << "page " << page << " is neither as synced nor as written";
        }
        kept += is_new ? 1 : 0;
        kept_by_order += is_new ? 'k' : '-';
      }
      EXPECT_GE(kept, c.min_kept);
      EXPECT_LE(kept, c.max_kept);
      if (c.mode == CrashPages::kOldestFirst) {
        EXPECT_EQ(kept_by_order.find("-k"), std::string::npos) << kept_by_order;
      }
      if (c.mode == CrashPages::kRandom) shapes.insert(kept_by_order);
    }
  }
  EXPECT_GT(shapes.size(), 3u) << "the seed must choose different pages";
}

INSTANTIATE_TEST_SUITE_P(Kinds, CrashFSTest, ::testing::Values("fs", "fs_mp", "mem_fs"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace core
