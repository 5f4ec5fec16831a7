/*
 * Drives a BasesT catalogue through adding, opening, lingering, moving, removing, updating and
 * loading bases. After a call the tests compare up to four views of a base: the returned error,
 * the record in memory, the files in its folder and its document in the store. They share the
 * fixture's store, configuration, fake clock, event inbox, failure switches and counters, so a
 * test sets a switch or resets a counter before the call it wants to observe. Where a test needs a
 * new program start, it builds another BasesT on the same store and calls Init, which loads what
 * the first one stored.
 */
#include "core/bases/bases.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cobaltine/structs/from_map.h"
#include "core/bases/bases_fixture_for_test.h"
#include "core/block_cache/block_journal.h"
#include "core/catalogue/map_series.h"
#include "core/engine/sorvik.h"
#include "core/repair/repair.h"
#include "core/series/series.h"
#include "core/types/block_layout.h"
#include "foundation/concurrency/wait_for_test.h"
#include "foundation/cust_error/errors.h"
#include "foundation/text/data_size.h"

namespace core {
namespace {

using concurrency::testing::WaitFor;
using cust_error::Is;
using testing::BasesFixture;
using testing::ScopedChdir;
using testing::StatusOf;

class BasesTest : public BasesFixture {
 protected:
  // Dispose may run here a second time, because the linger and busy tests have called it already.
  // Its result is not checked.
  void TearDown() override { bases_->Dispose(); }

  // Files directly in `folder`, by name.
  static std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error_code form, a folder that does not exist gives an empty list instead of an
    // exception. Entries are not filtered by type, so a subfolder shows up by name as well; the
    // Remove test relies on that for b1.dir.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      out.push_back(e.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted by byte value before they are
    // compared with a literal list.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// ---- Add ----------------------------------------------------------------------

TEST_F(BasesTest, AddPlacesTheBaseByItsPath) {
  // The working folder is <tmp> while the data root is <tmp>/root. A relative path resolved
  // against the wrong one would end in <tmp>/sub instead of <tmp>/root/sub and fail the
  // comparison.
  ScopedChdir cd(Tmp());
  struct Case {
    const char* path;
    const char* db_path;  // empty: "<tmp>/data/"
    std::string want;     // stored path, "<tmp>" replaced
  };
  // An empty path or a bare "." means DbPath plus the base's name, hence data/b1. Any other path
  // is the folder itself and gets no name appended: "sub/../deeper/x" loses sub to the ".." and
  // becomes root/deeper/x, which then holds b1.p0.
  const std::vector<Case> cases = {
      {"", "", "<tmp>/data/b1"},
      {".", "", "<tmp>/data/b1"},
      {".\\", "", "<tmp>/data/b1"},
      {"./", "", "<tmp>/data/b1"},
      {"", "<tmp>/data", "<tmp>/data/b1"},  // DbPath without its separator
      {"", "./dbroot/", "<tmp>/root/dbroot/b1"},
      // Relative paths are below the data root, never below the working folder.
      {"sub", "", "<tmp>/root/sub"},
      {"./sub", "", "<tmp>/root/sub"},
      {"sub/../deeper/x", "", "<tmp>/root/deeper/x"},
      {"<tmp>/abs//x/..", "", "<tmp>/abs"},
      {"<tmp>\\win\\dir", "", "<tmp>/win/dir"},
      // A drive path the drive rule lets through is relative here.
      {"C:\\data\\x", "", "<tmp>/root/C:/data/x"},
  };
  auto fill = [&](std::string s) {
    // Replaces the first "<tmp>" alone, which is enough because no case contains it twice; 5 is
    // the length of that marker.
    if (size_t at = s.find("<tmp>"); at != std::string::npos) s.replace(at, 5, Tmp());
    return s;
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("path \"") + c.path + "\" db_path \"" + c.db_path + "\"");
    cfg_->SetDbPath(*c.db_path != '\0' ? fill(c.db_path) : Data() + "/");
    BaseSettingsT s = Settings("b1", fill(c.path));
    // Kind and size are left empty so that Add has to fill in the kind itself; the stored document
    // must then say fs_mp.
    s.FsType = "";
    s.DbSize = "";
    ASSERT_FALSE(bases_->Add(s)) << "case " << n;
    EXPECT_EQ(s.Uid, "");  // the caller's record is not changed

    const std::string want = fill(c.want);
    BasesT::BasePtr b = MustGet("b1");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Settings().Path, want);
    // The first part file holds the info block of 200 rows per block.
    std::error_code ec;
    // On a missing file this overload returns the largest uintmax_t value instead of throwing, so
    // the comparison fails with a readable message.
    EXPECT_EQ(std::filesystem::file_size(want + "/b1.p0", ec), uint64_t(BlockSize(200)));

    cross_def::MapPtr doc = Doc("b1");
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(Text(doc, "path"), want);
    EXPECT_EQ(Text(doc, "fs_type"), "fs_mp");
    EXPECT_EQ(doc->at("data_size"), cross_def::Value(int64_t{200}));
    // rfind with position 0 can match at the very start only, which makes it a prefix test: the
    // generated uid must begin with "s".
    EXPECT_EQ(Text(doc, "uid").rfind("s", 0), 0u) << Text(doc, "uid");

