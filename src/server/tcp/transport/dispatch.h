// The dispatcher of the command loop: runs one command of the command table
// (commands/command_table.h) on a connection, after its right is checked.
#pragma once

#include <cstdint>

#include "server/tcp/commands/command_table.h"
#include "server/tcp/transport/conn_impl.h"

namespace server::tcp {

enum class Dispatched { kNext, kEnd };

// Runs one command whose code has been read.
Dispatched Dispatch(ConnImplT& c, uint8_t code);

}  // namespace server::tcp
