// ConnImplT: a client connection of the TCP server as its command handlers
// see it (ConnT). It reads through the connection's buffered frame reader,
// writes each reply in one write, and keeps the connection's bindings of
// client base ids to bases of the registry of bases opened over TCP.
//
// The connection's own thread reads, runs the handlers and changes the
// bindings (under the connection lock); the consumer of cached batches reads
// the bindings under the same lock. Lock order: the connection lock before
// the lock of that registry (BaseHoldsT).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/bases/bases.h"
#include "foundation/config/config.h"
#include "server/registry/base_holds.h"
#include "server/tcp/commands/conn.h"
#include "server/tcp/transport/framing.h"

namespace server::tcp {

// What a connection takes from its server.
struct ConnEnvT {
  BaseHoldsT* dbs = nullptr;
  int64_t max_payload = int64_t{256} << 20;
  const std::atomic<bool>* stop = nullptr;  // the server's stop; null: never
  int64_t max_cache_queue = int64_t{64} << 20;  // bytes of cached batches waiting
  core::BasesT* bases = nullptr;  // the catalogue the handlers use (null: core::Bases)
  config::CfgT* cfg = nullptr;    // the configuration record they use (null: config::Cfg())
};

class ConnImplT final : public ConnT {
 public:
  // Takes `fd` over: it stays open until Close (or destruction). `remote` is
  // the peer's address with its port.
  ConnImplT(int fd, std::string remote, ConnEnvT env);
  ~ConnImplT() override;  // drains the queue; releases nothing of the registry

  // ---- framing ----
  cust_error::Result<int32_t> GetLenPacket() override;
  cust_error::Error GetBuff(std::vector<uint8_t>& out, int32_t len) override;
  cust_error::Result<std::vector<uint8_t>> GetPacket() override;
  cust_error::Error SendDone() override;
  cust_error::Error SendData(brisklet::BriskletT& reply) override;
  cust_error::Error SendRaw(std::span<const uint8_t> bytes) override;
  using ConnT::SendError;
  cust_error::Error SendError(std::string_view text) override;

  // ---- identity ----
  const UserT& User() const override;
  std::string_view RemoteAddr() const override { return remote_; }
  std::string_view Ip() const override { return ip_; }
  const concurrency::Context& Ctx() const override { return ctx_; }
  bool TearingDown() const override;
  const std::atomic<bool>* ServerStop() const override { return env_.stop; }
  int64_t MaxReply() const override { return std::min(env_.max_payload, kMaxReplyPayload); }

  core::BasesT& Bases() const override {
    return *(env_.bases != nullptr ? env_.bases : core::Bases);
  }
  config::CfgT* Config() const override {
    return env_.cfg != nullptr ? env_.cfg : config::Cfg();
  }

  // ---- bindings ----
  cust_error::Error BindBase(int64_t id, std::string_view name) override;
  cust_error::Error UnbindBase(int64_t id) override;
  cust_error::Result<std::shared_ptr<core::Sorvik>> ResolveBase(int64_t id) override;
  std::mutex& ConnLock() override { return mu_; }
  const DbPair* FindBinding(int64_t id) const override;

  // ---- cached writes ----
  std::shared_ptr<StackT> ErrorStack() override { return ring_; }
  CacheQueueT* CacheQueue() override { return queue_.get(); }

  // ---- the server's side ----
  FrameReaderT& Reader() { return reader_; }
  int fd() const { return fd_; }
  int64_t MaxPayload() const { return env_.max_payload; }
  std::chrono::steady_clock::time_point AcceptedAt() const { return accepted_at_; }
  // Written by the connection's own thread only; Revoke reads it from others.
  void SetUser(UserPtr user) {
    std::lock_guard lock(user_mu_);
    user_ = std::move(user);
  }
  // When the connection's user is `login`, ends it after the command in
  // progress (any thread): nothing more is read, the reply being made still
  // goes out, and its session is not kept for resumption.
  bool Revoke(std::string_view login);
  bool Revoked() const { return revoked_; }
  const UserPtr& UserRecord() const { return user_; }
  void SetErrorStack(std::shared_ptr<StackT> ring) { ring_ = std::move(ring); }
  // Takes over bindings (a resumed session's) and rebuilds the per-base counts.
  void AdoptBindings(std::map<int64_t, DbPair> dbs);
  std::map<int64_t, DbPair> TakeBindings();
  // Makes and starts a new queue of cached batches. When the system refuses
  // its thread there is no queue: the batches are written as they come.
  void StartQueue();
  // Closes the queue and waits until every queued batch is written.
  void DrainQueue();
  // Nothing more is read: the peer is gone or a request could not be held.
  void MarkEnded() { ended_ = true; }
  bool Ended() const { return ended_; }
  void Cancel() { ctx_.Cancel(); }
  // Wakes the connection's blocked reads and writes (any thread); the socket
  // stays open until Close.
  void Shutdown();
  // Closes the socket; only the connection's own thread calls it.
  void Close();
  // Client base ids bound to the base (tests).
  int DbNameCount(const std::string& name) const;

 private:
  const int fd_;
  const std::string remote_;
  const std::string ip_;
  const ConnEnvT env_;
  const std::chrono::steady_clock::time_point accepted_at_ = std::chrono::steady_clock::now();
  FrameReaderT reader_;
  concurrency::Context ctx_;
  std::atomic<bool> ended_{false};
  std::mutex write_mu_;
  std::mutex fd_mu_;     // orders Shutdown against Close
  bool closed_ = false;  // guarded by fd_mu_

  std::mutex user_mu_;  // SetUser against Revoke
  UserPtr user_;
  std::atomic<bool> revoked_{false};
  std::shared_ptr<StackT> ring_;
  std::unique_ptr<CacheQueueT> queue_;

  std::mutex mu_;                       // the connection lock
  std::map<int64_t, DbPair> dbs_;       // changed under mu_ by the connection's thread
  std::map<std::string, int> db_name_;  // base name -> ids bound to it; own thread only
};

}  // namespace server::tcp
