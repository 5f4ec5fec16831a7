// The process-wide configuration record and its file "config.db.json".
//
// `Cfg()` is made by NewOptions at start-up and never destroyed, so threads
// that outlive main may still read it. The record is changed only through its
// setters, each under the record's mutex. Single fields are read without the
// lock: numbers and flags are atomics, texts are copied under the lock. A
// reader of several fields that must agree takes Snapshot(), WebClientApi() or
// Looping(), which copy under the lock.
//
// Beside the values in force the record keeps the values of its file: what
// loading read and what later changes of Scope::kFile set. Save writes those,
// so a change made for the process's life only (Scope::kMemory, the binary
// protocol's property command) never reaches the file by a later save.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/config/looping.h"
#include "foundation/cust_error/result.h"

namespace config {

struct WebClientApiT {
  bool Enable = false;   // "enable"
  int64_t Port = 0;      // "port"
  std::string Address;   // "address"
  std::string Timeout;   // "timeout", a duration text; empty in the file becomes "1m"
  int64_t DTimeout = 0;  // Timeout parsed, nanoseconds; not written

  bool operator==(const WebClientApiT&) const = default;
};

// Modes of every file and folder the server creates unless said otherwise.
struct Conf {
  mode_t FileMode;
  mode_t DirMode;
};
inline constexpr Conf DefaultConfig{0644, 0755};

// The data root with its trailing "/", or empty (the working folder). Set once
// by start-up before the configuration is read: "\" is read as "/" and a
// missing trailing "/" is added. A second call changes nothing and returns false.
bool SetMainPath(std::string_view root);
const std::string& MainPath();

// A path from the configuration or the command line: "\" is read as "/", and
// a path beginning with "./" or ".\" is taken below MainPath and cleaned.
std::string ResolvePath(std::string_view path);

// The folder of a base as a client or a stored record names it: "\" is read
// as "/", and a path that does not start with "/" (a relative one, "./"
// included) is taken below `root` (the data root; the working folder when
// empty), never below the working folder. The result is absolute and cleaned.
std::string BaseFolder(std::string_view path, std::string_view root);

inline constexpr int64_t kDefaultMaxPayload = int64_t{256} << 20;
inline constexpr int64_t kDefaultMaxConnections = 1000;
inline constexpr int64_t kDefaultMaxConnectionsPerIp = 100;
inline constexpr int64_t kDefaultMaxCacheQueue = int64_t{64} << 20;

// A plain copy of every field of the record.
struct CfgValuesT {
  int64_t Port = 0;
  std::string Address;
  int64_t TryConnect = 0;
  std::string DbPath;
  int64_t CPU = 0;
  int64_t ReadCacheSize = 0;
  bool BaseAutoRepair = false;
  WebClientApiT WebClientApi;
  LoopingT Looping;
  std::string ConfigPath;
  std::string RunPath;
  std::string AppPath;
  bool HotStart = false;
  // Largest request payload the binary protocol accepts ("max_payload"); a
  // value below 1 in the file becomes the default.
  int64_t MaxPayload = kDefaultMaxPayload;
  // Live TCP connections in all ("max_connections") and from one host
  // ("max_connections_per_ip"); a value below 1 becomes the default.
  int64_t MaxConnections = kDefaultMaxConnections;
  int64_t MaxConnectionsPerIp = kDefaultMaxConnectionsPerIp;
  // Bytes of cached batches one connection may have waiting
  // ("max_cache_queue"); below 1 becomes the default.
  int64_t MaxCacheQueue = kDefaultMaxCacheQueue;

