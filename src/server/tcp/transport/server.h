// TcpServerT: the TCP server of the binary client protocol. It listens, runs
// one thread per accepted connection (login steps, then the command loop),
// keeps the resumable sessions and the registry of bases opened over TCP, and
// stops in order.
//
// Live connections are capped in all and per host; the system refusing a
// thread closes the connection instead of ending the process.
//
// Stop: Dispose sets the stop flag, ends the accept loop, shuts every live
// socket down (each connection's own thread closes its socket), joins every
// connection thread and the session sweeper, and releases the bases of the
// dropped sessions. The frame calls it before the catalogue is disposed.
//
// Lock order: comMx (the map of live connections) is taken alone; the session
// lock or a connection lock before the lock of the registry of bases
// (BaseHoldsT), before the catalogue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/bases/bases.h"
#include "foundation/config/config.h"
#include "foundation/cust_error/error.h"
#include "server/registry/connections.h"
#include "server/registry/users.h"
#include "server/registry/base_holds.h"
#include "server/tcp/transport/login.h"
#include "server/tcp/transport/sessions.h"

namespace server::tcp {

inline constexpr int64_t kDefaultTcpPort = 7777;

struct TcpServerOptions {
  // Listen address (empty: every address) and port; port 0 is the default
  // port unless `port_zero_is_ephemeral` (tests), where the kernel picks one.
  std::string address;
  int64_t port = 0;
  bool port_zero_is_ephemeral = false;
  int64_t try_connect = 1;
  int64_t max_payload = int64_t{256} << 20;
  std::chrono::milliseconds login_step_timeout = kLoginStepTimeout;
  // A connection must have logged in this long after its accept.
  std::chrono::milliseconds login_deadline = kLoginDeadline;
  // Live connections in all and from one host; one more is closed at once.
  int64_t max_connections = 1000;
  int64_t max_connections_per_ip = 100;
  // Bytes of cached batches a connection may have waiting.
  int64_t max_cache_queue = int64_t{64} << 20;
  // Dropped sessions kept for resumption; the oldest goes first.
  size_t max_sessions = kMaxDroppedSessions;
  // The clock of session drop and expiry times; empty: the wall clock.
  SessionsT::NowFn now;
  // The sweeper thread; tests call SweepSessions themselves instead.
  bool run_sweeper = true;
  LoginsT* users = nullptr;       // null: Users()
  Con* connects = nullptr;        // null: Connects()
  // What the handlers work on: the catalogue (null: core::Bases at each use)
  // and the configuration record (null: config::Cfg() at each use).
  core::BasesT* bases = nullptr;
  config::CfgT* cfg = nullptr;
  LoginGuardT* login_guard = nullptr;  // null: LoginGuard()

  // Address, port, attempts, payload and connection bounds of the
  // configuration record `cfg` (null: the defaults), serving `bases`.
  static TcpServerOptions FromConfig(core::BasesT* bases, config::CfgT* cfg);
};

class TcpServerT {
 public:
  explicit TcpServerT(TcpServerOptions opts);
  ~TcpServerT();  // Dispose
  TcpServerT(const TcpServerT&) = delete;
  TcpServerT& operator=(const TcpServerT&) = delete;

  // Listens and starts the accept loop and the sweeper; the listen failure is
  // returned.
  cust_error::Error Start();
  // Stops everything and returns when every thread of the server has ended.
  void Dispose();
  // Closes the listener and listens on `address`:`port` (0: the default
  // port); on failure the server has no listener until the next Reopen.
  cust_error::Error Reopen(const std::string& address, int64_t port);

  // The port listened on.
  int Port() const { return port_.load(); }
  BaseHoldsT& Dbs() { return dbs_; }
  SessionsT& Sessions() { return sessions_; }
  void SweepSessions() { sessions_.Sweep(); }
  size_t LiveConnections();
  // Ends the live connections of `login` after their current command and
  // drops its resumable sessions (a user removed, disabled or changed).
  void EndUser(const std::string& login);

 private:
  struct Entry {
    std::shared_ptr<ConnImplT> conn;
    std::thread thread;
  };

  cust_error::Result<int> Listen(const std::string& address, int64_t port);
  void AcceptLoop();
  void Serve(uint64_t id, std::shared_ptr<ConnImplT> c);
  void CommandLoop(ConnImplT& c);
  void TearDown(uint64_t id, ConnImplT& c, const ConnectT& record, const LoginResultT& login);
  void ReapFinished();
  // Enters an accepted connection and starts its thread; false when a cap or
  // the system refused it (logged), and the connection is to be closed.
  bool Admit(std::shared_ptr<ConnImplT> conn);

  const TcpServerOptions opts_;
  LoginsT* const users_;
  Con* const connects_;
  BaseHoldsT dbs_;
  SessionsT sessions_;

  std::atomic<bool> stop_{false};
  std::atomic<int> port_{0};
  int wake_[2] = {-1, -1};  // wakes the accept loop (stop, reopen)
  std::mutex listen_mu_;
  int listen_fd_ = -1;        // guarded by listen_mu_; replaced by Reopen
  std::vector<int> retired_;  // guarded by listen_mu_: replaced, for the accept loop to close
  std::condition_variable retired_cv_;
  bool accept_running_ = false;  // guarded by listen_mu_
  std::thread accept_;
  std::once_flag disposed_;
  int ender_ = -1;  // in SessionEnders() from Start to Dispose; under life_mu_
  std::mutex life_mu_;  // Start against Dispose

  std::mutex com_mx_;  // comMx
  std::condition_variable com_cv_;
  std::map<uint64_t, Entry> connections_;  // guarded by com_mx_
  std::map<std::string, int64_t, std::less<>> per_host_;  // guarded by com_mx_: live per host
  std::vector<std::thread> finished_;      // guarded by com_mx_: ended, not yet joined
  uint64_t next_id_ = 0;                   // guarded by com_mx_
};

// The process-wide server the program runs. StartServer makes it with the
// options of the configuration record `cfg`, its handlers working on `bases`
// and `cfg`, and starts it, returning at once (a listener that cannot open
// is its error; the frame ends with exit code 3); refused after Dispose, so
// a stop that came first is never outrun. Dispose stops it.
cust_error::Error StartServer(core::BasesT* bases, config::CfgT* cfg);
void Dispose();
// The process-wide server while it runs (the web property command's reopen).
TcpServerT* Server();

}  // namespace server::tcp
