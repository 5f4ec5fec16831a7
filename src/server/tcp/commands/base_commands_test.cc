// Base commands against a real catalogue on a scratch data root.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/bases/bases.h"
#include "foundation/cust_error/errors.h"
#include "foundation/util/disk.h"
#include "server/tcp/commands/commands_fixture_for_test.h"

namespace server::tcp::testing {
namespace {

// The base record of a reply, read field by field as a client does.
struct WireBase {
  std::string name, path, comment;
  // Starts outside the values the tests expect, so a record that was never filled does not pass
  // for a closed base, whose status is 0.
  int64_t status = -1;
  uint8_t looping_type = 0;
  std::string lt, db_size, fs;
  bool auto_add = false, auto_save = false;
  std::string duration, interval;
};

// Each declarator is evaluated fully before the next one, so several reads in one declaration
// still follow the wire order. The target is written only when every field was present.
bool ReadBase(brisklet::BriskletT& r, WireBase& b) {
  auto name = r.GetString(), path = r.GetString(), comment = r.GetString();
  auto status = r.GetInt64();
  auto lt_type = r.GetByte();
  auto lt = r.GetString(), size = r.GetString(), fs = r.GetString();
  auto add = r.GetBool(), save = r.GetBool();
  auto dur = r.GetString(), iv = r.GetString();
  if (!name || !path || !comment || !status || !lt_type || !lt || !size || !fs || !add || !save ||
      !dur || !iv) {
    return false;
  }
  // Positional, so this list must keep the order in which WireBase declares its members.
  b = {*name, *path, *comment, *status, *lt_type, *lt, *size, *fs, *add, *save, *dur, *iv};
  return true;
}

// The fields a request may leave out, as a request without them leaves them.
void ExpectOptionalsCleared(const WireBase& b) {
  // Path, size and file kind are not checked here because create and update treat their absence
  // differently: create fills in defaults, update keeps what the base has.
  EXPECT_EQ(b.comment, "");
  EXPECT_EQ(b.looping_type, 0);
  EXPECT_EQ(b.lt, "");
  EXPECT_FALSE(b.auto_add);
  EXPECT_FALSE(b.auto_save);
  EXPECT_EQ(b.duration, "");
  EXPECT_EQ(b.interval, "");
}

std::string Hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    // High half first, so the byte 0x62 becomes "62".
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// Runs handlers on the fixture's connection and compares the replies with what the catalogue, the
// disk and the published events show. Events hands over what was published since its previous
// call, so a test that calls it twice sees only the newer events the second time.
class BaseCommands : public CommandsFixture {
 protected:
  // The whole create request.
  static Req Create(const std::string& name, const std::string& comment, const std::string& path,
                    const std::string& fs, const std::string& size, uint8_t lt_type,
                    const std::string& lt) {
    // The last four values are fixed: both flags set, a duration of 30s and an interval of 1m.
    // Tests that create a base this way expect exactly these back.
    return Req().S(name).S(comment).S(path).S(fs).S(size).B(lt_type).S(lt).B(1).B(1).S("30s").S(
        "1m");
  }
  // Goes through the describe handler rather than the catalogue, so the checks see the record as a
  // client would receive it.
  WireBase Info(const std::string& name) {
    return OneRecord(Run(HandleBaseGetInfo, Req().S(name)), ReadBase);
  }
};

// Compares with literal bytes, because a field order changed in both writer and reader would still
// pass a round trip. Texts carry a four-byte length, high byte first: "1h" is 00000002 followed by
// 3168.
TEST(BaseWireRecord, GoldenBytes) {
  core::BaseSettingsT s;
  s.Name = "b";
  s.Path = "/p";
  s.Comment = "c";
  s.StatusFlag = 1;
  s.Looping = {2, "1h"};
  s.DbSize = "1GB";
  s.FsType = "fs";
  s.AutoAddSeries = true;
  s.AutoSave = false;
  s.AutoSaveDuration = "";
  s.AutoSaveInterval = "5s";
  brisklet::BriskletT w = brisklet::NewFlow(0, BaseRecordSize(s));
  AddBaseRecord(w, s);
  auto pack = w.GetPack();
  ASSERT_TRUE(pack);
  // The first five bytes of the pack come before the record and are left out of the comparison.
  EXPECT_EQ(Hex(std::vector<uint8_t>(pack->begin() + 5, pack->end())),
            "0000000162"        // name "b"
            "000000022f70"      // path "/p"
            "0000000163"        // comment "c"
            "0000000000000001"  // status
            "02"                // looping type
            "000000023168"      // "1h"
            "00000003314742"    // "1GB"
            "000000026673"      // "fs"
            "01"                // automatic series
            "00"                // auto-save
            "00000000"          // duration ""
            "000000023573");    // "5s"
  // The computed size must match what was written, 56 bytes for this record, since the handlers
  // size their buffers with it.
  EXPECT_EQ(static_cast<int64_t>(pack->size()) - 5, BaseRecordSize(s));
}

TEST_F(BaseCommands, CreateWithOnlyTheNameTakesTheDefaults) {
  EXPECT_EQ(Run(HandleBaseCreate, Req().S("plain")).Kind(), "done");
  WireBase b = Info("plain");
  EXPECT_EQ(b.fs, "fs_mp");
  EXPECT_EQ(b.db_size, "500GB");
  EXPECT_EQ(b.path, Data());  // cleaned by the catalogue
  ExpectOptionalsCleared(b);
  // Creating a base does not open it; that takes a separate command.
  EXPECT_FALSE(IsOpen("plain"));

  std::vector<Published> ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, event::AddBase);
  EXPECT_EQ(ev[0].packet.Command, "addBase");
  const cross_def::Map& inst = MapOf(ev[0].packet.Param, "BaseInst");
  EXPECT_EQ(TextOf(inst, "fs"), "fs_mp");
  EXPECT_EQ(TextOf(inst, "db_size"), "500GB");
  // The event repeats the configured path with its trailing slash, while the description above
  // shows the cleaned one.
  EXPECT_EQ(TextOf(inst, "path"), Data() + "/");
  // Compared as int64_t because the handler widens the byte before it goes into the event.
  EXPECT_EQ(MapOf(inst, "looping").at("type"), cross_def::Value(int64_t{0}));
  EXPECT_EQ(inst.at("auto_save"), cross_def::Value(false));
}

TEST_F(BaseCommands, CreateKeepsEveryField) {
  // A folder outside the default data root, to show that a path in the request replaces the
  // configured one.
  const std::string folder = Tmp() + "/own";
  ASSERT_EQ(Run(HandleBaseCreate, Create("full", "note", folder, "fs", "64MB", 2, "2d")).Kind(),
            "done");
  WireBase b = Info("full");
  EXPECT_EQ(b.name, "full");
  EXPECT_EQ(b.comment, "note");
  EXPECT_EQ(b.path, folder);
  EXPECT_EQ(b.fs, "fs");
  EXPECT_EQ(b.db_size, "64MB");
  EXPECT_EQ(b.looping_type, 2);
  EXPECT_EQ(b.lt, "2d");
  EXPECT_TRUE(b.auto_add);
  EXPECT_TRUE(b.auto_save);
  EXPECT_EQ(b.duration, "30s");
  EXPECT_EQ(b.interval, "1m");
  // The base's file is named after the base and lies directly in the requested folder.
  EXPECT_TRUE(Exists(folder + "/full.db"));
}

TEST_F(BaseCommands, CreateOfAMemoryBase) {
  // An empty kind is the multipart kind; "mem_fs" writes no files.
  EXPECT_EQ(Run(HandleBaseCreate, Create("m", "", "", "mem_fs", "", 0, "")).Kind(), "done");
  EXPECT_EQ(Info("m").fs, "mem_fs");
  // The path was left empty, so a file would have appeared under the data root.
  EXPECT_FALSE(Exists(Data() + "/m.db"));
  EXPECT_EQ(Run(HandleBaseCreate, Create("e", "", "", "", "", 0, "")).Kind(), "done");
  EXPECT_EQ(Info("e").fs, "fs_mp");
}

TEST_F(BaseCommands, CreateRefusals) {
  // Supplies the duplicate for the last case. It leaves no event behind, which is why the final
  // check can expect none.
  MakeBase("taken");
  const ReplyCase cases[] = {
      {"empty payload", Req(), "error: #10010 incorrect base name"},
      {"empty name", Req().S(""), "error: #10010 incorrect base name"},
      {"backslash", Req().S("a\\b"), "error: #10010 incorrect base name"},
      {"leading dot", Req().S(".a"), "error: #10010 incorrect base name"},
      {"colon", Req().S("a:b"), "error: #10010 incorrect base name"},
      {"bad lifetime", Create("lt", "", "", "fs", "", 2, "5x"), "error: time: unknown unit"},
      {"existing name", Req().S("taken"), "error: #10006 base already exist"},
  };
  ExpectReplies(HandleBaseCreate, cases);
  // Only the base made above remains, so none of the refused requests left a partly created one.
  EXPECT_EQ(bases_->GetList().size(), 1u);
  EXPECT_TRUE(Events().empty());
}

// The first requests grow by one field at a time, so each refusal names the first thing that is
// missing or wrong.
TEST_F(BaseCommands, OpenAndCloseBindIds) {
  MakeBase("b");
  EXPECT_EQ(Run(HandleBaseOpen, Req()).Kind(), "error: #10011 incorrect base id");
  EXPECT_EQ(Run(HandleBaseOpen, Req().I(5)).Kind(), "error: #10010 incorrect base name");
  EXPECT_EQ(Run(HandleBaseOpen, Req().I(5).S("nope")).Kind(), "error: #11002 incorrect base name");
  // A failed open must not leave the id bound.
  EXPECT_FALSE(conn_->ResolveBase(5).ok());

  EXPECT_EQ(Run(HandleBaseOpen, Req().I(5).S("b")).Kind(), "done");
  EXPECT_TRUE(IsOpen("b"));
  // Kept so that the binding can be compared after the refused second open.
  auto db = conn_->ResolveBase(5);
  ASSERT_TRUE(db.ok());
  // A second open of the id keeps the first binding.
  EXPECT_EQ(Run(HandleBaseOpen, Req().I(5).S("b")).Kind(), "error: #10017 base id is already used");
  ASSERT_TRUE(conn_->ResolveBase(5).ok());
  // Still the same base, so the refusal did not replace the binding.
  EXPECT_EQ(*conn_->ResolveBase(5), *db);

  EXPECT_EQ(Run(HandleBaseClose, Req()).Kind(), "error: #10011 incorrect base id");
  // An id that was not bound gets the same error as a missing one.
  EXPECT_EQ(Run(HandleBaseClose, Req().I(6)).Kind(), "error: #10011 incorrect base id");
  EXPECT_EQ(Run(HandleBaseClose, Req().I(5)).Kind(), "done");
  // No binding is left after the close, so the base itself is closed too.
  EXPECT_FALSE(IsOpen("b"));
  EXPECT_EQ(Run(HandleBaseClose, Req().I(5)).Kind(), "error: #10011 incorrect base id");
}

TEST_F(BaseCommands, GetInfoAndList) {
  // The describe command answers an unknown base without a code.
  EXPECT_EQ(Run(HandleBaseGetInfo, Req().S("nope")).Kind(), "error: base not found");
  EXPECT_EQ(Run(HandleBaseGetInfo, Req()).Kind(), "error: #10010 incorrect base name");

  // The list request carries no payload.
  (void)HandleBaseGetList(*conn_);
  Reply empty = ParseOne(conn_->TakeOut());
  ASSERT_EQ(empty.Kind(), "data");
  // The count alone, an eight-byte zero, with no record after it.
  EXPECT_EQ(empty.payload, std::vector<uint8_t>(8, 0));

  MakeBase("one");
  MakeBase("two");
  // An Error tests true when it holds a failure, so ASSERT_FALSE here demands that the connection
  // succeeded.
  ASSERT_FALSE(bases_->Connect("two", -1, "test"));
  EXPECT_EQ(Info("two").status, 1) << "open bit";
  EXPECT_EQ(Info("one").status, 0);

  (void)HandleBaseGetList(*conn_);
  Reply list = ParseOne(conn_->TakeOut());
  ASSERT_EQ(list.Kind(), "data");
  brisklet::BriskletT rd = brisklet::NewReader(list.payload);
  ASSERT_EQ(rd.GetInt64(), 2);
  // A set, because the test relies on no particular order of the bases in the reply.
  std::set<std::string> names;
  for (int i = 0; i < 2; ++i) {
    WireBase b;
    ASSERT_TRUE(ReadBase(rd, b));
    names.insert(b.name);
  }
  // Nothing may follow the announced records; leftover bytes would mean that the count or a
  // record's layout is wrong.
  EXPECT_EQ(rd.Remaining(), 0u);
  EXPECT_EQ(names, (std::set<std::string>{"one", "two"}));
  EXPECT_FALSE(bases_->Disconnect("two", -1));
}

// The same request is refused while the base is open and accepted once it is disconnected.
TEST_F(BaseCommands, Remove) {
  MakeBase("b");
  ASSERT_FALSE(bases_->Connect("b", -1, "test"));
  EXPECT_EQ(Run(HandleBaseRemove, Req().S("b")).Kind(), "error: #10002 base in used");
  ASSERT_FALSE(bases_->Disconnect("b", -1));
  EXPECT_EQ(Run(HandleBaseRemove, Req()).Kind(), "error: #10010 incorrect base name");
  // An unknown base gives the same reply as a missing name, because the handler replaces the
  // catalogue's error.
  EXPECT_EQ(Run(HandleBaseRemove, Req().S("nope")).Kind(), "error: #10010 incorrect base name");
  // Three refusals so far, and none of them has published anything.
  EXPECT_TRUE(Events().empty());

  EXPECT_EQ(Run(HandleBaseRemove, Req().S("b")).Kind(), "done");
  EXPECT_FALSE(bases_->Get("b").ok());
  // Removal deletes the file as well as the catalogue entry.
  EXPECT_FALSE(Exists(Data() + "/b.db"));
  std::vector<Published> ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, event::RemoveBase);
  EXPECT_EQ(ev[0].packet.Command, "removeBase");
  EXPECT_EQ(TextOf(ev[0].packet.Param, "baseName"), "b");
}

