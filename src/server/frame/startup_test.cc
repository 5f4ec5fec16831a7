// Start-up in order with the parts plugged in, each run in a forked child so
// that the process-wide state (lock, roots, catalogue) is fresh every time.
#include "server/frame/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cobaltine/cobaltine.h"
#include "core/base_fs/test_dir_for_test.h"
#include "core/bases/bases.h"
#include "foundation/config/config.h"
#include "foundation/event/event_system.h"
#include "server/registry/project.h"

namespace server::frame {
namespace {

// One line per step, written by the child to a pipe.
void Note(int fd, const std::string& step) {
  const std::string line = step + "\n";
  (void)!::write(fd, line.data(), line.size());
}

// Reads until end of file, which comes when the last copy of the pipe's write end is closed, then
// cuts at newlines. "tasks\nexit 1\n" gives "tasks" and "exit 1"; text after the last newline
// would be dropped.
std::vector<std::string> Lines(int fd) {
  std::string all;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(all.substr(start, nl - start));
  }
  return out;
}

// A data root whose catalogue holds the base "b1", and a configuration.
void MakeDataRoot(const std::string& data) {
  std::filesystem::create_directories(data);
  // The name RunMain falls back on below its main path, since the child passes no options.
  std::ofstream(data + "/config.db.json") << R"({"port":7777})";
  ProjectT prj;
  // The same cfg/main.cfg below the data root that RunMain opens, which is how the child comes to
  // find "b1".
  ASSERT_FALSE(prj.OpenWithKey(data + "/cfg/main.cfg", std::string(kDefaultUdlKey)));
  auto cfg = config::DecodeOptions("{}");
  ASSERT_TRUE(cfg.ok());
  (*cfg)->SetDbPath(data + "/bases/");
  // Declared before the catalogue that points to it, so it is destroyed after it.
  event::EventSystemT bus;
  core::BasesOptions o;
  o.bus = &bus;
  o.main_path = data + "/";
  core::BasesT bases(prj.DB(), cfg->get(), o);
  core::BaseSettingsT s;
  s.Name = "b1";
  s.DbSize = "64MB";
  ASSERT_FALSE(bases.Add(s));
}

// Each value but kNone makes one part return an error.
enum class Fault { kNone, kTasks, kSchedules, kTcp };

// Runs RunMain in a child with parts that note each step; gives the exit
// code and the notes.
std::pair<int, std::vector<std::string>> RunWithParts(Fault fault) {
  core::testing::TestDir dir;
  const std::string data = dir.path() + "/data";
  // Written before the fork, so the objects that made the files are gone when the child opens
  // them.
  MakeDataRoot(data);
  int notes[2];
  EXPECT_EQ(::pipe(notes), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(notes[0]);
    const int out = notes[1];
    // Standard input and output go to /dev/null: the banner stays out of the test's output, and a
    // read of descriptor 0 finds end of file at once.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::setenv("VELTO_DB_ROOT", data.c_str(), 1);
    ::setenv("ZTR_ROOT", (dir.path() + "/logs").c_str(), 1);
    ::setenv("VELTO_LOCK_DIR", dir.path().c_str(), 1);
    ::setenv("VELTO_ADMIN_PASSWORD", "not-a-real-password", 1);
    PartsT p;
    p.load_tasks = [=]() -> cust_error::Error {
      Note(out, "tasks");
      return fault == Fault::kTasks ? cust_error::Error::Plain("tasks broken")
                                    : cust_error::Error();
    };
    p.load_schedules = [=]() -> cust_error::Error {
      Note(out, "schedules");
      return fault == Fault::kSchedules ? cust_error::Error::Plain("schedules broken")
                                        : cust_error::Error();
    };
    p.start_job_runner = [=] {
      // core::Bases is null until RunMain has made it, so this note shows whether the job runner
      // was started after the catalogue was loaded.
      const bool loaded = core::Bases != nullptr && core::Bases->Get("b1").ok();
      Note(out, loaded ? "jobs, catalogue loaded" : "jobs, catalogue missing");
    };
    p.stop_job_runner = [=] { Note(out, "stop jobs"); };
    p.start_tcp = [=](const ServingT&) -> cust_error::Error {
      Note(out, "tcp");
      // Returns before the state is pushed, so only the failure that ServerRunT reports can end
      // the child's wait.
      if (fault == Fault::kTcp) return cust_error::Error::Plain("listen: address in use");
      ServiceState()->TryPushState(1);  // as a service frame ends the wait
      return {};
    };
    p.stop_tcp = [=] { Note(out, "stop tcp"); };
    char arg0[] = "quillon";
    char* argv[] = {arg0, nullptr};
    const int code = RunMain(1, argv, p);
    Note(out, "exit " + std::to_string(code));
    // Ends the child without running static destructors or returning into the test runner it was
    // forked from. An exit status has eight bits, so a code of -1 would arrive as 255.
    std::_Exit(code & 0xff);
  }
  ::close(notes[1]);
  // Drained before waitpid: a child blocked on a full pipe would never exit, and the parent would
  // wait for ever.
  std::vector<std::string> lines = Lines(notes[0]);
  ::close(notes[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives 128 plus its number, as shells do: signal 9 gives 137, which
  // matches none of the expected codes.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), lines};
}

TEST(StartupTest, PartsRunInOrder) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    Fault fault;
    int code;
    V notes;
  };
  // A load error returns from RunMain before a ServerRunT exists, so no stop step is noted. A
  // listener error comes later and goes through the whole stop, ending with kExitTcpListen.
  const std::vector<Case> cases = {
      {"clean run",
       Fault::kNone,
       0,
       {"tasks", "schedules", "jobs, catalogue loaded", "tcp", "stop tcp", "stop jobs", "exit 0"}},
      {"tasks do not load", Fault::kTasks, 1, {"tasks", "exit 1"}},
      {"schedules do not load", Fault::kSchedules, 1, {"tasks", "schedules", "exit 1"}},
      {"listener cannot open",
       Fault::kTcp,
       3,
       {"tasks", "schedules", "jobs, catalogue loaded", "tcp", "stop tcp", "stop jobs", "exit 3"}},
  };
  for (const Case& c : cases) {
    auto [code, notes] = RunWithParts(c.fault);
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(notes, c.notes) << c.name;
  }
}

}  // namespace
}  // namespace server::frame
