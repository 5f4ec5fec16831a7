/*
 * Runs the servers under a service manager and turns its signals into an orderly stop. Control
 * queues signals, while Execute, on the thread that called Start, sleeps on changed_ until a
 * control or the listener's outcome arrives. mu_ guards what they share and is released before the
 * notify socket, the log or the server is called. mode_ decides where a signal goes; once it
 * leaves kServing it is never set back.
 */
#include "server/service/service.h"

#include <signal.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>

#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/logger/logger.h"

namespace server::service {

namespace {

// sd_notify returns a positive number when sent, 0 when NOTIFY_SOCKET is unset and a negative
// errno on failure. Here 0 is an error too, so a run outside systemd fails at READY=1 and goes on
// as a console run.
cust_error::Error SdNotify(const std::string& message) {
  const int r = sd_notify(0, message.c_str());
  if (r > 0) return {};
  const std::string what = message.substr(0, message.find('='));
  if (r == 0) return cust_error::Error::Plain("notify " + what + ": no notify socket");
  return cust_error::Error::Plain("notify " + what + ": " + std::strerror(-r));
}

void Syslog(EntryKind kind, const std::string& text) {
  static std::once_flag opened;
  // openlog may keep the pointer instead of a copy, so the name has to outlive every syslog call;
  // a string constant does.
  std::call_once(opened, [] { ::openlog(kUnitName, LOG_PID, LOG_DAEMON); });
  ::syslog(kind == EntryKind::kError ? LOG_ERR : LOG_INFO, "%s", text.c_str());
}

ServiceOptions WithDefaults(ServiceOptions opts) {
  if (!opts.notify) opts.notify = SdNotify;
  if (!opts.event_log) opts.event_log = Syslog;
  return opts;
}

bool IsStop(int sig) { return sig == SIGTERM || sig == SIGINT; }

}  // namespace

void ServiceT::ExtenderT::Start() {
  if (thread_.joinable()) return;
  {
    std::lock_guard lk(mu_);
    // Clears the flag an earlier Stop left set; otherwise the stopping phase's thread would end at
    // its first wait.
    stop_ = false;
  }
  // A lost message only shortens the grace: the manager still waits its own
  // time-out.
  const std::string message = "EXTEND_TIMEOUT_USEC=" + std::to_string(opts_.extend_by.count());
  (void)opts_.notify(message);
  thread_ = std::thread([this, message] {
    std::unique_lock lk(mu_);
    while (!cv_.wait_for(lk, opts_.extend_every, [this] { return stop_; })) {
      // Unlocked while sending, so Stop can set stop_ without waiting for the socket. wait_for
      // tests stop_ before it sleeps, so a stop set meanwhile is not missed.
      lk.unlock();
      (void)opts_.notify(message);
      lk.lock();
    }
  });
}

void ServiceT::ExtenderT::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

ServiceT::ServiceT(ServiceOptions opts) : opts_(WithDefaults(std::move(opts))), extender_(opts_) {}

ServiceT::~ServiceT() { extender_.Stop(); }

void ServiceT::Control(int sig) {
  std::lock_guard lk(mu_);
  switch (mode_) {
    case Mode::kServing:
      controls_.push_back(sig);
      changed_.notify_all();
      break;
    case Mode::kConsole:
      if (IsStop(sig)) console_->TryPushSignal(sig);
      break;
    case Mode::kStopped:
      break;
  }
}

void ServiceT::Log(EntryKind kind, const std::string& text) {
  if (kind == EntryKind::kError) {
    logger::ErrorLogger.Println(text);
  } else {
    logger::InfoLogger.Println(text);
  }
  opts_.event_log(kind, text);
}

void ServiceT::SetState(int state, int accepts) {
  std::lock_guard lk(mu_);
  state_ = state;
  accepts_ = accepts;
}

void ServiceT::Start(frame::ServerRunT& server, frame::StopQueuesT& state) {
  const std::string name = kServiceName;
  Log(EntryKind::kInfo, "starting " + name + " service");
  if (cust_error::Error err = Execute(server, state)) {
    Log(EntryKind::kError, name + " service failed: " + err.Text());
  } else {
    Log(EntryKind::kInfo, name + " service stopped");
  }
}

cust_error::Error ServiceT::Execute(frame::ServerRunT& server, frame::StopQueuesT& state) {
  SetState(kStateStartPending, kAcceptStopAndShutdown);
  extender_.Start();
  server.Start(&state, [this](const cust_error::Error& err) {
    std::lock_guard lk(mu_);
    started_ = err;
    changed_.notify_all();
  });

  bool running = false;
  while (true) {
    std::unique_lock lk(mu_);
    // started_ stays set after the start, so without the !running test the loop would never sleep
    // again.
    changed_.wait(lk, [&] { return !controls_.empty() || (!running && started_.has_value()); });
    // A waiting control goes first: with SIGTERM and a successful start both pending, the service
    // stops without sending READY=1.
    if (!running && controls_.empty()) {
      const cust_error::Error started = *started_;
      lk.unlock();
      // A start that failed never reports running; the failure ends the
      // process (exit code 3) once the frame returns.
      cust_error::Error err = started ? started : opts_.notify("READY=1");
      extender_.Stop();
      if (err) {
        RunAsConsole(state);
        return err;
      }
      SetState(kStateRunning, kAcceptStopAndShutdown);
      running = true;
      continue;
    }
    const int sig = controls_.front();
    controls_.pop_front();
    const int cur_state = state_, cur_accepts = accepts_;
    lk.unlock();
    if (IsStop(sig)) {
      Stop(server, state);
      return {};
    }
    // The request as its fields: command, event type, event data, the
    // status (state, accepted controls, check point, wait hint, process id,
    // exit code, service exit code) and the context.
    Log(EntryKind::kError,
        "unexpected control request #{" + std::to_string(kUserControlBase + sig) + " 0 0 {" +
            std::to_string(cur_state) + " " + std::to_string(cur_accepts) + " 0 0 0 0 0} 0}");
  }
}

void ServiceT::Stop(frame::ServerRunT& server, frame::StopQueuesT& state) {
  // The manager waits for the exit from here on; the bases may take long to
  // close.
  (void)opts_.notify("STOPPING=1");
  // Does nothing if the stop came during the start, as that phase's extender is still running.
  extender_.Start();
  server.Stop();
  extender_.Stop();
  Log(EntryKind::kInfo, "stop service");
  {
    std::lock_guard lk(mu_);
    state_ = kStateStopped;
    accepts_ = 0;
    mode_ = Mode::kStopped;
    controls_.clear();
  }
  state.TryPushState(1);
}

void ServiceT::RunAsConsole(frame::StopQueuesT& state) {
  // One lock covers both the switch and the drain, so a signal is either moved here or routed by
  // Control, never stranded in controls_.
  std::lock_guard lk(mu_);
  mode_ = Mode::kConsole;
  console_ = &state;
  for (int sig : controls_) {
    if (IsStop(sig)) state.TryPushSignal(sig);
  }
  controls_.clear();
}

ServiceT& Service() {
  static ServiceT* service = new ServiceT();
  return *service;
}

}  // namespace server::service
