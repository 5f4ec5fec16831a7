/*
 * Runs MapIndexBlockT against real files in a test directory: what Open accepts, what Save and
 * Close write, and when the debounced saver acts. Results are checked in the raw bytes and by
 * opening another container on the same stem. The before_rename hook counts in rewrites_, which
 * tells a save that wrote from one that returned early. DebounceTest adds a manual clock, so the
 * quiet period passes only when a test advances it. An Error converts to true on failure, so
 * ASSERT_FALSE around Open, Save, Close or Delete asserts success.
 */
#include "core/block_index/map_index_block.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "brisklet/test_hex.h"
#include "core/base_fs/test_dir_for_test.h"
#include "foundation/concurrency/manual_clock.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"
#include "foundation/util/big_endian.h"
#include "foundation/util/buff_reader.h"
#include "foundation/concurrency/wait_for_test.h"

namespace core {
namespace {

using brisklet::testing::Unhex;
using std::chrono::milliseconds;

// A missing file gives an empty vector, the same as an empty one; the test of the leftover
// temporary file relies on that.
std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// One block at offset e with one range over it. The range matters for sizes: Open adds none of its
// own, and the record takes 108 bytes, a 4-byte length and a 104-byte payload.
MapIndexBlockT::Entry MakeEntry(int64_t id, int64_t e, int64_t max = 100) {
  auto entry = std::make_shared<BlockIndexT>(id);
  entry->SetS(e);
  entry->SetE(e);
  entry->SetMin(1);
  entry->SetMax(max);
  entry->SetCount(1);
  entry->SetRowCount(3);
  entry->MutableSubIndex().push_back({1, e, e, 1, max});
  return entry;
}

// Ids of the records of a ".bmi" image, in file order.
std::vector<int64_t> RecordIds(const std::vector<uint8_t>& b) {
  // Steps from length word to length word after the 8-byte version, so records of 108 bytes start
  // at 8, 116, 224. The id is the first 8 bytes of the payload. The image must hold whole records,
  // since only the length word is checked against the end.
  std::vector<int64_t> ids;
  for (size_t pos = 8; pos + 4 <= b.size();) {
    const uint32_t len = util::GetU32(b.data() + pos);
    ids.push_back(util::GetI64(b.data() + pos + 4));
    pos += 4 + len;
  }
  return ids;
}

class MapIndexBlockTest : public ::testing::Test {
 protected:
  std::string Stem() const { return dir_.File("base"); }
  std::string Path() const { return Stem() + ".bmi"; }

  // Options whose every file rewrite is counted.
  MapIndexBlockT::Options Counted() {
    MapIndexBlockT::Options o;
    // Returning no error lets the save go on to its rename. The hook captures the fixture, which
    // outlives the containers local to a test.
    o.io.before_rename = [this]() -> cust_error::Error {
      ++rewrites_;
      return {};
    };
    return o;
  }

