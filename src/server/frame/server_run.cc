/*
 * Runs the TCP part on a thread of its own and the web part on the caller's, then takes both down.
 * stopping_ is set before the parts are told to stop, so the TCP thread can tell a refused
 * listener from an end that the stop itself brought about. The TCP thread is joined before the job
 * runner stops and the catalogue is disposed.
 */
#include "server/frame/server_run.h"

#include <utility>

#include "foundation/logger/logger.h"

namespace server::frame {

ServerRunT::ServerRunT(PartsT parts, std::function<core::BasesT*()> bases, ServingT serving)
    : parts_(std::move(parts)), bases_(std::move(bases)), serving_(serving) {}

ServerRunT::~ServerRunT() { Stop(); }

void ServerRunT::Start(StopQueuesT* queues, StartedFn started) {
  StartTcp(queues, std::move(started));
  if (parts_.start_web && !web_started_.exchange(true)) {
    if (cust_error::Error err = parts_.start_web(serving_)) logger::ErrorLogger.Println(err.Text());
  }
}

void ServerRunT::StartTcp(StopQueuesT* queues, StartedFn started) {
  if (tcp_.joinable()) return;
  if (!parts_.start_tcp) {
    if (started) started({});
    return;
  }
  tcp_ = std::thread([this, queues, started = std::move(started)] {
    const cust_error::Error err = parts_.start_tcp(serving_);
    if (err && !stopping_.load()) {
      logger::ErrorLogger.Println(err.Text());
      if (queues != nullptr) queues->Fail(kExitTcpListen);
    }
    if (started) started(err);
  });
}

void ServerRunT::Stop() {
  // call_once holds a second caller until the first has finished the body, so both return to a
  // stopped server.
  std::call_once(once_, [this] { StopOnce(); });
}

void ServerRunT::StopOnce() {
  stopping_.store(true);
  if (parts_.stop_web) parts_.stop_web();
  if (parts_.stop_tcp) parts_.stop_tcp();
  if (tcp_.joinable()) tcp_.join();
  if (parts_.stop_job_runner) parts_.stop_job_runner();
  core::BasesT* bases = bases_ ? bases_() : nullptr;
  if (bases == nullptr) return;
  if (cust_error::Error err = bases->Dispose()) {
    logger::ErrorLogger.Println("dispose bases:", err.Text());
  }
}

}  // namespace server::frame
