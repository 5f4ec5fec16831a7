// The interface between the WebSocket dispatcher and the handlers of the web
// commands: the request and reply envelopes, the error filler, what a handler
// sees of its session, and the table of every command with the right it needs,
// the event the dispatcher publishes for it and its default error code.
//
// Adding a command: one row of the table in command.cc, which names its
// handler (declared in commands.h); a row without a handler does not build.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "foundation/concurrency/context.h"
#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"
#include "foundation/event/event.h"
#include "server/registry/users.h"

namespace config {
class CfgT;
}
namespace core {
class BasesT;
}

namespace server::web {

// One request, decoded from one WebSocket message. "cmd", "id" and "p" are
// matched without regard to letter case; "id" must be a text. "p" keeps JSON
// integers exact (int64, or uint64 above its range); other numbers are
// doubles. Null when the message had no "p".
struct InPacketT {
  std::string Command;   // "cmd"
  std::string Id;        // "id"
  nlohmann::json Param;  // "p"
};

// The reply envelope, written as {"cmd","id","p","code","desc"} in that order.
// "p" is null until a handler makes it (as a rule, an empty object first);
// objects keep the order in which the handler inserted their keys.
struct OutPacketT {
  std::string Command;           // "cmd"
  std::string Id;                // "id"
  nlohmann::ordered_json Param;  // "p"
  int64_t Code = 0;              // "code": 0 for success
  std::string Description;       // "desc": the error's whole text
  // When not empty, the JSON text of p's last member "Data", which the handler
  // wrote itself (a range page: a tree per record costs more than the read).
  // "p" is then an object (or null, taken as an empty one) without "Data".
  // Its first DataAt bytes may be the envelope's head (BeginDataText).
  std::string DataText;
  size_t DataAt = 0;
  std::string_view Data() const { return std::string_view(DataText).substr(DataAt); }
};

// No error: nothing changes. A numbered error: its code and text. Any other
// error: `default_code` and the error's text.
void FillError(OutPacketT& out, const cust_error::Error& err, int64_t default_code);

// The event payload of an envelope as it stands (every key written).
event::Payload EnvelopePayload(const OutPacketT& out);

// What a handler sees of the session that runs its request. Valid for the
// length of the handler's call only.
class SessionI {
 public:
  virtual ~SessionI() = default;

  // Login of the session's user (looked up and found enabled for this request).
  virtual const std::string& Login() const = 0;
  // The session's key on the event bus; also the key of its base connects.
  virtual int64_t EventKey() const = 0;
  // The client's address and port as text (the caller's text of Connect).
  virtual const std::string& ClientAddress() const = 0;
  // The request's own context: ends when the client cancels the request, when
  // the session ends and when the server stops. Long reads observe it.
  virtual const concurrency::Context& Context() const = 0;
  // What the handlers work on, as the server was given it: the catalogue of
  // bases (null only in tests without one) and the configuration record
  // (null when the process has none).
  virtual core::BasesT* Bases() const = 0;
  virtual config::CfgT* Config() const = 0;

  // Connects the session to the base on its first use; afterwards the
  // session holds one connection of it until "disconnectBase" or its end.
  // The base stays open at least until this request ends. A failure is put
  // into `out` (default code -1) and returned.
  virtual cust_error::Error DoBaseConnect(std::string_view base_name, OutPacketT& out) = 0;
  // "connectBase": 10007 when the session holds the base already; else the
  // catalogue's Connect, whose error is returned unchanged.
  virtual cust_error::Error ConnectBase(std::string_view base_name) = 0;
  // "disconnectBase": when the session holds the base, takes it out of the
  // session's set and releases the connection once the session's other
  // requests that use it have ended; true then. False when the session did
  // not hold it (nothing released). The catalogue's error is returned.
  virtual cust_error::Result<bool> DisconnectBase(std::string_view base_name) = 0;
  // Whether the session holds a connection of the base.
  virtual bool HoldsBase(std::string_view base_name) const = 0;
};

// A handler writes its results into out.Param, or an error into "code" and
// "desc" (FillError), and returns the failure: the dispatcher publishes an
// "after success" event only when it returns none.
using HandlerFn = cust_error::Error (*)(const InPacketT& in, OutPacketT& out, SessionI& session);

// The flag of PermissionT that a command needs.
enum class Right {
  kNone,
  kUrlSet,
  kCreateUser,
  kDeleteUser,
  kCreateSeries,
  kDeleteSeries,
  kCreateBase,
  kDeleteBase,
  kCreateBackup,
  kControlBackup,
  kDeleteBackup,
};

bool HasRight(const PermissionT& p, Right r);

// When the dispatcher publishes a command's event.
enum class EventRule {
  kNone,          // never
  kAfterSuccess,  // the handler returned no error; the session's key
  kAlways,        // whatever the outcome; the key -1
  kInside,        // the handler publishes it itself
  kClient,        // "sendEvent": the handler publishes the client's own event
};

// Default codes of errors without a number, as the handlers pass them to
// FillError; kNoCode where the command reports only numbered errors.
inline constexpr int64_t kNoCode = 0;

struct CommandT {
  std::string_view name;
  Right right;
  EventRule rule;
  int64_t event_kind;  // meaningful for kAfterSuccess and kAlways
  // The codes that the command's steps give an unnumbered error, first the
  // main one (kNoCode: none); the handler's description says which step
  // uses which.
  int64_t codes[3];
  // Null only for "cancel", which the session answers itself; a null
  // handler that a test plugs answers as an unknown command (11001).
  HandlerFn handler;
};

// Every command, in the order of the table.
std::span<const CommandT> Commands();
// The row of `name` (exact, case-sensitive), or null for an unknown name.
const CommandT* FindCommand(std::string_view name);

// Puts `fn` into the row of `name` (tests only; before any session runs).
void PlugHandlerForTest(std::string_view name, HandlerFn fn);

}  // namespace server::web
