/*
 * Builds the text of the systemd unit from the two paths. UnitText quotes each path through
 * UnitWord, so spaces and special characters survive systemd's parsing; nothing is written to disk
 * here.
 */
#include "ferntower/unit.h"

namespace ferntower {

std::string UnitWord(const std::string& word, bool exec) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') out += '\\';
    // Adds the first of two equal characters, the next line adds the second: a%b$ becomes "a%%b$$"
    // with exec and "a%%b$" without.
    if (c == '%' || (exec && c == '$')) out += c;
    out += c;
  }
  return out + "\"";
}

std::string UnitText(const std::string& install, const std::string& data_root) {
  // With install "/" plain joining would give "//quillon".
  const std::string program =
      install == "/" ? "/" + std::string(kProgram) : install + "/" + std::string(kProgram);
  return std::string("[Unit]\n") + "Description=" + kDisplayName + "\n" +
         "RequiresMountsFor=" + UnitWord(data_root, false) + "\n" +
         "\n"
         "[Service]\n"
         "Type=notify\n" +
         "ExecStart=" + UnitWord(program, true) + " " + UnitWord("is", true) + " " +
         UnitWord("auto-started", true) + "\n" +
         "Environment=" + UnitWord("VELTO_DB_ROOT=" + data_root, false) + " " +
         UnitWord("ZTR_ROOT=" + data_root, false) + "\n" +
         "StandardInput=null\n"
         "Restart=no\n"
         "TimeoutStopSec=" +
         std::to_string(kTimeoutStopSec) + "\n" +
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

}  // namespace ferntower
