// The server program itself, started as a child process with roots of its
// own in a scratch folder, so that the tests run in parallel.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base_fs/test_dir_for_test.h"
#include "foundation/util/big_endian.h"
#include "program/child.h"
#include "server/registry/login_hash.h"
#include "server/registry/project.h"
#include "server/registry/users.h"
#include "tcp_client/client.h"

namespace server::frame {
namespace {

using namespace std::chrono_literals;
using tcp_client::FreePort;

// The server program, started with roots of its own.
class ChildT : public program_test::ChildT {
 public:
  ChildT(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
         const std::string& cwd = "")
      : program_test::ChildT(QUILLON_BIN, args, env, cwd) {}
};

// The roots of one server: data, logs and the lock in a scratch folder.
class Roots {
 public:
  Roots() { std::filesystem::create_directories(Data()); }

  std::string Data() const { return dir_.path() + "/data"; }
  std::string LogRoot() const { return dir_.path() + "/logs"; }
  std::string Home() const { return dir_.path() + "/home"; }
  std::string LockFile() const { return dir_.path() + "/k.vm.lock-4F7QK-M2X9T-R8LZ3-W6NB1-H5JC0"; }

  // Without the log root the console reader stays off and logs go below HOME.
  std::map<std::string, std::string> Env(bool log_root = true) const {
    std::map<std::string, std::string> env{
        {"VELTO_DB_ROOT", Data()},
        {"VELTO_LOCK_DIR", dir_.path()},
        {"VELTO_ADMIN_PASSWORD", "not-a-real-password"},
        {"HOME", Home()},
        {"PATH", "/usr/bin:/bin"},
    };
    if (log_root) env["ZTR_ROOT"] = LogRoot();
    return env;
  }

  void WriteConfig(const std::string& json) { std::ofstream(Data() + "/config.db.json") << json; }
  // The configuration the project ships, on a free port instead of 7777, so
  // that servers of tests running side by side do not collide.
  void WriteConfig() {
    std::ifstream f(QUILLON_DEFAULT_CFG);
    std::stringstream text;
    text << f.rdbuf();
    std::string json = text.str();
    const std::string port = "\"port\": 7777";
    const size_t at = json.find(port);
    ASSERT_NE(at, std::string::npos) << json;
    json.replace(at, port.size(), "\"port\": " + std::to_string(FreePort()));
    WriteConfig(json);
  }

  // The day's log file below `root`.
  static std::string LogOfToday(const std::string& root) { return program_test::DayLog(root); }
  std::string Log() const { return LogOfToday(LogRoot()); }

 private:
  core::testing::TestDir dir_;
};

constexpr const char* kStarted = "quillon start Версия:1.3.0.466";
constexpr const char* kAlreadyRun = "#19002 main process already run";

TEST(QuillonTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* shows;
  };
  const std::vector<Case> cases = {
      {{"-h"}, 0, "Usage of quillon"},
      {{"-help"}, 0, "-cfg string"},
      {{"-nope"}, 2, "option provided but not defined: -nope"},
      {{"-cpu", "x"}, 2, "Usage of quillon"},
      {{"-size", "12qb"}, 2, "-size"},
      // Never wrapped, and 0 is no way to ask for the default port.
      {{"-tp", "99999"}, 2, "invalid value \"99999\" for option -tp: a port is 1 to 65535"},
      {{"-tp", "65536"}, 2, "invalid value \"65536\" for option -tp: a port is 1 to 65535"},
      {{"-tp", "0"}, 2, "invalid value \"0\" for option -tp: a port is 1 to 65535"},
      {{"-tp", "-1"}, 2, "invalid value \"-1\" for option -tp: a port is 1 to 65535"},
  };
  for (const Case& c : cases) {
    Roots roots;
    ChildT child(c.args, roots.Env());
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.WaitExit(), c.code) << c.args[0] << child.output();
    EXPECT_NE(child.output().find("ВЕЛТО Сервер архивирования. Версия:1.3.0.466"),
              std::string::npos);
    EXPECT_NE(child.output().find(c.shows), std::string::npos) << child.output();
  }
}

