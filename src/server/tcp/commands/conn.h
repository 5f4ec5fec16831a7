// What a command handler of the binary protocol sees of its connection.
//
// The server (server.cc) owns the socket, the login and the session; command
// handlers read their own payload, call the engine through the catalogue the
// connection hands them and write exactly one reply through this interface.
// Tests drive handlers with the in-memory connection of conn_fake_for_test.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brisklet/brisklet.h"
#include "foundation/concurrency/context.h"
#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"
#include "server/registry/users.h"

namespace config {
class CfgT;
}
namespace core {
class BasesT;
class Sorvik;
}

namespace server::tcp {

inline constexpr int64_t kMaxReplyPayload = 0x7FFFFFFF;
inline constexpr const char* kReplyTooLarge = "reply too large";

class StackT;       // the session's error ring of cached writes (cached_writes.h)
class CacheQueueT;  // the connection's queue of cached batches (cached_writes.h)

// A client base id bound to an open base.
struct DbPair {
  std::shared_ptr<core::Sorvik> Db;
  int64_t key = 0;  // key in the process-wide registry of bases opened over TCP
  // Cached batches being written through this binding right now.
  std::shared_ptr<std::atomic<int64_t>> use = std::make_shared<std::atomic<int64_t>>(0);
};

class ConnT {
 public:
  virtual ~ConnT() = default;

  // ---- framing ----
  // The I32 length of a request; "invalid packet len" when its top bit is set.
  virtual cust_error::Result<int32_t> GetLenPacket() = 0;
  // Exactly `len` bytes into `out` (resized). A length above the server's
  // payload bound fails and marks the connection for closing.
  virtual cust_error::Error GetBuff(std::vector<uint8_t>& out, int32_t len) = 0;
  // GetLenPacket then GetBuff.
  virtual cust_error::Result<std::vector<uint8_t>> GetPacket() = 0;

  // Replies, each written in one write. SendData takes a writer made with
  // brisklet kind 0 (type byte, length, payload).
  virtual cust_error::Error SendDone() = 0;
  virtual cust_error::Error SendData(brisklet::BriskletT& reply) = 0;
  virtual cust_error::Error SendRaw(std::span<const uint8_t> bytes) = 0;
  // Error reply with the text; the empty text is the lone byte 1.
  virtual cust_error::Error SendError(std::string_view text) = 0;
  cust_error::Error SendError(const cust_error::Error& err) { return SendError(err.Text()); }

  // ---- identity ----
  virtual const UserT& User() const = 0;
  // Remote address with its port ("1.2.3.4:5000", "[::1]:5000").
  virtual std::string_view RemoteAddr() const = 0;
  // Host part of the remote address.
  virtual std::string_view Ip() const = 0;
  // Cancelled when the connection is torn down; handed to long reads.
  virtual const concurrency::Context& Ctx() const = 0;
  // True once the connection itself is being torn down (server stop or the
  // peer gone): the only time a handler stays silent.
  virtual bool TearingDown() const = 0;
  // The server's stop flag (null: none), for work that must end at a stop
  // even while the connection's queued batches are still written.
  virtual const std::atomic<bool>* ServerStop() const { return nullptr; }
  // The largest reply payload: the request bound, and never more than an I32
  // length carries. A larger reply is refused before it is built.
  virtual int64_t MaxReply() const { return kMaxReplyPayload; }

  // ---- what the handlers work on, as the server was given it ----
  // The catalogue of bases (never null while handlers run).
  virtual core::BasesT& Bases() const = 0;
  // The configuration record; null when the process has none.
  virtual config::CfgT* Config() const = 0;

  // ---- bases bound to client base ids ----
  // Binds `id` to the base `name` (10017 when the id is bound already).
  virtual cust_error::Error BindBase(int64_t id, std::string_view name) = 0;
  // Unbinds `id` (10011 when unknown), waiting for cached writes through it.
  virtual cust_error::Error UnbindBase(int64_t id) = 0;
  // The open engine of `id`: 10008 when unbound, 10009 when its base is closed.
  virtual cust_error::Result<std::shared_ptr<core::Sorvik>> ResolveBase(int64_t id) = 0;
  // The binding of `id` under the connection lock held by `lock` (cached
  // writes); nullptr when unbound.
  virtual std::mutex& ConnLock() = 0;
  virtual const DbPair* FindBinding(int64_t id) const = 0;  // caller holds ConnLock()

  // ---- cached writes ----
  virtual std::shared_ptr<StackT> ErrorStack() = 0;
  // The queue of cached batches; nullptr before login.
  virtual CacheQueueT* CacheQueue() = 0;
};

// A command handler: reads its payload, writes its one reply, and returns an
// error only for the log.
using HandlerFn = cust_error::Error (*)(ConnT&);

}  // namespace server::tcp
