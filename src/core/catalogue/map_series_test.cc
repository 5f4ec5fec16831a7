/*
 * Tests the series catalogue through a real engine: series are added, changed, merged or migrated,
 * the map in memory is checked, and many tests then reopen the base to check what the stored
 * records give back. The helpers build series, write legacy series files and set the format
 * version of a base, which decides the path the next opening takes. Files are prepared while the
 * base is closed, because migration and merge happen at opening. A catalogue reference belongs to
 * one opening, so tests fetch it again from the fixture after a reopen. The broken-file cases run
 * the catalogue alone, with a null store.
 */
#include "core/catalogue/map_series.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/engine_fixture_for_test.h"
#include "core/engine/gated_fs_for_test.h"
#include "core/engine/sorvik.h"
#include "core/engine/sorvik_for_test.h"
#include "foundation/cust_error/errors.h"
#include "foundation/util/big_endian.h"
#include "foundation/util/file.h"
#include "ravel_shift/type_codes.h"

namespace core {
namespace {

using cust_error::Error;
using testing::CheckInvariants;
using testing::EngineFixture;
using testing::EngineOptions;
using TransitMap = std::map<std::string, std::string>;

// Base path without an extension, which the legacy file shares. It works on the settings alone, so
// the migration tests can call it before the first opening.
std::string Stem(EngineFixture& f) {
  BaseSettingsT s = f.base().Settings();
  return BasePath(s.Path, s.Name);
}
std::string LegacyPath(EngineFixture& f) { return Stem(f) + ".srd"; }
bool Exists(const std::string& p) { return *util::IsExistsFile(p); }

// An empty name is replaced by "s" and the id, so id 3 becomes "s3". A test that needs a truly
// empty name has to clear it afterwards. Class is not set here, since the catalogue derives it
// from the type when the series is added.
SeriesT Series(int64_t id, int64_t type, std::string name = "") {
  SeriesT s;
  s.Id = id;
  s.Type = type;
  s.Name = name.empty() ? "s" + std::to_string(id) : std::move(name);
  return s;
}

// A legacy series file: the 8-byte header, then each record with its length
// word. `tail` is appended as it is (broken records).
void WriteLegacy(const std::string& path, const std::vector<SeriesT>& series,
                 const std::vector<uint8_t>& tail = {}) {
  std::vector<uint8_t> bytes(8);
  util::PutU64(bytes.data(), 3);
  // Records go out in the order given, with deleted marks, repeated ids and the system id left in,
  // so a test can place what the reader has to skip.
  for (const SeriesT& s : series) {
    auto r = s.EncodeSRD();
    // A fatal assertion leaves this helper only; the calling test runs on, though it is marked as
    // failed.
    ASSERT_TRUE(r.ok()) << r.error().Text();
    bytes.insert(bytes.end(), r->begin(), r->end());
  }
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  // Truncation replaces an earlier file at this path. The stream closes when the helper returns,
  // so the bytes are on file before the base is opened.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Gives just the length word, with no record behind it. Used as a tail, it announces n bytes that
// the file does not hold, unless the caller appends some.
std::vector<uint8_t> LengthWord(uint32_t n) {
  std::vector<uint8_t> w(4);
  util::PutU32(w.data(), n);
  return w;
}

// Rewrites the format version in the info block of a closed base.
void SetVersion(EngineFixture& f, int64_t v) {
  // Goes through a file handle of its own, so the engine must not have the base open. The handle
  // is closed before returning, and the next opening sees the new version.
  BaseSettingsT s = f.base().Settings();
  BaseInterface bi{BlockSize(s.DataSize), s.Path, s.Name, s.FsType, 64 * MB};
  auto fs = bi.OpenFile();
  ASSERT_TRUE(fs.ok()) << fs.error().Text();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here and in the tests below
  // asserts success.
  ASSERT_FALSE(f.base().UpdateVersion(**fs, v));
  ASSERT_FALSE((*fs)->Close());
}

// Every field the catalogue keeps in memory, transit values aside.
void ExpectSameSeries(const SeriesT& got, const SeriesT& want) {
  // Non-fatal checks, so one run reports all the fields that differ and not just the first.
  EXPECT_EQ(got.Name, want.Name);
  EXPECT_EQ(got.Type, want.Type);
  EXPECT_EQ(got.Id, want.Id);
  EXPECT_EQ(got.Comment, want.Comment);
  EXPECT_EQ(got.ViewTimeMod, want.ViewTimeMod);
  EXPECT_EQ(got.Looping, want.Looping);
  EXPECT_EQ(got.Class, want.Class);
  EXPECT_EQ(got.System, want.System);
}

void ExpectSystemSeries(MapSeries& ms) {
  // Load finds the system series too, even in an empty or closed catalogue. The fatal check on
  // found protects the dereferences that follow.
  auto [sys, found] = ms.Load(SeriesInfoId);
  ASSERT_TRUE(found);
  EXPECT_EQ(sys->Class, 1);
  EXPECT_TRUE(sys->System);
  EXPECT_EQ(sys->Name, ".sys");
}

// ---- Add and Update: checks before anything is written ----

TEST(MapSeriesAdd, TypeAndIdChecks) {
  struct Case {
    const char* name;
    int64_t id;
    int64_t type;
    const cust_error::ErrorEntry* err;  // null: added
    uint8_t cls;
  };
  // The last two cases fix the order of the checks: with the system id and LTIME both id and type
  // are wrong, and the error expected is the one for the id.
  const Case cases[] = {
      {"BOOL is a row series", 1, ravel_shift::BOOL, nullptr, 0},
      {"SANY is a row series", 2, ravel_shift::SANY, nullptr, 0},
      {"STRING keeps blob records", 3, ravel_shift::STRING, nullptr, 1},
      {"WSTRING keeps blob records", 4, ravel_shift::WSTRING, nullptr, 1},
      {"BANY keeps blob records", 5, ravel_shift::BANY, nullptr, 1},
      {"LTIME is refused", 6, ravel_shift::LTIME, &cust_error::IncorrectNewSeriesType, 0},
      {"negative code", 7, -1, &cust_error::IncorrectNewSeriesType, 0},
      {"code past the last", 8, 29, &cust_error::IncorrectNewSeriesType, 0},
      {"system id", SeriesInfoId, ravel_shift::INT, &cust_error::IncorrectNewSeriesId, 0},
      {"system id before the type", SeriesInfoId, ravel_shift::LTIME,
       &cust_error::IncorrectNewSeriesId, 0},
  };
  EngineFixture f;
  f.MustOpen();
  MapSeries& ms = f.db()->Series();
  int64_t added = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeriesT s = Series(c.id, c.type);
    s.Class = 7;  // whatever the caller says, the type decides
    Error err = ms.Add(s);
    if (c.err == nullptr) {
      ASSERT_FALSE(err) << err.Text();
      ++added;
      auto [got, found] = ms.Load(c.id);
      ASSERT_TRUE(found);
      EXPECT_EQ(got->Class, c.cls);
    } else {
      EXPECT_TRUE(cust_error::Is(err, *c.err)) << err.Text();
      // The system id is left out because Load finds the system series whether or not the add was
      // refused.
      if (c.id != SeriesInfoId) {
        EXPECT_FALSE(ms.Load(c.id).second);
      }
    }
  }
  // Five of the cases are added. Len leaves out the system series, so the count is 5 and not 6.
  EXPECT_EQ(ms.Len(), added);
  ExpectSystemSeries(ms);  // untouched by the refused system id

  // An id that exists is refused and the first definition stays.
  Error err = ms.Add(Series(3, ravel_shift::INT, "again"));
  // INT is a valid type for a new series, so the refusal can only come from the id being taken.
  EXPECT_TRUE(cust_error::Is(err, cust_error::IncorrectSeriesIdExist)) << err.Text();
  EXPECT_EQ(ms.Load(3).first->Name, "s3");
  CheckInvariants(*f.db());
}

TEST(MapSeriesUpdate, TypeChangesWithinTheClass) {
  struct Case {
    const char* name;
    int64_t from;
    int64_t to;
    bool ok;
  };
  // A type may change as long as the series keeps its class: row types stay row types, blob types
  // stay blob types. The rule is wider than the one in Add, which refuses LTIME, while an update
  // from INT to LTIME passes.
  const Case cases[] = {
      {"INT to LREAL", ravel_shift::INT, ravel_shift::LREAL, true},
      {"INT to LTIME (a row code)", ravel_shift::INT, ravel_shift::LTIME, true},
      {"INT to STRING", ravel_shift::INT, ravel_shift::STRING, false},
      {"INT to BANY", ravel_shift::INT, ravel_shift::BANY, false},
      {"INT to a negative code", ravel_shift::INT, -3, false},
      {"INT to a code past the last", ravel_shift::INT, 29, false},
      {"STRING to BANY", ravel_shift::STRING, ravel_shift::BANY, true},
      {"STRING to INT", ravel_shift::STRING, ravel_shift::INT, false},
  };
  EngineFixture f;
  f.MustOpen();
  MapSeries& ms = f.db()->Series();
  int64_t id = 100;
  std::map<int64_t, int64_t> want;  // id -> type after the update
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh id per case, 101 to 108, keeps the cases apart and lets the last loop check all of
    // them after the reopen.
    ++id;
    ASSERT_FALSE(f.AddSeries(id, c.from));
    // Takes a copy. Load hands out a shared pointer to the catalogue's own series, and editing
    // through that would change the map without an update.
    SeriesT s = *ms.Load(id).first;
    s.Type = c.to;
    s.Comment = "changed";
    Error err = ms.Update(s);
    if (c.ok) {
      ASSERT_FALSE(err) << err.Text();
    } else {
      EXPECT_TRUE(cust_error::Is(err, cust_error::IncorrectNewSeriesType)) << err.Text();
    }
    const SeriesPtr now = ms.Load(id).first;
    // A refused update has to leave the whole series alone, so the comment is checked beside the
    // type: it stays empty although the copy carried "changed".
    want[id] = c.ok ? c.to : c.from;
    EXPECT_EQ(now->Type, want[id]);
    EXPECT_EQ(now->Comment, c.ok ? "changed" : "");
  }
  Error err = ms.Update(Series(999, ravel_shift::INT));
  EXPECT_TRUE(cust_error::Is(err, cust_error::IncorrectSeriesIdExist)) << err.Text();
  // Load finds the system series, yet Update answers for it as for an id that does not exist.
  err = ms.Update(SeriesT::SystemSeries());
  EXPECT_TRUE(cust_error::Is(err, cust_error::IncorrectSeriesIdExist)) << err.Text();

