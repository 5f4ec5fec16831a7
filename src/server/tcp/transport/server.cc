/*
 * Accepts TCP connections and gives each a thread that logs the peer in, dispatches commands by
 * their code byte, and at the end keeps the user's open bases as a session that can be resumed.
 * One accept thread polls the listener beside a wake pipe, through which Reopen and Dispose
 * interrupt it. Connections live in a map under com_mx_; a finishing thread takes itself out and
 * leaves its handle for the accept loop or Dispose to join. Stopping is final: once stop_ is set,
 * Start and Reopen return errors. The free functions at the end manage one process-wide instance.
 */
#include "server/tcp/transport/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "core/bases/state_info.h"
#include "foundation/config/config.h"
#include "foundation/logger/logger.h"
#include "server/registry/user_admin.h"
#include "server/tcp/transport/dispatch.h"

namespace server::tcp {

namespace {

using cust_error::Error;

std::string PeerText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "unknown";
}

std::string ListenText(const std::string& address, int64_t port) {
  if (address.find(':') != std::string::npos) return "[" + address + "]:" + std::to_string(port);
  return address + ":" + std::to_string(port);
}

// Lets one line of a kind through per second and counts the ones held back,
// so that a failure repeating at full speed cannot flood the log.
class LogThrottleT {
 public:
  // How many times the line came since the last one let through, this one
  // included, when one is due now; 0 when it is held back.
  int64_t Due() {
    // Calls at 0.0, 0.3, 0.6 and 1.2 seconds return 1, 0, 0 and 3. The time is read before the
    // lock, so a caller that had to wait may carry a time older than last_; the difference is then
    // negative and the line is held back.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    ++count_;
    if (logged_ && now - last_ < std::chrono::seconds(1)) return 0;
    logged_ = true;
    last_ = now;
    return std::exchange(count_, 0);
  }

 private:
  std::mutex mu_;
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_;
  int64_t count_ = 0;
};

std::string Times(int64_t n) { return n > 1 ? " (" + std::to_string(n) + " times)" : ""; }

// Shared by every server in the process; accept failures and refusals are throttled separately, so
// one kind cannot hide the other.
LogThrottleT g_accept_errors;
LogThrottleT g_refusals;

}  // namespace

// Options not copied here keep their defaults. As port_zero_is_ephemeral stays false, a configured
// port 0 becomes kDefaultTcpPort in Listen.
TcpServerOptions TcpServerOptions::FromConfig(core::BasesT* bases, config::CfgT* cfg) {
  TcpServerOptions o;
  o.bases = bases;
  o.cfg = cfg;
  if (cfg != nullptr) {
    o.address = cfg->Address();
    o.port = cfg->Port();
    o.try_connect = cfg->TryConnect();
    o.max_payload = cfg->MaxPayload();
    o.max_connections = cfg->MaxConnections();
    o.max_connections_per_ip = cfg->MaxConnectionsPerIp();
    o.max_cache_queue = cfg->MaxCacheQueue();
  }
  return o;
}

// The initialisers read opts_, since opts has been moved from. sessions_ uses dbs_, so dbs_ must
// stay declared before it, to be built first and destroyed last.
TcpServerT::TcpServerT(TcpServerOptions opts)
    : opts_(std::move(opts)),
      users_(opts_.users != nullptr ? opts_.users : &Users()),
      connects_(opts_.connects != nullptr ? opts_.connects : &Connects()),
      dbs_(opts_.bases),
      sessions_(dbs_, opts_.now, opts_.max_sessions) {}

TcpServerT::~TcpServerT() { Dispose(); }

// Tries the resolved addresses in order until one binds and listens, and records the real port in
// port_. The caller owns the returned descriptor; if every candidate fails, the error tells why
// the last one did.
cust_error::Result<int> TcpServerT::Listen(const std::string& address, int64_t port) {
  if (port == 0 && !opts_.port_zero_is_ephemeral) port = kDefaultTcpPort;
  // The resolver would take 99999 as 34463.
  if (port < 0 || port > 65535) {
    return Error::Plain("listen tcp " + ListenText(address, port) + ": port out of range");
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = address.empty() ? AF_INET : AF_UNSPEC;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc =
          ::getaddrinfo(address.empty() ? nullptr : address.c_str(), service.c_str(), &hints, &res);
      rc != 0) {
    return Error::Plain("resolve " + ListenText(address, port) + ": " + ::gai_strerror(rc));
  }
  std::string failure = "no address";
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      failure = std::strerror(errno);
      continue;
    }
    // Lets bind succeed while earlier connections on this port are still in TIME_WAIT, as after a
    // restart or a Reopen on the same port.
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      // Read before close, which may overwrite errno.
      failure = std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  if (fd < 0) return Error::Plain("listen tcp " + ListenText(address, port) + ": " + failure);
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  // With port 0 only the kernel knows which port it chose, so it is asked back.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  return fd;
}

