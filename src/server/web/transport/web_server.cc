/*
 * Runs the web listener and the life of each connection, from accept to shutdown. Impl::Accept
 * gives each socket a strand and a counted slot, then an HttpConnT loops through read, route and
 * write until it closes or hands its stream to a WsSessionT. Impl's maps of live connections and
 * sessions hold weak pointers under one mutex; Forget takes entries out and wakes Stop, which
 * waits for both maps to empty. Connection state is touched on the connection's strand, while
 * "api" reads run on the worker pool and post their answer back. Start must succeed before the
 * threads exist, and Stop takes things down in a fixed order.
 */
#include "server/web/transport/web_server.h"

#include <sched.h>

#include <algorithm>

#include "core/bases/state_info.h"
#include "foundation/config/config.h"
#include "foundation/logger/logger.h"
#include "server/registry/address.h"
#include "server/registry/login_guard.h"
#include "server/registry/user_admin.h"
#include "server/web/transport/server_impl.h"
#include "server/web/transport/ws_session.h"

namespace server::web {

using cust_error::Error;

// An IPv6 address contains colons itself, so it is bracketed to keep the port apart from it.
std::string EndpointText(const tcp::endpoint& ep) {
  const asio::ip::address a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

namespace {

// Send applies this to each answer, refusals included, so a page of another origin can read them
// too. Together with the empty 200 that Handle gives to OPTIONS it forms the reply to a browser's
// preflight request.
void SetCors(ResponseT& res) {
  res.set("Access-Control-Allow-Origin", "*");
  res.set("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE");
  res.set("Access-Control-Allow-Headers",
          "Accept, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization");
}

// The first subprotocol the client offers.
std::string FirstProtocol(const RequestT& req) {
  // "abc, chat" gives "abc". A missing header or a blank first item gives an empty string, which
  // WebSocket treats as no key.
  auto it = req.find(http::field::sec_websocket_protocol);
  if (it == req.end()) return {};
  std::string_view v(it->value().data(), it->value().size());
  // Without a comma, find returns npos and the whole value is kept.
  v = v.substr(0, v.find(','));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return std::string(v);
}

}  // namespace

ResponseT TextResponse(const RequestT& req, http::status status, std::string_view body) {
  ResponseT res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(req.keep_alive());
  res.body() = std::string(body);
  // Derives Content-Length from the body, so it has to follow the assignment of the body.
  res.prepare_payload();
  return res;
}

ResponseT EmptyResponse(const RequestT& req) {
  ResponseT res{http::status::ok, req.version()};
  res.keep_alive(req.keep_alive());
  // Writes a Content-Length of 0; without it a client on a kept-alive connection could not tell
  // where the answer ends.
  res.prepare_payload();
  return res;
}

// One HTTP connection: reads requests one at a time and answers each; hands
// the connection to a WebSocket session on an accepted upgrade.
class HttpConnT : public std::enable_shared_from_this<HttpConnT> {
 public:
  // The socket arrives bound to the strand made in Accept, and the timer takes the same executor,
  // so their handlers never run at the same time. The peer's address is read once here, because
  // the stream may later move to a WebSocket; a peer that is already gone becomes "unknown".
  HttpConnT(WebServerT::Impl& s, tcp::socket socket, std::shared_ptr<SlotT> slot, uint64_t id)
      : s_(s), stream_(std::move(socket)), slot_(std::move(slot)), id_(id), timer_(stream_.get_executor()) {
    beast::error_code ec;
    auto ep = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
    remote_ = ec ? std::string("unknown") : EndpointText(ep);
  }

  // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
  // object.
  void Start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
  }

  // May be called from any thread, as the work is posted to the strand. Closing the socket makes a
  // pending read or write fail, and its handler then reaches Done; a waiting login finds the
  // socket closed.
  void Close() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->timer_.cancel();
      self->stream_.socket().close(ignored);
    });
  }

 private:
  void DoRead() {
    if (s_.stopping) return Done();
    // A Beast parser serves one message, so each request gets a fresh one. buffer_ is kept, since
    // it may already hold the first bytes of the next request.
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(s_.opts.header_limit));
    parser_->body_limit(s_.opts.body_limit);
    stream_.expires_after(s_.opts.request_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->OnRead(ec);
                     });
  }

  void OnRead(beast::error_code ec) {
    if (ec == http::error::header_limit || ec == http::error::body_limit) {
      // No complete request exists after a limit error, so a stand-alone HTTP/1.1 one supplies the
      // version for the answer. The connection is not kept, because the unread rest of the request
      // would be taken for the next one.
      RequestT req;
      req.version(11);
      req.keep_alive(false);
      auto status = ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                    : http::status::payload_too_large;
      return Send(TextResponse(req, status, ec == http::error::header_limit
                                                ? "request header fields too large"
                                                : "request body too large"),
                  false);
    }
    // Covers the client's orderly close as well as timeouts and malformed requests; none of them
    // gets an answer.
    if (ec) return Done();
    RequestT req = parser_->release();
    Handle(std::move(req));
  }

  void Handle(RequestT req) {
    if (req.method() != http::verb::get) return Send(EmptyResponse(req), req.keep_alive());
    std::optional<TargetT> target = ParseTarget(std::string_view(req.target().data(), req.target().size()));
    if (!target) {
      return Send(TextResponse(req, http::status::bad_request, "invalid URL path"), req.keep_alive());
    }
    const std::string clean = CleanPath(target->path);
    // A path that is not in clean form is redirected rather than served, so the routes below see
    // clean paths only: "/api/../info" is sent to "/info". The query is appended undecoded, which
    // keeps its escapes as the client wrote them.
    if (clean != target->path) {
      ResponseT res = TextResponse(req, http::status::moved_permanently, "Moved Permanently");
      std::string location = EscapePath(clean);
      if (!target->raw_query.empty()) location += "?" + target->raw_query;
      res.set(http::field::location, location);
      return Send(std::move(res), req.keep_alive());
    }
    const std::vector<std::string> parts = PathElements(target->path);
    // Relies on PathElements returning at least one element, also for "/".
    const std::string& first = parts[0];
    if (first == "ws") return WebSocket(std::move(req));
    if (first == "login") {
      LoginPlanT plan = PlanLogin(s_, req, *target, remote_, TurnWaker());
      if (plan.answer) return Send(std::move(*plan.answer), req.keep_alive());
      // The attempt is kept in the connection because it spans several timer waits; Done drops it
      // if the connection ends first.
      attempt_ = std::move(plan.attempt);
      return LoginTurn(std::make_shared<RequestT>(std::move(req)), *target);
    }
    if (first == "info") return Send(Info(s_, req), req.keep_alive());
    // "api" needs a command as its second element; a bare "/api" falls through to the static
    // files.
    if (first == "getConnects" || (first == "api" && parts.size() >= 2)) {
      std::chrono::milliseconds delay{0};
      if (std::optional<ResponseT> refusal = CheckReadKey(s_, req, *target, remote_, delay)) {
        return SendAfter(std::move(*refusal), delay, req.keep_alive());
      }
      if (first == "getConnects") return Send(GetConnects(s_, req), req.keep_alive());
      // Reads run on a worker, never on an I/O thread.
      auto self = shared_from_this();
      // The request outlives this call, so the worker shares ownership of it, and `self` keeps the
      // connection alive until the read has ended.
      auto shared_req = std::make_shared<RequestT>(std::move(req));
      std::string command = parts[1];
      auto work = [self, shared_req, t = *target, command] {
        ResponseT res = Api(self->s_, *shared_req, t, command, self->remote_);
        // Send touches the stream and res_, which belong to the strand, so the worker posts the
        // finished answer instead of sending it.
        asio::post(self->stream_.get_executor(), [self, res = std::move(res), keep = shared_req->keep_alive()]() mutable {
          self->Send(std::move(res), keep);
        });
      };
      // When the pool does not take the work, the connection is closed without an answer.
      if (!s_.pool.Post(work)) return Done();
      return;
    }
    return Send(ServeStatic(s_.opts, req, *target), req.keep_alive());
  }

  void WebSocket(RequestT req) {
    // Counts the requests for "ws" being handled, refused ones included.
    ++core::WebApiConnections;
    // A shared_ptr runs its deleter even for a null pointer, so the count drops when the last copy
    // goes: on return for a refused request, otherwise once the session has let go of its copy
    // too.
    std::shared_ptr<void> counted(nullptr, [](void*) { --core::WebApiConnections; });
    s_.self.Keys().Sweep();
    // The session key travels as the first offered subprotocol.
    const std::string key = FirstProtocol(req);
    std::optional<std::string> login;
    if (!key.empty()) login = s_.self.Keys().Open(key);
    bool enabled = false;
    if (login) {
      // The user is checked again at each connect, since a key may outlast the user's rights. A
      // refusal closes this key; a user that is gone loses every key of the login.
      const KeyUser ku = CheckKeyUser(s_, *login, remote_);
      enabled = ku == KeyUser::kAdmitted;
      if (!enabled) s_.self.Keys().Close(key);
      if (ku == KeyUser::kGone) s_.self.Keys().DropLogin(*login);
    }
    if (!enabled) {
      logger::ErrorLogger.Println(remote_ + " incorrect session key");
      std::chrono::milliseconds delay{0};
      if (s_.opts.login_guard != nullptr) delay = s_.opts.login_guard->Refused(remote_, "");
      return SendAfter(EmptyResponse(req), delay, req.keep_alive());
    }
    if (!websocket::is_upgrade(req)) {
      // The key was opened above, so giving up here has to close it again.
      s_.self.Keys().Close(key);
      return Send(TextResponse(req, http::status::bad_request,
                               "websocket: the client is not using the websocket protocol"),
                  false);
    }
    uint64_t id;
    {
      std::lock_guard<std::mutex> lk(s_.mu);
      // Sessions and HTTP connections draw from one counter, so the session gets an id of its own,
      // different from id_.
      id = ++s_.next_id;
    }
    // The session takes over the existing slot instead of a new one, so an upgraded client is not
    // counted twice against the caps.
    auto session = std::make_shared<WsSessionT>(s_, std::move(stream_), slot_, counted, id, *login,
                                                key, remote_);
    {
      std::lock_guard<std::mutex> lk(s_.mu);
      // Registered before Start, so that Stop, CheckUsers and EndUser can find the session from
      // its first moment.
      s_.sessions[id] = session;
    }
    session->Start(std::move(req));
    // Must be set before Done, which would otherwise close a stream that now belongs to the
    // session.
    upgraded_ = true;
    Done();
  }

  // A proof or token waits on the connection's timer for its host's turn in
  // the back-off and for its own wait, is checked, and has reported its
  // outcome before the answer goes out: no I/O thread sleeps.
  void LoginTurn(std::shared_ptr<RequestT> req, TargetT target) {
    using Step = LoginGuardT::StepT;
    // Asked again after each wait: while the answer is kWait the function re-enters itself through
    // the timer, and any other kind leads to CheckLogin, which is told whether the step was
    // kCheck.
    const Step step = attempt_ ? attempt_->Next() : Step{};
    if (step.kind == Step::kWait) {
      turn_waiting_ = true;
      timer_.expires_after(step.wait);
      return timer_.async_wait([self = shared_from_this(), req, target](beast::error_code) {
        // Ended early by a wake (the socket is open) or by Close.
        self->turn_waiting_ = false;
        // Close cancels the timer and closes the socket in one strand handler, so the socket's
        // state tells an ending from a mere wake.
        if (self->s_.stopping || !self->stream_.socket().is_open()) return self->Done();
        self->LoginTurn(req, target);
      });
    }
    After(step.wait, [self = shared_from_this(), req, target, check = step.kind == Step::kCheck] {
      ResponseT res = CheckLogin(self->s_, *req, target, self->remote_, check,
                                 self->attempt_ ? &*self->attempt_ : nullptr);
      // Given up before the answer is sent, so the next login in line need not wait for this
      // client to receive it.
      self->attempt_.reset();
      self->Send(std::move(res), req->keep_alive());
    });
  }

  // Tells a login waiting in the back-off's line that its turn may have come.
  // The strand is taken now: the stream may have moved to a WebSocket by
  // the time a late wake comes.
  LoginGuardT::WakeFn TurnWaker() {
    // Holds the connection weakly, so a waker kept by the guard does not prolong its life.
    return [weak = weak_from_this(), strand = stream_.get_executor()] {
      asio::post(strand, [weak] {
        auto self = weak.lock();
        // timer_ also serves After, where a cancel counts as the connection's end. The flag keeps
        // a late or repeated wake from cancelling such a delay.
        if (!self || !self->turn_waiting_) return;
        self->turn_waiting_ = false;
        self->timer_.cancel();
      });
    };
  }

  // Runs `fn` on the connection's strand once `delay` has passed.
  template <class Fn>
  void After(std::chrono::milliseconds delay, Fn fn) {
    // With no delay `fn` runs inside this call, so the caller must already be on the strand.
    if (delay.count() <= 0) return fn();
    timer_.expires_after(delay);
    timer_.async_wait(
        [self = shared_from_this(), fn = std::move(fn)](beast::error_code ec) mutable {
          if (ec) return self->Done();  // closed meanwhile
          fn();
        });
  }

  void SendAfter(ResponseT res, std::chrono::milliseconds delay, bool keep) {
    auto shared = std::make_shared<ResponseT>(std::move(res));
    After(delay,
          [self = shared_from_this(), shared, keep] { self->Send(std::move(*shared), keep); });
  }

  void Send(ResponseT res, bool keep) {
    SetCors(res);
    // `keep` overrides what the response was built with. Once the server is stopping, each answer
    // is the connection's last.
    res.keep_alive(keep && !s_.stopping);
    // async_write keeps only a reference to the message, so res_ owns it until OnWrite releases
    // it.
    res_ = std::make_shared<ResponseT>(std::move(res));
    stream_.expires_after(s_.opts.request_timeout);
    http::async_write(stream_, *res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->OnWrite(ec);
    });
  }

  void OnWrite(beast::error_code ec) {
    // Read before the reset, since it depends on the response. It is true when the answer was sent
    // without keep-alive.
    const bool eof = res_->need_eof();
    res_.reset();
    if (ec || eof) {
      beast::error_code ignored;
      // Ends the sending side first, so the client sees the end of the stream after the whole
      // answer.
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return Done();
    }
    DoRead();
  }

  void Done() {
    // Can be reached from several handlers, for example a failed read after a Close; only the
    // first call has an effect.
    if (done_) return;
    done_ = true;
    attempt_.reset();  // gives its turn back at once
    if (!upgraded_) {
      beast::error_code ignored;
      stream_.socket().close(ignored);
    }
    s_.Forget(id_, false);
  }

  WebServerT::Impl& s_;
  beast::tcp_stream stream_;
  // Held until the connection is destroyed, which gives its place under the caps back.
  std::shared_ptr<SlotT> slot_;
  const uint64_t id_;
  asio::steady_timer timer_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<ResponseT> res_;
  bool upgraded_ = false;
  bool done_ = false;
  std::optional<LoginGuardT::AttemptT> attempt_;  // of the login being handled
  bool turn_waiting_ = false;                     // `timer_` waits for the back-off's turn
};