  testing::TestDir dir_;
  // Atomic because the saver thread counts here while the test thread reads.
  std::atomic<int> rewrites_{0};
};

TEST_F(MapIndexBlockTest, FirstOpenCreatesAnEmptyFile) {
  MapIndexBlockT idx;
  ASSERT_FALSE(idx.Open(Stem()));
  EXPECT_EQ(idx.Len(), 0);
  EXPECT_TRUE(ReadBytes(Path()).empty());
  EXPECT_FALSE(idx.Changed());
}

TEST_F(MapIndexBlockTest, SavesInOrderOfEAndLoadsBack) {
  {
    MapIndexBlockT idx;
    ASSERT_FALSE(idx.Open(Stem()));
    idx.Store(1, MakeEntry(1, 8100));
    idx.Store(2, MakeEntry(2, 4050));
    // kNoBlock has to sort before every real offset, so this record is expected first in the file.
    idx.Store(3, MakeEntry(3, kNoBlock));
    idx.Store(SeriesInfoId, MakeEntry(SeriesInfoId, 12150));
    EXPECT_EQ(idx.Len(), 3);
    ASSERT_FALSE(idx.Close());
  }
  const std::vector<uint8_t> b = ReadBytes(Path());
  // 440 bytes: the version and four records of 108, the system series included although Len leaves
  // it out.
  ASSERT_EQ(b.size(), 8u + 4 * 108u);
  EXPECT_EQ(util::GetU64(b.data()), 3u);
  EXPECT_EQ(RecordIds(b), (std::vector<int64_t>{3, 2, 1, SeriesInfoId}));

  MapIndexBlockT idx;
  ASSERT_FALSE(idx.Open(Stem()));
  EXPECT_EQ(idx.Len(), 3);
  std::vector<MapIndexBlockT::Entry> all = idx.GetAll(true);
  ASSERT_EQ(all.size(), 4u);
  // The system series is last in the file, by E, but first here, because GetAll walks its separate
  // map before the ordinary one.
  EXPECT_EQ(all[0]->Id(), SeriesInfoId);
  EXPECT_EQ(idx.GetAll(false).size(), 3u);
  MapIndexBlockT::Entry e = idx.Load(1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->E(), 8100);
  EXPECT_EQ(e->RowCount(), 3);
  EXPECT_EQ(e->SubIndex(), (std::vector<BlockSubIndexT>{{1, 8100, 8100, 1, 100}}));
  EXPECT_EQ(idx.Load(99), nullptr);
}

TEST_F(MapIndexBlockTest, SavesOnlyWhenChanged) {
  MapIndexBlockT idx(Counted());
  ASSERT_FALSE(idx.Open(Stem()));
  idx.Store(1, MakeEntry(1, 4050));
  ASSERT_FALSE(idx.Save());
  // The first save cleared both the container's flag and the entry's dirty mark, so this one
  // returns before touching the file.
  ASSERT_FALSE(idx.Save());
  EXPECT_EQ(rewrites_, 1);
}

// Store, Delete and SetChanged raise the container's own flag. The last two cases touch only the
// entry, so Changed has to find them by asking each entry whether it is dirty.
TEST_F(MapIndexBlockTest, EveryChangeReachesTheNextSave) {
  // Each change lands after a save, as row writes do between periodic saves;
  // a clean close must still write it.
  const std::pair<const char*, std::function<void(MapIndexBlockT&)>> changes[] = {
      {"Store", [](MapIndexBlockT& m) { m.Store(2, MakeEntry(2, 8100)); }},
      {"Delete", [](MapIndexBlockT& m) { ASSERT_FALSE(m.Delete(1)); }},
      {"SetChanged", [](MapIndexBlockT& m) { m.SetChanged(); }},
      {"row write",
       [](MapIndexBlockT& m) {
         MapIndexBlockT::Entry e = m.Load(1);
         // A save encodes each entry under this lock, so a writer holds it across all the fields
         // that must reach the file together.
         std::lock_guard lk(e->mutex());
         e->SetMax(500);
         e->AddRowCount(1);
         e->MutableSubIndex().back().Max = 500;
       }},
      {"new write block",
       [](MapIndexBlockT& m) {
         MapIndexBlockT::Entry e = m.Load(1);
         std::lock_guard lk(e->mutex());
         e->SetE(8100);
       }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // The fixture is shared by all the cases, so the count starts again for each.
    rewrites_ = 0;
    std::vector<uint8_t> before;
    {
      MapIndexBlockT idx(Counted());
      ASSERT_FALSE(idx.Open(Stem()));
      idx.Store(1, MakeEntry(1, 4050));
      ASSERT_FALSE(idx.Save());
      before = ReadBytes(Path());
      ASSERT_FALSE(idx.Changed());
      change(idx);
      EXPECT_TRUE(idx.Changed());
      ASSERT_FALSE(idx.Close());
    }
    // One rewrite by the Save before the change and one by Close after it.
    EXPECT_EQ(rewrites_, 2);
    if (std::string(name) == "row write") {
      MapIndexBlockT idx;
      ASSERT_FALSE(idx.Open(Stem()));
      EXPECT_EQ(idx.Load(1)->Max(), 500);
      EXPECT_EQ(idx.Load(1)->RowCount(), 4);
      EXPECT_EQ(idx.Load(1)->SubIndex().back().Max, 500);
    }
    // Otherwise the next case would open with the entries this one saved.
    std::remove(Path().c_str());
  }
}

TEST_F(MapIndexBlockTest, DeleteOfAnUnknownSeriesChangesNothing) {
  MapIndexBlockT idx;
  ASSERT_FALSE(idx.Open(Stem()));
  idx.Store(SeriesInfoId, MakeEntry(SeriesInfoId, 4050));
  ASSERT_FALSE(idx.Save());
  cust_error::Error err = idx.Delete(7);
  EXPECT_TRUE(err == cust_error::IncorrectSeriesNotFound);
  // Delete returns before it raises the flag when nothing was erased, so a failed deletion causes
  // no rewrite.
  EXPECT_FALSE(idx.Changed());
  ASSERT_FALSE(idx.Delete(SeriesInfoId));
  EXPECT_EQ(idx.Load(SeriesInfoId), nullptr);
  EXPECT_TRUE(idx.Changed());
}

ssize_t FailingPwrite(int, const void*, size_t, off_t) {
  errno = EIO;
  return -1;
}

// Tears the write: a call for 224 bytes at offset 0 writes 112 and reports the short count, and a
// call for the rest, at a higher offset, fails with EIO.
ssize_t HalfPwrite(int fd, const void* p, size_t n, off_t off) {
  if (off > 0) {
    errno = EIO;
    return -1;
  }
  return ::pwrite(fd, p, n / 2, off);
}

TEST_F(MapIndexBlockTest, ACrashMidSaveKeepsTheOldIndex) {
  struct Case {
    const char* name;
    IndexFileIo io;
  };
  // The first two cases fail in the write itself. The third writes with the real pwrite and fails
  // in the hook, the last point at which the old file is still in place.
  const Case cases[] = {
      {"temporary write fails", {FailingPwrite, nullptr}},
      {"temporary write torn", {HalfPwrite, nullptr}},
      {"stopped before the rename", {::pwrite, [] { return cust_error::Error::Plain("killed"); }}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      MapIndexBlockT idx;
      ASSERT_FALSE(idx.Open(Stem()));
      idx.Store(1, MakeEntry(1, 4050, 100));
      ASSERT_FALSE(idx.Close());
    }
    const std::vector<uint8_t> old_bytes = ReadBytes(Path());

    MapIndexBlockT::Options o;
    o.io = c.io;
    MapIndexBlockT idx(o);
    ASSERT_FALSE(idx.Open(Stem()));
    idx.Store(2, MakeEntry(2, 8100));
    {
      MapIndexBlockT::Entry e = idx.Load(1);
      std::lock_guard lk(e->mutex());
      e->SetMax(999);
    }
    EXPECT_TRUE(idx.Save());
    // The failed save had already taken the entries' dirty marks, so it is the container's flag,
    // raised again on failure, that keeps the index changed.
    EXPECT_TRUE(idx.Changed());
    // Close reports the failure and keeps the entries for a later attempt.
    EXPECT_TRUE(idx.Close());
    EXPECT_EQ(idx.Len(), 2);

    EXPECT_EQ(ReadBytes(Path()), old_bytes);
    MapIndexBlockT again;
    ASSERT_FALSE(again.Open(Stem()));
    EXPECT_EQ(again.Len(), 1);
    // 100 is the value from the first, successful Close; the 999 set in memory never reached the
    // file.
    EXPECT_EQ(again.Load(1)->Max(), 100);
    // idx is still alive here, but its destructor does not save, so the file stays gone for the
    // next case.
    std::remove(Path().c_str());
  }
}

TEST_F(MapIndexBlockTest, ATemporaryFileLeftByACrashIsIgnored) {
  {
    MapIndexBlockT idx;
    ASSERT_FALSE(idx.Open(Stem()));
    idx.Store(1, MakeEntry(1, 4050));
    ASSERT_FALSE(idx.Close());
  }
  // These bytes would open as a version 3 index with two stray bytes and no series, so a Len of 1
  // proves that they were not read.
  WriteBytes(TempFileName(Path()), Unhex("00 00 00 00 00 00 00 03 ff ff"));
  MapIndexBlockT idx;
  ASSERT_FALSE(idx.Open(Stem()));
  EXPECT_EQ(idx.Len(), 1);
  EXPECT_TRUE(ReadBytes(TempFileName(Path())).empty());
}

// Collects log output in memory, under a fixed time, so that a test can search it.
class CaptureLog : public logger::LogEnv {
 public:
  logger::LocalTime Now() override { return {2024, 1, 2, 3, 4, 5}; }
  void WriteStdout(std::string_view bytes) override { out.append(bytes); }
  std::string out;
};

size_t Occurrences(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST_F(MapIndexBlockTest, OpenReadsShortAndStrayBytes) {
  BlockIndexT one(7);
  one.MutableSubIndex().push_back({1, 4050, 4050, 1, 2});
  const std::vector<uint8_t> rec = one.encode();
  auto file = [&](const char* version, std::vector<uint8_t> tail) {
    std::vector<uint8_t> b = Unhex(version);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const char* v3 = "0000000000000003";
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const cust_error::ErrorEntry* want;  // nullptr: opens
    int64_t len;
  };
  // The lengths sit on the edges of Open's checks. 7fffffff passes the top-bit test and fails
  // against the one byte left; 80000068 is 104 with the top bit set, and that test comes before
  // the size test. In the last case the length, 64, matches the payload, so the error has to come
  // from decode.
  const Case cases[] = {
      {"version only", file(v3, {}), nullptr, 0},
      {"one record", file(v3, rec), nullptr, 1},
      {"old version read the same way", file("0000000000000002", rec), nullptr, 1},
      {"three stray bytes", file(v3, cat(rec, {1, 2, 3})), nullptr, 1},
      {"record without ranges", file(v3, Unhex("00000008 0000000000000007")), nullptr, 1},
      {"version cut short", Unhex("00 00 00 00 03"), &util::ErrEOF, 0},
      {"last record cut short", file(v3, std::vector<uint8_t>(rec.begin(), rec.end() - 1)),
       &util::ErrEOF, 0},
      {"huge length in a short file", file(v3, Unhex("7fffffff 00")), &util::ErrEOF, 0},
      {"length with top bit", file(v3, Unhex("80000068")), &cust_error::BaseIndexCorrupted, 0},
      {"ranges announced past the payload",
       file(v3, Unhex("00000040" + std::string(16 * 7, '0') + "1000000000000000")), &ErrLoadIndex,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(Path(), c.bytes);
    CaptureLog log;
    logger::SetEnvForTest(&log);
    MapIndexBlockT idx;
    cust_error::Error err = idx.Open(Stem());
    // Put back before any exit from this pass, because log is a local of the loop body.
    logger::SetEnvForTest(nullptr);
    if (c.want != nullptr) {
      EXPECT_TRUE(cust_error::Is(err, *c.want)) << err.Text();
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(idx.Len(), c.len);
    // Byte 7 is the low byte of the big-endian version; every case that opens has at least 8
    // bytes.
    EXPECT_EQ(Occurrences(log.out, "old base format convertation statrt (map)"),
              c.bytes[7] == 2 ? 1u : 0u);
    if (c.len == 1) {
      // Every entry has at least one range for the updaters.
      EXPECT_EQ(idx.Load(7)->SubIndex().size(), 1u);
    }
    // The next save writes version 3 and drops the stray bytes.
    ASSERT_FALSE(idx.Close());
    // Open puts the records it read in through Store, which marks the index changed, so Close
    // rewrites the file with no other change. The version-only file stores nothing and stays at
    // its 8 bytes.
    const std::vector<uint8_t> saved = ReadBytes(Path());
    ASSERT_GE(saved.size(), 8u);
    EXPECT_EQ(util::GetU64(saved.data()), 3u);
    EXPECT_EQ(saved.size(), 8u + 108u * static_cast<size_t>(c.len));
  }
}

TEST_F(MapIndexBlockTest, CloseDropsOrdinarySeriesAndKeepsTheSystemSeries) {
  MapIndexBlockT idx(Counted());
  ASSERT_FALSE(idx.Open(Stem()));
  idx.Store(1, MakeEntry(1, 4050));
  idx.Store(SeriesInfoId, MakeEntry(SeriesInfoId, 8100));
  ASSERT_FALSE(idx.Close());
  EXPECT_EQ(idx.Load(1), nullptr);
  EXPECT_NE(idx.Load(SeriesInfoId), nullptr);
  idx.Store(2, MakeEntry(2, 12150));
  EXPECT_EQ(idx.Load(2), nullptr);
  EXPECT_EQ(idx.Len(), 0);
  // A save after close must not replace the file with what is left.
  idx.SetChanged();
  // The change is needed to get this error: an unchanged index returns success before Save looks
  // at closed_.
  EXPECT_TRUE(idx.Save());
  EXPECT_EQ(rewrites_, 1);
  EXPECT_EQ(RecordIds(ReadBytes(Path())).size(), 2u);
}

class DebounceTest : public MapIndexBlockTest {
 protected:
  MapIndexBlockT::Options Timed() {
    MapIndexBlockT::Options o;
    o.clock = &clock_;
    o.io.before_rename = [this]() -> cust_error::Error {
      // Set before the atomic count moves, so a test that has seen the count may read saved_at_
      // without a lock.
      saved_at_ = clock_.Now();
      ++rewrites_;
      return {};
    };
    return o;
  }
  // Lets the saver run until it sleeps again or has saved.
  void Settle() {
    // A saver that has saved may end without sleeping again, hence the second condition. Once
    // rewrites_ is above zero this no longer waits.
    concurrency::testing::WaitFor([&] { return clock_.Sleepers() != 0 || rewrites_ != 0; },
        "the saver to sleep or save");
  }
  // True once a saver waits on the clock. The real-time bound only keeps a
  // missing saver from hanging the test; a saver that exists gets there at once.
  bool SaverWaits() {
    return concurrency::testing::WaitFor([&] { return clock_.Sleepers() > 0; }, "the saver to wait on the clock");
  }

  concurrency::ManualClock clock_;
  concurrency::Clock::time_point saved_at_{};
};

// Requests come at 0, 0.5 and so on to 4.5 s, each restarting the quiet time, while the saver
// wakes about once a second. At 5 s it sees 0.5 s of quiet and sleeps again; at 6 s it sees 1.5 s
// and saves.
TEST_F(DebounceTest, ABurstOfRequestsSavesOnceAfterItEnds) {
  MapIndexBlockT idx(Timed());
  ASSERT_FALSE(idx.Open(Stem()));
  idx.Store(1, MakeEntry(1, 4050));
  for (int i = 0; i < 10; ++i) {
    idx.DebounceSave();
    Settle();
    // No advance after the last request, so the clock still shows its time when it is read below.
    if (i < 9) {
      clock_.Advance(milliseconds(500));
      Settle();
    }
  }
  const auto last = clock_.Now();
  EXPECT_EQ(rewrites_, 0);
  ASSERT_TRUE(concurrency::testing::WaitFor(
      [&] {
        // Small steps keep saved_at_ close to the saver's wake time; one long jump could overshoot
        // the 2 s bound.
        clock_.Advance(milliseconds(100));
        Settle();
        return rewrites_ != 0;
      },
      "the debounced save"));
  EXPECT_EQ(rewrites_, 1);
  EXPECT_GT(saved_at_ - last, std::chrono::seconds(1));
  EXPECT_LE(saved_at_ - last, std::chrono::seconds(2));
  // Close joins the saver, so the rename is done before the file is read, and it finds nothing
  // left to write.
  ASSERT_FALSE(idx.Close());
  EXPECT_EQ(rewrites_, 1);
  EXPECT_EQ(RecordIds(ReadBytes(Path())), std::vector<int64_t>{1});
}

TEST_F(DebounceTest, ClosePreemptsAPendingSaveAndSavesItself) {
  MapIndexBlockT idx(Timed());
  ASSERT_FALSE(idx.Open(Stem()));
  idx.Store(1, MakeEntry(1, 4050));
  idx.DebounceSave();
  // Makes sure the saver is asleep before Close. The clock stands still, so only the notification
  // from Close can wake it, and it must then leave without saving.
  clock_.WaitForSleepers(1);
  ASSERT_FALSE(idx.Close());
  EXPECT_EQ(rewrites_, 1);
  // No saver is left to rewrite the file after close.
  idx.DebounceSave();
  clock_.Advance(std::chrono::seconds(5));
  EXPECT_EQ(rewrites_, 1);
  EXPECT_EQ(RecordIds(ReadBytes(Path())), std::vector<int64_t>{1});
}

TEST_F(DebounceTest, AnIndexOpenedAgainAfterCloseDebouncesAgain) {
  MapIndexBlockT idx(Timed());
  ASSERT_FALSE(idx.Open(Stem()));
  idx.Store(1, MakeEntry(1, 4050));
  ASSERT_FALSE(idx.Close());
  // A second close neither fails nor lets a saver start.
  ASSERT_FALSE(idx.Close());
  idx.DebounceSave();
  clock_.Advance(std::chrono::seconds(5));
  EXPECT_EQ(rewrites_, 1);

  ASSERT_FALSE(idx.Open(Stem()));
  idx.Store(2, MakeEntry(2, 8100));
  idx.DebounceSave();
  ASSERT_TRUE(SaverWaits());
  ASSERT_TRUE(concurrency::testing::WaitFor(
      [&] {
        clock_.Advance(milliseconds(500));
        // The count is already 1 from the first Close, so the test waits for 2 and cannot use
        // Settle.
        return rewrites_ >= 2;
      },
      "the second save"));
  // The count moves before the rename; the close waits for the save.
  ASSERT_FALSE(idx.Close());
  EXPECT_EQ(RecordIds(ReadBytes(Path())), (std::vector<int64_t>{1, 2}));
}

}  // namespace
}  // namespace core
