// The console stop reader: a line beginning with "q" or "Q" on standard input
// stops the server as a terminate signal does. Runs only where an operator
// sits at the console (start-up starts it when ZTR_ROOT is set).
#pragma once

#include <cstddef>

#include "server/frame/stop_queues.h"

namespace server::frame {

// Longest line the reader takes; a longer one ends it.
inline constexpr size_t kMaxConsoleLine = 65535;

// Reads `fd` line by line (a line ends at "\n"; a "\r" before it is dropped)
// and skips empty lines. The first line beginning with "q" or "Q" pushes
// SIGTERM onto the signal queue, waiting while it is full, and ends the
// reader. A longer line than kMaxConsoleLine, a read error or the end of the
// input end it without a push.
void RunConsoleReader(int fd, StopQueuesT& queues);

}  // namespace server::frame