// Gives back the place that TakeSlot counted. It locks `mu`, so the last reference to a slot must
// not be dropped with that mutex held, and the Impl has to outlive it. A host's entry goes at
// zero, so per_host holds only hosts with live connections.
SlotT::~SlotT() {
  {
    std::lock_guard<std::mutex> lk(impl->mu);
    auto it = impl->per_host.find(host);
    if (it != impl->per_host.end() && --it->second == 0) impl->per_host.erase(it);
    --impl->total;
  }
  impl->ended.notify_all();
}

namespace {

// At least one context is made, even for zero or negative `threads`: the acceptor uses the first
// one and NextContext divides by their number. They sit behind pointers because an io_context can
// be neither copied nor moved.
std::vector<std::unique_ptr<asio::io_context>> IoContexts(int threads) {
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  // Each is run by one thread.
  for (int i = 0; i < std::max(1, threads); ++i) {
    iocs.push_back(std::make_unique<asio::io_context>(1));
  }
  return iocs;
}

}  // namespace

WebServerT::Impl::Impl(WebServerT& s, const WebOptionsT& o)
    : self(s),
      opts(o),
      users(o.users != nullptr ? *o.users : Users()),
      connects(o.connects != nullptr ? *o.connects : Connects()),
      bus(o.bus != nullptr ? *o.bus : event::Event()),
      iocs(IoContexts(o.io_threads)),
      acceptor(asio::make_strand(*iocs.front())),
      pool(std::max(1, o.workers)) {}

