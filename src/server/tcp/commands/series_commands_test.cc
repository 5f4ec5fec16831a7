// Series commands against a real catalogue: each command holds its base for
// its own length (one that nobody else holds stays open a moment after), so
// most checks here also see the base held by no one again.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/bases/bases.h"
#include "core/catalogue/map_series.h"
#include "core/engine/sorvik.h"
#include "core/types/series_ids.h"
#include "foundation/cust_error/errors.h"
#include "server/tcp/commands/commands_fixture_for_test.h"

namespace server::tcp::testing {
namespace {

// One decoded series record. The members stand in the order the bytes arrive, and ReadSeries fills
// them by position, so a change of order here has to be made there too.
struct WireSeries {
  int64_t id = 0;
  std::string name;
  uint8_t cls = 0;
  int64_t type = 0;
  uint8_t view = 0;
  std::string comment;
  uint8_t looping_type = 0;
  std::string lt;
};

// Reads the eight fields in the order AddSeriesRecord writes them. Presence is checked only after
// the last read, and `s` is assigned only when all are there, so a record cut short returns false
// and leaves `s` as it was.
bool ReadSeries(brisklet::BriskletT& r, WireSeries& s) {
  auto id = r.GetInt64();
  auto name = r.GetString();
  auto cls = r.GetByte();
  auto type = r.GetInt64();
  auto view = r.GetByte();
  auto comment = r.GetString();
  auto lt_type = r.GetByte();
  auto lt = r.GetString();
  if (!id || !name || !cls || !type || !view || !comment || !lt_type || !lt) return false;
  s = {*id, *name, *cls, *type, *view, *comment, *lt_type, *lt};
  return true;
}

// A complete create payload: base, id, name, type, view-time mode, comment, looping type,
// lifetime. The comment is fixed at "about" and the looping type at 2, which the tests expect
// back. The refusal cases build shorter payloads by hand, each ending one field later than the one
// before.
Req Create(const std::string& base, int64_t id, const std::string& name, int64_t type,
           uint8_t view = 0, const std::string& lt = "") {
  return Req().S(base).I(id).S(name).I(type).B(view).S("about").B(2).S(lt);
}

// Gives each test a base "b" and two ways to look at a series: ById asks through a command and the
// wire record, Stored and HasFirstBlock ask the catalogue directly. The direct looks pair every
// Connect with a Disconnect, so they leave the number of holders as they found it and a later
// IsHeld check still speaks for the command alone.
class SeriesCommands : public CommandsFixture {
 protected:
  void SetUp() override { MakeBase("b"); }