// Starts from a base whose fields are all set, so that a field cleared by an update can be told
// from one that was kept.
class BaseUpdate : public BaseCommands {
 protected:
  void SetUp() override {
    ASSERT_EQ(Run(HandleBaseCreate, Create("b", "note", Data(), "fs", "64MB", 2, "1h")).Kind(),
              "done");
    // Discards the event of the creation, so the tests count only what the update publishes.
    Events();
  }
};

TEST_F(BaseUpdate, OnlyTheNameClearsTheRestButKeepsSizeAndPlace) {
  EXPECT_EQ(Run(HandleBaseUpdate, Req().S("b")).Kind(), "done");
  WireBase b = Info("b");
  EXPECT_EQ(b.path, Data());
  // No size was sent, so the stored one stays. The event below nevertheless carries an empty size,
  // as it repeats the request.
  EXPECT_EQ(b.db_size, "64MB");
  EXPECT_EQ(b.fs, "fs");
  ExpectOptionalsCleared(b);
  // Stored, not only changed in memory.
  EXPECT_EQ(Text(Doc("b"), "comment"), "");
  std::vector<Published> ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, event::UpdateBase);
  EXPECT_EQ(TextOf(ev[0].packet.Param, "baseName"), "b");
  EXPECT_EQ(TextOf(MapOf(ev[0].packet.Param, "BaseInst"), "db_size"), "");
}

