// WsSessionT: one WebSocket session of a logged-in web client. The reader
// turns messages into requests, at most kInFlight of them run on the worker
// pool at a time (kInFlight more wait, then the reader pauses, and the idle
// time-out with it), "cancel" is answered by the reader itself. Replies and
// events go through one bounded queue to the writer; a client that lets it
// overflow is dropped. The event observer only encodes (once for all
// sessions where it can) and pushes.
//
// Bases: the session holds one catalogue connection per base it has used
// (first use, or "connectBase") until "disconnectBase" or its end, through a
// registry of holds of its own (BaseHoldsT) under its event key; a command
// that uses a base keeps it open until the command ends.
//
// Lock order: the bus lock, then the session lock (mu_), then the queue lock
// (out_mu_). Nothing that holds mu_ calls the bus, the registry of holds or
// the catalogue.
#pragma once

#include <atomic>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/registry/base_holds.h"
#include "server/registry/connections.h"
#include "server/web/commands/command.h"
#include "server/web/transport/server_impl.h"

namespace server::web {

namespace websocket = boost::beast::websocket;

class WsSessionT : public std::enable_shared_from_this<WsSessionT> {
 public:
  static constexpr size_t kInFlight = 10;

  WsSessionT(WebServerT::Impl& server, beast::tcp_stream stream, std::shared_ptr<SlotT> slot,
             std::shared_ptr<void> counted, uint64_t id, std::string login, std::string key,
             std::string remote);
  ~WsSessionT();

  // Answers the handshake (with the key as the chosen subprotocol) and runs.
  void Start(RequestT req);
  // Closes the session with `code` (from any thread). A client that has not
  // answered the close handshake within the close time-out is cut off.
  void Close(websocket::close_code code);
  const std::string& LoginName() const { return login_; }

 private:
  friend class RequestViewT;
  struct JobT {
    uint64_t serial = 0;
    concurrency::Context ctx;
  };
  struct PendingT {
    InPacketT in;
    bool binary = false;
    uint64_t serial = 0;
    concurrency::Context ctx;
  };
  struct OutMsgT {
    std::shared_ptr<const std::string> text;
    bool binary = false;
  };
  struct BaseUseT {
    bool held = false;  // the session holds a connection (sessionBases)
    int in_flight = 0;  // commands using the base now
    int owed = 0;       // releases left to the last of them
  };

  // The idle time-out (pings, then the end) on or off.
  void WatchIdle(bool on);
  void OnAccept(beast::error_code ec);
  void DoRead();
  void OnRead(beast::error_code ec, size_t n);
  void OnMessage(std::string text, bool binary);
  void Cancel(const InPacketT& in, bool binary);
  void StartWorker(PendingT job);
  void RunJob(PendingT& job);
  void JobDone();
  void RemoveJob(const std::string& id, uint64_t serial);
  // The session's user while it is enabled and its permitted address admits
  // the client.
  cust_error::Result<UserPtr> LiveUser();
  void UserGone();
  void EndRead(beast::error_code ec);
  // Strand only, the handshake answered: the close handshake, and the cut
  // once the close time-out has passed and the read has not ended.
  void BeginClose(websocket::close_code code);
  void CutAtCloseDeadline();
  void MaybeFinish();
  void Finish();

  // Non-blocking: queues one message for the writer; an overflow closes the
  // session.
  void Push(std::shared_ptr<const std::string> text, bool binary);
  void PushEnvelope(const OutPacketT& out, bool binary);
  void DoWrite();
  void OnWrite(beast::error_code ec);
  void WriterEnded();
  void OnEvents(const std::vector<event::EventT>& batch, bool flag);

  // Bases (see RequestViewT).
  cust_error::Error Use(std::string_view name, std::vector<std::string>& pinned, OutPacketT& out);
  void Unpin(const std::vector<std::string>& pinned);
  cust_error::Error ConnectBase(std::string_view name);
  cust_error::Result<bool> DisconnectBase(std::string_view name, const concurrency::Context& ctx);
  bool Holds(std::string_view name);
  // Gives one hold of the base back to the registry, logging a failure.
  void Release(const std::string& name);
  core::BasesT* Bases() const { return server_.Bases(); }

  WebServerT::Impl& server_;
  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer close_timer_;  // strand only
  std::shared_ptr<SlotT> slot_;
  std::shared_ptr<void> counted_;  // the request's place in WebApiConnections
  const uint64_t id_;
  const std::string login_;
  const std::string key_;
  const std::string remote_;
  const concurrency::Context ctx_;
  ConnectT record_;
  int64_t event_key_ = -1;
  // The session's holds on bases; made with the event key at the accept.
  std::unique_ptr<BaseHoldsT> holds_;
  beast::flat_buffer buffer_;
  RequestT req_;  // the handshake, kept until it is answered

  // Strand only.
  std::deque<PendingT> waiting_;
  size_t running_ = 0;
  bool paused_ = false;
  bool read_ended_ = false;
  bool finishing_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool accepted_ = false;
  websocket::close_code close_on_accept_ = websocket::close_code::none;
  uint64_t serial_ = 0;

  // The session lock.
  std::mutex mu_;
  std::condition_variable bases_cv_;
  std::map<std::string, JobT, std::less<>> jobs_;
  std::map<std::string, BaseUseT, std::less<>> bases_;
  std::atomic<bool> closed_{false};

  // The queue of the writer.
  std::mutex out_mu_;
  std::deque<OutMsgT> out_;
  size_t out_bytes_ = 0;
  bool out_closed_ = false;
  websocket::close_code close_code_ = websocket::close_code::none;
};

}  // namespace server::web