TEST(QuillonTest, SecondInstanceIsRefusedEvenForHelp) {
  Roots roots;
  roots.WriteConfig();
  ChildT first({}, roots.Env());
  ASSERT_TRUE(first.WaitOutput(kStarted)) << first.output();

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"-h"}}) {
    ChildT second(args, roots.Env());
    EXPECT_EQ(second.WaitExit(), 255) << second.output();
    EXPECT_NE(second.output().find(kAlreadyRun), std::string::npos) << second.output();
    EXPECT_EQ(second.output().find("Usage"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(roots.LockFile())) << "the refused instance removed it";
  }

  first.Signal(SIGTERM);
  EXPECT_EQ(first.WaitExit(), 0) << first.output();
  // Released with the first instance.
  ChildT third({"-h"}, roots.Env());
  EXPECT_EQ(third.WaitExit(), 0) << third.output();
}

TEST(QuillonTest, RefusedConfigPathExitsOne) {
  Roots roots;
  ChildT child({"-cfg", "/etc/x.json"}, roots.Env());
  EXPECT_EQ(child.WaitExit(), 1) << child.output();
  EXPECT_NE(roots.Log().find("ERROR: "), std::string::npos);
  EXPECT_NE(roots.Log().find("invalid config path '/etc/x.json'"), std::string::npos)
      << roots.Log();
}

// The TCP port is taken: the listener cannot open, and the program ends
// with exit code 3 after an orderly stop.
TEST(QuillonTest, PortInUseExitsThree) {
  const int port = FreePort();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  Roots roots;
  roots.WriteConfig("{\"port\": " + std::to_string(port) + ", \"address\": \"127.0.0.1\"}");
  ChildT child({}, roots.Env());
  EXPECT_EQ(child.WaitExit(), 3) << child.output();
  ::close(fd);
}

// A start without its configuration is a failed start, never a clean stop
// that a service manager or a script would take for success.
// The option's port when given, else the file's.
TEST(QuillonTest, TcpPortIsTheOptionsElseTheFiles) {
  for (const bool option : {false, true}) {
    const int file_port = FreePort();
    const int option_port = FreePort();
    ASSERT_NE(file_port, option_port);
    Roots roots;
    roots.WriteConfig("{\"port\": " + std::to_string(file_port) + ", \"address\": \"127.0.0.1\"}");
    std::vector<std::string> args;
    if (option) args = {"-tp", std::to_string(option_port)};
    ChildT child(args, roots.Env());
    const int want = option ? option_port : file_port;
    ASSERT_TRUE(child.WaitOutput("tcp server start: 127.0.0.1:" + std::to_string(want)))
        << child.output();
    tcp_client::ClientT c;
    EXPECT_FALSE(c.Connect("127.0.0.1", want)) << option;
    child.Signal(SIGTERM);
    EXPECT_EQ(child.WaitExit(), 0) << child.output();
  }
}

TEST(QuillonTest, ConfigThatDoesNotLoadEndsStartWithOne) {
  struct Case {
    const char* name;
    std::optional<std::string> json;  // none: no file
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "config.db.json: No such file or directory"},
      {"broken", "{\"port\":", "invalid JSON"},
      {"port not a number", R"({"port": "abc"})",
       R"("port": expected an integer, got string "abc")"},
      {"bad time-out", R"({"web_client_api":{"timeout":"soon"}})", "invalid duration"},
      {"port wrapped", R"({"port": 99999})", R"("port": 99999 is out of range)"},
      {"web port wrapped", R"({"web_client_api":{"enable":true,"port":65536}})",
       R"("web_client_api.port": 65536 is out of range)"},
  };
  for (const Case& c : cases) {
    Roots roots;
    if (c.json) roots.WriteConfig(*c.json);
    ChildT child({}, roots.Env());
    EXPECT_EQ(child.WaitExit(), 1) << c.name << child.output();
    const std::string log = roots.Log();
    const size_t at = log.find(c.logged);
    ASSERT_NE(at, std::string::npos) << c.name << log;
    EXPECT_EQ(log.rfind("ERROR: ", at), log.rfind('\n', at) + 1) << c.name << log;
    EXPECT_EQ(log.find(kStarted), std::string::npos) << c.name;
  }
}

