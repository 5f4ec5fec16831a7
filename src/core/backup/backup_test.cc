/*
 * Runs backups and restores on bases opened through EngineFixture and compares the bytes of the
 * file, the published task-status events, the final state and the rows held by the base. Writer
 * builds expected and damaged files field by field, and Parse takes a finished file apart without
 * using the field readers under test, so the format is checked from both sides. RunBackup and
 * RunRestore queue the command words first, do the run on the calling thread and collect an
 * Outcome. Words() of Events destroys the bus, so it has to come after the run has returned.
 */
#include "core/backup/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base_fs/test_dir_for_test.h"
#include "core/engine/engine_fixture_for_test.h"
#include "core/catalogue/map_series.h"
#include "core/engine/sorvik.h"
#include "core/series/series.h"
#include "foundation/concurrency/context.h"
#include "foundation/concurrency/manual_clock.h"
#include "foundation/event/event.h"
#include "foundation/event/event_system.h"
#include "foundation/util/big_endian.h"
#include "foundation/text/duration.h"

namespace core {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::EngineFixture;
using testing::TestDir;

// Together with kMaxT this makes a range without bounds, with which Stored reads a whole series
// whatever its times are.
constexpr int64_t kMinT = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxT = std::numeric_limits<int64_t>::max();
// Task id passed to each run here; Words() expects it as "Id" in the status events, so a run under
// another id would fail there.
constexpr int64_t kTask = 7;

// ---- building and reading files ----

// Big-endian fields appended one after the other.
struct Writer {
  // Bytes written so far. Each method appends here and returns the writer, so a file reads as one
  // chain in field order.
  Bytes b;
  Writer& U64(uint64_t v) {
    // The buffer grows first and the address is taken afterwards, since resize may move the
    // storage. The value then fills the last 8 bytes.
    b.resize(b.size() + 8);
    util::PutU64(b.data() + b.size() - 8, v);
    return *this;
  }
  Writer& I64(int64_t v) { return U64(static_cast<uint64_t>(v)); }
  Writer& U32(uint32_t v) {
    b.resize(b.size() + 4);
    util::PutU32(b.data() + b.size() - 4, v);
    return *this;
  }
  Writer& U8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Writer& Raw(const Bytes& v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  // A 4-byte length and then the characters, with no terminator: "ab" becomes 00 00 00 02 61 62,
  // and an empty text is four zero bytes.
  Writer& Text(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // Name, comment, class, type, id, retention type, lifetime.
  Writer& Head(const std::string& name, const std::string& comment, uint8_t cls, int64_t type,
               int64_t id, uint8_t loop, const std::string& lt) {
    // The fixed part of a header is 30 bytes: three text lengths of 4, class 1, type 8, id 8 and
    // retention type 1. With "s10", "flow" and "30d" it comes to 40.
    return Text(name).Text(comment).U8(cls).I64(type).I64(id).U8(loop).Text(lt);
  }
  // The length counts only the record bytes that follow, not the header or these 24 bytes. It is
  // written as given, so a test can make it disagree with the records.
  Writer& Summary(int64_t first, int64_t last, int64_t length) {
    return I64(first).I64(last).I64(length);
  }
  // 8 + 8 + 4 bytes, which is kBackupRowRecord.
  Writer& Row(int64_t t, uint64_t v, uint32_t q) { return I64(t).U64(v).U32(q); }
  // 16 bytes plus the value, because the value carries its own 4-byte length: "ab" takes 18 bytes
  // and "xyz" takes 19.
  Writer& Blob(int64_t t, const std::string& v, uint32_t q) { return I64(t).Text(v).U32(q); }
};

// One record in a form shared by Parse and Stored, so that file contents and base contents compare
// with ==. A fixed value is held as its 8 big-endian bytes, a blob as its plain bytes without the
// length.
struct Record {
  int64_t time = 0;
  Bytes value;
  uint32_t q = 0;
  bool operator==(const Record&) const = default;
};

// One series of a file: header fields, summary fields and records. The summary is kept as read, so
// tests can compare it with the records.
struct Parsed {
  std::string name, comment, lt;
  uint8_t cls = 0, loop = 0;
  int64_t type = 0, id = 0, first = 0, last = 0, length = 0;
  std::vector<Record> recs;
};

// A file that cannot be opened gives an empty vector, the same as an empty file. Tests that care
// about the difference ask the file system.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces earlier contents. The stream closes when the function returns, so the bytes are written
// out before a run opens the file.
void WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A whole, well-formed backup file; a fault fails the test.
std::vector<Parsed> Parse(const Bytes& b) {
  std::vector<Parsed> out;
  size_t at = 0;
  auto need = [&](size_t n) {
    // Throwing leaves all nested readers at once, and the test framework reports the exception as
    // a failure of the running test.
    if (at + n > b.size()) throw std::runtime_error("short file at " + std::to_string(at));
  };
  // The position moves only after the bounds check, and the value is then read from the 8 bytes
  // just passed. The other readers follow the same pattern.
  auto u64 = [&] {
    need(8);
    at += 8;
    return util::GetU64(b.data() + at - 8);
  };
  auto i64 = [&] { return static_cast<int64_t>(u64()); };
  auto u32 = [&] {
    need(4);
    at += 4;
    return util::GetU32(b.data() + at - 4);
  };
  auto raw = [&](size_t n) {
    need(n);
    at += n;
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at - n),
                 b.begin() + static_cast<std::ptrdiff_t>(at));
  };
  auto text = [&] {
    // The inner call reads the length and moves past it before raw takes that many bytes.
    Bytes v = raw(u32());
    return std::string(v.begin(), v.end());
  };
  EXPECT_EQ(u64(), backupVersion);
  while (at < b.size()) {
    Parsed p;
    // These reads must stay in the file's field order, since each one starts where the one before
    // stopped.
    p.name = text();
    p.comment = text();
    p.cls = raw(1)[0];
    p.type = i64();
    p.id = i64();
    p.loop = raw(1)[0];
    p.lt = text();
    p.first = i64();
    p.last = i64();
    p.length = i64();
    // The data length from the summary decides where the series ends; the format has no record
    // count or end mark. A length of 0 skips the loop and the next header follows directly.
    const size_t end = at + static_cast<size_t>(p.length);
    while (at < end) {
      Record r;
      r.time = i64();
      // Class 0 means an 8-byte value without a length; any other class means a value with a
      // 4-byte length in front.
      r.value = p.cls == 0 ? raw(8) : raw(u32());
      r.q = u32();
      p.recs.push_back(std::move(r));
    }
    // The loop stops at or beyond the end. A length that cuts through a record therefore leaves
    // the position too far on, for example 40 after a stated 21 bytes of fixed rows, and fails
    // here.
    EXPECT_EQ(at, end) << "series " << p.id;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<int64_t> Times(const std::vector<Record>& recs) {
  std::vector<int64_t> t;
  for (const Record& r : recs) t.push_back(r.time);
  return t;
}

// The marks file is a plain run of 16-byte entries, series id and then last copied time, both
// big-endian. Three series make 48 bytes. The map drops the order of the entries, so tests do not
// depend on it.
std::map<int64_t, int64_t> ReadMarks(const std::string& path) {
  const Bytes b = ReadFile(path);
  EXPECT_EQ(b.size() % 16, 0u);
  std::map<int64_t, int64_t> m;
  for (size_t at = 0; at + 16 <= b.size(); at += 16) {
    m[util::GetI64(b.data() + at)] = util::GetI64(b.data() + at + 8);
  }
  return m;
}

// ---- bases ----

cross_def::Array8 Slot(uint64_t v) {
  // Big-endian like Writer::U64, so the same number given to PutRow and to Writer::Row must
  // produce the same bytes in the file.
  cross_def::Array8 a;
  util::PutU64(a.data(), v);
  return a;
}
QualityT Q(uint32_t q) {
  QualityT out;
  util::PutU32(out.data(), q);
  return out;
}
Bytes SlotBytes(uint64_t v) {
  const cross_def::Array8 a = Slot(v);
  return Bytes(a.begin(), a.end());
}
Bytes TextBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Builds a definition without touching a base. The class is derived from the type code through
// LayoutOfType, so the two agree; the tests that need them to disagree write the header by hand.
SeriesT Def(int64_t id, int64_t type, std::string name, std::string comment = "", uint8_t loop = 0,
            std::string lt = "") {
  SeriesT s;
  s.Id = id;
  s.Type = type;
  s.Name = std::move(name);
  s.Comment = std::move(comment);
  s.Looping.Type = loop;
  s.Looping.Lt = std::move(lt);
  s.Class = LayoutOfType(type) == BackupLayout::kBlob ? 1 : 0;
  return s;
}

// A series recorded in the catalogue and given its first block.
void Create(EngineFixture& f, const SeriesT& s) {
  // The call gives back an error that tests true when set, hence ASSERT_FALSE. The catalogue entry
  // comes first, as the first block is asked for by series id. A failed ASSERT leaves only this
  // helper, and the calling test goes on.
  ASSERT_FALSE(f.db()->Series().Add(s));
  ASSERT_FALSE(f.db()->AddFirstBlock(s.Id));
}

// The quality defaults to 0xC0; tests that check qualities pass their own so that mixed-up rows
// show.
void PutRow(EngineFixture& f, int64_t id, int64_t t, uint64_t v, uint32_t q = 0xC0) {
  auto r = f.db()->Add(id, t, Slot(v), Q(q));
  ASSERT_TRUE(r.ok()) << r.error().Text();
}
void PutBlob(EngineFixture& f, int64_t id, int64_t t, const std::string& v, uint32_t q = 0xC0) {
  auto r = f.db()->Add(id, t, cross_def::Bytes(v.begin(), v.end()), Q(q));
  ASSERT_TRUE(r.ok()) << r.error().Text();
}

// Every row or record of a series, read back from the base.
std::vector<Record> Stored(Sorvik& db, int64_t id) {
  std::vector<Record> out;
  auto r = db.GetRangeDirection(id, kMinT, kMaxT, GetRangeLimitSimple, toMax, nullptr, 0,
                                concurrency::Context::Background());
  // A failed read looks the same as a series without rows. RoundTripIntoAnEmptyBase relies on this
  // for series 12, which the source base does not have and the restored base holds empty.
  if (!r.ok()) return out;
  for (const RecT& rec : r->Recs) {
    Record x;
    x.time = rec.Time;
    // Only one of the two branches can match, depending on whether the series holds fixed values
    // or blobs. A value of another kind stays empty and makes the comparison fail.
    if (const auto* a = rec.Value.If<cross_def::Array8>()) x.value.assign(a->begin(), a->end());
    if (const auto* b = rec.Value.If<cross_def::Bytes>()) x.value = *b;
    x.q = rec.GetQ();
    out.push_back(std::move(x));
  }
  return out;
}

std::set<int64_t> SeriesIds(Sorvik& db) {
  std::set<int64_t> ids;
  for (const SeriesPtr& s : db.Series().GetAll()) ids.insert(s->Id);
  return ids;
}

// ---- running tasks ----

// The task-status events of one run: "Start", "Tick 33", "Error <text>",
// "End"; the error event as "error <code> <text>".
class Events {
 public:
  // Keeps only task-status packets, in the order they are delivered. The lock guards got_ because
  // batches may be handed over on a thread other than the test's.
  Events() : bus_(std::make_unique<event::EventSystemT>()) {
    bus_->Attach([this](const std::vector<event::EventT>& batch, bool) {
      std::lock_guard<std::mutex> l(mu_);
      for (const event::EventT& e : batch) {
        const auto* p = std::get_if<cross_def::OutPacketT>(&e.Event);
        if (e.Type == event::TaskStatus && p != nullptr) got_.push_back(*p);
      }
    });
  }
  event::EventSystemT* bus() { return bus_.get(); }
  // Ends the bus, which hands over its last batch.
  std::vector<std::string> Words() {
    // Must happen before got_ is read: destroying the bus delivers what is still waiting, and
    // afterwards nothing appends, so the loop needs no lock. bus() is null from here on, so this
    // is the last use of the object.
    bus_.reset();
    std::vector<std::string> out;
    for (const cross_def::OutPacketT& p : got_) {
      EXPECT_TRUE(p.Command.empty() && p.Id.empty());
      // An empty parameter map marks the error event, which carries its code and text in the
      // packet itself. Status events have at least "Id" and "Status".
      if (p.Param.empty()) {
        out.push_back("error " + std::to_string(p.Code) + " " + p.Description);
        continue;
      }
      EXPECT_EQ(p.Code, 0);
      EXPECT_EQ(p.Param.at("Id"), cross_def::Value(kTask));
      std::string w = *p.Param.at("Status").If<std::string>();
      // "P" and "E" are optional. A tick of 25 percent becomes "Tick 25", an error "Error"
      // followed by its text, and the others stay a single word.
      if (auto it = p.Param.find("P"); it != p.Param.end()) {
        w += " " + std::to_string(*it->second.If<int64_t>());
      }
      if (auto it = p.Param.find("E"); it != p.Param.end()) {
        w += " " + *it->second.If<std::string>();
      }
      out.push_back(w);
    }
    return out;
  }

 private:
  std::unique_ptr<event::EventSystemT> bus_;
  std::mutex mu_;
  std::vector<cross_def::OutPacketT> got_;
};

// The defaults mean that nothing arrived: state -1 is none of the final states, and an empty end
// differs from an end time of 0, which a successful backup without rows hands over.
struct Outcome {
  int64_t state = -1;
  std::optional<int64_t> end;  // handed over on the end-time queue
  std::vector<std::string> events;
};

// Tests fill this by position, as in {path, name, series, rangeType, from, to}, so the order of
// the members matters. Left-out members give a full copy without time bounds.
struct BackupArgs {
  std::string path, name = "b.bak";
  std::vector<SeriesT> ser;
  int64_t rangeType = 0, from = 0, to = 0;
};

// The one final state of a run; a second one fails the test.
int64_t OneState(BackupStateQueue& st) {
  // The first pop takes the state, the second must find the queue empty. Call it only after the
  // run has ended, since neither pop waits.
  std::optional<int64_t> s = st.TryPop();
  EXPECT_FALSE(st.TryPop().has_value()) << "more than one final state";
  return s.value_or(-1);
}

// A backup on this thread; `commands` are queued before it starts. The
// end time is taken on another thread, as the unbuffered queue needs.
Outcome RunBackup(Sorvik& db, const BackupArgs& a, std::vector<std::string> commands = {},
                  concurrency::Clock* clock = nullptr) {
  Events ev;
  BackupCommandQueue cmd(kBackupCommandCapacity);
  for (const std::string& c : commands) EXPECT_TRUE(cmd.TryPush(c));
  // Room for two, so that a run sending a second final state would not block on it and OneState
  // could see the fault.
  BackupStateQueue st(2);
  BackupStateQueue ret(0);
  Outcome out;
  // With capacity 0 the hand-over needs both sides at once. Backup occupies this thread, so
  // without a second thread popping, a successful run would never return.
  std::thread taker([&] {
    if (std::optional<int64_t> v = ret.Pop()) out.end = *v;
  });
  Backup(db, a.rangeType, kTask, a.path, a.name, a.from, a.to, a.ser, cmd, st, &ret,
         {ev.bus(), clock});
  // After a failed or stopped run nothing was handed over and the taker is still waiting; closing
  // the queue wakes it with no value. The join that follows makes out.end readable here.
  ret.Close();
  taker.join();
  out.state = OneState(st);
  out.events = ev.Words();
  return out;
}

Outcome RunRestore(Sorvik& db, const std::string& path, const std::string& name,
                   std::vector<std::string> commands = {}) {
  Events ev;
  BackupCommandQueue cmd(kBackupCommandCapacity);
  for (const std::string& c : commands) EXPECT_TRUE(cmd.TryPush(c));
  BackupStateQueue st(2);
  // Restore has no end-time queue, so no helper thread is needed. The null clock selects the
  // engine's own.
  Restore(db, kTask, path, name, cmd, st, {ev.bus(), nullptr});
  Outcome out;
  out.state = OneState(st);
  out.events = ev.Words();
  return out;
}

using Words = std::vector<std::string>;

// ---- the golden base: a fixed series, a blob series, a series the index
// does not know and an empty series ----

std::vector<SeriesT> GoldenSeries() {
  // Covers four situations: fixed rows with a lifetime, blobs, a definition the base was never
  // given, and a series without rows. FillGolden creates all but the third.
  return {Def(10, 10, "s10", "flow", 2, "30d"), Def(11, 19, "t11"), Def(12, 4, "gone"),
          Def(13, 27, "s13")};
}

void FillGolden(EngineFixture& f) {
  const std::vector<SeriesT> s = GoldenSeries();
  Create(f, s[0]);
  Create(f, s[1]);
  Create(f, s[3]);
  PutRow(f, 10, 100, 0x0102030405060708, 0xC0);
  PutRow(f, 10, 200, 0x1112131415161718, 0x01);
  // Top bit set, so a quality handled as a signed number somewhere on the way would show in the
  // bytes.
  PutRow(f, 10, 300, 0x2122232425262728, 0x80000000);
  PutBlob(f, 11, 50, "ab", 0x05);
  PutBlob(f, 11, 60, "xyz", 0x06);
}

// The file of the golden base and the offsets at which a series ends.
Bytes GoldenFile(std::vector<size_t>* boundaries = nullptr) {
  // Writes out by hand what a backup of the golden base must contain, 341 bytes. The recorded
  // offsets are 8, 132, 226, 284 and 341: the first follows the version word, each later one the
  // end of a series.
  Writer w;
  w.U64(1);
  if (boundaries) boundaries->push_back(w.b.size());
  // Three rows of 20 bytes give the data length 60. The first series takes 40 + 24 + 60 = 124
  // bytes.
  w.Head("s10", "flow", 0, 10, 10, 2, "30d").Summary(100, 300, 60);
  w.Row(100, 0x0102030405060708, 0xC0)
      .Row(200, 0x1112131415161718, 0x01)
      .Row(300, 0x2122232425262728, 0x80000000);
  if (boundaries) boundaries->push_back(w.b.size());
  // 18 bytes for "ab" and 19 for "xyz" give the data length 37.
  w.Head("t11", "", 1, 19, 11, 0, "").Summary(50, 60, 37);
  w.Blob(50, "ab", 0x05).Blob(60, "xyz", 0x06);
  if (boundaries) boundaries->push_back(w.b.size());
  // A series the base does not know still gets its header and a summary of zeros, exactly like the
  // one without rows that follows.
  w.Head("gone", "", 0, 4, 12, 0, "").Summary(0, 0, 0);
  if (boundaries) boundaries->push_back(w.b.size());
  w.Head("s13", "", 0, 27, 13, 0, "").Summary(0, 0, 0);
  if (boundaries) boundaries->push_back(w.b.size());
  return w.b;
}

// ---- backup ----

TEST(Backup, GoldenFileByteForByte) {
  EngineFixture f;
  f.MustOpen();
  FillGolden(f);
  TestDir out;
  BackupArgs a{out.path(), "g.bak", GoldenSeries()};
  const Outcome r = RunBackup(*f.db(), a);
  EXPECT_EQ(r.state, kBackupDone);
  // The end time is the latest one copied over all series: 300 from the first, although the second
  // ends at 60 and the last two have no rows.
  EXPECT_EQ(r.end, 300);
  // The empty series is copied as one without rows, not a failure.
  EXPECT_EQ(r.events, (Words{"Start", "Tick 0", "Tick 25", "Tick 50", "Tick 75", "End"}));
  EXPECT_EQ(ReadFile(out.File("g.bak")), GoldenFile());
  // The file is closed when the run reports.
  EXPECT_EQ(testing::OpenFilesUnder(out.path()), 0);
  // No marks without an incremental run.
  EXPECT_FALSE(std::filesystem::exists(f.db()->path() + ".sbt"));
}

TEST(Backup, EmptyListGivesTheVersionOnly) {
  EngineFixture f;
  f.MustOpen();
  TestDir out;
  const Outcome r = RunBackup(*f.db(), {out.path(), "e.bak", {}, BackupNextRange});
  EXPECT_EQ(r.state, kBackupDone);
  EXPECT_EQ(r.end, 0);
  // Ticks come per series, so an empty list produces none. The run is incremental, and it still
  // writes its marks file, with no entries in it.
  EXPECT_EQ(r.events, (Words{"Start", "End"}));
  EXPECT_EQ(ReadFile(out.File("e.bak")), Writer().U64(1).b);
  const std::string marks = f.db()->path() + ".sbt";
  ASSERT_TRUE(std::filesystem::exists(marks));
  EXPECT_EQ(std::filesystem::file_size(marks), 0u);
}

// Pages hold two blocks of rows and share their edge row with the page
// before: around those sizes no row is lost or copied twice.
TEST(Backup, PageEdgesNeitherRepeatNorDropRows) {
  // A fresh base for each size. Value and quality both equal the row number, so a repeated,
  // missing or swapped row changes the comparison and not just the count.
  for (int64_t rows : {7, 8, 9, 16}) {
    SCOPED_TRACE("rows " + std::to_string(rows));
    EngineFixture f;
    f.MustOpen();
    Create(f, Def(5, 10, "p"));
    std::vector<Record> want;
    for (int64_t k = 1; k <= rows; ++k) {
      PutRow(f, 5, k * 10, static_cast<uint64_t>(k), static_cast<uint32_t>(k));
      want.push_back({k * 10, SlotBytes(static_cast<uint64_t>(k)), static_cast<uint32_t>(k)});
    }
    TestDir out;
    const Outcome r = RunBackup(*f.db(), {out.path(), "p.bak", {Def(5, 10, "p")}});
    ASSERT_EQ(r.state, kBackupDone);
    const std::vector<Parsed> p = Parse(ReadFile(out.File("p.bak")));
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].recs, want);
    EXPECT_EQ(p[0].first, 10);
    EXPECT_EQ(p[0].last, rows * 10);
    EXPECT_EQ(p[0].length, rows * kBackupRowRecord);
  }
}

TEST(Backup, TimeBounds) {
  // Each case is run on rows at 10, 20 and so on to 90. A bound of 0 means none, and both bounds
  // are inclusive.
  struct Case {
    const char* what;
    int64_t from, to;
    std::vector<int64_t> times;
    int64_t first;  // the first row read, which may lie after the end
  };
  const std::vector<Case> cases = {
      {"whole", 0, 0, {10, 20, 30, 40, 50, 60, 70, 80, 90}, 10},
      {"start between rows", 35, 0, {40, 50, 60, 70, 80, 90}, 40},
      {"end on a row is kept", 0, 60, {10, 20, 30, 40, 50, 60}, 10},
      {"end between rows", 25, 65, {30, 40, 50, 60}, 30},
      {"start after the last row keeps it", 1000, 0, {90}, 90},
      {"end before the first row", 0, 5, {}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineFixture f;
    f.MustOpen();
    Create(f, Def(5, 10, "p"));
    for (int64_t t = 10; t <= 90; t += 10) PutRow(f, 5, t, static_cast<uint64_t>(t));
    TestDir out;
    const Outcome r = RunBackup(*f.db(), {out.path(), "t.bak", {Def(5, 10, "p")}, 0, c.from, c.to});
    ASSERT_EQ(r.state, kBackupDone);
    const std::vector<Parsed> p = Parse(ReadFile(out.File("t.bak")));
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(Times(p[0].recs), c.times);
    EXPECT_EQ(p[0].first, c.first);
    // The last time in the summary is that of the last copied row, or 0 if there is none. The
    // first time can still be set then: an end of 5 copies nothing, yet the summary says 10. With
    // one series, the end time handed over equals this last time.
    EXPECT_EQ(p[0].last, c.times.empty() ? 0 : c.times.back());
    EXPECT_EQ(r.end, c.times.empty() ? 0 : c.times.back());
  }
}

// Each series keeps its own last time as its mark and goes on from it, also
// when the caller's start (the previous run's end time) lies later.
TEST(Backup, IncrementalMarksPerSeries) {
  EngineFixture f;
  f.MustOpen();
  const std::vector<SeriesT> ser = {Def(1, 10, "a"), Def(2, 10, "b"), Def(3, 10, "c"),
                                    Def(4, 10, "no index")};
  // The fourth series stays out of the base. It appears in the file without rows, and the marks
  // must not gain an entry for it.
  for (int i = 0; i < 3; ++i) Create(f, ser[static_cast<size_t>(i)]);
  for (int64_t t = 10; t <= 100; t += 10) PutRow(f, 1, t, 1);
  for (int64_t t = 10; t <= 50; t += 10) PutRow(f, 2, t, 2);
  for (int64_t t = 10; t <= 200; t += 10) PutRow(f, 3, t, 3);
  const std::string marks = f.db()->path() + ".sbt";

  TestDir out;
  const Outcome r1 = RunBackup(*f.db(), {out.path(), "i1.bak", ser, BackupNextRange});
  ASSERT_EQ(r1.state, kBackupDone);
  EXPECT_EQ(r1.end, 200);
  EXPECT_EQ(ReadMarks(marks), (std::map<int64_t, int64_t>{{1, 100}, {2, 50}, {3, 200}}));

  // Rows after each series' mark, the lagging one's below the others' marks.
  PutRow(f, 1, 110, 1);
  PutRow(f, 2, 60, 2);
  PutRow(f, 2, 70, 2);
  // The caller's start is 200 here. If it were used for the second series, its rows at 60 and 70
  // would be lost for good; the mark of 50 takes precedence.
  const Outcome r2 = RunBackup(*f.db(), {out.path(), "i2.bak", ser, BackupNextRange, *r1.end});
  ASSERT_EQ(r2.state, kBackupDone);
  const std::vector<Parsed> p = Parse(ReadFile(out.File("i2.bak")));
  ASSERT_EQ(p.size(), 4u);
  // Each starts at its mark, whose row is copied again.
  EXPECT_EQ(Times(p[0].recs), (std::vector<int64_t>{100, 110}));
  EXPECT_EQ(Times(p[1].recs), (std::vector<int64_t>{50, 60, 70}));
  EXPECT_EQ(Times(p[2].recs), (std::vector<int64_t>{200}));
  EXPECT_TRUE(p[3].recs.empty());
  EXPECT_EQ(ReadMarks(marks), (std::map<int64_t, int64_t>{{1, 110}, {2, 70}, {3, 200}}));

  // A run that is not incremental leaves the marks alone and takes the
  // caller's start.
  const Outcome r3 = RunBackup(*f.db(), {out.path(), "i3.bak", ser, 0, 65});
  ASSERT_EQ(r3.state, kBackupDone);
  const std::vector<Parsed> p3 = Parse(ReadFile(out.File("i3.bak")));
  // From 65 on, the second series has only its row at 70. The mark is 70 as well, so the unchanged
  // marks below are what shows that this run does not write them.
  EXPECT_EQ(Times(p3[1].recs), (std::vector<int64_t>{70}));
  EXPECT_EQ(ReadMarks(marks), (std::map<int64_t, int64_t>{{1, 110}, {2, 70}, {3, 200}}));
}

TEST(Backup, RefusedBeforeAnythingIsWritten) {
  EngineFixture f;
  f.MustOpen();
  Create(f, Def(5, 10, "p"));
  PutRow(f, 5, 10, 1);
  TestDir out;
  // Neither this nor the short file begins with the version word of a backup. They must survive,
  // whereas FolderAndNameMasks shows that an earlier backup is replaced.
  WriteFile(out.File("notes.txt"), TextBytes("keep me, I am not a backup"));
  WriteFile(out.File("short"), TextBytes("abc"));
  struct Case {
    const char* what;
    std::string path, name;
    std::string error;
  };
  // The cases cover names, folders and existing files. In each one the run announces itself,
  // reports one error and ends without a tick, so it stops before the first series.
  const std::vector<Case> cases = {
      {"name with a folder", out.path(), "a/b", "a/b: #15027 invalid backup name"},
      {"hidden name", out.path(), ".x", ".x: #15027 invalid backup name"},
      {"empty name", out.path(), "", "#15027 invalid backup name"},
      {"system folder", "/etc/quillon", "b.bak", "/etc/quillon: #15028 invalid backup path"},
      {"root", "/", "b.bak", "/: #15028 invalid backup path"},
      {"existing other file", out.path(), "notes.txt",
       "file " + out.File("notes.txt") + " exists and is not a backup"},
      {"existing short file", out.path(), "short",
       "file " + out.File("short") + " exists and is not a backup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome r = RunBackup(*f.db(), {c.path, c.name, {Def(5, 10, "p")}});
    EXPECT_EQ(r.state, kBackupFailed);
    EXPECT_EQ(r.events, (Words{"Start", "Error " + c.error, "End"}));
    EXPECT_FALSE(r.end.has_value());
  }
  EXPECT_EQ(ReadFile(out.File("notes.txt")), TextBytes("keep me, I am not a backup"));
  EXPECT_EQ(ReadFile(out.File("short")), TextBytes("abc"));
  EXPECT_FALSE(std::filesystem::exists("/etc/quillon"));
}

TEST(Backup, ClosedBaseFails) {
  EngineFixture f;
  f.MustOpen();
  // The shared pointer keeps the engine object alive after the fixture has closed it, so the run
  // meets a closed base and not a destroyed one.
  std::shared_ptr<Sorvik> db = f.db();
  f.Close();
  TestDir out;
  const Outcome r = RunBackup(*db, {out.path(), "c.bak", {}});
  EXPECT_EQ(r.state, kBackupFailed);
  // No "Start" here: the check for an open base comes before the run announces itself, unlike the
  // refusals above.
  EXPECT_EQ(r.events, (Words{"Error #10009 base not opened", "End"}));
  EXPECT_FALSE(std::filesystem::exists(out.File("c.bak")));
}

TEST(Backup, FolderAndNameMasks) {
  EngineFixture f;
  f.MustOpen();
  TestDir out;
  // "\" separates folders too; missing folders are made with their parents.
  const Outcome r = RunBackup(*f.db(), {out.path() + "\\x/y\\z", "%base.bak", {}});
  ASSERT_EQ(r.state, kBackupDone);
  // The expected path is put together from the real base name, so both the expansion of "%base"
  // and the creation of x, y and z are checked by reading the file.
  const std::string file = out.path() + "/x/y/z/" + f.base().Name() + ".bak";
  EXPECT_EQ(ReadFile(file), Writer().U64(1).b);
  // An earlier backup under the same name is replaced.
  Create(f, Def(5, 10, "p"));
  PutRow(f, 5, 10, 1);
  const Outcome again = RunBackup(*f.db(), {out.path() + "/x/y/z", "%base.bak", {Def(5, 10, "p")}});
  ASSERT_EQ(again.state, kBackupDone);
  EXPECT_EQ(Parse(ReadFile(file)).size(), 1u);
}

TEST(Backup, MarksFileFailureFailsTheRun) {
  EngineFixture f;
  f.MustOpen();
  Create(f, Def(5, 10, "p"));
  PutRow(f, 5, 10, 1);
  // A folder where the marks file belongs cannot be replaced by a file.
  const std::string marks = f.db()->path() + ".sbt";
  ASSERT_EQ(::mkdir(marks.c_str(), 0755), 0);
  TestDir out;
  const Outcome r = RunBackup(*f.db(), {out.path(), "m.bak", {Def(5, 10, "p")}, BackupNextRange});
  EXPECT_EQ(r.state, kBackupFailed);
  // "Start", "Tick 0", the error, "End": the series is copied before the marks are written. The
  // error text comes from the system, so only its beginning is compared.
  ASSERT_EQ(r.events.size(), 4u);
  EXPECT_EQ(r.events[2].rfind("Error ", 0), 0u) << r.events[2];
  EXPECT_EQ(r.events[3], "End");
  EXPECT_FALSE(r.end.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(marks));
}

TEST(Backup, StopLeavesTheFileAndTheMarks) {
  EngineFixture f;
  f.MustOpen();
  Create(f, Def(5, 10, "p"));
  for (int64_t t = 1; t <= 9; ++t) PutRow(f, 5, t, 1);
  TestDir out;
  const Outcome r =
      RunBackup(*f.db(), {out.path(), "s.bak", {Def(5, 10, "p")}, BackupNextRange}, {"Stop"});
  EXPECT_EQ(r.state, kBackupStopped);
  // A stopped run closes with "Stop" and sends no "End". The command was queued beforehand, yet
  // the first header is already out, so commands are first read after it.
  EXPECT_EQ(r.events, (Words{"Start", "Tick 0", "Stop"}));
  EXPECT_FALSE(r.end.has_value());
  // The header and its empty summary, no rows.
  EXPECT_EQ(ReadFile(out.File("s.bak")),
            Writer().U64(1).Head("p", "", 0, 10, 5, 0, "").Summary(0, 0, 0).b);
  EXPECT_FALSE(std::filesystem::exists(f.db()->path() + ".sbt"));
  EXPECT_EQ(testing::OpenFilesUnder(out.path()), 0);
}

// A paused run blocks on its queue (seen as a sleeper on its clock) and
// reads nothing until "Start"; "Stop" ends it while paused.
TEST(Backup, PauseWaitsForStartOrStop) {
  // Both ways out of a pause are run against the same setup; only the last command differs.
  for (const std::string last : {"Start", "Stop"}) {
    SCOPED_TRACE(last);
    EngineFixture f;
    f.MustOpen();
    Create(f, Def(5, 10, "p"));
    for (int64_t t = 1; t <= 9; ++t) PutRow(f, 5, t, 1);
    TestDir out;
    concurrency::ManualClock clock;
    Events ev;
    BackupCommandQueue cmd(kBackupCommandCapacity);
    ASSERT_TRUE(cmd.TryPush("Pause"));
    // Queued right behind "Pause", so the paused run takes it first and must stay paused.
    ASSERT_TRUE(cmd.TryPush("Other words are passed over"));
    BackupStateQueue st(2);
    std::thread run([&] {
      Backup(*f.db(), 0, kTask, out.path(), "p.bak", 0, 0, {Def(5, 10, "p")}, cmd, st, nullptr,
             {ev.bus(), &clock});
    });
    // Only returns once the run is blocked on the manual clock. That makes the file safe to
    // compare, with no real waiting time involved.
    clock.WaitForSleepers(1);
    clock.Advance(std::chrono::seconds(1));  // a pause outlasts a poll
    clock.WaitForSleepers(1);
    const Bytes paused = ReadFile(out.File("p.bak"));
    // While paused the summary is still all zeros. It is filled in once the rows are known, which
    // the finished file below shows.
    EXPECT_EQ(paused, Writer().U64(1).Head("p", "", 0, 10, 5, 0, "").Summary(0, 0, 0).b);
    // The clock is not moved after this, so the new command itself has to wake the run; otherwise
    // the join would hang.
    ASSERT_TRUE(cmd.TryPush(last));
    run.join();
    if (last == "Start") {
      EXPECT_EQ(OneState(st), kBackupDone);
      EXPECT_EQ(ev.Words(), (Words{"Start", "Tick 0", "Pause", "Start", "End"}));
      const std::vector<Parsed> p = Parse(ReadFile(out.File("p.bak")));
      ASSERT_EQ(p.size(), 1u);
      EXPECT_EQ(Times(p[0].recs), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    } else {
      EXPECT_EQ(OneState(st), kBackupStopped);
      EXPECT_EQ(ev.Words(), (Words{"Start", "Tick 0", "Pause", "Stop"}));
      EXPECT_EQ(ReadFile(out.File("p.bak")), paused);
    }
  }
}

// Clients keep writing during a backup: the copy of the series being
// written stays in time order without repeats, and a series nobody writes
// is copied whole.
TEST(Backup, WhileRowsAreWritten) {
  EngineFixture f;
  f.MustOpen();
  Create(f, Def(5, 10, "still"));
  Create(f, Def(6, 10, "busy"));
  for (int64_t t = 1; t <= 40; ++t) PutRow(f, 5, t, 5);
  for (int64_t t = 1; t <= 40; ++t) PutRow(f, 6, t, 6);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Goes on until the backup is over, but at least through time 199, so rows are added even if
    // the copy ends at once. The cap of 100000 below bounds the loop.
    for (int64_t t = 41; !done.load() || t < 200; ++t) {
      if (!f.db()->Add(6, t, Slot(6), Q(0)).ok()) break;
      if (t > 100000) break;
    }
  });
  TestDir out;
  const Outcome r =
      RunBackup(*f.db(), {out.path(), "w.bak", {Def(5, 10, "still"), Def(6, 10, "busy")}});
  done.store(true);
  writer.join();
  ASSERT_EQ(r.state, kBackupDone);
  const std::vector<Parsed> p = Parse(ReadFile(out.File("w.bak")));
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].recs.size(), 40u);
  const std::vector<int64_t> t = Times(p[1].recs);
  ASSERT_GE(t.size(), 40u);
  // Times were written as 1, 2, 3 and so on, so row i must hold i + 1. One comparison rules out
  // gaps, repeats and wrong order, wherever the copy happened to stop.
  for (size_t i = 0; i < t.size(); ++i) EXPECT_EQ(t[i], static_cast<int64_t>(i) + 1);
  // Needs the writer to be joined first, so that the base is at rest while it is examined.
  testing::CheckInvariants(*f.db());
}

