/*
 * Turns a command code read from a connection into a handler call, or into a refusal that keeps
 * the stream usable. Dispatch looks the code up in a constant table, checks the caller's right and
 * then runs the handler, which reads its own payload. When a listed command is refused before its
 * handler runs, Discard must consume the payload first, or its bytes would be taken for the next
 * command code. The result tells the connection's loop to go on or to end, mostly from the
 * connection's own ended mark.
 */
#include "server/tcp/dispatch.h"

#include <array>

#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"
#include "server/tcp/handlers.h"

namespace server::tcp {

namespace {

using cust_error::Error;
using K = PayloadKind;
using R = Right;

// Each row gives the code, name, payload kind, required right and handler. The kind matters when a
// command is refused, as it tells Discard whether a length follows the code. Codes must be unique,
// since FindCommand takes the first match; their order is free and gaps count as unknown.
constexpr CommandT kCommands[] = {
    {1, "BaseCreate", K::kYes, R::kCreateBase, &HandleBaseCreate},
    {2, "BaseOpen", K::kYes, R::kNone, &HandleBaseOpen},
    {3, "BaseGetInfo", K::kYes, R::kNone, &HandleBaseGetInfo},
    {4, "BaseGetList", K::kNone, R::kNone, &HandleBaseGetList},
    {5, "BaseRemove", K::kYes, R::kDeleteBase, &HandleBaseRemove},
    {6, "BaseUpdate", K::kYes, R::kCreateBase, &HandleBaseUpdate},
    {7, "BaseClose", K::kYes, R::kNone, &HandleBaseClose},
    {8, "SeriesCreate", K::kYes, R::kCreateSeries, &HandleSeriesCreate},
    {9, "SeriesRemove", K::kYes, R::kDeleteSeries, &HandleSeriesRemove},
    {10, "SeriesUpdate", K::kYes, R::kCreateSeries, &HandleSeriesUpdate},
    {11, "SeriesGetAll", K::kYes, R::kNone, &HandleSeriesGetAll},
    {12, "SeriesGetInfo", K::kYes, R::kNone, &HandleSeriesGetInfo},
    {13, "UserGetList", K::kNone, R::kNone, &HandleUserGetList},
    {14, "UserGetInfo", K::kYes, R::kNone, &HandleUserGetInfo},
    {15, "UserCreate", K::kYes, R::kCreateUser, &HandleUserCreate},
    {16, "UserRemove", K::kYes, R::kDeleteUser, &HandleUserRemove},
    {17, "UserUpdate", K::kYes, R::kCreateUser, &HandleUserUpdate},
    {18, "PropsGetList", K::kNone, R::kNone, &HandlePropsGetList},
    {19, "PropsGetInfo", K::kYes, R::kNone, &HandlePropsGetInfo},
    {20, "PropsSet", K::kYes, R::kUrlSet, &HandlePropsSet},
    {21, "DataGetBoundary", K::kYes, R::kNone, &HandleDataGetBoundary},
    {22, "DataGetCP", K::kYes, R::kNone, &HandleDataGetCP},
    {23, "DataGetFromCP", K::kYes, R::kNone, &HandleDataGetFromCP},
    {24, "DateGetRangeFromCP", K::kYes, R::kNone, &HandleDateGetRangeFromCP},
    {25, "DateGetRangeDirection", K::kYes, R::kNone, &HandleDateGetRangeDirection},
    {26, "DataAddRow", K::kYes, R::kCreateSeries, &HandleDataAddRow},
    {27, "DataDeleteRow", K::kYes, R::kDeleteSeries, &HandleDataDeleteRow},
    {28, "DataDeleteRows", K::kYes, R::kDeleteSeries, &HandleDataDeleteRows},
    {29, "DataAddRowCache", K::kBatch, R::kCreateSeries, &HandleDataAddRowCache},
    {30, "DataGetValueAtTime", K::kYes, R::kNone, &HandleDataGetValueAtTime},
    {31, "DataMathFunc", K::kYes, R::kNone, &HandleDataMathFunc},
    {32, "DataAddRows", K::kBatch, R::kCreateSeries, &HandleDataAddRows},
    {33, "DataGetLastValue", K::kYes, R::kNone, &HandleDataGetLastValue},
    {34, "SeriesGetInfoById", K::kYes, R::kNone, &HandleSeriesGetInfoById},
    {35, "GetAddRowCacheErrors", K::kNone, R::kNone, &HandleGetAddRowCacheErrors},
    {36, "BaseRepair", K::kYes, R::kNone, &HandleBaseRepair},
    {37, "BaseGetTransitValue", K::kYes, R::kNone, &HandleBaseGetTransitValue},
    {38, "BaseSetTransitValue", K::kYes, R::kNone, &HandleBaseSetTransitValue},
    {39, "BaseRemoveTransitValue", K::kYes, R::kNone, &HandleBaseRemoveTransitValue},
    {40, "GroupAdd", K::kYes, R::kNone, &HandleGroupAdd},
    {41, "GroupUpdate", K::kYes, R::kNone, &HandleGroupUpdate},
    {42, "GroupDelete", K::kYes, R::kNone, &HandleGroupDelete},
    {43, "GroupGetAll", K::kYes, R::kNone, &HandleGroupGetAll},
    {44, "GroupGetRefs", K::kYes, R::kNone, &HandleGroupGetRefs},
    {45, "GroupAddRefs", K::kYes, R::kNone, &HandleGroupAddRefs},
    {46, "GroupRemoveRefs", K::kYes, R::kNone, &HandleGroupRemoveRefs},
    {50, "SeriesGetTransitValue", K::kNone, R::kNone, nullptr},
    {51, "SeriesSetTransitValue", K::kNone, R::kNone, nullptr},
    {52, "SeriesRemoveTransitValue", K::kNone, R::kNone, nullptr},
    {60, "BaseGetStat", K::kYes, R::kNone, &HandleBaseGetStat},
};

// kReply means the request is fully consumed and an error may be sent; kNoReply means the reading
// failed or was refused.
enum class Discarded { kReply, kNoReply };

// Reads and drops what follows the code. A refused length, as in a handler,
// gets no reply and leaves the stream where it is.
Discarded Discard(ConnImplT& c, PayloadKind kind) {
  // No length follows such a code, so reading one would eat into the next request. The other
  // kinds, kBatch included, start with a length.
  if (kind == PayloadKind::kNone) return Discarded::kReply;
  auto n = c.GetLenPacket();
  if (!n.ok()) {
    logger::ErrorLogger.Println(n.error().Text());
    return Discarded::kNoReply;
  }
  // Checked before skipping, so a huge announced length cannot keep the server reading. The unread
  // bytes would pass for commands, hence the connection ends.
  if (*n > c.MaxPayload()) {
    logger::ErrorLogger.Println("tcp:", c.RemoteAddr(), "request of", *n, "bytes refused");
    c.MarkEnded();
    return Discarded::kNoReply;
  }
  // A skip that fails midway leaves the position in the stream unknown, so this connection cannot
  // go on either.
  if (Error e = c.Reader().Skip(*n)) {
    logger::ErrorLogger.Println(e.Text());
    c.MarkEnded();
    return Discarded::kNoReply;
  }
  return Discarded::kReply;
}

}  // namespace

std::optional<CommandT> FindCommand(uint8_t code) {
  for (const CommandT& cmd : kCommands) {
    if (cmd.code == code) return cmd;
  }
  return std::nullopt;
}

bool HasRight(const PermissionT& p, Right r) {
  switch (r) {
    case Right::kNone:
      return true;
    case Right::kCreateBase:
      return p.CreateBase;
    case Right::kDeleteBase:
      return p.DeleteBase;
    case Right::kCreateSeries:
      return p.CreateSeries;
    case Right::kDeleteSeries:
      return p.DeleteSeries;
    case Right::kCreateUser:
      return p.CreateUser;
    case Right::kDeleteUser:
      return p.DeleteUser;
    case Right::kUrlSet:
      return p.UrlSet;
  }
  // Reached only by a value outside the enum, which is denied. The switch has no default, so a
  // compiler can warn when a new Right lacks its case.
  return false;
}

Dispatched Dispatch(ConnImplT& c, uint8_t code) {
  if (code == kCmdDisconnect) return Dispatched::kEnd;
  const std::optional<CommandT> cmd = FindCommand(code);
  if (!cmd) {
    logger::ErrorLogger.Println(kUnknownPacket, static_cast<int>(code));
    // An unknown code says nothing about the shape of what follows, so whatever is already
    // buffered is dropped instead of being parsed as commands.
    c.Reader().DropBuffered();
    (void)c.SendError(std::string_view(kUnknownPacket));
    return Dispatched::kNext;
  }
  // These three are passed over silently: nothing is read after the code and no reply is sent,
  // whatever the caller's rights.
  if (code >= 50 && code <= 52) return Dispatched::kNext;
  // Code 5 from a user without DeleteBase, for example, has its length read and its payload
  // skipped, and only then gets the access error.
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
  // A handler's error is only logged here; the connection goes on unless it was marked ended.
  if (Error e = cmd->handler(c)) {
    logger::ErrorLogger.Println("tcp cmd", static_cast<int>(code), ":", e.Text());
  }
  return c.Ended() ? Dispatched::kEnd : Dispatched::kNext;
}

}  // namespace server::tcp
