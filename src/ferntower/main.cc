// Ferntower: the service manager tool of the archive server.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "ferntower/tool.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return ferntower::Main(
      args,
      [](const char* name) {
        const char* v = std::getenv(name);
        return v != nullptr ? std::string(v) : std::string();
      },
      nullptr, std::cerr);
}
