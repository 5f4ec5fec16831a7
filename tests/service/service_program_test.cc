// The server as a service and Ferntower, both the real programs, under a
// service manager of our own (systemd is not there in tests): the manager
// gives the server its notify socket and sends it the same signals; the
// tool's systemctl is a fake that hands every call to that manager.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/base_fs/test_dir_for_test.h"
#include "program/child.h"
#include "service/manager.h"
#include "tcp_client/client.h"

namespace service_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using program_test::ChildT;
using program_test::DayLog;
using Calls = std::vector<std::vector<std::string>>;

constexpr const char* kUnit = "velto-archives-service.service";

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Copies a program into a folder of the test's own, so that its mode does
// not depend on the build's umask.
void CopyProgram(const std::string& from, const std::string& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms(0755));
}

void MakeFolder(const std::string& path) {
  fs::create_directories(path);
  fs::permissions(path, fs::perms(0755));
}

// An installation in a scratch folder: the install folder with the server and
// its shipped configuration (on a free port), the settings file, a unit
// folder, the fake systemctl, and the manager. Without `server` the install
// folder has no program (the server is large to copy).
class Installation {
 public:
  explicit Installation(bool server = true) : port_(tcp_client::FreePort()) {
    MakeFolder(Install());
    MakeFolder(Units());
    if (server) CopyProgram(QUILLON_BIN, Install() + "/quillon");
    CopyProgram(FAKE_SYSTEMCTL_BIN, dir_.path() + "/fake-systemctl");
    std::ofstream(Install() + "/config.db.json")
        << "{\"port\": " << port_ << ", \"address\": \"127.0.0.1\"}";
    WriteSettings("InstallPath=" + Install() + "\nDataRoot=" + Data() + "\n");
    manager_ = std::make_unique<ManagerT>(
        dir_.path(), Units() + "/" + kUnit,
        std::map<std::string, std::string>{{"VELTO_LOCK_DIR", dir_.path()},
                                           {"VELTO_ADMIN_PASSWORD", "not-a-real-password"},
                                           {"PATH", "/usr/bin:/bin"}});
  }

  std::string Install() const { return dir_.path() + "/opt velto"; }
  std::string Data() const { return dir_.path() + "/data"; }
  std::string Units() const { return dir_.path() + "/units"; }
  std::string Settings() const { return dir_.path() + "/settings.conf"; }
  int port() const { return port_; }
  ManagerT& manager() { return *manager_; }

  void WriteSettings(const std::string& text, mode_t mode = 0644) {
    std::ofstream(Settings()) << text;
    ::chmod(Settings().c_str(), mode);
  }

  struct RunT {
    int code;
    std::string output;
  };
  RunT Ferntower(const std::vector<std::string>& args) {
    ChildT tool(FERNTOWER_BIN, args,
                {{"VELTO_ZT_SETTINGS", Settings()},
                 {"FERNTOWER_TEST_SYSTEMCTL", dir_.path() + "/fake-systemctl"},
                 {"FERNTOWER_TEST_UNIT_DIR", Units()},
                 {"FAKE_SYSTEMCTL_SOCKET", manager_->SystemctlSocket()},
                 {"PATH", "/usr/bin:/bin"}});
    const std::optional<int> code = tool.WaitExit();
    return {code.value_or(-1), tool.output()};
  }

 private:
  core::testing::TestDir dir_;
  const int port_;
  std::unique_ptr<ManagerT> manager_;
};

bool Answers(int port) {
  tcp_client::ClientT c;
  return !c.Connect("127.0.0.1", port);
}