  // The series as the catalogue holds it, the base opened for the look.
  std::optional<core::SeriesT> Stored(int64_t id) {
    // An error converts to true when it is set, so EXPECT_FALSE here means that the call
    // succeeded.
    EXPECT_FALSE(bases_->Connect("b", -1, "test"));
    std::optional<core::SeriesT> out;
    auto db = MustGet("b")->Db();
    // The record is copied out while the base is still held, so the result does not depend on the
    // base staying open after the Disconnect below.
    if (auto [s, found] = db->Series().LoadSeries(id); found) out = *s;
    EXPECT_FALSE(bases_->Disconnect("b", -1));
    return out;
  }
  // Only the found flag of the block index is used. It is how the tests tell a complete series
  // from one that has a record but no block.
  bool HasFirstBlock(int64_t id) {
    EXPECT_FALSE(bases_->Connect("b", -1, "test"));
    bool has = MustGet("b")->Db()->GetBlockIndex(id).second;
    EXPECT_FALSE(bases_->Disconnect("b", -1));
    return has;
  }
  WireSeries ById(int64_t id) {
    return OneRecord(Run(HandleSeriesGetInfoById, Req().S("b").I(id)), ReadSeries);
  }
};

TEST(SeriesWireRecord, GoldenBytes) {
  core::SeriesT s;
  // 258 is 0x0102, so the id ends in the bytes 1, 2 and the test would notice a change of byte
  // order.
  s.Id = 258;
  s.Name = "t";
  s.Class = 1;
  s.Type = 19;
  // 0x101 is 257; masked with 0xFF it leaves 1, which is the single byte expected below.
  s.ViewTimeMod = 0x101;  // only the low byte travels
  s.Comment = "";
  s.Looping = {2, "1d", 0};
  // The size is worked out before the record is written: 8 + 5 + 1 + 8 + 1 + 4 + 1 + 6 = 34 bytes
  // for this series.
  brisklet::BriskletT w = brisklet::NewFlow(0, SeriesRecordSize(s));
  AddSeriesRecord(w, s);
  auto pack = w.GetPack();
  ASSERT_TRUE(pack);
  const std::vector<uint8_t> want = {0, 0, 0, 0, 0,   0,  1, 2,   // id
                                     0, 0, 0, 1, 't',             // name
                                     1,                           // class
                                     0, 0, 0, 0, 0,   0,  0, 19,  // type
                                     1,                           // view-time mode, low byte
                                     0, 0, 0, 0,                  // comment
                                     2,                           // looping type
                                     0, 0, 0, 2, '1', 'd'};       // lifetime
  // The pack starts with five bytes that are not part of the record, so the comparison begins
  // after them.
  EXPECT_EQ(std::vector<uint8_t>(pack->begin() + 5, pack->end()), want);
  // Ties the size function to the bytes really written; a field added to one and not to the other
  // fails here.
  EXPECT_EQ(static_cast<size_t>(SeriesRecordSize(s)), want.size());
}

TEST_F(SeriesCommands, CreateHoldsTheBaseForItsOwnLength) {
  // The request asks for view-time mode 1 on purpose, so that the 0 read back below shows the sent
  // mode is not kept.
  EXPECT_EQ(Run(HandleSeriesCreate, Create("b", 7, "temp", 19, 1, "2d")).Kind(), "done");
  EXPECT_FALSE(IsHeld("b"));
  EXPECT_EQ(MustGet("b")->GetConnectionsCount(), 0);
  WireSeries s = ById(7);
  EXPECT_EQ(s.name, "temp");
  EXPECT_EQ(s.cls, 1);
  EXPECT_EQ(s.type, 19);
  EXPECT_EQ(s.view, 0) << "a created series has view-time mode 0";
  EXPECT_EQ(s.comment, "about");
  EXPECT_EQ(s.looping_type, 2);
  EXPECT_EQ(s.lt, "2d");
  std::optional<core::SeriesT> st = Stored(7);
  ASSERT_TRUE(st);
  // "2d" is 2 * 86400 s * 1000000000 = 172800000000000 ns. The leading int64_t makes the whole
  // product 64-bit; in plain int it would overflow.
  EXPECT_EQ(st->Looping.LifeTime, int64_t{2} * 86400 * 1000000000);
  EXPECT_TRUE(HasFirstBlock(7));

  // Events hands over what has been published so far and starts afresh. It is taken before the
  // second create below, so exactly one event is due.
  std::vector<Published> ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, event::AddSeries);
  EXPECT_EQ(ev[0].packet.Command, "addSeries");
  EXPECT_EQ(TextOf(MapOf(ev[0].packet.Param, "BaseInst"), "name"), "b");
  const cross_def::Map& inst = MapOf(ev[0].packet.Param, "SeriesInst");
  // The id travels in the event as text, while the class and the view-time mode are integers,
  // hence the two kinds of comparison.
  EXPECT_EQ(TextOf(inst, "id"), "7");
  EXPECT_EQ(inst.at("class"), cross_def::Value(int64_t{1}));
  EXPECT_EQ(inst.at("view_time_mod"), cross_def::Value(int64_t{0}));
  EXPECT_EQ(TextOf(MapOf(inst, "looping"), "lt"), "2d");