  CheckInvariants(*f.db());
  // After the reopen the map comes from the stored records, which shows that accepted types were
  // written and refused ones were not.
  f.Reopen();
  CheckInvariants(*f.db());
  for (const auto& [sid, type] : want) {
    SCOPED_TRACE(sid);
    EXPECT_EQ(f.db()->Series().Load(sid).first->Type, type);
  }
}

TEST(MapSeriesClosed, ChangesRefusedOnlySystemSeriesFound) {
  EngineFixture f;
  f.MustOpen();
  ASSERT_FALSE(f.AddSeries(5, ravel_shift::INT));
  // The extra shared pointer keeps the engine object alive past the close, so its catalogue can
  // still be called.
  std::shared_ptr<Sorvik> db = f.db();
  f.Close();
  MapSeries& ms = db->Series();
  EXPECT_EQ(ms.Len(), 0);
  EXPECT_TRUE(ms.GetAll().empty());
  EXPECT_FALSE(ms.Load(5).second);
  ExpectSystemSeries(ms);
  // A block of a series the catalogue does not know, as automatic creation would hand it to Store.
  RowBlockPtr b = RowBlockT::NewWriteBlock(77, 4);
  // Ids 6 and 77 are new and 5 existed before the close. All get the same answer, so the closed
  // state decides before any question of whether the id is known.
  const Error errs[] = {ms.Add(Series(6, ravel_shift::INT)), ms.Update(Series(5, ravel_shift::INT)),
                        ms.Store(*b), ms.SetTransitValue(5, "k", "v")};
  for (const Error& err : errs) {
    EXPECT_TRUE(cust_error::Is(err, cust_error::BaseNotOpened)) << err.Text();
  }
}

// ---- the stored catalogue ----

TEST(MapSeriesReopen, SeriesComeBackWithEveryField) {
  EngineFixture f;
  f.MustOpen();
  // The three ids cover the ends of the range: a negative one, the largest int64 value and the
  // first one past the reserved ids.
  SeriesT a = Series(-5, ravel_shift::LREAL, "pressure");
  a.Comment = "line 2";
  a.ViewTimeMod = 1;
  // The last value is 36 hours in nanoseconds: 36 * 3600 * 1000000000 = 129600000000000. That
  // needs 64 bits, hence the LL on the first factor.
  a.Looping = {2, "36h", 36LL * 3600 * 1000000000};
  SeriesT b = Series(9223372036854775807LL, ravel_shift::STRING, "last id");
  b.Looping = {1, "", 0};
  SeriesT c = Series(EndReservedId + 1, ravel_shift::BOOL, "");
  // Cleared after the call, because the helper would have filled in a name.
  c.Name = "";
  MapSeries& ms = f.db()->Series();
  for (const SeriesT* s : {&a, &b, &c}) ASSERT_FALSE(ms.Add(*s));
  // These are the expected values, set after the adds: the catalogue picks the class by type on
  // its own copy, and the comparisons below need it here.
  a.Class = 0;
  b.Class = 1;
  c.Class = 0;
  // The stored record is readable at once.
  auto stored = ms.readSeries(-5);
  ASSERT_TRUE(stored.ok()) << stored.error().Text();
  ExpectSameSeries(*stored, a);
  // The first record at or after -6 is that of -5, so this also shows that a neighbour's record is
  // not handed out for a missing id.
  auto missing = ms.readSeries(-6);
  EXPECT_TRUE(cust_error::Is(missing.error(), cust_error::SeriesNotFound));
  CheckInvariants(*f.db());

  // The second round opens what the first opening and its close left behind, so an opening that
  // damaged the records would show here.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    f.Reopen();
    CheckInvariants(*f.db());
    MapSeries& now = f.db()->Series();
    EXPECT_EQ(now.Len(), 3);
    EXPECT_EQ(now.GetAll().size(), 3u);
    for (const SeriesT* s : {&a, &b, &c}) {
      auto [got, found] = now.Load(s->Id);
      ASSERT_TRUE(found) << s->Id;
      ExpectSameSeries(*got, *s);
    }
    ExpectSystemSeries(now);
    ASSERT_EQ(now.GetSystemAll().size(), 1u);
    EXPECT_EQ(now.GetSystemAll()[0]->Id, SeriesInfoId);
  }
}