// The cases stop at different stages: reading the name, the lookup, the new name, the size and the
// lifetime. The bad lifetime comes with a new comment, which must not be applied either.
TEST_F(BaseUpdate, Refusals) {
  const ReplyCase cases[] = {
      {"empty payload", Req(), "error: #10010 incorrect base name"},
      {"unknown base", Req().S("nope"), "error: #10001 base not found"},
      {"bad new name", Req().S("b").S("x/y"), "error: #10010 incorrect base name"},
      {"no room", Req().S("b").S("").S("").S("").S("999999TB"), "error: #10003 no free disk space"},
      {"not a size", Req().S("b").S("").S("").S("").S("12qq"), "error: "},
      {"bad lifetime", Req().S("b").S("").S("c").S("").S("64MB").B(2).S("5x"),
       "error: time: unknown unit"},
  };
  ExpectReplies(HandleBaseUpdate, cases);
  // Nothing changed.
  WireBase b = Info("b");
  // Still the comment from the setup, although one of the refused requests carried "c".
  EXPECT_EQ(b.comment, "note");
  EXPECT_EQ(b.lt, "1h");
  EXPECT_EQ(b.db_size, "64MB");
  EXPECT_TRUE(Events().empty());
}

// Changes name and folder in one request, so both the catalogue entry and the file have to follow.
TEST_F(BaseUpdate, RenameAndMove) {
  const std::string other = Tmp() + "/other";
  EXPECT_EQ(
      Run(HandleBaseUpdate, Req().S("b").S("c").S("kept").S(other).S("64MB").B(2).S("3h")).Kind(),
      "done");
  // The old name no longer finds anything; the base is known only as "c".
  EXPECT_FALSE(bases_->Get("b").ok());
  WireBase b = Info("c");
  EXPECT_EQ(b.path, other);
  EXPECT_EQ(b.comment, "kept");
  EXPECT_EQ(b.lt, "3h");
  // The request has no field for the file kind, so it survives the move.
  EXPECT_EQ(b.fs, "fs");
  EXPECT_TRUE(Exists(other + "/c.db"));
  EXPECT_FALSE(Exists(Data() + "/b.db"));
  EXPECT_EQ(Text(Doc("c"), "comment"), "kept");
  std::vector<Published> ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  // The event names the base as it was before, and its settings give the new name.
  EXPECT_EQ(TextOf(ev[0].packet.Param, "baseName"), "b");
  EXPECT_EQ(TextOf(MapOf(ev[0].packet.Param, "BaseInst"), "name"), "c");

  // An open base is not moved.
  ASSERT_FALSE(bases_->Connect("c", -1, "test"));
  // The empty name and comment keep the name and clear the comment; only the path asks for a move.
  EXPECT_EQ(Run(HandleBaseUpdate, Req().S("c").S("").S("").S(Data())).Kind(),
            "error: #10005 base cannot be moved");
  // The refused move leaves the base where it was.
  EXPECT_EQ(Info("c").path, other);
  EXPECT_FALSE(bases_->Disconnect("c", -1));
}

