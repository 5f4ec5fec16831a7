// Ferntower: installs, removes, starts and stops the service that runs the
// server, through systemd. It shares nothing with the server: it finds the
// server through the settings file and reaches the service only through
// systemctl and the unit file.
//
// Every routine returns an error text, empty on success.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "ferntower/systemctl.h"

namespace ferntower {

// Control requests and the states they wait for, in the numbers of the
// service's status reports.
inline constexpr int kControlStop = 1;
inline constexpr int kControlPause = 2;
inline constexpr int kControlContinue = 3;
inline constexpr int kStateStopped = 1;
inline constexpr int kStatePaused = 7;
inline constexpr int kStateRunning = 4;

inline constexpr auto kPollEvery = std::chrono::milliseconds(300);
inline constexpr auto kControlTimeout = std::chrono::seconds(10);

struct ToolT {
  std::string unit_dir = UnitDir();
  // Runs systemctl with these arguments after "--no-ask-password".
  std::function<RunT(const std::vector<std::string>& args)> systemctl;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<void(std::chrono::milliseconds)> sleep;

  static std::string UnitDir();
  std::string UnitPath() const;
};

// Writes the unit (never over an existing one), then daemon-reload and
// enable; when those fail the unit is removed again. The shipped default
// configuration is copied to the data root first when none is there.
std::string Install(const ToolT& tool, const std::string& install, const std::string& data_root);
// Disables the unit, deletes it and reloads; a running service keeps running.
std::string Remove(const ToolT& tool);
// Asks for the start and does not wait for it.
std::string StartService(const ToolT& tool);
// Sends a control request and waits for the wanted state. Only stop exists
// for this service; pause and continue are refused.
std::string ControlService(const ToolT& tool, int request, int wanted);

// The program. `args` from the program's path on; `env` reads a variable
// (empty when unset); `tool` null: the real systemctl and unit folder, or
// their test overrides. Writes its messages to `err`, returns the exit code.
int Main(const std::vector<std::string>& args, const std::function<std::string(const char*)>& env,
         const ToolT* tool, std::ostream& err);

}  // namespace ferntower
