/*
 * Runs FaultInjectionFS over a fresh memory base and checks which calls fail, with which cause,
 * and how many bytes get through. Each test sets a plan, which restarts the counts, and then makes
 * numbered calls against it. The wrapped base is also asked for its size directly, to show what
 * really arrived.
 */
#include "core/base_fs/fault_injection_fs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/base_fs/memory_fs.h"

namespace core {
namespace {

using cust_error::Is;

std::unique_ptr<FaultInjectionFS> Wrapped() {
  // Gives each wrapper a path of its own, so that no two tests name the same memory base.
  static std::atomic<int> n{0};
  auto mem = std::make_unique<MemoryFS>();
  EXPECT_FALSE(
      mem->Init(BaseInterface{100, "/fault-test-" + std::to_string(n++), "b", "mem_fs", 1 * MB}));
  return std::make_unique<FaultInjectionFS>(std::move(mem));
}

TEST(FaultInjectionFS, DiskFullAfterNBytesKeepsTheBytesBeforeIt) {
  auto fs = Wrapped();
  fs->SetPlan(FaultPlan{.disk_full_after = 25});
  const std::vector<uint8_t> ten(10, 0xaa);
  EXPECT_FALSE(fs->WriteAt(ten, 0));
  EXPECT_FALSE(fs->WriteAt(ten, 10));
  EXPECT_EQ(fs->Free(), 5u);
  size_t n = 0;
  // Two writes have used 20 of the 25 bytes, so only the first 5 of these 10 fit.
  const cust_error::Error err = fs->WriteAt(ten, 20, &n);
  EXPECT_TRUE(IsDiskFull(err)) << err.Text();
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(*fs->base().Stat(), 25) << "the bytes that fitted reached the data space";
  EXPECT_TRUE(IsDiskFull(fs->WriteAt(ten, 30, &n)));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(fs->counts().bytes_written, 25);
  std::vector<uint8_t> got(25);
  EXPECT_FALSE(fs->ReadAt(got, 0)) << "reads still work on a full disk";
  // A default plan lifts the limit, as -1 means none, and sets the byte count back to 0.
  fs->SetPlan({});
  EXPECT_FALSE(fs->WriteAt(ten, 30)) << "room again after space is freed";
}

TEST(FaultInjectionFS, FailsTheChosenCall) {
  struct Case {
    const char* name;
    FaultPlan plan;
    int failing_read;   // 1-based call of the three reads made, 0 none
    int failing_write;  // likewise for writes; -1 every one from the 2nd
    size_t kept;        // bytes the failing write leaves
    const cust_error::ErrorEntry* cause;
  };
  const std::vector<Case> cases = {
      {"second read once", {.read_error_call = 2}, 2, 0, 0, &ErrInjectedIo},
      {"second write once", {.write_error_call = 2}, 0, 2, 0, &ErrInjectedIo},
      {"short second write",
       {.short_write_call = 2, .short_write_bytes = 3},
       0,
       2,
       3,
       &ErrShortWrite},
      {"device gone from the second write",
       {.write_error_call = 2, .persistent = true},
       0,
       -1,
       0,
       &ErrInjectedIo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = Wrapped();
    fs->SetPlan(c.plan);
    const std::vector<uint8_t> eight(8, 1);
    for (int call = 1; call <= 3; ++call) {
      // A value no call here can report, so a count of 0 shows that WriteAt really set it.
      size_t n = 99;
      const cust_error::Error err = fs->WriteAt(eight, 8 * (call - 1), &n);
      // A failing_write of 2 marks the second call alone; -1 marks calls 2 and 3; 0 matches no
      // call.
      const bool fails = call == c.failing_write || (c.failing_write < 0 && call >= 2);
      EXPECT_EQ(static_cast<bool>(err), fails) << call;
      if (fails) {
        EXPECT_TRUE(Is(err, *c.cause));
        EXPECT_EQ(n, c.kept);
      }
    }
    // Reads have a count of their own, so a plan that breaks writes, even persistently, must leave
    // these alone. The first write succeeds in every case, so the 4 bytes read are there.
    for (int call = 1; call <= 3; ++call) {
      std::vector<uint8_t> got(4);
      const cust_error::Error err = fs->ReadAt(got, 0);
      EXPECT_EQ(static_cast<bool>(err), call == c.failing_read) << call;
      if (err) {
        EXPECT_TRUE(Is(err, *c.cause));
      }
    }
  }
}

TEST(FaultInjectionFS, SyncErrors) {
  auto fs = Wrapped();
  fs->SetPlan(FaultPlan{.sync_error_call = 1});
  EXPECT_TRUE(Is(fs->Sync(), ErrInjectedIo));
  // The plan is not persistent, so call 2 is past the target and goes through.
  EXPECT_FALSE(fs->Sync());
}

}  // namespace
}  // namespace core
