/*
 * Finds the data, log and lock folders, tells whether a service manager started the process, and
 * takes the single-instance lock. Variables are read through an EnvFn, an empty value counting as
 * unset, and each folder comes from the first source in a fixed order that applies. GrabLock
 * returns a function that holds the lock's descriptor: the lock lasts until that function is
 * called or the process ends, and merely dropping the function does not release it.
 */
#include "server/frame/init_point.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/util/path_validator.h"

namespace server::frame {

namespace {

std::string Slashes(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

std::string WithSlash(std::string s) {
  if (s.empty() || s.back() != '/') s.push_back('/');
  return s;
}

// "a" + "/.zt/" without doubling a separator the folder already ends with.
std::string ZtBelow(const std::string& folder) {
  std::string s = Slashes(folder);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // Without this case the root would give "//.zt/". An empty folder needs none, since it already
  // gives "/.zt/".
  if (s == "/") return "/.zt/";
  return s + "/.zt/";
}

}  // namespace

std::string ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string LockFolder(const EnvFn& env) {
  std::string dir = env(kLockDirEnv);
  if (!dir.empty()) return dir;
  if (::access("/run/lock", W_OK) == 0) return "/run/lock";
  return "/tmp";
}

cust_error::Result<ReleaseFn> GrabLock(std::string_view name, const EnvFn& env) {
  // A '/' could lead out of the lock folder, and a zero byte would cut the name short at c_str().
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return cust_error::Error::Plain("lock: invalid name");
  }
  const std::string file = LockFolder(env) + "/" + std::string(name) + kLockSuffix;
  // O_CLOEXEC keeps a program started by exec from inheriting the open file and the lock with it.
  // Without O_EXCL, a file left by an earlier run is simply opened again.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return cust_error::Error::Plain("lock " + file + ": " + std::strerror(errno));
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, because close may change errno.
    const int e = errno;
    ::close(fd);  // the file stays: it belongs to the instance that holds it
    if (e == EWOULDBLOCK) return cust_error::Error::Plain("lock " + file + ": already held");
    return cust_error::Error::Plain("lock " + file + ": " + std::strerror(e));
  }
  // std::function needs a copyable target, so all copies share this one descriptor.
  auto held = std::make_shared<std::atomic<int>>(fd);
  return ReleaseFn([held] {
    // The exchange hands the descriptor to one call only. A second close could hit an unrelated
    // file that was given the same number.
    const int f = held->exchange(-1);
    if (f < 0) return;
    ::flock(f, LOCK_UN);
    ::close(f);
  });
}

cust_error::Result<bool> DetectService(const EnvFn& env) {
  const std::string name = env(kNotifySocketEnv);
  if (name.empty()) return false;
  // An abstract name's "@" becomes the address's leading zero byte; a path
  // needs room for its terminating one.
  const size_t room = sizeof(sockaddr_un{}.sun_path);
  if ((name[0] != '/' && name[0] != '@') || name.size() < 2) {
    return cust_error::Error::Plain(std::string(kNotifySocketEnv) + " \"" + name +
                                    "\": neither an absolute path nor an abstract name");
  }
  // With the 108 bytes of sun_path on Linux, a path may have 107 bytes and an abstract name 108.
  if (name.size() > (name[0] == '@' ? room : room - 1)) {
    return cust_error::Error::Plain(std::string(kNotifySocketEnv) + " \"" + name +
                                    "\": too long for a socket address");
  }
  return true;
}

bool IsService(const EnvFn& env) { return DetectService(env).value_or(false); }

std::string GetDefPath(const EnvFn& env) {
  if (std::string root = env(kDataRootEnv); !root.empty()) return WithSlash(Slashes(root));
  if (std::string all = env(kAllUsersEnv); !all.empty()) return ZtBelow(all);
  return "";
}

std::string GetLogPath(const EnvFn& env, bool is_service) {
  if (std::string root = env(kLogRootEnv); !root.empty()) {
    // WithSlash comes last, so the result ends in "/" whatever CleanPath leaves at the end.
    return WithSlash(util::CleanPath(Slashes(root)));
  }
  if (is_service) {
    if (std::string all = env(kAllUsersEnv); !all.empty()) return ZtBelow(all);
  }
  return ZtBelow(env(kHomeEnv));
}

}  // namespace server::frame