    // All cases reuse the name b1, so the base has to go before the next round, or Add would
    // answer BaseAlreadyExist.
    ASSERT_FALSE(bases_->Remove("b1"));
    EXPECT_FALSE(Exists(want + "/b1.p0"));
    ++n;
  }
}

// Each case must fail with its own error and leave no trace: the listing of the data folder is the
// same before and after, and no document appears under the refused name.
TEST_F(BasesTest, AddRefusals) {
  ScopedChdir cd(Tmp());
  ASSERT_FALSE(bases_->Add(Settings("taken", Data())));
  // The two kinds collide on different files: a base of kind fs_mp on its first part, name.p0, and
  // one of kind fs on name.db. The cases below pair each name with the matching kind.
  Touch(Data() + "/hasp0.p0");
  Touch(Data() + "/hasdb.db");
  // The lambda writes an empty JSON configuration and returns its path, so the file exists before
  // ReadOptions opens it. The resulting configuration also tells its run path, which the program
  // folder case needs.
  auto with_config_paths = config::ReadOptions([&] {
    Touch(Tmp() + "/config.db.json", "{}");
    return Tmp() + "/config.db.json";
  }());
  ASSERT_TRUE(with_config_paths.ok());
  const std::string run_path = (*with_config_paths)->RunPath();

  struct Case {
    const char* what;
    BaseSettingsT s;
    const cust_error::ErrorEntry* want;  // null: checked by `check`
    // 1 << 40 bytes is 1 TiB, so a case that is not about space cannot fail for lack of it.
    uint64_t free = uint64_t{1} << 40;
    config::CfgT* cfg = nullptr;
  };
  auto s = [&](const std::string& name, const std::string& path, const std::string& kind = "fs_mp",
               const std::string& size = "64MB") {
    BaseSettingsT r = Settings(name, path, kind);
    r.DbSize = size;
    return r;
  };
  std::vector<Case> cases;
  cases.push_back({"existing name", s("taken", Tmp() + "/other"), &cust_error::BaseAlreadyExist});
  cases.push_back({"part file there", s("hasp0", Data()), &cust_error::BaseFilesAlreadyExist});
  cases.push_back(
      {"data file there", s("hasdb", Data(), "fs"), &cust_error::BaseFilesAlreadyExist});
  cases.push_back({"system folder", s("b", "/etc/quillon"), &cust_error::BaseInvalidPath});
  cases.push_back(
      {"system folder, Windows form", s("b", "\\usr\\x"), &cust_error::BaseInvalidPath});
  // The drive rule sees the path before it is placed below the data root.
  for (const char* drive : {"C:\\Windows\\x", "c:/WinSxS", "D:\\PerfLogs", "C:\\..\\Windows"}) {
    cases.push_back({drive, s("b", drive), &cust_error::BaseInvalidPath});
  }
  cases.push_back({"working folder", s("b", Tmp()), &cust_error::BaseInvalidPath, uint64_t{1} << 40,
                   with_config_paths->get()});
  cases.push_back({"program folder", s("b", run_path), &cust_error::BaseInvalidPath,
                   uint64_t{1} << 40, with_config_paths->get()});
  // 5 MiB is 5242880 bytes; one byte less must be refused even though no size is asked for.
  cases.push_back(
      {"under 5 MiB free", s("b", Data(), "fs_mp", ""), &cust_error::BaseNoFreeDiskSpace, 5242879});
  cases.push_back({"1 GiB on 512 MiB", s("b", Data(), "fs_mp", "1GB"),
                   &cust_error::BaseNoFreeDiskSpace, 512 * uint64_t{MB}});
  cases.push_back({"name with a separator", s("a/b", Data()), &cust_error::IncorrectBaseName});
  cases.push_back({"hidden name", s(".b", Data()), &cust_error::IncorrectBaseName});
  // Every size of the size texts is a size: one larger than the volume is
  // refused as such, not as a number out of range.
  for (const char* huge : {"8e", "9EB", "15e", "17179869183g", "18446744073709551615"}) {
    cases.push_back({huge, s("b", Data(), "fs_mp", huge), &cust_error::BaseNoFreeDiskSpace});
  }
  // 16 * 2^60 is exactly 2^64, the first size that no longer fits, so here the error is about the
  // number and not about the disk.
  cases.push_back({"size beyond 64 bits", s("b", Data(), "fs_mp", "16e"), &util::ErrRange});
  cases.push_back({"size far beyond 64 bits", s("b", Data(), "fs_mp", "17EB"), &util::ErrRange});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    free_ = c.free;
    // The configuration is passed to the constructor, so each case gets its own BasesT. Init loads
    // the stored bases, which is how the new catalogue knows "taken".
    BasesT bases(store_.get(), c.cfg != nullptr ? c.cfg : cfg_.get(), Options());
    ASSERT_FALSE(bases.Init());
    const auto before = Files(Data());
    cust_error::Error err = bases.Add(c.s);
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, *c.want)) << err.Text();
    EXPECT_EQ(Files(Data()), before);
    // "taken" is left out because its document is there from the Add at the top of the test.
    if (c.s.Name != "taken") {
      EXPECT_EQ(Doc(c.s.Name), nullptr);
    }
  }

  // A drive DbPath meets the same rule.
  cfg_->SetDbPath("C:\\Windows\\");
  // The base's own path is empty here, so the folder is derived from DbPath and the refusal has to
  // come from that value.
  EXPECT_TRUE(Is(bases_->Add(s("b", "")), cust_error::BaseInvalidPath));
  cfg_->SetDbPath(Data() + "/");

  // A memory base needs no free disk.
  free_ = 0;
  // The helper asks for 64MB while no byte is free, and Add must still succeed.
  EXPECT_FALSE(bases_->Add(s("inmem", Data(), "mem_fs")));
}

TEST_F(BasesTest, AddWithoutConfigurationIsBrokenConfig) {
  BasesOptions o = Options();
  BasesT bases(store_.get(), nullptr, std::move(o));
  // The test needs a process without any configuration: with one set, a null argument would not
  // prove that the configuration is missing.
  if (config::Cfg() != nullptr) GTEST_SKIP() << "a process configuration is set";
  EXPECT_TRUE(Is(bases.Add(Settings("b", Data())), cust_error::BrokenConfigData));
}

// A failed insert used to leave the part file, and every retry then met it.
TEST_F(BasesTest, AddLeavesNothingWhenTheStoreFails) {
  // Two new levels, so that undoing the Add has to remove both folders and not just the innermost.
  // The check below looks at the outer one.
  const std::string folder = Data() + "/deep/er";
  for (const char* kind : {"fs_mp", "fs", "mem_fs"}) {
    SCOPED_TRACE(kind);
    const std::string name = std::string("b_") + kind;
    insert_fail_->fail = true;
    cust_error::Error err = bases_->Add(Settings(name, folder, kind));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "injected store failure");
    EXPECT_FALSE(Exists(Data() + "/deep")) << "the folders Add made stay";
    EXPECT_TRUE(Is(bases_->Get(name).error(), cust_error::BaseNotFound));

    // The retry uses the same name and folder, so it succeeds only if the failed Add left neither
    // a record nor a file. Connecting then shows that the base can be opened.
    insert_fail_->fail = false;
    ASSERT_FALSE(bases_->Add(Settings(name, folder, kind)));
    ASSERT_FALSE(bases_->Connect(name, -1, "test"));
    ASSERT_FALSE(bases_->Disconnect(name, -1));
    ASSERT_FALSE(bases_->Remove(name));
    // The next kind must start without this folder; otherwise the check that a failed Add removes
    // what it made would find the leftover of this round.
    std::filesystem::remove_all(Data() + "/deep");
  }
}