// Deals the connections out in turn: with three contexts, counter values 5, 6 and 7 pick contexts
// 2, 0 and 1. Relaxed order is enough, as only the atomic count itself matters.
asio::io_context& WebServerT::Impl::NextContext() {
  return *iocs[next_ioc.fetch_add(1, std::memory_order_relaxed) % iocs.size()];
}

core::BasesT* WebServerT::Impl::Bases() const {
  return opts.bases != nullptr ? opts.bases : core::Bases;
}

config::CfgT* WebServerT::Impl::Config() const {
  return opts.cfg != nullptr ? opts.cfg : config::Cfg();
}

std::shared_ptr<SlotT> WebServerT::Impl::TakeSlot(const std::string& host) {
  std::lock_guard<std::mutex> lk(mu);
  // Creates a zero entry for an unknown host, which the refusal below removes again. With a cap of
  // 100 the host's 100th connection is admitted and the 101st refused.
  size_t& n = per_host[host];
  if (total >= opts.max_connections || n >= opts.max_connections_per_host) {
    if (n == 0) per_host.erase(host);
    return nullptr;
  }
  ++n;
  ++total;
  return std::shared_ptr<SlotT>(new SlotT{this, host});
}

void WebServerT::Impl::Accept() {
  // The strand is chosen before the accept, so the new socket is bound to it from the start. The
  // handler itself runs on the acceptor's strand, where Stop also closes the acceptor.
  auto strand = asio::make_strand(NextContext());
  acceptor.async_accept(strand, [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      // A failed accept, such as a connection aborted early, does not end the listening; a closed
      // acceptor or a stop does.
      if (!stopping && acceptor.is_open()) Accept();
      return;
    }
    beast::error_code ep_ec;
    auto ep = socket.remote_endpoint(ep_ec);
    std::shared_ptr<SlotT> slot = ep_ec ? nullptr : TakeSlot(ep.address().to_string());
    if (!slot || stopping) {
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      // Replies go out whole at once; a small one must not wait for an ACK.
      beast::error_code nd_ec;
      socket.set_option(tcp::no_delay(true), nd_ec);
      uint64_t id;
      std::shared_ptr<HttpConnT> conn;
      {
        std::lock_guard<std::mutex> lk(mu);
        id = ++next_id;
        conn = std::make_shared<HttpConnT>(*this, std::move(socket), std::move(slot), id);
        conns[id] = conn;
      }
      // Called after the lock is released: dispatch may run DoRead at once on this thread, and
      // during a stop that leads through Done to Forget, which locks `mu`.
      conn->Start();
    }
    Accept();
  });
}

