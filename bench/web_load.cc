// Load program of the web interface, run in process against a web server on
// a scratch store: WebSocket "ping" requests per second with 1 and 50
// sessions, the latency of one event fanned out to 100 sessions (p50, p99),
// plain HTTP reads per second ("info" and "getConnects") and the memory of an
// idle session. Medians of --runs runs.
//
//   web_load [--runs 5] [--seconds 1]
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
#include <string>
#include <thread>
#include <vector>

#include "core/bases/state_info.h"
#include "foundation/event/event_system.h"
#include "server/registry/connections.h"
#include "server/registry/project.h"
#include "server/registry/users.h"
#include "server/web/web_server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

using Ws = websocket::stream<beast::tcp_stream>;

std::unique_ptr<Ws> Connect(asio::io_context& ioc, int port, const std::string& key) {
  auto ws = std::make_unique<Ws>(ioc);
  beast::get_lowest_layer(*ws).connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  ws->set_option(websocket::stream_base::decorator([key](websocket::request_type& req) {
    req.set(http::field::sec_websocket_protocol, key);
  }));
  ws->handshake("localhost", "/ws");
  return ws;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Requests per second of `sessions` clients, each sending one request and
// waiting for its reply, for `seconds`.
double PingRate(server::web::WebServerT& s, int sessions, double seconds) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < sessions; ++i) {
    threads.emplace_back([&, i] {
      asio::io_context ioc;
      auto ws = Connect(ioc, s.Port(), s.Keys().Add("admin"));
      beast::flat_buffer buf;
      long n = 0;
      while (!stop) {
        const std::string req = R"({"cmd":"ping","id":")" + std::to_string(n++) + R"(","p":null})";
        ws->write(asio::buffer(req));
        for (;;) {  // events may come between
          buf.clear();
          ws->read(buf);
          if (beast::buffers_to_string(buf.data()).find("\"ping\"") != std::string::npos) break;
        }
        ++done;
      }
      ws->close(websocket::close_code::normal);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long start = done.load();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const long end = done.load();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(end - start) / secs;
}

// Latency from SendAllNow to the arrival at each of `sessions` clients.
std::pair<double, double> FanOut(server::web::WebServerT& s, event::EventSystemT& bus,
                                 int sessions, int rounds) {
  asio::io_context ioc;
  std::vector<std::unique_ptr<Ws>> clients;
  for (int i = 0; i < sessions; ++i) clients.push_back(Connect(ioc, s.Port(), s.Keys().Add("admin")));
  std::vector<double> lat;
  beast::flat_buffer buf;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    bus.SendAllNow(event::CustomEvent, cross_def::Value("tick"));
    for (auto& c : clients) {
      buf.clear();
      c->read(buf);
      lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  std::sort(lat.begin(), lat.end());
  for (auto& c : clients) c->close(websocket::close_code::normal);
  return {lat[lat.size() / 2], lat[lat.size() * 99 / 100]};
}

double HttpRate(server::web::WebServerT& s, const std::string& target, double seconds) {
  asio::io_context ioc;
  beast::tcp_stream st(ioc);
  st.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.Port())));
  const std::string key = s.Keys().Add("admin");
  long n = 0;
  const auto t0 = Clock::now();
  beast::flat_buffer buf;
  while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "localhost");
    req.set("session-uid", key);
    http::write(st, req);
    http::response<http::string_body> res;
    http::read(st, buf, res);
    ++n;
  }
  return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

double IdleSessionBytes(server::web::WebServerT& s, int sessions) {
  asio::io_context ioc;
  std::vector<std::unique_ptr<Ws>> clients;
  const uint64_t before = core::ProcessAllocatedBytes();
  for (int i = 0; i < sessions; ++i) clients.push_back(Connect(ioc, s.Port(), s.Keys().Add("admin")));
  while (s.Sessions() < static_cast<size_t>(sessions)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const uint64_t after = core::ProcessAllocatedBytes();
  for (auto& c : clients) c->close(websocket::close_code::normal);
  return static_cast<double>(after - before) / sessions;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  double seconds = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  char tmpl[] = "/tmp/web_load.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ::setenv(server::kAdminPasswordEnv, "load-password", 1);
  server::ProjectT prj;
  if (prj.OpenWithKey(dir + "/prj/main.cfg", "0123456789abcdef0123456789abcdef")) return 1;
  server::LoginsT users(prj.DB(), server::LoginsOptionsT{dir + "/", {}});
  if (users.Load()) return 1;
  server::Con connects;
  event::EventSystemT bus;
  server::web::WebOptionsT o;
  o.address = "127.0.0.1";
  o.port_zero_is_ephemeral = true;
  o.client_root = dir;
  o.users = &users;
  o.connects = &connects;
  o.bus = &bus;
  o.max_connections_per_host = 1000;
  server::web::WebServerT s(o);
  if (s.Start()) return 1;

  std::vector<double> p1, p50, f50, f99, info, conns, idle;
  for (int r = 0; r < runs; ++r) {
    p1.push_back(PingRate(s, 1, seconds));
    p50.push_back(PingRate(s, 50, seconds));
    auto [a, b] = FanOut(s, bus, 100, 50);
    f50.push_back(a);
    f99.push_back(b);
    info.push_back(HttpRate(s, "/info", seconds));
    conns.push_back(HttpRate(s, "/getConnects", seconds));
    idle.push_back(IdleSessionBytes(s, 200));
  }
  std::printf("ping, 1 session:        %.0f requests/s\n", Median(p1));
  std::printf("ping, 50 sessions:      %.0f requests/s\n", Median(p50));
  std::printf("event to 100 sessions:  p50 %.0f us, p99 %.0f us\n", Median(f50), Median(f99));
  std::printf("GET /info:              %.0f requests/s\n", Median(info));
  std::printf("GET /getConnects:       %.0f requests/s\n", Median(conns));
  std::printf("idle session:           %.0f bytes\n", Median(idle));
  s.Stop();
  std::filesystem::remove_all(dir);
  return 0;
}
