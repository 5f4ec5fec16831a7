/*
 * Reads a JSON settings file into a record, serves and changes its values, and writes them back.
 * NewOptions runs ReadOptions, which has DecodeValues fill a plain CfgValuesT and StoreLocked copy
 * it into a CfgT; only then is the record published for Cfg. A record holds live values and, in
 * file_, the values that Encode and Save write. Setters change the live value under mu_ and pass
 * the same change with its scope to ToFileLocked. Paths that start with "./" hang on the data
 * root, so SetMainPath must run before they are resolved.
 */
#include "foundation/config/config.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <vector>

#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"
#include "foundation/util/atomic_file.h"
#include "foundation/text/duration.h"
#include "foundation/text/json_writer.h"
#include "foundation/util/path_validator.h"

namespace config {
namespace {

using cust_error::Error;
using cust_error::Result;
using Json = nlohmann::ordered_json;

// ---- data root -------------------------------------------------------------

std::mutex g_main_mu;
// Raised once, after the string in MainStorage is complete. MainPath reads that string without the
// mutex, which holds only because it is not written again afterwards.
std::atomic<bool> g_main_set{false};
std::string& MainStorage() {
  static std::string* s = new std::string;  // never destroyed
  return *s;
}

// The current record, null until NewOptions first succeeds. A replaced record is not freed but
// linked behind the new one.
std::atomic<CfgT*> g_cfg{nullptr};

std::string Slashes(std::string_view path) {
  std::string s(path);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Takes the error number as an argument, so that a caller can save errno before a call such as
// close changes it.
Error SysError(std::string_view op, std::string_view path, int err) {
  return Error::Plain(fmt::format("{} {}: {}", op, path, std::generic_category().message(err)));
}

// ---- JSON decoding ---------------------------------------------------------

std::string Shown(const Json& v) {
  std::string text = v.dump();
  // Keeps messages short: a text of 41 characters or more becomes its first 37 and three dots, 40
  // in all.
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

// An empty name is the document itself.
Error TypeError(const std::string& name, std::string_view want, const Json& v) {
  const std::string field = name.empty() ? "" : fmt::format("\"{}\": ", name);
  return Error::Plain(
      fmt::format("{}expected {}, got {} {}", field, want, v.type_name(), Shown(v)));
}

Error RangeError(const std::string& name, const Json& v) {
  return Error::Plain(fmt::format("\"{}\": {} is out of range", name, Shown(v)));
}

// Integer literals only, exactly as 64-bit values; 1.5 and 1e3 are refused.
Error DecodeInt(const Json& v, const std::string& name, int64_t min, int64_t max, int64_t& out) {
  // The parser stores a literal without a minus sign as unsigned, so this branch takes 0 and up.
  // Comparing as unsigned refuses 9223372036854775808 instead of letting the cast turn it
  // negative. The lower bound needs no test here, since the callers pass a minimum of 0 or less.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(max)) return RangeError(name, v);
    out = static_cast<int64_t>(u);
    return {};
  }
  // Reached by negative literals. is_number_integer also holds for unsigned values, so this test
  // has to stay second.
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i < min || i > max) return RangeError(name, v);
    out = i;
    return {};
  }
  return TypeError(name, "an integer", v);
}

using Decoder = std::function<Error(const Json&, const std::string&)>;

// One known key and the function that stores its value. The decoders built below hold references
// to their targets, so a table of fields must not outlive the CfgValuesT it fills.
struct Field {
  std::string_view key;
  Decoder decode;
};

Decoder Int64(int64_t& out) {
  return [&out](const Json& v, const std::string& name) {
    return DecodeInt(v, name, INT64_MIN, INT64_MAX, out);
  };
}

// 0 is the protocol's default port; anything outside 16 bits would be
// wrapped by the listen.
Decoder Port(int64_t& out) {
  return
      [&out](const Json& v, const std::string& name) { return DecodeInt(v, name, 0, 65535, out); };
}

Decoder Uint8(uint8_t& out) {
  return [&out](const Json& v, const std::string& name) {
    // Decoded in 64 bits first, so that 256 is reported as out of range and not cut to 0. The
    // target keeps its old value on an error.
    int64_t x = 0;
    if (Error err = DecodeInt(v, name, 0, 255, x)) return err;
    out = static_cast<uint8_t>(x);
    return Error();
  };
}

Decoder Bool(bool& out) {
  return [&out](const Json& v, const std::string& name) {
    if (!v.is_boolean()) return TypeError(name, "true or false", v);
    out = v.get<bool>();
    return Error();
  };
}

Decoder Text(std::string& out) {
  return [&out](const Json& v, const std::string& name) {
    if (!v.is_string()) return TypeError(name, "a string", v);
    out = v.get<std::string>();
    return Error();
  };
}

// Folds ASCII letters only, by adding 32 ('A' is 65, 'a' is 97); other bytes have to match
// exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Keys in document order; a key names the field with exactly that key, else
// the first whose key equals it without regard to case. Null changes nothing.
Error DecodeObject(const Json& obj, const std::string& where, const std::vector<Field>& fields) {
  // At the top level, a document that is just null therefore passes and leaves the fields as they
  // were.
  if (obj.is_null()) return {};
  if (!obj.is_object()) return TypeError(where, "an object", obj);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const Field* match = nullptr;
    // The exact match is sought through the whole table before case is ignored. With both "port"
    // and "PORT" in a document, each one lands in the same field and the later one wins.
    for (const Field& f : fields) {
      if (f.key == it.key()) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& f : fields) {
        if (EqualFold(f.key, it.key())) {
          match = &f;
          break;
        }
      }
    }
    // Unknown keys are skipped without an error, so a file with extra settings still loads.
    if (match == nullptr || it.value().is_null()) continue;
    // Built from the table's spelling, not the document's: a bad "TimeOut" inside web_client_api
    // is reported as "web_client_api.timeout".
    const std::string name =
        where.empty() ? std::string(match->key) : where + "." + std::string(match->key);
    if (Error err = match->decode(it.value(), name)) return err;
  }
  return {};
}