// The id is looked up in the map that `session` selects. The notification lets Stop test its
// condition again.
void WebServerT::Impl::Forget(uint64_t id, bool session) {
  {
    std::lock_guard<std::mutex> lk(mu);
    if (session) {
      sessions.erase(id);
    } else {
      conns.erase(id);
    }
  }
  ended.notify_all();
}

namespace {

// The processors the process may run on: the setting "cpu" pins it to the
// first few, which the machine's count does not see.
int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

WebOptionsT WebOptionsT::FromConfig(core::BasesT* bases, config::CfgT& cfg) {
  WebOptionsT o;
  o.bases = bases;
  o.cfg = &cfg;
  const config::WebClientApiT web = cfg.WebClientApi();
  o.address = !web.Address.empty() ? web.Address : cfg.Snapshot().Address;
  o.port = web.Port;
  o.client_root = config::MainPath() + "client";
  // The floor of 1 is applied before the cast, as a negative setting would turn into a huge
  // size_t; -1 becomes 1. The two caps below are treated the same way.
  o.max_message = static_cast<size_t>(std::max<int64_t>(1, cfg.MaxPayload()));
  o.max_connections = static_cast<size_t>(std::max<int64_t>(1, cfg.MaxConnections()));
  o.max_connections_per_host = static_cast<size_t>(std::max<int64_t>(1, cfg.MaxConnectionsPerIp()));
  // One back-off table for the logins of both protocols.
  o.login_guard = &LoginGuard();
  // Sessions that read at once each keep a worker and an I/O thread busy:
  // both scale with the processors. A few workers stay beside long reads for
  // the short commands even on one processor.
  const int cores = UsableCores();
  // One processor gives 4 workers and 2 I/O threads, sixteen give 16 of each.
  o.workers = std::max(4, cores);
  o.io_threads = std::max(2, cores);
  return o;
}

WebServerT::WebServerT(WebOptionsT opts)
    : opts_(std::move(opts)), keys_(opts_.now), login_keys_(opts_.now) {}

WebServerT::~WebServerT() { Stop(); }

Error WebServerT::Start() {
  // A server that already has its state is left as it is, and no error is returned.
  if (impl_) return {};
  impl_ = std::make_unique<Impl>(*this, opts_);
  Impl& s = *impl_;
  keys_.Clear();
  // A port of 0 stays 0 only with port_zero_is_ephemeral, so that the system picks one; otherwise
  // it becomes 7779.
  const int64_t port = opts_.port != 0 ? opts_.port : (opts_.port_zero_is_ephemeral ? 0 : kDefaultWebPort);
  const std::string listen_text = opts_.address + ":" + std::to_string(port);
  logger::InfoLogger.Println("http server start:", listen_text);
  // Never wrapped into 16 bits.
  if (port < 0 || port > 65535) {
    return Error::Plain("listen tcp " + listen_text + ": port out of range");
  }
  beast::error_code ec;
  asio::ip::address addr;
  if (opts_.address.empty()) {
    addr = asio::ip::address_v6::any();
  } else {
    addr = asio::ip::make_address(opts_.address, ec);
    if (ec) return Error::Plain("listen tcp " + listen_text + ": " + ec.message());
  }
  // The cast keeps 16 bits, so without the check above 70000 would listen on 4464.
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  s.acceptor.open(ep.protocol(), ec);
  // Lets the IPv6 listener take IPv4 clients too, which the empty address relies on. The option
  // has to be set before the bind.
  if (!ec && addr.is_v6()) s.acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(ep, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return Error::Plain("listen tcp " + listen_text + ": " + ec.message());
  }
  // Read back from the socket, because with port 0 the system has only now chosen the number.
  port_.store(s.acceptor.local_endpoint().port());
  // Users removed, disabled or changed: their sessions may have to end.
  s.bus_key = s.bus.Attach([this](const std::vector<event::EventT>& batch, bool) {
    for (const event::EventT& e : batch) {
      if (e.Type == event::RemoveUser || e.Type == event::UpdateUser) {
        // The check is handed to a worker, so the bus is not held up by user lookups. One run
        // covers all sessions, so the first matching event of a batch is enough.
        impl_->pool.Post([this] { CheckUsers(); });
        return;
      }
    }
  });
  ender_ = SessionEnders().Add([this](const std::string& login) { EndUser(login); });
  // The guards keep run() from returning while a context has no connection yet, so they must exist
  // before the threads start.
  for (auto& ioc : s.iocs) s.work.emplace_back(ioc->get_executor());
  s.Accept();
  for (auto& ioc : s.iocs) {
    // Captures the context itself, not the loop variable, which is gone by the time the thread
    // runs.
    s.io_threads.emplace_back([&ioc = *ioc] { ioc.run(); });
  }
  return {};
}

void WebServerT::Stop() {
  if (!impl_) return;
  Impl& s = *impl_;
  // Only the first call does the work; a later one, such as the destructor's, returns at once.
  if (s.stopping.exchange(true)) return;
  if (ender_ >= 0) SessionEnders().Remove(ender_);
  ender_ = -1;
  if (s.bus_key >= 0) s.bus.Detach(s.bus_key);
  // Posted to the acceptor's strand, since an accept handler may be using the acceptor there.
  // `stopping` is already set, so a connection accepted in between is closed.
  asio::post(s.acceptor.get_executor(), [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
  });
  // Comes before the closes, because a session ends only after its commands have.
  s.root.Cancel();
  // Strong references are gathered under the lock and used outside it, so that a connection ending
  // meanwhile can enter Forget.
  std::vector<std::shared_ptr<WsSessionT>> sessions;
  std::vector<std::shared_ptr<HttpConnT>> conns;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    for (auto& [id, w] : s.sessions) {
      if (auto p = w.lock()) sessions.push_back(p);
    }
    for (auto& [id, w] : s.conns) {
      if (auto p = w.lock()) conns.push_back(p);
    }
  }
  for (auto& p : sessions) p->Close(websocket::close_code::going_away);
  for (auto& c : conns) c->Close();
  // Drops these references before the wait, so that connections which have ended can be destroyed
  // and give their slots back.
  sessions.clear();
  conns.clear();
  {
    // Sessions end once their commands have; a client that does not answer
    // the close is cut at its session's close deadline. This bound is only
    // for commands that do not end when cancelled.
    std::unique_lock<std::mutex> lk(s.mu);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    s.ended.wait_until(lk, until, [&] { return s.sessions.empty() && s.conns.empty(); });
  }
  for (auto& w : s.work) w.reset();
  // The contexts are stopped and their threads joined before the pool stops, so no I/O thread can
  // post work to a stopped pool.
  for (auto& ioc : s.iocs) ioc->stop();
  for (std::thread& t : s.io_threads) t.join();
  s.io_threads.clear();
  s.pool.Stop();
}

