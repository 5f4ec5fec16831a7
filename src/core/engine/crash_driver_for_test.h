// The crash run shared by the engine's crash test and the recovery test of
// the open-time check: a run of row writes, older-row inserts (with splits)
// and blob records on a base with 4 rows per block, stopped after a chosen
// number of storage writes, with the instance dropped without Close; and the
// walkers that tell what the storage holds afterwards.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base_fs/crash_fs.h"
#include "core/base_fs/wrapped_fs.h"
#include "core/engine/engine_fixture_for_test.h"
#include "core/engine/sorvik.h"
#include "core/types/block_layout.h"
#include "foundation/concurrency/manual_clock.h"
#include "foundation/cust_error/errors.h"

namespace core::testing::crash {

using cust_error::Error;
using cust_error::Result;

inline constexpr int64_t kRows = 10;  // a 64-bit integer series
inline constexpr int64_t kBlob = 11;  // a text series
inline constexpr int64_t kOld = 12;   // a series of the base before the run
inline constexpr int64_t kLintType = 6;
inline constexpr int64_t kTextType = 19;
inline constexpr int64_t kRowsPerBlock = 4;
inline constexpr int64_t kBlockBytes = BlockSize(kRowsPerBlock);
inline constexpr int64_t kPayload = kRowsPerBlock * rowSize;

using Bytes = std::vector<uint8_t>;
// Per series and time, every value (slot and quality, or the record's bytes)
// that some block image on the storage held.
using Seen = std::map<int64_t, std::map<int64_t, std::set<Bytes>>>;

inline Result<Bytes> ReadBlock(FS& fs, int64_t at) {
  Bytes image(static_cast<size_t>(kBlockBytes));
  if (Error err = fs.ReadAt(image, at)) return err;
  return image;
}

// The record whose head is at `head`, when all of its parts are on the
// storage and linked: its bytes (quality and value).
inline std::optional<std::pair<int64_t, Bytes>> RecordAt(FS& fs, int64_t head) {
  Result<Bytes> image = ReadBlock(fs, head);
  if (!image.ok()) return std::nullopt;
  const BlockInfoT h = DecodeBlockInfo(*image);
  if (h.Class != kClassBlob || h.Delete != 0 || BlobPart(h.Offset) != 1) return std::nullopt;
  const int64_t len = BlobRecordLength(h.Offset);
  const int64_t parts = len == 0 ? 1 : (len + kPayload - 1) / kPayload;
  Bytes rec(image->begin() + blockInfoSize,
            image->begin() + blockInfoSize + std::min(len, kPayload));
  int64_t at = h.NextBlock;
  for (int64_t p = 2; p <= parts; ++p) {
    if (!IsBlockOffset(at, kBlockBytes)) return std::nullopt;
    Result<Bytes> part = ReadBlock(fs, at);
    if (!part.ok()) return std::nullopt;
    const BlockInfoT x = DecodeBlockInfo(*part);
    if (x.Id != h.Id || x.Class != kClassBlob || x.Delete != 0 ||
        BlobPart(x.Offset) != static_cast<uint32_t>(p) || x.Max != head) {
      return std::nullopt;
    }
    const int64_t n = std::min(kPayload, len - (p - 1) * kPayload);
    rec.insert(rec.end(), part->begin() + blockInfoSize, part->begin() + blockInfoSize + n);
    at = x.NextBlock;
  }
  return std::make_pair(h.Min, std::move(rec));
}

inline Bytes RowBytes(const RowT& r) {
  Bytes b(r.Val.begin(), r.Val.end());
  b.insert(b.end(), r.Q.begin(), r.Q.end());
  return b;
}

// What one block image on the storage holds now, added to `seen`.
inline void NoteBlock(FS& fs, int64_t at, Seen* seen) {
  Result<Bytes> image = ReadBlock(fs, at);
  if (!image.ok()) return;
  const BlockInfoT h = DecodeBlockInfo(*image);
  if (h.Delete != 0) return;
  if (h.Class == kClassRows) {
    if (h.Offset <= 0 || h.Offset > kRowsPerBlock) return;
    std::vector<RowT> rows(static_cast<size_t>(h.Offset));
    DecodeRows(*image, rows);
    for (const RowT& r : rows) (*seen)[h.Id][r.Time].insert(RowBytes(r));
    return;
  }
  if (h.Class != kClassBlob || h.Offset == 0) return;
  const int64_t head = BlobPart(h.Offset) == 1 ? at : h.Max;
  if (auto rec = RecordAt(fs, head)) (*seen)[h.Id][rec->first].insert(rec->second);
}

// Sits between the engine and a CrashFS: counts the changes that reach the
// storage, refuses every change after the chosen number (the process is
// gone from there on), and notes what each change left in the blocks.
class StopAfterFS final : public WrappedFS {
 public:
  StopAfterFS(std::unique_ptr<FS> base, Seen* seen) : WrappedFS(std::move(base)), seen_(seen) {}

