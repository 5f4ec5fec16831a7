/*
 * Turns a command word into file operations and systemctl calls on the service's unit. Main reads
 * the settings, builds or takes over a ToolT, and hands it to Install, Remove, StartService or
 * ControlService; a non-empty text from these becomes one timestamped line and exit code 1. ToolT
 * carries the unit folder, the systemctl runner, the clock and the sleep, so the routines can run
 * against substitutes. No state is kept between runs: what is installed is read from the unit
 * file, and what is running from systemctl.
 */
#include "ferntower/tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include "ferntower/settings.h"
#include "ferntower/unit.h"

namespace ferntower {

namespace {

constexpr const char* kConfigFile = "config.db.json";

std::string Errno(const std::string& op, const std::string& path) {
  return op + " " + path + ": " + std::strerror(errno);
}

std::string Dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  // For "/unit" the slash is at 0 and the plain prefix would be empty, so the root is returned by
  // name.
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Writes `bytes` to a temporary file beside `path`, fsyncs it and links it
// to `path`, which must not exist yet: a crash leaves no torn file, and an
// existing one is never replaced (*exists is set instead).
std::string WriteNew(const std::string& path, const std::string& bytes, mode_t mode, bool* exists) {
  *exists = false;
  const std::string dir = Dir(path);
  // The temporary file must share the target's folder, since a hard link cannot cross file
  // systems. mkostemp replaces the X's in place, so later messages show the real name.
  std::string tmp = dir + "/.ferntower-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Errno("create", tmp);
  std::string err;
  size_t done = 0;
  // write may take only part of the bytes; done marks where the next call goes on.
  while (err.empty() && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err = Errno("write", tmp);
    if (n > 0) done += static_cast<size_t>(n);
  }
  // mkostemp creates the file with mode 0600. fchmod ignores the umask, so the final mode is
  // exactly the one asked for, and it is set before the name appears.
  if (err.empty() && ::fchmod(fd, mode) != 0) err = Errno("chmod", tmp);
  if (err.empty() && ::fsync(fd) != 0) err = Errno("fsync", tmp);
  if (::close(fd) != 0 && err.empty()) err = Errno("close", tmp);
  // link fails with EEXIST when the name is taken, making the check and the creation one step. The
  // temporary name is removed afterwards in either case.
  if (err.empty() && ::link(tmp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) {
      *exists = true;
    } else {
      err = Errno("link", path);
    }
  }
  ::unlink(tmp.c_str());
  if (err.empty() && !*exists) {
    // Syncing the folder makes the new name itself last through a power loss. This is best effort:
    // a failure here does not undo the finished write.
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
      ::fsync(d);
      ::close(d);
    }
  }
  return err;
}

std::string ReadAll(const std::string& path, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open", path);
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string err = Errno("read", path);
      ::close(fd);
      return err;
    }
    // Appends, so the caller passes an empty string to get just the file.
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return "";
}

// Without a configuration file the server ends before it is ready, which
// systemd counts as a failed start.
std::string CopyDefaultConfig(const std::string& install, const std::string& data_root) {
  const std::string target = Join(data_root, kConfigFile);
  struct stat st {};
  // Whatever bears this name, even a dangling link, counts as the administrator's configuration
  // and is left alone; the shipped default is then not looked at.
  if (::lstat(target.c_str(), &st) == 0) return "";
  const std::string source = Join(install, kConfigFile);
  if (std::string bad = Trusted(source, Kind::kFile, "default configuration"); !bad.empty()) {
    return bad;
  }
  std::error_code ec;
  // create_directories returns true only when it made the folder, so the mode of an existing data
  // root is not changed.
  if (std::filesystem::create_directories(data_root, ec)) {
    std::filesystem::permissions(data_root, std::filesystem::perms(0750), ec);
  }
  if (ec) return "create " + data_root + ": " + ec.message();
  std::string bytes;
  if (std::string err = ReadAll(source, &bytes); !err.empty()) return err;
  bool exists = false;
  // A configuration that appears since the lstat above is kept: exists is ignored and the result
  // is still success.
  return WriteNew(target, bytes, 0644, &exists);
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a unit that is a dangling link still counts as present.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string AccessUnit(const ToolT& tool) {
  struct stat st {};
  if (::stat(tool.UnitPath().c_str(), &st) != 0) {
    return "could not access service: " + tool.UnitPath() + ": " + std::strerror(errno);
  }
  return "";
}

// ActiveState of the unit: "active", "inactive", "failed", "activating",
// "deactivating" or "reloading".
std::string ActiveState(const ToolT& tool, std::string* state) {
  // With --value the output is the bare word and a newline, which is trimmed below so that
  // IsStopped can compare whole words.
  RunT r = tool.systemctl({"show", "--property=ActiveState", "--value", kUnitFile});
  if (!r.error.empty()) return r.error;
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' ')) r.out.pop_back();
  if (r.out.empty()) return "systemctl show: no ActiveState";
  *state = r.out;
  return "";
}

