// The handlers of the web commands plugged into the command table
// (command.h): one {"name", Function} line per command.
#include <vector>

#include "server/web/command.h"

namespace server::web {

namespace {

const std::vector<HandlerEntry> kHandlers = {
};

}  // namespace

std::span<const HandlerEntry> PluggedHandlers() { return kHandlers; }

}  // namespace server::web
