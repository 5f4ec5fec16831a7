/*
 * Plays the service manager with two threads: one turns datagrams into messages_, the other
 * answers one systemctl connection at a time. A start request goes through Answer, StartUnit and
 * Start, which replaces child_; the unit's state is then worked out from the child's exit code,
 * the messages and stop_sent_. The threads and the test's own calls share this state under mu_,
 * which is not recursive, so methods that take it are called with it released.
 */
#include "service/manager.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace service_test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Returns a descriptor the caller must close, or -1. The path must leave room in sun_path for its
// ending nul, hence >=.
int BoundSocket(const std::string& path, int type) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::strcpy(addr.sun_path, path.c_str());
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 8) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The 50 ms limit lets the thread loops come back to check stop_, so the destructor's joins do not
// hang on a quiet socket.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 50) > 0;
}

// The words of a unit line as systemd reads them: blanks separate words,
// double or single quotes group them, a backslash takes the next character
// as it is; then "%%" is "%" and, in a command line, "$$" is "$".
std::vector<std::string> UnitWords(const std::string& value, bool exec) {
  std::vector<std::string> raw;
  std::string cur;
  // Tells an empty quoted word from no word at all: "" sets it while cur stays empty.
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Tested before the quotes, so an escaped quote neither opens nor closes a group. A backslash
    // at the very end has nothing to escape and is kept.
    if (c == '\\' && i + 1 < value.size()) {
      cur += value[++i];
      in_word = true;
    } else if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        cur += c;
      }
    } else if (c == ' ' || c == '\t') {
      if (in_word) raw.push_back(std::move(cur));
      cur.clear();
      in_word = false;
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else {
      cur += c;
      in_word = true;
    }
  }
  if (in_word) raw.push_back(std::move(cur));
  std::vector<std::string> words;
  for (const std::string& w : raw) {
    std::string out;
    // Each doubled sign is taken as a pair from the left: a%%%b gives a%%b, and a single % stays.
    for (size_t i = 0; i < w.size(); ++i) {
      out += w[i];
      if ((w[i] == '%' || (exec && w[i] == '$')) && i + 1 < w.size() && w[i + 1] == w[i]) ++i;
    }
    words.push_back(out);
  }
  return words;
}

}  // namespace

ManagerT::ManagerT(const std::string& dir, std::string unit_file,
                   std::map<std::string, std::string> env)
    : notify_path_(dir + "/notify"),
      systemctl_path_(dir + "/systemctl"),
      unit_file_(std::move(unit_file)),
      env_(std::move(env)) {
  notify_fd_ = BoundSocket(notify_path_, SOCK_DGRAM);
  systemctl_fd_ = BoundSocket(systemctl_path_, SOCK_STREAM);
  // The threads start last because they use the descriptors set above. One whose socket failed
  // finds -1 and returns at once.
  notify_thread_ = std::thread([this] { ReadNotifications(); });
  systemctl_thread_ = std::thread([this] { ServeSystemctl(); });
}

ManagerT::~ManagerT() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    child_.reset();  // kills a service still running
  }
  // Joined with mu_ released, since both loops need it to see stop_; the sockets are closed only
  // after that, when no thread uses them.
  notify_thread_.join();
  systemctl_thread_.join();
  if (notify_fd_ >= 0) ::close(notify_fd_);
  if (systemctl_fd_ >= 0) ::close(systemctl_fd_);
}

void ManagerT::ReadNotifications() {
  while (true) {
    {
      std::lock_guard lk(mu_);
      if (stop_ || notify_fd_ < 0) return;
    }
    if (Readable(notify_fd_)) Drain();
  }
}

void ManagerT::Drain() {
  // Held from recv to push_back, so the notify thread and Messages() cannot store datagrams out of
  // order. The other caller may have emptied the socket since the poll, hence MSG_DONTWAIT.
  std::lock_guard read(read_mu_);
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(notify_fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    std::istringstream lines(std::string(buf, static_cast<size_t>(n)));
    std::lock_guard lk(mu_);
    // One datagram can carry several lines: "READY=1\nSTATUS=up" becomes two messages.
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) messages_.push_back(line);
    }
    changed_.notify_all();
  }
}

void ManagerT::ServeSystemctl() {
  while (true) {
    {
      std::lock_guard lk(mu_);
      if (stop_ || systemctl_fd_ < 0) return;
    }
    if (!Readable(systemctl_fd_)) continue;
    const int c = ::accept4(systemctl_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // The read below ends when the client shuts down its writing side; the client then waits for
    // the reply.
    std::string request;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(c, buf, sizeof buf)) > 0) request.append(buf, static_cast<size_t>(n));
    std::vector<std::string> args;
    // Every argument ends in a nul: for "a\0bc\0", 5 bytes, pos goes 0, 2, 5 and the words are a
    // and bc.
    for (size_t pos = 0; pos < request.size();) {
      const size_t end = request.find('\0', pos);
      args.push_back(request.substr(pos, end - pos));
      pos = end + 1;
    }
    int code = 0;
    const std::string out = Answer(args, &code);
    // The first byte is the exit code and the rest the output, so even an answer without text is
    // not empty, which the client would take as a failure.
    const std::string reply = std::string(1, static_cast<char>(code)) + out;
    (void)!::write(c, reply.data(), reply.size());
    ::close(c);
  }
}

