#include "server/frame/console_reader.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

namespace server::frame {

namespace {

// True when the line asks for the stop.
bool IsStopLine(const std::string& line) {
  return !line.empty() && (line[0] == 'q' || line[0] == 'Q');
}

}  // namespace

void RunConsoleReader(int fd, StopQueuesT& queues) {
  std::string line;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        // The limit holds the line without its "\r", which may still come.
        if (line.size() > kMaxConsoleLine) return;
        line.push_back(buf[i]);
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > kMaxConsoleLine) return;
      if (IsStopLine(line)) {
        queues.PushSignal(SIGTERM);
        return;
      }
      line.clear();
    }
  }
}

}  // namespace server::frame
