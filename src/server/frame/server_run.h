// ServerRunT: starts the client servers and stops the server in order. The
// process has one (made by start-up, never destroyed); tests make their own.
//
// Stop runs its body at most once, whoever calls it first (the main task, or
// later a service frame's control handler): stop_tcp and the join of the TCP
// thread, stop_job_runner, then Dispose of the catalogue, whose error is
// logged and does not end the stop.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "core/bases/bases.h"
#include "server/frame/parts.h"
#include "server/frame/stop_queues.h"

namespace server::frame {

// Exit code of a server whose TCP listener cannot be opened.
inline constexpr int kExitTcpListen = 3;

class ServerRunT {
 public:
  // `bases` gives the catalogue to dispose (null: nothing to dispose);
  // `serving` is what the servers' handlers work on.
  ServerRunT(PartsT parts, std::function<core::BasesT*()> bases, ServingT serving = {});
  ~ServerRunT();  // Stop
  ServerRunT(const ServerRunT&) = delete;
  ServerRunT& operator=(const ServerRunT&) = delete;

  // Told once, on the TCP thread, what start_tcp returned: none once the
  // listener is open, else its error (told at once without a start_tcp).
  using StartedFn = std::function<void(const cust_error::Error&)>;

  // Starts start_tcp on its own thread, then start_web, and returns. A
  // failure that start_tcp reports before the stop goes to `queues` as
  // kExitTcpListen, before `started` hears of it; one of start_web is logged.
  void Start(StopQueuesT* queues, StartedFn started = nullptr);
  void Stop();

 private:
  void StartTcp(StopQueuesT* queues, StartedFn started);
  void StopOnce();

  const PartsT parts_;
  const std::function<core::BasesT*()> bases_;
  const ServingT serving_;
  std::once_flag once_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> web_started_{false};
  std::thread tcp_;  // started by Start, joined by Stop
};

}  // namespace server::frame