Error TcpServerT::Start() {
  std::lock_guard life(life_mu_);
  if (stop_) return Error::Plain("tcp server stopped");
  if (accept_.joinable()) return Error::Plain("tcp server started already");
  // Non-blocking at both ends: the accept loop can drain the pipe until it is empty, and a writer
  // never stalls on a full one.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Error::Plain(std::string("pipe: ") + std::strerror(errno));
  }
  auto fd = Listen(opts_.address, opts_.port);
  if (!fd.ok()) return fd.error();
  logger::InfoLogger.Println("tcp server start:", ListenText(opts_.address, port_.load()));
  {
    std::lock_guard lock(listen_mu_);
    listen_fd_ = *fd;
  }
  if (opts_.run_sweeper) sessions_.StartSweeper();
  {
    std::lock_guard lock(listen_mu_);
    // Set before the thread exists, not by it: a Reopen straight after Start could otherwise find
    // it false and close a listener the loop is about to poll.
    accept_running_ = true;
  }
  try {
    accept_ = std::thread([this] { AcceptLoop(); });
  } catch (const std::system_error& e) {
    std::lock_guard lock(listen_mu_);
    accept_running_ = false;
    ::close(listen_fd_);
    listen_fd_ = -1;
    return Error::Plain(std::string("tcp server: no thread for the accept loop: ") + e.what());
  }
  // Registered last, so a Start that failed leaves no callback behind. The callback captures this,
  // so Dispose has to remove it.
  ender_ = SessionEnders().Add([this](const std::string& login) { EndUser(login); });
  return {};
}

// Live connections are revoked before stored sessions are dropped. In the reverse order a
// connection could store its session after the drop and leave the map before Revoke reached it.
void TcpServerT::EndUser(const std::string& login) {
  {
    std::lock_guard lock(com_mx_);
    for (auto& [id, e] : connections_) {
      (void)id;
      e.conn->Revoke(login);
    }
  }
  sessions_.DropUser(login);
}

Error TcpServerT::Reopen(const std::string& address, int64_t port) {
  std::lock_guard life(life_mu_);
  if (stop_) return Error::Plain("tcp server stopped");
  const auto wake = [this] {
    const char b = 'r';
    // A full pipe may refuse the byte without harm, because the bytes already in it wake the loop.
    if (wake_[1] >= 0) (void)!::write(wake_[1], &b, 1);
  };
  {
    // The old listener goes first, so that the new one may take its port.
    std::unique_lock lock(listen_mu_);
    if (listen_fd_ >= 0) {
      if (accept_running_) {
        // The loop may be polling this descriptor. Closing it here would free its number for
        // reuse, and the loop could then act on an unrelated descriptor.
        retired_.push_back(listen_fd_);
      } else {
        ::close(listen_fd_);
      }
      listen_fd_ = -1;
    }
  }
  wake();
  {
    std::unique_lock lock(listen_mu_);
    // Binding the same port must wait until the old listener is really closed. With no loop
    // running nothing was retired, and the wait ends at once.
    retired_cv_.wait(lock, [this] { return retired_.empty() || !accept_running_; });
  }
  auto fd = Listen(address, port);
  if (!fd.ok()) {
    logger::ErrorLogger.Println(fd.error().Text());
    return fd.error();
  }
  {
    std::lock_guard lock(listen_mu_);
    listen_fd_ = *fd;
  }
  // The loop is polling the pipe alone by now and must be woken to pick up the new listener.
  wake();
  return {};
}

// Each pass takes a fresh copy of the listener under the lock, then blocks without a timeout. Any
// change to listen_fd_, retired_ or stop_ therefore needs a byte in the wake pipe to be noticed.
void TcpServerT::AcceptLoop() {
  for (;;) {
    int lfd = -1;
    {
      std::lock_guard lock(listen_mu_);
      // Listeners replaced by Reopen are closed here, where nobody polls them.
      for (int old : retired_) ::close(old);
      retired_.clear();
      lfd = listen_fd_;
    }
    retired_cv_.notify_all();
    // Dispose sets stop_ before it writes its byte, so a stop arriving just after this test still
    // makes the poll return.
    if (stop_) break;
    pollfd p[2] = {{wake_[0], POLLIN, 0}, {lfd, POLLIN, 0}};
    const int n = ::poll(p, lfd >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno != EINTR) logger::ErrorLogger.Println("accept error", std::strerror(errno));
      continue;
    }
    // A wake is handled before the listener, which may have been replaced since lfd was copied.
    // Draining the pipe merges several wakes into one pass and keeps the next poll from returning
    // at once.
    if (p[0].revents != 0) {
      char buf[16];
      while (::read(wake_[0], buf, sizeof(buf)) > 0) {
      }
      continue;
    }
    if (lfd < 0 || (p[1].revents & POLLIN) == 0) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    const int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        // Saved because the throttle and the logger may change errno before it is printed.
        const int err = errno;
        if (int64_t n = g_accept_errors.Due()) {
          logger::ErrorLogger.Println("accept error", std::strerror(err) + Times(n));
        }
        // Out of descriptors and the like: do not spin on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // The environment points into this server, which must outlive its connections; Dispose ensures
    // that by waiting for all of them.
    const ConnEnvT env{&dbs_, opts_.max_payload, &stop_, opts_.max_cache_queue, opts_.bases,
                       opts_.cfg};
    // A refused connection is closed when its last reference goes.
    (void)Admit(std::make_shared<ConnImplT>(fd, PeerText(ss), env));
    ReapFinished();
  }
  {
    std::lock_guard lock(listen_mu_);
    for (int old : retired_) ::close(old);
    retired_.clear();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    accept_running_ = false;
  }
  retired_cv_.notify_all();
}