  // An empty name is accepted; a row series gets class 0.
  EXPECT_EQ(Run(HandleSeriesCreate, Create("b", 8, "", 2)).Kind(), "done");
  EXPECT_EQ(ById(8).cls, 0);
}

// A burst of creates on a base nobody holds opens it once, syncs once per
// create, and costs the last create no more storage calls than an early one:
// nothing in a create walks, lists or rewrites the catalogue.
TEST_F(SeriesCommands, CreateCostsTheSameAtAnyCatalogueSize) {
  // Storage calls spent on one create, taken as the difference between the counters after and
  // before it.
  struct Cost {
    int64_t syncs, writes, reads;
  };
  constexpr int64_t kCreates = 150;
  std::vector<Cost> costs;
  for (int64_t id = 1; id <= kCreates; ++id) {
    // The pointer is null until the base has been opened, so the first create has no counters to
    // compare and adds no cost.
    core::FaultInjectionFS* fs = faults_.load();
    const core::FaultInjectionFS::Counts before =
        fs != nullptr ? fs->counts() : core::FaultInjectionFS::Counts{};
    ASSERT_EQ(Run(HandleSeriesCreate, Create("b", id, "s" + std::to_string(id), 4)).Kind(), "done");
    if (fs == nullptr) continue;  // the first create opened the base
    // The same pointer before and after means the same file-system object is still in use. Had the
    // base been reopened, the two sets of counts could not be subtracted.
    ASSERT_EQ(faults_.load(), fs) << "create " << id << " reopened the base";
    const core::FaultInjectionFS::Counts after = fs->counts();
    costs.push_back(
        {after.syncs - before.syncs, after.writes - before.writes, after.reads - before.reads});
  }
  EXPECT_EQ(opens_.load(), 1) << "the burst reopened the base";
  EXPECT_FALSE(IsHeld("b"));
  // 150 creates give 149 costs, since the first one is skipped.
  ASSERT_EQ(costs.size(), static_cast<size_t>(kCreates - 1));
  Cost early{0, 0, 0}, late{0, 0, 0};
  // Index 0 is create 2. The early group is indexes 0 to 29, creates 2 to 31; the late group is
  // indexes 119 to 148, creates 121 to 150. For the indexes between, `c` names the late group, but
  // the inner condition keeps them out of both maxima.
  for (size_t i = 0; i < costs.size(); ++i) {
    EXPECT_EQ(costs[i].syncs, 1) << "create " << i + 2 << ": one sync before the ack";
    Cost& c = i < 30 ? early : late;
    if (i < 30 || i >= costs.size() - 30) {
      c.writes = std::max(c.writes, costs[i].writes);
      c.reads = std::max(c.reads, costs[i].reads);
    }
  }
  // The dearest create of each group is compared, so a single expensive create late in the burst
  // is enough to fail. Being cheaper than the early ones is allowed.
  EXPECT_LE(late.writes, early.writes);
  EXPECT_LE(late.reads, early.reads);
  EXPECT_EQ(ById(kCreates).name, "s" + std::to_string(kCreates));
}

// Each refused create must give its exact reply and leave nothing behind. The incomplete payloads
// end one field later each time, so every reply shows which field was found missing. Of the
// complete ones, type 29 lies just past the last code, while 12 lies within the range and is
// refused all the same.
TEST_F(SeriesCommands, CreateRefusals) {
  // Series 1 has to exist first: the "existing id" case collides with it, and the list below must
  // still hold it alone.
  ASSERT_EQ(Run(HandleSeriesCreate, Create("b", 1, "one", 2)).Kind(), "done");
  const ReplyCase cases[] = {
      {"empty payload", Req(), "error: #10010 incorrect base name"},
      {"unknown base", Create("nope", 2, "x", 2), "error: #10001 base not found"},
      {"no id", Req().S("b"), "error: incorrect id"},
      {"no name", Req().S("b").I(2), "error: #16003 incorrect series name"},
      {"no type", Req().S("b").I(2).S("x"), "error: #16004 incorrect series type"},
      {"time type", Create("b", 2, "x", 12), "error: #16004 incorrect series type"},
      {"negative type", Create("b", 2, "x", -1), "error: #16004 incorrect series type"},
      {"type past the last", Create("b", 2, "x", 29), "error: #16004 incorrect series type"},
      {"no view-time mode", Req().S("b").I(2).S("x").I(2),
       "error: #16005 incorrect series time mode"},
      {"no comment", Req().S("b").I(2).S("x").I(2).B(0), "error: incorrect series comment"},
      {"no looping type", Req().S("b").I(2).S("x").I(2).B(0).S(""),
       "error: incorrect series looping type"},
      {"no lifetime", Req().S("b").I(2).S("x").I(2).B(0).S("").B(0),
       "error: incorrect series looping duration time"},
      {"bad lifetime", Create("b", 2, "x", 2, 0, "5x"), "error: time: unknown unit"},
      {"catalogue's id", Create("b", core::SeriesInfoId, "x", 2),
       "error: #11037 incorrect new series id"},
      {"reserved id", Create("b", core::SeriesInfoId + 1, "x", 2),
       "error: #16014 invalid series id"},
      {"last reserved id", Create("b", core::EndReservedId, "x", 2),
       "error: #16014 invalid series id"},
      {"existing id", Create("b", 1, "again", 2), "error: #11030 incorrect series id exist"},
  };
  ExpectReplies(HandleSeriesCreate, cases, "b");
  Events();
  Reply all = Run(HandleSeriesGetAll, Req().S("b"));
  ASSERT_EQ(all.Kind(), "data");
  brisklet::BriskletT rd = brisklet::NewReader(all.payload);
  // The list reply opens with the number of series. It is still 1, so no refused create added a
  // series.
  EXPECT_EQ(rd.GetInt64(), 1);
  EXPECT_EQ(ById(1).name, "one");
  EXPECT_FALSE(Stored(core::EndReservedId));
  EXPECT_FALSE(Stored(core::SeriesInfoId + 1));
}

// The first block is written after the series' record; when that write
// fails, the series is taken out again instead of staying without a block.
TEST_F(SeriesCommands, CreateWithoutAFirstBlockLeavesNoSeries) {
  // The test holds the base itself, so the base is open before the trap is armed and stays open
  // while its state in memory is looked at.
  ASSERT_FALSE(bases_->Connect("b", -1, "test"));
  ASSERT_EQ(Run(HandleSeriesCreate, Create("b", 1, "one", 2)).Kind(), "done");
  // Armed only after series 1 is complete, so the failure falls on the creation of series 2.
  trap_.Arm();
  EXPECT_EQ(Run(HandleSeriesCreate, Create("b", 2, "two", 2)).Kind(), "error: input/output error");
  // Shows that the error came from the trap, and that it went off once.
  ASSERT_EQ(trap_.tripped, 1);
  // These two looks use the base that is still open, so they check the state in memory. Stored
  // looks again once the test has let go of its hold.
  auto db = MustGet("b")->Db();
  EXPECT_FALSE(db->Series().LoadSeries(2).second);
  EXPECT_FALSE(db->GetBlockIndex(2).second);
  // The one event belongs to series 1.
  EXPECT_EQ(Events().size(), 1u) << "the failed creation is not announced";
  ASSERT_FALSE(bases_->Disconnect("b", -1));

  // Gone from the base as well, and the id is free again.
  EXPECT_FALSE(Stored(2));
  EXPECT_EQ(Run(HandleSeriesCreate, Create("b", 2, "two", 2)).Kind(), "done");
  EXPECT_TRUE(HasFirstBlock(2));
}

// The refusals run first, against a base that does hold series 3, and must publish nothing. The
// removal that follows has to take the record and the first block together, since a create writes
// both.
TEST_F(SeriesCommands, Remove) {
  ASSERT_EQ(Run(HandleSeriesCreate, Create("b", 3, "x", 2)).Kind(), "done");
  // Drops the event of the create above; otherwise the check that refusals publish nothing would
  // find it.
  Events();
  const ReplyCase cases[] = {
      {"empty payload", Req(), "error: #10010 incorrect base name"},
      {"no id", Req().S("b"), "error: #16003 incorrect series name"},
      {"unknown base", Req().S("nope").I(3), "error: #10001 base not found"},
      {"reserved id", Req().S("b").I(core::EndReservedId), "error: #16014 invalid series id"},
      {"unknown id", Req().S("b").I(4), "error: #11035 series not found"},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Run(HandleSeriesRemove, c.req).Kind(), c.want);
  }
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(Run(HandleSeriesRemove, Req().S("b").I(3)).Kind(), "done");
  EXPECT_FALSE(IsHeld("b"));
  EXPECT_FALSE(Stored(3));
  EXPECT_FALSE(HasFirstBlock(3));
  std::vector<Published> ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, event::RemoveSeries);
  EXPECT_EQ(ev[0].packet.Command, "removeSeries");
  // The removal event names the base and the series as plain text values, without the nested maps
  // that the add and update events carry.
  EXPECT_EQ(TextOf(ev[0].packet.Param, "baseName"), "b");
  EXPECT_EQ(TextOf(ev[0].packet.Param, "seriesId"), "3");
}