TEST_F(BaseUpdate, SizeTextRules) {
  // An empty size that differs from the stored one is checked as the default,
  // against the real volume of the folder.
  const bool room = util::NewDiskUsage(Data()).Free() >= (uint64_t{500} << 30);
  Reply r = Run(HandleBaseUpdate, Req().S("b").S("").S("").S("").S(""));
  if (room) {
    EXPECT_EQ(r.Kind(), "done");
    EXPECT_EQ(Info("b").db_size, "500GB");
    std::vector<Published> ev = Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(TextOf(MapOf(ev[0].packet.Param, "BaseInst"), "db_size"), "500GB");
  } else {
    EXPECT_EQ(r.Kind(), "error: #10003 no free disk space");
    // Without room the default is refused and the old size stays.
    EXPECT_EQ(Info("b").db_size, "64MB");
  }
  // Differs from the stored size after either branch, so it is a real change in both cases.
  EXPECT_EQ(Run(HandleBaseUpdate, Req().S("b").S("").S("").S("").S("32MB")).Kind(), "done");
  EXPECT_EQ(Info("b").db_size, "32MB");
}

TEST_F(BaseUpdate, KeepsTransitValuesAndRowsPerBlock) {
  EXPECT_EQ(Run(HandleBaseSetTransitValue, Req().S("b").S("k").I(1).I(42)).Kind(), "done");
  // Read from the catalogue, because the record sent to clients does not contain this field.
  const int64_t rows = MustGet("b")->Settings().DataSize;
  EXPECT_EQ(Run(HandleBaseUpdate, Req().S("b").S("").S("c")).Kind(), "done");
  EXPECT_EQ(MustGet("b")->Settings().DataSize, rows);
  // The base is looked up again after the update instead of using an earlier pointer.
  auto [v, held] = MustGet("b")->GetTransitValue("k");
  ASSERT_TRUE(held);
  EXPECT_EQ(v, cross_def::Value(int64_t{42}));
  // The update stored the value too.
  cross_def::MapPtr doc = Doc("b");
  ASSERT_NE(doc, nullptr);
  ASSERT_NE(doc->at("transit_values").AsMap(), nullptr);
  // Looks in the stored record, so a value that survived only in memory would fail here.
  EXPECT_EQ(doc->at("transit_values").AsMap()->count("k"), 1u);
}

