// ManagerT: a small service manager of our own that stands in for systemd in
// the tests. It gives the service a notify socket of its own (NOTIFY_SOCKET,
// a unix datagram socket) and records what the service reports there
// (READY=1, STOPPING=1, EXTEND_TIMEOUT_USEC=...), sends the controls as the
// same signals systemd sends, and answers the fake systemctl: it records
// every argument list, starts the service as the unit file describes it
// (ExecStart and Environment read back by systemd's quoting rules), stops
// it with SIGTERM and shows its ActiveState.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "program/child.h"

namespace service_test {

class ManagerT {
 public:
  // `dir`: a folder for its sockets; `unit_file`: the unit that a start
  // through systemctl runs; `env`: what every service gets besides the unit's
  // own environment (as systemd's default environment).
  ManagerT(const std::string& dir, std::string unit_file, std::map<std::string, std::string> env);
  ~ManagerT();
  ManagerT(const ManagerT&) = delete;
  ManagerT& operator=(const ManagerT&) = delete;

  std::string NotifySocket() const { return notify_path_; }
  // For FAKE_SYSTEMCTL_SOCKET.
  std::string SystemctlSocket() const { return systemctl_path_; }

  // Runs `program` as the service, with `env` plus the notify socket.
  void Start(const std::string& program, const std::vector<std::string>& args,
             std::map<std::string, std::string> env);
  // Runs the service as the unit file says; an error text, empty on success.
  std::string StartUnit();
  void Signal(int sig);

  // Waits for a message of the service that starts with `prefix`.
  bool WaitMessage(const std::string& prefix);
  // Every message so far, those still waiting on the socket included.
  std::vector<std::string> Messages();
  // The service's exit code, or none when it still runs after `limit`.
  std::optional<int> WaitExit(std::chrono::milliseconds limit = program_test::kPatience);
  // The service's output so far (its journal).
  std::string Output();
  std::string ActiveState();

  // The argument lists systemctl was called with, in order.
  std::vector<std::vector<std::string>> Calls();
  // From now on systemctl fails (exit code 1) for this verb.
  void FailVerb(const std::string& verb);

 private:
  void ReadNotifications();
  // Takes every message waiting on the notify socket, in order.
  void Drain();
  void ServeSystemctl();
  std::string Answer(const std::vector<std::string>& args, int* code);
  std::string ActiveStateLocked();

  const std::string notify_path_;
  const std::string systemctl_path_;
  const std::string unit_file_;
  const std::map<std::string, std::string> env_;
  int notify_fd_ = -1;
  int systemctl_fd_ = -1;

  std::mutex read_mu_;  // one reader of the notify socket at a time, before mu_
  std::mutex mu_;
  std::condition_variable changed_;
  bool stop_ = false;                            // guarded by mu_
  std::vector<std::string> messages_;            // guarded by mu_: of the current run
  std::vector<std::vector<std::string>> calls_;  // guarded by mu_
  std::set<std::string> failing_;                // guarded by mu_
  std::unique_ptr<program_test::ChildT> child_;  // guarded by mu_
  std::optional<int> exit_code_;                 // guarded by mu_: of the last run
  bool stop_sent_ = false;                       // guarded by mu_
  std::thread notify_thread_;
  std::thread systemctl_thread_;
};

}  // namespace service_test