// Starts each test with series 5 in "b": name "old", type 2 and so class 0, lifetime "1h". Its
// creation event is already dropped, so the events a test sees come from its own commands.
class SeriesUpdate : public SeriesCommands {
 protected:
  void SetUp() override {
    SeriesCommands::SetUp();
    ASSERT_EQ(Run(HandleSeriesCreate, Create("b", 5, "old", 2, 0, "1h")).Kind(), "done");
    Events();
  }
  // Sends the fields in the same order as Create, but takes its last two arguments the other way
  // round: lifetime first, then view-time mode. Update(5, "x", 2, "1h", 1) matches Create("b", 5,
  // "x", 2, 1, "1h").
  static Req Update(int64_t id, const std::string& name, int64_t type, const std::string& lt = "",
                    uint8_t view = 0) {
    return Req().S("b").I(id).S(name).I(type).B(view).S("new note").B(2).S(lt);
  }
};

TEST_F(SeriesUpdate, ChangesWithinTheClass) {
  // Types 2 and 3 are both class 0, so the change is allowed. View-time mode 1 is sent, and as
  // with a create 0 comes back.
  EXPECT_EQ(Run(HandleSeriesUpdate, Update(5, "renamed", 3, "3h", 1)).Kind(), "done");
  WireSeries s = ById(5);
  EXPECT_EQ(s.name, "renamed");
  EXPECT_EQ(s.type, 3);
  EXPECT_EQ(s.cls, 0);
  EXPECT_EQ(s.view, 0);
  EXPECT_EQ(s.comment, "new note");
  EXPECT_EQ(s.lt, "3h");
  EXPECT_FALSE(IsHeld("b"));
  // Stored, not only in memory.
  EXPECT_EQ(Stored(5)->Name, "renamed");
  std::vector<Published> ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, event::UpdateSeries);
  EXPECT_EQ(ev[0].packet.Command, "updateSeries");
  EXPECT_EQ(TextOf(MapOf(ev[0].packet.Param, "SeriesInst"), "name"), "renamed");
  EXPECT_EQ(MapOf(ev[0].packet.Param, "SeriesInst").at("type"), cross_def::Value(int64_t{3}));
}

