/*
 * Checks how the engine stores values too long for a row: each record is four quality bytes plus
 * the value, cut into a chain of blocks with 80-byte payloads. The tests write through the public
 * Add call or, via a test peer, straight through the inner writers. They then walk the chain from
 * the series index and compare it with a model of time to bytes. Block counts, free blocks and
 * links are compared as well, since a record can read back correctly while leaking blocks or
 * leaving a wrong back link. Series made in memory do not survive a reopen, so the tests that
 * reopen the base add their series through the fixture instead.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/engine_fixture_for_test.h"
#include "core/engine/sorvik.h"
#include "core/engine/sorvik_for_test.h"
#include "core/series/series.h"
#include "core/types/block_layout.h"
#include "foundation/cust_error/errors.h"

namespace core {
namespace {

using cust_error::Error;
using cust_error::Result;
using testing::CheckInvariants;
using testing::EngineFixture;
using testing::EngineOptions;

// The fixture's 4 rows per block give 80 bytes per part.
constexpr int64_t kPart = 4 * rowSize;
constexpr int64_t kText = 19;  // STRING
constexpr QualityT kQ{1, 2, 3, 4};

// Byte i is seed + 7i modulo 256, so neighbouring bytes differ and the same position one 80-byte
// part later differs by 48 (560 mod 256). Parts that are swapped, repeated or shifted therefore
// show up as unequal bytes.
cross_def::Bytes Pattern(size_t n, uint8_t seed) {
  cross_def::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// Holds the same bytes as Pattern for the same arguments, which lets a test write a string and
// compare the raw record with Pattern.
std::string Text(size_t n, uint8_t seed) {
  cross_def::Bytes b = Pattern(n, seed);
  return std::string(b.begin(), b.end());
}

// Rounds up after adding the four quality bytes: a value of 76 gives 159 / 80 = 1 part, 77 gives
// 160 / 80 = 2. An empty value still takes one part.
int64_t PartsOf(int64_t value_size) { return (value_size + 4 + kPart - 1) / kPart; }

// A blob series known to the in-memory catalogue only: enough for tests that
// do not reopen the base.
void MemorySeries(EngineFixture& f, int64_t id, int64_t type = kText) {
  // Types 19, 20 and 28 become blob series and any other type a row series, which is how tests get
  // a row block to be refused. The ASSERT at the end leaves only this helper, so the calling test
  // runs on after a failure.
  auto s = std::make_shared<SeriesT>();
  s->Id = id;
  s->Name = "s" + std::to_string(id);
  s->Type = type;
  s->Class = type == 19 || type == 20 || type == 28 ? kClassBlob : kClassRows;
  f.db()->Series().SetSeries(s);
  std::lock_guard<std::mutex> l(f.blocks().blockDBMutex());
  auto w = f.blocks().AddNewBlockIndex(id, true);
  ASSERT_TRUE(w.ok()) << w.error().Text();
}

// Keeps only the error of the result. An Error tests true when something failed, so ASSERT_FALSE
// around this call means the write succeeded.
Error Write(EngineFixture& f, int64_t id, int64_t t, const cross_def::Value& v, QualityT q = kQ) {
  return f.db()->Add(id, t, v, q).error();
}

MapIndexBlockT::Entry Index(EngineFixture& f, int64_t id) { return f.blocks().mapIndex().Load(id); }

// One record as read back: the raw value without its quality bytes, and in head the offset of the
// block where the record starts.
struct Stored {
  int64_t time;
  cross_def::Bytes value;
  QualityT q;
  int64_t head;
  bool operator==(const Stored&) const = default;
};

// The records of a series in chain order, walked from its first head
// through the heads' links.
std::vector<Stored> Records(EngineFixture& f, int64_t id) {
  std::vector<Stored> out;
  BlocksT& bl = f.blocks();
  MapIndexBlockT::Entry m = Index(f, id);
  if (!m) {
    ADD_FAILURE() << "no index for " << id;
    return out;
  }
  // The limit of 1000 records ends the walk on a chain that loops, so a broken link shows as a
  // wrong count instead of a hanging test.
  for (int64_t at = m->S(); at != kNoBlock && out.size() < 1000;) {
    auto b = bl.GetBlockInfoByOffset(at, id);
    if (!b.ok()) {
      ADD_FAILURE() << "block " << at << ": " << b.error().Text();
      break;
    }
    if ((*b)->Offset == 0) break;  // the empty write block
    // Without a decoder the value comes back as raw bytes, whatever the series type, and the
    // std::get below depends on that.
    auto v = SorvikTestPeer(*f.db()).GetBlobValue(*b, nullptr);
    if (!v.ok()) {
      ADD_FAILURE() << "record at " << at << ": " << v.error().Text();
      break;
    }
    out.push_back({v->rec.Time, std::get<cross_def::Bytes>(v->rec.Value), v->rec.Q, at});
    // Goes to the head of the following record, so the later parts of this one are not taken for
    // records.
    at = v->next;
  }
  return out;
}

// What the series should hold: time -> value bytes.
using Model = std::map<int64_t, cross_def::Bytes>;

// The model iterates in ascending time, so this also demands that the chain is in time order. One
// quality is expected for the whole series. The size check returns early on a mismatch, which
// keeps the indexing below in range.
void ExpectRecords(EngineFixture& f, int64_t id, const Model& want, QualityT q = kQ) {
  std::vector<Stored> got = Records(f, id);
  ASSERT_EQ(got.size(), want.size());
  size_t i = 0;
  for (const auto& [t, v] : want) {
    EXPECT_EQ(got[i].time, t) << "record " << i;
    EXPECT_EQ(got[i].value, v) << "record at " << t;
    EXPECT_EQ(got[i].q, q) << "record at " << t;
    ++i;
  }
}

// Reads the whole chain on each call, so it needs records in the current layout. When the time is
// missing it records a failure and returns kNoBlock.
int64_t HeadAt(EngineFixture& f, int64_t id, int64_t t) {
  for (const Stored& s : Records(f, id))
    if (s.time == t) return s.head;
  ADD_FAILURE() << "no record at " << t;
  return kNoBlock;
}

// The blocks of the record headed at `head`, in chain order.
std::vector<RowBlockPtr> Parts(EngineFixture& f, int64_t id, int64_t head) {
  std::vector<RowBlockPtr> out;
  auto h = f.blocks().GetBlockFullData(head, id);
  if (!h.ok()) {
    ADD_FAILURE() << h.error().Text();
    return out;
  }
  out.push_back(*h);
  // The number of blocks comes from the length packed into the head, not from the chain: 161 bytes
  // give 240 / 80 = 3. The loop then follows NextBlock, so the link past the record in the head
  // plays no part here.
  const int64_t n = (BlobRecordLength((*h)->Offset) + kPart - 1) / kPart;
  while (static_cast<int64_t>(out.size()) < n) {
    auto p = f.blocks().GetBlockFullData(out.back()->NextBlock, id);
    if (!p.ok()) {
      ADD_FAILURE() << p.error().Text();
      break;
    }
    out.push_back(*p);
  }
  return out;
}

struct Counts {
  int64_t blocks, records;
  bool operator==(const Counts&) const = default;
};
// Reads both counters under the index's own mutex so that they belong together. The caller must
// not hold that mutex, and the series must already have an index.
Counts CountsOf(EngineFixture& f, int64_t id) {
  MapIndexBlockT::Entry m = Index(f, id);
  std::lock_guard<std::mutex> l(m->mutex());
  return {m->Count(), m->RowCount()};
}

// ---- Writing after the newest record ----

TEST(BlobWrite, SizesAtPartBoundaries) {
  // The cases sit on both sides of each payload edge once the quality bytes are added: 157 + 4 =
  // 161 = 80 + 80 + 1, so the third part carries a single byte.
  struct Case {
    size_t value;
    int64_t parts;
    int64_t last_part_bytes;
  } cases[] = {
      {0, 1, 4},     // the quality bytes alone
      {76, 1, 80},   // exactly one payload
      {77, 2, 1},    // one byte over
      {156, 2, 80},  // exactly two payloads
      {157, 3, 1},
  };
  EngineFixture f;
  f.MustOpen();
  const ravel_shift::DecoderT text = f.base().Converter().GetConverter(kText);
  int64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE("value of " + std::to_string(c.value) + " bytes");
    // The fixture is shared by all cases, so each one takes a fresh id, starting at 101, and
    // begins with an empty chain.
    MemorySeries(f, ++id);
    const Counts before = CountsOf(f, id);
    ASSERT_FALSE(Write(f, id, 10, Text(c.value, 1)));
    // A record behind it shows that the head links past every part.
    ASSERT_FALSE(Write(f, id, 20, Text(3, 2)));
    // The extra one is the second record, whose 3 + 4 bytes fit a single part. The count taken
    // beforehand already includes whatever the new series started with.
    EXPECT_EQ(CountsOf(f, id), (Counts{before.blocks + c.parts + 1, 2}));

    const int64_t head = HeadAt(f, id, 10);
    std::vector<RowBlockPtr> parts = Parts(f, id, head);
    ASSERT_EQ(static_cast<int64_t>(parts.size()), c.parts);
    for (size_t i = 0; i < parts.size(); ++i) {
      // Each part carries the length of the whole record and its own number, counted from 1, and
      // its Min is the record's time. That is what allows any part to be led back to its head
      // below.
      EXPECT_EQ(parts[i]->Offset, PackBlobOffset(static_cast<uint32_t>(c.value + 4), i + 1));
      EXPECT_EQ(parts[i]->Min, 10);
      auto h = SorvikTestPeer(*f.db()).GetBlobPreviewBlock(parts[i]->BlockOffset, id);
      ASSERT_TRUE(h.ok()) << h.error().Text();
      EXPECT_EQ((*h)->BlockOffset, head) << "part " << i + 1;
    }
    EXPECT_EQ(static_cast<int64_t>(parts.back()->Blob.size()), c.last_part_bytes);
    // NextBlock of the last part must reach the same block as the link past the record, which is
    // checked through next below. The two links are stored separately and can drift apart.
    EXPECT_EQ(parts.back()->NextBlock, HeadAt(f, id, 20));

    auto as_text = SorvikTestPeer(*f.db()).GetBlobValue(parts.front(), &text);
    ASSERT_TRUE(as_text.ok()) << as_text.error().Text();
    EXPECT_EQ(as_text->rec.Value, cross_def::Value(Text(c.value, 1)));
    EXPECT_EQ(as_text->rec.Time, 10);
    EXPECT_EQ(as_text->rec.Q, kQ);
    EXPECT_EQ(as_text->next, HeadAt(f, id, 20));
    // The same head read without a decoder gives bytes instead of a string, so the value's type
    // depends on the decoder passed in and not on the stored record.
    auto raw = SorvikTestPeer(*f.db()).GetBlobValue(parts.front(), nullptr);
    ASSERT_TRUE(raw.ok()) << raw.error().Text();
    EXPECT_EQ(raw->rec.Value, cross_def::Value(Pattern(c.value, 1)));
  }
  CheckInvariants(*f.db());
}

// Covers a negative time, an empty value and quality bytes of 0 and 0xff, none of which may be
// mistaken for a missing record. The first value makes 204 bytes, so it also spans three parts.
TEST(BlobWrite, ByteValuesAndQualityKeptAsGiven) {
  EngineFixture f;
  f.MustOpen();
  MemorySeries(f, 7, 28);  // BANY
  const QualityT q{0xff, 0, 0x80, 1};
  ASSERT_FALSE(Write(f, 7, -5, Pattern(200, 9), q));
  ASSERT_FALSE(Write(f, 7, 0, cross_def::Bytes{}, q));
  ExpectRecords(f, 7, {{-5, Pattern(200, 9)}, {0, {}}}, q);
  CheckInvariants(*f.db());
}

// The limit applies to the record, quality included: a value of 96 gives exactly 100 bytes and is
// stored, 97 gives 101 and is refused. Each kind of refusal is tried on the append, insert and
// rewrite paths, except that the missing value is tried on a stored time only.
TEST(BlobWrite, RefusedValuesChangeNothing) {
  const std::string limit_text = "limit of 100 bytes";
  struct Case {
    const char* name;
    int64_t time;  // 30 is newer than every record, 20 equals one, 15 lies between
    cross_def::Value value;
    const cust_error::ErrorEntry* entry;  // null: a plain text naming size and limit
    int64_t length;                       // of the refused record
  } cases[] = {
      {"number after the newest", 30, cross_def::Value(int64_t{5}),
       &cust_error::IncorrectParamValueType, 0},
      {"number between", 15, cross_def::Value(1.5), &cust_error::IncorrectParamValueType, 0},
      {"nothing on a stored time", 20, cross_def::Value(), &cust_error::IncorrectParamValueType, 0},
      {"too long after the newest", 30, cross_def::Value(Text(97, 0)), nullptr, 101},
      {"too long between", 15, cross_def::Value(Pattern(97, 0)), nullptr, 101},
      {"too long on a stored time", 20, cross_def::Value(Text(500, 0)), nullptr, 504},
  };
  SorvikOptions so;
  so.max_blob_size = 100;
  EngineFixture f({}, so);
  f.MustOpen();
  MemorySeries(f, 3);
  ASSERT_FALSE(Write(f, 3, 10, Text(50, 1)));
  ASSERT_FALSE(Write(f, 3, 20, Text(96, 2)));  // at the limit exactly
  const Model want{{10, Pattern(50, 1)}, {20, Pattern(96, 2)}};
  const Counts counts = CountsOf(f, 3);
  // A refused append must not take up the waiting write block or move on to another one, so its
  // offset is compared after every case.
  const int64_t write_block = f.blocks().operateBlocks().Load(3)->BlockOffset;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = Write(f, 3, c.time, c.value);
    ASSERT_TRUE(err);
    if (c.entry != nullptr) {
      EXPECT_TRUE(cust_error::Is(err, *c.entry)) << err.Text();
    } else {
      // The size refusal has no catalogue entry and so carries code 0. Its text is the only thing
      // to check, and it must name both the record length and the limit.
      EXPECT_EQ(err.Code(), 0) << err.Text();
      EXPECT_NE(err.Text().find(limit_text), std::string::npos) << err.Text();
      EXPECT_NE(err.Text().find(std::to_string(c.length) + " bytes"), std::string::npos)
          << err.Text();
    }
    EXPECT_EQ(CountsOf(f, 3), counts);
    EXPECT_EQ(f.blocks().operateBlocks().Load(3)->BlockOffset, write_block);
    ExpectRecords(f, 3, want);
  }
  CheckInvariants(*f.db());
}

// A record whose write fails is not stored later: the write block it was
// put into goes back to empty, so the next record does not carry it along.
TEST(BlobWrite, FailedWriteStoresNothing) {
  // A value of 60 stays in one part, while 240 gives 244 bytes and four parts, so the failure is
  // tried with and without further blocks to give back.
  for (size_t length : {size_t{60}, size_t{3 * kPart}}) {
    SCOPED_TRACE(std::to_string(PartsOf(static_cast<int64_t>(length))) + " parts");
    FaultInjectionFS* faults = nullptr;
    EngineFixture f({}, testing::WithFaults(faults));
    f.MustOpen();
    MemorySeries(f, 3);
    ASSERT_FALSE(Write(f, 3, 10, Text(50, 1)));
    const Counts counts = CountsOf(f, 3);
    // Persistent keeps writes failing after the first one, so a retry or a later part cannot slip
    // through. The plan is cleared before the checks, because the next write has to succeed.
    faults->SetPlan({.write_error_call = 1, .persistent = true});
    EXPECT_TRUE(Write(f, 3, 20, Text(length, 2)));
    faults->SetPlan({});
    EXPECT_EQ(CountsOf(f, 3), counts);
    ExpectRecords(f, 3, {{10, Pattern(50, 1)}});
    // This write is what would bring the failed record at 20 to light if its bytes were still
    // waiting in the write block.
    ASSERT_FALSE(Write(f, 3, 30, Text(length, 3)));
    ExpectRecords(f, 3, {{10, Pattern(50, 1)}, {30, Pattern(length, 3)}});
    CheckInvariants(*f.db());
  }
}

// Small ranges fill after a few blocks: each write must leave every range
// covering whole records from a head on.
TEST(BlobWrite, RangesFollowTheChainAsTheyFill) {
  struct Step {
    int64_t t;
    size_t size;
  } steps[] = {
      // appended
      {100, 10},
      {200, 157},
      {300, 0},
      {400, 90},
      {500, 240},
      {600, 5},
      // inserted
      {150, 100},
      {50, 3},
      {450, 170},
      // rewritten
      {200, 1},
      {300, 160},
      {600, 77},
      // inside the newest range: appended, rewritten, inserted
      {700, 10},
      {800, 10},
      {900, 10},
      {800, 240},
      {850, 160},
      {750, 0},
  };
  // Several records are longer than a whole range: a value of 240 takes four blocks while a range
  // here has at most three. A range must still begin at a head, so it cannot simply be cut at its
  // nominal size.
  for (int64_t range : {1, 2, 3}) {
    SCOPED_TRACE("ranges of " + std::to_string(range) + " blocks");
    SorvikOptions so;
    so.index.index_block_size = range;
    EngineFixture f({}, so);
    f.MustOpen();
    MemorySeries(f, 8);
    Model want;
    uint8_t seed = 0;
    for (const Step& s : steps) {
      SCOPED_TRACE("record at " + std::to_string(s.t));
      // The seed grows with each step, so a rewritten record differs from its old content even
      // where the sizes would allow a mix-up.
      Error err = Write(f, 8, s.t, Text(s.size, ++seed));
      ASSERT_FALSE(err) << err.Text();
      want[s.t] = Pattern(s.size, seed);
      // Checked after each step, because a later write could rearrange the ranges and hide which
      // step broke them.
      CheckInvariants(*f.db());
      if (::testing::Test::HasFailure()) return;  // later steps build on this one
    }
    ExpectRecords(f, 8, want);
  }
}

// ---- Rewriting a record of a stored time ----

TEST(BlobRewrite, SameFewerAndMoreParts) {
  struct Case {
    const char* name;
    int64_t target;  // of the records at 10, 20 and 30
    size_t old_size, new_size;
  } cases[] = {
      {"same count between", 20, 77, 150},   // 2 -> 2 parts
      {"fewer between", 20, 157, 10},        // 3 -> 1
      {"more between", 20, 10, 157},         // 1 -> 3
      {"fewer at the newest", 30, 157, 77},  // 3 -> 2
      {"more at the newest", 30, 77, 240},   // 2 -> 4
      {"more at the first", 10, 0, 100},     // 1 -> 2
      {"fewer at the first", 10, 100, 0},    // 2 -> 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own base, so the free block count and the offsets are not affected by the
    // blocks another case gave back.
    EngineFixture f;
    f.MustOpen();
    MemorySeries(f, 5);
    Model want;
    for (int64_t t : {10, 20, 30}) {
      const size_t size = t == c.target ? c.old_size : 40;
      ASSERT_FALSE(Write(f, 5, t, Text(size, static_cast<uint8_t>(t))));
      want[t] = Pattern(size, static_cast<uint8_t>(t));
    }
    const Counts before = CountsOf(f, 5);
    const int64_t free_before = f.blocks().DeleteBlocks().LiveCount();
    const int64_t head = HeadAt(f, 5, c.target);

    Error err = Write(f, 5, c.target, Text(c.new_size, 99));
    ASSERT_FALSE(err) << err.Text();
    want[c.target] = Pattern(c.new_size, 99);

    // Going from 157 to 10 bytes gives 1 - 3 = -2, so the series loses two blocks and two more are
    // free. Going from 77 to 240 gives 4 - 2 = 2, and the free count must stay as it was.
    const int64_t delta =
        PartsOf(static_cast<int64_t>(c.new_size)) - PartsOf(static_cast<int64_t>(c.old_size));
    EXPECT_EQ(CountsOf(f, 5), (Counts{before.blocks + delta, before.records}));
    EXPECT_EQ(f.blocks().DeleteBlocks().LiveCount(), free_before + std::max<int64_t>(-delta, 0));
    // The head keeps its block whatever the new length, so links from the neighbouring records and
    // the index stay valid.
    EXPECT_EQ(HeadAt(f, 5, c.target), head) << "rewritten in place";
    ExpectRecords(f, 5, want);
    CheckInvariants(*f.db());
  }
}

// Passes the second part to the inner rewrite call, which has to find the head by itself and
// replace the whole record, not just the tail from that part on.
TEST(BlobRewrite, ContinuationPartStandsForItsRecord) {
  EngineFixture f;
  f.MustOpen();
  MemorySeries(f, 6);
  ASSERT_FALSE(Write(f, 6, 10, Text(157, 1)));  // 3 parts
  ASSERT_FALSE(Write(f, 6, 20, Text(5, 2)));
  const int64_t head = HeadAt(f, 6, 10);
  std::vector<RowBlockPtr> parts = Parts(f, 6, head);
  ASSERT_EQ(parts.size(), 3u);
  const Counts before = CountsOf(f, 6);
  // Held until the test ends, since the inner call is made without Add around it. The mutex is not
  // recursive, so nothing called below may lock it again.
  std::lock_guard<std::mutex> l(f.blocks().blockDBMutex());

  // A time that is not the record's is refused before anything changes.
  auto wrong = SorvikTestPeer(*f.db()).UpdateBlobChain(parts[1], 6, 11, Text(30, 5), kQ);
  EXPECT_TRUE(cust_error::Is(wrong.error(), cust_error::IncorrectParamTime))
      << wrong.error().Text();

  auto r = SorvikTestPeer(*f.db()).UpdateBlobChain(parts[1], 6, 10, Text(30, 5), kQ);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)->BlockOffset, head);
  // The new record has 34 bytes and needs one part, so two of the old three leave the series while
  // the record count stays at 2.
  EXPECT_EQ(CountsOf(f, 6), (Counts{before.blocks - 2, 2}));
  ExpectRecords(f, 6, {{10, Pattern(30, 5)}, {20, Pattern(5, 2)}});
  CheckInvariants(*f.db());
}

// ---- Inserting older records ----

TEST(BlobInsert, BeforeTheFirstAndBetweenRecords) {
  EngineFixture f;
  f.MustOpen();
  MemorySeries(f, 9);
  Model want;
  ASSERT_FALSE(Write(f, 9, 20, Text(157, 1)));
  ASSERT_FALSE(Write(f, 9, 40, Text(77, 2)));
  want[20] = Pattern(157, 1);
  want[40] = Pattern(77, 2);
  struct Step {
    int64_t t;
    size_t size;
  } steps[] = {
      {10, 160},  // before the first
      {30, 0},    // after a record of three parts
      {35, 81},   // after a record of one part
      {5, 3},     // before the first again
      {38, 200},
  };
  uint8_t seed = 10;
  for (const Step& s : steps) {
    SCOPED_TRACE("insert at " + std::to_string(s.t));
    const Counts before = CountsOf(f, 9);
    Error err = Write(f, 9, s.t, Text(s.size, ++seed));
    ASSERT_FALSE(err) << err.Text();
    want[s.t] = Pattern(s.size, seed);
    // An insert adds only the parts of its own record: the value of 200 makes 204 bytes and adds
    // three blocks. Neighbouring records must not be split or copied to make room.
    EXPECT_EQ(CountsOf(f, 9),
              (Counts{before.blocks + PartsOf(static_cast<int64_t>(s.size)), before.records + 1}));
    ExpectRecords(f, 9, want);
    CheckInvariants(*f.db());
  }
  MapIndexBlockT::Entry m = Index(f, 9);
  const int64_t first = HeadAt(f, 9, 5);
  // After two inserts before the first record, the index start and minimum must have moved to the
  // record at 5. Its back link must be empty, as the walk through Records uses forward links only
  // and would miss a stale one.
  EXPECT_EQ(m->S(), first);
  EXPECT_EQ(m->Min(), 5);
  EXPECT_EQ((*f.blocks().GetBlockInfoByOffset(first, 9))->PreviewBlock, kNoBlock);
}

// The neighbours of an inserted record sit in the block cache with a
// write-back pending; the new links must reach those copies, or the
// write-back at close puts the old links back.
TEST(BlobInsert, CachedNeighboursKeepTheNewLinksThroughWriteBack) {
  struct Case {
    const char* name;
    int64_t t;
  } cases[] = {{"between records", 30}, {"before the first", 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f;
    f.MustOpen();
    // Added through the fixture and not with MemorySeries, because the series must still be known
    // after the reopen.
    ASSERT_FALSE(f.AddSeries(11, kText));
    ASSERT_FALSE(Write(f, 11, 20, Text(157, 1)));  // 3 parts
    ASSERT_FALSE(Write(f, 11, 40, Text(10, 2)));
    Model want{{20, Pattern(157, 1)}, {40, Pattern(10, 2)}};
    std::vector<int64_t> neighbours;
    // Takes every part of the record at 20, because an insert at 30 changes the link in its last
    // part as well as the one in its head.
    for (const RowBlockPtr& p : Parts(f, 11, HeadAt(f, 11, 20)))
      neighbours.push_back(p->BlockOffset);
    neighbours.push_back(HeadAt(f, 11, 40));
    for (int64_t at : neighbours) {
      // The case means nothing unless the copies really are in the cache, so this is a
      // precondition and not a result.
      ASSERT_TRUE(f.blocks().CacheBlock()->Get(at).second) << "block " << at << " not cached";
      f.blocks().CacheBlock()->SetUpdate(at);
    }

    Error err = Write(f, 11, c.t, Text(100, 3));
    ASSERT_FALSE(err) << err.Text();
    want[c.t] = Pattern(100, 3);
    CheckInvariants(*f.db());
    ExpectRecords(f, 11, want);

    // The check before this line may be answered from the cache. Reopening forces the pending
    // write-backs out, and the same records must then come from storage.
    f.Reopen();
    CheckInvariants(*f.db());
    ExpectRecords(f, 11, want);
  }
}

// ---- Reading ----

TEST(BlobRead, BlocksThatHoldNoRecordAreRefused) {
  EngineFixture f;
  f.MustOpen();
  MemorySeries(f, 13);
  MemorySeries(f, 14, 5);                       // a row series
  ASSERT_FALSE(Write(f, 13, 10, Text(77, 1)));  // 2 parts
  ASSERT_FALSE(Write(f, 13, 20, Text(0, 1)));
  BlocksT& bl = f.blocks();
  const RowBlockPtr empty = bl.operateBlocks().Load(13);
  const RowBlockPtr rows = bl.operateBlocks().Load(14);
  const std::vector<RowBlockPtr> parts = Parts(f, 13, HeadAt(f, 13, 10));
  ASSERT_EQ(parts.size(), 2u);
  // A head that claims fewer bytes than the quality takes.
  auto short_head = bl.GetBlockInfoByOffset(HeadAt(f, 13, 20), 13);
  ASSERT_TRUE(short_head.ok());
  // Drops the cached copy first, so the block is read again with the header written below and not
  // served from an earlier state.
  auto fresh = [&](const RowBlockPtr& b) {
    bl.CacheBlock()->Drop(b->BlockOffset);
    return *bl.GetBlockInfoByOffset(b->BlockOffset, b->Id);
  };
  (*short_head)->Offset = PackBlobOffset(2, 1);
  ASSERT_FALSE(bl.WriteBlockInfo(**short_head));

  struct Case {
    const char* name;
    // The calls are wrapped so that each runs inside the loop under its own trace, after the
    // damaged head has been written.
    std::function<Error()> call;
  } cases[] = {
      {"value of the empty write block",
       [&] { return SorvikTestPeer(*f.db()).GetBlobValue(empty, nullptr).error(); }},
      {"value of a later part", [&] { return SorvikTestPeer(*f.db()).GetBlobValue(parts[1], nullptr).error(); }},
      {"value of a row block", [&] { return SorvikTestPeer(*f.db()).GetBlobValue(rows, nullptr).error(); }},
      {"value of a head shorter than its quality",
       [&] { return SorvikTestPeer(*f.db()).GetBlobValue(fresh(*short_head), nullptr).error(); }},
      {"head of the empty write block",
       [&] { return SorvikTestPeer(*f.db()).GetBlobPreviewBlock(empty->BlockOffset, 13).error(); }},
      {"head of a row block",
       [&] { return SorvikTestPeer(*f.db()).GetBlobPreviewBlock(rows->BlockOffset, 14).error(); }},
      {"head of another series' block",
       [&] { return SorvikTestPeer(*f.db()).GetBlobPreviewBlock(parts[0]->BlockOffset, 14).error(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.call();
    EXPECT_TRUE(cust_error::Is(err, cust_error::DataBadBlobFormat)) << err.Text();
  }
}

// The part numbers of a 161-byte record become 1, 2, 2 while its links and length stay right. Only
// a reader that checks the number of each part can notice this, and it must refuse the record
// rather than return its bytes.
TEST(BlobRead, BrokenPartIsRefused) {
  EngineFixture f;
  f.MustOpen();
  MemorySeries(f, 13);
  ASSERT_FALSE(Write(f, 13, 10, Text(157, 1)));  // 3 parts
  ASSERT_FALSE(Write(f, 13, 20, Text(1, 1)));
  BlocksT& bl = f.blocks();
  const std::vector<RowBlockPtr> parts = Parts(f, 13, HeadAt(f, 13, 10));
  ASSERT_EQ(parts.size(), 3u);
  parts[2]->Offset = PackBlobOffset(161, 2);  // a second part 2
  ASSERT_FALSE(bl.WriteBlockInfo(*parts[2]));
  Error err = SorvikTestPeer(*f.db()).GetBlobValue(parts[0], nullptr).error();
  EXPECT_TRUE(cust_error::Is(err, cust_error::DataBadBlobFormat)) << err.Text();
}

// ---- The catalogue's writer ----

TEST(BlobFromSeries, WritesCatalogueRecords) {
  EngineFixture f;
  f.MustOpen();
  MemorySeries(f, 15);
  MemorySeries(f, 16, 5);
  {
    // The inner writer is called directly, so the test takes the block mutex itself. The braces
    // release it before the records are read back.
    std::lock_guard<std::mutex> l(f.blocks().blockDBMutex());
    EXPECT_FALSE(SorvikTestPeer(*f.db()).AddBlobFromSeries(15, 77, Pattern(90, 4)));
    EXPECT_FALSE(SorvikTestPeer(*f.db()).AddBlobFromSeries(15, 3, Pattern(10, 5)));   // an older one
    // The replaced record had 94 bytes in two parts and the new one has 24 in one, so the
    // replacement also has to shorten the chain.
    EXPECT_FALSE(SorvikTestPeer(*f.db()).AddBlobFromSeries(15, 77, Pattern(20, 6)));  // replaces
    Error rows = SorvikTestPeer(*f.db()).AddBlobFromSeries(16, 1, Pattern(4, 0));
    EXPECT_TRUE(cust_error::Is(rows, cust_error::DataClassMissMatch)) << rows.Text();
    Error unknown = SorvikTestPeer(*f.db()).AddBlobFromSeries(999, 1, Pattern(4, 0));
    EXPECT_EQ(unknown.Text(), "series id '999' not found");
  }
  // This writer is given no quality, so its records are expected with four zero bytes.
  ExpectRecords(f, 15, {{3, Pattern(10, 5)}, {77, Pattern(20, 6)}}, QualityT{0, 0, 0, 0});
  CheckInvariants(*f.db());
}

// ---- Converting the older layout ----

std::vector<BlockInfoT> ChainHeaders(EngineFixture& f, int64_t id) {
  // Visits every block through NextBlock, later parts included, and keeps copies of the headers.
  // It does not decode records, so it works in either layout, and later changes to the blocks do
  // not alter the result.
  std::vector<BlockInfoT> out;
  for (int64_t at = Index(f, id)->S(); at != kNoBlock && out.size() < 1000;) {
    auto b = f.blocks().GetBlockInfoByOffset(at, id);
    if (!b.ok()) {
      ADD_FAILURE() << b.error().Text();
      break;
    }
    out.push_back((*b)->Header());
    at = (*b)->NextBlock;
  }
  return out;
}

// Puts a record back into the older layout: the head's Offset is the length
// less one and it links past nothing, later parts carry no part numbers.
void ToOldLayout(EngineFixture& f, int64_t id, int64_t head) {
  // Blocks and length are collected before the loop, because both are worked out from the packed
  // Offset that the loop overwrites. A 161-byte record ends with 160 in its head and 0 in the
  // other two parts, so this must run only once per record.
  std::vector<RowBlockPtr> parts = Parts(f, id, head);
  const int64_t length = BlobRecordLength(parts.front()->Offset);
  for (size_t i = 0; i < parts.size(); ++i) {
    parts[i]->Offset = i == 0 ? length - 1 : 0;
    parts[i]->Max = kNoBlock;
    ASSERT_FALSE(f.blocks().WriteBlockInfo(*parts[i]));
  }
}

TEST(BlobConvert, OldHeadsTakeTheCurrentLayoutOnce) {
  struct Case {
    const char* name;
    std::vector<int64_t> old;  // times of the records in the older layout
  } cases[] = {
      {"every record", {10, 20, 30, 40}},
      {"a conversion that stopped half way", {30, 40}},
      {"nothing left to convert", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f;
    f.MustOpen();
    MemorySeries(f, 17);
    Model want;
    const std::map<int64_t, size_t> sizes{{10, 77}, {20, 0}, {30, 157}, {40, 10}};
    for (const auto& [t, size] : sizes) {
      ASSERT_FALSE(Write(f, 17, t, Text(size, static_cast<uint8_t>(t))));
      want[t] = Pattern(size, static_cast<uint8_t>(t));
    }
    // Headers as the writer made them serve as the expected result, so conversion must restore
    // each header exactly and not merely make the records readable.
    const std::vector<BlockInfoT> current = ChainHeaders(f, 17);
    std::map<int64_t, int64_t> heads;
    // All heads are looked up before any record is put back, since HeadAt reads the chain through
    // the current layout.
    for (const auto& [t, size] : sizes) heads[t] = HeadAt(f, 17, t);
    for (int64_t t : c.old) ToOldLayout(f, 17, heads[t]);

    // The second run meets a chain already converted and must leave it alone. A repeated
    // conversion that took a packed Offset for an old length would spoil the headers.
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      Error err = f.blocks().blobToV3(*Index(f, 17));
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(ChainHeaders(f, 17), current);
    }
    ExpectRecords(f, 17, want);
    CheckInvariants(*f.db());
  }
}

// ---- Bounded walks ----

TEST(BlobChainWalk, CycleIsReportedAsCorruptBase) {
  // The links are made to run 10, 20, 30 and back to 10. An insert at 35 then meets only older
  // records and finds no place to stop, so the walk itself has to notice that it has gone on too
  // long.
  struct Case {
    const char* name;
    bool old_layout;
    std::function<Error(EngineFixture&)> walk;
  } cases[] = {
      {"insert between records", false,
       [](EngineFixture& f) { return Write(f, 18, 35, Text(3, 0)); }},
      {"conversion", true, [](EngineFixture& f) { return f.blocks().blobToV3(*Index(f, 18)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineOptions o;
    o.use_index_cache = false;  // the locator hands the walk the range's first record
    EngineFixture f(o);
    f.MustOpen();
    MemorySeries(f, 18);
    for (int64_t t : {10, 20, 30, 40}) ASSERT_FALSE(Write(f, 18, t, Text(t == 20 ? 90 : 10, 1)));
    std::map<int64_t, int64_t> heads;
    for (int64_t t : {10, 20, 30, 40}) heads[t] = HeadAt(f, 18, t);
    // Must come before the loop is made, because ToOldLayout clears Max and would wipe out the
    // false link set below.
    if (c.old_layout) {
      for (const auto& [t, head] : heads) ToOldLayout(f, 18, head);
    }
    // The record at 30 (one part) leads back to the first one.
    auto r = f.blocks().GetBlockInfoByOffset(heads[30], 18);
    ASSERT_TRUE(r.ok());
    (*r)->NextBlock = heads[10];
    (*r)->Max = heads[10];
    // The block is written back with both NextBlock and Max changed, so a walk is led round
    // whether it goes block by block or from head to head.
    ASSERT_FALSE(f.blocks().WriteBlockInfo(**r));

    Error err = c.walk(f);
    EXPECT_TRUE(cust_error::Is(err, cust_error::BaseCorrupted)) << err.Text();
  }
}

// ---- Reopening ----

TEST(BlobReopen, RecordsReadBackEqualAndTheChainGoesOn) {
  EngineFixture f;
  f.MustOpen();
  ASSERT_FALSE(f.AddSeries(12, kText));
  Model want;
  // A failed ASSERT leaves only this lambda, and the model is then not updated for that time.
  auto put = [&](int64_t t, size_t size, uint8_t seed) {
    Error err = Write(f, 12, t, Text(size, seed));
    ASSERT_FALSE(err) << err.Text();
    want[t] = Pattern(size, seed);
  };
  put(10, 0, 1);
  put(20, 76, 2);
  put(30, 77, 3);
  put(40, 156, 4);
  put(50, 157, 5);
  CheckInvariants(*f.db());
  f.Reopen();
  CheckInvariants(*f.db());
  ExpectRecords(f, 12, want);

  // These writes run on a chain loaded from storage, so the index and the write block must have
  // been restored well enough to append, insert and rewrite. The rewrite at 30 goes from 81 bytes
  // to 5, giving up one of its two parts.
  put(60, 81, 6);   // after the newest
  put(25, 160, 7);  // between
  put(30, 1, 8);    // rewritten with fewer parts
  put(5, 90, 9);    // before the first
  CheckInvariants(*f.db());
  ExpectRecords(f, 12, want);
  f.Reopen();
  CheckInvariants(*f.db());
  ExpectRecords(f, 12, want);
}

}  // namespace
}  // namespace core
