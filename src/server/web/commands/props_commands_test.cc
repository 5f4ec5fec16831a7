// The property change command against the configuration file of the test:
// every value is checked before any is applied, the file gets what loading
// and this command set (not what the binary protocol changed in memory), and
// a TCP listener that cannot move goes back to where it was.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "foundation/config/config.h"
#include "foundation/config/property.h"
#include "foundation/cust_error/errors.h"
#include "server/web/commands/commands.h"
#include "server/web/commands/commands_fixture_for_test.h"

namespace server::web::testing {
namespace {

// Sends property changes through UpdateProps and compares the places where a change can show: the
// reply, the values in memory read by GetPropsList, and the bytes of the configuration file.
// Refusals must leave memory and file as they were, while accepted changes must reach both. Where
// the file matters beyond its bytes, it is loaded again with ReadOptions, as a fresh start would
// do. The listener test replaces the reopening of the TCP listener with a recording function, so
// it opens no socket itself.
int64_t CodeOf(const cust_error::ErrorEntry& e) { return e.code; }

class PropsCommands : public CommandsFixture {
 protected:
  // The listener test installs a function that refers to its own local variables. Clearing it here
  // keeps later tests from calling into variables that no longer exist.
  void TearDown() override { config::SetListenerReopen(nullptr); }