  bool operator==(const CfgValuesT&) const = default;
};

// Whether a change also reaches the file at the next Save.
enum class Scope {
  kFile,    // in force and written by the next Save
  kMemory,  // in force until the process ends; the file keeps its value
};

// The setters' checks, for callers that check several changes before they
// apply any: the same refusals as SetAddress, SetPort, SetLooping and
// SetWebClientApi.
cust_error::Error CheckAddress(std::string_view address);
cust_error::Error CheckPort(int64_t port);
cust_error::Error CheckLooping(uint8_t type, std::string_view lifetime);
cust_error::Error CheckWebClientApi(int64_t port, std::string_view address,
                                    std::string_view timeout);

class CfgT {
 public:
  CfgT() = default;  // every field zero; ConfigPath empty, so Save fails
  CfgT(const CfgT&) = delete;
  CfgT& operator=(const CfgT&) = delete;

  // Unlocked single-field reads.
  int64_t Port() const { return port_.load(std::memory_order_relaxed); }
  int64_t TryConnect() const { return try_connect_.load(std::memory_order_relaxed); }
  int64_t CPU() const { return cpu_.load(std::memory_order_relaxed); }
  int64_t ReadCacheSize() const { return read_cache_size_.load(std::memory_order_relaxed); }
  bool BaseAutoRepair() const { return base_auto_repair_.load(std::memory_order_relaxed); }
  bool HotStart() const { return hot_start_.load(std::memory_order_relaxed); }
  int64_t MaxPayload() const { return max_payload_.load(std::memory_order_relaxed); }
  int64_t MaxConnections() const { return max_connections_.load(std::memory_order_relaxed); }
  int64_t MaxConnectionsPerIp() const {
    return max_connections_per_ip_.load(std::memory_order_relaxed);
  }
  int64_t MaxCacheQueue() const { return max_cache_queue_.load(std::memory_order_relaxed); }
  // Time limit of the protocols' reads, nanoseconds.
  int64_t DTimeout() const { return web_dtimeout_.load(std::memory_order_relaxed); }
  uint8_t LoopingType() const { return looping_type_.load(std::memory_order_relaxed); }
  int64_t LifeTime() const { return lifetime_.load(std::memory_order_relaxed); }

  // Texts, copied under the lock.
  std::string Address() const;
  std::string DbPath() const;
  std::string ConfigPath() const;
  std::string RunPath() const;
  std::string AppPath() const;

  // Locked reads of fields that must agree.
  WebClientApiT WebClientApi() const;
  LoopingT Looping() const;
  CfgValuesT Snapshot() const;

  // Pins the process (every thread) to the first `count` processors it may
  // use, at most as many as it may use; a count below 1 leaves the pinning
  // as is. Then stores the count.
  void SetCPU(int64_t count, Scope scope = Scope::kFile);
  // Empty, or an IPv4 or IPv6 address in textual form; else IncorrectPropIpAddres.
  cust_error::Error SetAddress(std::string_view address, Scope scope = Scope::kFile);
  // 0 to 65535; else IncorrectPropIpPort.
  cust_error::Error SetPort(int64_t port, Scope scope = Scope::kFile);
  cust_error::Error SetDbPath(std::string_view path, Scope scope = Scope::kFile);
  cust_error::Error SetBaseAutoRepair(bool on, Scope scope = Scope::kFile);
  // Clamped to 100..10000.
  cust_error::Error SetReadCacheSize(int64_t size, Scope scope = Scope::kFile);
  // Type above 3: IncorrectPropLoopingType. A type other than 0 needs a
  // lifetime that parses (day unit included): else IncorrectPropLoopingDuration.
  // Type 0 keeps its text unparsed with lifetime 0.
  cust_error::Error SetLooping(uint8_t type, std::string_view lifetime, Scope scope = Scope::kFile);
  // Checks every field before it stores any: the port (IncorrectPropIpPort),
  // the address (IncorrectPropIpAddres), the time-out (the duration parser's
  // own error; zero or below IncorrectPropInst). A refusal changes nothing.
  cust_error::Error SetWebClientApi(bool enable, int64_t port, std::string_view address,
                                    std::string_view timeout, Scope scope = Scope::kFile);

