// The archive server program: the frame's start-up with the parts it runs.
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/config/property.h"
#include "server/frame/startup.h"
#include "server/schedules/schedules.h"
#include "server/service/service.h"
#include "server/tasks/tasks.h"
#include "server/tcp/transport/server.h"
#include "server/web/transport/web_server.h"

int main(int argc, char** argv) {
  // Made in the hook and kept for the life of the process: the frame ends it
  // with _Exit, so nothing here is destroyed under running threads.
  static server::JobRunner* jobs = nullptr;

  server::frame::PartsT parts;
  parts.load_tasks = [] { return server::Tasks().Load(); };
  parts.load_schedules = [] { return server::Schedules().Load(); };
  parts.start_job_runner = [] {
    jobs = new server::JobRunner(server::Schedules());
    jobs->Start();
  };
  parts.stop_job_runner = [] {
    if (jobs != nullptr) jobs->Stop();
    // Runs hold their bases: they end before the catalogue is disposed.
    server::Tasks().StopAll();
  };
  // The process-wide server, so the web property command's reopen finds it;
  // a stop that comes while start-up still runs is never outrun by the start.
  parts.start_tcp = [](const server::frame::ServingT& s) {
    return server::tcp::StartServer(s.bases, s.cfg);
  };
  config::SetListenerReopen([](const std::string& address, int64_t port) {
    server::tcp::TcpServerT* tcp = server::tcp::Server();
    return tcp != nullptr ? tcp->Reopen(address, port) : cust_error::Error();
  });
  parts.stop_tcp = [] { server::tcp::Dispose(); };
  // Only when "web_client_api" "enable" is set; a failed listen is logged.
  parts.start_web = [](const server::frame::ServingT& s) {
    return server::web::StartWebServer(s.bases, s.cfg);
  };
  parts.stop_web = [] { server::web::StopWebServer(); };
  parts.service_control = [](int sig) { server::service::Service().Control(sig); };
  parts.start_service = [](server::frame::ServerRunT& run, server::frame::StopQueuesT& state) {
    server::service::Service().Start(run, state);
  };
  server::frame::EndProcess(server::frame::RunMain(argc, argv, parts));
}