// Makes a nested object usable as a field. The table is moved into the closure and lives as long
// as the decoder; the name it is called with becomes the prefix of the inner names.
Decoder Object(std::vector<Field> fields) {
  return [fields = std::move(fields)](const Json& v, const std::string& name) {
    return DecodeObject(v, name, fields);
  };
}

// The file's fields into `v`, then the load-time defaults.
Error DecodeValues(std::string_view text, CfgValuesT& v) {
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    std::string_view what = e.what();
    // The library starts its messages with a bracketed exception name and number. Cutting through
    // the first "] " leaves just the description and position.
    if (const size_t end = what.find("] "); end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    return Error::Plain(fmt::format("invalid JSON: {}", what));
  }
  WebClientApiT& web = v.WebClientApi;
  // The decoders write straight into v, so after an error it may be half filled. DecodeOptions and
  // ReadOptions drop it then and build no record from it.
  const std::vector<Field> fields = {
      {"port", Port(v.Port)},
      {"address", Text(v.Address)},
      {"tryConnect", Int64(v.TryConnect)},
      {"db_path", Text(v.DbPath)},
      {"cpu", Int64(v.CPU)},
      {"read_cache_size", Int64(v.ReadCacheSize)},
      {"baseAutoRepair", Bool(v.BaseAutoRepair)},
      {"web_client_api", Object({{"enable", Bool(web.Enable)},
                                 {"port", Port(web.Port)},
                                 {"address", Text(web.Address)},
                                 {"timeout", Text(web.Timeout)}})},
      {"looping", Object({{"type", Uint8(v.Looping.Type)}, {"lt", Text(v.Looping.Lt)}})},
      {"hot_start", Bool(v.HotStart)},
      {"max_payload", Int64(v.MaxPayload)},
      {"max_connections", Int64(v.MaxConnections)},
      {"max_connections_per_ip", Int64(v.MaxConnectionsPerIp)},
      {"max_cache_queue", Int64(v.MaxCacheQueue)},
  };
  if (Error err = DecodeObject(doc, "", fields)) return err;

  // A text that does not parse leaves LifeTime untouched and gives a warning, while an unreadable
  // web time-out further down fails the load.
  if (!v.Looping.Lt.empty()) {
    auto lt = util::ParseDuration(v.Looping.Lt);
    if (lt.ok()) {
      v.Looping.LifeTime = *lt;
    } else {
      // No retention by time rather than no start.
      logger::WarningLogger.Printf("config: \"looping.lt\": {}", lt.error().Text());
    }
  }
  if (web.Timeout.empty()) web.Timeout = "1m";
  // Runs after decoding, so it also replaces what the file says: a max_payload of 0 or -5 becomes
  // the default. For tryConnect only 0 is replaced; a negative number stays.
  if (v.TryConnect == 0) v.TryConnect = 1;
  if (v.MaxPayload < 1) v.MaxPayload = kDefaultMaxPayload;
  if (v.MaxConnections < 1) v.MaxConnections = kDefaultMaxConnections;
  if (v.MaxConnectionsPerIp < 1) v.MaxConnectionsPerIp = kDefaultMaxConnectionsPerIp;
  if (v.MaxCacheQueue < 1) v.MaxCacheQueue = kDefaultMaxCacheQueue;
  // Day-aware, as the setter: a time-out the setter accepted must load again.
  auto timeout = util::ParseDuration(web.Timeout);
  if (!timeout.ok()) {
    return Error::Plain(fmt::format("\"web_client_api.timeout\": {}", timeout.error().Text()),
                        timeout.error());
  }
  if (*timeout <= 0) {
    // Zero would fail every read; the setter refuses it, an edited file may hold it.
    logger::WarningLogger.Printf("config: \"web_client_api.timeout\": {} is not above zero, using 1m",
                                 web.Timeout);
    // The text is replaced along with the parsed value, since EncodeValues writes the text: the
    // next save then stores 1m and not the refused value.
    web.Timeout = "1m";
    timeout = util::ParseDuration(web.Timeout);
  }
  web.DTimeout = *timeout;
  return {};
}

