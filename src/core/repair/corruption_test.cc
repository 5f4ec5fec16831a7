// Damage to the files of a stopped base, one fault at a time: a bit flipped
// or a file cut short, in the data file, the index (".bmi") and the free list
// (".dmi"). Whatever the damage, no read answers rows out of order: a read
// either fails or answers ascending times. A full repair then runs; when it
// reports success the base opens and every series reads whole and in order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/repair/repair.h"
#include "core/repair/repair_fixture_for_test.h"
#include "foundation/concurrency/context.h"
#include "foundation/cust_error/errors.h"

namespace core {
namespace {

using cust_error::Error;
using cust_error::Result;
using testing::kBlobText;
using testing::kLint;
using testing::ReadBytes;
using testing::RepairFixture;
using testing::WriteBytes;

constexpr int64_t kLong = 7;   // a row series of many blocks
constexpr int64_t kShort = 8;  // a row series ending in a part-filled block
constexpr int64_t kText = 9;   // a blob series
constexpr int64_t kT0 = 1'700'000'000'000'000'000;
constexpr int64_t kMinT = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxT = std::numeric_limits<int64_t>::max();

// Every way a series is read, each walk checked for ascending times. Reads
// may fail on a damaged base; `must_read` says they may not.
void ReadsInOrder(Sorvik& db, int64_t id, bool must_read) {
  SCOPED_TRACE("series " + std::to_string(id));
  const concurrency::Context ctx = concurrency::Context::Background();
  auto failed = [&](const Error& err) {
    // A series whose every block was lost is gone, not unreadable.
    if (!cust_error::Is(err, cust_error::SeriesIndexNotFound)) {
      EXPECT_FALSE(must_read) << err.Text();
    }
  };
  auto ascending = [](const RecList& recs, int64_t* last) {
    for (const RecT& r : recs) {
      EXPECT_LT(*last, r.Time) << "a row out of order";
      if (*last >= r.Time) return false;
      *last = r.Time;
    }
    return true;
  };

  Result<RecWitchCP> plain = db.GetRange(id, kMinT, kMaxT, nullptr, 0, false, ctx);
  if (plain.ok()) {
    int64_t last = kMinT;
    ascending(plain->Recs, &last);
  } else {
    failed(plain.error());
  }

  // Pages of 3 cross the blocks' ends; each page after the first repeats
  // the record the one before ended on.
  for (int64_t dir : {toMax, toMin}) {
    SCOPED_TRACE(dir == toMax ? "paged forwards" : "paged backwards");
    std::vector<RecList> pages;
    Result<RecWitchCP> r = db.GetRangeDirection(id, kMinT, kMaxT, 3, dir, nullptr, 0, ctx);
    for (int n = 0; n < 1000; ++n) {
      if (!r.ok()) {
        failed(r.error());
        break;
      }
      pages.push_back(std::move(r->Recs));
      const std::optional<RecordPointerT> next = dir == toMax ? r->EndCP : r->StartCP;
      if (!r->HasContinuation || !next) break;
      r = db.GetRangeFromCP(*next, kMinT, kMaxT, 3, dir, nullptr, ctx);
    }
    if (dir == toMin) std::reverse(pages.begin(), pages.end());
    int64_t last = kMinT;
    for (size_t i = 0; i < pages.size(); ++i) {
      RecList& p = pages[i];
      const bool shared = pages.size() > 1 && (dir == toMax ? i > 0 : i + 1 < pages.size());
      if (shared && !p.empty()) {
        // The repeated record: at the page's front forwards, its back backwards.
        RecList rest(p.begin() + (dir == toMax ? 1 : 0), p.end() - (dir == toMax ? 0 : 1));
        if (!ascending(rest, &last)) break;
      } else if (!ascending(p, &last)) {
        break;
      }
    }
  }
}

struct Damage {
  std::string name;
  std::string ext;  // the file: ".db", ".bmi" or ".dmi"
  std::function<void(std::vector<uint8_t>&)> apply;
};

Damage Flip(const std::string& ext, size_t byte, int bit) {
  return {ext + " byte " + std::to_string(byte) + " bit " + std::to_string(bit), ext,
          [byte, bit](std::vector<uint8_t>& b) {
            if (byte < b.size()) b[byte] ^= static_cast<uint8_t>(1u << bit);
          }};
}

Damage Cut(const std::string& ext, size_t size) {
  return {ext + " cut to " + std::to_string(size) + " bytes", ext,
          [size](std::vector<uint8_t>& b) { b.resize(std::min(size, b.size())); }};
}

class CorruptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.MustOpen();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(f_.engine().AddSeries(kLong, kLint));
    ASSERT_FALSE(f_.engine().AddSeries(kShort, kLint));
    ASSERT_FALSE(f_.engine().AddSeries(kText, kBlobText));
    // Interleaved, so that the chains' blocks lie between each other's.
    for (int64_t i = 0; i < 30; ++i) {
      ASSERT_TRUE(f_.db()->Add(kLong, kT0 + 10 * i, cross_def::Value(i), testing::Q(1)).ok());
      if (i < 10) {
        ASSERT_TRUE(f_.db()->Add(kShort, kT0 + 5 * i, cross_def::Value(i), testing::Q(1)).ok());
      }
      if (i < 5) {
        std::string text(30 + 40 * i, static_cast<char>('a' + i));
        ASSERT_TRUE(f_.db()->Add(kText, kT0 + 100 * i, cross_def::Value(text), testing::Q(1)).ok());
      }
    }
    // A freed block, so that the free list has an entry.
    {
      auto [m, found] = f_.db()->GetBlockIndex(kLong);
      ASSERT_TRUE(found);
      std::lock_guard<std::mutex> l(f_.blocks().blockDBMutex());
      auto b = f_.blocks().GetBlockInfoByOffset(m->S(), kLong);
      ASSERT_TRUE(b.ok()) << b.error().Text();
      ASSERT_FALSE(f_.blocks().DelLastBlock(**b, *m));
    }
    for (int64_t id : {kLong, kShort, kText}) want_[id] = Times(id);
    f_.Close();
    for (const char* ext : {".db", ".bmi", ".dmi"}) {
      pristine_[ext] = ReadBytes(f_.Stem() + ext);
      ASSERT_FALSE(pristine_[ext].empty()) << ext;
    }
  }

