/*
 * Starts a program with fork and execve, its standard streams joined to two pipes, and collects
 * what it prints. Both waiting methods pull output through ReadSome, the one place that reads the
 * pipe and adds to output_. pid_ stays -1 when a pipe or the fork fails; code_, once set, means
 * the child is reaped and its pid no longer ours.
 */
#include "program/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string_view>

namespace program_test {

using namespace std::chrono_literals;

ChildT::ChildT(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::string& cwd) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  // The pointer arrays point into envs, args and program, so these must stay unchanged until
  // execve. {"PATH", "/bin"} becomes PATH=/bin.
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> argv{const_cast<char*>(program.c_str())}, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (std::string& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // chdir comes first, so a relative program path is resolved from cwd. Code 126 means chdir
    // failed, 127 that execve did.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

ChildT::~ChildT() {
  if (pid_ > 0 && !code_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

void ChildT::Write(const std::string& bytes) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(in_, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void ChildT::CloseInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void ChildT::Signal(int sig) { ::kill(pid_, sig); }

bool ChildT::WaitOutput(const std::string& text) {
  const auto until = Clock::now() + kPatience;
  while (output_.find(text) == std::string::npos) {
    if (Clock::now() >= until || !ReadSome(until)) return output_.find(text) != std::string::npos;
  }
  return true;
}

std::optional<int> ChildT::WaitExit(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!code_) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (Clock::now() >= until) return std::nullopt;
    // Reading while waiting keeps a child with much output from blocking on a full pipe and never
    // exiting.
    ReadSome(std::min(until, Clock::now() + 20ms));
  }
  // Takes what the pipe still holds after the exit; 50 ms of silence also ends it, in case a
  // descendant keeps the write end open.
  while (ReadSome(Clock::now() + 50ms)) {
  }
  return code_;
}

bool ChildT::ReadSome(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  pollfd p{out_, POLLIN, 0};
  // A negative timeout would make poll wait without limit, so a deadline already past counts as 0.
  if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) return false;
  char buf[4096];
  const ssize_t n = ::read(out_, buf, sizeof buf);
  if (n <= 0) return false;
  output_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string DayLog(const std::string& root) {
  const time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char name[64];
  std::strftime(name, sizeof name, "db.%Y-%m-%d.log", &tm);
  // A file that cannot be opened gives an empty string.
  std::ifstream f(root + "/log/" + name);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace program_test