// ---- processors ------------------------------------------------------------

// The processors the process could use at start (before any pinning of ours),
// so a later, larger count widens the set again.
const cpu_set_t& StartAffinity() {
  static const cpu_set_t set = [] {
    cpu_set_t s;
    CPU_ZERO(&s);
    // With no answer or an empty set, processor 0 stands in, so PinProcess has at least one
    // processor to choose.
    if (sched_getaffinity(getpid(), sizeof(s), &s) != 0 || CPU_COUNT(&s) == 0) {
      CPU_ZERO(&s);
      CPU_SET(0, &s);
    }
    return s;
  }();
  return set;
}

// Lists the thread ids of this process from the folder names under /proc/self/task. The entries
// "." and ".." drop out because strtol reads no digits in them. If the folder cannot be opened the
// list is empty, and PinProcess then sets the calling thread alone.
std::vector<pid_t> Threads() {
  std::vector<pid_t> tids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) {
      char* end = nullptr;
      const long tid = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && tid > 0) tids.push_back(static_cast<pid_t>(tid));
    }
    closedir(d);
  }
  return tids;
}

// sched_setaffinity binds one thread, so every thread of the process is set;
// passes repeat while threads appear that the last pass did not see.
void PinProcess(int64_t count) {
  // Has to come before the first sched_setaffinity below: StartAffinity keeps its first answer,
  // and a set already narrowed would limit later calls for good.
  const cpu_set_t& all = StartAffinity();
  int64_t want = std::min<int64_t>(count, CPU_COUNT(&all));
  cpu_set_t set;
  CPU_ZERO(&set);
  // Takes the lowest processors of the start set. From {0, 2, 4, 6} a count of 2 gives {0, 2}, and
  // a count of 99 gives all four.
  for (int cpu = 0; cpu < CPU_SETSIZE && want > 0; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &set);
      --want;
    }
  }
  // The calling thread goes first, and a failure here leaves the other threads alone. Threads it
  // starts from now on inherit the new set.
  if (sched_setaffinity(0, sizeof(set), &set) != 0) {
    logger::WarningLogger.Printf("config: cannot set the processors: {}",
                                 std::generic_category().message(errno));
    return;
  }
  std::set<pid_t> done;
  // A new thread inherits the set of its creator, so one started by a thread not yet reached still
  // has the old set and needs another pass. Usually the second pass finds nothing new and ends the
  // loop; the limit of 4 stops it when threads keep appearing.
  for (int pass = 0; pass < 4; ++pass) {
    bool fresh = false;
    for (pid_t tid : Threads()) {
      if (!done.insert(tid).second) continue;
      fresh = true;
      // A thread that ended meanwhile gives ESRCH; nothing to do for it.
      sched_setaffinity(tid, sizeof(set), &set);
    }
    if (!fresh) break;
  }
}