TEST_F(BaseCommands, TransitValues) {
  MakeBase("b");
  // A map value travels as a tagged map.
  Req map_value = Req().S("b").S("m").I(5).I(1).S("x").I(2).F(1.5);
  EXPECT_EQ(Run(HandleBaseSetTransitValue, map_value).Kind(), "done");
  Reply got = Run(HandleBaseGetTransitValue, Req().S("b").S("m"));
  ASSERT_EQ(got.Kind(), "data");
  // The reply must hold the same bytes as the value part of the request, without the base name and
  // the key.
  EXPECT_EQ(got.payload, Req().I(5).I(1).S("x").I(2).F(1.5).bytes);
  std::vector<Published> ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, event::SetBaseTransit);
  EXPECT_EQ(ev[0].packet.Command, "baseSetTransitValue");
  EXPECT_EQ(TextOf(ev[0].packet.Param, "key"), "m");
  EXPECT_EQ(TextOf(MapOf(ev[0].packet.Param, "BaseInst"), "name"), "b");
  // The settings in the event were taken after the change, so they already contain the key.
  EXPECT_EQ(MapOf(MapOf(ev[0].packet.Param, "BaseInst"), "transit_values").count("m"), 1u);

  // The table runs in order against one base, and the later entries depend on it: "m" can be
  // fetched no longer because the entry before has removed it.
  struct Case {
    HandlerFn h;
    Req req;
    std::string want;
  } cases[] = {
      {HandleBaseGetTransitValue, Req(), "error: #10010 incorrect base name"},
      {HandleBaseGetTransitValue, Req().S("nope"), "error: #10001 base not found"},
      {HandleBaseGetTransitValue, Req().S("b"), "error: #11052 incorrect base transit value key"},
      {HandleBaseGetTransitValue, Req().S("b").S("zz"),
       "error: #11052 incorrect base transit value key"},
      {HandleBaseSetTransitValue, Req(), "error: #10010 incorrect base name"},
      {HandleBaseSetTransitValue, Req().S("nope"), "error: #10001 base not found"},
      {HandleBaseSetTransitValue, Req().S("b"), "error: #11052 incorrect base transit value key"},
      {HandleBaseSetTransitValue, Req().S("b").S("k"),
       "error: #11053 incorrect base transit value"},
      {HandleBaseSetTransitValue, Req().S("b").S("k").I(9).I(1),
       "error: #11053 incorrect base transit value"},
      {HandleBaseRemoveTransitValue, Req(), "error: #10010 incorrect base name"},
      {HandleBaseRemoveTransitValue, Req().S("nope"), "error: #10001 base not found"},
      {HandleBaseRemoveTransitValue, Req().S("b"),
       "error: #11052 incorrect base transit value key"},
      // Removing a key that is not there is no error.
      {HandleBaseRemoveTransitValue, Req().S("b").S("zz"), "done"},
      {HandleBaseRemoveTransitValue, Req().S("b").S("m"), "done"},
      {HandleBaseGetTransitValue, Req().S("b").S("m"),
       "error: #11052 incorrect base transit value key"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Adds the index to a failure message, since all entries share the one check below.
    SCOPED_TRACE(i);
    EXPECT_EQ(Run(cases[i].h, cases[i].req).Kind(), cases[i].want);
  }
  ev = Events();
  // Two removals ended as done, "zz" and "m". The first publishes an event too, although the base
  // did not hold that key.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].kind, event::RemoveBaseTransit);
  EXPECT_EQ(ev[1].packet.Command, "baseRemoveTransitValue");
  EXPECT_EQ(TextOf(ev[1].packet.Param, "key"), "m");

  // A list (as a web client may store) has no tagged form.
  MustGet("b")->SetTransitValue("l", cross_def::Value(cross_def::List{int64_t{1}}));
  EXPECT_EQ(Run(HandleBaseGetTransitValue, Req().S("b").S("l")).Kind(), "error: invalid type");
}

