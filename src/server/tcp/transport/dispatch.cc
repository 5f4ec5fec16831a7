/*
 * Turns one command code into at most one handler call and tells the loop whether to read on. The
 * code is looked up, the user's right checked, then the handler run. A command refused for its
 * right or for want of a handler has its payload read off first, so that the next byte is again a
 * code.
 */
#include "server/tcp/transport/dispatch.h"

#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"

namespace server::tcp {

namespace {

using cust_error::Error;

enum class Discarded { kReply, kNoReply };

// Reads and drops what follows the code. A refused length, as in a handler,
// gets no reply and leaves the stream where it is.
Discarded Discard(ConnImplT& c, PayloadKind kind) {
  if (kind == PayloadKind::kNone) return Discarded::kReply;
  auto n = c.GetLenPacket();
  if (!n.ok()) {
    logger::ErrorLogger.Println(n.error().Text());
    return Discarded::kNoReply;
  }
  if (*n > c.MaxPayload()) {
    logger::ErrorLogger.Println("tcp:", c.RemoteAddr(), "request of", *n, "bytes refused");
    c.MarkEnded();
    return Discarded::kNoReply;
  }
  if (Error e = c.Reader().Skip(*n)) {
    logger::ErrorLogger.Println(e.Text());
    c.MarkEnded();
    return Discarded::kNoReply;
  }
  return Discarded::kReply;
}

}  // namespace

Dispatched Dispatch(ConnImplT& c, uint8_t code) {
  if (code == kCmdDisconnect) return Dispatched::kEnd;
  const std::optional<CommandT> cmd = FindCommand(code);
  if (!cmd) {
    logger::ErrorLogger.Println(kUnknownPacket, static_cast<int>(code));
    // No table entry says whether a payload follows, so buffered bytes are dropped rather than
    // taken for further codes.
    c.Reader().DropBuffered();
    (void)c.SendError(std::string_view(kUnknownPacket));
    return Dispatched::kNext;
  }
  if (code >= 50 && code <= 52) return Dispatched::kNext;
  if (!HasRight(c.User().Permission, cmd->right)) {
    if (Discard(c, cmd->kind) == Discarded::kReply) {
      (void)c.SendError(Error(cust_error::IncorrectAccesDenied));
    }
    return c.Ended() ? Dispatched::kEnd : Dispatched::kNext;
  }
  if (cmd->handler == nullptr) {
    if (Discard(c, cmd->kind) == Discarded::kReply) {
      (void)c.SendError(std::string_view(kNotSupported));
    }
    return c.Ended() ? Dispatched::kEnd : Dispatched::kNext;
  }
  // A handler's error is only logged; the loop ends when the connection was marked ended, as after
  // a failed payload read.
  if (Error e = cmd->handler(c)) {
    logger::ErrorLogger.Println("tcp cmd", static_cast<int>(code), ":", e.Text());
  }
  return c.Ended() ? Dispatched::kEnd : Dispatched::kNext;
}

}  // namespace server::tcp
