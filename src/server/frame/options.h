// The command line of the server: single-dash options ("-cfg x", "-cfg=x";
// "--cfg" means the same), parsed up to the first argument that is not an
// option, so the words that a service manager appends are left alone.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace server::frame {

struct OptionsT {
  std::string cfg;  // default: data root + "config.db.json"
  int64_t cpu = 1;
  std::string size = "500gb";
  int64_t debug = 0;
  int64_t tp = 7777;

  // Whether the option of that name was given.
  bool isFlagPassed(std::string_view name) const { return passed.count(std::string(name)) > 0; }

  std::set<std::string> passed;
};

struct ParsedOptionsT {
  enum Kind { kRun, kHelp, kError };
  Kind kind = kRun;
  OptionsT options;
  // kError: what was wrong, one line.
  std::string error;
};

// Parses the arguments after the program name. An unknown option, a missing
// or malformed value (integers are decimal 64-bit, a size must parse as a
// size, a TCP port is 1 to 65535) is kError; "-h" and "-help" are kHelp.
ParsedOptionsT ParseOptions(std::span<const std::string> args, std::string_view default_cfg);

// Every option with its help text and default.
std::string Usage(std::string_view program, std::string_view default_cfg);

// The debug switches that the option "debug" selects: above 0 turns debug
// mode on at level N - N/10, and from 10 on also the writing of debug lines
// to the log file; 0 and below leave everything off.
struct DebugSwitchesT {
  bool mode = false;
  int64_t level = 0;
  bool write = false;
  bool operator==(const DebugSwitchesT&) const = default;
};
DebugSwitchesT DebugSwitches(int64_t option);

}  // namespace server::frame