TEST_F(BaseCommands, Repair) {
  MakeBase("b");
  EXPECT_EQ(Run(HandleBaseRepair, Req()).Kind(), "error: #10010 incorrect base name");
  EXPECT_EQ(Run(HandleBaseRepair, Req().S("nope")).Kind(), "error: #11002 incorrect base name");
  ASSERT_FALSE(bases_->Connect("b", -1, "test"));
  // An open base is refused, and the next check shows that the refusal did not close it.
  EXPECT_EQ(Run(HandleBaseRepair, Req().S("b")).Kind(), "error: #11051 incorrect base status");
  EXPECT_TRUE(IsOpen("b"));
  ASSERT_FALSE(bases_->Disconnect("b", -1));
  EXPECT_EQ(Run(HandleBaseRepair, Req().S("b")).Kind(), "done");
  // The repair has ended by the time the reply is sent, so the busy state must be gone again.
  EXPECT_FALSE(MustGet("b")->IsStatus(core::BASE_BUSY));
  // Still a base that opens.
  EXPECT_FALSE(bases_->Connect("b", -1, "test"));
  EXPECT_FALSE(bases_->Disconnect("b", -1));
}

TEST_F(BaseCommands, Statistics) {
  MakeBase("b");
  EXPECT_EQ(Run(HandleBaseGetStat, Req()).Kind(), "error: #10010 incorrect base name");
  EXPECT_EQ(Run(HandleBaseGetStat, Req().S("nope")).Kind(), "error: base not found");
  Reply r = Run(HandleBaseGetStat, Req().S("b"));
  ASSERT_EQ(r.Kind(), "data");
  // Nine fields of eight bytes each.
  ASSERT_EQ(r.payload.size(), 72u);
  brisklet::BriskletT rd = brisklet::NewReader(r.payload);
  // For this base the reported size is the length of its one file.
  EXPECT_EQ(rd.GetInt64(), static_cast<int64_t>(std::filesystem::file_size(Data() + "/b.db")));
  // The fixture's volume and memory figures, the series count left out.
  EXPECT_EQ(rd.GetInt64(), 1000);
  // Neighbouring figures differ from each other, so two swapped fields would be noticed.
  EXPECT_EQ(rd.GetInt64(), 999);
  EXPECT_EQ(rd.GetInt64(), 7);
  EXPECT_EQ(rd.GetFloat(), 0.0);
  EXPECT_EQ(rd.GetInt64(), 2000);
  EXPECT_EQ(rd.GetInt64(), 1);
  // Asking for statistics must not leave the base open.
  EXPECT_FALSE(IsOpen("b"));
}

