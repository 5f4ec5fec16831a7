// Property commands: the wire forms of reads and changes, the refusals, and
// that a refused change leaves every setting as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/config/config.h"
#include "foundation/cust_error/errors.h"
#include "server/tcp/commands/commands_fixture_for_test.h"
#include "server/tcp/commands/command_table.h"

namespace server::tcp::testing {
namespace {

// Sends property changes and reads to the TCP handlers over the fixture's connection, then
// compares the reply with what the configuration itself holds. Set runs a change and hands back
// its reply, while Info reads one property by name and hands back the raw payload. The tests
// depend on the order of their steps, since later checks rely on values that earlier changes left
// in the configuration.
class PropertyCommands : public CommandsFixture {
 protected:
  config::CfgT& Cfg() { return *config::Cfg(); }
  Reply Set(const Req& req) { return Run(HandlePropsSet, req); }
  // The kind is checked with EXPECT because a fatal ASSERT cannot be used in a method that returns
  // a value. After a refused read the payload is still returned, so the caller's comparison runs
  // too.
  std::vector<uint8_t> Info(const std::string& name) {
    Reply r = Run(HandlePropsGetInfo, Req().S(name));
    EXPECT_EQ(r.Kind(), "data");
    return r.payload;
  }
};

TEST_F(PropertyCommands, ChangesNeedTheRightToSetProperties) {
  EXPECT_EQ(FindCommand(20)->right, Right::kUrlSet);
  EXPECT_EQ(FindCommand(18)->right, Right::kNone);
  EXPECT_EQ(FindCommand(19)->right, Right::kNone);
  // Starting from all rights and clearing one means the refusal below can come only from UrlSet.
  PermissionT p = AllRights();
  p.UrlSet = false;
  EXPECT_FALSE(HasRight(p, Right::kUrlSet));
  EXPECT_TRUE(HasRight(AllRights(), Right::kUrlSet));
}

TEST_F(PropertyCommands, RoundTripOfEveryProperty) {
  struct Case {
    const char* name;
    Req value;  // the change's value fields, read back by 19 as sent (web: three)
    // The payload that a read must return. It equals the sent fields except for web_client_api,
    // where the time-out is left out.
    std::vector<uint8_t> info;
  } cases[] = {
      {"cpu", Req().I(0), Req().I(0).bytes},
      {"port", Req().I(7780), Req().I(7780).bytes},
      {"address", Req().S("127.0.0.1"), Req().S("127.0.0.1").bytes},
      {"db_path", Req().S("/srv/new/"), Req().S("/srv/new/").bytes},
      {"looping", Req().B(2).S("1d"), Req().B(2).S("1d").bytes},
      {"web_client_api", Req().S("::1").I(8090).B(1).S("2m"), Req().S("::1").I(8090).B(1).bytes},
      {"read_cache_size", Req().I(500), Req().I(500).bytes},
  };
  // Taken before the first change, so that the comparison after the loop covers all of them.
  const config::CfgValuesT file = Cfg().FileValues();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Req req = Req().S(c.name);
    // The value is already encoded, so it is appended as it is after the name, and one loop serves
    // properties with one, two or four fields.
    req.Raw(c.value.bytes);
    EXPECT_EQ(Set(req).Kind(), "done");
    EXPECT_EQ(Info(c.name), c.info);
  }
  EXPECT_EQ(Cfg().FileValues(), file) << "a change over TCP is never saved";
  // The read reply carries no time-out, so the stored one is checked here.
  EXPECT_EQ(Cfg().WebClientApi().Timeout, "2m");
  // This flag has no read form, so the configuration is asked. The byte 7 shows that the flag is
  // not limited to 0 and 1.
  EXPECT_EQ(Set(Req().S("baseAutoRepair").B(7)).Kind(), "done");
  EXPECT_TRUE(Cfg().BaseAutoRepair());

