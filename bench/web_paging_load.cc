// Load program of the web commands beside the binary protocol, against the
// real server on a scratch data root: one series of --rows rows (written over
// TCP in batches) is paged whole over the WebSocket ("getRange", then
// "getFromCP" from each page's end pointer; and "getRange" alone, each page
// from the last time of the one before + 1, as trend displays page) and over
// TCP (25, then 24), pages of --limit rows, alternately in one run; then --readers sessions (and as
// many TCP connections) page a series each at once, the series in one base
// and then each in a base of its own; then "addRow" requests per second of
// --sessions WebSocket sessions, each with one request in flight, beside
// command 26 on as many TCP connections. Medians of --runs runs; the paging
// figures come with the server's processor seconds per million rows.
// With --silent-stop N it only times the stop (SIGTERM to exit) of a server
// with N WebSocket clients that never answer the close handshake.
//
//   web_paging_load --server build/src/server/quillon/quillon [--rows 1000000]
//                   [--limit 10000] [--runs 5] [--readers 8] [--sessions 10]
//                   [--seconds 2] [--silent-stop N]
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <utility>  // before asio: its awaitable uses std::exchange unincluded
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/util/big_endian.h"
#include "load_server.h"
#include "tcp_client/client.h"
#include "tcp_client/web_client.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using tcp_client::ClientT;
using tcp_client::Expect;
using tcp_client::PayloadT;
using tcp_client::ReplyT;
using Ws = websocket::stream<beast::tcp_stream>;

constexpr const char* kPassword = "load-test-password";
constexpr const char* kBase = "paging";
constexpr int64_t kBaseId = 1;
constexpr int64_t kSeries = 1000;
constexpr int64_t kLreal = 10;
// The series of the parallel readers, in the paging base and in bases of
// their own ("paging0", ... under the ids kOwnBaseId + i).
constexpr int64_t kReaderSeries = 2000;
constexpr int64_t kOwnBaseId = 100;

struct Options {
  std::string server;
  int64_t rows = 1000000;
  int64_t limit = 10000;
  int runs = 5;
  int readers = 8;
  int sessions = 10;
  double seconds = 2;
  int silent_stop = -1;  // clients of the stop's timing; below 0: the paging figures
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "web_paging_load: %s\n", what.c_str());
  load_server::StopOnFailure();
  std::_Exit(1);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) Die("missing value of " + a);
    const std::string v = argv[++i];
    if (a == "--server") {
      o.server = v;
    } else if (a == "--rows") {
      o.rows = std::max<int64_t>(1, std::atoll(v.c_str()));
    } else if (a == "--limit") {
      o.limit = std::clamp<int64_t>(std::atoll(v.c_str()), 1, 10000);
    } else if (a == "--runs") {
      o.runs = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--readers") {
      o.readers = std::max(0, std::atoi(v.c_str()));
    } else if (a == "--sessions") {
      o.sessions = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--silent-stop") {
      o.silent_stop = std::max(0, std::atoi(v.c_str()));
    } else if (a == "--seconds") {
      o.seconds = std::max(0.1, std::atof(v.c_str()));
    } else {
      Die("unknown argument " + a);
    }
  }
  if (o.server.empty()) Die("give --server PATH");
  return o;
}

