// Load program of the web interface, run in process against a web server
// over a catalogue on a scratch store: WebSocket requests per second ("ping"
// and "getLastValue") with 1 and 50 sessions, the latency of one event fanned
// out to 100 sessions (p50, p99), plain HTTP "api" reads per second
// ("getrange" and "getboundary", one and 8 keep-alive connections, on a base
// that each read opens and closes, and on one a session holds open) and the
// memory of an idle session (server side only: the clients run in a child
// process). Medians of --runs runs.
//
//   web_load [--runs 5] [--seconds 1]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>  // before Asio: its awaitable needs std::exchange
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/bases/bases.h"
#include "core/bases/state_info.h"
#include "foundation/event/event_system.h"
#include "ravel_shift/type_codes.h"
#include "server/registry/connections.h"
#include "server/registry/project.h"
#include "server/registry/users.h"
#include "server/web/transport/web_server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

using Ws = websocket::stream<beast::tcp_stream>;

// The one base made in main; the getLastValue requests, both GET targets and the connectBase call
// all name it, so set-up and measurements have to agree on it.
constexpr const char* kBase = "load";

// The stream keeps a reference to ioc, so the caller's io_context must outlive the returned
// pointer. The connect and handshake calls take no error_code, so a failure throws instead of
// returning a half-open client.
std::unique_ptr<Ws> Connect(asio::io_context& ioc, int port, const std::string& key) {
  auto ws = std::make_unique<Ws>(ioc);
  beast::get_lowest_layer(*ws).connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  // The decorator edits the upgrade request, so it has to be set before the handshake. The session
  // key travels in the Sec-WebSocket-Protocol header; HttpRate sends its key in session-uid
  // instead.
  ws->set_option(websocket::stream_base::decorator([key](websocket::request_type& req) {
    req.set(http::field::sec_websocket_protocol, key);
  }));
  ws->handshake("localhost", "/ws");
  return ws;
}

// Sends one request and returns its reply, skipping events.
nlohmann::json Call(Ws& ws, const std::string& cmd, const std::string& id, const nlohmann::json& p) {
  // The dumped text is a temporary, which is enough here because write blocks until the whole
  // message is sent.
  ws.write(asio::buffer(nlohmann::json{{"cmd", cmd}, {"id", id}, {"p", p}}.dump()));
  beast::flat_buffer buf;
  for (;;) {
    // A read appends to the buffer, so without this the next message would be parsed together with
    // the one just skipped.
    buf.clear();
    ws.read(buf);
    nlohmann::json j = nlohmann::json::parse(beast::buffers_to_string(buf.data()));
    if (j.is_object() && j.value("id", "") == id) return j;
  }
}

// Takes the vector by value, so the caller's order is kept. An even count gives the upper of the
// two middle values: 1, 2, 3, 4 gives v[2] = 3. An empty vector, as with --runs 0, gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Requests per second of `sessions` clients, each sending `request` (whose
// id is replaced) and waiting for its reply, for `seconds`.
double RequestRate(server::web::WebServerT& s, int sessions, double seconds, std::string cmd,
                   nlohmann::json p) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < sessions; ++i) {
    // The threads capture the counters, cmd and p by reference; these stay valid because the
    // function joins every thread before it returns.
    threads.emplace_back([&] {
      asio::io_context ioc;
      auto ws = Connect(ioc, s.Port(), s.Keys().Add("admin"));
      ++ready;
      beast::flat_buffer buf;
      nlohmann::json req = {{"cmd", cmd}, {"id", ""}, {"p", p}};
      // Searching the raw text for the command name spares the client a JSON parse per reply. It
      // needs the server to write the key without spaces, as in "cmd":"ping". The id need not be
      // compared, since a connection has only one request outstanding.
      const std::string marker = "\"cmd\":\"" + cmd + "\"";
      // stop is looked at only between requests, so each client still receives its last reply and
      // then closes its session in the normal way.
      for (long n = 0; !stop; ++n) {
        req["id"] = std::to_string(n);
        ws->write(asio::buffer(req.dump()));
        for (;;) {  // events may come between
          buf.clear();
          ws->read(buf);
          if (beast::buffers_to_string(buf.data()).find(marker) != std::string::npos) break;
        }
        ++done;
      }
      ws->close(websocket::close_code::normal);
    });
  }
  while (ready < sessions) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Counting starts once every client is connected and has run for a further 200 ms, which keeps
  // handshakes and first requests out of the rate.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long start = done.load();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const long end = done.load();
  // A sleep can overrun, so the rate divides by the time measured and not by the time asked for:
  // 1200 replies in 1.2 s give 1000 per second.
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(end - start) / secs;
}

