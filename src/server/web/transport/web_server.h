// WebServerT: the HTTP and WebSocket server of the web clients. One listener;
// I/O on a pool of threads, each running a context of its own with its share
// of the connections (one strand each); command work on a worker pool
// (worker_pool.h); from the configuration, both as many as the
// processors the process runs on. Routes: "ws" (WebSocket sessions,
// ws_session.h), "login" (login.cc), "api", "info" and "getConnects" (plain
// reads, plain_reads.cc), everything else the static files of the client
// folder (static_files.cc).
//
// Limits: request headers and bodies are capped, a request must arrive
// within `request_timeout` of the accept or of the previous response (idle
// keep-alive connections end then too), the WebSocket handshake has its own
// deadline, messages a largest size, live connections a cap per client host
// and in all.
//
// Stop: closes the listener, refuses every further command, closes every
// connection and session (code 1001; a client that does not answer the close
// within `close_timeout` is cut off), waits until every session has ended
// (its running commands included) and released its bases, then joins the
// threads. The frame calls it before the catalogue is disposed.
#pragma once

#include <atomic>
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
#include <vector>

#include "core/bases/bases.h"
#include "foundation/config/config.h"
#include "foundation/concurrency/context.h"
#include "foundation/cust_error/error.h"
#include "foundation/event/event_system.h"
#include "server/registry/connections.h"
#include "server/registry/login_guard.h"
#include "server/registry/users.h"
#include "server/web/transport/session_keys.h"

namespace server::web {

inline constexpr int64_t kDefaultWebPort = 7779;

struct WebOptionsT {
  std::string address;  // empty: every address
  int64_t port = 0;     // 0: kDefaultWebPort, or an ephemeral port with port_zero_is_ephemeral
  bool port_zero_is_ephemeral = false;
  std::string client_root;  // folder of the client files; empty: MainPath() + "client"

  int io_threads = 2;
  int workers = 4;

  size_t header_limit = 16 * 1024;
  size_t body_limit = 64 * 1024;
  std::chrono::milliseconds request_timeout{10000};
  std::chrono::milliseconds handshake_timeout{10000};
  // A WebSocket the server closes (its stop, a removed user) is cut off when
  // the client has not answered the close handshake within this.
  std::chrono::milliseconds close_timeout{1000};
  // A silent WebSocket is pinged after half of this and closed after all of it.
  std::chrono::milliseconds ws_idle_timeout{60000};
  size_t max_message = size_t{16} << 20;
  // Replies and events waiting for a client; a session above either bound
  // is closed (a client that does not read).
  size_t max_queued_bytes = size_t{64} << 20;
  size_t max_queued_messages = 4096;
  // Live HTTP and WebSocket connections, in all and per client host.
  size_t max_connections = 1000;
  size_t max_connections_per_host = 100;

  LoginsT* users = nullptr;              // null: Users()
  Con* connects = nullptr;               // null: Connects()
  core::BasesT* bases = nullptr;         // null: core::Bases at each use
  config::CfgT* cfg = nullptr;           // null: config::Cfg() at each use
  event::EventSystemT* bus = nullptr;    // null: event::Event()
  SecondsFn now;                         // keys' clock; empty: the wall clock
  std::string version = "1.3.0.466";     // "server-version" of "info"

  // Login hardening: the back-off every proof and token waits in before it
  // is checked, and a refused session key before it is answered (null: no
  // wait), and (tests) the salt of a login that is not registered in place
  // of the users registry's decoy salt.
  LoginGuardT* login_guard = nullptr;
  std::function<std::string(std::string_view login)> decoy_salt;

  // The web section of the configuration record `cfg` (address falling back
  // to the main one, port), the message bound and connection caps of the
  // record, and the login back-off shared with the TCP logins; the handlers
  // work on `bases` and `cfg`.
  static WebOptionsT FromConfig(core::BasesT* bases, config::CfgT& cfg);
};

class WsSessionT;
class HttpConnT;

class WebServerT {
 public:
  explicit WebServerT(WebOptionsT opts);
  ~WebServerT();  // Stop
  WebServerT(const WebServerT&) = delete;
  WebServerT& operator=(const WebServerT&) = delete;

  // Listens and starts the threads; the listen failure is returned.
  cust_error::Error Start();
  void Stop();

  int Port() const { return port_.load(); }
  SessionKeysT& Keys() { return keys_; }
  LoginKeysT& LoginKeys() { return login_keys_; }
  size_t Sessions() const;
  // Closes the sessions of users that are gone or disabled (code 1008) and
  // forgets their keys.
  void CheckUsers();
  // Closes every session of `login` (code 1008) and forgets its keys: the
  // user was removed, disabled, or its rights, address or login changed.
  void EndUser(const std::string& login);

  // The state the connections share (server_impl.h, this folder only).
  struct Impl;

 private:

  const WebOptionsT opts_;
  SessionKeysT keys_;
  LoginKeysT login_keys_;
  std::atomic<int> port_{0};
  int ender_ = -1;  // in SessionEnders() from Start to Stop
  std::unique_ptr<Impl> impl_;
};

// The process's web server, made by the frame's start hook when the web
// interface of `cfg` is enabled (its listen failure is returned), ended by its
// stop hook. Its handlers work on `bases` and `cfg`.
cust_error::Error StartWebServer(core::BasesT* bases, config::CfgT* cfg);
void StopWebServer();

}  // namespace server::web
