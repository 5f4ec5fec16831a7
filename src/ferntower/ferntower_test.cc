/*
 * Tests a command-line tool that installs and controls a systemd service. Unit quoting, unit text
 * and path cleaning are checked by calling the helpers directly; the commands run through Main on
 * a scratch folder. There the fixture replaces systemctl, the clock and sleeping with lambdas:
 * calls_ and sleeps_ record what the tool did, failing_ and states_ script the answers. Tests can
 * so compare the exact order of calls without touching a real service or waiting, but tables that
 * run several cases must reset this state between them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ferntower/settings.h"
#include "ferntower/tool.h"
#include "ferntower/unit.h"

namespace ferntower {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

// systemd expands % specifiers in both kinds of word, so % is doubled, but it substitutes $
// variables in command lines, so $ is doubled just when `exec` is true: "/$HOME" becomes "/$$HOME"
// there and stays as it is elsewhere. Quotes and backslashes are escaped because the word is put
// in double quotes.
TEST(UnitTest, WordsReadBackExactly) {
  struct Case {
    std::string word;
    bool exec;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/opt/velto/quillon", true, R"("/opt/velto/quillon")"},
      {"/opt/my velto", true, R"("/opt/my velto")"},
      {R"(/a"b)", true, R"("/a\"b")"},
      {R"(/a\b)", false, R"("/a\\b")"},
      {"/50%", false, R"("/50%%")"},
      {"/$HOME", true, R"("/$$HOME")"},
      {"/$HOME", false, R"("/$HOME")"},
      {"/архив", true, R"("/архив")"},
  };
  for (const Case& c : cases) EXPECT_EQ(UnitWord(c.word, c.exec), c.want) << c.word;
}

TEST(UnitTest, Text) {
  // The space in the install path shows that the program path is quoted as one word; unquoted,
  // systemd would split it and run "/opt/velto". The text is compared whole, so a change of order
  // or spacing in the unit fails here too.
  EXPECT_EQ(UnitText("/opt/velto zt", "/var/lib/velto"),
            "[Unit]\n"
            "Description=Velto сервер архивирования\n"
            "RequiresMountsFor=\"/var/lib/velto\"\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/velto zt/quillon\" \"is\" \"auto-started\"\n"
            "Environment=\"VELTO_DB_ROOT=/var/lib/velto\" \"ZTR_ROOT=/var/lib/velto\"\n"
            "StandardInput=null\n"
            "Restart=no\n"
            "TimeoutStopSec=300\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

// The path ends up in a line of the unit, where a newline would begin another directive, so
// control characters are refused. In the second case the empty part and "." fall away, "bin" is
// cancelled by "..", and the closing slash goes: "/opt/velto". Backslashes count as separators.
TEST(SettingsTest, InstallPathIsAbsoluteCleanAndOneLine) {
  struct Case {
    std::string value;
    std::string want;  // empty: refused
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/opt/velto", "/opt/velto", ""},
      {"/opt//velto/./bin/../", "/opt/velto", ""},
      {R"(\opt\velto)", "/opt/velto", ""},
      {"/opt/архив", "/opt/архив", ""},
      {"/", "/", ""},
      {"opt/velto", "", "not an absolute path"},
      {"", "", "not an absolute path"},
      {"/opt/a\nb", "", R"("/opt/a\x0ab": holds a control character)"},
      {"/opt/a\tb", "", "holds a control character"},
      {"/opt/\xff", "", "not UTF-8"},
      {"/opt/\xc0\xaf", "", "not UTF-8"},  // an overlong "/"
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(CleanAbsolute(c.value, "InstallPath", &err), c.want) << c.value;
    // An accepted value must leave the error text empty, while a refused one returns an empty path
    // and is matched on part of its message.
    if (c.error.empty()) {
      EXPECT_EQ(err, "") << c.value;
    } else {
      EXPECT_NE(err.find(c.error), std::string::npos) << c.value << ": " << err;
    }
  }
}

// A scratch installation and a scripted systemctl that records its calls;
// the clock moves only when the tool sleeps.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ferntower_test_XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, which is why the pattern is a
    // std::string of its own and not a literal.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(Install());
    fs::create_directories(Units());
    // Set explicitly because the umask decides the mode of new folders, and install refuses
    // folders that group or others can write.
    for (const std::string& d : {Install(), Units()}) fs::permissions(d, fs::perms(0755));
    WriteFile(Install() + "/quillon", "#!/bin/sh\n", 0755);
    WriteFile(Install() + "/config.db.json", "{\"port\": 7777}", 0644);
    // The data folder is named here but not created, so install has to make it.
    WriteFile(Settings(), "InstallPath=" + Install() + "\nDataRoot=" + Data() + "\n", 0644);
    tool_.unit_dir = Units();
    tool_.systemctl = [this](const std::vector<std::string>& args) {
      calls_.push_back(args);
      RunT r;
      // The stop command is sent as "--no-block stop unit", which puts the verb second; failing_
      // is matched on the verb alone.
      const std::string& verb = args[0] == "--no-block" ? args[1] : args[0];
      if (failing_.count(verb) != 0) r.error = "systemctl " + verb + ": exit status 1";
      if (verb == "show" && r.error.empty()) {
        // Once the script runs out, the service stays in "deactivating", so a test that lists too
        // few states ends in the tool's timeout instead of a false success.
        if (states_.empty()) {
          r.out = "deactivating\n";
        } else if (states_.front() == "!") {  // the status cannot be read
          r.error = "systemctl show: exit status 1";
          states_.pop_front();
        } else {
          r.out = states_.front() + "\n";
          states_.pop_front();
        }
      }
      return r;
    };
    // The time is an arbitrary start plus clock_, which moves only in the sleep below; a timeout
    // of seconds therefore passes at once.
    tool_.now = [this] { return std::chrono::steady_clock::time_point() + clock_; };
    tool_.sleep = [this](std::chrono::milliseconds d) {
      sleeps_.push_back(d.count());
      clock_ += d;
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The chmod after writing makes the mode exact whatever the umask is, and also resets it on a
  // file that was already there.
  static void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  std::string Install() const { return dir_ + "/opt"; }
  std::string Data() const { return dir_ + "/data"; }
  std::string Units() const { return dir_ + "/units"; }
  std::string Settings() const { return dir_ + "/settings.conf"; }
  std::string Unit() const { return Units() + "/" + kUnitFile; }

  struct Outcome {
    int code;
    std::string err;
  };
  // Runs one command in process. The lookup passed in place of the environment answers
  // kSettingsEnv with the scratch settings file and other names with an empty string, so the
  // variables of the machine do not affect the result. The first argument is the program's own
  // name.
  Outcome Run(const std::vector<std::string>& args) {
    std::ostringstream err;
    const int code = Main(
        args,
        [this](const char* name) {
          return std::string(name) == kSettingsEnv ? Settings() : std::string();
        },
        &tool_, err);
    return {code, err.str()};
  }

  std::string dir_;
  ToolT tool_;
  Calls calls_;
  // Verbs that the scripted systemctl answers with exit status 1.
  std::set<std::string> failing_;
  // Answers to "show", used up one per call from the front; "!" stands for a status that cannot be
  // read.
  std::deque<std::string> states_;
  std::chrono::milliseconds clock_{0};
  std::vector<int64_t> sleeps_;
};

TEST_F(ToolTest, InstallWritesTheUnitAndEnablesIt) {
  // The command is accepted in capitals and the extra argument is not an error.
  const Outcome o = Run({"Ferntower", "INSTALL", "ignored"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // Comparing with UnitText is enough here, since its exact output is pinned by the Text test.
  EXPECT_EQ(ReadFile(Unit()), UnitText(Install(), Data()));
  // The reload comes first so that systemd has read the new unit before it is asked to enable it.
  EXPECT_EQ(calls_, (Calls{{"daemon-reload"}, {"enable", kUnitFile}}));
  EXPECT_EQ(ReadFile(Data() + "/config.db.json"), "{\"port\": 7777}");
  // No temporary file is left beside the unit.
  EXPECT_EQ(std::distance(fs::directory_iterator(Units()), fs::directory_iterator()), 1);
}

TEST_F(ToolTest, InstallKeepsAConfigurationThatIsThere) {
  fs::create_directories(Data());
  WriteFile(Data() + "/config.db.json", "{\"port\": 9000}", 0644);
  ASSERT_EQ(Run({"Ferntower", "install"}).code, 0);
  // The file already in the data root, with port 9000, wins over the 7777 of the install folder.
  EXPECT_EQ(ReadFile(Data() + "/config.db.json"), "{\"port\": 9000}");
}

// The source of the service's registration is undone when systemd does not
// take the unit.
TEST_F(ToolTest, InstallRollsBackWhenSystemdRefuses) {
  struct Case {
    const char* verb;
    Calls calls;
  };
  // When the reload itself fails, removing the file is the whole rollback. When enabling fails,
  // systemd has already loaded the unit, so a second reload follows the removal to make it forget
  // the unit.
  const std::vector<Case> cases = {
      {"daemon-reload", {{"daemon-reload"}}},
      {"enable", {{"daemon-reload"}, {"enable", kUnitFile}, {"daemon-reload"}}},
  };
  for (const Case& c : cases) {
    calls_.clear();
    failing_ = {c.verb};
    const Outcome o = Run({"Ferntower", "install"});
    EXPECT_EQ(o.code, 1) << c.verb;
    EXPECT_NE(o.err.find(std::string("failed to install Velto Archives Service: systemctl ") +
                         c.verb + ": exit status 1\n"),
              std::string::npos)
        << o.err;
    EXPECT_FALSE(fs::exists(Unit())) << c.verb;
    EXPECT_EQ(calls_, c.calls) << c.verb;
  }
}

// What the unit would run as root must be beyond anyone else's reach.
TEST_F(ToolTest, InstallRefusesWhatOthersCanChange) {
  struct Case {
    const char* name;
    // Calls Install() and the other paths when it runs, not when the table is built, so it acts on
    // the folder made by the latest SetUp.
    std::function<void()> spoil;
    const char* shows;
  };
  const std::vector<Case> cases = {
      {"group-writable program", [&] { ::chmod((Install() + "/quillon").c_str(), 0775); },
       "writable by group or others"},
      {"program not executable", [&] { ::chmod((Install() + "/quillon").c_str(), 0644); },
       "not executable"},
      {"no program", [&] { fs::remove(Install() + "/quillon"); }, "No such file or directory"},
      {"others may write the install folder", [&] { ::chmod(Install().c_str(), 0757); },
       "install folder"},
      {"writable unit folder", [&] { ::chmod(Units().c_str(), 0777); }, "unit folder"},
      {"no data root", [&] { WriteFile(Settings(), "InstallPath=" + Install() + "\n", 0644); },
       "no DataRoot"},
      {"data root not absolute",
       [&] { WriteFile(Settings(), "InstallPath=" + Install() + "\nDataRoot=data\n", 0644); },
       "DataRoot \"data\": not an absolute path"},
  };
  for (const Case& c : cases) {
    // The damage done by one case would make the next fail for the wrong reason, so the scratch
    // installation is built anew, under a new name.
    TearDown();
    SetUp();
    calls_.clear();
    c.spoil();
    const Outcome o = Run({"Ferntower", "install"});
    EXPECT_EQ(o.code, 1) << c.name;
    EXPECT_NE(o.err.find(c.shows), std::string::npos) << c.name << ": " << o.err;
    EXPECT_FALSE(fs::exists(Unit())) << c.name;
    // The refusal comes before systemctl is called, so there is nothing to undo.
    EXPECT_TRUE(calls_.empty()) << c.name;
  }
}

TEST_F(ToolTest, StopWaitsForTheServiceToEnd) {
  // The content does not matter: stop needs the unit file to exist.
  WriteFile(Unit(), "x", 0644);
  states_ = {"active", "deactivating", "deactivating", "inactive"};
  const Outcome o = Run({"Ferntower", "Stop"});
  ASSERT_EQ(o.code, 0) << o.err;
  const std::vector<std::string> show = {"show", "--property=ActiveState", "--value", kUnitFile};
  // The first show finds "active" and lets the stop go out. The next three read "deactivating",
  // "deactivating" and "inactive", with a 300 ms sleep after each of the first two: four states,
  // four shows, two sleeps. --no-block makes systemctl return at once, so the waiting and its time
  // limit are the tool's own.
  EXPECT_EQ(calls_, (Calls{show, {"--no-block", "stop", kUnitFile}, show, show, show}));
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{300, 300}));
}

TEST_F(ToolTest, ControlFailures) {
  struct Case {
    const char* name;
    bool unit;
    std::vector<std::string> states;
    std::set<std::string> failing;
    std::string command;
    std::string shows;
  };
  // The cases also fix the order of checks. A missing unit is reported before anything else, so
  // pause without it fails on access and not as an invalid control. A failed service counts as not
  // started. In "status lost" the first show succeeds and the one after the stop does not, which
  // gives a different message from a refused stop.
  const std::vector<Case> cases = {
      {"stop of a stopped service",
       true,
       {"inactive"},
       {},
       "stop",
       "failed to stop Velto Archives Service: could not send control=1: the service has not "
       "been started\n"},
      {"stop of a failed service", true, {"failed"}, {}, "stop", "could not send control=1: "},
      {"stop refused",
       true,
       {"active"},
       {"stop"},
       "stop",
       "could not send control=1: systemctl stop: exit status 1"},
      {"status lost",
       true,
       {"active", "!"},
       {},
       "stop",
       "failed to stop Velto Archives Service: could not retrieve service status: systemctl show: "
       "exit status 1\n"},
      {"stop never ends",
       true,
       {"active"},
       {},
       "stop",
       "failed to stop Velto Archives Service: timeout waiting for service to go to state=1\n"},
      {"pause",
       true,
       {},
       {},
       "pause",
       "failed to pause Velto Archives Service: could not send control=2: the requested control "
       "is not valid for this service\n"},
      {"continue", true, {}, {}, "continue", "could not send control=3: "},
      {"start refused",
       true,
       {},
       {"start"},
       "start",
       "failed to start Velto Archives Service: could not start service: systemctl start: exit "
       "status 1\n"},
      {"start without the unit",
       false,
       {},
       {},
       "start",
       "failed to start Velto Archives Service: could not access service: "},
      {"pause without the unit", false, {}, {}, "pause", "could not access service: "},
      {"stop without the unit", false, {}, {}, "stop", "could not access service: "},
  };
  for (const Case& c : cases) {
    // The cases share one scratch folder, so the unit is written or removed for each; removing a
    // file that is not there is no error.
    if (c.unit) WriteFile(Unit(), "x", 0644);
    if (!c.unit) fs::remove(Unit());
    states_.assign(c.states.begin(), c.states.end());
    failing_ = c.failing;
    clock_ = {};
    sleeps_.clear();
    const Outcome o = Run({"Ferntower", c.command});
    EXPECT_EQ(o.code, 1) << c.name;
    EXPECT_NE(o.err.find(c.shows), std::string::npos) << c.name << ": " << o.err;
    if (std::string(c.name) == "stop never ends") {
      // Polled every 300 ms for 10 s.
      EXPECT_EQ(sleeps_.size(), 34u);
    }
  }
}

TEST_F(ToolTest, Usage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"/opt/velto/Ferntower"}, "no command specified"},
      {{"/opt/velto/Ferntower", "Restart"}, "invalid command restart"},
  };
  for (const Case& c : cases) {
    const Outcome o = Run(c.args);
    // Wrong usage exits with 2, a command that fails with 1.
    EXPECT_EQ(o.code, 2);
    // The program name is printed as it was called, path included, but the command in lower case:
    // "Restart" is reported as "restart".
    EXPECT_EQ(o.err, c.message +
                         "\n\nusage: /opt/velto/Ferntower <command>\n"
                         "       where <command> is one of\n"
                         "       install, remove, start, stop, pause or continue.\n");
  }
  EXPECT_TRUE(calls_.empty());
}

// The settings are read before the command is looked at, so every command,
// remove and a bare call included, needs them.
TEST_F(ToolTest, SettingsComeFirst) {
  // Gives remove something to delete, so the last check shows that it stopped before doing so.
  WriteFile(Unit(), "x", 0644);
  ::chmod(Settings().c_str(), 0646);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"Ferntower"}, std::vector<std::string>{"Ferntower", "remove"}}) {
    const Outcome o = Run(args);
    // A bare call would exit with 2 if the command were looked at first; 1 shows that the settings
    // failed before that.
    EXPECT_EQ(o.code, 1);
    // A fatal line: "YYYY/MM/DD HH:MM:SS text".
    ASSERT_GE(o.err.size(), 20u);
    // Index 4 is the slash after the year and index 13 the colon after the hour; the stamp and its
    // space fill the first 20 characters.
    EXPECT_EQ(o.err[4], '/');
    EXPECT_EQ(o.err[13], ':');
    EXPECT_NE(o.err.find("settings file " + Settings() + ": writable by group or others\n"),
              std::string::npos)
        << o.err;
  }
  // Writing the file again also sets its mode back to 0644; otherwise the permission error would
  // hide the one about the repeated key.
  WriteFile(Settings(), "InstallPath=/a\nInstallPath=/b\n", 0644);
  EXPECT_NE(Run({"Ferntower", "start"}).err.find("InstallPath is given twice"), std::string::npos);
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(fs::exists(Unit()));
}

TEST_F(ToolTest, RemoveDisablesDeletesAndReloads) {
  ASSERT_EQ(Run({"Ferntower", "install"}).code, 0);
  // Drops the calls made by install, so that the comparison sees those of remove alone.
  calls_.clear();
  ASSERT_EQ(Run({"Ferntower", "remove"}).code, 0);
  EXPECT_EQ(calls_, (Calls{{"disable", kUnitFile}, {"daemon-reload"}}));
  EXPECT_FALSE(fs::exists(Unit()));
  // Install uses neither this verb nor its result, so the unit can be put back while disabling is
  // set to fail.
  failing_ = {"disable"};
  ASSERT_EQ(Run({"Ferntower", "install"}).code, 0);
  const Outcome o = Run({"Ferntower", "remove"});
  EXPECT_EQ(o.code, 1);
  // Disabling comes before deletion, and its failure stops the command, so the unit is still there
  // for another attempt.
  EXPECT_TRUE(fs::exists(Unit())) << "kept when systemd cannot disable it";
}

}  // namespace
}  // namespace ferntower