TEST_F(SeriesUpdate, Refusals) {
  // The rows also fix the order of the checks: a payload ending after the id gets the name error
  // on "b" but the base error on "nope", so the base is looked up before the name is read. Unlike
  // a create, an update refuses an empty name. Type 19 is a valid code, refused here because it is
  // class 1 and series 5 is class 0.
  const ReplyCase cases[] = {
      {"empty payload", Req(), "error: #10010 incorrect base name"},
      {"no id", Req().S("b"), "error: #16003 incorrect series name"},
      {"ends after the id", Req().S("b").I(5), "error: #16003 incorrect series name"},
      {"empty name", Update(5, "", 2), "error: #16003 incorrect series name"},
      {"unknown base", Req().S("nope").I(5), "error: #10001 base not found"},
      {"no view-time mode", Req().S("b").I(5).S("x").I(2),
       "error: #16005 incorrect series time mode"},
      {"unknown id", Update(6, "x", 2), "error: #16001 series id not found"},
      {"catalogue's id", Update(core::SeriesInfoId, "x", 19), "error: #16001 series id not found"},
      {"other class", Update(5, "x", 19), "error: #16004 incorrect series type"},
      {"no such type", Update(5, "x", 12), "error: #16004 incorrect series type"},
      {"bad lifetime", Update(5, "x", 2, "5x"), "error: time: unknown unit"},
  };
  ExpectReplies(HandleSeriesUpdate, cases, "b");
  // Several refused updates carried the name "x" and one the lifetime "5x"; the old name and
  // lifetime show that none was applied in part.
  WireSeries s = ById(5);
  EXPECT_EQ(s.name, "old");
  EXPECT_EQ(s.lt, "1h");
  EXPECT_TRUE(Events().empty());
}

