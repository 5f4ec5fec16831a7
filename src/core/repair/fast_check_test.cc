#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/repair/repair.h"
#include "core/repair/repair_fixture_for_test.h"
#include "foundation/cust_error/errors.h"
#include "foundation/util/file.h"

namespace core {
namespace {

using cust_error::Error;
using testing::kBlobText;
using testing::kLint;
using testing::RepairFixture;
using testing::RepairFixtureOptions;

bool Exists(const std::string& p) { return *util::IsExistsFile(p); }

// Frees the series' first block the way retention does.
void DropFirstBlock(RepairFixture& f, int64_t id) {
  auto [m, found] = f.db()->GetBlockIndex(id);
  ASSERT_TRUE(found);
  std::lock_guard<std::mutex> l(f.blocks().blockDBMutex());
  auto b = f.blocks().GetBlockInfoByOffset(m->S(), id);
  ASSERT_TRUE(b.ok()) << b.error().Text();
  ASSERT_FALSE(f.blocks().DelLastBlock(**b, *m));
}

void PutText(RepairFixture& f, int64_t id, int64_t t, size_t len) {
  auto r = f.db()->Add(id, t, cross_def::Value(std::string(len, 'a' + t % 26)), testing::Q(1));
  ASSERT_TRUE(r.ok()) << r.error().Text();
}

// What an entry must look like after the check, by the index a clean close
// wrote. `rows`: whether RowCount can be exact: the rows of blocks freed or
// inserted before the first one since the save are not known to the check,
// which reads no more than the tail and the head. `ranges`: whether the
// ranges split where the writers split them (records and older inserts make
// ranges of their own sizes; the invariants still check that they cover the
// chain).
void ExpectLikeTruth(RepairFixture& f, int64_t id, bool rows, bool ranges) {
  SCOPED_TRACE("series " + std::to_string(id));
  auto [m, found] = f.db()->GetBlockIndex(id);
  ASSERT_TRUE(found);
  testing::IndexEntryV got = testing::ValueOf(*m);
  testing::IndexEntryV want = f.Truth().at(id);
  if (!rows) {
    got.RowCount = want.RowCount;
    // So that the invariants check everything else.
    std::lock_guard<std::mutex> l(m->mutex());
    m->SetRowCount(want.RowCount);
  }
  if (!ranges) got.Subs = want.Subs;
  EXPECT_EQ(got, want);
}

struct ChainCase {
  const char* name;
  RepairFixtureOptions opts;
  std::function<void(RepairFixture&)> before;  // writes the saved index knows
  std::function<void(RepairFixture&)> after;   // writes it does not
  bool rows_exact = true;
  bool ranges_exact = true;
};

// The check through the opener: the stale index is brought back to what a
// clean close wrote, the base opens with consistent chains and the marker
// stays until the next clean close.
TEST(FastCheck, BringsStaleIndexBackToTheChains) {
  const int64_t id = 7;
  RepairFixtureOptions small;
  small.index_block_size = 3;
  const ChainCase cases[] = {
      {"rows past the saved last block",
       {},
       [](RepairFixture&) {},
       [&](RepairFixture& f) { testing::PutRange(f.engine(), id, 1, 40, 1); },
       true},
      {"tail across several full ranges", small, [](RepairFixture&) {},
       [&](RepairFixture& f) { testing::PutRange(f.engine(), id, 1, 50, 1); }, true},
      {"saved last block already held rows", small,
       [&](RepairFixture& f) { testing::PutRange(f.engine(), id, 1, 10, 1); },
       [&](RepairFixture& f) { testing::PutRange(f.engine(), id, 11, 30, 1); }, true},
      {"nothing written since the save", small,
       [&](RepairFixture& f) { testing::PutRange(f.engine(), id, 1, 30, 1); },
       [](RepairFixture&) {}, true},
      {"retention freed the first blocks",
       {},
       [&](RepairFixture& f) { testing::PutRange(f.engine(), id, 1, 40, 1); },
       [&](RepairFixture& f) {
         DropFirstBlock(f, id);
         DropFirstBlock(f, id);
       },
       false},
      {"retention freed the whole first range", small,
       [&](RepairFixture& f) { testing::PutRange(f.engine(), id, 1, 40, 1); },
       [&](RepairFixture& f) {
         for (int i = 0; i < 4; ++i) DropFirstBlock(f, id);
       },
       false},
      // Most of the saved ranges are gone, as when a full base recycled
      // many blocks since the save: each is dropped on the way to the head.
      {"retention freed most of the saved ranges", small,
       [&](RepairFixture& f) { testing::PutRange(f.engine(), id, 1, 120, 1); },
       [&](RepairFixture& f) {
         for (int i = 0; i < 24; ++i) DropFirstBlock(f, id);
       },
       false},
      // The first range ends in a block of one row: its Min is its range's
      // Max, and the range must still be walked back, not dropped.
      {"retention, first range ending in a one-row block", small,
       [&](RepairFixture& f) { testing::PutRange(f.engine(), id, 1, 9, 1); },
       [&](RepairFixture& f) { DropFirstBlock(f, id); }, false},
      {"rows inserted before the first block", small,
       [&](RepairFixture& f) { testing::PutRange(f.engine(), id, 100, 139, 1); },
       [&](RepairFixture& f) { testing::PutRange(f.engine(), id, 1, 12, 1); }, false, false},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    RepairFixture f(c.opts);
    f.MustOpen();
    ASSERT_FALSE(f.engine().AddSeries(id, kLint));
    c.before(f);
    f.Snapshot();
    c.after(f);
    f.Crash();
    ASSERT_TRUE(Exists(f.Marker()));

    f.MustOpen();
    EXPECT_TRUE(Exists(f.Marker())) << "the marker goes only with the next clean close";
    EXPECT_FALSE(f.base().IsStatus(BASE_BUSY));
    ExpectLikeTruth(f, id, c.rows_exact, c.ranges_exact);
    ExpectLikeTruth(f, SeriesInfoId, true, true);
    testing::CheckInvariants(*f.db());
    ASSERT_FALSE(f.Events().empty());
    EXPECT_EQ(f.Events().back().Code, 0);
    f.Close();
    EXPECT_FALSE(Exists(f.Marker()));
  }
}

TEST(FastCheck, RecordsPastTheSavedNewestRecord) {
  const int64_t id = 8;
  RepairFixtureOptions small;
  small.index_block_size = 3;
  RepairFixture f(small);
  f.MustOpen();
  ASSERT_FALSE(f.engine().AddSeries(id, kBlobText));
  f.Snapshot();
  // Records of one part and of several (4 rows of 20 bytes per block).
  for (int64_t t = 1; t <= 6; ++t) PutText(f, id, t * 10, t % 2 == 0 ? 200 : 10);
  f.Crash();

  f.MustOpen();
  ExpectLikeTruth(f, id, true, false);
  testing::CheckInvariants(*f.db());
}

// What a series reads back, oldest first: whether the read succeeded, and
// each record's time and value bytes.
struct Reads {
  bool ok = false;
  std::vector<std::pair<int64_t, std::string>> recs;
  bool operator==(const Reads&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Reads& r) {
  os << (r.ok ? "ok" : "failed") << ", " << r.recs.size() << " records";
  if (!r.recs.empty()) os << " from " << r.recs.front().first << " to " << r.recs.back().first;
  return os;
}

Reads ReadAll(Sorvik& db, int64_t id) {
  Reads out;
  auto page = db.GetRange(id, std::numeric_limits<int64_t>::min(),
                          std::numeric_limits<int64_t>::max(), nullptr, 0, false,
                          concurrency::Context::Background());
  out.ok = page.ok();
  if (!page.ok()) return out;
  for (const RecT& r : page->Recs) {
    std::string v;
    if (const auto* b = r.Value.If<cross_def::Bytes>()) v.assign(b->begin(), b->end());
    out.recs.emplace_back(r.Time, v);
  }
  return out;
}

struct MissedCase {
  const char* name;
  std::function<void(RepairFixture&)> before;  // writes the saved index knows
  std::function<void(RepairFixture&)> after;   // writes it does not
  bool empty_index = false;                    // the index file was never written
};

// Series the saved index never saw (created since its save, or an index
// file that was never written) are found by the check as blocks no chain
// reaches; the index is rebuilt from the block headers before the base
// opens, and every series reads back whole and takes writes again.
TEST(FastCheck, SeriesTheSavedIndexMissedAreTakenBack) {
  auto rows = [](int64_t id, int64_t n) {
    return [id, n](RepairFixture& f) {
      ASSERT_FALSE(f.engine().AddSeries(id, kLint));
      testing::PutRange(f.engine(), id, 1, n, 1);
    };
  };
  auto texts = [](int64_t id) {
    return [id](RepairFixture& f) {
      ASSERT_FALSE(f.engine().AddSeries(id, kBlobText));
      for (int64_t t = 1; t <= 6; ++t) PutText(f, id, t * 10, t % 2 == 0 ? 200 : 10);
    };
  };
  auto both = [](auto a, auto b) {
    return [a, b](RepairFixture& f) {
      a(f);
      b(f);
    };
  };
  const MissedCase cases[] = {
      {"a row series created after the save", rows(7, 40), rows(8, 30)},
      {"a blob series created after the save", rows(7, 40), texts(9)},
      {"an empty series created after the save", rows(7, 40),
       [](RepairFixture& f) { ASSERT_FALSE(f.engine().AddSeries(8, kLint)); }},
      {"a new series beside a head that moved", rows(7, 40),
       both(rows(8, 30),
            [](RepairFixture& f) {
              DropFirstBlock(f, 7);
              DropFirstBlock(f, 7);
            })},
      {"an index file never written", [](RepairFixture&) {}, both(rows(7, 40), texts(9)), true},
  };
  for (const MissedCase& c : cases) {
    SCOPED_TRACE(c.name);
    RepairFixture f;
    f.MustOpen();
    c.before(f);
    f.Snapshot();
    c.after(f);
    std::map<int64_t, Reads> want;
    for (const SeriesPtr& s : f.db()->Series().GetAll()) want[s->Id] = ReadAll(*f.db(), s->Id);
    ASSERT_FALSE(want.empty());
    f.Crash();
    if (c.empty_index) testing::WriteBytes(f.IndexFile(), {});

    f.MustOpen();
    EXPECT_FALSE(f.base().IsStatus(BASE_CORRUPTED));
    ASSERT_FALSE(f.Events().empty());
    EXPECT_EQ(f.Events().back().Code, 0) << f.Events().back().Description;
    for (const auto& [id, reads] : want) {
      SCOPED_TRACE("series " + std::to_string(id));
      EXPECT_TRUE(f.db()->Series().Load(id).second);
      EXPECT_EQ(ReadAll(*f.db(), id), reads);
    }
    testing::CheckInvariants(*f.db());

    // The base goes on: rows after the old ones, a clean close, an open
    // without the marker.
    for (const auto& [id, reads] : want) {
      if (f.db()->Series().Load(id).first->Class == kClassRows) {
        testing::PutRange(f.engine(), id, 1000, 1011, 1);
      }
    }
    f.Close();
    EXPECT_FALSE(Exists(f.Marker()));
    f.MustOpen();
    testing::CheckInvariants(*f.db());
    for (const auto& [id, reads] : want) {
      Reads now = ReadAll(*f.db(), id);
      EXPECT_TRUE(now.ok) << "series " << id;
      EXPECT_GE(now.recs.size(), reads.recs.size()) << "series " << id;
    }
    f.Close();
  }
}

// An empty index file beside data of a base that was closed cleanly was not
// left by a stop: its files were tampered with, and the opening refuses the
// base rather than guess. With the open marker the same base is rebuilt.
TEST(FastCheck, EmptyIndexOfACleanlyClosedBaseIsRefused) {
  for (bool marker : {false, true}) {
    SCOPED_TRACE(marker ? "open marker in place" : "closed cleanly");
    RepairFixture f;
    f.MustOpen();
    ASSERT_FALSE(f.engine().AddSeries(7, kLint));
    testing::PutRange(f.engine(), 7, 1, 40, 1);
    f.Close();
    testing::WriteBytes(f.IndexFile(), {});
    if (marker) std::ofstream(f.Marker()).put('\n');
    Error err = f.Open();
    if (!marker) {
      EXPECT_TRUE(cust_error::Is(err, cust_error::BaseCorrupted)) << err.Text();
      EXPECT_TRUE(f.base().IsStatus(BASE_CORRUPTED));
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ReadAll(*f.db(), 7).recs.size(), 40u);
    f.Close();
  }
}

// Blocks of a series that is no longer in the catalogue (its deletion's
// free-list items lost, its headers not yet marked): neither the fast path
// nor the rebuild takes the series back, and its blocks are left as they
// are for a full repair.
TEST(FastCheck, OrphanBlocksOfADeletedSeriesAreNotTakenBack) {
  for (bool rebuild : {false, true}) {
    SCOPED_TRACE(rebuild ? "index file never written: rebuilt" : "saved index: fast path");
    RepairFixture f;
    f.MustOpen();
    ASSERT_FALSE(f.engine().AddSeries(7, kLint));
    testing::PutRange(f.engine(), 7, 1, 40, 1);
    ASSERT_FALSE(f.engine().AddSeries(8, kLint));
    testing::PutRange(f.engine(), 8, 1, 40, 1);
    std::vector<int64_t> gone;
    for (const RowBlockPtr& b : testing::Chain(f.engine(), 8)) gone.push_back(b->BlockOffset);
    ASSERT_GE(gone.size(), 5u);
    ASSERT_FALSE(f.blocks().Flush());
    const std::vector<uint8_t> free_before = testing::ReadBytes(f.Stem() + ".dmi");
    ASSERT_FALSE(f.db()->DelSeries(8));
    const Reads want = ReadAll(*f.db(), 7);
    f.Snapshot();
    f.Crash();
    testing::WriteBytes(f.Stem() + ".dmi", free_before);
    for (int64_t at : gone) {
      BlockInfoT h = f.Header(at);
      h.Delete = 0;
      h.Id = 8;
      f.PatchHeader(at, h);
    }
    if (rebuild) testing::WriteBytes(f.IndexFile(), {});

    f.MustOpen();
    EXPECT_EQ(ReadAll(*f.db(), 7), want);
    if (!rebuild) ExpectLikeTruth(f, 7, true, true);
    EXPECT_FALSE(f.db()->GetBlockIndex(8).second);
    EXPECT_FALSE(f.db()->Series().Load(8).second);
    for (int64_t at : gone) {
      EXPECT_FALSE(f.blocks().DeleteBlocks().Listed(at)) << "block " << at;
      EXPECT_EQ(testing::HeaderOnDisk(f.engine(), at).Id, 8) << "block " << at;
      EXPECT_EQ(testing::HeaderOnDisk(f.engine(), at).Delete, 0) << "block " << at;
    }
    testing::CheckInvariants(*f.db());
    f.Close();
  }
}

// Series 7 and 8 written by batch writers in turns: each rolls over into
// places reserved in a run of its own, so the first run keeps untaken places
// once the second's blocks lie behind them.
void WriteInTurns(RepairFixture& f) {
  for (int64_t id : {7, 8}) ASSERT_FALSE(f.engine().AddSeries(id, kLint));
  int64_t t = 0;
  for (int turn = 0; turn < 3; ++turn) {
    for (int64_t id : {7, 8}) {
      Sorvik::RowsWriter w(*f.db());
      for (int64_t i = 1; i <= 12; ++i) {
        const cust_error::Error err =
            w.Add(id, 100 * turn + i, cross_def::Value(++t), testing::Q(1));
        ASSERT_FALSE(err) << err.Text();
      }
    }
  }
}

// Two batch writers take turns: each rolls over into places reserved in a run
// of its own, so the first run keeps untaken places once the second's blocks
// lie behind them. A stop before the clean close leaves those places never
// written inside the data space, and unlisted: the check lists them free, as
// the rebuild does, and neither takes them for blocks of a series.
TEST(FastCheck, PlacesReservedAheadAndNeverWrittenAreListedFree) {
  for (bool rebuild : {false, true}) {
    SCOPED_TRACE(rebuild ? "index file never written: rebuilt" : "saved index: fast path");
    RepairFixture f;  // 4 rows per block
    f.MustOpen();
    WriteInTurns(f);
    if (HasFatalFailure()) return;
    ASSERT_FALSE(f.blocks().Flush());
    const std::vector<uint8_t> free_before = testing::ReadBytes(f.Stem() + ".dmi");
    const Reads want7 = ReadAll(*f.db(), 7), want8 = ReadAll(*f.db(), 8);
    const int64_t bs = f.blocks().BlockSize();
    f.Snapshot();
    // What the stop found on disk: a clean close gives the places up.
    const std::vector<uint8_t> data_before = testing::ReadBytes(f.DataFile());
    f.Crash();
    testing::WriteBytes(f.DataFile(), data_before);
    testing::WriteBytes(f.Stem() + ".dmi", free_before);
    std::vector<int64_t> holes;
    const std::vector<uint8_t> data = testing::ReadBytes(f.DataFile());
    for (int64_t at = bs; at + bs <= static_cast<int64_t>(data.size()); at += bs) {
      if (NeverWritten(DecodeBlockInfo(std::span<const uint8_t>(data).subspan(at, bs)))) {
        holes.push_back(at);
      }
    }
    ASSERT_FALSE(holes.empty()) << "the writers left no place of a run untaken";
    if (rebuild) testing::WriteBytes(f.IndexFile(), {});

    f.MustOpen();
    EXPECT_EQ(ReadAll(*f.db(), 7), want7);
    EXPECT_EQ(ReadAll(*f.db(), 8), want8);
    if (!rebuild) {
      ExpectLikeTruth(f, 7, true, true);
      ExpectLikeTruth(f, 8, true, true);
    }
    // Those that end the data space are cut off; the others are listed and
    // carry the header of a freed block.
    const int64_t size = *f.blocks().fs()->Stat();
    for (int64_t at : holes) {
      SCOPED_TRACE("block " + std::to_string(at));
      if (at >= size) continue;
      EXPECT_TRUE(f.blocks().DeleteBlocks().Listed(at));
      const BlockInfoT h = testing::HeaderOnDisk(f.engine(), at);
      EXPECT_EQ(h.Delete, 1);
      EXPECT_EQ(h.PreviewBlock, kNoBlock);
      EXPECT_EQ(h.NextBlock, kNoBlock);
    }
    EXPECT_LT(holes.front(), size) << "a hole before the written blocks";
    EXPECT_FALSE(f.db()->GetBlockIndex(0).second);
    testing::CheckInvariants(*f.db());
    f.Close();
  }
}

// The places listed free after a clean close, and whether any place of the
// data file carries the all-zero header of a place never written.
struct FreePlaces {
  std::vector<int64_t> listed;
  bool never_written = false;
};
FreePlaces ListedOnOpen(RepairFixture& f) {
  FreePlaces out;
  f.MustOpen();
  const int64_t bs = f.blocks().BlockSize();
  const int64_t size = *f.blocks().fs()->Stat();
  EXPECT_EQ(size % bs, 0);
  for (int64_t at = bs; at + bs <= size; at += bs) {
    const BlockInfoT h = testing::HeaderOnDisk(f.engine(), at);
    if (NeverWritten(h)) out.never_written = true;
    if (!f.blocks().DeleteBlocks().Listed(at)) continue;
    out.listed.push_back(at);
    EXPECT_EQ(h.Delete, 1) << "listed block " << at;
    EXPECT_EQ(h.PreviewBlock, kNoBlock) << "listed block " << at;
    EXPECT_EQ(h.NextBlock, kNoBlock) << "listed block " << at;
  }
  f.Close();
  return out;
}

// Runs that two writers left untaken at a clean close: no place of the data
// file keeps a header of zeros, every listed place carries a freed header,
// and the full repair lists the same places.
TEST(FastCheck, CleanCloseLeavesNoPlaceUnwrittenAndTheFullRepairAgrees) {
  RepairFixture f;  // 4 rows per block
  f.MustOpen();
  WriteInTurns(f);
  if (HasFatalFailure()) return;
  const Reads want7 = ReadAll(*f.db(), 7), want8 = ReadAll(*f.db(), 8);
  f.Close();
  const FreePlaces closed = ListedOnOpen(f);
  EXPECT_FALSE(closed.never_written);
  EXPECT_FALSE(closed.listed.empty()) << "the first run kept no untaken place";

  RepairBase(f.base(), f.repair_options());
  const FreePlaces repaired = ListedOnOpen(f);
  EXPECT_EQ(repaired.listed, closed.listed);
  f.MustOpen();
  EXPECT_EQ(ReadAll(*f.db(), 7), want7);
  EXPECT_EQ(ReadAll(*f.db(), 8), want8);
  f.Close();
}

// A data file that a kill or a full volume left with a torn last block opens
// with the tail cut, with the open marker (the check) and without it, and
// whatever the automatic repair is set to.
TEST(FastCheck, ATornTailIsCutAtOpen) {
  for (bool marker : {false, true}) {
    SCOPED_TRACE(marker ? "open marker left: checked" : "closed cleanly");
    RepairFixture f;
    f.MustOpen();
    ASSERT_FALSE(f.engine().AddSeries(7, kLint));
    testing::PutRange(f.engine(), 7, 1, 10, 1);
    const Reads want = ReadAll(*f.db(), 7);
    if (marker) f.Snapshot();
    const int64_t bs = f.BlockBytes();
    marker ? f.Crash() : f.Close();
    std::vector<uint8_t> data = testing::ReadBytes(f.DataFile());
    const auto whole = static_cast<int64_t>(data.size());
    ASSERT_EQ(whole % bs, 0);
    data.resize(data.size() + static_cast<size_t>(bs / 2), 0x5a);
    testing::WriteBytes(f.DataFile(), data);

    ASSERT_FALSE(f.Open());
    EXPECT_EQ(*f.blocks().fs()->Stat(), whole);
    EXPECT_EQ(ReadAll(*f.db(), 7), want);
    ASSERT_TRUE(f.db()->Add(7, 11, cross_def::Value(11), testing::Q(1)).ok());
    testing::CheckInvariants(*f.db());
    f.Close();
    ASSERT_FALSE(f.Open());
    f.Close();
  }
}

// A kill inside a write of the series' last blocks: the base opens by
// itself with the rows before the tear, and takes rows after them.
TEST(FastCheck, WriteBlockTornByAKillKeepsItsRowsBeforeTheTear) {
  const int64_t id = 7;
  struct Case {
    const char* name;
    int64_t rows;  // written, 4 to a block
    // Zeroes from this byte of the last block of the chain (the write
    // block) to its end.
    int64_t torn_from;
    int64_t kept;  // rows that come back
  };
  const int64_t row0 = blockInfoSize;
  const Case cases[] = {
      {"rewrite in place cut inside its rows", 11, row0 + 2 * rowSize, 10},
      {"rewrite in place cut after its first row", 11, row0 + 1 * rowSize, 9},
      {"roll-over linked, new block never written", 9, 0, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepairFixture f;
    f.MustOpen();
    ASSERT_FALSE(f.engine().AddSeries(id, kLint));
    f.Snapshot();
    testing::PutRange(f.engine(), id, 1, c.rows, 1);
    f.Crash();
    const std::vector<int64_t> chain = f.ChainOnDisk(f.Truth().at(id).S);
    ASSERT_GE(chain.size(), 2u);
    std::vector<uint8_t> data = testing::ReadBytes(f.DataFile());
    const int64_t last = chain.back();
    std::fill(data.begin() + last + c.torn_from, data.begin() + last + f.BlockBytes(), 0);
    testing::WriteBytes(f.DataFile(), data);

    f.MustOpen();
    const Reads got = ReadAll(*f.db(), id);
    ASSERT_TRUE(got.ok);
    ASSERT_EQ(static_cast<int64_t>(got.recs.size()), c.kept);
    for (int64_t i = 0; i < c.kept; ++i) EXPECT_EQ(got.recs[static_cast<size_t>(i)].first, i + 1);
    ASSERT_TRUE(f.db()->Add(id, c.kept + 1, cross_def::Value(c.kept + 1), testing::Q(1)).ok());
    testing::CheckInvariants(*f.db());
    f.Close();
    ASSERT_FALSE(f.Open());
    EXPECT_EQ(static_cast<int64_t>(ReadAll(*f.db(), id).recs.size()), c.kept + 1);
    f.Close();
  }
}

// A series' catalogue record moves the system series' first block: the info
// block must follow, or the opening after the check refuses the base.
TEST(FastCheck, SystemSeriesHeadReachesTheInfoBlock) {
  RepairFixtureOptions small;
  small.index_block_size = 2;
  RepairFixture f(small);
  f.MustOpen();
  for (int64_t id = 1; id <= 3; ++id) ASSERT_FALSE(f.engine().AddSeries(id, kLint));
  f.Snapshot();
  DropFirstBlock(f, SeriesInfoId);
  f.Crash();

  f.MustOpen();
  ExpectLikeTruth(f, SeriesInfoId, false, false);
  EXPECT_EQ(f.base().SystemSeriesOffset(), f.Truth().at(SeriesInfoId).S);
}

TEST(FastCheck, EmptyIndexPassesUnchanged) {
  RepairFixture f;
  f.MustOpen();
  f.Close();
  std::ofstream(f.Marker()).put('\n');
  testing::WriteBytes(f.IndexFile(), {});
  struct stat dmi_before {};
  ASSERT_EQ(::stat((f.Stem() + ".dmi").c_str(), &dmi_before), 0);

  EXPECT_FALSE(CheckBase(f.base(), f.repair_options()));
  EXPECT_TRUE(testing::ReadBytes(f.IndexFile()).empty());
  // The check never opened the free list, so its close leaves it alone.
  struct stat dmi_after {};
  ASSERT_EQ(::stat((f.Stem() + ".dmi").c_str(), &dmi_after), 0);
  EXPECT_EQ(dmi_before.st_ino, dmi_after.st_ino);
  EXPECT_EQ(dmi_before.st_mtim.tv_nsec, dmi_after.st_mtim.tv_nsec);
  EXPECT_TRUE(Exists(f.Marker()));
  EXPECT_EQ(f.base().Db(), nullptr);
  EXPECT_FALSE(f.base().IsStatus(BASE_BUSY));
}

struct FailCase {
  const char* name;
  // Damages the closed base; `tail` is the chain from the saved last block.
  std::function<void(RepairFixture&, const std::vector<int64_t>& tail)> damage;
  const cust_error::ErrorEntry& want;
};

// Every failure is returned, leaves the base not busy and without the
// private instance, writes nothing and reaches the observers.
TEST(FastCheck, DamageFails) {
  const int64_t id = 9;
  auto patch = [](RepairFixture& f, int64_t at, auto fn) {
    BlockInfoT h = f.Header(at);
    fn(h);
    f.PatchHeader(at, h);
  };
  const FailCase cases[] = {
      {"deleted block in the tail",
       [&](RepairFixture& f, auto& tail) {
         patch(f, tail[2], [](BlockInfoT& h) { h.Delete = 1; });
       },
       cust_error::BaseCorrupted},
      {"block of another series in the tail",
       [&](RepairFixture& f, auto& tail) { patch(f, tail[2], [](BlockInfoT& h) { h.Id = 99; }); },
       cust_error::BaseCorrupted},
      {"link cycle in the tail",
       [&](RepairFixture& f, auto& tail) {
         patch(f, tail.back(), [&](BlockInfoT& h) { h.NextBlock = tail[1]; });
       },
       cust_error::BaseCorrupted},
      {"tail link into a block",
       [&](RepairFixture& f, auto& tail) {
         patch(f, tail[1], [](BlockInfoT& h) { h.NextBlock = 7; });
       },
       cust_error::BaseCorrupted},
      {"tail link past the data",
       [&](RepairFixture& f, auto& tail) {
         patch(f, tail[1], [&](BlockInfoT& h) { h.NextBlock = 1000 * f.BlockBytes(); });
       },
       cust_error::BaseCorrupted},
      {"index file cut short",
       [](RepairFixture& f, auto&) {
         std::vector<uint8_t> b = testing::ReadBytes(f.IndexFile());
         b.resize(b.size() - 10);
         testing::WriteBytes(f.IndexFile(), b);
       },
       cust_error::BaseIndexCorrupted},
      {"info block of an older version",
       [](RepairFixture& f, auto&) {
         std::fstream io(f.DataFile(), std::ios::binary | std::ios::in | std::ios::out);
         const char v2[8] = {0, 0, 0, 0, 0, 0, 0, 2};
         io.write(v2, 8);
       },
       cust_error::BaseOldFormat},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    RepairFixture f;
    f.MustOpen();
    ASSERT_FALSE(f.engine().AddSeries(id, kLint));
    f.Snapshot();
    const int64_t saved_e = f.db()->GetBlockIndex(id).first->E();
    testing::PutRange(f.engine(), id, 1, 24, 1);
    f.Crash();
    const std::vector<int64_t> tail = f.ChainOnDisk(saved_e);
    ASSERT_GE(tail.size(), 4u);
    c.damage(f, tail);
    const std::vector<uint8_t> index_before = testing::ReadBytes(f.IndexFile());

    Error err = CheckBase(f.base(), f.repair_options());
    EXPECT_TRUE(cust_error::Is(err, c.want)) << err.Text();
    EXPECT_FALSE(f.base().IsStatus(BASE_BUSY));
    EXPECT_EQ(f.base().Db(), nullptr);
    EXPECT_EQ(testing::ReadBytes(f.IndexFile()), index_before);
    ASSERT_FALSE(f.Events().empty());
    EXPECT_EQ(f.Events().back().Code, -1);
    EXPECT_EQ(f.Events().back().Description, err.Text());

    // The opener refuses the base and marks it damaged.
    EXPECT_TRUE(cust_error::Is(f.Open(), cust_error::BaseCorrupted));
    EXPECT_TRUE(f.base().IsStatus(BASE_CORRUPTED));
  }
}

// An insert before the first block is found by walking back from the first
// range's end; a cycle of back links must end that walk too.
TEST(FastCheck, BackLinkCycleFails) {
  const int64_t id = 10;
  RepairFixtureOptions small;
  small.index_block_size = 3;
  RepairFixture f(small);
  f.MustOpen();
  ASSERT_FALSE(f.engine().AddSeries(id, kLint));
  testing::PutRange(f.engine(), id, 100, 139, 1);
  f.Snapshot();
  testing::PutRange(f.engine(), id, 1, 12, 1);
  f.Crash();
  const int64_t head = f.Truth().at(id).S;
  const std::vector<int64_t> chain = f.ChainOnDisk(head);
  ASSERT_GE(chain.size(), 5u);
  BlockInfoT h = f.Header(head);
  h.PreviewBlock = chain[3];
  f.PatchHeader(head, h);

  Error err = CheckBase(f.base(), f.repair_options());
  EXPECT_TRUE(cust_error::Is(err, cust_error::BaseCorrupted)) << err.Text();
  EXPECT_FALSE(f.base().IsStatus(BASE_BUSY));
}

TEST(CheckBaseFrame, RefusedBeforeAnyScan) {
  struct Case {
    const char* name;
    std::function<void(RepairFixture&, RepairOptions&)> setup;
    std::function<bool(const Error&)> want;
    bool busy_after;  // BASE_BUSY belongs to someone else
  };
  const Case cases[] = {
      {"busy base", [](RepairFixture& f, RepairOptions&) { f.base().SetStatus(BASE_BUSY, NO_ONE); },
       [](const Error& e) { return e == cust_error::BaseIdBusy; }, true},
      {"repair already started",
       [](RepairFixture& f, RepairOptions&) {
         ASSERT_TRUE(RepairState::Global().Register(f.base().Name() + f.Stem(), nullptr));
       },
       [](const Error& e) { return cust_error::Is(e, ErrRepairStarted); }, false},
      {"data store cannot be opened",
       [](RepairFixture&, RepairOptions& ro) {
         ro.open_fs = [](const BaseInterface&) -> cust_error::Result<std::unique_ptr<FS>> {
           return Error::Plain("no storage");
         };
       },
       [](const Error& e) { return e.Text() == "no storage"; }, false},
      {"data file missing",
       [](RepairFixture& f, RepairOptions&) { std::filesystem::remove(f.DataFile()); },
       [](const Error& e) { return e == cust_error::BaseInvalidPath; }, false},
      {"size text that does not parse",
       [](RepairFixture& f, RepairOptions&) {
         BaseSettingsT s = f.base().Settings();
         s.DbSize = "12 parsecs";
         f.base().SetSettings(s);
       },
       [](const Error& e) { return static_cast<bool>(e); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepairFixture f;
    f.MustOpen();
    f.Close();
    std::ofstream(f.Marker()).put('\n');
    RepairOptions ro = f.repair_options();
    c.setup(f, ro);
    Error err = CheckBase(f.base(), ro);
    EXPECT_TRUE(c.want(err)) << err.Text();
    EXPECT_EQ(f.base().IsStatus(BASE_BUSY), c.busy_after);
    EXPECT_EQ(f.base().Db(), nullptr);
    RepairState::Global().Unregister(f.base().Name() + f.Stem());
  }
}

TEST(CheckBaseFrame, MemoryBaseWithStaleMarkerOpens) {
  SorvikOptions so;
  UseRepair(so);
  testing::EngineFixture f({}, so);  // the memory kind
  f.MustOpen();
  const std::string marker = f.db()->path() + ".lock";
  f.Close();
  std::ofstream(marker).put('\n');
  f.MustOpen();
  EXPECT_FALSE(f.base().IsStatus(BASE_CORRUPTED));
  EXPECT_FALSE(f.base().IsStatus(BASE_BUSY));
  EXPECT_FALSE(Exists(marker));
}

TEST(RepairFrame, StarterTakesTheBaseBeforeTheTaskRuns) {
  RepairFixture f;
  f.MustOpen();
  f.Close();
  ASSERT_TRUE(StartRepairBase(f.base(), f.repair_options()));
  // The task has not run yet (the fixture keeps it): the base is taken.
  EXPECT_TRUE(f.base().IsStatus(BASE_BUSY));
  EXPECT_FALSE(StartRepairBase(f.base(), f.repair_options()));
  EXPECT_TRUE(CheckBase(f.base(), f.repair_options()) == cust_error::BaseIdBusy);
  EXPECT_TRUE(f.Events().empty());
  f.JoinTasks();
  EXPECT_FALSE(f.base().IsStatus(BASE_BUSY));
  // The outcome comes last, after any progress of the scan.
  const std::vector<cross_def::OutPacketT> events = f.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(std::get<std::string>(events.back().Param.at("base")), f.base().Name());
  EXPECT_EQ(std::get<std::string>(events.back().Param.at("path")), f.Stem());
}

TEST(RepairFrame, OpenOrBusyBaseIsLeftAlone) {
  RepairFixture f;
  f.MustOpen();
  // Open: the repair's second look, once it holds the base lock.
  RepairBase(f.base(), f.repair_options());
  EXPECT_FALSE(f.base().IsStatus(BASE_BUSY));
  EXPECT_FALSE(f.db()->IsClose());
  f.Close();
  // Busy: nothing runs and the bit stays its owner's.
  f.base().SetStatus(BASE_BUSY, NO_ONE);
  RepairBase(f.base(), f.repair_options());
  EXPECT_TRUE(f.base().IsStatus(BASE_BUSY));
  EXPECT_TRUE(f.Events().empty());
}

TEST(RepairProgress, WholePercentagesEachOnce) {
  RepairFixture f;
  Repair r(&f.base(), f.base().Name(), f.Stem(), FullScan, f.repair_options());
  r.state = -1;
  for (int64_t done : {0, 0, 1, 2, 2, 3, 299, 300, 301, 600, 1000, 1000}) r.Progress(done, 1000);
  std::vector<int64_t> states;
  for (const cross_def::OutPacketT& p : f.Events())
    states.push_back(std::get<int64_t>(p.Param.at("state")));
  EXPECT_EQ(states, (std::vector<int64_t>{0, 29, 30, 60, 100}));
}

TEST(RepairScan, OtherKindDoesNothingAndReports) {
  RepairFixture f;
  Repair r(&f.base(), f.base().Name(), f.Stem(), 5, f.repair_options());
  EXPECT_FALSE(r.Scan());
  const std::vector<cross_def::OutPacketT> events = f.Events();
  ASSERT_EQ(events.size(), 1u);
  const cross_def::OutPacketT& p = events[0];
  EXPECT_EQ(p.Code, 0);
  EXPECT_EQ(p.Description, "");
  for (const char* k : {"errors", "repairs", "state"}) {
    EXPECT_EQ(std::get<int64_t>(p.Param.at(k)), 0) << k;
  }
  EXPECT_FALSE(RepairState::Global().Running(r.Key()));
}

}  // namespace
}  // namespace core

namespace core {
namespace {

// The private instance's close writes back only what its run asked for: the
// fast check keeps the marker for the opening that follows, a full repair
// removes it; neither rewrites a free list it never opened.
TEST(RepairInstance, CloseFlagsDecideMarkerAndFreeList) {
  struct Case {
    const char* name;
    bool remove_marker;
  };
  for (const Case& c : {Case{"fast check", false}, Case{"full repair", true}}) {
    SCOPED_TRACE(c.name);
    testing::RepairFixture f;
    f.MustOpen();
    f.Close();
    const std::string dmi = f.Stem() + ".dmi";
    std::filesystem::remove(dmi);
    std::ofstream(f.Marker()).put('\n');
    f.base().SetSeriesCount(42);

    Sorvik::CloseFlags flags;
    flags.free_list = false;
    flags.series_count = false;
    flags.remove_marker = c.remove_marker;
    BlocksOptions bo;
    bo.rows_per_block = 4;
    auto db = Sorvik::ForRepair(f.base(), std::move(bo), f.Stem(), flags);
    ASSERT_FALSE(db->GetBlockList().OpenStore(db.get()));
    EXPECT_FALSE(db->Close());
    EXPECT_EQ(*util::IsExistsFile(f.Marker()), !c.remove_marker);
    EXPECT_FALSE(*util::IsExistsFile(dmi));
    EXPECT_EQ(f.base().SeriesCount(), 42);
  }
}

}  // namespace
}  // namespace core