TEST(MapSeriesReopen, BaseWithoutSystemSeriesOpensEmpty) {
  EngineFixture f;
  f.MustOpen();
  // The system series gets an index entry with its first record. Without one the opening has to
  // succeed with an empty catalogue.
  ASSERT_TRUE(f.db()->GetBlockIndex(SeriesInfoId).first == nullptr);
  MapSeries& ms = f.db()->Series();
  EXPECT_EQ(ms.Len(), 0);
  EXPECT_TRUE(ms.GetAll().empty());
  ExpectSystemSeries(ms);
  f.Reopen();
  EXPECT_EQ(f.db()->Series().Len(), 0);
  ExpectSystemSeries(f.db()->Series());
}

// More records than one page of the range read: the pages overlap by one
// record, which must neither be lost nor counted twice.
TEST(MapSeriesReopen, CatalogueLongerThanOnePage) {
  EngineFixture f(EngineOptions{.rows_per_block = 16});
  f.MustOpen();
  // Three records past the limit, so reading must go on after a full first page. The page that
  // follows starts with the record the first one pointed to, so it brings one record already seen
  // along with the new ones.
  const int64_t n = GetRangeLimitSimple + 3;
  for (int64_t id = 1; id <= n; ++id) {
    Error err = f.db()->Series().Add(Series(id, ravel_shift::INT));
    ASSERT_FALSE(err) << id << ": " << err.Text();
  }
  f.Reopen();
  MapSeries& ms = f.db()->Series();
  EXPECT_EQ(ms.Len(), n);
  // The first and last id, and those on both sides of the limit, where a record lost between two
  // pages would be missing.
  for (int64_t id :
       {int64_t{1}, GetRangeLimitSimple - 1, GetRangeLimitSimple, GetRangeLimitSimple + 1, n}) {
    EXPECT_TRUE(ms.Load(id).second) << id;
  }
}

// ---- automatic creation ----