// ---- Connect, Disconnect ---------------------------------------------------------

TEST_F(BasesTest, ConnectTwiceDisconnectTwice) {
  ASSERT_FALSE(bases_->Add(Settings("b1", Data(), "mem_fs")));
  BasesT::BasePtr b = MustGet("b1");

  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(bases_->Connect("b1", key_, "test"));
    // Connect's status travels over the bus, so it must be flushed before the inbox is read. The
    // second Connect publishes status 1 again although the base is already open.
    Flush();
    std::vector<event::EventT> got = inbox_.Take();
    ASSERT_EQ(got.size(), 1u) << "connect " << i;
    EXPECT_EQ(StatusOf(got[0]), 1);
  }
  EXPECT_EQ(b->GetConnectionsCount(), 2);
  // Keeping a shared pointer lets the test examine the instance after the base has dropped its
  // own.
  std::shared_ptr<Sorvik> reader = b->Db();
  ASSERT_NE(reader, nullptr);

  // One release: still open, the status goes to the releasing session at once.
  ASSERT_FALSE(bases_->Disconnect("b1", key_));
  std::vector<event::EventT> got = inbox_.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(StatusOf(got[0]), 1);
  EXPECT_FALSE(b->Db()->IsClose());
  EXPECT_EQ(b->GetConnectionsCount(), 1);

  // The last one closes the base and publishes status 0.
  ASSERT_FALSE(bases_->Disconnect("b1", -1));
  EXPECT_EQ(b->Db(), nullptr);
  EXPECT_TRUE(reader->IsClose());  // the reader's instance is closed, not freed
  EXPECT_FALSE(b->IsStatus(BASE_CONNECTED));
  Flush();
  got = inbox_.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(StatusOf(got[0]), 0);

  // A release without a connection is ignored: the next Connect counts one.
  EXPECT_FALSE(bases_->Disconnect("b1", -1));
  // If the count went down to -1 here, the next Connect would bring it to 0 and the base would
  // look unused while open.
  EXPECT_EQ(b->GetConnectionsCount(), 0);
  ASSERT_FALSE(bases_->Connect("b1", -1, "test"));
  EXPECT_EQ(b->GetConnectionsCount(), 1);
  ASSERT_FALSE(bases_->Disconnect("b1", -1));
  EXPECT_EQ(b->Db(), nullptr);

  // The two calls report an unknown name differently: Connect with IncorrectBaseName, Disconnect
  // with BaseNotFound. Callers that tell the errors apart depend on this.
  EXPECT_TRUE(Is(bases_->Connect("nope", -1, "test"), cust_error::IncorrectBaseName));
  EXPECT_TRUE(Is(bases_->Disconnect("nope", -1), cust_error::BaseNotFound));
}

// ---- Linger ---------------------------------------------------------------------

// A base that a command opened stays open after the command (so a burst of
// commands opens it once), looks closed to clients, and closes on time.
TEST_F(BasesTest, CommandsBaseLingersThenClosesOnTime) {
  ASSERT_FALSE(bases_->Add(Settings("b1", Data())));
  BasesT::BasePtr b = MustGet("b1");
  ASSERT_FALSE(bases_->Connect("b1", -1, "test"));
  // The instance is kept for two later checks: that a new Connect gets this very object back, and
  // that the linger's end closes it.
  std::shared_ptr<Sorvik> db = b->Db();
  ASSERT_FALSE(bases_->Disconnect("b1", -1, LastCloseT::kLinger));
  EXPECT_TRUE(b->Lingering());
  EXPECT_FALSE(db->IsClose());
  EXPECT_EQ(b->GetConnectionsCount(), 0);
  EXPECT_FALSE(b->IsStatus(BASE_CONNECTED));
  Flush();
  std::vector<event::EventT> got = inbox_.Take();
  ASSERT_FALSE(got.empty());
  // The inbox may still hold the status 1 of the Connect above, so the last event is the one that
  // decides what clients see.
  EXPECT_EQ(StatusOf(got.back()), 0) << "clients see it closed";

  // The next command takes it over as it is.
  ASSERT_FALSE(bases_->Connect("b1", -1, "test"));
  EXPECT_EQ(b->Db(), db);
  EXPECT_FALSE(b->Lingering());
  EXPECT_TRUE(b->IsStatus(BASE_CONNECTED));
  // Taking over a lingering base is not an open, so it must not trigger the check that follows an
  // unclean stop.
  EXPECT_EQ(checks_, 0);
  ASSERT_FALSE(bases_->Disconnect("b1", -1, LastCloseT::kLinger));

  // The linger sleeps on the fake clock in another thread. Advancing before it sleeps could pass
  // unnoticed, so the test waits until one sleeper is registered.
  info_clock_.WaitForSleepers(1);
  // The linger lasts 3 s: after 2999 ms the base must still be open, and the one remaining
  // millisecond closes it.
  info_clock_.Advance(std::chrono::seconds(3) - std::chrono::milliseconds(1));
  EXPECT_FALSE(db->IsClose()) << "closed before its time";
  info_clock_.Advance(std::chrono::milliseconds(1));
  // Closing happens in the other thread, so both effects are polled. Closing the instance and
  // dropping the base's pointer to it are two steps, and each gets its own wait.
  ASSERT_TRUE(WaitFor([&] { return db->IsClose(); }, "the linger's end to close the base"));
  ASSERT_TRUE(WaitFor([&] { return b->Db() == nullptr; }, "the instance to be dropped"));
  EXPECT_FALSE(b->Lingering());
  EXPECT_FALSE(Exists(Data() + "/b1.lock")) << "not a clean close";

  // A client's own release closes at once, as before.
  ASSERT_FALSE(bases_->Connect("b1", -1, "test"));
  ASSERT_FALSE(bases_->Disconnect("b1", -1));
  EXPECT_EQ(b->Db(), nullptr);
}

