// Resumable sessions of the binary protocol. A logged-in connection owns a
// live session uid; when the connection ends its session is kept for a while
// (bindings, user, error ring), so that a client whose connection broke can
// resume it from the same address. The sweeper expires the ones nobody
// resumed and releases their bases.
//
// Lock order: the session lock before the lock of the registry of bases
// (BaseHoldsT). The sweep gathers the expired sessions under the session lock
// and releases their bases after it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "server/registry/users.h"
#include "server/tcp/commands/conn.h"
#include "server/registry/base_holds.h"

namespace server::tcp {

// A dropped session.
struct SessionT {
  std::string Ip;  // host part of the address of the connection that owned it
  UserPtr User;
  std::map<int64_t, DbPair> Dbs;
  std::chrono::system_clock::time_point DropTime;
  std::shared_ptr<StackT> ErrorStack;
  uint64_t Order = 0;  // stores so far when it was stored: the oldest of one time
};

// How long a dropped session is kept, and the sweeper's period.
inline constexpr std::chrono::seconds kSessionTimeOut{10};
// Dropped sessions kept at most; a store beyond drops the oldest.
inline constexpr size_t kMaxDroppedSessions = 10000;

class SessionsT {
 public:
  using NowFn = std::function<std::chrono::system_clock::time_point()>;
  enum class Resume { kOk, kBusy, kWrongAddress, kUnknown };

  // `now` empty: the wall clock. At most `max_dropped` dropped sessions are
  // kept (at least 1).
  SessionsT(BaseHoldsT& dbs, NowFn now = {}, size_t max_dropped = kMaxDroppedSessions);
  ~SessionsT();  // StopSweeper
  SessionsT(const SessionsT&) = delete;
  SessionsT& operator=(const SessionsT&) = delete;

  // A fresh uid ("q" and digits from the cryptographic source), unique among
  // live and dropped sessions, entered as live.
  std::string Register();
  // Takes the dropped session `uid` from `ip` back as live into `out`.
  Resume TakeBack(std::string_view uid, std::string_view ip, SessionT* out);
  // The live session `uid` ends: kept as dropped from now on. When that makes
  // one too many, the one dropped longest ago is released (logged).
  void Store(const std::string& uid, SessionT s);
  // Forgets the live uid without keeping anything.
  void Forget(const std::string& uid);

  // Expires every dropped session whose drop time plus the time-out is, in
  // whole seconds since 1970, before now; releases each base it held once.
  void Sweep();
  // Releases every dropped session (the server's stop).
  void DropAll();
  // Releases the dropped sessions of `login`: they may not be resumed.
  void DropUser(std::string_view login);

  // The sweeper thread: a sweep at once, then one per time-out until stopped.
  void StartSweeper();
  void StopSweeper();

  bool IsLive(std::string_view uid);
  bool IsDropped(std::string_view uid);
  size_t DroppedCount();

  // Releases the bases of dropped sessions (no lock of ours held).
  void Release(std::map<int64_t, DbPair>& dbs);

 private:
  BaseHoldsT& dbs_;
  const NowFn now_;
  const size_t max_dropped_;

  std::mutex mu_;                                         // the session lock
  std::set<std::string, std::less<>> live_;               // guarded by mu_
  std::map<std::string, SessionT, std::less<>> dropped_;  // guarded by mu_
  uint64_t stores_ = 0;                                   // guarded by mu_

  std::mutex sweeper_mu_;
  std::condition_variable sweeper_cv_;
  bool sweeper_stop_ = false;  // guarded by sweeper_mu_
  std::thread sweeper_;
};

}  // namespace server::tcp