// Row writers and other commands hold the record the catalogue handed out:
// an update must not change it under them, and a failed one changes nothing.
TEST_F(SeriesUpdate, WorksOnACopyOfTheSharedRecord) {
  // Holding the base keeps the same catalogue in memory for the whole test, so `before` and the
  // later loads come from one place.
  ASSERT_FALSE(bases_->Connect("b", -1, "test"));
  auto db = MustGet("b")->Db();
  core::SeriesPtr before = db->Series().LoadSeries(5).first;
  ASSERT_NE(before, nullptr);
  // A copy by value. `before` points to the shared record, so comparing it with this copy reveals
  // a change made in place.
  const core::SeriesT snapshot = *before;

  core::FaultPlan plan;
  // The first write call under this plan fails and, being persistent, so do the ones after it; a
  // retry inside the update cannot hide the error.
  plan.write_error_call = 1;
  plan.persistent = true;
  faults_.load()->SetPlan(plan);
  EXPECT_EQ(Run(HandleSeriesUpdate, Update(5, "failed", 3)).Kind(), "error: input/output error");
  // The empty plan ends the fault, so the second update can succeed.
  faults_.load()->SetPlan({});
  EXPECT_EQ(*before, snapshot);
  EXPECT_EQ(db->Series().LoadSeries(5).first->Name, "old");

  EXPECT_EQ(Run(HandleSeriesUpdate, Update(5, "new", 3)).Kind(), "done");
  EXPECT_EQ(*before, snapshot) << "the handed-out record changed in place";
  EXPECT_EQ(db->Series().LoadSeries(5).first->Name, "new");
  ASSERT_FALSE(bases_->Disconnect("b", -1));
}

// The record in memory has no transit values; an update built from it alone
// would store the series without them.
TEST_F(SeriesUpdate, KeepsTheStoredTransitValues) {
  ASSERT_FALSE(bases_->Connect("b", -1, "test"));
  // Set straight in the catalogue, since the update payload has no field for transit values and so
  // cannot carry them along.
  ASSERT_FALSE(MustGet("b")->Db()->Series().SetTransitValue(5, "unit", "bar"));
  ASSERT_FALSE(bases_->Disconnect("b", -1));
  EXPECT_EQ(Run(HandleSeriesUpdate, Update(5, "new", 2)).Kind(), "done");
  ASSERT_FALSE(bases_->Connect("b", -1, "test"));
  auto tv = MustGet("b")->Db()->Series().GetTransitValues(5);
  ASSERT_TRUE(tv.ok()) << tv.error().Text();
  // The whole map is compared, so an extra value fails as well as a lost one.
  EXPECT_EQ(*tv, (std::map<std::string, std::string>{{"unit", "bar"}}));
  ASSERT_FALSE(bases_->Disconnect("b", -1));
}