// Accepts numeric IPv4 and IPv6 addresses; a host name such as localhost is refused. inet_pton
// needs a terminated string, which a string_view does not promise, hence the copy. The buffer has
// the size of the larger IPv6 form.
bool ValidIp(std::string_view address) {
  const std::string s(address);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string ProgramFolder() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  const size_t slash = path.find_last_of('/');
  // A program directly under the root has its only slash at 0, where substr would give an empty
  // folder.
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string WorkingFolder() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof(buf)) != nullptr ? std::string(buf) : std::string();
}

// Appends to the output, so the caller passes an empty string; after a failed read it may hold the
// first part of the file.
Error ReadWholeFile(const std::string& path, std::string& out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may set errno itself.
      const int err = errno;
      close(fd);
      return SysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return {};
}

// Writes `text` to a fresh temporary file beside `target`, syncs it and
// renames it over `target`, keeping the mode of the file it replaces.
Error ReplaceFile(const std::string& target, std::string_view text) {
  util::AtomicWriteOptions opts;
  opts.mode = DefaultConfig.FileMode;
  opts.keep_mode = true;
  opts.folder_sync = util::FolderSyncT::kBestEffort;
  // Turns a failed step into a message. A failed create names the folder of the target, since
  // there is no temporary file to name yet; the other steps name the path they were given.
  opts.error = [&target](util::AtomicStep step, std::string_view op, const std::string& path,
                         int err) {
    switch (step) {
      case util::AtomicStep::kCreate:
        return SysError("create temporary file in", util::FolderOf(target), err);
      case util::AtomicStep::kSync:
        return SysError("fsync", path, err);
      default:
        return SysError(op, path, err);
    }
  };
  return util::WriteFileAtomic(target, {reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                               opts);
}

}  // namespace

// ---- data root and paths ---------------------------------------------------

bool SetMainPath(std::string_view root) {
  // The first call wins and later ones return false, because MainPath hands out a reference to the
  // string. An empty root counts as set too.
  std::lock_guard lock(g_main_mu);
  if (g_main_set.load(std::memory_order_relaxed)) return false;
  std::string s = Slashes(root);
  if (!s.empty() && s.back() != '/') s.push_back('/');
  MainStorage() = std::move(s);
  // Stored last: the release here pairs with the acquire in MainPath, so a reader that sees the
  // flag sees the finished string.
  g_main_set.store(true, std::memory_order_release);
  return true;
}

const std::string& MainPath() {
  static const std::string* const empty = new std::string;
  return g_main_set.load(std::memory_order_acquire) ? MainStorage() : *empty;
}

std::string ResolvePath(std::string_view path) {
  std::string s = Slashes(path);
  // Only a leading "./" refers to the data root: with root "/srv/", "./db" is cleaned as
  // "/srv/./db". Other paths just get their slashes turned, so "db" stays relative to the working
  // folder.
  if (s.size() >= 2 && s[0] == '.' && s[1] == '/') return util::CleanPath(MainPath() + s);
  return s;
}