  std::vector<int64_t> Times(int64_t id) {
    std::vector<int64_t> out;
    auto r =
        f_.db()->GetRange(id, kMinT, kMaxT, nullptr, 0, false, concurrency::Context::Background());
    if (!r.ok()) {
      EXPECT_TRUE(cust_error::Is(r.error(), cust_error::SeriesIndexNotFound)) << r.error().Text();
      return out;
    }
    for (const RecT& rec : r->Recs) out.push_back(rec.Time);
    return out;
  }

  // The stopped base as SetUp left it, with `d` applied.
  void Damaged(const Damage& d) {
    for (const auto& [ext, bytes] : pristine_) {
      std::vector<uint8_t> b = bytes;
      if (ext == d.ext) d.apply(b);
      WriteBytes(f_.Stem() + ext, b);
    }
    for (const char* gone : {".lock", ".srd"}) ::unlink((f_.Stem() + gone).c_str());
    f_.base().ClearStatus(BASE_CORRUPTED, NO_ONE);
  }

  void Run(const Damage& d) {
    SCOPED_TRACE(d.name);
    Damaged(d);
    if (!f_.Open()) {
      for (int64_t id : {kLong, kShort, kText}) ReadsInOrder(*f_.db(), id, false);
      f_.Close();
    }
    const size_t seen = f_.Events().size();
    RepairBase(f_.base(), f_.repair_options());
    const std::vector<cross_def::OutPacketT> events = f_.Events();
    ASSERT_GT(events.size(), seen) << "the repair told nothing";
    if (events.back().Code != 0) {
      EXPECT_TRUE(f_.base().IsStatus(BASE_CORRUPTED)) << "a failed repair cleared the mark";
      return;
    }
    ++repaired_;
    Error err = f_.Open();
    ASSERT_FALSE(err) << "the repair reported success, the base does not open: " << err.Text();
    for (int64_t id : {kLong, kShort, kText}) {
      ReadsInOrder(*f_.db(), id, true);
      // A repair drops damaged rows; it makes none up.
      for (int64_t t : Times(id)) {
        if (std::find(want_[id].begin(), want_[id].end(), t) == want_[id].end()) ++made_up_;
      }
    }
    f_.Close();
  }

  RepairFixture f_;
  std::map<std::string, std::vector<uint8_t>> pristine_;
  std::map<int64_t, std::vector<int64_t>> want_;
  int64_t repaired_ = 0;
  int64_t made_up_ = 0;  // times a repaired base answers that were never written
};

TEST_F(CorruptionTest, UndamagedBaseRepairsToTheSameRows) {
  Run(Cut(".db", pristine_[".db"].size()));
  EXPECT_EQ(repaired_, 1);
  f_.MustOpen();
  for (int64_t id : {kLong, kShort, kText}) EXPECT_EQ(Times(id), want_[id]) << "series " << id;
  f_.Close();
}

