// A program started as a child process for a test: its arguments and
// environment set, its standard output and error collected, killed if the
// test leaves it running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace program_test {

// Long enough for a loaded machine; the tests end as soon as the child does.
inline constexpr std::chrono::seconds kPatience{20};

class ChildT {
 public:
  // `cwd`: the child's working folder; empty: this process's.
  ChildT(const std::string& program, const std::vector<std::string>& args,
         const std::map<std::string, std::string>& env, const std::string& cwd = "");
  ~ChildT();
  ChildT(const ChildT&) = delete;
  ChildT& operator=(const ChildT&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void Write(const std::string& bytes);
  // The end of the child's standard input.
  void CloseInput();
  void Signal(int sig);

  // Reads the child's output until it holds `text` or the patience ends.
  bool WaitOutput(const std::string& text);

  // The exit code (128 + signal when killed), or none when it still runs
  // after `limit`.
  std::optional<int> WaitExit(std::chrono::milliseconds limit = kPatience);

  const std::string& output() const { return output_; }

 private:
  using Clock = std::chrono::steady_clock;
  // False at the end of the output or when nothing came before `until`.
  bool ReadSome(Clock::time_point until);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string output_;
  std::optional<int> code_;
};

// The server's log file of today below the log root `root`.
std::string DayLog(const std::string& root);

}  // namespace program_test
