// The real program as a child process, with roots of its own in a scratch
// folder and a free loopback port, for the tests that talk to it over TCP.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base_fs/test_dir_for_test.h"
#include "tcp_client/client.h"

namespace tcp_client {

// Long enough for a loaded machine; the tests end as soon as the child does.
inline constexpr auto kPatience = std::chrono::seconds(20);
inline constexpr const char* kPassword = "not-a-real-password";

// How a start of the program differs from the plain one.
struct LaunchT {
  std::string cwd;  // working folder; empty: the test's own
  // Run as this user and group with this many processes at most (the
  // caller must be root to switch user); 0: unchanged.
  uid_t uid = 0;
  rlim_t nproc = 0;
};

// One running program; killed if a test leaves it running.
class ProgramT {
 public:
  using Clock = std::chrono::steady_clock;

  // `settings`: more members of the configuration record, e.g. "\"tryConnect\": 2".
  explicit ProgramT(const std::string& settings, const LaunchT& launch = {}) : port_(FreePort()) {
    std::filesystem::create_directories(Data());
    std::ofstream(Data() + "/config.db.json")
        << "{\"port\": " << port_ << ", \"address\": \"127.0.0.1\", \"db_path\": \"" << Data()
        << "/db\"" << (settings.empty() ? "" : ", " + settings) << "}";
    Start(launch);
  }
  ~ProgramT() {
    Kill();
    EndReader();
  }
  ProgramT(const ProgramT&) = delete;
  ProgramT& operator=(const ProgramT&) = delete;

  std::string Dir() const { return dir_.path(); }
  std::string Data() const { return dir_.path() + "/data"; }
  std::string BaseLock(const std::string& base) const { return Data() + "/db/" + base + ".lock"; }
  pid_t Pid() const { return pid_; }
  int Port() const { return port_; }
  void Signal(int sig) { ::kill(pid_, sig); }

  // Starts the program again on the same roots and port once it has ended.
  void Restart(const LaunchT& launch = {}) {
    if (!code_) Kill();
    EndReader();
    code_.reset();
    Start(launch);
  }

  // A connection once the listener is up.
  // Replies are waited for as long as the program's start: a sanitizer build
  // on a busy machine takes seconds to assemble a large reply.
  ClientT Dial(const std::string& from = "") {
    ClientT c;
    cust_error::Error err = c.Connect("127.0.0.1", port_, from, kPatience);
    for (const auto until = Clock::now() + kPatience; err && Clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      err = c.Connect("127.0.0.1", port_, from, kPatience);
    }
    EXPECT_FALSE(err) << err.Text() << "\n" << Output();
    return c;
  }

  ClientT LoggedIn(std::string* uid = nullptr) {
    ClientT c = Dial();
    auto u = c.Login("admin", kPassword);
    EXPECT_TRUE(u.ok()) << u.error().Text();
    if (uid != nullptr && u.ok()) *uid = *u;
    return c;
  }

  // The exit code (128 + the signal of a killed program), or none while it
  // still runs after `patience`.
  std::optional<int> WaitExit(std::chrono::milliseconds patience = kPatience) {
    for (const auto until = Clock::now() + patience; !code_ && Clock::now() < until;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return code_;
  }

  // Resident memory of the program in bytes, 0 when unknown.
  int64_t Rss() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return 0;
  }

  // Threads of the program, 0 when unknown.
  int64_t Threads() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Threads:", 0) == 0) return std::stoll(line.substr(8));
    }
    return 0;
  }

  // Everything the program has written to its standard output and error.
  std::string Output() {
    std::lock_guard lock(out_mu_);
    return output_;
  }

 private:
  void Start(const LaunchT& launch) {
    if (launch.uid != 0) {
      // The other user must own its roots.
      (void)::chown(dir_.path().c_str(), launch.uid, launch.uid);
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
        (void)::lchown(e.path().c_str(), launch.uid, launch.uid);
      }
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const std::vector<std::string> env = {"VELTO_DB_ROOT=" + Data(),
                                          "VELTO_LOCK_DIR=" + dir_.path(),
                                          std::string("VELTO_ADMIN_PASSWORD=") + kPassword,
                                          "HOME=" + dir_.path(),
                                          "ZTR_ROOT=" + dir_.path() + "/logs",
                                          "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(QUILLON_BIN), nullptr};
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(null_in, 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      if (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0) ::_exit(126);
      if (launch.uid != 0 && (::setgid(launch.uid) != 0 || ::setuid(launch.uid) != 0)) {
        ::_exit(126);
      }
      if (launch.nproc != 0) {
        const rlimit lim{launch.nproc, launch.nproc};
        if (::setrlimit(RLIMIT_NPROC, &lim) != 0) ::_exit(126);
      }
      ::execve(QUILLON_BIN, argv, envp.data());
      ::_exit(127);
    }
    ::close(null_in);
    ::close(out[1]);
    // The child's output must never fill its pipe and block it.
    reader_ = std::thread([this, fd = out[0]] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(out_mu_);
        output_.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
    });
  }

  // The reader ends at the end of the pipe, once the child is gone.
  void EndReader() {
    if (reader_.joinable()) reader_.join();
  }

  void Kill() {
    if (pid_ > 0 && !code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      code_ = 128 + SIGKILL;
    }
  }

  core::testing::TestDir dir_;
  const int port_;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex out_mu_;
  std::string output_;  // guarded by out_mu_
  std::optional<int> code_;
};

}  // namespace tcp_client