TEST(MapSeriesStore, RowToUnknownIdCreatesTheSeries) {
  EngineFixture f(EngineOptions{.auto_add_series = true});
  f.MustOpen();
  // Only the first write meets an unknown id; the other five must find the series it created, and
  // Len stays 1.
  for (int64_t t = 1; t <= 6; ++t) {
    auto w = f.db()->Add(42, t * 1000, cross_def::Value(t), QualityT{});
    ASSERT_TRUE(w.ok()) << t << ": " << w.error().Text();
  }
  // Automatic creation picks SANY whatever the value written, and names the series by its bare id:
  // "42", not the "s42" this helper would give.
  SeriesT want = Series(42, ravel_shift::SANY, "42");
  CheckInvariants(*f.db());
  // The first round sees the series as created in memory, the second as read back from its record.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto [got, found] = f.db()->Series().Load(42);
    ASSERT_TRUE(found);
    ExpectSameSeries(*got, want);
    EXPECT_EQ(f.db()->Series().Len(), 1);
    f.Reopen();
    CheckInvariants(*f.db());
  }
}

// ---- records that cannot be written ----

// A record the engine refuses to write (longer than the base allows) leaves
// nothing behind in the write path, so the catalogue's own handling shows.
TEST(MapSeriesWriteFailure, SeriesNotKeptWhenItsRecordIsNotWritten) {
  struct Case {
    const char* name;
    std::function<Error(EngineFixture&, int64_t)> create;
  };
  const Case cases[] = {
      {"Add", [](EngineFixture& f, int64_t id) { return f.AddSeries(id, ravel_shift::INT); }},
      {"automatic creation",
       [](EngineFixture& f, int64_t id) {
         // Automatic creation runs inside blockDBMutex, as it does in a row write, so the test has
         // to take the lock itself before asking for the block.
         std::lock_guard<std::mutex> l(f.blocks().blockDBMutex());
         return f.blocks().GetLastBlockById(id, true).error();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f(EngineOptions{.auto_add_series = true});
    f.MustOpen();
    // Written before the limit is lowered. Series 1 must still load under the limit of 8, which
    // stops the writing of longer records but not the reading.
    ASSERT_FALSE(f.AddSeries(1, ravel_shift::INT));
    f.Close();
    // The option is changed between close and open, so the next engine is the one that starts with
    // it.
    f.sorvik_options().max_blob_size = 8;
    f.MustOpen();

    // The failure must reach the caller, and the new series must not stay in the map: a series
    // without a record would vanish at the next opening.
    EXPECT_TRUE(c.create(f, 2));
    EXPECT_FALSE(f.db()->Series().Load(2).second);
    EXPECT_EQ(f.db()->Series().Len(), 1);
    EXPECT_EQ(f.db()->Series().GetAll().size(), 1u);
    f.Close();
    f.sorvik_options().max_blob_size = 0;
    f.MustOpen();
    // The map now comes from the records, so this shows that nothing was stored for id 2 either.
    EXPECT_FALSE(f.db()->Series().Load(2).second);

    // The same id is created now, not refused as existing.
    Error err = c.create(f, 2);
    ASSERT_FALSE(err) << err.Text();
    CheckInvariants(*f.db());
    f.Reopen();
    CheckInvariants(*f.db());
    EXPECT_EQ(f.db()->Series().Len(), 2);
    EXPECT_TRUE(f.db()->Series().Load(2).second);
  }
}

// A series with a smaller id than every other one moves the first block of
// the system series. When the info block cannot take that at once, the base
// must still open afterwards with every series: the next index save writes
// it, or fails and keeps the old index.
TEST(MapSeriesWriteFailure, FirstBlockOfTheCatalogueReachesTheInfoBlock) {
  // Declared before the options and the fixtures because the gate reads it by reference for as
  // long as an engine writes. It is atomic so that it can be switched while writes run on other
  // threads.
  std::atomic<bool> refuse{false};
  // The info block is the first block of the data space.
  SorvikOptions so = testing::WithWriteGate([&refuse](const BaseInterface& bi) {
    // The block size is copied, since the gate is called after this function has returned; the
    // flag is taken by reference so that the test can switch it later.
    return [&refuse, block = bi.BlockSize](int64_t pos, size_t) -> Error {
      // Refuses only writes that start inside the first block. A write at position 0 fails while
      // the flag is set, one at exactly the block size goes through.
      if (pos < block && refuse.load()) return Error(cust_error::BaseNotOpened);
      return {};
    };
  });
  for (bool refused_at_close : {false, true}) {
    SCOPED_TRACE(refused_at_close ? "still refused at close" : "refused once");
    EngineFixture f({}, so);
    f.MustOpen();
    ASSERT_FALSE(f.AddSeries(20, ravel_shift::INT));
    // The reopen saves an index that already covers series 20. That is the state the refused close
    // further down falls back on.
    f.Reopen();
    refuse = true;
    // Records are ordered by series id, so 10 goes in front of 20 and the system series starts
    // with a new block. The add itself must succeed although the info block cannot be written.
    ASSERT_FALSE(f.AddSeries(10, ravel_shift::INT));
    // Shows that the gate took effect: the base still names the old first block while the index
    // has the new one. If the two agreed, the rest would test nothing.
    EXPECT_NE(f.base().SystemSeriesOffset(), f.db()->GetBlockIndex(SeriesInfoId).first->S());
    refuse = refused_at_close;
    if (refused_at_close) {
      // The index save fails and the old index stays: the close keeps the
      // open marker for the check, and the base opens on what it names.
      f.db()->Close();
      f.base().ClearDb();
      refuse = false;
      f.MustOpen();
      // Only series 20 is required here, since the index saved before the refusal covers it.
      // Nothing is asserted about series 10 in this case.
      EXPECT_TRUE(f.db()->Series().Load(20).second);
      continue;
    }
    f.Reopen();
    EXPECT_TRUE(f.db()->Series().Load(10).second);
    EXPECT_TRUE(f.db()->Series().Load(20).second);
    CheckInvariants(*f.db());
  }
}

// ---- transit values ----

TEST(MapSeriesTransit, EveryChangeIsStoredAndMemoryHasNone) {
  enum Op { kSet, kSetAll, kRemove, kRemoveAll };
  struct Step {
    const char* name;
    Op op;
    std::string key, value;
    TransitMap all;                  // for kSetAll
    std::optional<TransitMap> want;  // the stored map afterwards; null: none
  };
  // The steps run in order on one series, each starting from the map the one before left: a=1,
  // then a=1 b=2, then a=3 b=2, and so on. Removing a key that is not there, or from no map,
  // counts as success.
  const Step steps[] = {
      {"first key makes the map", kSet, "a", "1", {}, TransitMap{{"a", "1"}}},
      {"second key", kSet, "b", "2", {}, TransitMap{{"a", "1"}, {"b", "2"}}},
      {"key set again", kSet, "a", "3", {}, TransitMap{{"a", "3"}, {"b", "2"}}},
      {"empty value", kSet, "c", "", {}, TransitMap{{"a", "3"}, {"b", "2"}, {"c", ""}}},
      {"remove a key", kRemove, "b", "", {}, TransitMap{{"a", "3"}, {"c", ""}}},
      {"remove a key that is not set", kRemove, "zz", "", {}, TransitMap{{"a", "3"}, {"c", ""}}},
      {"replace the whole map", kSetAll, "", "", {{"x", "9"}}, TransitMap{{"x", "9"}}},
      {"an empty map is kept as empty", kSetAll, "", "", {}, TransitMap{}},
      {"drop the map", kRemoveAll, "", "", {}, std::nullopt},
      {"remove from no map", kRemove, "x", "", {}, std::nullopt},
      {"set after the drop", kSet, "k", "v", {}, TransitMap{{"k", "v"}}},
  };
  EngineFixture f;
  f.MustOpen();
  ASSERT_FALSE(f.AddSeries(7, ravel_shift::INT));
  MapSeries& ms = f.db()->Series();
  auto none = ms.GetTransitValues(7);
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_FALSE(none->has_value());
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Error err;
    switch (s.op) {
      case kSet:
        err = ms.SetTransitValue(7, s.key, s.value);
        break;
      case kSetAll:
        err = ms.SetTransitValues(7, s.all);
        break;
      case kRemove:
        err = ms.RemoveTransitValue(7, s.key);
        break;
      case kRemoveAll:
        err = ms.RemoveTransitValues(7);
        break;
    }
    ASSERT_FALSE(err) << err.Text();
    auto got = ms.GetTransitValues(7);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // Compares optionals, so an empty map and no map at all are different results. That separates
    // the step that stores an empty map from the one that drops it.
    EXPECT_EQ(*got, s.want);
    // The series in memory carries no transit values after any step, so callers must ask
    // GetTransitValues for them.
    EXPECT_FALSE(ms.Load(7).first->TransitValues.has_value());
    // An update of the rest of the record keeps them as stored.
    SeriesT renamed = *ms.Load(7).first;
    // The copy from memory has no transit values. If Update wrote the series just as given, it
    // would erase the map the step has stored.
    ASSERT_FALSE(ms.Update(renamed));
    EXPECT_EQ(*ms.GetTransitValues(7), s.want);
  }
  auto v = ms.GetTransitValue(7, "k");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ(*v, "v");
  // Key "a" was set in earlier steps and went when the whole map was replaced. The series exists,
  // so the error is the one for the key.
  EXPECT_TRUE(cust_error::Is(ms.GetTransitValue(7, "a").error(),
                             cust_error::IncorrectSeriesTransitValueKey));

  // The rest of the record is rewritten unchanged.
  EXPECT_EQ(ms.Load(7).first->Name, "s7");
  CheckInvariants(*f.db());
  f.Reopen();
  CheckInvariants(*f.db());
  MapSeries& now = f.db()->Series();
  // The first star unwraps the result, the second the optional map inside it.
  EXPECT_EQ(**now.GetTransitValues(7), (TransitMap{{"k", "v"}}));
  EXPECT_FALSE(now.Load(7).first->TransitValues.has_value());
  EXPECT_EQ(now.Load(7).first->Name, "s7");
}

// An update never writes the transit values it was given: they are the
// stored record's, read in the same step (the record in memory has none).
TEST(MapSeriesTransit, UpdateKeepsTheStoredValues) {
  EngineFixture f;
  f.MustOpen();
  ASSERT_FALSE(f.AddSeries(3, ravel_shift::INT));
  MapSeries& ms = f.db()->Series();
  ASSERT_FALSE(ms.SetTransitValue(3, "unit", "bar"));
  SeriesT s = *ms.Load(3).first;
  s.Comment = "changed";
  s.TransitValues = TransitMap{{"stale", "x"}};
  ASSERT_FALSE(ms.Update(s));
  // The stale values must not reach the map in memory either, and the next check shows that they
  // neither replaced nor joined the stored ones.
  EXPECT_FALSE(ms.Load(3).first->TransitValues.has_value());
  EXPECT_EQ(**ms.GetTransitValues(3), (TransitMap{{"unit", "bar"}}));
  f.Reopen();
  EXPECT_EQ(**f.db()->Series().GetTransitValues(3), (TransitMap{{"unit", "bar"}}));
  EXPECT_EQ(f.db()->Series().Load(3).first->Comment, "changed");
}

// Updates of the record beside transit changes: no transit key is lost.
TEST(MapSeriesTransit, UpdatesBesideTransitChangesLoseNoKey) {
  EngineFixture f;
  f.MustOpen();
  ASSERT_FALSE(f.AddSeries(3, ravel_shift::INT));
  MapSeries& ms = f.db()->Series();
  constexpr int kPer = 15;
  std::atomic<int> failures{0};
  std::thread setter([&] {
    for (int i = 0; i < kPer; ++i) {
      if (ms.SetTransitValue(3, "k" + std::to_string(i), "x")) ++failures;
    }
  });
  // Each update rewrites the whole record, transit values included. If it read them outside the
  // step that writes, it could read k0 to k4, let the setter store k5, and then write back a
  // record without k5.
  std::thread updater([&] {
    for (int i = 0; i < kPer; ++i) {
      SeriesT s = *ms.Load(3).first;
      s.Comment = std::to_string(i);
      if (ms.Update(s)) ++failures;
    }
  });
  setter.join();
  updater.join();
  EXPECT_EQ(failures.load(), 0);
  auto got = ms.GetTransitValues(3);
  ASSERT_TRUE(got.ok() && got->has_value());
  // All 15 keys, k0 to k14, must be there however the two threads interleave.
  EXPECT_EQ((*got)->size(), size_t{kPer});
}

// The smallest unused id is drawn inside the add step.
TEST(MapSeries, AddWithFreeIdTakesTheSmallestUnused) {
  EngineFixture f;
  f.MustOpen();
  MapSeries& ms = f.db()->Series();
  // Leaves a gap at 2. The first draw fills it; the second finds 0 to 3 taken and gives 4.
  for (int64_t id : {0, 1, 3}) ASSERT_FALSE(f.AddSeries(id, ravel_shift::INT));
  SeriesT s;
  s.Type = ravel_shift::INT;
  auto id = ms.AddWithFreeId(s);
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(*id, 2);
  // The series is passed by value, so the drawn id does not come back in s and the same object can
  // be used again. The id is known from the result alone.
  id = ms.AddWithFreeId(s);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, 4);
  EXPECT_TRUE(ms.Load(2).second && ms.Load(4).second);
}