// Nothing waits for the linger: whatever needs a lingering base closed closes
// it at once, and a held base is never closed by it.
TEST_F(BasesTest, LingeringBaseIsClosedAtOnceWhenNeeded) {
  struct Case {
    const char* what;
    std::function<cust_error::Error(BaseT&)> act;
  };
  // A held base stays open and unmoved.
  ASSERT_FALSE(bases_->Add(Settings("held", Data())));
  ASSERT_FALSE(bases_->Connect("held", -1, "test"));
  // CloseIdle reports no error for a held base; it just leaves it open. Success therefore does not
  // mean that the base is closed.
  EXPECT_FALSE(bases_->CloseIdle("held"));
  EXPECT_FALSE(MustGet("held")->Db()->IsClose());
  EXPECT_TRUE(Is(bases_->Move("held", "b3", Data()), cust_error::BaseCannotByMoved));
  ASSERT_FALSE(bases_->Disconnect("held", -1));

  // Each action runs on a freshly lingering b1 and must succeed without the clock being moved,
  // which proves that it does not wait for the linger to run out.
  const Case cases[] = {
      {"move", [&](BaseT&) { return bases_->Move("b1", "b1", Tmp() + "/moved"); }},
      {"rename", [&](BaseT&) { return bases_->Move("b1", "b2", Data()); }},
      {"remove", [&](BaseT&) { return bases_->Remove("b1"); }},
      {"close idle", [&](BaseT&) { return bases_->CloseIdle("b1"); }},
      {"repair",
       [&](BaseT& b) {
         RepairOptions ro;
         ro.bus = &bus_;
         // RepairBase's outcome is read from the base itself: it counts as done when the busy flag
         // is cleared and no instance is left. Anything else is turned into BaseBusy to fail the
         // case.
         RepairBase(b, ro);
         return b.IsStatus(BASE_BUSY) || b.Db() != nullptr ? cust_error::Error(cust_error::BaseBusy)
                                                           : cust_error::Error();
       }},
      {"dispose", [&](BaseT&) { return bases_->Dispose(); }},  // last: it refuses connections
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The move case leaves b1 in another folder and the rename case leaves it as b2. Both names
    // are removed before each round, and the error for a name that is absent is ignored.
    for (const char* name : {"b1", "b2"}) (void)bases_->Remove(name);
    ASSERT_FALSE(bases_->Add(Settings("b1", Data())));
    BasesT::BasePtr b = MustGet("b1");
    ASSERT_FALSE(bases_->Connect("b1", -1, "test"));
    std::shared_ptr<Sorvik> db = b->Db();
    ASSERT_FALSE(bases_->Disconnect("b1", -1, LastCloseT::kLinger));
    ASSERT_TRUE(b->Lingering());
    EXPECT_FALSE(c.act(*b));
    // db was taken before the release, so this proves that the lingering instance was closed and
    // not merely forgotten by the base.
    EXPECT_TRUE(db->IsClose());
    EXPECT_FALSE(b->Lingering());
  }
}

// Opening a base whose files are gone must fail instead of creating an empty base in their place.
// The folder is emptied behind the catalogue's back, and Remove must still work afterwards.
TEST_F(BasesTest, MissingDataFileIsRefusedAndNothingIsMade) {
  for (const char* kind : {"fs", "fs_mp"}) {
    SCOPED_TRACE(kind);
    const std::string folder = Data() + "/" + kind;
    BaseSettingsT s = Settings("b1", folder);
    s.FsType = kind;
    ASSERT_FALSE(bases_->Add(s));
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      std::filesystem::remove(e.path());
    }
    EXPECT_TRUE(Is(bases_->Connect("b1", -1, "test"), cust_error::BaseInvalidPath));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    BasesT::BasePtr b = MustGet("b1");
    EXPECT_EQ(b->GetConnectionsCount(), 0);
    EXPECT_EQ(b->Db(), nullptr);
    ASSERT_FALSE(bases_->Remove("b1"));
  }
}

TEST_F(BasesTest, FailedOpenLeavesTheCountAndForgetsTheInstance) {
  ASSERT_FALSE(bases_->Add(Settings("b1", Data())));
  BasesT::BasePtr b = MustGet("b1");
  // The flag is set in memory only, with the files intact, so the refusal comes from the status.
  // The failed Connect must leave the count at 0 and no instance behind.
  b->SetStatus(BASE_CORRUPTED, NO_ONE);
  EXPECT_TRUE(Is(bases_->Connect("b1", -1, "test"), cust_error::BaseCorrupted));
  EXPECT_EQ(b->GetConnectionsCount(), 0);
  EXPECT_EQ(b->Db(), nullptr);
}

// A check or repair owns the base while BASE_BUSY is set: no connection, and
// neither Remove nor Dispose may close the instance it works on.
TEST_F(BasesTest, BusyBaseIsLeftToItsCheckOrRepair) {
  ASSERT_FALSE(bases_->Add(Settings("busy", Data())));
  ASSERT_FALSE(bases_->Add(Settings("other", Data())));
  BasesT::BasePtr b = MustGet("busy");
  // The repair's private instance, as the repair module opens it.
  SorvikOptions so;
  // Opening through Sorvik and not through Connect gives the base an instance while its connection
  // count stays 0. The busy flag is then what keeps Remove and Dispose away from it.
  ASSERT_FALSE(Sorvik::Open(*b, "repair", so));
  std::shared_ptr<Sorvik> repairs = b->Db();
  b->SetStatus(BASE_BUSY, NO_ONE);
  ASSERT_FALSE(bases_->Connect("other", -1, "test"));

  EXPECT_TRUE(Is(bases_->Connect("busy", -1, "test"), cust_error::BaseBusy));
  EXPECT_EQ(b->GetConnectionsCount(), 0);
  EXPECT_TRUE(Is(bases_->Remove("busy"), cust_error::BaseBusy));
  // Move reports a busy base as BaseCannotByMoved, the same error as for a connected one, while
  // Connect and Remove say BaseBusy.
  EXPECT_TRUE(Is(bases_->Move("busy", "moved", Data()), cust_error::BaseCannotByMoved));
  EXPECT_TRUE(bases_->Get("busy").ok());
  EXPECT_TRUE(Exists(Data() + "/busy.p0"));

  // Dispose returns BaseBusy because of one base but still goes through the rest: "other" had a
  // connection and is closed all the same.
  EXPECT_TRUE(Is(bases_->Dispose(), cust_error::BaseBusy));
  EXPECT_FALSE(repairs->IsClose());
  EXPECT_TRUE(MustGet("other")->Db()->IsClose());

  // Dispose has begun: no more connections.
  EXPECT_TRUE(Is(bases_->Connect("other", -1, "test"), cust_error::BaseBusy));

  // The owner's part is played by hand: close the instance, drop it from the base, then clear the
  // flag. After that the Dispose in TearDown finds no busy base.
  EXPECT_FALSE(repairs->Close());
  b->ClearDb();
  b->ClearStatus(BASE_BUSY, NO_ONE);
}