// Counts the registered entries, so a session counts until Forget has removed it.
size_t WebServerT::Sessions() const {
  if (!impl_) return 0;
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->sessions.size();
}

void WebServerT::CheckUsers() {
  if (!impl_) return;
  std::vector<std::shared_ptr<WsSessionT>> sessions;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    for (auto& [id, w] : impl_->sessions) {
      if (auto p = w.lock()) sessions.push_back(p);
    }
  }
  for (auto& p : sessions) {
    cust_error::Result<UserPtr> u = impl_->users.Get(p->LoginName());
    // A failed lookup counts the same as a removed user.
    if (u.ok() && !(*u)->Disabled) continue;
    // Keys go before the close, or the client could reconnect with the same key.
    keys_.DropLogin(p->LoginName());
    p->Close(websocket::close_code::policy_error);
  }
}

void WebServerT::EndUser(const std::string& login) {
  if (!impl_) return;
  // Keys first: no new session opens under them while these close.
  keys_.DropLogin(login);
  std::vector<std::shared_ptr<WsSessionT>> sessions;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    for (auto& [id, w] : impl_->sessions) {
      // Unlike CheckUsers this asks no registry: every live session under the login is closed,
      // even if the user still exists and is enabled.
      if (auto p = w.lock(); p && p->LoginName() == login) sessions.push_back(p);
    }
  }
  for (auto& p : sessions) p->Close(websocket::close_code::policy_error);
}

namespace {
// Guards g_server and is held through the whole start or stop, so the two never overlap.
std::mutex g_mu;
WebServerT* g_server = nullptr;
}  // namespace

Error StartWebServer(core::BasesT* bases, config::CfgT* cfg) {
  // A disabled web interface is a success, not an error.
  if (!cfg->WebClientApi().Enable) return {};
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_server != nullptr) return {};
  auto* s = new WebServerT(WebOptionsT::FromConfig(bases, *cfg));
  if (Error err = s->Start()) {
    delete s;
    return err;
  }
  g_server = s;
  return {};
}

void StopWebServer() {
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_server == nullptr) return;
  // g_server stays set, so a later StartWebServer returns without starting another server.
  g_server->Stop();
  // Kept: the process ends right after the stop, and late callbacks may
  // still reach it.
}

}  // namespace server::web
