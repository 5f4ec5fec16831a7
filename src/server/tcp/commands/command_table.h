// The command table of the binary protocol: the right each command needs,
// what follows its code, its handler. The dispatcher (transport/dispatch.h)
// runs it.
#pragma once

#include <cstdint>
#include <optional>

#include "server/registry/users.h"
#include "server/tcp/commands/conn.h"

namespace server::tcp {

// What follows a command code: nothing, an I32 length and a payload read by
// the handler, or a row batch read by the handler itself (same framing).
enum class PayloadKind { kNone, kYes, kBatch };

enum class Right {
  kNone,
  kCreateBase,
  kDeleteBase,
  kCreateSeries,
  kDeleteSeries,
  kCreateUser,
  kDeleteUser,
  kUrlSet,  // property changes: a port, a retention or a folder of new bases
};

struct CommandT {
  uint8_t code;
  const char* name;
  PayloadKind kind;
  Right right;
  HandlerFn handler;  // null: not served by this server ("command not supported")
};

inline constexpr uint8_t kCmdDisconnect = 0;

// The row of `code`; nullopt for a code that names no command.
std::optional<CommandT> FindCommand(uint8_t code);
bool HasRight(const PermissionT& p, Right r);

inline constexpr const char* kUnknownPacket = "unknown packet";
inline constexpr const char* kNotSupported = "command not supported";

}  // namespace server::tcp