std::string BaseFolder(std::string_view path, std::string_view root) {
  std::string s = Slashes(path);
  // A relative path goes below the root first. If the root is relative or empty as well, the
  // working folder completes it; should that fail, the path is cleaned as it is and stays
  // relative.
  if (s.empty() || s.front() != '/') {
    std::string below = Slashes(root);
    if (!below.empty() && below.back() != '/') below += '/';
    s = below + s;
  }
  if (s.empty() || s.front() != '/') {
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(s.empty() ? "." : s, ec);
    if (!ec) s = abs.string();
  }
  return util::CleanPath(s);
}

// ---- record ----------------------------------------------------------------

std::string CfgT::Address() const {
  std::lock_guard lock(mu_);
  return address_;
}
std::string CfgT::DbPath() const {
  std::lock_guard lock(mu_);
  return db_path_;
}
std::string CfgT::ConfigPath() const {
  std::lock_guard lock(mu_);
  return config_path_;
}
std::string CfgT::RunPath() const {
  std::lock_guard lock(mu_);
  return run_path_;
}
std::string CfgT::AppPath() const {
  std::lock_guard lock(mu_);
  return app_path_;
}

WebClientApiT CfgT::WebClientApi() const {
  std::lock_guard lock(mu_);
  return SnapshotLocked().WebClientApi;
}

// The type, text and parsed lifetime are read under one lock, as SetLooping stores them, so they
// belong to the same change.
LoopingT CfgT::Looping() const {
  std::lock_guard lock(mu_);
  return {looping_type_.load(std::memory_order_relaxed), lt_,
          lifetime_.load(std::memory_order_relaxed)};
}

CfgValuesT CfgT::Snapshot() const {
  std::lock_guard lock(mu_);
  return SnapshotLocked();
}

// The caller holds mu_. Relaxed loads are enough, since the stores in this class's setters run
// under the same mutex. A new setting has to be added here and in StoreLocked, and in DecodeValues
// and EncodeValues if the file carries it.
CfgValuesT CfgT::SnapshotLocked() const {
  constexpr auto r = std::memory_order_relaxed;
  CfgValuesT v;
  v.Port = port_.load(r);
  v.Address = address_;
  v.TryConnect = try_connect_.load(r);
  v.DbPath = db_path_;
  v.CPU = cpu_.load(r);
  v.ReadCacheSize = read_cache_size_.load(r);
  v.BaseAutoRepair = base_auto_repair_.load(r);
  v.WebClientApi = {web_enable_.load(r), web_port_.load(r), web_address_, web_timeout_,
                    web_dtimeout_.load(r)};
  v.Looping = {looping_type_.load(r), lt_, lifetime_.load(r)};
  v.ConfigPath = config_path_;
  v.RunPath = run_path_;
  v.AppPath = app_path_;
  v.HotStart = hot_start_.load(r);
  v.MaxPayload = max_payload_.load(r);
  v.MaxConnections = max_connections_.load(r);
  v.MaxConnectionsPerIp = max_connections_per_ip_.load(r);
  v.MaxCacheQueue = max_cache_queue_.load(r);
  return v;
}