  // Refuses every change after `more` further ones; -1: none refused.
  // With `torn`, the refused change, when it is a write that would lengthen
  // the data space, leaves its first half (and a byte) there, as a process
  // killed inside the write does.
  void Arm(int64_t more, bool torn = false) {
    std::lock_guard l(mu_);
    limit_ = more < 0 ? -1 : changes_ + more;
    torn_ = torn;
  }

  void Stop() {
    std::lock_guard l(mu_);
    stopped_ = true;
  }
  bool Stopped() const {
    std::lock_guard l(mu_);
    return stopped_;
  }
  int64_t Changes() const {
    std::lock_guard l(mu_);
    return changes_;
  }

  Error Truncate(int64_t size) override {
    std::lock_guard l(mu_);
    if (Error err = Admit()) return err;
    return base_->Truncate(size);
  }
  Error Grow(int64_t size) override {
    std::lock_guard l(mu_);
    if (Error err = Admit()) return err;
    return base_->Grow(size);
  }
  Error WriteAt(std::span<const uint8_t> buf, int64_t pos, size_t* n = nullptr) override {
    if (n != nullptr) *n = 0;
    std::lock_guard l(mu_);
    if (Error err = Admit()) {
      if (torn_ && pos >= 0) {
        torn_ = false;
        Result<int64_t> end = base_->Stat();
        if (end.ok() && pos + static_cast<int64_t>(buf.size()) > *end) {
          (void)base_->WriteAt(buf.first(buf.size() / 2 + 1), pos);
        }
      }
      return err;
    }
    Error err = base_->WriteAt(buf, pos, n);
    if (!err && pos >= 0) {
      const int64_t end = pos + static_cast<int64_t>(buf.size());
      for (int64_t at = pos / kBlockBytes * kBlockBytes; at < end; at += kBlockBytes) {
        if (at > 0) NoteBlock(*base_, at, seen_);
      }
    }
    return err;
  }

 private:
  Error Admit() {
    if (!stopped_ && limit_ >= 0 && changes_ >= limit_) stopped_ = true;
    if (stopped_) return ErrCrashed;
    ++changes_;
    return {};
  }

