/*
 * Runs one systemctl command and collects its standard output and outcome in a RunT. The program
 * is checked first, then spawned with a pipe as its standard output, read to the end and finally
 * reaped. Output gathered before a failure stays in the result beside the error.
 */
#include "ferntower/systemctl.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ferntower/settings.h"

extern char** environ;

namespace ferntower {

RunT RunSystemctl(const std::string& program, const std::vector<std::string>& args) {
  RunT r;
  std::vector<std::string> argv_s{program, "--no-ask-password"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::string line = "systemctl";
  for (size_t i = 1; i < argv_s.size(); ++i) line += " " + argv_s[i];

  if (std::string bad = Trusted(program, Kind::kProgram, "systemctl"); !bad.empty()) {
    r.error = bad;
    return r;
  }
  // These pointers reach into the strings of argv_s, which must not change until the spawn is
  // done.
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    r.error = line + ": pipe: " + std::strerror(errno);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // posix_spawn returns the error number itself, so errno is not used here.
  if (rc != 0) {
    ::close(out[0]);
    r.error = line + ": " + std::strerror(rc);
    return r;
  }
  char buf[4096];
  ssize_t n;
  // End of file arrives only once every write end is closed, hence the close of out[1] above.
  // Reading comes before waitpid because a child facing a full pipe would block and never exit.
  while ((n = ::read(out[0], buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      r.error = line + ": wait: " + std::strerror(errno);
      return r;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    r.error = line + ": exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    r.error = line + ": killed by signal " + std::to_string(WTERMSIG(status));
  }
  return r;
}

}  // namespace ferntower