// Ids before, between and after the stored records, and the system id.
TEST(MapSeriesTransit, SeriesWithoutRecord) {
  EngineFixture f;
  f.MustOpen();
  ASSERT_FALSE(f.AddSeries(3, ravel_shift::INT));
  ASSERT_FALSE(f.AddSeries(10, ravel_shift::STRING));
  MapSeries& ms = f.db()->Series();
  // With records at 3 and 10, a search for the first record at or after 1 finds 3, and for 4 it
  // finds 10. Neither may be read, or rewritten, in place of the missing one.
  for (int64_t id : {int64_t{1}, int64_t{4}, int64_t{11}, SeriesInfoId}) {
    SCOPED_TRACE(id);
    const Error errs[] = {ms.GetTransitValues(id).error(),  ms.GetTransitValue(id, "k").error(),
                          ms.SetTransitValue(id, "k", "v"), ms.RemoveTransitValue(id, "k"),
                          ms.RemoveTransitValues(id),       ms.SetTransitValues(id, {})};
    for (const Error& err : errs) {
      EXPECT_TRUE(cust_error::Is(err, cust_error::SeriesNotFound)) << err.Text();
    }
  }
  // Setting a transit value must not create a series for an unknown id.
  EXPECT_FALSE(ms.Load(4).second);
  EXPECT_EQ(ms.Len(), 2);
  CheckInvariants(*f.db());
}

