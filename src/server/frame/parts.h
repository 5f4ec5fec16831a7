// PartsT: the parts of the server that the program plugs into start-up and
// the orderly stop. Every hook is optional; an empty one is skipped.
#pragma once

#include <functional>

#include "foundation/cust_error/error.h"

namespace config {
class CfgT;
}
namespace core {
class BasesT;
}

namespace server::frame {

class ServerRunT;
class StopQueuesT;

// What start-up hands the protocol servers for their handlers: the catalogue
// of bases and the configuration record it made (null in tests that run
// without them).
struct ServingT {
  core::BasesT* bases = nullptr;
  config::CfgT* cfg = nullptr;
};

struct PartsT {
  // Registries loaded after the users; an error ends start-up with code 1.
  std::function<cust_error::Error()> load_tasks;
  std::function<cust_error::Error()> load_schedules;
  // Started once the catalogue of bases is loaded, so that a job due at start
  // finds its base; stopped before the catalogue is disposed.
  std::function<void()> start_job_runner;
  std::function<void()> stop_job_runner;
  // Runs on a thread of its own and may block until stop_tcp. An error it
  // returns before the stop (the listener cannot be opened) is logged and
  // ends the server with exit code 3.
  std::function<cust_error::Error(const ServingT&)> start_tcp;
  // Returns when every task of the TCP server has ended.
  std::function<void()> stop_tcp;
  // Started after the TCP server; returns once it listens or has failed. Its
  // error is logged and the server runs on without it.
  std::function<cust_error::Error(const ServingT&)> start_web;
  // Returns when every session of the web server has ended and released its
  // bases; runs first in the stop.
  std::function<void()> stop_web;

  // The service frame, used only when a service manager started the process
  // (both hooks set). The signal thread hands it every signal it catches: the
  // stop signals and SIGHUP, SIGUSR1 and SIGUSR2, which stand for the
  // manager's controls. start_service runs in place of the plain start of the
  // servers: it starts them through `server`, serves the manager until the
  // service has stopped and puts its state into `state`, or returns early to
  // go on as a console run.
  std::function<void(int sig)> service_control;
  std::function<void(ServerRunT& server, StopQueuesT& state)> start_service;
};

}  // namespace server::frame