// SIGHUP too: the terminal of a console run closed.
TEST(QuillonTest, StopSignalsEndInOrder) {
  for (const auto& [sig, name] :
       {std::pair{SIGTERM, "signal: terminated"}, std::pair{SIGINT, "signal: interrupt"},
        std::pair{SIGHUP, "signal: hangup"}}) {
    Roots roots;
    roots.WriteConfig();
    ChildT child({}, roots.Env());
    ASSERT_TRUE(child.WaitOutput(kStarted)) << child.output();
    child.Signal(sig);
    EXPECT_EQ(child.WaitExit(), 0) << child.output();
    // The day's log file holds the whole run, its last line included.
    const std::string log = roots.Log();
    const size_t s = log.find(name), d = log.find("disposing bases"), n = log.find("normal exit");
    ASSERT_NE(s, std::string::npos) << log;
    ASSERT_NE(d, std::string::npos) << log;
    ASSERT_NE(n, std::string::npos) << log;
    EXPECT_LT(s, d);
    EXPECT_LT(d, n);
    EXPECT_EQ(log.substr(log.size() - 12), "normal exit\n");
  }
}

// The stop signals are blocked before any thread starts: one sent while
// start-up still runs waits for the signal thread and ends in order, instead
// of killing the process half-started.
TEST(QuillonTest, StopSignalDuringStartUpEndsInOrder) {
  Roots roots;
  roots.WriteConfig();
  ChildT child({}, roots.Env());
  ASSERT_TRUE(child.WaitOutput("ВЕЛТО Сервер архивирования.")) << child.output();
  child.Signal(SIGTERM);
  EXPECT_EQ(child.WaitExit(), 0) << child.output();
  const std::string log = roots.Log();
  EXPECT_NE(log.find("signal: terminated"), std::string::npos) << log;
  ASSERT_GE(log.size(), 12u) << log;
  EXPECT_EQ(log.substr(log.size() - 12), "normal exit\n");
}