  // 18: address, port, db_path, cpu, cache, web address, port, enable, retention.
  (void)HandlePropsGetList(*conn_);  // no payload
  Reply all = ParseOne(conn_->TakeOut());
  ASSERT_EQ(all.Kind(), "data");
  // These are the values the loop above left behind, so changing a case there means changing this
  // list too.
  EXPECT_EQ(all.payload, Req()
                             .S("127.0.0.1")
                             .I(7780)
                             .S("/srv/new/")
                             .I(0)
                             .I(500)
                             .S("::1")
                             .I(8090)
                             .B(1)
                             .B(2)
                             .S("1d")
                             .bytes);
}

TEST_F(PropertyCommands, NamesWithoutAValueReadNothing) {
  for (const char* name : {"baseAutoRepair", "nothing"}) {
    // Fed and run by hand, so that the exact output bytes can be compared instead of a parsed
    // reply.
    conn_->Feed(Req().S(name).Framed());
    (void)HandlePropsGetInfo(*conn_);
    EXPECT_EQ(conn_->TakeOut(), (std::vector<uint8_t>{0, 0, 0, 0, 0})) << name;
  }
  // An empty name is an error, unlike an unknown one.
  EXPECT_EQ(Run(HandlePropsGetInfo, Req().S("")).Kind(), "error: incorrect property name");
}

TEST_F(PropertyCommands, RefusalsChangeNothing) {
  // The web settings start with a port, address and flag unlike those in the refused requests. A
  // request with port 8091 and time-out "0s" would therefore show in the snapshot if its earlier
  // fields were stored before the time-out was refused.
  ASSERT_FALSE(Cfg().SetWebClientApi(false, 7779, "10.0.0.2", "1m"));
  ASSERT_FALSE(Cfg().SetPort(7777));
  const config::CfgValuesT before = Cfg().Snapshot();
  // The "missing" cases end one field later each time, which pins the order in which fields are
  // read and the error each one gives. For "port missing" a single byte is sent, too short for the
  // integer. Cut to 16 bits, 70000 would become 4464 and 65536 would become 0, both of which fit a
  // port, so the error must come from the full value.
  const ReplyCase cases[] = {
      {"no name", Req(), "error: incorrect property name"},
      {"empty name", Req().S(""), "error: incorrect property name"},
      {"cpu missing", Req().S("cpu"), "error: incorrect cpu value"},
      {"port missing", Req().S("port").B(1), "error: invalid port value"},
      {"port 70000", Req().S("port").I(70000), "error: #11041"},
      // Never wrapped into 16 or 32 bits.
      {"port 65536", Req().S("port").I(65536), "error: #11041"},
      {"port 2^32 + 7777", Req().S("port").I((int64_t{1} << 32) + 7777), "error: #11041"},
      {"port -1", Req().S("port").I(-1), "error: #11041"},
      {"address bad", Req().S("address").S("host"), "error: #11040"},
      {"db_path missing", Req().S("db_path"), "error: incorrect data base path"},
      {"looping type missing", Req().S("looping"), "error: invalid looping type"},
      {"looping lifetime missing", Req().S("looping").B(2), "error: invalid looping duration"},
      {"looping type 4", Req().S("looping").B(4).S("1h"), "error: #11045"},
      {"looping abc", Req().S("looping").B(2).S("abc"), "error: #11046"},
      {"flag missing", Req().S("baseAutoRepair"), "error: incorrect auto repair flag"},
      {"web address missing", Req().S("web_client_api"), "error: invalid ip address"},
      {"web port missing", Req().S("web_client_api").S(""), "error: invalid port value"},
      {"web flag missing", Req().S("web_client_api").S("").I(1), "error: invalid enabled value"},
      {"web time-out missing", Req().S("web_client_api").S("").I(1).B(1),
       "error: invalid timeout value"},
      {"web bad address", Req().S("web_client_api").S("bad").I(8091).B(1).S("1m"),
       "error: #11040"},
      {"web port 70000", Req().S("web_client_api").S("").I(70000).B(1).S("1m"), "error: #11041"},
      {"web port -1", Req().S("web_client_api").S("").I(-1).B(1).S("1m"), "error: #11041"},
      {"web time-out 0s", Req().S("web_client_api").S("").I(8091).B(1).S("0s"), "error: #11047"},
      {"web time-out xx", Req().S("web_client_api").S("").I(8091).B(1).S("xx"),
       "error: time: invalid duration"},
      {"cache missing", Req().S("read_cache_size"),
       "error: invalid value read_cache_size properties"},
  };
  ExpectReplies(HandlePropsSet, cases);
  EXPECT_EQ(Cfg().Snapshot(), before);
  // Refused changes must not be announced to listeners either.
  EXPECT_TRUE(Events().empty());
}

TEST_F(PropertyCommands, EventsCarryTheValueAsSent) {
  // The size 5 is accepted but stored as 100, while the event below still carries 5.
  EXPECT_EQ(Set(Req().S("read_cache_size").I(5)).Kind(), "done");
  EXPECT_EQ(Cfg().ReadCacheSize(), 100);
  EXPECT_EQ(Set(Req().S("web_client_api").S("").I(8092).B(0).S("30s")).Kind(), "done");
  // An unknown property is answered as done and still publishes an event, whose property map is
  // empty.
  EXPECT_EQ(Set(Req().S("unknown").I(1)).Kind(), "done");
  std::vector<Published> ev = Events();
  // Fatal, because the checks below index all three events, in the order the changes were sent.
  ASSERT_EQ(ev.size(), 3u);
  for (const Published& e : ev) {
    EXPECT_EQ(e.kind, event::UpdateProps);
    EXPECT_EQ(e.packet.Command, "updateProps");
  }
  const cross_def::Map& cache = MapOf(ev[0].packet.Param, "PropsInst");
  ASSERT_TRUE(cache.contains("read_cache_size"));
  EXPECT_EQ(cache.at("read_cache_size"), cross_def::Value(int64_t{5}));
  // The web settings sit one map deeper than the cache size, under their own property name.
  const cross_def::Map& web = MapOf(MapOf(ev[1].packet.Param, "PropsInst"), "web_client_api");
  EXPECT_EQ(TextOf(web, "timeout"), "30s");
  EXPECT_EQ(web.at("port"), cross_def::Value(int64_t{8092}));
  EXPECT_TRUE(MapOf(ev[2].packet.Param, "PropsInst").empty());
}

}  // namespace
}  // namespace server::tcp::testing
