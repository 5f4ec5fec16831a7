/*
 * Builds each log line, stamps it with the local time and the caller's position, and sends it to
 * standard output and to the day's file. The templates in the header format the message and call
 * Output, which takes clock and standard output from the installed LogEnv, or from a real one when
 * none is set. Folder and initialised flag share one mutex; the debug switches are separate
 * atomics read again for each line. Init has to run before lines can reach a file.
 */
#include "foundation/logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

namespace logger {
namespace {

class RealEnv : public LogEnv {
 public:
  LocalTime Now() override {
    const time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    // struct tm counts years from 1900 and months from 0, so March 2026 arrives as 126 and 2.
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  }
  void WriteStdout(std::string_view bytes) override { WriteAll(STDOUT_FILENO, bytes); }

  // write may accept only part of the bytes, so the loop drops what was taken and goes on with the
  // rest; an interrupted call is simply repeated.
  static void WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // not reported to the caller of the print
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
};

constinit std::atomic<LogEnv*> g_env{nullptr};

constinit std::atomic<bool> g_debug_mode{false};
constinit std::atomic<bool> g_debug_write{false};
constinit std::atomic<int64_t> g_debug_level{0};

// The log folder; never destroyed, so threads that outlive main still log.
constinit std::mutex g_folder_mu;
bool g_initialised = false;  // guarded by g_folder_mu
std::string& FolderStorage() {
  static std::string* folder = new std::string;
  return *folder;
}

LogEnv& Env() {
  static LogEnv* const real = new RealEnv;  // immortal, like the loggers
  // Pairs with the release store in SetEnvForTest, so a thread that sees the new pointer also sees
  // the object set up behind it.
  LogEnv* env = g_env.load(std::memory_order_acquire);
  return env != nullptr ? *env : *real;
}

// False before Init.
bool Folder(std::string& out) {
  // The folder is copied out under the lock, so Output builds its path without holding this mutex
  // together with a logger's own.
  std::lock_guard lock(g_folder_mu);
  if (!g_initialised) return false;
  out = FolderStorage();
  return true;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out += to;
  }
  // `from` must not be empty: then any hit moves pos past 0, and pos == 0 means nothing was found.
  if (pos == 0) return;
  out.append(s, pos);
  s = std::move(out);
}

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The pointer is not owned; the object must outlive its installation.
void SetEnvForTest(LogEnv* env) { g_env.store(env, std::memory_order_release); }

void ResetForTest() {
  std::lock_guard lock(g_folder_mu);
  g_initialised = false;
  FolderStorage().clear();
}

constinit LineLogger InfoLogger("INFO: ", false);
constinit LineLogger WarningLogger("WARNING: ", false);
constinit LineLogger ErrorLogger("ERROR: ", false);
constinit LineLogger DebugLogger("DEBUG: ", true);

bool LineLogger::Enabled() const { return !debug_ || DebugMode(); }

void LineLogger::Output(const SourceLoc& loc, std::string_view message) {
  LogEnv& env = Env();
  const LocalTime t = env.Now();
  const std::string pos = fmt::format("{}:{}:", BaseName(loc.file_name()), loc.line());

  std::string line;
  // 21 covers the 20-character time stamp and the blank after the position.
  line.reserve(prefix_.size() + 21 + pos.size() + message.size() + 2);
  line += prefix_;
  fmt::format_to(std::back_inserter(line), "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", t.year,
                 t.month, t.day, t.hour, t.minute, t.second);
  line += pos;
  line.push_back(' ');
  line += message;
  if (line.back() != '\n') line.push_back('\n');
  if (!DebugMode()) ReplaceAll(line, pos, "-");

  std::string folder;
  const bool to_file_folder = Folder(folder);

  std::lock_guard lock(mu_);
  int fd = -1;
  if (to_file_folder) {
    // Named by the same clock reading as the line, so a line stamped 23:59:59
    // never lands in the next day's file.
    const std::string path =
        fmt::format("{}db.{:04d}-{:02d}-{:02d}.log", folder, t.year, t.month, t.day);
    // O_APPEND puts each write at the current end of the file, which matters because the loggers
    // hold separate locks and descriptors.
    fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0777);
    if (fd < 0)
      env.WriteStdout(fmt::format("open {}: {}\n", path, std::generic_category().message(errno)));
  }
  env.WriteStdout(line);
  if (fd >= 0) {
    if (!debug_ || DebugWrite()) RealEnv::WriteAll(fd, line);
    close(fd);
  }
}

void LineLogger::Exit(int code) {
  // _Exit does not flush stdio buffers, so this must come first.
  std::fflush(nullptr);
  // No static destructors: other threads may still be running.
  std::_Exit(code);
}

void Init(std::string_view folder) {
  std::string f(folder);
  for (char& c : f) {
    if (c == '\\') c = '/';
  }
  // An empty folder stays empty, which makes the file path relative to the working directory
  // instead of the root.
  if (!f.empty() && f.back() != '/') f.push_back('/');
  std::lock_guard lock(g_folder_mu);
  FolderStorage() = std::move(f);
  g_initialised = true;
}

void SetDebugMode(bool on) { g_debug_mode.store(on, std::memory_order_relaxed); }
bool DebugMode() { return g_debug_mode.load(std::memory_order_relaxed); }
void SetDebugWrite(bool on) { g_debug_write.store(on, std::memory_order_relaxed); }
bool DebugWrite() { return g_debug_write.load(std::memory_order_relaxed); }
void SetDebugLevel(int64_t level) { g_debug_level.store(level, std::memory_order_relaxed); }
int64_t DebugLevel() { return g_debug_level.load(std::memory_order_relaxed); }

void ApplyDebugOption(int64_t option) {
  const bool on = option > 0;
  SetDebugMode(on);
  // For example, 25 gives 25 - 2 = 23, while 9 stays 9.
  SetDebugLevel(on ? option - option / 10 : 0);
  SetDebugWrite(option >= 10);
}

}  // namespace logger