// A users collection that cannot be read (here sealed under another key)
// ends start-up with code 1 and the fixed text, before anything is served.
TEST(QuillonTest, UsersThatDoNotLoadEndStartWithOne) {
  Roots roots;
  roots.WriteConfig();
  {
    ProjectT prj;
    ASSERT_FALSE(
        prj.OpenWithKey(roots.Data() + "/cfg/main.cfg", "0123456789abcdef0123456789abcdef"));
    UserT op;
    op.Login = "op";
    op.HashLogin = HashLogin(op.Login);
    ASSERT_FALSE(prj.DB()->NewInsert().To(kUsersCollection).Insert(op));
  }
  ChildT child({}, roots.Env());
  EXPECT_EQ(child.WaitExit(), 1) << child.output();
  const std::string log = roots.Log();
  EXPECT_NE(log.find("ERROR: "), std::string::npos) << log;
  EXPECT_NE(log.find("#0001 invalid base configuration"), std::string::npos) << log;
  EXPECT_EQ(log.find("normal exit"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(roots.Data() + "/" + kAdminPasswordFile));
}

// A client logs in to the real program, makes a base and a series, writes a
// batch and reads it back; the stop then closes the base it left open.
TEST(QuillonTest, ClientsWorkOverTcpAndTheStopClosesTheirBases) {
  using tcp_client::Expect;
  using tcp_client::PayloadT;
  using tcp_client::ReplyT;
  Roots roots;
  const int port = FreePort();
  ASSERT_NE(port, 0);
  roots.WriteConfig("{\"port\": " + std::to_string(port) +
                    ", \"address\": \"127.0.0.1\", \"tryConnect\": 2, \"db_path\": \"" +
                    roots.Data() + "/db\"}");
  ChildT child({}, roots.Env());
  ASSERT_TRUE(child.WaitOutput(kStarted)) << child.output();

  tcp_client::ClientT c;
  cust_error::Error err;
  for (int i = 0; i < 200 && (err = c.Connect("127.0.0.1", port)); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(err) << err.Text();
  auto bad = c.GetKeys("admin");
  ASSERT_TRUE(bad.ok());
  auto refused = c.ValidPass(tcp_client::Proof("wrong", bad->salt, bad->key));
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->error, "#13002 incorrect login or password");
  auto uid = c.Login("admin", "not-a-real-password");
  ASSERT_TRUE(uid.ok()) << uid.error().Text();

  auto call = [&](uint8_t code, const PayloadT& p, Expect e) {
    auto r = c.Call(code, p.bytes, e);
    EXPECT_TRUE(r.ok()) << int(code);
    return r.ok() ? *r : ReplyT{ReplyT::kError, {}, r.error().Text()};
  };
  EXPECT_EQ(
      call(1, PayloadT().S("b1").S("").S("").S("fs").S("1GB").B(0).S("").B(0).B(0).S("").S(""),
           Expect::kDone)
          .kind,
      ReplyT::kDone);
  EXPECT_EQ(call(2, PayloadT().I(7).S("b1"), Expect::kDone).kind, ReplyT::kDone);
  EXPECT_EQ(
      call(8, PayloadT().S("b1").I(100).S("s100").I(10).B(0).S("").B(0).S(""), Expect::kDone).kind,
      ReplyT::kDone);
  PayloadT batch;
  batch.I(7);
  const uint8_t slot[8] = {}, quality[4] = {0, 0, 0, 192};
  for (int64_t t = 1; t <= 1000; ++t) batch.I(100).B(0).I(t).Raw(slot).Raw(quality);
  EXPECT_EQ(call(32, batch, Expect::kDone).kind, ReplyT::kDone);
  // First records of the whole span, no thinning: every row comes back.
  const uint8_t no_thinning[2] = {0, 0};
  ReplyT range = call(25, PayloadT().I(7).I(100).B(1).I(5000).I(0).I(INT64_MAX).Raw(no_thinning),
                      Expect::kData);
  ASSERT_EQ(range.kind, ReplyT::kData) << range.error;
  // Two pointer texts, the "more" flag, then the count.
  size_t pos = 0;
  for (int i = 0; i < 2; ++i) pos += 4 + util::GetU32(range.payload.data() + pos);
  ASSERT_GE(range.payload.size(), pos + 9);
  EXPECT_EQ(range.payload[pos], 0);
  EXPECT_EQ(util::GetI64(range.payload.data() + pos + 1), 1000);
  ReplyT unknown = call(47, PayloadT(), Expect::kDone);
  EXPECT_EQ(unknown.error, "unknown packet");

  ASSERT_TRUE(std::filesystem::exists(roots.Data() + "/db/b1.lock"));
  child.Signal(SIGTERM);
  EXPECT_EQ(child.WaitExit(), 0) << child.output();
  EXPECT_FALSE(std::filesystem::exists(roots.Data() + "/db/b1.lock"));
  EXPECT_NE(roots.Log().find("normal exit"), std::string::npos);
}

TEST(QuillonTest, QuitOnTheConsoleWithALogRoot) {
  Roots roots;
  roots.WriteConfig();
  ChildT child({}, roots.Env());
  child.Write("\nhello\nQuit\n");
  EXPECT_EQ(child.WaitExit(), 0) << child.output();
  EXPECT_NE(roots.Log().find("signal: terminated"), std::string::npos) << roots.Log();
  EXPECT_NE(roots.Log().find("normal exit"), std::string::npos);
}

TEST(QuillonTest, ConsoleIsIgnoredWithoutALogRootAndAfterATooLongLine) {
  struct Case {
    const char* name;
    bool log_root;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"no log root", false, "q\n"},
      {"line of 70,000", true, std::string(70'000, 'q') + "\nq\n"},
  };
  for (const Case& c : cases) {
    Roots roots;
    roots.WriteConfig();
    ChildT child({}, roots.Env(c.log_root));
    ASSERT_TRUE(child.WaitOutput(kStarted)) << c.name << child.output();
    child.Write(c.input);
    EXPECT_EQ(child.WaitExit(300ms), std::nullopt) << c.name << " stopped on the console";
    child.Signal(SIGTERM);
    EXPECT_EQ(child.WaitExit(), 0) << c.name << child.output();
    // Without the log root the log goes below HOME.
    const std::string log = c.log_root ? roots.Log() : Roots::LogOfToday(roots.Home() + "/.zt");
    EXPECT_NE(log.find("normal exit"), std::string::npos) << c.name << log;
  }
}

TEST(QuillonTest, WorkingFolderIsTheDataRootWithoutOne) {
  Roots roots;
  roots.WriteConfig();
  std::map<std::string, std::string> env = roots.Env();
  env.erase("VELTO_DB_ROOT");
  ChildT child({}, env, roots.Data());
  ASSERT_TRUE(child.WaitOutput("first user \"admin\" created")) << child.output();
  // It went into the store below the working folder.
  EXPECT_TRUE(std::filesystem::is_directory(roots.Data() + "/cfg/udl"));
  child.Signal(SIGTERM);
  EXPECT_EQ(child.WaitExit(), 0) << child.output();
}

}  // namespace
}  // namespace server::frame