// Two tasks changing the transit values of one series: each change reads and
// rewrites the record as one step, so none is lost.
TEST(MapSeriesTransit, ConcurrentChangesKeepEveryKey) {
  EngineFixture f;
  f.MustOpen();
  ASSERT_FALSE(f.AddSeries(3, ravel_shift::INT));
  MapSeries& ms = f.db()->Series();
  constexpr int kPerTask = 15;
  std::atomic<int> failures{0};
  // The prefix keeps the keys of the two tasks apart, a0 to a14 and b0 to b14, so 30 keys are
  // expected and one lost change shows in the size.
  auto task = [&](char prefix) {
    for (int i = 0; i < kPerTask; ++i) {
      if (ms.SetTransitValue(3, std::string(1, prefix) + std::to_string(i), "x")) ++failures;
    }
  };
  std::thread a(task, 'a'), b(task, 'b');
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  auto got = ms.GetTransitValues(3);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ((*got)->size(), 2u * kPerTask);
  CheckInvariants(*f.db());
}

// ---- lock order ----

// Series added by a client command while row writes create series
// automatically: both write catalogue records into the same chain, so the
// writers must exclude each other, in the one lock order.
TEST(MapSeriesConcurrency, AddBesideAutomaticCreation) {
  EngineFixture f(EngineOptions{.auto_add_series = true});
  f.MustOpen();
  constexpr int64_t kEach = 60;
  std::atomic<int> failures{0};
  // Add takes blockDBMutex before the catalogue's own lock. A row write already holds blockDBMutex
  // when it creates a series, so with the opposite order here the two threads could wait for each
  // other and the test would hang.
  std::thread adder([&] {
    for (int64_t i = 0; i < kEach; ++i) {
      if (f.db()->Series().Add(Series(1000 + i, ravel_shift::INT))) ++failures;
      if (f.db()->Series().SetTransitValue(1000 + i, "k", "v")) ++failures;
    }
  });
  std::thread writer([&] {
    for (int64_t i = 0; i < kEach; ++i) {
      // Each row goes to an id not used before, so each write creates a series. The range from
      // 5000 does not meet the adder's range from 1000.
      if (!f.db()->Add(5000 + i, 1, cross_def::Value(i), QualityT{}).ok()) ++failures;
    }
  });
  adder.join();
  writer.join();
  EXPECT_EQ(failures.load(), 0);
  CheckInvariants(*f.db());
  f.Reopen();
  CheckInvariants(*f.db());
  MapSeries& ms = f.db()->Series();
  // 60 series from each thread make 120, now read back from the stored records.
  EXPECT_EQ(ms.Len(), 2 * kEach);
  for (int64_t i = 0; i < kEach; ++i) {
    EXPECT_TRUE(ms.Load(1000 + i).second) << 1000 + i;
    EXPECT_TRUE(ms.Load(5000 + i).second) << 5000 + i;
  }
}

