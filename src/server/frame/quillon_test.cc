// The server program itself, started as a child process with roots of its
// own in a scratch folder, so that the tests run in parallel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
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
#include "server/registry/login_hash.h"
#include "server/registry/project.h"
#include "server/registry/users.h"
#include "tcp_client/client.h"

namespace server::frame {
namespace {

using namespace std::chrono_literals;
using tcp_client::FreePort;
using Clock = std::chrono::steady_clock;

// Long enough for a loaded machine; the tests end as soon as the child does.
constexpr auto kPatience = 20s;

class ChildT {
 public:
  // `cwd`: the child's working folder; empty: this process's.
  ChildT(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
         const std::string& cwd = "") {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> argv{const_cast<char*>(QUILLON_BIN)}, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::execve(QUILLON_BIN, argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~ChildT() {
    if (pid_ > 0 && !code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }

  bool started() const { return pid_ > 0; }

  void Write(const std::string& bytes) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t n = ::write(in_, rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  void Signal(int sig) { ::kill(pid_, sig); }

  // Reads the child's output until it holds `text` or the patience ends.
  bool WaitOutput(const std::string& text) {
    const auto until = Clock::now() + kPatience;
    while (output_.find(text) == std::string::npos) {
      if (Clock::now() >= until || !ReadSome(until)) return output_.find(text) != std::string::npos;
    }
    return true;
  }

  // The exit code (128 + signal when killed), or none when it still runs
  // after `limit`.
  std::optional<int> WaitExit(std::chrono::milliseconds limit = kPatience) {
    const auto until = Clock::now() + limit;
    while (!code_) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Clock::now() >= until) return std::nullopt;
      ReadSome(std::min(until, Clock::now() + 20ms));
    }
    while (ReadSome(Clock::now() + 50ms)) {
    }
    return code_;
  }

  const std::string& output() const { return output_; }

 private:
  // False at the end of the output or when nothing came before `until`.
  bool ReadSome(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string output_;
  std::optional<int> code_;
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
  static std::string LogOfToday(const std::string& root) {
    const time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char name[64];
    std::strftime(name, sizeof name, "db.%Y-%m-%d.log", &tm);
    std::ifstream f(root + "/log/" + name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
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

TEST(QuillonTest, ConfigThatDoesNotLoadEndsStartWithZero) {
  struct Case {
    const char* name;
    std::optional<std::string> json;  // none: no file
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "config.db.json: No such file or directory"},
      {"broken", "{\"port\":", "invalid JSON"},
      {"bad time-out", R"({"web_client_api":{"timeout":"soon"}})", "invalid duration"},
  };
  for (const Case& c : cases) {
    Roots roots;
    if (c.json) roots.WriteConfig(*c.json);
    ChildT child({}, roots.Env());
    EXPECT_EQ(child.WaitExit(), 0) << c.name << child.output();
    const std::string log = roots.Log();
    const size_t at = log.find(c.logged);
    ASSERT_NE(at, std::string::npos) << c.name << log;
    EXPECT_EQ(log.rfind("ERROR: ", at), log.rfind('\n', at) + 1) << c.name << log;
    EXPECT_EQ(log.find(kStarted), std::string::npos) << c.name;
  }
}

TEST(QuillonTest, StopSignalsEndInOrder) {
  for (const auto& [sig, name] :
       {std::pair{SIGTERM, "signal: terminated"}, std::pair{SIGINT, "signal: interrupt"}}) {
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