// The configuration of the started server: the binary protocol on `port`,
// the web interface on `web_port`.
std::string ServerConfig(int port, int web_port, const std::string& db_path) {
  return "{\"port\": " + std::to_string(port) + ", \"address\": \"127.0.0.1\", \"db_path\": \"" +
         db_path + "\", \"web_client_api\": {\"enable\": true, \"port\": " +
         std::to_string(web_port) + ", \"address\": \"127.0.0.1\", \"timeout\": \"5m\"}}\n";
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// ---- binary protocol ----

ClientT TcpConnect(int port) {
  ClientT c;
  for (int attempt = 0;; ++attempt) {
    if (!c.Connect("127.0.0.1", port, "", std::chrono::seconds(60))) break;
    if (attempt > 200) Die("cannot connect to port " + std::to_string(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto uid = c.Login("admin", kPassword);
  if (!uid.ok()) Die("login: " + uid.error().Text());
  return c;
}

void MustCall(ClientT& c, uint8_t code, const PayloadT& p, Expect e, const char* what) {
  auto r = c.Call(code, p.bytes, e);
  if (!r.ok()) Die(std::string(what) + ": " + r.error().Text());
  if (r->kind == ReplyT::kError) Die(std::string(what) + ": " + r->error);
}

void AppendRow(PayloadT& p, int64_t series, int64_t time, double v) {
  p.I(series).B(0).I(time);
  uint8_t slot[8];
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  util::PutU64(slot, bits);
  p.Raw(slot);
  const uint8_t quality[4] = {0, 0, 0, 192};
  p.Raw(quality);
}

void CreateBase(ClientT& c, const std::string& name, int64_t id) {
  PayloadT base;
  base.S(name).S(name).S("").S("fs").S("2GB").B(0).S("").B(0).B(0).S("").S("");
  MustCall(c, 1, base, Expect::kDone, "create base");
  MustCall(c, 2, PayloadT().I(id).S(name), Expect::kDone, "open base");
}

// A series of --rows rows, times 1 ms apart.
void WriteSeries(ClientT& c, const Options& o, const std::string& base, int64_t base_id,
                 int64_t id) {
  PayloadT series;
  series.S(base).I(id).S("flow" + std::to_string(id)).I(kLreal).B(0).S("").B(0).S("");
  MustCall(c, 8, series, Expect::kDone, "create series");
  constexpr int64_t kBatch = 10000;
  for (int64_t done = 0; done < o.rows;) {
    PayloadT p;
    p.I(base_id);
    const int64_t n = std::min(kBatch, o.rows - done);
    for (int64_t i = 0; i < n; ++i) AppendRow(p, id, (done + i + 1) * 1000000, 0.5 * i);
    MustCall(c, 32, p, Expect::kDone, "write rows");
    done += n;
  }
}

std::string OwnBase(int i) { return std::string(kBase) + std::to_string(i); }

// The paging base and its series, then the readers' series: in the paging
// base, and each in a base of its own; every base open on `c`.
void Prepare(ClientT& c, const Options& o) {
  CreateBase(c, kBase, kBaseId);
  WriteSeries(c, o, kBase, kBaseId, kSeries);
  for (int i = 0; i < o.readers; ++i) {
    WriteSeries(c, o, kBase, kBaseId, kReaderSeries + i);
    CreateBase(c, OwnBase(i), kOwnBaseId + i);
    WriteSeries(c, o, OwnBase(i), kOwnBaseId + i, kReaderSeries);
  }
}

// Where one reader pages.
struct Target {
  std::string base;
  int64_t base_id = 0;
  int64_t series = 0;
};

// The count and the end pointer of a range reply.
bool ParseRange(const std::vector<uint8_t>& p, std::string* end_ptr, int64_t* count, bool* more) {
  size_t pos = 0;
  auto text = [&](std::string* out) {
    if (p.size() < pos + 4) return false;
    const uint32_t n = util::GetU32(p.data() + pos);
    pos += 4;
    if (p.size() < pos + n) return false;
    if (out) out->assign(reinterpret_cast<const char*>(p.data() + pos), n);
    pos += n;
    return true;
  };
  if (!text(nullptr) || !text(end_ptr) || p.size() < pos + 9) return false;
  *more = p[pos] != 0;
  *count = util::GetI64(p.data() + pos + 1);
  return true;
}

// Rows per second of paging the series whole over TCP.
double TcpPaging(ClientT& c, const Options& o, const Target& t) {
  const uint8_t no_thinning[2] = {0, 0};
  std::string cp;
  int64_t rows = 0;
  const auto t0 = Clock::now();
  for (bool first = true;; first = false) {
    PayloadT p;
    if (first) {
      p.I(t.base_id).I(t.series).B(1).I(o.limit).I(0).I(INT64_MAX).Raw(no_thinning);
    } else {
      p.I(t.base_id).S(cp).B(1).I(o.limit).I(0).I(INT64_MAX).Raw(no_thinning);
    }
    auto r = c.Call(first ? 25 : 24, p.bytes, Expect::kData);
    if (!r.ok()) Die("tcp range: " + r.error().Text());
    if (r->kind == ReplyT::kError) Die("tcp range: " + r->error);
    int64_t n = 0;
    bool more = false;
    if (!ParseRange(r->payload, &cp, &n, &more)) Die("tcp range reply malformed");
    rows += first ? n : n - 1;  // a read from a pointer starts with the pointer's row
    if (!more) break;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (rows != o.rows) Die("tcp paging read " + std::to_string(rows) + " rows");
  return static_cast<double>(rows) / secs;
}

// ---- web ----

std::string WebLogin(int port) {
  auto key = tcp_client::WebLogin(port, "admin", kPassword);
  if (!key.ok()) Die("web login: " + key.error().Text());
  return *key;
}

// One WebSocket session of its own login.
struct WebSession {
  std::unique_ptr<tcp_client::WebSocketT> socket;
  Ws* ws = nullptr;
  beast::flat_buffer buf;
  int64_t next_id = 0;

  explicit WebSession(int port) {
    auto opened = tcp_client::OpenWebSocket(port, WebLogin(port));
    if (!opened.ok()) Die(opened.error().Text());
    socket = std::move(*opened);
    ws = &socket->ws;
    ws->read_message_max(size_t{256} << 20);
  }
  ~WebSession() {
    beast::error_code ignored;
    ws->close(websocket::close_code::normal, ignored);
  }

  // Sends the command and returns the text of its reply, which must be a
  // success; event batches on the way are skipped. The text stays in the
  // session's buffer until the next call; it is scanned, not parsed, so that
  // the client's own work stays small beside the server's.
  std::string_view CallText(const std::string& cmd, Json p) {
    const std::string id = std::to_string(next_id++);
    const Json req = {{"cmd", cmd}, {"id", id}, {"p", std::move(p)}};
    ws->write(asio::buffer(req.dump()));
    const std::string head = "{\"cmd\":\"" + cmd + "\",\"id\":\"" + id + "\"";
    const std::string_view ok = "\"code\":0,\"desc\":\"\"}";
    for (;;) {
      buf.clear();
      ws->read(buf);
      const auto data = buf.data();
      const std::string_view reply(static_cast<const char*>(data.data()), data.size());
      if (!reply.starts_with(head)) continue;
      if (!reply.ends_with(ok)) Die(cmd + ": " + std::string(reply.substr(0, 400)));
      return reply;
    }
  }
};

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The value of the text key `key` in a reply (the last one: pointers follow
// the records).
std::string TextOf(std::string_view reply, const std::string& key) {
  const std::string open = "\"" + key + "\":\"";
  const size_t at = reply.rfind(open);
  if (at == std::string_view::npos) Die("no " + key + " in the reply");
  const size_t from = at + open.size();
  return std::string(reply.substr(from, reply.find('"', from) - from));
}

// What a page says of itself, read with a light scan: its records (by their
// quality key, whose first letter is rare) and the times of its first and
// last record.
struct PageScan {
  int64_t records = 0;
  int64_t first = -1;
  int64_t last = -1;
};

// The times of the load are positive.
int64_t TimeAt(std::string_view reply, size_t at) {
  constexpr std::string_view kTime = "{\"Time\":";
  size_t i = at + kTime.size();
  int64_t t = 0;
  const size_t from = i;
  for (; i < reply.size() && reply[i] >= '0' && reply[i] <= '9'; ++i) t = t * 10 + (reply[i] - '0');
  if (i == from) Die("unreadable record time");
  return t;
}

PageScan Scan(std::string_view reply) {
  PageScan s;
  s.records = static_cast<int64_t>(Count(reply, "Q\":"));
  const size_t first = reply.find("{\"Time\":");
  if (s.records == 0 || first == std::string_view::npos) return s;
  s.first = TimeAt(reply, first);
  s.last = TimeAt(reply, reply.rfind("{\"Time\":"));
  return s;
}

// Rows per second of paging the series whole over the WebSocket. The rows
// are 1 ms apart from 1 ms on, so each page must run on from the previous
// one without a gap and hold as many rows as its times span.
double WebPaging(WebSession& s, const Options& o, const Target& t) {
  const std::string sid = std::to_string(t.series);
  int64_t rows = 0;
  int64_t next = 1;  // the time the next page starts with
  const auto t0 = Clock::now();
  std::string_view page = s.CallText("getRange", {{"baseName", t.base},
                                                  {"seriesId", sid},
                                                  {"timeMin", 0},
                                                  {"timeMax", INT64_MAX / 2000000},
                                                  {"limit", o.limit}});
  for (bool first = true;; first = false) {
    const PageScan scan = Scan(page);
    if (scan.records > 0 && (scan.first != next || scan.last - scan.first + 1 != scan.records)) {
      Die("web page of " + std::to_string(scan.records) + " rows from " +
          std::to_string(scan.first) + " to " + std::to_string(scan.last) + ", wanted from " +
          std::to_string(next));
    }
    // A read from a pointer starts with the pointer's row.
    rows += scan.records - (first || scan.records == 0 ? 0 : 1);
    next = scan.last;
    if (page.rfind("\"HasContinuation\":true") == std::string_view::npos) break;
    page = s.CallText("getFromCP", {{"baseName", t.base},
                                    {"seriesId", sid},
                                    {"cp", TextOf(page, "EndCP")},
                                    {"limit", o.limit}});
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (rows != o.rows || next != o.rows) {
    Die("web paging read " + std::to_string(rows) + " rows up to " + std::to_string(next));
  }
  return static_cast<double>(rows) / secs;
}

// Rows per second of paging the series whole by time: every page is a
// "getRange" from the last time of the page before + 1.
double WebPagingByTime(WebSession& s, const Options& o, const Target& t) {
  const std::string sid = std::to_string(t.series);
  int64_t rows = 0;
  int64_t next = 1;  // the time the next page starts with
  const auto t0 = Clock::now();
  for (;;) {
    std::string_view page = s.CallText("getRange", {{"baseName", t.base},
                                                    {"seriesId", sid},
                                                    {"timeMin", next},
                                                    {"timeMax", INT64_MAX / 2000000},
                                                    {"limit", o.limit}});
    const PageScan scan = Scan(page);
    if (scan.records == 0) break;
    if (scan.first != next || scan.last - scan.first + 1 != scan.records) {
      Die("web page by time of " + std::to_string(scan.records) + " rows from " +
          std::to_string(scan.first) + " to " + std::to_string(scan.last) + ", wanted from " +
          std::to_string(next));
    }
    rows += scan.records;
    next = scan.last + 1;
    if (page.rfind("\"HasContinuation\":true") == std::string_view::npos) break;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (rows != o.rows) Die("web paging by time read " + std::to_string(rows) + " rows");
  return static_cast<double>(rows) / secs;
}

// Rows per second of every client paging its own target at once.
template <typename Client, typename Page>
double Parallel(std::vector<std::unique_ptr<Client>>& clients, const std::vector<Target>& targets,
                const Options& o, Page page) {
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (size_t i = 0; i < clients.size(); ++i) {
    threads.emplace_back([&, i] { page(*clients[i], o, targets[i]); });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(o.rows) * static_cast<double>(clients.size()) / secs;
}

// The processor seconds of this program so far (every thread).
double OwnCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
  };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// A paging figure: rows per second and the server's and this client's
// processor seconds per million rows, medians over the runs.
struct Figure {
  std::vector<double> rate, cpu, client_cpu;
  template <typename F>
  void Time(const load_server::ServerProcess& server, double rows, F run) {
    const double c0 = server.CpuSeconds();
    const double own0 = OwnCpuSeconds();
    rate.push_back(run());
    cpu.push_back((server.CpuSeconds() - c0) / (rows / 1e6));
    client_cpu.push_back((OwnCpuSeconds() - own0) / (rows / 1e6));
  }
  void Print(const char* what, const Figure* tcp) const {
    const double r = Median(rate);
    std::printf("%-42s %11.0f rows/s", what, r);
    if (tcp != nullptr) std::printf(" (%.2f of TCP)", r / Median(tcp->rate));
    std::printf(", server CPU %.3f s per M rows (client %.3f)\n", Median(cpu), Median(client_cpu));
  }
};

// Requests per second of `n` clients, each running `one(i, k)` for its k-th
// request, one at a time, for `seconds`.
template <typename Client, typename Make, typename One>
double Rate(int n, double seconds, Make make, One one) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < n; ++i) clients.push_back(make(i));
  std::atomic<int64_t> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      for (int64_t k = 0; !stop; ++k) {
        one(*clients[i], i, k);
        ++done;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int64_t start = done.load();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const int64_t end = done.load();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(end - start) / secs;
}

}  // namespace

// Starts the server on two free ports: the TCP port and the web port.
std::pair<int, int> StartServer(load_server::ServerProcess& server, const Options& o) {
  const int port = tcp_client::FreePort();
  int web_port = tcp_client::FreePort();
  while (web_port == port) web_port = tcp_client::FreePort();
  if (!server.Start(o.server, kPassword, ServerConfig(port, web_port, server.DbPath()))) {
    Die("fork failed");
  }
  return {port, web_port};
}

// The stop of a server with `o.silent_stop` WebSocket clients that never
// read again, so never answer the close handshake: a fresh server each run,
// the time from SIGTERM to its exit.
void SilentStop(const Options& o) {
  std::vector<double> secs;
  for (int r = 0; r < o.runs; ++r) {
    load_server::ServerProcess server("web_paging_load");
    const auto [port, web_port] = StartServer(server, o);
    (void)TcpConnect(port);  // the web listener opens right after the TCP one
    for (int attempt = 0; !tcp_client::HttpGet(web_port, "/info").ok(); ++attempt) {
      if (attempt > 200) Die("the web interface does not answer");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<std::unique_ptr<tcp_client::WebSocketT>> silent;
    for (int i = 0; i < o.silent_stop; ++i) {
      auto ws = tcp_client::OpenWebSocket(web_port, WebLogin(web_port));
      if (!ws.ok()) Die(ws.error().Text());
      silent.push_back(std::move(*ws));
    }
    const auto t0 = Clock::now();
    server.Stop();
    secs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::printf("stop with %d silent WebSocket clients: median %.3f s, min %.3f s, max %.3f s "
              "(%d runs, %u cores)\n",
              o.silent_stop, Median(secs), *std::min_element(secs.begin(), secs.end()),
              *std::max_element(secs.begin(), secs.end()), o.runs,
              std::thread::hardware_concurrency());
}

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const Options o = ParseArgs(argc, argv);
  if (o.silent_stop >= 0) {
    SilentStop(o);
    return 0;
  }
  load_server::ServerProcess server("web_paging_load");
  const auto [port, web_port] = StartServer(server, o);

  ClientT tcp = TcpConnect(port);
  const auto w0 = Clock::now();
  Prepare(tcp, o);
  std::printf("%d series of %lld rows written in %.1f s; pages of %lld rows; %u cores\n",
              1 + 2 * o.readers, static_cast<long long>(o.rows),
              std::chrono::duration<double>(Clock::now() - w0).count(),
              static_cast<long long>(o.limit), std::thread::hardware_concurrency());
  WebSession web(web_port);

  const Target one{kBase, kBaseId, kSeries};
  const double rows = static_cast<double>(o.rows);
  Figure tcp_paging, web_paging, web_by_time;
  for (int r = 0; r < o.runs; ++r) {
    tcp_paging.Time(server, rows, [&] { return TcpPaging(tcp, o, one); });
    web_paging.Time(server, rows, [&] { return WebPaging(web, o, one); });
    web_by_time.Time(server, rows, [&] { return WebPagingByTime(web, o, one); });
  }
  tcp_paging.Print("paging, TCP 25+24:", nullptr);
  web_paging.Print("paging, web getRange+getFromCP:", &tcp_paging);
  web_by_time.Print("paging, web getRange by time:", &tcp_paging);

  if (o.readers > 0) {
    std::vector<std::unique_ptr<ClientT>> tcps;
    std::vector<std::unique_ptr<WebSession>> webs;
    for (int i = 0; i < o.readers; ++i) {
      tcps.push_back(std::make_unique<ClientT>(TcpConnect(port)));
      MustCall(*tcps.back(), 2, PayloadT().I(kBaseId).S(kBase), Expect::kDone, "open base");
      MustCall(*tcps.back(), 2, PayloadT().I(kOwnBaseId + i).S(OwnBase(i)), Expect::kDone,
               "open base");
      webs.push_back(std::make_unique<WebSession>(web_port));
    }
    struct Layout {
      const char* tcp;
      const char* web;
      std::vector<Target> targets;
    };
    Layout layouts[2] = {{"readers, one base, TCP:", "readers, one base, web:", {}},
                         {"readers, own bases, TCP:", "readers, own bases, web:", {}}};
    for (int i = 0; i < o.readers; ++i) {
      layouts[0].targets.push_back({kBase, kBaseId, kReaderSeries + i});
      layouts[1].targets.push_back({OwnBase(i), kOwnBaseId + i, kReaderSeries});
    }
    const double all = rows * o.readers;
    for (const Layout& l : layouts) {
      Figure tcp_par, web_par, web_par_time;
      for (int r = 0; r < o.runs; ++r) {
        tcp_par.Time(server, all, [&] { return Parallel(tcps, l.targets, o, TcpPaging); });
        web_par.Time(server, all, [&] { return Parallel(webs, l.targets, o, WebPaging); });
        web_par_time.Time(server, all,
                          [&] { return Parallel(webs, l.targets, o, WebPagingByTime); });
      }
      tcp_par.Print((std::to_string(o.readers) + " " + l.tcp).c_str(), nullptr);
      web_par.Print((std::to_string(o.readers) + " " + l.web).c_str(), &tcp_par);
      web_par_time.Print((std::to_string(o.readers) + " " + l.web + " by time").c_str(), &tcp_par);
    }
  }

  // Row writes: each client writes its own series, so every row is an append.
  const int64_t first_series = kSeries + 1;
  for (int i = 0; i < o.sessions; ++i) {
    PayloadT series;
    series.S(kBase).I(first_series + i).S("w" + std::to_string(i)).I(kLreal).B(0).S("").B(0).S("");
    MustCall(tcp, 8, series, Expect::kDone, "create series");
  }
  std::vector<double> tcp_adds, web_adds;
  std::vector<int64_t> next(o.sessions, 1);
  for (int r = 0; r < o.runs; ++r) {
    tcp_adds.push_back(Rate<ClientT>(
        o.sessions, o.seconds,
        [&](int) {
          auto c = std::make_unique<ClientT>(TcpConnect(port));
          MustCall(*c, 2, PayloadT().I(kBaseId).S(kBase), Expect::kDone, "open base");
          return c;
        },
        [&](ClientT& c, int i, int64_t) {
          PayloadT p;
          p.I(kBaseId);
          AppendRow(p, first_series + i, next[i]++ * 1000000, 1.5);
          MustCall(c, 26, p, Expect::kDone, "add row");
        }));
    web_adds.push_back(Rate<WebSession>(
        o.sessions, o.seconds, [&](int) { return std::make_unique<WebSession>(web_port); },
        [&](WebSession& s, int i, int64_t) {
          s.CallText("addRow", {{"baseName", kBase},
                            {"seriesId", std::to_string(first_series + i)},
                            {"time", next[i]++},
                            {"q", 192},
                            {"value", 1.5}});
        }));
  }
  const double ta = Median(tcp_adds), wa = Median(web_adds);
  std::printf("single rows, TCP 26, %d connections:  %.0f requests/s\n", o.sessions, ta);
  std::printf("addRow, %d web sessions:              %.0f requests/s (%.2f of TCP)\n", o.sessions,
              wa, wa / ta);
  tcp.Send(0);
  server.Stop();
  return 0;
}
