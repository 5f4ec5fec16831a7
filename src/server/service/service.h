// ServiceT: the service frame. When a service manager (systemd) started the
// process, it tells the manager the service's state through the notify
// socket: starting until the TCP listener is open, then running ("READY=1"),
// then stopping ("STOPPING=1"). The manager's controls arrive as signals:
// SIGTERM (and SIGINT) stop the service in order; SIGHUP, SIGUSR1 and SIGUSR2
// stand for the user-defined controls (code 128 + the signal's number), which
// are logged and change nothing. The manager has no pause or continue.
//
// While the service starts and while it stops, the manager's time-out is
// extended again and again ("EXTEND_TIMEOUT_USEC"), so a long close of the
// bases is never killed half-way.
//
// The service's messages also go to the Event Log: syslog under the unit's
// name, which the journal shows with the unit.
//
// The process has one (Service()); tests make their own with fakes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "foundation/cust_error/error.h"
#include "server/frame/server_run.h"
#include "server/frame/stop_queues.h"

namespace server::service {

inline constexpr const char* kServiceName = "Velto Archives Service";
// The service's name for systemd and in syslog.
inline constexpr const char* kUnitName = "velto-archives-service";

// The service's states and accepted controls, in the numbers its status
// reports use.
inline constexpr int kStateStopped = 1;
inline constexpr int kStateStartPending = 2;
inline constexpr int kStateRunning = 4;
inline constexpr int kAcceptStopAndShutdown = 5;
// A user-defined control's code is this plus the signal's number.
inline constexpr int kUserControlBase = 128;

enum class EntryKind { kInfo, kError };

struct ServiceOptions {
  // Sends one message to the manager's notify socket; empty: sd_notify.
  std::function<cust_error::Error(const std::string& message)> notify;
  // Writes one Event Log entry; empty: syslog.
  std::function<void(EntryKind kind, const std::string& text)> event_log;
  // While starting or stopping: how often the time-out is extended, and by
  // how much from each message on.
  std::chrono::milliseconds extend_every{10'000};
  std::chrono::microseconds extend_by{30'000'000};
};

class ServiceT {
 public:
  explicit ServiceT(ServiceOptions opts = {});
  ~ServiceT();
  ServiceT(const ServiceT&) = delete;
  ServiceT& operator=(const ServiceT&) = delete;

  // A signal the signal thread caught; never blocks. Kept until Start serves
  // it; once the frame runs on as a console run, a stop signal goes to the
  // signal queue instead.
  void Control(int sig);

  // Starts the servers through `server` and serves the controls on the
  // calling task until the service has stopped (the server stopped, 1 put
  // into `state`). Returns early, the servers running, when the manager
  // cannot be told the service runs (the process goes on as a console run),
  // or when the TCP listener cannot open (its failure is in `state`).
  void Start(frame::ServerRunT& server, frame::StopQueuesT& state);

 private:
  // Sends EXTEND_TIMEOUT_USEC at once and then every extend_every until
  // stopped.
  class ExtenderT {
   public:
    explicit ExtenderT(const ServiceOptions& opts) : opts_(opts) {}
    ~ExtenderT() { Stop(); }
    void Start();
    void Stop();

   private:
    const ServiceOptions& opts_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;  // guarded by mu_
    std::thread thread_;
  };

  enum class Mode { kServing, kConsole, kStopped };

  cust_error::Error Execute(frame::ServerRunT& server, frame::StopQueuesT& state);
  void Stop(frame::ServerRunT& server, frame::StopQueuesT& state);
  // Hands the stop signals still waiting to the signal queue.
  void RunAsConsole(frame::StopQueuesT& state);
  void Log(EntryKind kind, const std::string& text);
  void SetState(int state, int accepts);

  const ServiceOptions opts_;
  ExtenderT extender_;

  std::mutex mu_;
  std::condition_variable changed_;
  Mode mode_ = Mode::kServing;                // guarded by mu_
  std::deque<int> controls_;                  // guarded by mu_
  std::optional<cust_error::Error> started_;  // guarded by mu_: start_tcp's outcome
  frame::StopQueuesT* console_ = nullptr;     // guarded by mu_: set in kConsole
  int state_ = kStateStartPending;            // guarded by mu_: the status last stored
  int accepts_ = kAcceptStopAndShutdown;      // guarded by mu_
};

// The process's service frame, made at first use and never destroyed.
ServiceT& Service();

}  // namespace server::service