  mutable std::mutex mu_;
  int64_t limit_ = -1;
  bool torn_ = false;
  Seen* seen_;
  int64_t changes_ = 0;
  bool stopped_ = false;
};

// ---- the run ----

inline Bytes Text(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>('a' + (seed + i * 7) % 26);
  return b;
}

struct Op {
  enum Kind { kRow, kRecord, kFlush, kCreate, kBatch } kind;
  int64_t t = 0;  // time, or the id of the series created
  int64_t v = 0;  // row value, record length, or rows of a batch
};

// Rows in order with rollovers, older rows that split full blocks, go
// between and before them and replace values, records of one to four parts
// appended, inserted before newer ones and rewritten longer and shorter, and
// write-block flushes as the auto-save makes them; then batches long enough
// to roll over into places reserved ahead, with a record placed behind those
// places between them.
inline std::vector<Op> Run() {
  std::vector<Op> ops;
  auto row = [&](int64_t t, int64_t v = 0) { ops.push_back({Op::kRow, t, v == 0 ? t * 10 : v}); };
  auto rec = [&](int64_t t, int64_t len) { ops.push_back({Op::kRecord, t, len}); };
  auto flush = [&] { ops.push_back({Op::kFlush}); };
  for (int64_t t = 100; t <= 190; t += 10) row(t);
  rec(1000, 10);
  rec(1010, 100);
  row(125);  // splits [100..130]
  row(175);  // into the write block
  rec(1020, 200);
  for (int64_t t = 200; t <= 230; t += 10) row(t);
  row(135);
  flush();
  row(90);         // a new first block
  row(110, 7777);  // a new value
  row(145);        // splits [140..170]
  rec(1005, 90);   // inserted between records
  row(142);
  row(143);
  row(144);        // splits again
  rec(1010, 250);  // grows to four parts
  rec(1020, 10);   // shrinks to one
  row(195);
  for (int64_t t = 240; t <= 290; t += 10) row(t);
  rec(1030, 5);
  row(141);
  flush();
  rec(1001, 170);
  row(285);
  ops.push_back({Op::kBatch, 300, 12});
  rec(1040, 10);
  ops.push_back({Op::kBatch, 420, 12});
  return ops;
}

inline Error Apply(EngineFixture& f, const Op& op) {
  Sorvik& db = *f.db();
  switch (op.kind) {
    case Op::kRow:
      return db.Add(kRows, op.t, cross_def::Value(op.v), {1, 2, 3, static_cast<uint8_t>(op.t)})
          .error();
    case Op::kRecord: {
      const Bytes b = Text(static_cast<size_t>(op.v), static_cast<uint8_t>(op.t));
      return db.Add(kBlob, op.t, cross_def::Value(std::string(b.begin(), b.end())), {4, 3, 2, 1})
          .error();
    }
    case Op::kBatch: {
      // Rows t, t + 10, ... as a batch writes them, values as kRow's.
      Sorvik::RowsWriter w(db);
      for (int64_t k = 0; k < op.v; ++k) {
        const int64_t t = op.t + 10 * k;
        if (Error err =
                w.Add(kRows, t, cross_def::Value(t * 10), {1, 2, 3, static_cast<uint8_t>(t)})) {
          return err;
        }
      }
      return {};
    }
    case Op::kFlush: {
      std::lock_guard<std::mutex> l(db.GetBlockList().blockDBMutex());
      return db.GetBlockList().Flush();
    }
    case Op::kCreate:
      return f.AddSeries(op.t, op.t == kBlob ? kTextType : kLintType);
  }
  return {};
}

enum class IndexAt {
  kCrash,   // saved at the crash moment: it names what the engine had placed
  kPeriod,  // saved every few operations, as the saver does: it may lag
  // The run creates its series and places their first blocks; the index file
  // is the one the base's last clean close wrote, which knew none of them,
  // or an empty one, never written.
  kBeforeSeries,
  kNever,
};

// Whether the run creates its series itself.
inline bool CreatesSeries(IndexAt i) { return i == IndexAt::kBeforeSeries || i == IndexAt::kNever; }

struct Point {
  int64_t writes;  // storage changes that happened; -1: the whole run
  IndexAt index;
  // The machine went down, not just the process: what was not synced is
  // lost. The index save syncs the data space first, so the index never
  // names a block that went with it.
  bool power_loss = false;
  // The process is killed inside the change that would come next (a write
  // that lengthens the data space leaves half of it).
  bool torn = false;
};

// The chain of a series as the storage holds it, walked from the index's
// first block: times strictly increasing, values by time.
struct Walked {
  std::map<int64_t, Bytes> values;
  bool back_links = true;  // every block's back link names its predecessor
  bool torn = false;       // the record being rewritten was passed over
};

inline void WalkChain(BlocksT& bl, int64_t id, Walked* out, int64_t torn_record = kNoBlock) {
  MapIndexBlockT::Entry m = bl.mapIndex().Load(id);
  ASSERT_TRUE(m != nullptr);
  int64_t at;
  {
    std::lock_guard<std::mutex> l(m->mutex());
    at = m->S();
  }
  FS& fs = *bl.fs();
  Result<int64_t> size = fs.Stat();
  ASSERT_TRUE(size.ok());
  const int64_t bound = *size / kBlockBytes + 1;
  int64_t last = kEmptyMax;
  bool any = false;
  int64_t prev = kNoBlock;
  for (int64_t steps = 0; at != kNoBlock; ++steps) {
    ASSERT_LE(steps, bound) << "chain of series " << id << " does not end";
    ASSERT_TRUE(IsBlockOffset(at, kBlockBytes)) << "link to " << at;
    Result<Bytes> image = ReadBlock(fs, at);
    ASSERT_TRUE(image.ok()) << "block " << at << ": " << image.error().Text();
    const BlockInfoT h = DecodeBlockInfo(*image);
    ASSERT_EQ(h.Id, id) << "block " << at;
    if (h.PreviewBlock != prev) out->back_links = false;
    prev = at;
    std::vector<std::pair<int64_t, Bytes>> found;
    if (h.Class == kClassRows) {
      ASSERT_GE(h.Offset, 0) << "block " << at;
      ASSERT_LE(h.Offset, kRowsPerBlock) << "block " << at;
      std::vector<RowT> rows(static_cast<size_t>(h.Offset));
      DecodeRows(*image, rows);
      for (const RowT& r : rows) found.emplace_back(r.Time, RowBytes(r));
    } else if (h.Offset != 0 && BlobPart(h.Offset) == 1) {
      auto rec = RecordAt(fs, at);
      if (h.Min == torn_record) {
        out->torn = true;
      } else {
        ASSERT_TRUE(rec.has_value()) << "record at " << at << " of series " << id << " is broken";
        found.push_back(std::move(*rec));
      }
    }
    for (auto& [t, v] : found) {
      if (any) {
        ASSERT_LT(last, t) << "series " << id << ": time " << t << " in block " << at << " after "
                           << last;
      }
      any = true;
      last = t;
      out->values[t] = std::move(v);
    }
    at = h.NextBlock;
  }
}

// Reads through the engine from both ends: each time once, in order.
inline void ReadBothWays(Sorvik& db, int64_t id, bool must_read) {
  for (int64_t dir : {toMax, toMin}) {
    SCOPED_TRACE(dir == toMax ? "forwards" : "backwards");
    Result<RecWitchCP> r = db.GetRangeDirection(id, 0, int64_t{1} << 40, GetRangeLimitSimple, dir,
                                                nullptr, 0, concurrency::Context::Background());
    if (!r.ok()) {
      EXPECT_FALSE(r.error().Text().empty());
      EXPECT_FALSE(must_read) << r.error().Text();
      continue;
    }
    // Both ways give the records in time order.
    const RecList& recs = r->Recs;
    for (size_t i = 1; i < recs.size(); ++i) {
      ASSERT_LT(recs[i - 1].Time, recs[i].Time) << "series " << id;
    }
  }
}

// Test parts recorded so far, and whether a fatal one came after `mark`:
// one crash point's fatal failure must not end the others' checks.
inline int Parts() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}
inline bool FatalSince(int mark) {
  const ::testing::TestResult* r =
      ::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = mark; i < r->total_part_count(); ++i) {
    if (r->GetTestPartResult(i).fatally_failed()) return true;
  }
  return false;
}