// Every refusal is one reply, and the request after it is read as its own.
TEST_F(BaseCommands, OneReplyLeavesTheNextRequestIntact) {
  MakeBase("b");
  // The list command is absent because it reads no payload, so it has nothing to refuse.
  const HandlerFn handlers[] = {HandleBaseCreate,          HandleBaseOpen,
                                HandleBaseGetInfo,         HandleBaseRemove,
                                HandleBaseUpdate,          HandleBaseClose,
                                HandleBaseRepair,          HandleBaseGetTransitValue,
                                HandleBaseSetTransitValue, HandleBaseRemoveTransitValue,
                                HandleBaseGetStat};
  // The describe handler serves as the following request; it can only be read correctly if the
  // refused one was consumed completely.
  ExpectOneRefusalEach(handlers, HandleBaseGetInfo);
}

// A payload that cannot be read gets no reply.
TEST_F(BaseCommands, UnreadablePayloadIsNotAnswered) {
  conn_->Feed(Req().I32(10).B(1).bytes);  // 10 announced, 1 sent
  // The handler returns the read error to its caller, and an Error holding a failure tests true.
  EXPECT_TRUE(HandleBaseGetInfo(*conn_));
  EXPECT_TRUE(conn_->TakeOut().empty());
}

}  // namespace
}  // namespace server::tcp::testing