TEST_F(SeriesCommands, ListAndFind) {
  Reply none = Run(HandleSeriesGetAll, Req().S("b"));
  ASSERT_EQ(none.Kind(), "data");
  // An empty list is data and not an error: the 8-byte count, 0, and no records.
  EXPECT_EQ(none.payload, std::vector<uint8_t>(8, 0));

  ASSERT_EQ(Run(HandleSeriesCreate, Create("b", 1, "Alpha", 2)).Kind(), "done");
  ASSERT_EQ(Run(HandleSeriesCreate, Create("b", 2, "beta", 20)).Kind(), "done");
  Reply all = Run(HandleSeriesGetAll, Req().S("b"));
  ASSERT_EQ(all.Kind(), "data");
  brisklet::BriskletT rd = brisklet::NewReader(all.payload);
  ASSERT_EQ(rd.GetInt64(), 2) << "the catalogue's own series is not listed";
  // A set, because the order of the records in the reply is not part of what is checked.
  std::set<int64_t> ids;
  for (int i = 0; i < 2; ++i) {
    WireSeries s;
    ASSERT_TRUE(ReadSeries(rd, s));
    ids.insert(s.id);
  }
  // Nothing may follow the last record; a field the reader does not know of would show up here.
  EXPECT_EQ(rd.Remaining(), 0u);
  EXPECT_EQ(ids, (std::set<int64_t>{1, 2}));
  EXPECT_FALSE(IsHeld("b"));

  Reply found = Run(HandleSeriesGetInfo, Req().S("b").S("beta"));
  ASSERT_EQ(found.Kind(), "data");
  brisklet::BriskletT fr = brisklet::NewReader(found.payload);
  WireSeries beta;
  ASSERT_TRUE(ReadSeries(fr, beta));
  EXPECT_EQ(beta.id, 2);
  EXPECT_EQ(beta.cls, 1);

  // Carries its own handler in each row, as the cases mix three commands. "alpha" is not found
  // because the series is named "Alpha".
  struct Case {
    const char* what;
    HandlerFn h;
    Req req;
    std::string want;
  } cases[] = {
      {"list, empty payload", HandleSeriesGetAll, Req(), "error: #10010 incorrect base name"},
      {"list, unknown base", HandleSeriesGetAll, Req().S("nope"), "error: #10001 base not found"},
      {"name, empty payload", HandleSeriesGetInfo, Req(), "error: #10010 incorrect base name"},
      {"name, missing", HandleSeriesGetInfo, Req().S("b"), "error: #16003 incorrect series name"},
      {"name, unknown base", HandleSeriesGetInfo, Req().S("nope").S("beta"),
       "error: #10001 base not found"},
      {"name, case counts", HandleSeriesGetInfo, Req().S("b").S("alpha"),
       "error: #16006 series not found"},
      {"id, empty payload", HandleSeriesGetInfoById, Req(), "error: #10010 incorrect base name"},
      {"id, missing", HandleSeriesGetInfoById, Req().S("b"), "error: #16001 series id not found"},
      {"id, unknown base", HandleSeriesGetInfoById, Req().S("nope").I(1),
       "error: #10001 base not found"},
      {"id, unknown", HandleSeriesGetInfoById, Req().S("b").I(3), "error: #16006 series not found"},
      {"id, catalogue's own", HandleSeriesGetInfoById, Req().S("b").I(core::SeriesInfoId),
       "error: #16006 series not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Run(c.h, c.req).Kind(), c.want);
  }
  // Refusals have to give back their hold too, including those that come after the base was
  // opened, such as an unknown id.
  EXPECT_EQ(MustGet("b")->GetConnectionsCount(), 0);
}

// A base under check or repair takes no connection, so no series command.
TEST_F(SeriesCommands, BusyBaseIsRefused) {
  MustGet("b")->SetStatus(core::BASE_BUSY, core::NO_ONE);
  const HandlerFn handlers[] = {HandleSeriesCreate, HandleSeriesRemove,  HandleSeriesUpdate,
                                HandleSeriesGetAll, HandleSeriesGetInfo, HandleSeriesGetInfoById};
  // Matched with `handlers` by index, so both arrays must keep the same order. Each request is
  // complete for its command, which leaves the busy base as the only ground for refusal.
  const Req reqs[] = {Create("b", 1, "x", 2),
                      Req().S("b").I(1),
                      Req().S("b").I(1).S("x").I(2).B(0).S("").B(0).S(""),
                      Req().S("b"),
                      Req().S("b").S("x"),
                      Req().S("b").I(1)};
  for (size_t i = 0; i < std::size(handlers); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Run(handlers[i], reqs[i]).Kind(), "error: #100019 base is busy");
  }
  MustGet("b")->ClearStatus(core::BASE_BUSY, core::NO_ONE);
  // A refused command must not be counted as a holder.
  EXPECT_EQ(MustGet("b")->GetConnectionsCount(), 0);
}

// Every refusal is one reply, and the request after it is read as its own.
TEST_F(SeriesCommands, OneReplyLeavesTheNextRequestIntact) {
  // The check covers just the handlers in this array, so a new series command has to be added to
  // it.
  const HandlerFn handlers[] = {HandleSeriesCreate, HandleSeriesRemove,  HandleSeriesUpdate,
                                HandleSeriesGetAll, HandleSeriesGetInfo, HandleSeriesGetInfoById};
  ExpectOneRefusalEach(handlers, HandleSeriesGetAll);
}

}  // namespace
}  // namespace server::tcp::testing