// A failed unit has no running service either, so waiting for a stop must end on it too.
bool IsStopped(const std::string& state) { return state == "inactive" || state == "failed"; }

std::string Now() {
  const time_t t = time(nullptr);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

int Fatal(std::ostream& err, const std::string& text) {
  err << Now() << " " << text << "\n";
  return 1;
}

int Usage(std::ostream& err, const std::string& program, const std::string& message) {
  err << message << "\n\n"
      << "usage: " << program << " <command>\n"
      << "       where <command> is one of\n"
      << "       install, remove, start, stop, pause or continue.\n";
  return 2;
}

}  // namespace

std::string ToolT::UnitDir() { return ferntower::UnitDir; }

std::string ToolT::UnitPath() const { return Join(unit_dir, kUnitFile); }

std::string Install(const ToolT& tool, const std::string& install, const std::string& data_root) {
  const std::string unit = tool.UnitPath();
  // Checked first, so that a repeated install changes nothing, not even the data root.
  if (Exists(unit)) return std::string("service ") + kServiceName + " already exists";
  if (data_root.empty()) return "the settings name no DataRoot";
  // The unit runs the program as root: nobody else may change what it runs.
  if (std::string bad = Trusted(tool.unit_dir, Kind::kFolder, "unit folder"); !bad.empty()) {
    return bad;
  }
  if (std::string bad = Trusted(install, Kind::kFolder, "install folder"); !bad.empty()) {
    return bad;
  }
  const std::string program = Join(install, kProgram);
  if (std::string bad = Trusted(program, Kind::kProgram, "program"); !bad.empty()) return bad;
  // Done before the unit exists, so a failed copy leaves no unit behind. The copied configuration
  // stays if a later step fails.
  if (std::string err = CopyDefaultConfig(install, data_root); !err.empty()) return err;

  bool exists = false;
  if (std::string err = WriteNew(unit, UnitText(install, data_root), 0644, &exists); !err.empty()) {
    return err;
  }
  // Covers a unit created by someone else since the first check. Returning here also keeps the
  // rollback below from deleting a file this call did not write.
  if (exists) return std::string("service ") + kServiceName + " already exists";
  if (RunT r = tool.systemctl({"daemon-reload"}); !r.error.empty()) {
    ::unlink(unit.c_str());
    return r.error;
  }
  // systemd has already loaded the unit by now, so the rollback needs a second reload to make it
  // forget the deleted file. The result of that reload is dropped in favour of the original error.
  if (RunT r = tool.systemctl({"enable", kUnitFile}); !r.error.empty()) {
    ::unlink(unit.c_str());
    (void)tool.systemctl({"daemon-reload"});
    return r.error;
  }
  return "";
}

std::string Remove(const ToolT& tool) {
  const std::string unit = tool.UnitPath();
  if (!Exists(unit)) return std::string("service ") + kServiceName + " is not installed";
  // Disabling comes before the deletion: if it fails, the unit file is still there and remove can
  // be repeated.
  if (RunT r = tool.systemctl({"disable", kUnitFile}); !r.error.empty()) return r.error;
  if (::unlink(unit.c_str()) != 0) return Errno("remove", unit);
  if (RunT r = tool.systemctl({"daemon-reload"}); !r.error.empty()) return r.error;
  return "";
}

std::string StartService(const ToolT& tool) {
  if (std::string err = AccessUnit(tool); !err.empty()) return err;
  // With --no-block success means only that the start was queued; a service that fails later is
  // not reported here.
  if (RunT r = tool.systemctl({"--no-block", "start", kUnitFile}); !r.error.empty()) {
    return "could not start service: " + r.error;
  }
  return "";
}