// One run on a fresh base, stopped at a crash point: the storage holds what
// the crash left, the index file what the chosen save left, the open marker
// is in place and the instance is gone without Close. The caller reopens.
class CrashRun {
 public:
  explicit CrashRun(EngineOptions eo = {}) : f_(std::move(eo), Options(&clock_)) {}
  CrashRun(const CrashRun&) = delete;
  CrashRun& operator=(const CrashRun&) = delete;

  EngineFixture& fixture() { return f_; }

  // Runs up to `p` and crashes; false after a fatal failure.
  bool ToCrash(const Point& p);

  int64_t writes = 0;  // changes the run made
  Seen seen;
  // What each finished operation left reachable on the storage; a later
  // crash must not take it away. Rows of an operation the crash cut short
  // may be missing: until its last link is written they are not in the chain.
  std::map<int64_t, std::set<int64_t>> committed;
  // Records are rewritten in place, part by part: a crash inside a rewrite
  // may leave that one record unreadable or mixed.
  int64_t torn_record = kNoBlock;
  // The series whose creation returned before the crash, and every series
  // the run writes to or holds.
  std::set<int64_t> created;
  std::vector<int64_t> series;

 private:
  static SorvikOptions Options(concurrency::Clock* clock) {
    SorvikOptions so;
    so.clock = clock;
    so.index.clock = clock;
    so.index.index_block_size = 3;  // ranges split within the run
    return so;
  }

  concurrency::ManualClock clock_;
  EngineFixture f_;
  StopAfterFS* stop_ = nullptr;
  CrashFS* crash_ = nullptr;
};