// ---- masks ----

TEST(BackupMask, Expansion) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so tm_mon 2 is March.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 9;
  t.tm_min = 5;
  // The month is an English name and the day has no leading zero, while hour and minute have two
  // digits each, joined by "_" as a colon replacement in file names.
  EXPECT_EQ(ExpandBackupMask("%base_%y_%m_%d_%t", "b1", t), "b1_2026_March_5_09_05");
  // Each occurrence is replaced, also when two stand side by side: "%d%d" on the 5th gives "55".
  EXPECT_EQ(ExpandBackupMask("%d%d-%t.%t", "b1", t), "55-09_05.09_05");
  EXPECT_EQ(ExpandBackupMask("plain", "b1", t), "plain");
  std::tm late{};
  late.tm_year = 1999 - 1900;
  late.tm_mon = 11;
  late.tm_mday = 31;
  late.tm_hour = 23;
  late.tm_min = 59;
  EXPECT_EQ(ExpandBackupMask("%m %d %t %y", "x", late), "December 31 23_59 1999");
}

TEST(BackupMask, LocalTimeOfTheClock) {
  EngineFixture f;
  f.MustOpen();
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 9;
  t.tm_min = 5;
  // Lets mktime decide whether daylight saving time applies. The conversion runs from local time
  // to seconds and NameGenerator goes back the same way, so the result holds in any time zone.
  t.tm_isdst = -1;
  const std::time_t at = std::mktime(&t);
  concurrency::ManualClock clock{concurrency::Clock::time_point(std::chrono::seconds(at))};
  EXPECT_EQ(NameGenerator(*f.db(), "%base_%y_%m_%d_%t", &clock),
            f.base().Name() + "_2026_March_5_09_05");
}