std::string ManagerT::Answer(const std::vector<std::string>& args, int* code) {
  std::string verb;
  for (const std::string& a : args) {
    if (a.rfind("--", 0) != 0) {
      verb = a;
      break;
    }
  }
  {
    std::lock_guard lk(mu_);
    // Recorded before the failure check, so calls made to fail show up in Calls() too.
    calls_.push_back(args);
    if (failing_.count(verb) != 0) {
      *code = 1;
      return "";
    }
  }
  // Handled before mu_ is taken again, because StartUnit and Start lock it themselves.
  if (verb == "start") {
    const std::string err = StartUnit();
    *code = err.empty() ? 0 : 1;
    return err;
  }
  std::lock_guard lk(mu_);
  if (verb == "show") return ActiveStateLocked() + "\n";
  if (verb == "stop") {
    if (child_ && !exit_code_) {
      // Makes the state "deactivating" at once, before the service reports STOPPING=1. The stop
      // does not wait for the exit.
      stop_sent_ = true;
      child_->Signal(SIGTERM);
    }
    return "";
  }
  if (verb != "daemon-reload" && verb != "enable" && verb != "disable") *code = 1;
  return "";
}

void ManagerT::Start(const std::string& program, const std::vector<std::string>& args,
                     std::map<std::string, std::string> env) {
  env["NOTIFY_SOCKET"] = notify_path_;
  std::lock_guard lk(mu_);
  // Without this reset, a READY=1 from the last run would satisfy WaitMessage for the new one.
  messages_.clear();
  exit_code_.reset();
  stop_sent_ = false;
  child_ = std::make_unique<program_test::ChildT>(program, args, env);
  child_->CloseInput();  // StandardInput=null
}

std::string ManagerT::StartUnit() {
  std::ifstream f(unit_file_);
  if (!f) return "unit " + unit_file_ + " not found";
  std::vector<std::string> exec;
  std::map<std::string, std::string> env = env_;
  for (std::string line; std::getline(f, line);) {
    // A later ExecStart line replaces an earlier one, while Environment lines add up and override
    // env_.
    if (line.rfind("ExecStart=", 0) == 0) exec = UnitWords(line.substr(10), true);
    if (line.rfind("Environment=", 0) == 0) {
      for (const std::string& w : UnitWords(line.substr(12), false)) {
        // Splits at the first =, so X=a=b sets X to a=b; words without one are skipped.
        const size_t eq = w.find('=');
        if (eq != std::string::npos) env[w.substr(0, eq)] = w.substr(eq + 1);
      }
    }
  }
  if (exec.empty()) return "unit without ExecStart";
  {
    std::lock_guard lk(mu_);
    if (child_ && !exit_code_) return "";  // already running
  }
  Start(exec[0], std::vector<std::string>(exec.begin() + 1, exec.end()), env);
  return "";
}

void ManagerT::Signal(int sig) {
  std::lock_guard lk(mu_);
  // A known exit code means the child is reaped, and its pid may by then belong to another
  // process.
  if (child_ && !exit_code_) child_->Signal(sig);
}

bool ManagerT::WaitMessage(const std::string& prefix) {
  std::unique_lock lk(mu_);
  // The stored messages are checked before any waiting, so one that came earlier counts.
  return changed_.wait_for(lk, program_test::kPatience, [&] {
    for (const std::string& m : messages_) {
      if (m.rfind(prefix, 0) == 0) return true;
    }
    return false;
  });
}

std::vector<std::string> ManagerT::Messages() {
  Drain();  // whatever the service sent before now
  std::lock_guard lk(mu_);
  return messages_;
}

std::optional<int> ManagerT::WaitExit(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (true) {
    {
      std::lock_guard lk(mu_);
      if (!child_) return std::nullopt;
      // Polls with no wait and sleeps outside the lock, so messages and systemctl calls are still
      // served meanwhile.
      if (!exit_code_) exit_code_ = child_->WaitExit(0ms);
      if (exit_code_) return exit_code_;
    }
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

std::string ManagerT::Output() {
  std::lock_guard lk(mu_);
  return child_ ? child_->output() : "";
}

std::string ManagerT::ActiveState() {
  std::lock_guard lk(mu_);
  return ActiveStateLocked();
}

// The caller holds mu_. The exit is checked first, so a service that died after READY=1 is not
// shown as active; death by an unhandled SIGTERM gives 128 + 15 = 143, thus "failed".
std::string ManagerT::ActiveStateLocked() {
  if (!child_) return "inactive";
  if (!exit_code_) exit_code_ = child_->WaitExit(0ms);
  if (exit_code_) return *exit_code_ == 0 ? "inactive" : "failed";
  bool ready = false, stopping = stop_sent_;
  for (const std::string& m : messages_) {
    ready = ready || m == "READY=1";
    stopping = stopping || m == "STOPPING=1";
  }
  return stopping ? "deactivating" : ready ? "active" : "activating";
}

std::vector<std::vector<std::string>> ManagerT::Calls() {
  std::lock_guard lk(mu_);
  return calls_;
}

void ManagerT::FailVerb(const std::string& verb) {
  std::lock_guard lk(mu_);
  // Answer checks this set before acting, so a failing start launches nothing.
  failing_.insert(verb);
}

}  // namespace service_test