// The caller holds mu_. The live values and file_ get the same contents, so a freshly loaded
// record would save what it runs with, load-time defaults included.
void CfgT::StoreLocked(const CfgValuesT& v) {
  constexpr auto r = std::memory_order_relaxed;
  port_.store(v.Port, r);
  address_ = v.Address;
  try_connect_.store(v.TryConnect, r);
  db_path_ = v.DbPath;
  cpu_.store(v.CPU, r);
  read_cache_size_.store(v.ReadCacheSize, r);
  base_auto_repair_.store(v.BaseAutoRepair, r);
  web_enable_.store(v.WebClientApi.Enable, r);
  web_port_.store(v.WebClientApi.Port, r);
  web_address_ = v.WebClientApi.Address;
  web_timeout_ = v.WebClientApi.Timeout;
  web_dtimeout_.store(v.WebClientApi.DTimeout, r);
  looping_type_.store(v.Looping.Type, r);
  lt_ = v.Looping.Lt;
  lifetime_.store(v.Looping.LifeTime, r);
  config_path_ = v.ConfigPath;
  run_path_ = v.RunPath;
  app_path_ = v.AppPath;
  hot_start_.store(v.HotStart, r);
  max_payload_.store(v.MaxPayload, r);
  max_connections_.store(v.MaxConnections, r);
  max_connections_per_ip_.store(v.MaxConnectionsPerIp, r);
  max_cache_queue_.store(v.MaxCacheQueue, r);
  file_ = v;
}

Error CheckAddress(std::string_view address) {
  // An empty address is accepted and not looked at further.
  if (!address.empty() && !ValidIp(address)) return cust_error::IncorrectPropIpAddres;
  return {};
}

Error CheckPort(int64_t port) {
  if (port < 0 || port > 65535) return cust_error::IncorrectPropIpPort;
  return {};
}

namespace {

// Checks a retention setting and gives its parsed lifetime. For LoopInherit the text is not parsed
// and the lifetime is 0; for the other types up to 3 it has to be a duration.
Result<int64_t> LoopingLifeTime(uint8_t type, std::string_view lifetime) {
  if (type > 3) return Error(cust_error::IncorrectPropLoopingType);
  if (type == LoopInherit) return int64_t{0};
  auto r = util::ParseDuration(lifetime);
  if (!r.ok()) return Error(cust_error::IncorrectPropLoopingDuration);
  return *r;
}

// Checks the port, then the address, then the time-out, and returns the first error. On success it
// gives the parsed time-out, so SetWebClientApi need not parse again.
Result<int64_t> WebTimeout(int64_t port, std::string_view address, std::string_view timeout) {
  if (Error err = CheckPort(port)) return err;
  if (Error err = CheckAddress(address)) return err;
  auto d = util::ParseDuration(timeout);
  if (!d.ok()) return d.error();
  // The time-out is also the limit of every read: zero would fail them all.
  if (*d <= 0) return Error(cust_error::IncorrectPropInst);
  return *d;
}

}  // namespace

// Runs the same check as SetLooping without changing a record, so both accept the same values.
Error CheckLooping(uint8_t type, std::string_view lifetime) {
  auto r = LoopingLifeTime(type, lifetime);
  return r.ok() ? Error() : r.error();
}

Error CheckWebClientApi(int64_t port, std::string_view address, std::string_view timeout) {
  auto r = WebTimeout(port, address, timeout);
  return r.ok() ? Error() : r.error();
}

void CfgT::SetCPU(int64_t count, Scope scope) {
  std::lock_guard lock(mu_);
  // A count below 1 is stored but pins nothing. Pinning under mu_ keeps two calls from leaving one
  // call's processors with the other's count. A count above the available processors is capped for
  // the pinning only and stored as given.
  if (count >= 1) PinProcess(count);
  cpu_.store(count, std::memory_order_relaxed);
  ToFileLocked(scope, [&](CfgValuesT& f) { f.CPU = count; });
}

Error CfgT::SetAddress(std::string_view address, Scope scope) {
  if (Error err = CheckAddress(address)) return err;
  std::lock_guard lock(mu_);
  address_ = address;
  ToFileLocked(scope, [&](CfgValuesT& f) { f.Address = address; });
  return {};
}

Error CfgT::SetPort(int64_t port, Scope scope) {
  if (Error err = CheckPort(port)) return err;
  std::lock_guard lock(mu_);
  port_.store(port, std::memory_order_relaxed);
  ToFileLocked(scope, [&](CfgValuesT& f) { f.Port = port; });
  return {};
}