// ---- restore ----

struct GoldenDir {
  // Holds a single file "g.bak" in its own temporary folder, which lives as long as this object.
  TestDir dir;
  GoldenDir(const Bytes& b) { WriteFile(dir.File("g.bak"), b); }
};

TEST(Restore, RoundTripIntoAnEmptyBase) {
  EngineFixture src;
  src.MustOpen();
  FillGolden(src);
  // More rows than two pages, and a record longer than a block.
  Create(src, Def(20, 10, "long", "many rows", 1, ""));
  for (int64_t t = 1; t <= 21; ++t) PutRow(src, 20, t * 1000, static_cast<uint64_t>(t * 7));
  Create(src, Def(21, 28, "big", "", 2, "2d"));
  // One long value and one empty one: the second is a record of just 16 bytes and must come back
  // as a record, not vanish.
  PutBlob(src, 21, 5, std::string(300, 'q'));
  PutBlob(src, 21, 6, "");
  std::vector<SeriesT> ser = GoldenSeries();
  ser.push_back(Def(20, 10, "long", "many rows", 1, ""));
  ser.push_back(Def(21, 28, "big", "", 2, "2d"));
  TestDir out;
  ASSERT_EQ(RunBackup(*src.db(), {out.path(), "r.bak", ser}).state, kBackupDone);

  EngineFixture dst;
  dst.MustOpen();
  const Outcome r = RunRestore(*dst.db(), out.path(), "r.bak");
  EXPECT_EQ(r.state, kBackupDone);
  ASSERT_FALSE(r.events.empty());
  EXPECT_EQ(r.events.front(), "Start");
  EXPECT_EQ(r.events.back(), "End");
  // Run twice, before and after the reopen, to show that the restored series are on disk and not
  // only in memory. A failed ASSERT leaves just the lambda, so the reopen still happens.
  auto check = [&] {
    testing::CheckInvariants(*dst.db());
    EXPECT_EQ(SeriesIds(*dst.db()), (std::set<int64_t>{10, 11, 12, 13, 20, 21}));
    for (const SeriesT& want : ser) {
      SCOPED_TRACE("series " + std::to_string(want.Id));
      auto [got, ok] = dst.db()->Series().LoadSeries(want.Id);
      ASSERT_TRUE(ok);
      EXPECT_EQ(got->Name, want.Name);
      EXPECT_EQ(got->Comment, want.Comment);
      EXPECT_EQ(got->Type, want.Type);
      EXPECT_EQ(got->Class, want.Class);
      EXPECT_EQ(got->Looping.Type, want.Looping.Type);
      EXPECT_EQ(got->Looping.Lt, want.Looping.Lt);
      // Compared with the source base itself, not with expected constants, so it covers times,
      // values and qualities of each record.
      EXPECT_EQ(Stored(*dst.db(), want.Id), Stored(*src.db(), want.Id));
    }
    // The file carries only the text "2d"; the duration has to be worked out again during the
    // restore.
    EXPECT_EQ(dst.db()->Series().LoadSeries(21).first->Looping.LifeTime, 2 * util::kDay);
    EXPECT_EQ(Stored(*dst.db(), 20).size(), 21u);
  };
  check();
  dst.Reopen();
  check();
}