// The whole life of the service through the tool, as an administrator runs it.
TEST(ServiceProgramTest, FerntowerDrivesTheServiceThroughItsLife) {
  Installation inst;
  ManagerT& m = inst.manager();
  const std::string failed = "failed to ";

  Installation::RunT r = inst.Ferntower({"install"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output, "");
  EXPECT_TRUE(fs::exists(inst.Data() + "/config.db.json")) << "the default configuration";
  EXPECT_EQ(m.Calls(), (Calls{{"--no-ask-password", "daemon-reload"},
                              {"--no-ask-password", "enable", kUnit}}));
  const std::string unit = ReadFile(inst.Units() + "/" + kUnit);
  EXPECT_NE(unit.find("ExecStart=\"" + inst.Install() + "/quillon\" \"is\" \"auto-started\"\n"),
            std::string::npos)
      << unit;

  r = inst.Ferntower({"install"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.output.find(" failed to install Velto Archives Service: service Velto Archives "
                          "Service already exists\n"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(ReadFile(inst.Units() + "/" + kUnit), unit);
  EXPECT_EQ(m.Calls().size(), 2u);

  // Returns at once: the manager starts the service from the unit and the
  // tool does not wait for it to be ready.
  r = inst.Ferntower({"StArT"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(m.Calls().back(),
            (std::vector<std::string>{"--no-ask-password", "--no-block", "start", kUnit}));
  ASSERT_TRUE(m.WaitMessage("READY=1")) << m.Output();
  // Ready only once the listener is open.
  EXPECT_TRUE(Answers(inst.port()));

  for (const auto& [command, code] : {std::pair{"pause", 2}, std::pair{"CONTINUE", 3}}) {
    std::string lower = command;
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    r = inst.Ferntower({command});
    EXPECT_EQ(r.code, 1) << command;
    EXPECT_NE(
        r.output.find("failed to " + lower + " Velto Archives Service: could not send control=" +
                      std::to_string(code) + ": "),
        std::string::npos)
        << r.output;
  }
  // The user-defined controls change nothing.
  m.Signal(SIGHUP);
  m.Signal(SIGUSR1);
  EXPECT_EQ(m.WaitExit(300ms), std::nullopt) << m.Output();
  EXPECT_TRUE(Answers(inst.port()));

  r = inst.Ferntower({"stop"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(m.WaitExit(), 0) << m.Output();
  const std::vector<std::string> notes = m.Messages();
  const auto at = [&](const std::string& prefix) {
    for (size_t i = 0; i < notes.size(); ++i) {
      if (notes[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  };
  EXPECT_GE(at("STOPPING=1"), 0);
  EXPECT_GT(at("STOPPING=1"), at("READY=1"));
  EXPECT_EQ(notes.back().rfind("EXTEND_TIMEOUT_USEC=", 0), 0u) << "while the bases close";
  const std::string log = DayLog(inst.Data());
  const size_t hup = log.find("unexpected control request #{129 0 0 {4 5 0 0 0 0 0} 0}");
  const size_t usr1 = log.find("unexpected control request #{138 ");
  const size_t stop = log.find("stop service"),
               stopped = log.find("Velto Archives Service service stopped");
  const size_t normal = log.find("normal exit");
  EXPECT_NE(log.find("starting Velto Archives Service service"), std::string::npos) << log;
  ASSERT_NE(hup, std::string::npos) << log;
  ASSERT_NE(usr1, std::string::npos) << log;
  ASSERT_NE(stop, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  ASSERT_NE(normal, std::string::npos) << log;
  EXPECT_LT(stop, stopped);
  EXPECT_LT(stopped, normal);
  EXPECT_EQ(log.find("signal:"), std::string::npos) << "the stop went through the service frame";

  r = inst.Ferntower({"stop"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.output.find("failed to stop Velto Archives Service: could not send control=1: "),
            std::string::npos)
      << r.output;

  const size_t before = m.Calls().size();
  r = inst.Ferntower({"remove"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_FALSE(fs::exists(inst.Units() + "/" + kUnit));
  const Calls calls = m.Calls();
  EXPECT_EQ(
      Calls(calls.begin() + static_cast<long>(before), calls.end()),
      (Calls{{"--no-ask-password", "disable", kUnit}, {"--no-ask-password", "daemon-reload"}}));
  r = inst.Ferntower({"remove"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.output.find("failed to remove Velto Archives Service: service Velto Archives Service "
                          "is not installed"),
            std::string::npos)
      << r.output;
}

// Every command needs a settings file that nobody else can change, and an
// install path that is absolute and one line.
TEST(ServiceProgramTest, UnusableSettingsFailEveryCommand) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    mode_t mode;
    const char* shows;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, 0644, "No such file or directory"},
      {"group-writable", "InstallPath=/opt/velto\n", 0664, "writable by group or others"},
      {"no install path", "DataRoot=/var/lib/velto\n", 0644, "no InstallPath= line"},
      {"relative", "InstallPath=opt/velto\n", 0644, "not an absolute path"},
      // A line break inside the value (a lone carriage return).
      {"line break", "InstallPath=/opt/vel\rto\n", 0644, "holds a control character"},
  };
  for (const Case& c : cases) {
    Installation inst(/*server=*/false);
    if (c.text) {
      inst.WriteSettings(*c.text, c.mode);
    } else {
      fs::remove(inst.Settings());
    }
    for (const char* command : {"install", "remove", "start", "stop", "pause", "continue"}) {
      Installation::RunT r = inst.Ferntower({command});
      EXPECT_EQ(r.code, 1) << c.name << " " << command;
      EXPECT_NE(r.output.find(c.shows), std::string::npos) << c.name << " " << r.output;
    }
    EXPECT_TRUE(inst.manager().Calls().empty()) << c.name;
    EXPECT_FALSE(fs::exists(inst.Units() + "/" + kUnit)) << c.name;
  }
}

// The server under the manager, without the tool.
TEST(ServiceProgramTest, NeverReadyWhenThePortIsTaken) {
  Installation inst;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(inst.port()));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(inst.Ferntower({"install"}).code, 0);
  ASSERT_EQ(inst.Ferntower({"start"}).code, 0);
  EXPECT_EQ(inst.manager().WaitExit(), 3) << inst.manager().Output();
  for (const std::string& note : inst.manager().Messages()) EXPECT_NE(note, "READY=1");
  EXPECT_EQ(inst.manager().ActiveState(), "failed");
  ::close(fd);
}

TEST(ServiceProgramTest, NotifySocketThatCannotBeUsed) {
  struct Case {
    const char* name;
    std::string socket;
    int code;  // after SIGTERM when it runs on
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"relative name", "run/notify", 1, "failed to determine if we are running in service: "},
      {"too long", "/" + std::string(200, 'n'), 1, "too long for a socket address"},
      // Well formed but nobody listens: a console run from here on.
      {"nobody listens", "/nonexistent/notify", 0,
       "Velto Archives Service service failed: notify READY: "},
  };
  for (const Case& c : cases) {
    Installation inst;
    fs::create_directories(inst.Data());
    fs::copy_file(inst.Install() + "/config.db.json", inst.Data() + "/config.db.json");
    ChildT server(inst.Install() + "/quillon", {},
                  {{"NOTIFY_SOCKET", c.socket},
                   {"VELTO_DB_ROOT", inst.Data()},
                   {"ZTR_ROOT", inst.Data()},
                   {"VELTO_LOCK_DIR", inst.Data()},
                   {"VELTO_ADMIN_PASSWORD", "not-a-real-password"},
                   {"PATH", "/usr/bin:/bin"}});
    if (c.code == 0) {
      ASSERT_TRUE(server.WaitOutput(c.logged)) << c.name << server.output();
      EXPECT_TRUE(Answers(inst.port())) << c.name;
      server.Signal(SIGTERM);
    }
    EXPECT_EQ(server.WaitExit(), c.code) << c.name << server.output();
    const std::string log = DayLog(inst.Data());
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << log;
    if (c.code == 0) {
      EXPECT_NE(log.find("signal: terminated"), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace service_test
