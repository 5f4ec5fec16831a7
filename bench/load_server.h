// The real server that a load program starts: on a scratch data root of its
// own (data, logs and the instance lock all below it), with the first user's
// password set and stdin and stdout on /dev/null; stopped with SIGTERM at the
// end, and on a failure too, so that no server is left behind.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

namespace load_server {

// The running server, for a failure exit that cannot reach its owner.
inline pid_t g_server_pid = -1;

// Sends the running server SIGTERM without waiting: for a failure exit.
inline void StopOnFailure() {
  if (g_server_pid > 0) kill(g_server_pid, SIGTERM);
}

class ServerProcess {
 public:
  // `program` names the scratch root ("<program>.<pid>" in the temporary
  // folder) and the program's messages.
  explicit ServerProcess(std::string program)
      : program_(std::move(program)),
        root_(std::filesystem::temp_directory_path() /
              (program_ + "." + std::to_string(getpid()))) {}

  // The data folder, for "db_path" in the configuration.
  std::string DbPath() const { return (root_ / "db").string(); }
  bool Running() const { return pid_ > 0; }

  // Makes the root afresh with `config` as its config.db.json and starts
  // `binary` there; false when it cannot fork.
  bool Start(const std::string& binary, const std::string& password, const std::string& config) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "db");
    std::ofstream(root_ / "config.db.json") << config;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      setenv("VELTO_DB_ROOT", root_.c_str(), 1);
      setenv("ZTR_ROOT", root_.c_str(), 1);
      setenv("VELTO_LOCK_DIR", root_.c_str(), 1);
      setenv("VELTO_ADMIN_PASSWORD", password.c_str(), 1);
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
      }
      execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    g_server_pid = pid_;
    return true;
  }

  // Peak resident memory of the server, in KiB.
  long PeakKiB() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
  }

  // Processor time the server has used so far (user and system), in seconds.
  double CpuSeconds() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The fields after the name, which is in parentheses and may hold blanks.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
      if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  // SIGTERM, the wait for its end (an end other than exit code 0 is said)
  // and the removal of the root.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      std::fprintf(stderr, "%s: server ended with status %d\n", program_.c_str(), status);
    std::filesystem::remove_all(root_);
    if (g_server_pid == pid_) g_server_pid = -1;
    pid_ = -1;
  }

 private:
  std::string program_;
  std::filesystem::path root_;
  pid_t pid_ = -1;
};

}  // namespace load_server