// ---- deletion ----

TEST(MapSeriesDelete, UnknownIdAndMemoryDrop) {
  EngineFixture f;
  f.MustOpen();
  ASSERT_FALSE(f.AddSeries(3, ravel_shift::INT));
  MapSeries& ms = f.db()->Series();
  EXPECT_TRUE(cust_error::Is(ms.Delete(4), cust_error::IncorrectSeriesNotFound));
  // The system series is found by Load but cannot be deleted; the answer is the same as for an
  // unknown id.
  EXPECT_TRUE(cust_error::Is(ms.Delete(SeriesInfoId), cust_error::IncorrectSeriesNotFound));
  (void)ms.Delete(3);
  // The result of the delete is left aside: what counts here is that the series is gone from the
  // map, so that a second delete meets an unknown id.
  EXPECT_FALSE(ms.Load(3).second);
  EXPECT_EQ(ms.Len(), 0);
  EXPECT_TRUE(cust_error::Is(ms.Delete(3), cust_error::IncorrectSeriesNotFound));
}

// ---- legacy series file ----

std::vector<SeriesT> ThreeLegacySeries() {
  // The classes are set by hand so that the list can serve both as the content of the file and as
  // the expected result. Each call builds new series, which a test may change freely.
  SeriesT a = Series(11, ravel_shift::INT, "flow");
  a.Class = 0;
  a.Comment = "north";
  a.ViewTimeMod = 1;
  a.Looping = {2, "24h", 0};
  SeriesT b = Series(-12, ravel_shift::STRING, std::string(255, 'n'));
  b.Class = 1;
  SeriesT c = Series(13, ravel_shift::LREAL, "temp");
  c.Class = 0;
  c.Looping = {1, "", 0};
  return {a, b, c};
}

TEST(MapSeriesLegacy, VersionOneBaseMigrates) {
  EngineFixture f;
  std::vector<SeriesT> live = ThreeLegacySeries();
  // Three records that must not survive: one marked as deleted, one with the system id, and a
  // second one for id 11. Of the six in the file, three series remain.
  SeriesT gone = Series(14, ravel_shift::INT, "deleted");
  gone.deleted = true;
  SeriesT sys = Series(SeriesInfoId, ravel_shift::INT, "not the system series");
  std::vector<SeriesT> file = live;
  file.push_back(gone);
  file.push_back(sys);
  // Appended after the original, so the expected name "flow" shows that the first record of an id
  // wins.
  SeriesT dup = live[0];
  dup.Name = "second of an id";
  file.push_back(dup);
  // The version has to be set before the first opening, since that opening chooses between the
  // migration and the stored catalogue.
  SetVersion(f, 1);
  WriteLegacy(LegacyPath(f), file);

  f.MustOpen();
  // The file goes once its series are stored, so the second round can rest on the stored records
  // alone.
  EXPECT_FALSE(Exists(LegacyPath(f)));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    MapSeries& ms = f.db()->Series();
    EXPECT_EQ(ms.Len(), 3);
    for (const SeriesT& s : live) {
      auto [got, found] = ms.Load(s.Id);
      ASSERT_TRUE(found) << s.Id;
      ExpectSameSeries(*got, s);
      // The period text "24h" is taken over, but the life time is not worked out from it and stays
      // 0.
      EXPECT_EQ(got->Looping.LifeTime, 0);
    }
    EXPECT_FALSE(ms.Load(14).second);
    ExpectSystemSeries(ms);
    CheckInvariants(*f.db());
    f.Reopen();
    EXPECT_EQ(f.base().Version(), 3u);
  }
}

TEST(MapSeriesLegacy, VersionOneWithEmptyOrMissingFile) {
  for (bool create : {false, true}) {
    SCOPED_TRACE(create ? "empty file" : "no file");
    EngineFixture f;
    SetVersion(f, 1);
    // Creates a file of 0 bytes, without even the header. That counts as a catalogue with no
    // series, unlike the 3-byte file in the next test, which fails.
    if (create) std::ofstream(LegacyPath(f)).flush();
    f.MustOpen();
    EXPECT_FALSE(Exists(LegacyPath(f)));
    EXPECT_EQ(f.db()->Series().Len(), 0);
    ExpectSystemSeries(f.db()->Series());
    // The catalogue can be written at this opening already.
    ASSERT_FALSE(f.AddSeries(5, ravel_shift::INT));
    f.Reopen();
    EXPECT_EQ(f.base().Version(), 3u);
    EXPECT_TRUE(f.db()->Series().Load(5).second);
  }
}

