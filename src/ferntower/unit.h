// The systemd unit that runs the server as the service.
#pragma once

#include <string>

namespace ferntower {

inline constexpr const char* kServiceName = "Velto Archives Service";
inline constexpr const char* kDisplayName = "Velto сервер архивирования";
inline constexpr const char* kUnitFile = "velto-archives-service.service";
inline constexpr const char* UnitDir = "/etc/systemd/system";
// The server program in the install folder.
inline constexpr const char* kProgram = "quillon";
// Bases may take long to close: the server extends this while it stops.
inline constexpr int kTimeoutStopSec = 300;

// One word of a unit line in double quotes, escaped so that systemd reads
// back exactly `word`: "\" and the quote take a backslash, "%" (a specifier)
// is doubled, and with `exec` so is "$" (a variable in ExecStart).
// The word holds no control characters (the caller refuses them).
std::string UnitWord(const std::string& word, bool exec);

// The unit text: notify type, `install`/quillon with "is" and "auto-started",
// the data root as VELTO_DB_ROOT and as the log root ZTR_ROOT, no standard
// input, no restart, started with the machine. Both paths are absolute and
// clean.
std::string UnitText(const std::string& install, const std::string& data_root);

}  // namespace ferntower