// The repair's last step opens the base as a connection would: a base the
// opener refuses (here its storage does not open again) fails the repair,
// which says so and leaves the base marked corrupted.
TEST_F(CorruptionTest, RepairOfABaseThatThenDoesNotOpenFails) {
  Damaged({"none", ".db", [](std::vector<uint8_t>&) {}});
  RepairOptions ro = f_.repair_options();
  int opened = 0;
  ro.open_fs = [&opened](const BaseInterface& bi) -> Result<std::unique_ptr<FS>> {
    // The data space's opens: its journal opens beside it.
    if (bi.Ext.empty() && ++opened > 1) return Error::Plain("no storage");
    return bi.OpenFile();
  };
  RepairBase(f_.base(), ro);
  EXPECT_EQ(opened, 2);
  const std::vector<cross_def::OutPacketT> events = f_.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Code, -1);
  EXPECT_NE(events.back().Description.find("does not open"), std::string::npos)
      << events.back().Description;
  EXPECT_TRUE(f_.base().IsStatus(BASE_CORRUPTED));
}

// Bits of the data file that each stand for a kind of fault: in the header
// of a block, a link, a bound, the row count, the owner, the delete mark,
// the class; in its rows a time made negative (out of order, or in order
// inside the block but before the rows of the block before) or nudged. Each
// is flipped in a block in the middle of a row chain, in the part-filled
// block that ends one (its write block when open) and in a blob record's
// head, and in the info block.
TEST_F(CorruptionTest, BitFlipsOfTheDataFile) {
  struct Bit {
    const char* what;
    size_t at;  // byte in the block
    int bit;
  };
  auto row = [](size_t i) { return static_cast<size_t>(blockInfoSize + rowSize * i); };
  const Bit bits[] = {
      {"previous link odd", 7, 0},
      {"previous link negative", 0, 7},
      {"next link odd", 15, 0},
      {"next link negative", 8, 7},
      {"Min negative", 16, 7},
      {"Min nudged", 23, 0},
      {"Max negative", 24, 7},
      {"Max nudged", 31, 0},
      {"count 8 more", 39, 3},
      {"count negative", 32, 7},
      {"owner", 47, 0},
      {"delete mark", 48, 0},
      {"class", 49, 6},
      {"class to blob", 49, 0},
      {"first time negative", row(0), 7},
      {"second time negative", row(1), 7},
      {"third time negative", row(2), 7},
      {"fourth time negative", row(3), 7},
      {"second time nudged", row(1) + 7, 0},
      {"a value", row(1) + 8, 0},
  };
  const std::map<int64_t, testing::IndexEntryV> index = testing::ReadIndexFile(f_.Stem());
  const std::vector<int64_t> long_chain = f_.ChainOnDisk(index.at(kLong).S);
  ASSERT_GT(long_chain.size(), 3u);
  const std::pair<const char*, int64_t> blocks[] = {
      {"middle of a row chain", long_chain[2]},
      {"end of a row chain", index.at(kShort).E},
      {"blob record head", index.at(kText).S},
  };
  for (const auto& [where, at] : blocks) {
    for (const Bit& b : bits) {
      Damage d = Flip(".db", static_cast<size_t>(at) + b.at, b.bit);
      d.name = std::string(where) + ", " + b.what;
      Run(d);
      if (HasFatalFailure()) return;
    }
  }
  for (const Bit& b : {Bit{"version", 7, 2}, Bit{"rows per block", 23, 0},
                       Bit{"first block of the catalogue", 63, 3}}) {
    Damage d = Flip(".db", b.at, b.bit);
    d.name = std::string("info block, ") + b.what;
    Run(d);
  }
  EXPECT_GT(repaired_, 0);
}

// Bits all over the index and the free list, a few bytes apart: the
// repair rebuilds both from the blocks, so no time may be made up.
TEST_F(CorruptionTest, BitFlipsOfTheIndexAndFreeList) {
  for (const char* ext : {".bmi", ".dmi"}) {
    const size_t n = pristine_[ext].size();
    for (size_t byte = 0; byte < n; byte += std::max<size_t>(1, n / 12)) {
      for (int bit : {0, 7}) Run(Flip(ext, byte, bit));
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GT(repaired_, 0);
  EXPECT_EQ(made_up_, 0);
}

TEST_F(CorruptionTest, FilesCutShort) {
  const int64_t bs = f_.BlockBytes();
  for (const char* ext : {".db", ".bmi", ".dmi"}) {
    const auto size = static_cast<int64_t>(pristine_[ext].size());
    std::vector<int64_t> sizes = {0, 1, 7, 8, 9, size / 2, size - 1};
    if (std::string(ext) == ".db") {
      sizes = {0,         bs - 1,        bs,      bs + 1, 2 * bs + bs / 2, size / 2,
               size - bs, size - bs / 2, size - 1};
    }
    for (int64_t s : sizes) Run(Cut(ext, static_cast<size_t>(std::max<int64_t>(s, 0))));
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(repaired_, 0);
  EXPECT_EQ(made_up_, 0);
}

}  // namespace
}  // namespace core