std::string ControlService(const ToolT& tool, int request, int wanted) {
  if (std::string err = AccessUnit(tool); !err.empty()) return err;
  // Part of each refusal up to the stop request itself, so pause yields "could not send control=2:
  // the requested control is not valid for this service".
  const std::string refused = "could not send control=" + std::to_string(request) + ": ";
  // systemd knows no pause, and the service accepts only stop.
  if (request != kControlStop)
    return refused + "the requested control is not valid for this service";
  std::string state;
  if (std::string err = ActiveState(tool, &state); !err.empty()) return refused + err;
  if (IsStopped(state)) return refused + "the service has not been started";
  if (RunT r = tool.systemctl({"--no-block", "stop", kUnitFile}); !r.error.empty()) {
    return refused + r.error;
  }
  // The default clock is steady, so changes of the system time do not stretch or cut the wait.
  const auto deadline = tool.now() + kControlTimeout;
  if (std::string err = ActiveState(tool, &state); !err.empty()) {
    return "could not retrieve service status: " + err;
  }
  // The state is read after each sleep and before the deadline test, so a stop seen late still
  // succeeds. Leaving 10 seconds of sleeps of 300 ms takes at most 34 rounds. A timeout ends only
  // the waiting: the queued stop goes on in systemd, which allows it kTimeoutStopSec.
  while (!IsStopped(state)) {
    if (tool.now() >= deadline) {
      return "timeout waiting for service to go to state=" + std::to_string(wanted);
    }
    tool.sleep(kPollEvery);
    if (std::string err = ActiveState(tool, &state); !err.empty()) {
      return "could not retrieve service status: " + err;
    }
  }
  return "";
}

int Main(const std::vector<std::string>& args, const std::function<std::string(const char*)>& env,
         const ToolT* given, std::ostream& err) {
  std::string settings_path = env(kSettingsEnv);
  if (settings_path.empty()) settings_path = kSettingsFile;
  // The settings come before the command line, so an unusable file gives exit code 1 even when no
  // command was typed.
  const SettingsT settings = ReadSettings(settings_path);
  if (!settings.error.empty()) return Fatal(err, settings.error);
  std::string bad;
  const std::string install = CleanAbsolute(settings.install_path, "InstallPath", &bad);
  if (!bad.empty()) return Fatal(err, bad);

  const std::string program = args.empty() ? "Ferntower" : args[0];
  if (args.size() < 2) return Usage(err, program, "no command specified");
  std::string command = args[1];
  // Only ASCII letters are folded, whatever the locale: "STOP" works as "stop".
  for (char& c : command) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }

  ToolT tool;
  if (given != nullptr) {
    // A given tool is taken whole; the overrides of the unit folder and systemctl are then not
    // read.
    tool = *given;
  } else {
    if (std::string dir = env(kUnitDirEnv); !dir.empty()) tool.unit_dir = dir;
    std::string systemctl = env(kSystemctlEnv);
    if (systemctl.empty()) systemctl = kSystemctl;
    // The path is captured by copy because the function outlives this block.
    tool.systemctl = [systemctl](const std::vector<std::string>& a) {
      return RunSystemctl(systemctl, a);
    };
    tool.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  }

  std::string failure;
  if (command == "install") {
    std::string data_root;
    // Only install looks at DataRoot, so a bad value does not hinder the other commands. An empty
    // one is passed on for Install to refuse.
    if (!settings.data_root.empty())
      data_root = CleanAbsolute(settings.data_root, "DataRoot", &bad);
    failure = !bad.empty() ? bad : Install(tool, install, data_root);
  } else if (command == "remove") {
    failure = Remove(tool);
  } else if (command == "start") {
    failure = StartService(tool);
  } else if (command == "stop") {
    failure = ControlService(tool, kControlStop, kStateStopped);
  } else if (command == "pause") {
    failure = ControlService(tool, kControlPause, kStatePaused);
  } else if (command == "continue") {
    failure = ControlService(tool, kControlContinue, kStateRunning);
  } else {
    return Usage(err, program, "invalid command " + command);
  }
  if (!failure.empty()) {
    return Fatal(err, "failed to " + command + " " + kServiceName + ": " + failure);
  }
  return 0;
}

}  // namespace ferntower