// ---- Remove ---------------------------------------------------------------------

TEST_F(BasesTest, RemoveMatchesItsNameLiterally) {
  ASSERT_FALSE(bases_->Add(Settings("b1", Data())));
  // "b1.x" begins with "b1.", so removal by prefix would take its part file too.
  ASSERT_FALSE(bases_->Add(Settings("b1.x", Data())));
  ASSERT_FALSE(bases_->Connect("b1", -1, "test"));
  EXPECT_TRUE(Is(bases_->Remove("b1"), cust_error::BaseInUsed));
  ASSERT_FALSE(bases_->Disconnect("b1", -1));
  // The first five names are files of b1 and must go. The other six resemble them: some contain
  // characters that a pattern would treat as wildcards, others differ by an extra letter, an extra
  // dot or a longer ending.
  for (const char* f : {"b1.bmi", "b1.dmi", "b1.lock", "b1.sbt", "b1.srd", "b?1.p0", "b.1.p0",
                        "b*.p0", "b1x.p0", "b1.p0.tmp", "xb1.p0"}) {
    Touch(Data() + "/" + f);
  }
  std::filesystem::create_directories(Data() + "/b1.dir");
  ASSERT_FALSE(
      store_->NewInsert().To("grp/b1").Insert(cross_def::Map{{"id", cross_def::Value("g1")}}));
  ASSERT_FALSE(
      store_->NewInsert().To("grp/b1.x").Insert(cross_def::Map{{"id", cross_def::Value("g2")}}));
  ASSERT_FALSE(bases_->Remove("b1"));

  // What remains is the six lookalikes, the part file of b1.x and the folder b1.dir, in byte
  // order: "*" sorts before ".", that before "1", and "?" after the digits.
  EXPECT_EQ(Files(Data()), (std::vector<std::string>{"b*.p0", "b.1.p0", "b1.dir", "b1.p0.tmp",
                                                     "b1.x.p0", "b1x.p0", "b?1.p0", "xb1.p0"}));
  EXPECT_FALSE(Exists(Tmp() + "/cfg/grp/b1"));
  EXPECT_TRUE(Exists(Tmp() + "/cfg/grp/b1.x"));
  EXPECT_EQ(Doc("b1"), nullptr);
  EXPECT_TRUE(Is(bases_->Get("b1").error(), cust_error::BaseNotFound));
  EXPECT_TRUE(bases_->Get("b1.x").ok());
  EXPECT_TRUE(Is(bases_->Remove("b1"), cust_error::BaseNotFound));
}

// A name from a stored document is not trusted as a folder of the store.
TEST_F(BasesTest, RemoveKeepsTheStoreForANameThatIsNoPlainName) {
  // The name used below is "../udl". Joined to the group folder it would lead from grp to this
  // collection, so u1 is the document that would disappear.
  ASSERT_FALSE(
      store_->NewInsert().To("udl").Insert(cross_def::Map{{"id", cross_def::Value("u1")}}));
  ASSERT_FALSE(
      store_->NewInsert().To("grp/x").Insert(cross_def::Map{{"id", cross_def::Value("g")}}));
  // The document's key is plain, the name inside it is not.
  auto folder = store_->CollectionFolder("bases");
  ASSERT_TRUE(folder.ok());
  std::filesystem::create_directories(*folder);
  BaseSettingsT s = Settings("../udl", Data());
  s.Uid = "s1";
  // The document is written directly under the key "evil", past the checks of Add, which refuses
  // such names. Init then lists the base under the name inside the document.
  ASSERT_FALSE(store_->PutDocument("evil", *folder,
                                   std::make_shared<const cross_def::Map>(cobaltine::Map(s, "db")),
                                   store_->Options().CalcOption("bases")));
  ASSERT_FALSE(bases_->Init());
  ASSERT_TRUE(bases_->Get("../udl").ok());

  bases_->Remove("../udl");
  EXPECT_TRUE(Exists(Tmp() + "/cfg/udl/u1"));
  EXPECT_TRUE(Exists(Tmp() + "/cfg/grp/x"));
}

TEST_F(BasesTest, RemoveOfAMemoryBaseDropsItsArea) {
  ASSERT_FALSE(bases_->Add(Settings("m", Data(), "mem_fs")));
  ASSERT_FALSE(bases_->Connect("m", -1, "test"));
  ASSERT_FALSE(bases_->Disconnect("m", -1));
  // Built from the same folder, name and kind as the base, so it reaches the journal area in
  // memory that belongs to "m".
  const BaseInterface journal = JournalInterface(BaseInterface(0, Data(), "m", "mem_fs", 0));
  auto journal_bytes = [&]() -> int64_t {
    cust_error::Result<std::unique_ptr<FS>> fs = journal.OpenFile();
    // Failures return -1, so they cannot be mistaken for the empty journal that the test expects
    // after Remove.
    EXPECT_TRUE(fs.ok());
    if (!fs.ok()) return -1;
    cust_error::Result<int64_t> n = (*fs)->Stat();
    EXPECT_FALSE((*fs)->Close());
    return n.ok() ? *n : -1;
  };
  {
    cust_error::Result<std::unique_ptr<FS>> fs = journal.OpenFile();
    ASSERT_TRUE(fs.ok());
    // Without these 64 bytes, a length of 0 after Remove would prove nothing.
    ASSERT_FALSE((*fs)->WriteAt(std::vector<uint8_t>(64, 7), 0));
    ASSERT_FALSE((*fs)->Close());
  }
  ASSERT_FALSE(bases_->Remove("m"));
  // The area of a removed base would make this a base with stale blocks,
  // its journal one with blocks written back from another base.
  EXPECT_EQ(journal_bytes(), 0);
  ASSERT_FALSE(bases_->Add(Settings("m", Data(), "mem_fs")));
}

// ---- Move -----------------------------------------------------------------------

