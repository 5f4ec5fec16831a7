// Runs systemctl: always the program at its fixed path (a test may name
// another, which passes the same trust checks), never through a shell or a
// PATH lookup, never asking for a password.
#pragma once

#include <string>
#include <vector>

namespace ferntower {

inline constexpr const char* kSystemctl = "/usr/bin/systemctl";
// Test overrides of the fixed paths.
inline constexpr const char* kSystemctlEnv = "FERNTOWER_TEST_SYSTEMCTL";
inline constexpr const char* kUnitDirEnv = "FERNTOWER_TEST_UNIT_DIR";

struct RunT {
  std::string out;    // standard output
  std::string error;  // empty when it ran and exited with 0
};

// `program` --no-ask-password `args`...; its standard error goes to ours.
RunT RunSystemctl(const std::string& program, const std::vector<std::string>& args);

}  // namespace ferntower