// Latency from the publication of one event to its arrival at each of
// `sessions` clients, whose reads wait on one I/O thread.
std::pair<double, double> FanOut(server::web::WebServerT& s, event::EventSystemT& bus,
                                 int sessions, int rounds) {
  asio::io_context ioc;
  std::vector<std::unique_ptr<Ws>> clients;
  for (int i = 0; i < sessions; ++i) clients.push_back(Connect(ioc, s.Port(), s.Keys().Add("admin")));
  // Sized once and never resized, since each pending read holds a reference to its element.
  std::vector<beast::flat_buffer> bufs(sessions);
  std::vector<double> lat;
  for (int r = 0; r < rounds; ++r) {
    int arrived = 0;
    // Captured by reference because it is set only after the reads are queued. Handlers run only
    // inside poll and run_one on this thread, so t0, lat and arrived need no lock.
    Clock::time_point t0;
    for (int i = 0; i < sessions; ++i) {
      bufs[i].clear();
      clients[i]->async_read(bufs[i], [&](beast::error_code ec, size_t) {
        // Without this a failed read would be counted as an arrival and add a false latency.
        if (ec) std::abort();
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        ++arrived;
      });
    }
    // Runs whatever is ready without blocking, so the reads are under way before the clock starts
    // and their set-up is not part of the latency.
    ioc.poll();
    t0 = Clock::now();
    bus.SendAllNow(event::CustomEvent, cross_def::Value("tick"));
    // Clears a stopped state that poll may have left; in that state run_one returns at once
    // without running a handler.
    ioc.restart();
    while (arrived < sessions) ioc.run_one();
  }
  // All rounds are pooled. With 100 sessions and 50 rounds there are 5000 samples, so p50 is
  // element 2500 and p99 is element 4950 of the sorted list.
  std::sort(lat.begin(), lat.end());
  for (auto& c : clients) c->close(websocket::close_code::normal);
  return {lat[lat.size() / 2], lat[lat.size() * 99 / 100]};
}

// Plain GETs per second over `conns` keep-alive connections.
double HttpRate(server::web::WebServerT& s, const std::string& target, int conns, double seconds) {
  // One key serves all the connections, unlike RequestRate, where every client adds its own.
  const std::string key = s.Keys().Add("admin");
  std::atomic<long> done{0};
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&] {
      asio::io_context ioc;
      beast::tcp_stream st(ioc);
      st.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(s.Port())));
      // Kept across requests because a read may take in bytes beyond the current response, which
      // belong to the next one.
      beast::flat_buffer buf;
      // The limit is checked only before a request, so one already begun runs to its end and is
      // counted.
      while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
        // 11 means HTTP/1.1, where a connection stays open by default, so the loop can reuse st
        // for each request.
        http::request<http::empty_body> req{http::verb::get, target, 11};
        req.set(http::field::host, "localhost");
        req.set("session-uid", key);
        http::write(st, req);
        http::response<http::string_body> res;
        http::read(st, buf, res);
        // An error status or an empty body ends the program, so quick failures can't raise the
        // rate.
        if (res.result() != http::status::ok || res.body().empty()) std::abort();
        ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  // The time is read after the joins, so it covers connecting and the last requests too. If the
  // last reply comes at 1.02 s, the count is divided by at least 1.02 and not by 1.
  return done / std::chrono::duration<double>(Clock::now() - t0).count();
}