class BasesMoveTest : public BasesTest {
 protected:
  // b1 in data with two part files, its beside files (the block journal
  // the open made among them), an open marker, a backup mark and one tag
  // group.
  void SetUp() override {
    // The steps depend on each other: the open makes the index, free list and journal, and the
    // marker and extra files are planted after the close. Planted earlier, they would be there for
    // the open to meet.
    ASSERT_FALSE(bases_->Add(Settings("b1", Data())));
    // A real index and free list, then what an unclean stop leaves.
    ASSERT_FALSE(bases_->Connect("b1", -1, "test"));
    ASSERT_FALSE(bases_->Disconnect("b1", -1));
    Touch(Data() + "/b1.p1", "part1");
    for (const char* ext : {".srd", ".lock", ".sbt"}) Touch(Data() + "/b1" + ext, "");
    ASSERT_FALSE(
        store_->NewInsert().To("grp/b1").Insert(cross_def::Map{{"id", cross_def::Value("g1")}}));
    // Selecting once puts the collection into the store's cache, so the later selects also show
    // whether Move keeps the cache in step with the folder it renames.
    ASSERT_TRUE(store_->NewSelect().From("grp/b1").Select().ok());  // cached
    // Failures are injected by rename number, so counting must start at zero with the Move itself.
    renames_ = 0;
  }

  std::vector<std::string> OldFiles() const {
    // b1.rwj is not touched in SetUp: it comes from the open. b1.sbt is listed because it exists
    // before a move, though Move leaves it where it is.
    return {"b1.bmi", "b1.dmi", "b1.lock", "b1.p0", "b1.p1", "b1.rwj", "b1.sbt", "b1.srd"};
  }
};

TEST_F(BasesMoveTest, MovesFilesMarkerGroupsAndDocument) {
  const std::string to = Tmp() + "/new/place";
  ASSERT_FALSE(bases_->Move("b1", "b2", to));
  // The eight are p0 and p1, then bmi, dmi, srd, rwj and lock, then the group folder grp/b1.
  EXPECT_EQ(renames_, 8);  // two parts, five beside files, the tag groups
  EXPECT_EQ(Files(to), (std::vector<std::string>{"b2.bmi", "b2.dmi", "b2.lock", "b2.p0", "b2.p1",
                                                 "b2.rwj", "b2.srd"}));
  EXPECT_EQ(Files(Data()), (std::vector<std::string>{"b1.sbt"}));

  auto groups = store_->NewSelect().From("grp/b2").Select();
  ASSERT_TRUE(groups.ok());
  EXPECT_EQ(groups->size(), 1u);
  EXPECT_FALSE(store_->NewSelect().From("grp/b1").Select().ok());

  EXPECT_EQ(Doc("b1"), nullptr);
  EXPECT_EQ(Text(Doc("b2"), "path"), to);
  EXPECT_EQ(Text(Doc("b2"), "name"), "b2");
  EXPECT_EQ(MustGet("b2")->Settings().Path, to);
  EXPECT_TRUE(Is(bases_->Get("b1").error(), cust_error::BaseNotFound));

  // The marker came along, so the base that was not closed is checked.
  std::filesystem::remove(to + "/b2.p1");  // not a part the base wrote
  std::filesystem::remove(to + "/b2.srd");
  ASSERT_FALSE(bases_->Connect("b2", -1, "test"));
  EXPECT_EQ(checks_, 1);
  ASSERT_FALSE(bases_->Disconnect("b2", -1));
}

TEST_F(BasesMoveTest, SameNameOtherFolder) {
  ASSERT_FALSE(bases_->Move("b1", "b1", Tmp() + "/elsewhere"));
  EXPECT_EQ(Files(Tmp() + "/elsewhere"),
            (std::vector<std::string>{"b1.bmi", "b1.dmi", "b1.lock", "b1.p0", "b1.p1", "b1.rwj",
                                      "b1.srd"}));
  EXPECT_EQ(MustGet("b1")->Settings().Path, Tmp() + "/elsewhere");
  EXPECT_EQ(Text(Doc("b1"), "path"), Tmp() + "/elsewhere");
  // The group folder is named after the base, so with an unchanged name it must stay as it is and
  // not be deleted as the old one.
  EXPECT_TRUE(Exists(Tmp() + "/cfg/grp/b1"));
}