  // Command-line overrides written by start-up right after the load, stored
  // without checks. StoreCPU does not pin; start-up pins with SetCPU.
  void StoreCPU(int64_t count);
  void StorePort(int64_t port);

  // Rewrites the file the record was read from with the file's values (see
  // Scope): three-blank indentation, keys in the record's order, no final
  // line break. Written to a temporary file in
  // the same folder, synced and renamed over the old one, so a crash leaves
  // the old file or the new one; the file keeps its mode (a new one gets
  // DefaultConfig.FileMode). A failure is logged and returned, the old file
  // intact.
  cust_error::Error Save();

  // The JSON text Save writes.
  std::string Encode() const;
  // The values Save writes.
  CfgValuesT FileValues() const;

 private:
  friend cust_error::Result<std::unique_ptr<CfgT>> DecodeOptions(std::string_view json);
  friend cust_error::Result<std::unique_ptr<CfgT>> ReadOptions(std::string_view path);
  friend cust_error::Result<CfgT*> NewOptions(std::string_view path);

  CfgValuesT SnapshotLocked() const;
  // Stores every field, in force and in the file's values.
  void StoreLocked(const CfgValuesT& v);
  // With mu_ held: applies `edit` to the file's values when `scope` asks.
  template <typename Edit>
  void ToFileLocked(Scope scope, Edit edit) {
    if (scope == Scope::kFile) edit(file_);
  }

  mutable std::mutex mu_;  // setters, Save and every text field
  std::atomic<int64_t> port_{0};
  std::atomic<int64_t> try_connect_{0};
  std::atomic<int64_t> cpu_{0};
  std::atomic<int64_t> read_cache_size_{0};
  std::atomic<bool> base_auto_repair_{false};
  std::atomic<bool> hot_start_{false};
  std::atomic<int64_t> max_payload_{kDefaultMaxPayload};
  std::atomic<int64_t> max_connections_{kDefaultMaxConnections};
  std::atomic<int64_t> max_connections_per_ip_{kDefaultMaxConnectionsPerIp};
  std::atomic<int64_t> max_cache_queue_{kDefaultMaxCacheQueue};
  std::atomic<bool> web_enable_{false};
  std::atomic<int64_t> web_port_{0};
  std::atomic<int64_t> web_dtimeout_{0};
  std::atomic<uint8_t> looping_type_{0};
  std::atomic<int64_t> lifetime_{0};
  std::string address_;      // guarded by mu_
  std::string db_path_;      // guarded by mu_
  std::string web_address_;  // guarded by mu_
  std::string web_timeout_;  // guarded by mu_
  std::string lt_;           // guarded by mu_
  std::string config_path_;  // guarded by mu_
  std::string run_path_;     // guarded by mu_
  std::string app_path_;     // guarded by mu_
  CfgValuesT file_;          // guarded by mu_: the values Save writes
  CfgT* older_ = nullptr;    // the record this one replaced as Cfg(); kept alive
};

// The one record of the process; null until NewOptions has succeeded.
CfgT* Cfg();

// Decodes the file's JSON into a new record (no paths set): keys matched
// exactly or else without regard to case, unknown keys ignored, null or
// missing leaves zero; a wrong JSON type or a value out of the field's range
// (the two ports: 0 to 65535, 0 the default port) fails. Then: the looping
// lifetime is parsed (a failure leaves 0 and is only logged), an empty
// time-out becomes "1m", a tryConnect of 0 becomes 1, and the time-out is
// parsed (day unit included); a failure of that fails.
cust_error::Result<std::unique_ptr<CfgT>> DecodeOptions(std::string_view json);

// Reads the file at ResolvePath(path) into a new record that remembers the
// file for Save.
cust_error::Result<std::unique_ptr<CfgT>> ReadOptions(std::string_view path);

// ReadOptions, then on success makes the record Cfg().
cust_error::Result<CfgT*> NewOptions(std::string_view path);

}  // namespace config