  std::string File() const {
    // Binary mode gives the bytes unchanged, which the before and after comparisons need. If the
    // file can't be opened the result is an empty string, not an error.
    std::ifstream in(config::Cfg()->ConfigPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  OutPacketT Update(Json inst) { return Run(UpdateProps, {{"PropsInst", std::move(inst)}}); }
  // Passes null as the parameter because GetPropsList doesn't read it.
  OJson Props() { return Run(GetPropsList, nullptr).Param["PropsList"]; }
};

TEST_F(PropsCommands, RefusalsChangeNothing) {
  struct Case {
    const char* what;
    Json p;  // the whole "p"
    int64_t code;
  };
  // Wraps settings the way a client sends them; the first two cases skip it because they test the
  // wrapping itself.
  auto inst = [](Json settings) { return Json{{"PropsInst", std::move(settings)}}; };
  // The port 2^32 + 7777 would turn into the valid port 7777 if it were cut to 32 bits, so this
  // case shows that the full value is checked. Types and values are refused at different stages:
  // "cpu" as text fails while the changes are read, looping type 4 only when they are checked for
  // applying.
  const Case cases[] = {
      {"p not an object", Json::array(), CodeOf(cust_error::BadPacket)},
      {"no PropsInst", Json::object(), CodeOf(cust_error::IncorrectPropInst)},
      {"port 70000", inst({{"port", 70000}}), CodeOf(cust_error::IncorrectPropIpPort)},
      {"port 65536", inst({{"port", 65536}}), CodeOf(cust_error::IncorrectPropIpPort)},
      {"port 2^32 + 7777", inst({{"port", (int64_t{1} << 32) + 7777}}),
       CodeOf(cust_error::IncorrectPropIpPort)},
      {"port as text", inst({{"port", "7777"}}), CodeOf(cust_error::IncorrectPropIpPort)},
      {"port 1e300", inst({{"port", 1e300}}), CodeOf(cust_error::IncorrectPropIpPort)},
      {"address as number", inst({{"address", 1}}), CodeOf(cust_error::IncorrectPropIpAddres)},
      {"address no ip", inst({{"address", "host"}}), CodeOf(cust_error::IncorrectPropIpAddres)},
      {"cpu as text", inst({{"cpu", "2"}}), CodeOf(cust_error::IncorrectPropCPU)},
      {"db_path as number", inst({{"db_path", 1}}), CodeOf(cust_error::IncorrectPropDbPath)},
      {"read_cache_size as text", inst({{"read_cache_size", "5"}}),
       CodeOf(cust_error::IncorrectPropReadCacheSize)},
      {"auto repair as number", inst({{"base_auto_repair", 1}}),
       CodeOf(cust_error::IncorrectAutoRepair)},
      {"looping type as text", inst({{"looping", {{"type", "1"}, {"lt", "1d"}}}}),
       CodeOf(cust_error::IncorrectPropLoopingType)},
      {"looping type 4", inst({{"looping", {{"type", 4}, {"lt", "1d"}}}}),
       CodeOf(cust_error::IncorrectPropLoopingType)},
      {"looping type 260", inst({{"looping", {{"type", 260}, {"lt", "1d"}}}}),
       CodeOf(cust_error::IncorrectPropLoopingType)},
      {"looping lt as number", inst({{"looping", {{"type", 1}, {"lt", 1}}}}),
       CodeOf(cust_error::IncorrectPropLoopingDuration)},
      {"looping lt no duration", inst({{"looping", {{"type", 1}, {"lt", "soon"}}}}),
       CodeOf(cust_error::IncorrectPropLoopingDuration)},
      {"web port 70000", inst({{"web_client_api", {{"port", 70000}}}}),
       CodeOf(cust_error::IncorrectPropIpPort)},
      {"web port -1", inst({{"web_client_api", {{"port", -1}}}}),
       CodeOf(cust_error::IncorrectPropIpPort)},
      {"web address no ip", inst({{"web_client_api", {{"address", "x"}}}}),
       CodeOf(cust_error::IncorrectPropIpAddres)},
      {"web timeout 0s", inst({{"web_client_api", {{"timeout", "0s"}}}}),
       CodeOf(cust_error::IncorrectPropInst)},
      {"web timeout no duration", inst({{"web_client_api", {{"timeout", "soon"}}}}), -1},
      // Checked before anything applies: the path stays as it was.
      {"a good path beside a bad port", inst({{"db_path", "/elsewhere"}, {"port", -1}}),
       CodeOf(cust_error::IncorrectPropIpPort)},
  };
  // Taken once before the loop: since no case may change anything, all of them are compared with
  // the same starting state, and a leak from one case also fails those after it.
  const std::string file = File();
  const OJson props = Props();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool failed = false;
    OutPacketT r = Run(UpdateProps, c.p, &failed);
    EXPECT_EQ(r.Code, c.code) << r.Description;
    EXPECT_TRUE(failed) << "a refusal publishes no event";
    EXPECT_EQ(Props(), props);
    EXPECT_EQ(File(), file);
  }
}

TEST_F(PropsCommands, AppliesAndWrites) {
  // Besides plain values this sends one below its minimum (read_cache_size 5), a port with a
  // fraction and a key of no setting, none of which makes the command fail.
  OutPacketT r = Update({{"read_cache_size", 5},
                         {"db_path", "/srv/bases/"},
                         {"base_auto_repair", true},
                         {"looping", {{"type", 1}, {"lt", "30d"}}},
                         {"web_client_api", {{"timeout", "2d"}, {"enable", true}, {"port", 8080.9}}},
                         {"unknown", 1}});
  ASSERT_EQ(r.Code, 0) << r.Description;
  // The reply keeps the 5 that was sent, while Props() below shows the 100 in force.
  EXPECT_EQ(r.Param["PropsInst"]["read_cache_size"], 5) << "the reply shows what was sent";
  const OJson p = Props();
  EXPECT_EQ(p["read_cache_size"], 100) << "clamped";
  EXPECT_EQ(p["db_path"], "/srv/bases/");
  EXPECT_EQ(p["base_auto_repair"], true);
  EXPECT_EQ(p["looping"], (OJson{{"type", 1}, {"lt", "30d"}}));
  EXPECT_EQ(p["web_client_api"]["timeout"], "2d");
  EXPECT_EQ(p["web_client_api"]["port"], 8080);
  EXPECT_EQ(p["web_client_api"]["enable"], true);
  // Two days in nanoseconds: 2 * 24 * 3600 = 172800 seconds, times 1000000000. Starting with
  // int64_t keeps the product from overflowing a 32-bit int.
  EXPECT_EQ(config::Cfg()->DTimeout(), int64_t{2} * 24 * 3600 * 1000000000);

  // The next start reads the same values.
  auto back = config::ReadOptions(config::Cfg()->ConfigPath());
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ((*back)->Snapshot().DbPath, "/srv/bases/");
  EXPECT_EQ((*back)->Snapshot().WebClientApi.Timeout, "2d");
  EXPECT_EQ((*back)->ReadCacheSize(), 100);

  // Nothing to change still writes the file.
  std::remove(config::Cfg()->ConfigPath().c_str());
  // The file was just deleted, so whatever File() finds afterwards was written by this empty
  // update. The search text includes the space after the colon and so depends on how the file is
  // formatted.
  ASSERT_EQ(Update(Json::object()).Code, 0);
  EXPECT_NE(File().find("\"db_path\": \"/srv/bases/\""), std::string::npos);
}

// A change the binary protocol made lasts in memory only; a later web save
// does not write it.
TEST_F(PropsCommands, MemoryChangesStayOutOfTheFile) {
  config::CfgT& cfg = *config::Cfg();
  const int64_t port = cfg.Port();
  // An Error tests as true when it holds a failure, hence ASSERT_FALSE for a call that must
  // succeed.
  ASSERT_FALSE(config::SetProperty(cfg, "port", int64_t{port + 1}, config::Scope::kMemory));
  ASSERT_FALSE(config::SetProperty(cfg, "db_path", std::string("/mem"), config::Scope::kMemory));
  // Any web change would do here; its purpose is to trigger a save while memory and file differ in
  // port and db_path.
  ASSERT_EQ(Update({{"cpu", 0}}).Code, 0);
  EXPECT_EQ(Props()["db_path"], "/mem");
  auto back = config::ReadOptions(cfg.ConfigPath());
  ASSERT_TRUE(back.ok());
  // The file must still hold the port read before the change in memory, not port + 1.
  EXPECT_EQ((*back)->Port(), port);
  EXPECT_NE((*back)->DbPath(), "/mem");
}

// The TCP listener moves with its port and address; when it cannot, it goes
// back, and nothing is applied or written.
TEST_F(PropsCommands, ListenerMovesOrGoesBack) {
  config::CfgT& cfg = *config::Cfg();
  // Puts port 7000 both in memory and in the file before the recording function is installed, so
  // this step isn't among the calls.
  ASSERT_FALSE(cfg.SetPort(7000));
  ASSERT_FALSE(cfg.Save());
  const int64_t taken = 7001;
  std::vector<std::pair<std::string, int64_t>> calls;
  // Records the call before deciding, so failed attempts are in the list too. Only port 7001
  // fails.
  config::SetListenerReopen([&](const std::string& address, int64_t port) -> cust_error::Error {
    calls.emplace_back(address, port);
    if (port == taken) return cust_error::Error::Plain("listen tcp :7001: address already in use");
    return {};
  });

  const std::string file = File();
  OutPacketT r = Update({{"port", taken}, {"db_path", "/x"}});
  EXPECT_EQ(r.Code, CodeOf(cust_error::IncorrectPropIpPort));
  EXPECT_NE(r.Description.find("address already in use"), std::string::npos) << r.Description;
  // First the attempt at 7001, then the return to 7000. Without the second call the server would
  // be left with no listener after a failed move.
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, int64_t>>{{"", taken}, {"", 7000}}));
  EXPECT_EQ(cfg.Port(), 7000);
  // The path was valid and sent together with the bad port, so this shows that the change is all
  // or nothing.
  EXPECT_NE(Props()["db_path"], "/x");
  EXPECT_EQ(File(), file);

  calls.clear();
  ASSERT_EQ(Update({{"port", 7000}}).Code, 0);
  EXPECT_TRUE(calls.empty()) << "the port in force: the listener stays";

  ASSERT_EQ(Update({{"port", 7002}, {"address", "127.0.0.1"}}).Code, 0);
  // Port and address changed together give one call with both new values, not one call for each.
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, int64_t>>{{"127.0.0.1", 7002}}));
  EXPECT_EQ(cfg.Port(), 7002);
  EXPECT_EQ(cfg.Address(), "127.0.0.1");
  // The comma ends the number, so a longer one that begins with 7002 wouldn't match.
  EXPECT_NE(File().find("\"port\": 7002,"), std::string::npos);
}

}  // namespace
}  // namespace server::web::testing