// Every failure, at any rename or at the store, puts every file, the tag
// groups and the document back as they were.
TEST_F(BasesMoveTest, AnyFailurePutsEverythingBack) {
  const std::string to = Tmp() + "/new";
  struct Case {
    const char* what;
    int fail_at;  // rename number, -1: the store update fails
    int err;
  };
  // The numbers mirror the order in which Move renames: parts, index, free list, series file,
  // journal, marker, groups. With failure at 4, the renames 0 to 3 have been done and must be
  // undone. A change to that order has to be repeated here.
  const std::vector<Case> cases = {
      {"first part", 0, EACCES}, {"second part", 1, EIO},  {"index", 2, EACCES},
      {"free list", 3, EXDEV},   {"series file", 4, EIO},  {"block journal", 5, EACCES},
      {"marker", 6, EXDEV},      {"tag groups", 7, EXDEV}, {"store update", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    renames_ = 0;
    rename_fail_.clear();
    if (c.fail_at >= 0) rename_fail_[c.fail_at] = c.err;
    // A case with -1 lets all renames pass and fails at the store update, so the complete set of
    // renames has to be undone.
    update_fail_->fail = c.fail_at < 0;
    cust_error::Error err = bases_->Move("b1", "b2", to);
    update_fail_->fail = false;
    ASSERT_TRUE(err);
    if (c.fail_at < 0) {
      EXPECT_EQ(err.Text(), "injected store failure");
    } else {
      // The system's own text for the error code must reach the caller. EXDEV, a rename across
      // volumes, is treated as a failure like the others.
      EXPECT_NE(err.Text().find(std::strerror(c.err)), std::string::npos) << err.Text();
    }
    EXPECT_EQ(Files(Data()), OldFiles());
    EXPECT_FALSE(Exists(to)) << "the folder Move made stays";
    EXPECT_TRUE(Exists(Tmp() + "/cfg/grp/b1"));
    EXPECT_FALSE(Exists(Tmp() + "/cfg/grp/b2"));
    auto groups = store_->NewSelect().From("grp/b1").Select();
    // The select goes through the store and not just the folder, so a cache that still reflected
    // the half-done move would show up here.
    ASSERT_TRUE(groups.ok()) << groups.error().Text();
    EXPECT_EQ(groups->size(), 1u);
    EXPECT_EQ(Text(Doc("b1"), "path"), Data());
    EXPECT_EQ(Doc("b2"), nullptr);
    EXPECT_EQ(MustGet("b1")->Settings().Path, Data());
  }
  // And the same move then goes through.
  rename_fail_.clear();
  ASSERT_FALSE(bases_->Move("b1", "b2", to));
  EXPECT_EQ(Text(Doc("b2"), "path"), to);
}

TEST_F(BasesMoveTest, Refusals) {
  ASSERT_FALSE(bases_->Add(Settings("b3", Data())));
  Touch(Tmp() + "/occupied/b9.p0");
  EXPECT_TRUE(Is(bases_->Move("b1", "b3", Data()), cust_error::BaseAlreadyExist));
  EXPECT_TRUE(Is(bases_->Move("b1", "b2", "/proc/x"), cust_error::BaseInvalidPath));
  EXPECT_TRUE(Is(bases_->Move("b1", "b2", "C:\\Windows\\x"), cust_error::BaseInvalidPath));
  EXPECT_TRUE(Is(bases_->Move("zz", "b2", Data()), cust_error::BaseNotFound));
  EXPECT_TRUE(Is(bases_->Move("b1", "a/b", Data()), cust_error::IncorrectBaseName));
  // rename(2) would replace another base's files.
  EXPECT_TRUE(Is(bases_->Move("b1", "b9", Tmp() + "/occupied"), cust_error::BaseFilesAlreadyExist));
  ASSERT_FALSE(bases_->Connect("b3", -1, "test"));
  EXPECT_TRUE(Is(bases_->Move("b3", "b4", Data()), cust_error::BaseCannotByMoved));
  ASSERT_FALSE(bases_->Disconnect("b3", -1));
  // No rename at all means that the refusals are decided before the first file is touched, so
  // there is nothing to undo.
  EXPECT_EQ(renames_, 0);
  for (const std::string& f : OldFiles()) EXPECT_TRUE(Exists(Data() + "/" + f)) << f;
}

// A stored null used to make the strict update of a move fail.
TEST_F(BasesMoveTest, StoresTransitValuesWhole) {
  BasesT::BasePtr b = MustGet("b1");
  // The case depends on starting from a stored null; the move must replace it with the map holding
  // "line".
  ASSERT_TRUE(Doc("b1")->at("transit_values").IsNothing());
  b->SetTransitValue("line", cross_def::Value("a"));
  ASSERT_FALSE(bases_->Move("b1", "b1", Tmp() + "/t"));
  const cross_def::Map* tv = Doc("b1")->at("transit_values").AsMap();
  ASSERT_NE(tv, nullptr);
  EXPECT_EQ(tv->at("line"), cross_def::Value("a"));
}

// ---- Update, Init ---------------------------------------------------------------

TEST_F(BasesTest, UpdateStoresAUidAndNeverReplacesAStoredOne) {
  BaseSettingsT s = Settings("nouid", Data());
  ASSERT_FALSE(store_->NewInsert().To("bases").Insert(cobaltine::Map(s, "db")));
  ASSERT_FALSE(bases_->Init());
  // The inserted document has no uid, so Init must make one. It has to be written back as well, or
  // the base would get another uid at the next start.
  const std::string uid = MustGet("nouid")->Settings().Uid;
  EXPECT_EQ(uid.rfind("s", 0), 0u);
  EXPECT_EQ(Text(Doc("nouid"), "uid"), uid);

  BasesT again(store_.get(), cfg_.get(), Options());
  ASSERT_FALSE(again.Init());
  BasesT::BasePtr b = *again.Get("nouid");
  EXPECT_EQ(b->Settings().Uid, uid);

  BaseSettingsT changed = b->Settings();
  // The changed uid and the changed comment go into one Update: the comment must be stored while
  // the uid in the store wins over s999.
  changed.Uid = "s999";
  changed.Comment = "note";
  b->SetSettings(changed);
  ASSERT_FALSE(again.Update(*b));
  EXPECT_EQ(Text(Doc("nouid"), "uid"), uid);
  EXPECT_EQ(Text(Doc("nouid"), "comment"), "note");
}

// Transit values used to be merged key by key, so a removed one came back.
TEST_F(BasesTest, UpdateStoresTransitValuesWhole) {
  ASSERT_FALSE(bases_->Add(Settings("b1", Data())));
  BasesT::BasePtr b = MustGet("b1");
  b->SetTransitValue("a", cross_def::Value(int64_t{1}));
  b->SetTransitValue("b", cross_def::Value("two"));
  ASSERT_FALSE(bases_->Update(*b));
  // Between the two updates "a" disappears from the record. Merging into the stored map would keep
  // it, so the reloaded base must lack "a" and still have "b".
  b->RemoveTransitValue("a");
  ASSERT_FALSE(bases_->Update(*b));

  BasesT again(store_.get(), cfg_.get(), Options());
  ASSERT_FALSE(again.Init());
  BasesT::BasePtr r = *again.Get("b1");
  EXPECT_FALSE(r->GetTransitValue("a").second);
  EXPECT_EQ(r->GetTransitValue("b").first, cross_def::Value("two"));
  EXPECT_EQ(r->Settings().Uid, b->Settings().Uid);

  // A record the catalogue no longer holds writes nothing.
  ASSERT_FALSE(bases_->Move("b1", "b2", Data()));
  EXPECT_TRUE(Is(bases_->Update(*b), cust_error::BaseNotFound));
  EXPECT_EQ(Doc("b1"), nullptr);
}

TEST_F(BasesTest, InitTakesOverTheLegacyFileOnce) {
  // l1 has a uid, a leftover status and an empty kind; l2 has a kind but no uid. Taking them over
  // must keep s42, reset the status to 0, turn the empty kind into fs_mp and give l2 a generated
  // uid.
  Touch(Root() + "/bases.json", R"({"List": {
      "l1": {"uid": "s42", "name": "l1", "path": ")" +
                                    Data() + R"(", "data_size": 100,
             "status": 5, "fs_type": ""},
      "l2": {"name": "l2", "path": ")" +
                                    Data() + R"(", "fs_type": "fs"}}})");
  ASSERT_FALSE(bases_->Init());
  EXPECT_FALSE(Exists(Root() + "/bases.json"));
  BasesT::BasePtr l1 = MustGet("l1");
  EXPECT_EQ(l1->Settings().Uid, "s42");
  EXPECT_EQ(l1->Settings().FsType, "fs_mp");
  EXPECT_EQ(l1->StatusFlag(), 0);
  EXPECT_EQ(Text(Doc("l1"), "uid"), "s42");
  EXPECT_EQ(Text(Doc("l2"), "fs_type"), "fs");
  EXPECT_EQ(Text(Doc("l2"), "uid").rfind("s", 0), 0u);

  // The next start finds them in the store.
  Touch(Root() + "/bases.json", R"({"List": {"l3": {"name": "l3"}}})");
  BasesT again(store_.get(), cfg_.get(), Options());
  ASSERT_FALSE(again.Init());
  EXPECT_EQ(again.GetList().size(), 2u);
  EXPECT_TRUE(Exists(Root() + "/bases.json"));
}

