/*
 * Checks the option functions in memory, by calling them directly on fixed inputs. The tables pair
 * an input with the full expected result, and one loop per table runs the rows and names the
 * failing input in its message. The refused ports have a test of their own, because there the
 * exact error text matters and not just the kind.
 */
#include "server/frame/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server::frame {
namespace {

// Only copied into cfg or the usage text, never opened, so the file need not exist.
constexpr const char* kDefaultCfg = "/data/config.db.json";

TEST(OptionsTest, Parse) {
  // The defaults are what a run without options yields. Rows are filled by position, so one that
  // sets passed must spell out every field before it.
  struct Case {
    std::vector<std::string> args;
    ParsedOptionsT::Kind kind;
    std::string cfg = kDefaultCfg;
    int64_t cpu = 1;
    std::string size = "500gb";
    int64_t debug = 0;
    int64_t tp = 7777;
    std::vector<std::string> passed = {};
  };
  using P = ParsedOptionsT;
  // The 20-digit port does not fit 64 bits, so it fails as a number before the port range is
  // looked at.
  const std::vector<Case> cases = {
      {{}, P::kRun},
      {{"-cfg", "/x.json"}, P::kRun, "/x.json", 1, "500gb", 0, 7777, {"cfg"}},
      {{"-cfg=/x=y.json"}, P::kRun, "/x=y.json", 1, "500gb", 0, 7777, {"cfg"}},
      {{"--tp", "1"}, P::kRun, kDefaultCfg, 1, "500gb", 0, 1, {"tp"}},
      {{"-tp=65535"}, P::kRun, kDefaultCfg, 1, "500gb", 0, 65535, {"tp"}},
      {{"-debug", "-5", "-cpu", "+4"},
       P::kRun,
       kDefaultCfg,
       4,
       "500gb",
       -5,
       7777,
       {"cpu", "debug"}},
      {{"-size", "2tb", "-cpu", "1", "-cpu", "3"},
       P::kRun,
       kDefaultCfg,
       3,
       "2tb",
       0,
       7777,
       {"cpu", "size"}},
      // The words a service manager appends end the options.
      {{"-cpu", "2", "is", "auto-started", "-tp", "1"},
       P::kRun,
       kDefaultCfg,
       2,
       "500gb",
       0,
       7777,
       {"cpu"}},
      {{"is", "-cpu", "2"}, P::kRun},
      {{"--", "-cpu", "2"}, P::kRun},
      {{"-", "-cpu", "2"}, P::kRun},
      {{"-h"}, P::kHelp},
      {{"-help"}, P::kHelp},
      {{"--help", "-bogus"}, P::kHelp},
      {{"-cpu", "2", "-h"}, P::kHelp},
      {{"-bogus"}, P::kError},
      {{"-cfg"}, P::kError},  // no value
      {{"-cpu", "two"}, P::kError},
      {{"-cpu", "1.5"}, P::kError},
      {{"-cpu="}, P::kError},
      {{"-cpu", "+-1"}, P::kError},
      {{"-tp", "99999999999999999999"}, P::kError},
      {{"-size", "12qb"}, P::kError},
      {{"-size="}, P::kError},
      {{"---cpu", "1"}, P::kError},
      {{"-=1"}, P::kError},
      {{"-cpu", "2", "-x"}, P::kError},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    const ParsedOptionsT r = ParseOptions(c.args, kDefaultCfg);
    // A wrong kind ends the whole test, since the checks below rely on it; r.error then shows the
    // parser's reason.
    ASSERT_EQ(r.kind, c.kind) << label << r.error;
    if (c.kind == P::kError) {
      EXPECT_FALSE(r.error.empty()) << label;
      continue;
    }
    // Help rows stop here because options read before "-h" stay stored: "-cpu 2 -h" leaves cpu at
    // 2, not at the row's default.
    if (c.kind != P::kRun) continue;
    const OptionsT& o = r.options;
    EXPECT_EQ(o.cfg, c.cfg) << label;
    EXPECT_EQ(o.cpu, c.cpu) << label;
    EXPECT_EQ(o.size, c.size) << label;
    EXPECT_EQ(o.debug, c.debug) << label;
    EXPECT_EQ(o.tp, c.tp) << label;
    for (const char* name : {"cfg", "cpu", "size", "debug", "tp"}) {
      // Each row asks for all five names, so an option wrongly marked as passed fails as well as a
      // missing one.
      const bool want = std::find(c.passed.begin(), c.passed.end(), name) != c.passed.end();
      EXPECT_EQ(o.isFlagPassed(name), want) << label << name;
    }
  }
}

// A port the listen would wrap (99999 is 34463), or 0, which would mean the
// default port and not the file's, is an option error that names the value.
TEST(OptionsTest, TcpPortOutsideOneTo65535IsRefused) {
  // 4294975073 is 2^32 + 7777: cut to 32 bits it would look like a valid port. 65536 is the first
  // number above the range.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-tp", "0"}, {"-tp", "-1"}, {"-tp=65536"}, {"--tp", "99999"}, {"-tp", "4294975073"}}) {
    // With two words the value is the second; "-tp=65536" is one word, and its value follows the
    // '='.
    const std::string value = args.size() == 2 ? args[1] : args[0].substr(args[0].find('=') + 1);
    const ParsedOptionsT r = ParseOptions(args, kDefaultCfg);
    ASSERT_EQ(r.kind, ParsedOptionsT::kError) << value;
    EXPECT_EQ(r.error, "invalid value \"" + value + "\" for option -tp: a port is 1 to 65535");
  }
}

TEST(OptionsTest, UsageNamesEveryOptionWithItsDefault) {
  const std::string u = Usage("quillon", kDefaultCfg);
  for (const char* part :
       {"-cfg", "configuration file", kDefaultCfg, "-cpu", "CPU count", "-size", "max base size",
        "500gb", "-debug", "extend log to debug", "-tp", "tcp port", "7777"}) {
    // Each part is searched for on its own, so order and layout are free to change.
    EXPECT_NE(u.find(part), std::string::npos) << part;
  }
}

TEST(OptionsTest, DebugSwitches) {
  struct Case {
    int64_t option;
    DebugSwitchesT want;
  };
  const std::vector<Case> cases = {
      {-5, {false, 0, false}}, {0, {false, 0, false}}, {2, {true, 2, false}},
      {9, {true, 9, false}},   {10, {true, 9, true}},  {11, {true, 10, true}},
      {12, {true, 11, true}},  {25, {true, 23, true}},
  };
  for (const Case& c : cases) {
    const DebugSwitchesT got = DebugSwitches(c.option);
    // The fields are streamed one by one because DebugSwitchesT has no output operator to make a
    // failure readable.
    EXPECT_EQ(got, c.want) << c.option << ": " << got.mode << " " << got.level << " " << got.write;
  }
}

}  // namespace
}  // namespace server::frame
