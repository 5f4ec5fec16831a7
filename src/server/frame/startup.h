// The entry of the server program: start-up in order, the wait for a stop
// request, and the orderly stop.
//
// Signals: SIGINT, SIGTERM and SIGHUP (as a service also SIGUSR1 and SIGUSR2)
// are blocked on the main task before any thread starts, so every thread
// inherits the mask and only the signal thread takes them (sigtimedwait),
// feeding the signal queue, or as a service the service frame. A console run
// stops in order on each of the three; a service logs and ignores SIGHUP. SIGPIPE is ignored (a client
// that goes away must not end the server), and so is SIGTTIN (see the console
// reader).
#pragma once

#include <string>

#include "server/frame/parts.h"
#include "server/frame/server_run.h"
#include "server/frame/stop_queues.h"

namespace server::frame {

inline constexpr const char* kVersion = "1.3.0";
inline constexpr const char* kBuild = "466";

// Runs the server with the given parts and returns the exit code (-1 when
// another instance holds the lock). Threads it started may still run when it
// returns: end the process with EndProcess.
int RunMain(int argc, char** argv, const PartsT& parts);

// Flushes the standard streams and ends the process without running static
// destructors, which would race threads that are still running.
[[noreturn]] void EndProcess(int code);

// The running server's stop (at most once) and its state queue; for a
// service frame. Null before start-up has made them.
ServerRunT* RunningServer();
StopQueuesT* ServiceState();

}  // namespace server::frame