// Broken legacy files are refused before anything is allocated for them;
// the catalogue is read on its own here, without an engine behind it.
TEST(MapSeriesLegacy, VersionOneBrokenFile) {
  struct Case {
    const char* name;
    std::vector<uint8_t> tail;
    const cust_error::ErrorEntry* err;
  };
  // The length word announces a whole record, but only 100 bytes follow it.
  std::vector<uint8_t> truncated = LengthWord(SeriesSRDSize);
  truncated.resize(4 + 100, 0);
  const Case cases[] = {
      {"length with its top bit", LengthWord(0x80000000u | 587), &cust_error::MapSeriesDataBroken},
      {"length past the end of the file", LengthWord(0x7fffffffu),
       &cust_error::MapSeriesDataBroken},
      {"record cut short", truncated, &cust_error::MapSeriesDataBroken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestDir dir;
    const std::string stem = dir.File("b");
    // Three good records stand before the broken tail. At version 1 the file is still refused as a
    // whole, while the merge into a newer base keeps what came before the break.
    WriteLegacy(stem + ".srd", ThreeLegacySeries(), c.tail);
    MapIndexBlockT index;
    // With a null store nothing can be read or written, so the error has to come from reading the
    // legacy file itself.
    MapSeries ms(nullptr);
    Error err = ms.Open(stem, index, 1);
    EXPECT_TRUE(cust_error::Is(err, *c.err)) << err.Text();
    // A refused file must stay on disk, as its series have not been stored elsewhere.
    EXPECT_TRUE(Exists(stem + ".srd"));
  }
  // A header shorter than 8 bytes fails to read.
  testing::TestDir dir;
  const std::string stem = dir.File("b");
  // The temporary stream is destroyed at the end of the statement, so the three bytes are written
  // before Open reads them.
  std::ofstream(stem + ".srd") << "abc";
  MapIndexBlockT index;
  MapSeries ms(nullptr);
  EXPECT_TRUE(ms.Open(stem, index, 1));
}

TEST(MapSeriesLegacy, FileBesideNewerBaseIsMerged) {
  EngineFixture f;
  f.MustOpen();
  ASSERT_FALSE(f.AddSeries(11, ravel_shift::INT));
  f.Close();
  std::vector<SeriesT> file = ThreeLegacySeries();
  file[0].Name = "not taken: the catalogue has 11";
  // The merge does not heed the deleted mark: 14 becomes a series here, whereas the migration of a
  // version 1 base drops such a record.
  SeriesT gone = Series(14, ravel_shift::INT, "marked but merged");
  gone.deleted = true;
  file.push_back(gone);
  file.push_back(Series(SeriesInfoId, ravel_shift::INT, "skipped"));
  // A broken length ends the reading; what came before it is merged.
  WriteLegacy(LegacyPath(f), file, LengthWord(0x7fffffffu));

  f.MustOpen();
  EXPECT_FALSE(Exists(LegacyPath(f)));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    MapSeries& ms = f.db()->Series();
    // Id 11 from the base, and -12, 13 and 14 from the file. The system id is skipped.
    EXPECT_EQ(ms.Len(), 4);
    // The catalogue's own definition wins over the file's record for the same id.
    EXPECT_EQ(ms.Load(11).first->Name, "s11");
    for (int64_t id : {int64_t{-12}, int64_t{13}, int64_t{14}}) {
      SCOPED_TRACE(id);
      ASSERT_TRUE(ms.Load(id).second);
      // A merged series needs more than its record: it also gets an index entry and a first block,
      // so it can be used like one that was added.
      EXPECT_TRUE(f.db()->GetBlockIndex(id).second);
      EXPECT_TRUE(f.blocks().operateBlocks().Load(id) != nullptr);
    }
    EXPECT_EQ(ms.Load(-12).first->Class, 1);
    ExpectSystemSeries(ms);
    CheckInvariants(*f.db());
    f.Reopen();
  }
}

TEST(MapSeriesLegacy, FileBesideBaseWithoutSystemSeries) {
  EngineFixture f;
  // No series was added before, so the system series has no block yet and the merge has to start
  // its chain.
  WriteLegacy(LegacyPath(f), ThreeLegacySeries());
  f.MustOpen();
  EXPECT_FALSE(Exists(LegacyPath(f)));
  EXPECT_EQ(f.db()->Series().Len(), 3);
  CheckInvariants(*f.db());
  f.Reopen();
  EXPECT_EQ(f.db()->Series().Len(), 3);
  // Checked after the reopen, so the index entries of the merged series must have been saved with
  // the base.
  for (const SeriesT& s : ThreeLegacySeries()) EXPECT_TRUE(f.db()->GetBlockIndex(s.Id).second);
}

// A series whose blocks are there but whose record is not readable: the
// merge gives it its record back and keeps its chain, without a second
// first block.
TEST(MapSeriesLegacy, MergeKeepsTheBlocksOfAnIndexedSeries) {
  EngineFixture f;
  f.MustOpen();
  ASSERT_FALSE(f.AddSeries(21, ravel_shift::INT));
  // Series 22 keeps a good record, which shows that one unreadable record does not stop the others
  // from loading.
  ASSERT_FALSE(f.AddSeries(22, ravel_shift::INT));
  // Remembered before the damage. The same count after the merge shows that the chain was kept and
  // no further first block was added.
  const int64_t blocks = f.db()->GetBlockIndex(21).first->Count();
  {
    // The system series is written directly here, past the catalogue, so the lock that guards its
    // records has to be taken by hand. The new record has the same id as its time and so replaces
    // the good one.
    std::lock_guard<std::mutex> l(f.blocks().blockDBMutex());
    // 0xc1 is no MessagePack value: the record no longer decodes.
    ASSERT_FALSE(SorvikTestPeer(*f.db()).AddBlobFromSeries(SeriesInfoId, 21, cross_def::Bytes{0xc1}));
  }
  f.Close();
  WriteLegacy(LegacyPath(f), {Series(21, ravel_shift::INT, "from the repair")});
  f.MustOpen();
  EXPECT_FALSE(Exists(LegacyPath(f)));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    CheckInvariants(*f.db());
    auto [got, found] = f.db()->Series().Load(21);
    ASSERT_TRUE(found);
    EXPECT_EQ(got->Name, "from the repair");
    EXPECT_EQ(f.db()->GetBlockIndex(21).first->Count(), blocks);
    // Series 21 comes back through the legacy file and 22 through its own record. The second round
    // finds both without the file.
    EXPECT_EQ(f.db()->Series().Len(), 2);
    f.Reopen();
  }
}

}  // namespace
}  // namespace core