TEST_F(BasesTest, InitWithABrokenLegacyFileInsertsNothing) {
  // In the first text "a" is valid and "b" is a number. Since "a" must not be stored either, all
  // entries have to be converted before the first insert. The other texts are a JSON array and an
  // unfinished object.
  for (const char* text : {R"({"List": {"a": {"name": "a"}, "b": 7}})", "[1]", "{"}) {
    SCOPED_TRACE(text);
    Touch(Root() + "/bases.json", text);
    BasesT bases(store_.get(), cfg_.get(), Options());
    EXPECT_TRUE(bases.Init());
    EXPECT_EQ(Doc("a"), nullptr);
    EXPECT_TRUE(Exists(Root() + "/bases.json"));
  }
}

// ---- GetInfo --------------------------------------------------------------------

TEST_F(BasesTest, GetInfoCachesDiskFiguresForAMinute) {
  ASSERT_FALSE(bases_->Add(Settings("b1", Data())));
  // The sizes 100, 10 and 1000 differ so that the sum shows which files were counted: the first
  // two belong to the base, the .sbt file does not.
  Touch(Data() + "/b1.p1", std::string(100, 'x'));
  Touch(Data() + "/b1.bmi", std::string(10, 'x'));
  Touch(Data() + "/b1.sbt", std::string(1000, 'x'));  // not the base's data
  BasesT::BasePtr b = MustGet("b1");

  auto first = bases_->GetInfo(*b);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->BaseSize, BlockSize(200) + 100 + 10);
  EXPECT_EQ(first->Series, 0);
  EXPECT_EQ(disk_queries_, 1);

  // At exactly 60 seconds the cached disk figures still count; one second later, at 61, they are
  // queried again. Memory figures are not cached, so the second call already makes a second memory
  // query.
  info_clock_.Advance(std::chrono::seconds(60));
  auto second = bases_->GetInfo(*b);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(disk_queries_, 1);
  EXPECT_EQ(second->DiskStat, first->DiskStat);
  EXPECT_EQ(memory_queries_, 2);
  EXPECT_NE(second->MemStat, first->MemStat);

  info_clock_.Advance(std::chrono::seconds(1));
  auto third = bases_->GetInfo(*b);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(disk_queries_, 2);
  EXPECT_NE(third->DiskStat, first->DiskStat);

  // Series of an open base come from its catalogue and stay after it closes.
  ASSERT_FALSE(bases_->Add(Settings("b2", Data())));
  b = MustGet("b2");
  ASSERT_FALSE(bases_->Connect("b2", -1, "test"));
  SeriesT s;
  // Takes the first id above the reserved range.
  s.Id = EndReservedId + 1;
  s.Name = "s";
  s.Type = 1;
  ASSERT_FALSE(b->Db()->Series().Add(s));
  EXPECT_EQ(bases_->GetInfo(*b)->Series, 1);
  ASSERT_FALSE(bases_->Disconnect("b2", -1));
  // The instance is gone after the last release, so this 1 has to come from the count remembered
  // by the earlier GetInfo.
  EXPECT_EQ(bases_->GetInfo(*b)->Series, 1);
}

TEST_F(BasesTest, GetInfoTakesRelativeStoredPathsBelowTheDataRoot) {
  BaseSettingsT s = Settings("r1", "./rel");
  s.Uid = "s5";
  ASSERT_FALSE(store_->NewInsert().To("bases").Insert(cobaltine::Map(s, "db")));
  ASSERT_FALSE(bases_->Init());
  BasesT::BasePtr b = MustGet("r1");
  // The file holds four bytes below the data root. A size of 4 therefore shows that the stored
  // "./rel" was resolved there and not against the working folder.
  Touch(Root() + "/rel/r1.p0", "1234");
  auto info = bases_->GetInfo(*b);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(b->Settings().Path, Root() + "/rel");
  EXPECT_EQ(info->BaseSize, 4);
}

TEST(BaseStatT, JsonForm) {
  BaseStatT st;
  st.BaseSize = 4050;
  st.Series = 3;
  st.DiskStat = {.Total = 10, .Free = 4, .Used = 6, .UsedPercent = 60};
  st.MemStat = {.Total = 8, .Free = 2, .Used = 6, .UsedPercent = 75.5};
  st.lastScan = concurrency::Clock::time_point{};
  // lastScan does not appear in the output. Byte counts are written as whole numbers, while
  // usedPercent is a floating-point value, so 60 comes out as 60.0.
  EXPECT_EQ(st.ToJson(), R"({"BaseSize":4050,"Series":3,)"
                         R"("DiskStat":{"total":10,"free":4,"used":6,"usedPercent":60.0},)"
                         R"("MemStat":{"total":8,"free":2,"used":6,"usedPercent":75.5}})");
}

TEST(MachineMemory, FromMeminfo) {
  // Free is taken from MemAvailable and not from MemFree: 250 * 1024 = 256000. With a total of
  // 1000 * 1024 = 1024000, the used part is 768000, which is 75 percent.
  auto u = ParseMeminfo("MemTotal:       1000 kB\nMemFree:  10 kB\nMemAvailable:    250 kB\n");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Total, 1024000u);
  EXPECT_EQ(u->Free, 256000u);
  EXPECT_EQ(u->Used, 768000u);
  EXPECT_DOUBLE_EQ(u->UsedPercent, 75);
  // Without MemAvailable the text is refused; there is no fallback to another line.
  EXPECT_FALSE(ParseMeminfo("MemTotal: 1000 kB\n").ok());
  // These calls ask the machine that runs the test, so they check for success alone and not for
  // figures.
  EXPECT_TRUE(MachineMemory().ok());
  EXPECT_TRUE(VolumeUsage("/").ok());
  EXPECT_FALSE(VolumeUsage("/no/such/folder").ok());
}

}  // namespace
}  // namespace core