TEST(Restore, IntoSeriesThatExist) {
  GoldenDir g(GoldenFile());
  {
    SCOPED_TRACE("same class: the stored definition stays, equal times are replaced");
    EngineFixture f;
    f.MustOpen();
    // Same id and class as the first golden series but another name and comment, to see which
    // definition wins.
    Create(f, Def(10, 10, "mine", "keep"));
    PutRow(f, 10, 250, 0xBBBB, 0x78);
    PutRow(f, 10, 300, 0xAAAA, 0x77);
    const Outcome r = RunRestore(*f.db(), g.dir.path(), "g.bak");
    EXPECT_EQ(r.state, kBackupDone);
    auto [s, ok] = f.db()->Series().LoadSeries(10);
    ASSERT_TRUE(ok);
    EXPECT_EQ(s->Name, "mine");
    EXPECT_EQ(s->Comment, "keep");
    EXPECT_EQ(Stored(*f.db(), 10), (std::vector<Record>{
                                       {100, SlotBytes(0x0102030405060708), 0xC0},
                                       {200, SlotBytes(0x1112131415161718), 0x01},
                                       {250, SlotBytes(0xBBBB), 0x78},
                                       {300, SlotBytes(0x2122232425262728), 0x80000000},
                                   }));
    testing::CheckInvariants(*f.db());
  }
  {
    SCOPED_TRACE("other class: the run ends there");
    EngineFixture f;
    f.MustOpen();
    // Fixed type 10 under an id that the file holds as blob type 19. The first series is restored
    // before the conflict is met, and 12 and 13 are never reached.
    Create(f, Def(11, 10, "fixed"));
    const Outcome r = RunRestore(*f.db(), g.dir.path(), "g.bak");
    EXPECT_EQ(r.state, kBackupFailed);
    EXPECT_EQ(r.events, (Words{"Start", "Tick 21", "Tick 3", "Error series type conflict", "End"}));
    // What came before stays.
    EXPECT_EQ(Stored(*f.db(), 10).size(), 3u);
    EXPECT_TRUE(Stored(*f.db(), 11).empty());
    EXPECT_EQ(SeriesIds(*f.db()), (std::set<int64_t>{10, 11}));
  }
}

