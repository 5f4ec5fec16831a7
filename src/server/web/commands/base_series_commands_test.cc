// The base, series and transit value commands against a real catalogue:
// defaults, renames of closed and open bases, stored transit values, series
// ids, types and classes, and the search.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "foundation/cust_error/errors.h"
#include "ravel_shift/type_codes.h"
#include "server/web/commands/commands.h"
#include "server/web/commands/commands_fixture_for_test.h"

namespace server::web::testing {
namespace {

using cust_error::ErrorEntry;

int64_t CodeOf(const ErrorEntry& e) { return e.code; }

// Shared fixture for the tests below. Requests go through Run and Code against the catalogue in
// bases_, and SeriesCommands builds on it to get the same helpers.
class BaseCommands : public CommandsFixture {
 protected:
  // Takes the request by value, so filling in the name "b" and the path leaves the caller's JSON
  // alone. The path is overwritten even when given, which keeps new bases under Data().
  OutPacketT Add(Json p) {
    p["baseName"] = p.value("baseName", "b");
    p["path"] = Data();
    return Run(AddBase, p);
  }
  // The catalogue as a restart finds it.
  void Restart() {
    // The session is replaced along with the catalogue, so what a test reads after a restart goes
    // through a new session. Init reports failure as a true value. A failed ASSERT in this void
    // helper returns from Restart alone, not from the test that called it.
    session_ = std::make_unique<FakeSession>();
    (void)bases_->Dispose();
    NewBases();
    ASSERT_FALSE(bases_->Init());
    // The global is a raw, non-owning pointer, so it is set again once bases_ has been set up
    // anew.
    core::Bases = bases_.get();
  }
};

// The first base gets no settings, so its reply shows the defaults. It also stays in the catalogue
// for the "name taken" row below.
TEST_F(BaseCommands, AddBaseDefaultsAndDurations) {
  OutPacketT r = Add({{"baseName", "b"}});
  ASSERT_EQ(r.Code, 0) << r.Description;
  const OJson& inst = r.Param["BaseInst"];
  EXPECT_EQ(inst["fs_type"], "fs_mp");
  EXPECT_EQ(inst["db_size"], "500GB");
  EXPECT_EQ(inst["auto_save_duration"], "1m");
  EXPECT_EQ(inst["auto_save_interval"], "1m");
  EXPECT_EQ(inst["index_cache_size"], 100);
  EXPECT_EQ(inst["auto_add_series"], false);

  struct Case {
    const char* what;
    Json p;
    int64_t code;
    int64_t cache;  // index cache size stored, on success
  };
  // Expected outcomes for variations of one request. A cache size of 250 is kept while 20 is
  // raised to 100, and the text "soon" is refused as a duration only when auto save is on. The bad
  // lifetime expects -1, the default code of "addBase" for an error without a number.
  const Case cases[] = {
      {"cache 250", {{"baseName", "c1"}, {"index_cache_size", 250}}, 0, 250},
      {"cache 20 becomes 100", {{"baseName", "c2"}, {"index_cache_size", 20}}, 0, 100},
      {"auto save off keeps a bad duration",
       {{"baseName", "c3"}, {"auto_save_duration", "soon"}}, 0, 100},
      {"auto save on refuses it",
       {{"baseName", "c4"}, {"auto_save", true}, {"auto_save_duration", "soon"}},
       CodeOf(cust_error::IncorrectNewBaseProperties), 0},
      {"lifetime that does not parse", {{"baseName", "c5"}, {"looping", {{"type", 2}, {"lt", "x"}}}},
       -1, 0},
      {"name with a slash", {{"baseName", "a/b"}}, CodeOf(cust_error::IncorrectBaseName), 0},
      {"name taken", {{"baseName", "b"}}, CodeOf(cust_error::BaseAlreadyExist), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OutPacketT got = Add(c.p);
    EXPECT_EQ(got.Code, c.code) << got.Description;
    // On a const JSON object, operator[] needs the key to exist, so each row must name its base
    // even though Add could supply a default.
    const std::string name = c.p["baseName"];
    // A refused request must leave no base behind. "b" is exempt because it was created at the top
    // of the test and is rightly still there.
    if (c.code == 0) {
      EXPECT_EQ(got.Param["BaseInst"]["index_cache_size"], c.cache);
    } else if (name != "b") {
      EXPECT_FALSE(bases_->Get(name).ok()) << "nothing created";
    }
  }

  // A retention of 30 days is stored with the record.
  ASSERT_EQ(Add({{"baseName", "kept"}, {"looping", {{"type", 2}, {"lt", "30d"}}}}).Code, 0);
  // Reading the base after a restart shows that the retention was stored and not merely held in
  // memory, and that the lifetime comes back in its original spelling "30d".
  Restart();
  OutPacketT kept = Run(GetBase, {{"baseName", "kept"}});
  EXPECT_EQ(kept.Param["BaseInst"]["looping"]["lt"], "30d");
  EXPECT_EQ(kept.Param["BaseInst"]["looping"]["type"], 2);
}

// Every size of the size texts (up to 2^64 - 1) is a size: one larger than
// the volume is refused as such, in a new base and in a changed one.
TEST_F(BaseCommands, SizesLargerThanTheVolumeAreNoFreeDiskSpace) {
  ASSERT_EQ(Add({{"baseName", "b"}, {"db_size", "64MB"}}).Code, 0);
  // The sizes straddle the signed 64-bit limit: "8e" is 2^63, one more than int64 can hold,
  // "17179869183g" is 2^64 - 2^30, and the last is 2^64 - 1. A signed conversion would turn them
  // negative and let them pass as smaller than the volume.
  for (const char* size : {"8e", "15e", "17179869183g", "18446744073709551615"}) {
    SCOPED_TRACE(size);
    OutPacketT added = Add({{"baseName", "huge"}, {"db_size", size}});
    EXPECT_EQ(added.Code, CodeOf(cust_error::BaseNoFreeDiskSpace)) << added.Description;
    EXPECT_EQ(added.Description, "#10003 no free disk space");
    EXPECT_FALSE(bases_->Get("huge").ok());
    OutPacketT updated = Run(UpdateBase, {{"baseName", "b"}, {"BaseInst", {{"db_size", size}}}});
    EXPECT_EQ(updated.Code, CodeOf(cust_error::BaseNoFreeDiskSpace)) << updated.Description;
  }
  // "16e" is 2^64, the first value that no longer fits, so it fails in parsing with an unnumbered
  // error (-1) and not in the disk space check.
  OutPacketT range = Add({{"baseName", "huge"}, {"db_size", "16e"}});
  EXPECT_EQ(range.Code, -1);
  EXPECT_EQ(range.Description, "UnmarshalText: parsing \"16e\": value out of range");
  // The refused updates in the loop must not have touched the stored size.
  EXPECT_EQ(Run(GetBase, {{"baseName", "b"}}).Param["BaseInst"]["db_size"], "64MB");
}

TEST_F(BaseCommands, RenameClosedAndOpenBases) {
  ASSERT_EQ(Add({{"baseName", "b"}}).Code, 0);
  // The outer baseName selects the base and the name inside BaseInst is the new one; the reply
  // then carries the new name.
  OutPacketT r = Run(UpdateBase, {{"baseName", "b"}, {"BaseInst", {{"name", "b2"}}}});
  ASSERT_EQ(r.Code, 0) << r.Description;
  EXPECT_EQ(r.Param["baseName"], "b2");
  EXPECT_TRUE(r.Param["BaseInst"]["transit_values"].is_object()) << "an empty map is made";
  EXPECT_FALSE(bases_->Get("b").ok());

  ASSERT_EQ(Code(ConnectBase, {{"baseName", "b2"}}), 0);
  // The same session connects twice, so the second attempt is refused even though the base itself
  // is open and usable.
  EXPECT_EQ(Code(ConnectBase, {{"baseName", "b2"}}), CodeOf(cust_error::BaseAlreadyConnect));
  // The request mixes a forbidden rename with a harmless comment, to show that an update is
  // applied whole or not at all.
  OutPacketT open = Run(UpdateBase, {{"baseName", "b2"},
                                     {"BaseInst", {{"name", "b3"}, {"comment", "not applied"}}}});
  EXPECT_EQ(open.Code, CodeOf(cust_error::BaseCannotByMoved));
  EXPECT_EQ(MustGet("b2")->Settings().Comment, "") << "a failed update changes nothing";

  // A bad lifetime is refused before the base moves.
  ASSERT_EQ(Code(DisconnectBase, {{"baseName", "b2"}}), 0);
  // With the base closed again, the rename alone would be allowed, as it was for "b". The lifetime
  // is therefore the sole reason for the refusal, and "b2" must still be found under its old name.
  EXPECT_EQ(Code(UpdateBase, {{"baseName", "b2"},
                              {"BaseInst", {{"name", "b3"}, {"looping", {{"lt", "x"}}}}}}),
            CodeOf(cust_error::IncorrectPropLoopingDuration));
  EXPECT_TRUE(bases_->Get("b2").ok());
  // An unknown base gets a different code from each of these two commands, so clients cannot test
  // for a single one.
  EXPECT_EQ(Code(DisconnectBase, {{"baseName", "nope"}}), CodeOf(cust_error::BaseNotFound));
  EXPECT_EQ(Code(ConnectBase, {{"baseName", "nope"}}), CodeOf(cust_error::IncorrectBaseName));

  // The whole text of a refused removal, under code -1.
  ASSERT_EQ(Code(ConnectBase, {{"baseName", "b2"}}), 0);
  // The connection taken just above keeps the base in use, which is why removal fails. The number
  // 10002 appears only in the text here; rfind with position 0 serves as a "starts with" check.
  OutPacketT busy = Run(RemoveBase, {{"baseName", "b2"}});
  EXPECT_EQ(busy.Code, -1);
  EXPECT_EQ(busy.Description.rfind("#10002", 0), 0u) << busy.Description;
}

TEST_F(BaseCommands, BaseTransitValuesSurviveARestart) {
  ASSERT_EQ(Add({{"baseName", "b"}}).Code, 0);
  // An explicit null is a value and is stored, whereas the request for "m", which has no "val" at
  // all, is refused.
  EXPECT_EQ(Code(BaseSetTransitValue, {{"baseName", "b"}, {"key", "k"}, {"val", nullptr}}), 0);
  // The JSON library reads {1, "x"} as an array, since its first element is not a text; two texts
  // in a row could be taken for a key and its value.
  EXPECT_EQ(Code(BaseSetTransitValue, {{"baseName", "b"}, {"key", "n"}, {"val", {1, "x"}}}), 0);
  EXPECT_EQ(Code(BaseSetTransitValue, {{"baseName", "b"}, {"key", "m"}}),
            CodeOf(cust_error::IncorrectBaseTransitValue));
  // Set and removed before the restart, so that the lookup afterwards proves the removal was
  // stored too.
  EXPECT_EQ(Code(BaseSetTransitValue, {{"baseName", "b"}, {"key", "gone"}, {"val", 1}}), 0);
  EXPECT_EQ(Code(BaseRemoveTransitValue, {{"baseName", "b"}, {"key", "gone"}}), 0);
  Restart();
  OutPacketT k = Run(BaseGetTransitValue, {{"baseName", "b"}, {"key", "k"}});
  ASSERT_EQ(k.Code, 0) << k.Description;
  EXPECT_TRUE(k.Param["TransitionValue"]["k"].is_null());
  EXPECT_EQ(Run(BaseGetTransitValue, {{"baseName", "b"}, {"key", "n"}}).Param["TransitionValue"]["n"],
            OJson({1, "x"}));
  EXPECT_EQ(Code(BaseGetTransitValue, {{"baseName", "b"}, {"key", "gone"}}),
            CodeOf(cust_error::IncorrectBaseTransitValueKey));
  EXPECT_EQ(Code(BaseGetTransitValue, {{"baseName", "b"}, {"key", "m"}}),
            CodeOf(cust_error::IncorrectBaseTransitValueKey));
}

class SeriesCommands : public BaseCommands {
 protected:
  // A fatal failure here makes googletest skip the test body, so the series tests can rely on base
  // "b" being present.
  void SetUp() override { ASSERT_EQ(Add({{"baseName", "b"}}).Code, 0); }
  OutPacketT AddOne(Json inst) { return Run(AddSeries, {{"baseName", "b"}, {"SeriesInst", inst}}); }
};

TEST_F(SeriesCommands, IdsNamesTypesAndClasses) {
  // The ids leave a gap at 2. A drawn id of 2 thus shows that the gap is filled: counting the
  // series would give 3, and the highest id plus one would give 4.
  for (const char* id : {"0", "1", "3"}) ASSERT_EQ(AddOne({{"id", id}}).Code, 0);
  OutPacketT drawn = AddOne({{"id", 7}});
  ASSERT_EQ(drawn.Code, 0) << drawn.Description;
  EXPECT_EQ(drawn.Param["SeriesInst"]["id"], "2") << "a number id is ignored";
  EXPECT_EQ(drawn.Param["SeriesInst"]["name"], "2");
  EXPECT_EQ(drawn.Param["SeriesInst"]["type"], 27);
  EXPECT_EQ(drawn.Param["SeriesInst"]["class"], 0);

  // A fractional type is cut, not rounded: 19.7 becomes 19, which belongs to class 1, unlike the
  // default type 27 of class 0.
  OutPacketT text = AddOne({{"type", 19.7}, {"name", "t"}});
  ASSERT_EQ(text.Code, 0);
  EXPECT_EQ(text.Param["SeriesInst"]["type"], 19);
  EXPECT_EQ(text.Param["SeriesInst"]["class"], 1);
  const std::string tid = text.Param["SeriesInst"]["id"];

  struct Case {
    const char* what;
    Json inst;
    int64_t code;
  };
  // The "id in use" row depends on series "3" added above. A missing lifetime has its own numbered
  // error, while one that does not parse gets 11000, the first default code in the "addSeries"
  // row.
  const Case refusals[] = {
      {"type 12", {{"type", 12}}, CodeOf(cust_error::IncorrectNewSeriesType)},
      {"type 29", {{"type", 29}}, CodeOf(cust_error::IncorrectNewSeriesType)},
      {"type beyond 64 bits", {{"type", 1e300}}, CodeOf(cust_error::IncorrectNewSeriesType)},
      {"id text", {{"id", "x1"}}, CodeOf(cust_error::IncorrectNewSeriesId)},
      {"id in use", {{"id", "3"}}, CodeOf(cust_error::IncorrectSeriesIdExist)},
      {"reserved id", {{"id", "-9223372036854775800"}}, CodeOf(cust_error::SeriesInvalidId)},
      {"retention 2 without lifetime", {{"looping", {{"type", 2}}}},
       CodeOf(cust_error::IncorrectPropLoopingDuration)},
      {"lifetime that does not parse", {{"looping", {{"type", 2}, {"lt", "x"}}}}, 11000},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(AddOne(c.inst).Code, c.code);
  }

  // A class change is refused and changes nothing else.
  OutPacketT changed = Run(UpdateSeries, {{"baseName", "b"}, {"seriesId", "3"},
                                          {"SeriesInst", {{"type", 10}, {"name", "renamed"}}}});
  ASSERT_EQ(changed.Code, 0) << changed.Description;
  EXPECT_EQ(changed.Param["SeriesInst"]["type"], 10);
  // Series "3" was created with the default type of class 0, so type 10 was accepted, but 19 is of
  // class 1. The name sent along must be dropped with it, which the next read confirms.
  EXPECT_EQ(Code(UpdateSeries, {{"baseName", "b"}, {"seriesId", "3"},
                                {"SeriesInst", {{"type", 19}, {"name", "lost"}}}}),
            CodeOf(cust_error::IncorrectNewSeriesType));
  OutPacketT now = Run(GetSeriesById, {{"baseName", "b"}, {"seriesId", "3"}});
  EXPECT_EQ(now.Param["SeriesInst"]["name"], "renamed");
  EXPECT_EQ(Code(UpdateSeries, {{"baseName", "b"}, {"seriesId", tid}, {"SeriesInst", {{"name", ""}}}}),
            CodeOf(cust_error::IncorrectNewSeriesName));

  // For an unknown id, reading and removing answer with different codes. A reserved id is reported
  // as invalid and not as missing.
  EXPECT_EQ(Code(GetSeriesById, {{"baseName", "b"}, {"seriesId", "99"}}),
            CodeOf(cust_error::IncorrectSeriesName));
  EXPECT_EQ(Code(RemoveSeries, {{"baseName", "b"}, {"seriesId", "99"}}),
            CodeOf(cust_error::IncorrectSeriesNotFound));
  EXPECT_EQ(Code(RemoveSeries, {{"baseName", "b"}, {"seriesId", "-9223372036854775800"}}),
            CodeOf(cust_error::SeriesInvalidId));
  OutPacketT removed = Run(RemoveSeries, {{"baseName", "b"}, {"seriesId", "1"}, {"x", 1}});
  ASSERT_EQ(removed.Code, 0);
  EXPECT_EQ(removed.Param["x"], 1) << "the request's p is echoed";
}

TEST_F(SeriesCommands, TransitValuesNullEmptyAndKeptByUpdates) {
  ASSERT_EQ(AddOne({{"id", "5"}}).Code, 0);
  Json s = {{"baseName", "b"}, {"seriesId", "5"}};
  // Merges extra members into a copy of s, so one call's key or value never leaks into the next
  // request.
  auto with = [&](Json extra) {
    Json p = s;
    p.update(extra);
    return p;
  };
  // Null means that no set of values was stored, and differs from an empty object, which is what
  // storing an empty set gives back.
  EXPECT_TRUE(Run(SeriesGetTransitValues, s).Param["Values"].is_null());
  // Values must be texts. The number under "b" refuses the whole set, so the valid "a" is not
  // stored either.
  EXPECT_EQ(Code(SeriesSetTransitValues, with({{"vals", {{"a", "1"}, {"b", 2}}}})),
            CodeOf(cust_error::IncorrectSetSeriesTransitValue));
  EXPECT_TRUE(Run(SeriesGetTransitValues, s).Param["Values"].is_null()) << "nothing stored";
  ASSERT_EQ(Code(SeriesSetTransitValues, with({{"vals", Json::object()}})), 0);
  OJson empty = Run(SeriesGetTransitValues, s).Param["Values"];
  EXPECT_TRUE(empty.is_object() && empty.empty());

  ASSERT_EQ(Code(SeriesSetTransitValue, with({{"key", "unit"}, {"val", "bar"}})), 0);
  // An update that mentions only the comment must carry the existing transit values over.
  ASSERT_EQ(Code(UpdateSeries, with({{"SeriesInst", {{"comment", "c"}}}})), 0);
  EXPECT_EQ(Run(SeriesGetTransitValue, with({{"key", "unit"}})).Param["Value"], "bar");
  EXPECT_EQ(Code(SeriesGetTransitValue, with({{"key", "none"}})),
            CodeOf(cust_error::IncorrectSeriesTransitValueKey));
  // Removing a key that is not there succeeds, although reading it is an error.
  EXPECT_EQ(Code(SeriesRemoveTransitValue, with({{"key", "none"}})), 0);
  EXPECT_EQ(Code(SeriesSetTransitValue, {{"baseName", "b"}, {"seriesId", "77"}, {"key", "k"},
                                         {"val", "v"}}),
            CodeOf(cust_error::IncorrectSeriesTransitValue));
  // Removing all values returns the series to null, not to an empty object.
  ASSERT_EQ(Code(SeriesRemoveTransitValues, s), 0);
  EXPECT_TRUE(Run(SeriesGetTransitValues, s).Param["Values"].is_null());
}

TEST_F(SeriesCommands, FindItemsIgnoresLetterCase) {
  ASSERT_EQ(AddOne({{"name", "pump_pressure"}}).Code, 0);
  ASSERT_EQ(Add({{"baseName", "PumpHouse"}}).Code, 0);
  // The upper-case search must match both a base and a series. A base's path is its name; a
  // series' path is the base name, a slash and the series name.
  OutPacketT r = Run(FindItems, {{"findString", "PUMP"}});
  ASSERT_EQ(r.Code, 0);
  // A set makes the comparison independent of the order in which hits are returned.
  std::set<std::string> paths;
  for (const OJson& h : r.Param["FindItems"]) paths.insert(h["path"].get<std::string>());
  EXPECT_EQ(paths, (std::set<std::string>{"PumpHouse", "b/pump_pressure"}));
  EXPECT_EQ(Code(FindItems, {{"findString", 1}}), CodeOf(cust_error::IncorrectSearchString));
}

}  // namespace
}  // namespace server::web::testing
