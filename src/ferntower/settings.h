// The tool's record of the installation: the lines "InstallPath=" and
// "DataRoot=" of a settings file that only root (or the user running the
// tool) can change, and the checks that every file and folder the service's
// command line reaches is as trusted.
#pragma once

#include <string>

namespace ferntower {

inline constexpr const char* kSettingsFile = "/etc/velto/zt/settings.conf";
// Names another settings file (tests); it passes the same checks.
inline constexpr const char* kSettingsEnv = "VELTO_ZT_SETTINGS";

struct SettingsT {
  std::string install_path;  // as written; empty when the line is missing
  std::string data_root;
  std::string error;  // set when the file cannot be used
};

// Reads the settings file, refusing one that is not trusted (see Trusted) or
// holds a key twice. A missing InstallPath line is an error; a missing
// DataRoot is left empty (only install needs it).
SettingsT ReadSettings(const std::string& path);

enum class Kind { kFile, kProgram, kFolder };

// An error text unless `path` is a file (a program: also executable by its
// owner) or folder owned by root or by the user running the tool, and
// writable by neither group nor others. `what` names it in the text.
std::string Trusted(const std::string& path, Kind kind, const std::string& what);

// The absolute path `value` (`what` names it), "\" read as "/", cleaned of
// "." and ".." and repeated "/": empty with `error` set when it is relative,
// holds a control character or is not UTF-8.
std::string CleanAbsolute(const std::string& value, const std::string& what, std::string* error);

}  // namespace ferntower