// One series whose header or records are damaged: refused, and nothing of
// it is stored.
TEST(Restore, DamagedFilesAreRefused) {
  // Puts a valid version word in front, so that each case fails on the damage it adds and not on
  // the version.
  auto one = [](auto&& change) {
    Writer w;
    w.U64(1);
    change(w);
    return w.b;
  };
  const std::string format = "Error invalid backup file format";
  struct Case {
    const char* what;
    Bytes file;
    std::string error;
  };
  // Each case expects one error and no tick, and no series in the base afterwards: header, summary
  // and data length are checked before the series is created. An empty file gives "EOF", a partial
  // version word a format error.
  const std::vector<Case> cases = {
      {"version 2", Writer().U64(2).b, "Error invalid file format"},
      {"empty file", {}, "Error EOF"},
      {"short version", {0, 0, 1}, format},
      {"name length with its top bit", one([](Writer& w) {
         // The low bits say 3 and three bytes follow, so a reader that dropped the top bit would
         // accept the name.
         w.U32(0x80000003).Raw({'a', 'b', 'c'});
       }),
       format},
      {"name longer than the file", one([](Writer& w) { w.U32(1000).Raw({'a'}); }), format},
      {"type code 29", one([](Writer& w) { w.Head("s", "", 0, 29, 10, 0, "").Summary(0, 0, 0); }),
       format},
      {"negative type code",
       one([](Writer& w) { w.Head("s", "", 0, -1, 10, 0, "").Summary(0, 0, 0); }), format},
      {"class of a blob type 0",
       one([](Writer& w) { w.Head("s", "", 0, 19, 10, 0, "").Summary(0, 0, 0); }), format},
      {"class of a fixed type 1",
       one([](Writer& w) { w.Head("s", "", 1, 10, 10, 0, "").Summary(0, 0, 0); }), format},
      {"reserved id",
       one([](Writer& w) { w.Head("s", "", 0, 10, EndReservedId, 0, "").Summary(0, 0, 0); }),
       "Error series " + std::to_string(EndReservedId) + ": #16014 invalid series id"},
      {"data past the end",
       one([](Writer& w) { w.Head("s", "", 0, 10, 10, 0, "").Summary(1, 1, 40).Row(1, 1, 1); }),
       format},
      {"negative data length",
       one([](Writer& w) { w.Head("s", "", 0, 10, 10, 0, "").Summary(1, 1, -20).Row(1, 1, 1); }),
       format},
      {"part of a fixed record", one([](Writer& w) {
         // The 21 bytes promised are all present, so it is the leftover byte after one 20-byte row
         // that makes the length invalid, not the size of the file.
         w.Head("s", "", 0, 10, 10, 0, "").Summary(1, 1, 21).Row(1, 1, 1).U8(0);
       }),
       format},
      {"lifetime that is no duration",
       one([](Writer& w) { w.Head("s", "", 0, 10, 10, 2, "soon").Summary(0, 0, 0); }),
       "Error time: invalid duration \"soon\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GoldenDir g(c.file);
    EngineFixture f;
    f.MustOpen();
    const Outcome r = RunRestore(*f.db(), g.dir.path(), "g.bak");
    EXPECT_EQ(r.state, kBackupFailed);
    EXPECT_EQ(r.events, (Words{"Start", c.error, "End"}));
    EXPECT_TRUE(SeriesIds(*f.db()).empty());
  }
  {
    SCOPED_TRACE("blob value past its series");
    // Found only when the record is read: the series is there, the record not.
    GoldenDir g(one([](Writer& w) {
      // The summary allows 17 bytes but the record takes 16 + 2 = 18. The whole data area lies
      // inside the file, so the length check passes and the fault shows only at the record.
      w.Head("s", "", 1, 19, 10, 0, "").Summary(1, 1, 17).Blob(1, "ab", 1);
      w.Head("s", "", 1, 19, 11, 0, "").Summary(0, 0, 0);
    }));
    EngineFixture f;
    f.MustOpen();
    const Outcome r = RunRestore(*f.db(), g.dir.path(), "g.bak");
    EXPECT_EQ(r.state, kBackupFailed);
    // The first record starts at byte 63 (8 + 31 + 24) of 136, which is 46 percent.
    EXPECT_EQ(r.events, (Words{"Start", "Tick 46", format, "End"}));
    EXPECT_EQ(SeriesIds(*f.db()), (std::set<int64_t>{10}));
    EXPECT_TRUE(Stored(*f.db(), 10).empty());
  }
}

TEST(Restore, FilesThatAreNotThere) {
  EngineFixture f;
  f.MustOpen();
  TestDir d;
  WriteFile(d.File("v.bak"), Writer().U64(1).b);
  struct Case {
    const char* what;
    std::string path, name;
    int64_t state;
    Words events;
  };
  // A file with only the version word is a valid empty backup. The bad names and folders are
  // reported as such and not as missing files, so they are checked before the file is looked for.
  const std::vector<Case> cases = {
      {"only the version", d.path(), "v.bak", kBackupDone, {"Start", "End"}},
      {"missing", d.path(), "none.bak", kBackupFailed, {"Start", "Error file not exist", "End"}},
      {"name with a folder",
       d.path(),
       "../v.bak",
       kBackupFailed,
       {"Start", "Error ../v.bak: #15027 invalid backup name", "End"}},
      {"system folder",
       "/proc",
       "v.bak",
       kBackupFailed,
       {"Start", "Error /proc: #15028 invalid backup path", "End"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome r = RunRestore(*f.db(), c.path, c.name);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.events, c.events);
  }
}

// Cut anywhere, the golden file restores only whole series: it succeeds
// exactly at the ends of series, and a cut series is never created.
TEST(Restore, GoldenFileCutAtEveryOffset) {
  std::vector<size_t> ends;
  const Bytes golden = GoldenFile(&ends);
  const std::vector<int64_t> ids = {10, 11, 12, 13};
  GoldenDir g(golden);
  // Includes 0 and the full size, 342 runs in all, each with a fresh base so that nothing carries
  // over from the cut before.
  for (size_t cut = 0; cut <= golden.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    WriteFile(g.dir.File("g.bak"), Bytes(golden.begin(), golden.begin() + static_cast<long>(cut)));
    EngineFixture f;
    f.MustOpen();
    const Outcome r = RunRestore(*f.db(), g.dir.path(), "g.bak");
    // A cut at an end of a series leaves a valid shorter backup. The first such offset is 8, where
    // the run succeeds and adds no series.
    const bool boundary = std::find(ends.begin(), ends.end(), cut) != ends.end();
    EXPECT_EQ(r.state, boundary ? kBackupDone : kBackupFailed);
    std::set<int64_t> whole;
    // The entry at k is the end of series k - 1, as entry 0 is the end of the version word. A cut
    // at 200 is past 132 but before 226, so only series 10 may exist.
    for (size_t k = 1; k < ends.size(); ++k) {
      if (ends[k] <= cut) whole.insert(ids[k - 1]);
    }
    EXPECT_EQ(SeriesIds(*f.db()), whole);
    if (whole.count(10)) {
      EXPECT_EQ(Stored(*f.db(), 10).size(), 3u);
    }
    if (whole.count(11)) {
      EXPECT_EQ(Stored(*f.db(), 11).size(), 2u);
    }
    if (::testing::Test::HasFailure()) break;  // one offset tells the story
  }
}

TEST(Restore, StopAndPause) {
  GoldenDir g(GoldenFile());
  {
    SCOPED_TRACE("stop at the first record");
    EngineFixture f;
    f.MustOpen();
    const Outcome r = RunRestore(*f.db(), g.dir.path(), "g.bak", {"Stop"});
    EXPECT_EQ(r.state, kBackupStopped);
    // The first record starts at byte 72 (8 + 40 + 24) of 341, which gives 21 percent.
    EXPECT_EQ(r.events, (Words{"Start", "Tick 21", "Tick 21", "Stop"}));
    // The series read so far stays, without rows.
    EXPECT_EQ(SeriesIds(*f.db()), (std::set<int64_t>{10}));
    EXPECT_TRUE(Stored(*f.db(), 10).empty());
  }
  {
    SCOPED_TRACE("pause polls once a second until start");
    EngineFixture f;
    f.MustOpen();
    concurrency::ManualClock clock;
    Events ev;
    BackupCommandQueue cmd(kBackupCommandCapacity);
    ASSERT_TRUE(cmd.TryPush("Pause"));
    BackupStateQueue st(2);
    std::thread run([&] {
      Restore(*f.db(), kTask, g.dir.path(), "g.bak", cmd, st, {ev.bus(), &clock});
    });
    // Three rounds of waiting for the sleeper and moving the clock by a second. The run must go
    // back to sleep each time, so a pause does not run out by itself.
    for (int i = 0; i < 3; ++i) {
      clock.WaitForSleepers(1);
      clock.Advance(std::chrono::seconds(1));
    }
    clock.WaitForSleepers(1);
    EXPECT_TRUE(Stored(*f.db(), 10).empty());
    // As in the backup test, the clock stands still from here, so the queued word has to end the
    // wait.
    ASSERT_TRUE(cmd.TryPush("Start"));
    run.join();
    EXPECT_EQ(OneState(st), kBackupDone);
    EXPECT_EQ(ev.Words(), (Words{"Start", "Tick 21", "Pause", "Start", "Tick 21", "Tick 3",
                                 "Tick 5", "Tick 5", "Tick 5", "End"}));
    EXPECT_EQ(Stored(*f.db(), 10).size(), 3u);
    EXPECT_EQ(Stored(*f.db(), 11).size(), 2u);
    testing::CheckInvariants(*f.db());
  }
}

}  // namespace
}  // namespace core