Error CfgT::SetDbPath(std::string_view path, Scope scope) {
  std::lock_guard lock(mu_);
  db_path_ = path;
  ToFileLocked(scope, [&](CfgValuesT& f) { f.DbPath = path; });
  return {};
}

Error CfgT::SetBaseAutoRepair(bool on, Scope scope) {
  std::lock_guard lock(mu_);
  base_auto_repair_.store(on, std::memory_order_relaxed);
  ToFileLocked(scope, [&](CfgValuesT& f) { f.BaseAutoRepair = on; });
  return {};
}

Error CfgT::SetReadCacheSize(int64_t size, Scope scope) {
  // Out-of-range sizes are moved to the nearest limit, not refused: 50 becomes 100 and 20000
  // becomes 10000. The live value and the file value both get the clamped number.
  const int64_t clamped = std::clamp<int64_t>(size, 100, 10000);
  std::lock_guard lock(mu_);
  read_cache_size_.store(clamped, std::memory_order_relaxed);
  ToFileLocked(scope, [&](CfgValuesT& f) { f.ReadCacheSize = clamped; });
  return {};
}

Error CfgT::SetLooping(uint8_t type, std::string_view lifetime, Scope scope) {
  // Parsed before the lock is taken and before anything is stored, so a refused call leaves the
  // old setting whole.
  auto parsed = LoopingLifeTime(type, lifetime);
  if (!parsed.ok()) return parsed.error();
  std::lock_guard lock(mu_);
  looping_type_.store(type, std::memory_order_relaxed);
  lt_ = lifetime;
  lifetime_.store(*parsed, std::memory_order_relaxed);
  ToFileLocked(scope, [&](CfgValuesT& f) { f.Looping = {type, std::string(lifetime), *parsed}; });
  return {};
}

Error CfgT::SetWebClientApi(bool enable, int64_t port, std::string_view address,
                            std::string_view timeout, Scope scope) {
  // Every field is checked before any is stored: a refused change changes nothing.
  auto d = WebTimeout(port, address, timeout);
  if (!d.ok()) return d.error();
  std::lock_guard lock(mu_);
  web_port_.store(port, std::memory_order_relaxed);
  web_address_ = address;
  web_enable_.store(enable, std::memory_order_relaxed);
  web_timeout_ = timeout;
  web_dtimeout_.store(*d, std::memory_order_relaxed);
  ToFileLocked(scope, [&](CfgValuesT& f) {
    f.WebClientApi = {enable, port, std::string(address), std::string(timeout), *d};
  });
  return {};
}

// Sets the live and the file value together without pinning a thread; SetCPU is the one that pins.
void CfgT::StoreCPU(int64_t count) {
  std::lock_guard lock(mu_);
  cpu_.store(count, std::memory_order_relaxed);
  file_.CPU = count;
}

void CfgT::StorePort(int64_t port) {
  std::lock_guard lock(mu_);
  port_.store(port, std::memory_order_relaxed);
  file_.Port = port;
}

namespace {

// Builds the file's text from the values that DecodeValues reads. The ordered JSON type keeps keys
// in the order of assignment, so moving a line here moves the key in saved files. Parsed durations
// and the three paths are left out, as loading works them out again.
std::string EncodeValues(const CfgValuesT& v) {
  Json j;
  j["port"] = v.Port;
  j["address"] = v.Address;
  j["tryConnect"] = v.TryConnect;
  j["db_path"] = v.DbPath;
  j["cpu"] = v.CPU;
  j["read_cache_size"] = v.ReadCacheSize;
  j["baseAutoRepair"] = v.BaseAutoRepair;
  Json web;
  web["enable"] = v.WebClientApi.Enable;
  web["port"] = v.WebClientApi.Port;
  web["address"] = v.WebClientApi.Address;
  web["timeout"] = v.WebClientApi.Timeout;
  j["web_client_api"] = std::move(web);
  Json loop;
  loop["type"] = v.Looping.Type;
  loop["lt"] = v.Looping.Lt;
  j["looping"] = std::move(loop);
  j["hot_start"] = v.HotStart;
  // Written only when set, so files without it keep their bytes.
  if (v.MaxPayload != kDefaultMaxPayload) j["max_payload"] = v.MaxPayload;
  if (v.MaxConnections != kDefaultMaxConnections) j["max_connections"] = v.MaxConnections;
  if (v.MaxConnectionsPerIp != kDefaultMaxConnectionsPerIp) {
    j["max_connections_per_ip"] = v.MaxConnectionsPerIp;
  }
  if (v.MaxCacheQueue != kDefaultMaxCacheQueue) j["max_cache_queue"] = v.MaxCacheQueue;
  // Only integers, flags and texts: encoding cannot fail.
  return util::WriteJson(j, {.indent = 3}).value_or("");
}

}  // namespace