// The limits are tested before the connection is counted: with 100 allowed per host, the 100th
// sees 99 and enters, the 101st sees 100 and is refused. Test and entry share one lock, so the
// limits hold exactly.
bool TcpServerT::Admit(std::shared_ptr<ConnImplT> conn) {
  const std::string host(conn->Ip());
  std::string refused;
  {
    std::lock_guard lock(com_mx_);
    auto per = per_host_.find(host);
    const int64_t from_host = per == per_host_.end() ? 0 : per->second;
    if (static_cast<int64_t>(connections_.size()) >= opts_.max_connections) {
      refused = std::to_string(connections_.size()) + " live connections, the most allowed";
    } else if (from_host >= opts_.max_connections_per_ip) {
      refused = std::to_string(from_host) + " live connections from " + host +
                ", the most allowed from one address";
    } else {
      const uint64_t id = next_id_++;
      Entry& e = connections_[id];
      e.conn = conn;
      try {
        // Started with com_mx_ held, so even a connection that ends at once waits in TearDown
        // until its handle and host count are in place.
        e.thread = std::thread([this, id, conn] { Serve(id, conn); });
        ++per_host_[host];
        return true;
      } catch (const std::system_error& ex) {
        connections_.erase(id);
        refused = std::string("no thread: ") + ex.what();
      }
    }
  }
  // Logged after the lock is released, so that other connections do not wait for the log.
  if (int64_t n = g_refusals.Due()) {
    logger::ErrorLogger.Println("tcp: connection from", conn->RemoteAddr(),
                                "closed:", refused + Times(n));
  }
  return false;
}

void TcpServerT::Serve(uint64_t id, std::shared_ptr<ConnImplT> c) {
  core::TcpConnections.fetch_add(1);
  std::weak_ptr<ConnImplT> weak = c;
  // The registry's callback holds only a weak reference, so the record does not keep the
  // connection alive and a late call does nothing.
  const ConnectT record = connects_->Add(kSrcTcp, "", c->RemoteAddr(), [weak] {
    if (auto p = weak.lock()) p->Shutdown();
  });
  LoginEnvT env;
  env.users = users_;
  env.sessions = &sessions_;
  env.connects = connects_;
  env.record = &record;
  env.try_connect = opts_.try_connect;
  env.step_timeout = opts_.login_step_timeout;
  env.stop = &stop_;
  env.guard = opts_.login_guard;
  // Counted from the accept, so a slow thread start does not lengthen the time allowed.
  env.deadline = c->AcceptedAt() + opts_.login_deadline;
  const LoginResultT login = RunLogin(*c, env);
  // Every outcome goes on to TearDown, which undoes the count, the registry record and the map
  // entry.
  if (login.ok && !c->Ended()) CommandLoop(*c);
  TearDown(id, *c, record, login);
}

void TcpServerT::CommandLoop(ConnImplT& c) {
  while (!stop_) {
    auto code = c.Reader().ReadByte();
    if (!code.ok()) {
      // The peer is gone or the socket was shut down: queued batches are
      // still written by the tear-down.
      c.MarkEnded();
      break;
    }
    // Read once per command, so the start and end lines stay paired when the debug level changes
    // in between.
    const bool trace = logger::DebugLevel() > 1;
    const auto start = std::chrono::steady_clock::now();
    if (trace) logger::DebugLogger.Println("ip:", c.RemoteAddr(), "tcp cmd:", int{*code});
    const Dispatched d = Dispatch(c, *code);
    if (trace) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
      logger::DebugLogger.Println("ip:", c.RemoteAddr(), "tcp cmd:", int{*code}, "end", us, "us");
    }
    if (d == Dispatched::kEnd) break;
  }
}

