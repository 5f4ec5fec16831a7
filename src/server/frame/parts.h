// PartsT: the parts of the server that the program plugs into start-up and
// the orderly stop. Every hook is optional; an empty one is skipped.
#pragma once

#include <functional>

#include "foundation/cust_error/error.h"

namespace server::frame {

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
  std::function<cust_error::Error()> start_tcp;
  // Returns when every task of the TCP server has ended.
  std::function<void()> stop_tcp;
};

}  // namespace server::frame