// FileValues copies the values under the lock; the encoding then runs on the copy with the lock
// released.
std::string CfgT::Encode() const { return EncodeValues(FileValues()); }

CfgValuesT CfgT::FileValues() const {
  std::lock_guard lock(mu_);
  return file_;
}

Error CfgT::Save() {
  // Held through the whole write, so two saves of one record cannot overlap; setters wait until
  // the file is replaced.
  std::lock_guard lock(mu_);
  Error err;
  if (config_path_.empty()) {
    err = Error::Plain("config: the record was not read from a file");
  } else {
    std::string target = config_path_;
    // Replace the file a symbolic link points at, not the link.
    if (char* real = realpath(target.c_str(), nullptr)) {
      target = real;
      // realpath allocated this buffer with malloc. When it gives null, for instance because the
      // file is gone, the configured path is used as it stands.
      std::free(real);
    }
    err = ReplaceFile(target, EncodeValues(file_));
  }
  if (err) logger::ErrorLogger.Println(err.Text());
  return err;
}

// ---- loading ---------------------------------------------------------------

CfgT* Cfg() { return g_cfg.load(std::memory_order_acquire); }

// Builds a record from text alone and does not publish it. No config path is filled in, and Save
// refuses a record whose path is empty.
cust_error::Result<std::unique_ptr<CfgT>> DecodeOptions(std::string_view json) {
  CfgValuesT v;
  if (Error err = DecodeValues(json, v)) return Error::Plain("config: " + err.Text(), err);
  auto cfg = std::make_unique<CfgT>();
  {
    std::lock_guard lock(cfg->mu_);
    cfg->StoreLocked(v);
  }
  return cfg;
}

cust_error::Result<std::unique_ptr<CfgT>> ReadOptions(std::string_view path) {
  const std::string file = ResolvePath(path);
  std::string text;
  if (Error err = ReadWholeFile(file, text)) return err;
  CfgValuesT v;
  if (Error err = DecodeValues(text, v)) {
    return Error::Plain(fmt::format("config {}: {}", file, err.Text()), err);
  }
  // Set after decoding and from outside the document; Save later writes to this resolved path.
  v.ConfigPath = file;
  v.RunPath = ProgramFolder();
  v.AppPath = WorkingFolder();
  auto cfg = std::make_unique<CfgT>();
  {
    std::lock_guard lock(cfg->mu_);
    cfg->StoreLocked(v);
  }
  return cfg;
}

cust_error::Result<CfgT*> NewOptions(std::string_view path) {
  auto r = ReadOptions(path);
  if (!r.ok()) return r.error();
  // Published only once every check has passed; replaced records stay
  // reachable through older_, since readers may still hold them.
  CfgT* cfg = r->release();
  cfg->older_ = g_cfg.load(std::memory_order_relaxed);
  // A failed exchange writes the current pointer into older_, so the loop needs no body. If two
  // loads both start from X and A wins, the retry of B links B to A to X and loses none. The
  // release part makes the filled record visible to the acquire in Cfg.
  while (!g_cfg.compare_exchange_weak(cfg->older_, cfg, std::memory_order_acq_rel)) {
  }
  return cfg;
}

}  // namespace config