inline bool CrashRun::ToCrash(const Point& p) {
  const int mark = Parts();
  EngineFixture& f = f_;
  f.MustOpen();
  if (FatalSince(mark)) return false;
  const bool creates = CreatesSeries(p.index);
  series = {kRows, kBlob};
  if (creates) {
    // The base the run finds: one series, its rows written below.
    EXPECT_FALSE(f.AddSeries(kOld, kLintType));
    series.push_back(kOld);
    created.insert(kOld);
  } else {
    EXPECT_FALSE(f.AddSeries(kRows, kLintType));
    EXPECT_FALSE(f.AddSeries(kBlob, kTextType));
    created = {kRows, kBlob};
  }
  f.Close();

  const OpenFsFn plain = f.sorvik_options().open_fs;
  f.sorvik_options().open_fs = [this,
                                plain](const BaseInterface& bi) -> Result<std::unique_ptr<FS>> {
    Result<std::unique_ptr<FS>> fs = plain ? plain(bi) : bi.OpenFile();
    if (!fs.ok()) return fs.error();
    auto c = std::make_unique<CrashFS>(std::move(*fs));
    crash_ = c.get();
    auto s = std::make_unique<StopAfterFS>(std::move(c), &seen);
    stop_ = s.get();
    return std::unique_ptr<FS>(std::move(s));
  };
  f.MustOpen();
  f.sorvik_options().open_fs = plain;
  if (FatalSince(mark)) return false;
  StopAfterFS* stop = stop_;
  CrashFS* crash = crash_;
  if (creates) {
    // A block of rows that the saved index does not know yet.
    for (int64_t t = 1; t <= kRowsPerBlock + 1; ++t) {
      EXPECT_TRUE(f.db()->Add(kOld, t, cross_def::Value(t), {5, 5, 5, 5}).ok());
    }
  }
  // Crash points count the run's changes, not the opening's.
  const int64_t opening = stop->Changes();
  stop->Arm(p.writes, p.torn);
  std::vector<Op> ops = Run();
  if (creates) {
    ops.insert(ops.begin(), {{Op::kCreate, kRows}, {Op::kCreate, kBlob}});
  }
  for (size_t i = 0; i < ops.size(); ++i) {
    Error err = Apply(f, ops[i]);
    if (stop->Stopped()) {
      if (ops[i].kind == Op::kRecord && committed[kBlob].count(ops[i].t) != 0) {
        torn_record = ops[i].t;
      }
      break;
    }
    EXPECT_FALSE(err) << "operation " << i << ": " << err.Text();
    if (ops[i].kind == Op::kCreate && !err) created.insert(ops[i].t);
    for (int64_t id : series) {
      if (created.count(id) == 0) continue;
      Walked w;
      WalkChain(f.blocks(), id, &w);
      if (FatalSince(mark)) return false;
      EXPECT_TRUE(w.back_links) << "operation " << i << " left a stale back link";
      for (const auto& [t, v] : w.values) committed[id].insert(t);
    }
    if (p.index == IndexAt::kPeriod && i % 5 == 4) {
      EXPECT_FALSE(f.blocks().mapIndex().Save());
    }
  }
  writes = stop->Changes() - opening;
  // The crash: nothing reaches the storage any more, the index file is what
  // the last save left, and the instance goes without Close.
  stop->Stop();
  if (p.index == IndexAt::kCrash) {
    EXPECT_FALSE(f.blocks().mapIndex().Save());
  }
  if (p.index == IndexAt::kNever) {
    const BaseSettingsT s = f.base().Settings();
    std::ofstream(BasePath(s.Path, s.Name) + kIndexFileExt, std::ios::trunc);
  }
  EXPECT_FALSE(crash->Crash({p.power_loss ? 0 : crash->Unsynced(), 0}));
  // The last reference goes outside the base's lock: the instance's
  // destructor waits for its tasks, and they read the base's settings.
  std::shared_ptr<Sorvik> dropped = f.db();
  f.base().ClearDb();
  dropped.reset();
  return !FatalSince(mark);
}

// The crash kinds every crash test runs: a process crash with the index of
// the crash moment and with one saved now and then, and a power loss right
// after an index save.
struct CrashCase {
  IndexAt index;
  bool power_loss;
  const char* what;
  bool torn = false;
};
inline constexpr CrashCase kCrashCases[] = {
    {IndexAt::kCrash, false, "process crash, index of the crash moment"},
    {IndexAt::kPeriod, false, "process crash, index saved now and then"},
    {IndexAt::kCrash, true, "power loss after an index save"},
};
// A kill inside the write at each point: one that lengthens the data space
// must not leave a data file the next open refuses.
inline constexpr CrashCase kTornCases[] = {
    {IndexAt::kCrash, false, "process killed inside a write", true},
    {IndexAt::kPeriod, false, "process killed inside a write, index saved now and then", true},
};
// Runs that create their series: only the open-time check finds them.
inline constexpr CrashCase kNewSeriesCases[] = {
    {IndexAt::kBeforeSeries, false, "series created after the index was saved"},
    {IndexAt::kNever, false, "series created, index file never written"},
};

}  // namespace core::testing::crash