void TcpServerT::TearDown(uint64_t id, ConnImplT& c, const ConnectT& record,
                          const LoginResultT& login) {
  c.Cancel();
  connects_->Del(record);
  // Every queued batch is written before the session can be resumed.
  c.DrainQueue();
  // A revoked user's bases are released here and no session is kept; another logged-in user's move
  // into the stored session. A failed login stores nothing.
  if (login.ok && c.Revoked()) {
    std::map<int64_t, DbPair> dbs = c.TakeBindings();
    sessions_.Forget(login.uid);
    sessions_.Release(dbs);
  } else if (login.ok) {
    SessionT s;
    s.Ip = std::string(c.Ip());
    s.User = c.UserRecord();
    s.Dbs = c.TakeBindings();
    s.ErrorStack = c.ErrorStack();
    sessions_.Store(login.uid, std::move(s));
  }
  core::TcpConnections.fetch_sub(1);
  {
    // Out of the map before the socket closes, so that a shutdown by Dispose
    // never reaches a descriptor number that has been reused.
    std::lock_guard lock(com_mx_);
    auto it = connections_.find(id);
    if (it != connections_.end()) {
      // A thread cannot join itself, so its handle is left for ReapFinished.
      finished_.push_back(std::move(it->second.thread));
      connections_.erase(it);
    }
    if (auto per = per_host_.find(c.Ip()); per != per_host_.end() && --per->second <= 0) {
      per_host_.erase(per);
    }
  }
  c.Close();
  // Dispose may already have seen the map empty, but it still joins this thread, so the condition
  // variable outlives this call.
  com_cv_.notify_all();
}

// The handles are swapped out under the lock and joined outside it, so admissions and other
// tear-downs need not wait.
void TcpServerT::ReapFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(com_mx_);
    done.swap(finished_);
  }
  for (std::thread& t : done) t.join();
}

// Counts connections from Admit until TearDown removes them, including those still logging in or
// writing queued batches.
size_t TcpServerT::LiveConnections() {
  std::lock_guard lock(com_mx_);
  return connections_.size();
}

// Must not run on a connection's own thread, which would wait for its own entry to vanish. A
// second caller blocks until the first has finished.
void TcpServerT::Dispose() {
  std::call_once(disposed_, [this] {
    std::lock_guard life(life_mu_);
    if (ender_ >= 0) SessionEnders().Remove(ender_);
    ender_ = -1;
    stop_ = true;
    if (wake_[1] >= 0) {
      const char b = 's';
      (void)!::write(wake_[1], &b, 1);
    }
    // Joined before the connections are shut down, so none can be admitted after the pass over the
    // map.
    if (accept_.joinable()) accept_.join();
    {
      std::lock_guard lock(com_mx_);
      for (auto& [id, e] : connections_) {
        (void)id;
        // A long read in flight ends at its context, not at its next write.
        e.conn->Cancel();
        e.conn->Shutdown();
      }
    }
    {
      std::unique_lock lock(com_mx_);
      com_cv_.wait(lock, [this] { return connections_.empty(); });
    }
    ReapFinished();
    // Every connection thread has ended, so no tear-down can store a session after DropAll.
    sessions_.StopSweeper();
    // The catalogue is disposed after us: nothing of ours may hold a base then.
    sessions_.DropAll();
    for (int& fd : wake_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  });
}

// ---- the process-wide server ------------------------------------------------

namespace {

std::mutex g_mu;
TcpServerT* g_server = nullptr;  // guarded by g_mu; immortal once made
bool g_disposed = false;         // guarded by g_mu

}  // namespace

// g_server stays set even when Start fails, so a second call is refused either way.
Error StartServer(core::BasesT* bases, config::CfgT* cfg) {
  TcpServerT* s = nullptr;
  {
    std::lock_guard lock(g_mu);
    if (g_disposed) return Error::Plain("tcp server stopped");
    if (g_server != nullptr) return Error::Plain("tcp server started already");
    g_server = new TcpServerT(TcpServerOptions::FromConfig(bases, cfg));
    s = g_server;
  }
  // A Dispose from here on reaches the server, whose Start then refuses.
  return s->Start();
}

// g_mu is released before the stop, which may take long; meanwhile Server() returns null instead
// of blocking.
void Dispose() {
  TcpServerT* s = nullptr;
  {
    std::lock_guard lock(g_mu);
    g_disposed = true;
    s = g_server;
  }
  if (s != nullptr) s->Dispose();
}

// The pointer stays valid after a later Dispose because the object is never deleted; Reopen on it
// then returns an error.
TcpServerT* Server() {
  std::lock_guard lock(g_mu);
  return g_disposed ? nullptr : g_server;
}

}  // namespace server::tcp