// The server's allocation per open, idle session. The clients run in a
// child process, so only the server's side is counted.
double IdleSessionBytes(server::web::WebServerT& s, int sessions) {
  // Keys are added before the first memory reading, so their storage is not charged to the
  // sessions.
  std::vector<std::string> keys;
  for (int i = 0; i < sessions; ++i) keys.push_back(s.Keys().Add("admin"));
  // The child writes one byte to up when all its clients are connected; the parent writes one to
  // down when it has measured. Until then the child blocks, holding its sessions idle.
  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) std::abort();
  const uint64_t before = core::ProcessAllocatedBytes();
  const pid_t pid = ::fork();
  if (pid == 0) {
    asio::io_context ioc;
    std::vector<std::unique_ptr<Ws>> clients;
    for (const std::string& k : keys) clients.push_back(Connect(ioc, s.Port(), k));
    char c = 1;
    (void)!::write(up[1], &c, 1);
    (void)!::read(down[0], &c, 1);
    ::_exit(0);
  }
  char c;
  if (::read(up[0], &c, 1) != 1) std::abort();
  // A client can finish its handshake before the server has counted the session, so the child's
  // signal alone is not enough.
  while (s.Sessions() < static_cast<size_t>(sessions)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const uint64_t after = core::ProcessAllocatedBytes();
  (void)!::write(down[1], &c, 1);
  ::waitpid(pid, nullptr, 0);
  // The child leaves through _exit, which skips the destructors and exit handlers inherited from
  // the parent; its sockets close with it. Waiting for zero sessions lets the next run start from
  // an empty server.
  for (int fd : {up[0], up[1], down[0], down[1]}) ::close(fd);
  while (s.Sessions() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Both readings become doubles before the subtraction, so a drop in memory gives a negative
  // figure and not a huge unsigned one.
  return (static_cast<double>(after) - static_cast<double>(before)) / sessions;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  double seconds = 1;
  // Options are read in pairs: an unknown name is skipped with its value, and a last name without
  // a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  const std::string dir = bench_support::TempDir("web_load");
  bench_support::EnsureConfig("web_load_cfg", "{\"web_client_api\": {\"timeout\": \"10m\"}}");
  ::setenv(server::kAdminPasswordEnv, "load-password", 1);
  server::ProjectT prj;
  if (prj.OpenWithKey(dir + "/prj/main.cfg", "0123456789abcdef0123456789abcdef")) return 1;
  server::LoginsT users(prj.DB(), server::LoginsOptionsT{dir + "/", {}});
  if (users.Load()) return 1;
  std::unique_ptr<cobaltine::CobaltineT> store = bench_support::OpenCatalogueStore(dir);
  std::unique_ptr<config::CfgT> cfg = bench_support::DataConfig(dir);
  core::BasesT bases(store.get(), cfg.get());
  core::Bases = &bases;
  if (auto err = bases.Init()) bench_support::Fail("init", err);

  server::Con connects;
  event::EventSystemT bus;
  // The options point to locals declared before s. Destruction runs in reverse, so the server goes
  // before the objects it was given.
  server::web::WebOptionsT o;
  o.address = "127.0.0.1";
  o.port_zero_is_ephemeral = true;
  o.client_root = dir;
  o.users = &users;
  o.connects = &connects;
  o.bus = &bus;
  o.bases = &bases;
  o.max_connections_per_host = 1000;
  server::web::WebServerT s(o);
  if (s.Start()) return 1;

  // One base, one series of 1000 rows, made through the commands.
  std::string sid;
  {
    asio::io_context ioc;
    auto ws = Connect(ioc, s.Port(), s.Keys().Add("admin"));
    // A reply without a code reads as -1 and so counts as a failure; set-up stops at the first
    // one, before anything is measured.
    auto must = [](const nlohmann::json& r) {
      if (r.value("code", -1) != 0) {
        std::fprintf(stderr, "set-up: %s\n", r.dump().c_str());
        std::exit(1);
      }
      return r;
    };
    must(Call(*ws, "addBase", "b", {{"baseName", kBase}, {"path", dir + "/data"}, {"db_size", "64mb"}}));
    nlohmann::json r = must(Call(*ws, "addSeries", "s",
                                 {{"baseName", kBase},
                                  {"SeriesInst", {{"type", ravel_shift::LREAL}, {"view_time_mod", 1}}}}));
    sid = r["p"]["SeriesInst"]["id"].get<std::string>();
    // Rows get times 1 to 1000 and values 0.5 to 500. Call waits for each reply, so they are
    // written in time order.
    for (int t = 1; t <= 1000; ++t) {
      must(Call(*ws, "addRow", std::to_string(t),
                {{"baseName", kBase}, {"seriesId", sid}, {"time", t}, {"q", 192}, {"value", t * 0.5}}));
    }
    ws->close(websocket::close_code::normal);
  }
  const nlohmann::json last = {{"baseName", kBase}, {"seriesId", sid}};
  const std::string range = std::string("/api/getrange?baseName=") + kBase + "&serId=" + sid +
                            "&timeMin=1&timeMax=10&dpi=0";
  const std::string bounds = std::string("/api/getboundary?baseName=") + kBase + "&serId=" + sid;

  // One entry per run in each. The number in p1, p50, l1 and l50 is the session count, in r, b and
  // h the connection count, but in f50 and f99 the percentile.
  std::vector<double> p1, p50, l1, l50, f50, f99, r1, r8, b1, h1, h8, idle;
  for (int r = 0; r < runs; ++r) {
    p1.push_back(RequestRate(s, 1, seconds, "ping", nullptr));
    p50.push_back(RequestRate(s, 50, seconds, "ping", nullptr));
    l1.push_back(RequestRate(s, 1, seconds, "getLastValue", last));
    l50.push_back(RequestRate(s, 50, seconds, "getLastValue", last));
    auto [a, b] = FanOut(s, bus, 100, 50);
    f50.push_back(a);
    f99.push_back(b);
    r1.push_back(HttpRate(s, range, 1, seconds));
    r8.push_back(HttpRate(s, range, 8, seconds));
    b1.push_back(HttpRate(s, bounds, 1, seconds));
    {
      // A session holds the base open: each read's own connection is cheap.
      asio::io_context ioc;
      auto ws = Connect(ioc, s.Port(), s.Keys().Add("admin"));
      // Call returns only after the reply, so the request has been answered before the first GET
      // is timed.
      Call(*ws, "connectBase", "c", {{"baseName", kBase}});
      h1.push_back(HttpRate(s, range, 1, seconds));
      h8.push_back(HttpRate(s, range, 8, seconds));
      ws->close(websocket::close_code::normal);
    }
    idle.push_back(IdleSessionBytes(s, 200));
  }
  std::printf("cores: %u, runs: %d, medians\n", std::thread::hardware_concurrency(), runs);
  std::printf("ping, 1 session:             %8.0f requests/s\n", Median(p1));
  std::printf("ping, 50 sessions:           %8.0f requests/s\n", Median(p50));
  std::printf("getLastValue, 1 session:     %8.0f requests/s\n", Median(l1));
  std::printf("getLastValue, 50 sessions:   %8.0f requests/s\n", Median(l50));
  // The p99 shown is the median of each run's own p99, not a percentile over all runs together.
  std::printf("event to 100 sessions:       p50 %.0f us, p99 %.0f us\n", Median(f50), Median(f99));
  std::printf("api getrange, 1 connection:  %8.0f requests/s\n", Median(r1));
  std::printf("api getrange, 8 connections: %8.0f requests/s\n", Median(r8));
  std::printf("api getboundary, 1 conn.:    %8.0f requests/s\n", Median(b1));
  std::printf("  base held by a session:\n");
  std::printf("api getrange, 1 connection:  %8.0f requests/s\n", Median(h1));
  std::printf("api getrange, 8 connections: %8.0f requests/s\n", Median(h8));
  std::printf("idle session (server side):  %8.0f bytes\n", Median(idle));
  // The server stops first, as it was given the bases; they are disposed of next, and the global
  // pointer is cleared before the local object it points to is destroyed. The directory goes last.
  s.Stop();
  (void)bases.Dispose();
  core::Bases = nullptr;
  std::filesystem::remove_all(dir);
  return 0;
}
