// The shared state of one web server, seen by its connections and sessions.
// Internal to this folder.
#pragma once

#include <atomic>
#include <utility>
// Asio 1.74 uses std::exchange without including <utility>.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/concurrency/context.h"
#include "server/web/transport/url.h"
#include "server/web/transport/web_server.h"
#include "server/web/transport/worker_pool.h"

namespace server::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

using RequestT = http::request<http::string_body>;
using ResponseT = http::response<http::string_body>;

// One place of the connection caps, held by a connection and then by its
// WebSocket session; freed when the last holder ends.
struct SlotT;

struct WebServerT::Impl {
  Impl(WebServerT& self, const WebOptionsT& opts);

  WebServerT& self;
  const WebOptionsT& opts;
  LoginsT& users;
  Con& connects;
  event::EventSystemT& bus;
  core::BasesT* Bases() const;
  config::CfgT* Config() const;

  // Connection caps and the live connections and sessions (for the stop).
  // Declared before the io_context: the handlers it still holds when it is
  // destroyed end their connections, which give their places back here.
  std::mutex mu;
  std::condition_variable ended;  // a session or connection ended
  std::map<std::string, size_t, std::less<>> per_host;
  size_t total = 0;
  uint64_t next_id = 0;
  std::map<uint64_t, std::weak_ptr<HttpConnT>> conns;
  std::map<uint64_t, std::weak_ptr<WsSessionT>> sessions;

  // The encoding of the batch being delivered, shared by every session.
  std::mutex enc_mu;
  uint64_t enc_delivery = 0;
  bool enc_flag = false;
  bool enc_valid = false;
  std::shared_ptr<const std::string> enc_text;

  // One io_context per I/O thread, the connections dealt to them in turn: a
  // connection's handlers keep to one thread, so the threads share no
  // scheduler lock and the steps of a reply wake no other thread.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<size_t> next_ioc{0};
  // On a strand of its own: the stop closes it while an accept may complete.
  tcp::acceptor acceptor;
  std::vector<std::thread> io_threads;
  WorkerPoolT pool;
  const concurrency::Context root = concurrency::Context::WithCancel(concurrency::Context());
  std::atomic<bool> stopping{false};
  int64_t bus_key = -1;  // the server's own observer: user changes

  // A place for a connection from `host`; null when a cap is reached.
  std::shared_ptr<SlotT> TakeSlot(const std::string& host);
  // The io_context of the next connection.
  asio::io_context& NextContext();
  void Accept();
  void Forget(uint64_t id, bool session);
};

struct SlotT {
  WebServerT::Impl* impl;
  std::string host;
  ~SlotT();
};

// "address:port" of an endpoint, IPv6 in brackets.
std::string EndpointText(const tcp::endpoint& ep);

// Responses of the routes (the CORS headers are added by the connection).
ResponseT TextResponse(const RequestT& req, http::status status, std::string_view body);
ResponseT EmptyResponse(const RequestT& req);

// Static files of the client folder (static_files.cc).
ResponseT ServeStatic(const WebOptionsT& opts, const RequestT& req, const TargetT& target);

// GET "login" (login.cc). The salt step and a malformed request are answered
// at once (`answer`); a proof or a token is put in the back-off's line
// (`attempt`, none without a back-off; `wake` is told when its turn may have
// come) and checked by CheckLogin when the attempt says, or refused
// unchecked when `check` is false. CheckLogin reports the outcome.
struct LoginPlanT {
  std::optional<ResponseT> answer;
  std::optional<LoginGuardT::AttemptT> attempt{};
};
LoginPlanT PlanLogin(WebServerT::Impl& s, const RequestT& req, const TargetT& target,
                     const std::string& remote, LoginGuardT::WakeFn wake);
ResponseT CheckLogin(WebServerT::Impl& s, const RequestT& req, const TargetT& target,
                     const std::string& remote, bool check, LoginGuardT::AttemptT* attempt);
// The login the back-off counts an attempt under: empty for a token.
std::string AttemptLogin(const TargetT& target);

// The user of a session key as a WebSocket, its requests or a plain read
// offer it: gone (removed or disabled), or one that may not use the server
// from `remote`. An admitted user's record goes to `user` when asked.
enum class KeyUser { kAdmitted, kGone, kElsewhere };
KeyUser CheckKeyUser(WebServerT::Impl& s, const std::string& login, const std::string& remote,
                     UserPtr* user = nullptr);

// Plain reads (plain_reads.cc). The session key of an enabled user (header
// "session-uid", else the query) is checked first; `Api` runs on a worker.
std::optional<ResponseT> CheckReadKey(WebServerT::Impl& s, const RequestT& req,
                                      const TargetT& target, const std::string& remote,
                                      std::chrono::milliseconds& delay);
ResponseT Api(WebServerT::Impl& s, const RequestT& req, const TargetT& target,
              std::string_view command, const std::string& remote);
ResponseT Info(WebServerT::Impl& s, const RequestT& req);
ResponseT GetConnects(WebServerT::Impl& s, const RequestT& req);

}  // namespace server::web
