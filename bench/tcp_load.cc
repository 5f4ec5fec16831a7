// Load program of the binary protocol: N client connections on loopback run a
// mix of single-row writes (26), batches (32), cached batches (29) and paged
// reads (25, then 24 from the pointer where the last page stopped) against one
// or several bases, then print rows/s, latency percentiles and the server's
// peak memory. The run includes the drain of the cached queue, so rows/s
// counts rows that are stored.
//
//   tcp_load --server build/src/server/quillon/quillon [--conns 8] [--seconds 5]
//            [--mix 26:1,32:1,29:1,24:1] [--bases 1] [--series 4] [--batch 1000]
//            [--prefill N] [--page N] [--readers 0] [--read-cache 0]
//            [--base-size 16GB] [--fs KIND] [--time-major] [--by-time]
//   --base-size: each base's maximum size; eight writers fill 2 GB within
//            seconds, and a full base recycles for every block it adds.
//   --fs: the bases' file-system kind ("fs", "fs_mp"); the server's default
//            when not given.
//   --readers K: the first K connections only page their own series (25, then
//            24 from the pointer, from the start again at the end), the others
//            run the mix; the readers' rows/s are printed apart from the
//            writers'. Readers' series hold 1,000,000 rows and are paged
//            10,000 rows at a time unless --prefill and --page say otherwise,
//            so that they do not fit in the block cache; the mix's series get
//            20,000 rows and pages of 1,000.
//   --by-time: the readers page by time instead (25 from the last time of
//            the page before + 1), as clients that show trends do.
//   --time-major: every batch goes round the connection's series, one row
//            each for batch / series times in turn, as a scan cycle arrives
//            (--series 125 --batch 10000 --mix 32:1 on 8 connections: 1,000
//            series, 80 times a batch).
// At the end it prints the server's processor time per million rows written.
//   tcp_load --server ... --creates 10000   (only series creation: one client
//            creates that many series in one base; total time and the median
//            create around the 100th, 1,000th and 10,000th)
//   tcp_load --server ... --stop-drain 128 --batch 20000   (one client sends
//            128 MiB of cached batches, acknowledged faster than they are
//            written, so the queue is full; then SIGTERM: the time until the
//            server's exit, and after a restart the rows kept of those sent)
//   tcp_load --port 7777 --password secret ...   (a server already running)
//
// With --server it starts the program on a scratch data root of its own, with
// the first user's password set, and stops it with SIGTERM at the end.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/record/record.h"
#include "foundation/util/big_endian.h"
#include "load_server.h"
#include "tcp_client/client.h"

namespace {

using Clock = std::chrono::steady_clock;
using tcp_client::ClientT;
using tcp_client::Expect;
using tcp_client::PayloadT;
using tcp_client::ReplyT;

struct Options {
  std::string server;
  int port = 0;
  std::string password = "load-test-password";
  int conns = 8;
  int seconds = 5;
  int bases = 1;
  int series = 4;
  int batch = 1000;
  int prefill = -1;      // rows per series written before the timed run, for the reads
  int creates = 0;       // > 0: measure only the creation of this many series
  int stop_drain = 0;    // > 0: MiB of cached batches sent before the timed stop
  int page = 0;          // rows asked for by each range page; 0: the default of the role
  int readers = 0;       // connections that only page-read
  int read_cache = 0;    // > 0: the server's "read_cache_size" (blocks per open base)
  std::string base_size = "16GB";  // maximum size of each base
  std::string fs;                  // file-system kind of the bases; empty: the server's default
  bool time_major = false;         // batches go round the connection's series
  bool by_time = false;            // readers page with 25 from the last time + 1
  std::map<int, int> mix = {{26, 1}, {32, 1}, {29, 1}, {24, 1}};
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "tcp_load: %s\n", what.c_str());
  load_server::StopOnFailure();
  std::_Exit(1);
}

std::map<int, int> ParseMix(const std::string& text) {
  std::map<int, int> mix;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t comma = text.find(',', pos);
    std::string item =
        text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    size_t colon = item.find(':');
    int code = std::atoi(item.substr(0, colon).c_str());
    int weight = colon == std::string::npos ? 1 : std::atoi(item.substr(colon + 1).c_str());
    if (code != 26 && code != 32 && code != 29 && code != 24 && code != 25)
      Die("unknown op " + item);
    if (weight > 0) mix[code] = weight;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  if (mix.empty()) Die("empty mix");
  return mix;
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value of " + a);
      return argv[++i];
    };
    if (a == "--server")
      o.server = next();
    else if (a == "--port")
      o.port = std::atoi(next().c_str());
    else if (a == "--password")
      o.password = next();
    else if (a == "--conns")
      o.conns = std::max(1, std::atoi(next().c_str()));
    else if (a == "--seconds")
      o.seconds = std::max(1, std::atoi(next().c_str()));
    else if (a == "--bases")
      o.bases = std::max(1, std::atoi(next().c_str()));
    else if (a == "--series")
      o.series = std::max(1, std::atoi(next().c_str()));
    else if (a == "--batch")
      o.batch = std::max(1, std::atoi(next().c_str()));
    else if (a == "--prefill")
      o.prefill = std::max(0, std::atoi(next().c_str()));
    else if (a == "--mix")
      o.mix = ParseMix(next());
    else if (a == "--creates")
      o.creates = std::max(0, std::atoi(next().c_str()));
    else if (a == "--stop-drain")
      o.stop_drain = std::max(0, std::atoi(next().c_str()));
    else if (a == "--page")
      o.page = std::max(1, std::atoi(next().c_str()));
    else if (a == "--read-cache")
      o.read_cache = std::max(0, std::atoi(next().c_str()));
    else if (a == "--base-size")
      o.base_size = next();
    else if (a == "--readers")
      o.readers = std::max(0, std::atoi(next().c_str()));
    else if (a == "--fs")
      o.fs = next();
    else if (a == "--time-major")
      o.time_major = true;
    else if (a == "--by-time")
      o.by_time = true;
    else
      Die("unknown argument " + a);
  }
  if (o.server.empty() && o.port == 0) Die("give --server PATH or --port N");
  if (o.readers > o.conns) Die("--readers exceeds --conns");
  if (o.stop_drain > 0 && o.server.empty()) Die("--stop-drain needs --server");
  if (o.time_major && o.batch % o.series != 0)
    Die("--time-major needs --batch a multiple of --series");
  return o;
}

// The configuration of the started server: the binary protocol on `port`,
// the web interface off.
std::string ServerConfig(int port, const std::string& db_path, int read_cache) {
  const std::string cache =
      read_cache > 0 ? ", \"read_cache_size\": " + std::to_string(read_cache) : "";
  return "{\"port\": " + std::to_string(port) + cache +
         ", \"address\": \"127.0.0.1\", \"tryConnect\": 3, \"db_path\": \"" + db_path +
         "\", \"web_client_api\": {\"enable\": false}}\n";
}

ClientT Connect(const Options& o, int port) {
  ClientT c;
  for (int attempt = 0;; ++attempt) {
    if (!c.Connect("127.0.0.1", port)) break;
    if (attempt > 100) Die("cannot connect to port " + std::to_string(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto uid = c.Login("admin", o.password);
  if (!uid.ok()) Die("login: " + uid.error().Text());
  return c;
}

void MustCall(ClientT& c, uint8_t code, const PayloadT& p, Expect e, const char* what) {
  auto r = c.Call(code, p.bytes, e);
  if (!r.ok()) Die(std::string(what) + ": " + r.error().Text());
  if (r->kind == ReplyT::kError) Die(std::string(what) + ": " + r->error);
}

constexpr int64_t kBaseId = 1;
constexpr int kDouble = 10;  // LREAL
constexpr int kReaderPage = 0;  // latency key of the readers' pages

std::string BaseName(int b) { return "load" + std::to_string(b); }
// Each connection owns 2 x series series: the first half takes direct writes
// and reads, the second half cached writes, so that a queued batch never lands
// behind a newer direct write of its series (which would make it an insert of
// older rows).
int64_t SeriesId(int conn, int k, const Options& o) { return 1000 + conn * 2 * o.series + k; }

// A row of a write request: series, class, time, 8-byte value, quality; in a
// batch the rows follow the base id.
constexpr size_t kRowBytes = 29;
constexpr size_t kBatchTimeAt = 8 + 8 + 1;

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

struct Stats {
  std::map<int, std::vector<double>> latency_us;  // by op
  int64_t rows_written = 0;
  int64_t rows_read = 0;
  double drain_ms = 0;  // last cached batch accepted until its rows read back
};

// Reads the count and the end pointer of a range reply.
bool ParseRange(const std::vector<uint8_t>& p, std::string* end_ptr, int64_t* count, bool* more) {
  size_t pos = 0;
  auto text = [&](std::string* out) {
    if (p.size() < pos + 4) return false;
    uint32_t n = util::GetU32(p.data() + pos);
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

// One page of a range read (25, or 24 from a pointer); a failed or
// malformed reply ends the program.
ReplyT RangePage(ClientT& c, uint8_t code, const PayloadT& p, std::string* end_ptr, int64_t* count,
                 bool* more) {
  auto r = c.Call(code, p.bytes, Expect::kData);
  if (!r.ok()) Die("range read: " + r.error().Text());
  if (r->kind == ReplyT::kError) Die("range read: " + r->error);
  if (!ParseRange(r->payload, end_ptr, count, more)) Die("range reply malformed");
  return std::move(*r);
}

struct StartLine {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool go = false;
  Clock::time_point end;
};

// Readers page series beyond the block cache; the mix's reads stay short.
int PrefillRows(const Options& o, bool reader) {
  if (o.prefill >= 0) return o.prefill;
  return reader ? 1'000'000 : 20'000;
}
int PageRows(const Options& o, bool reader) {
  if (o.page > 0) return o.page;
  return reader ? 10'000 : 1'000;
}

void RunConnection(const Options& o, int port, int conn, StartLine* line, Stats* st) {
  ClientT c = Connect(o, port);
  MustCall(c, 2, PayloadT().I(kBaseId).S(BaseName(conn % o.bases)), Expect::kDone, "open base");
  const bool reader = conn < o.readers;
  const int prefill = PrefillRows(o, reader);
  const int page = PageRows(o, reader);
  std::vector<int64_t> next_time(2 * o.series, 1);
  for (int k = 0; k < o.series; ++k)
    for (int done = 0; done < prefill;) {
      PayloadT p;
      p.I(kBaseId);
      int n = std::min(std::max(o.batch, 10'000), prefill - done);
      for (int i = 0; i < n; ++i) AppendRow(p, SeriesId(conn, k, o), next_time[k]++, i * 0.5);
      MustCall(c, 32, p, Expect::kDone, "prefill");
      done += n;
    }
  Clock::time_point end;
  {
    std::unique_lock lk(line->mu);
    ++line->waiting;
    line->cv.notify_all();
    line->cv.wait(lk, [&] { return line->go; });
    end = line->end;
  }
  std::vector<std::string> cp(o.series);
  std::vector<int64_t> from_time(o.series, 0);
  std::vector<PayloadT> batches(2 * o.series);
  std::vector<int> ops;
  if (reader) {
    ops.push_back(24);
  } else {
    for (auto [code, w] : o.mix) ops.insert(ops.end(), w, code);
  }
  std::mt19937_64 rnd(conn);
  uint64_t step = 0;
  while (Clock::now() < end) {
    int op = ops[rnd() % ops.size()];
    int k = static_cast<int>(step++ % o.series) + (op == 29 ? o.series : 0);
    int64_t sid = SeriesId(conn, k, o);
    auto t0 = Clock::now();  // a batch starts its clock once its bytes are ready
    if (op == 26) {
      PayloadT p;
      p.I(kBaseId);
      AppendRow(p, sid, next_time[k]++, 1.5);
      MustCall(c, 26, p, Expect::kDone, "add row");
      st->rows_written += 1;
    } else if ((op == 32 || op == 29) && o.time_major) {
      // All the direct (or all the cached) series in one batch, time by
      // time; the times of every series of a half move together.
      const int half = op == 29 ? o.series : 0;
      PayloadT& p = batches[half];
      if (p.bytes.empty()) {
        p.I(kBaseId);
        for (int i = 0; i < o.batch; ++i)
          AppendRow(p, SeriesId(conn, half + i % o.series, o), 0, i * 0.25);
      }
      int64_t& clock = next_time[half];
      for (int i = 0; i < o.batch; ++i) {
        util::PutI64(p.bytes.data() + kBatchTimeAt + static_cast<size_t>(i) * kRowBytes,
                     clock + i / o.series);
      }
      clock += o.batch / o.series;
      for (int j = half + 1; j < half + o.series; ++j) next_time[j] = clock;
      t0 = Clock::now();
      MustCall(c, static_cast<uint8_t>(op), p, op == 29 ? Expect::kData : Expect::kDone,
               op == 29 ? "cached batch" : "batch");
      st->rows_written += o.batch;
    } else if (op == 32 || op == 29) {
      // Built once per series; each request writes only its times, so the
      // client's own work stays small beside the server's.
      PayloadT& p = batches[k];
      if (p.bytes.empty()) {
        p.I(kBaseId);
        for (int i = 0; i < o.batch; ++i) AppendRow(p, sid, 0, i * 0.25);
      }
      for (int i = 0; i < o.batch; ++i) {
        util::PutI64(p.bytes.data() + kBatchTimeAt + static_cast<size_t>(i) * kRowBytes,
                     next_time[k]++);
      }
      t0 = Clock::now();
      // A batch travels as a length and its bytes, framed like any payload.
      MustCall(c, static_cast<uint8_t>(op), p, op == 29 ? Expect::kData : Expect::kDone,
               op == 29 ? "cached batch" : "batch");
      st->rows_written += o.batch;
    } else {
      PayloadT p;
      const uint8_t no_thinning[2] = {0, 0};
      if (reader && o.by_time) {
        // The next page starts after the last time of the one before.
        p.I(kBaseId).I(sid).B(1).I(page).I(from_time[k]).I(INT64_MAX).Raw(no_thinning);
        std::string end_ptr;
        int64_t n = 0;
        bool more = false;
        RangePage(c, 25, p, &end_ptr, &n, &more);
        st->rows_read += n;
        core::RecordPointerT last;
        if (more && n > 0 && !last.Decode(end_ptr)) {
          from_time[k] = last.Time + 1;
        } else {
          from_time[k] = 0;
        }
        st->latency_us[kReaderPage].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        continue;
      }
      bool continue_read = op == 24 && !cp[k].empty();
      if (continue_read)
        p.I(kBaseId).S(cp[k]).B(1).I(page).I(0).I(INT64_MAX).Raw(no_thinning);
      else
        p.I(kBaseId).I(sid).B(1).I(page).I(0).I(INT64_MAX).Raw(no_thinning);
      std::string end_ptr;
      int64_t n = 0;
      bool more = false;
      RangePage(c, continue_read ? 24 : 25, p, &end_ptr, &n, &more);
      // A page read from a pointer begins with the row the last one ended on.
      st->rows_read += continue_read && n > 0 ? n - 1 : n;
      cp[k] = more ? end_ptr : std::string();
      op = reader ? kReaderPage : 24;
    }
    st->latency_us[op].push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // Drain of the cached queue: every cached series' newest row reads back.
  const auto drain_from = Clock::now();
  for (int k = o.series; k < 2 * o.series; ++k) {
    if (next_time[k] == 1) continue;
    for (;;) {
      auto r = c.Call(33, PayloadT().I(kBaseId).I(SeriesId(conn, k, o)).bytes, Expect::kData);
      if (r.ok() && r->kind == ReplyT::kData && r->payload.size() >= 8 &&
          util::GetI64(r->payload.data()) == next_time[k] - 1)
        break;
      if (Clock::now() - drain_from > std::chrono::seconds(60)) Die("cached rows never arrived");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  st->drain_ms = std::chrono::duration<double, std::milli>(Clock::now() - drain_from).count();
  // Fetch the failures of the cached writes once: they must be none.
  auto r = c.Call(35, {}, Expect::kData);
  if (r.ok() && r->kind == ReplyT::kData && r->payload.size() >= 8 &&
      util::GetI64(r->payload.data()) != 0)
    std::fprintf(stderr, "tcp_load: connection %d: %lld cached write failures\n", conn,
                 static_cast<long long>(util::GetI64(r->payload.data())));
  c.Send(0);
}

double Percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + i, v.end());
  return v[i];
}

// A series of LREAL values, no comment, no lifetime.
PayloadT CreateSeries(const std::string& base, int64_t id) {
  PayloadT p;
  p.S(base).I(id).S("s" + std::to_string(id)).I(kDouble).B(0).S("").B(0).S("");
  return p;
}

// One client creates o.creates series in the first base, one after another.
void RunCreates(ClientT& c, const Options& o) {
  std::vector<double> us;
  us.reserve(static_cast<size_t>(o.creates));
  const auto start = Clock::now();
  for (int k = 0; k < o.creates; ++k) {
    const auto t0 = Clock::now();
    auto r = c.Call(8, CreateSeries(BaseName(0), 1'000'000 + k).bytes, Expect::kDone);
    if (!r.ok()) Die("create series: " + r.error().Text());
    if (r->kind == ReplyT::kError) Die("create series: " + r->error);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%d series created in %.2f s (%.0f creates/s)\n", o.creates, secs, o.creates / secs);
  // The median of the 100 creates that end at the n-th.
  for (int n = 100; n <= o.creates; n *= 10) {
    std::vector<double> w(us.begin() + (n - 100), us.begin() + n);
    std::printf("create near the %dth: median %.1f us\n", n, Percentile(w, 0.5));
  }
}

// The rows of series `sid` (8-byte values), counted through pages of 25,
// each from the time after the last one it returned.
int64_t CountRows(ClientT& c, int64_t sid) {
  const uint8_t no_thinning[2] = {0, 0};
  constexpr size_t kRecordBytes = 8 + 8 + 4;  // time, value, quality
  int64_t rows = 0;
  for (int64_t from = 0;;) {
    PayloadT p;
    p.I(kBaseId).I(sid).B(1).I(10000).I(from).I(INT64_MAX).Raw(no_thinning);
    std::string end_ptr;
    int64_t n = 0;
    bool more = false;
    const ReplyT r = RangePage(c, 25, p, &end_ptr, &n, &more);
    if (n == 0) return rows;
    rows += n;
    from = util::GetI64(r.payload.data() + r.payload.size() - kRecordBytes) + 1;
  }
}

// Fills the cached queue of one connection, stops the server while the
// batches wait and times the stop; then counts what the restart finds.
void RunStopDrain(const Options& o, int port, load_server::ServerProcess& server) {
  ClientT c = Connect(o, port);
  MustCall(c, 2, PayloadT().I(kBaseId).S(BaseName(0)), Expect::kDone, "open base");
  const int64_t sid = SeriesId(0, o.series, o);  // a cached series
  PayloadT p;
  p.I(kBaseId);
  for (int i = 0; i < o.batch; ++i) AppendRow(p, sid, 0, i * 0.25);
  const size_t fill = static_cast<size_t>(o.stop_drain) << 20;
  int64_t sent = 0;
  for (size_t bytes = 0; bytes < fill; bytes += p.bytes.size()) {
    for (int i = 0; i < o.batch; ++i) {
      util::PutI64(p.bytes.data() + kBatchTimeAt + static_cast<size_t>(i) * kRowBytes, ++sent);
    }
    MustCall(c, 29, p, Expect::kData, "cached batch");
  }
  // Rows are times 1, 2, ...: the newest one stored tells how far the
  // writer got, the rest waits in the queue.
  auto r = c.Call(33, PayloadT().I(kBaseId).I(sid).bytes, Expect::kData);
  const int64_t stored = r.ok() && r->kind == ReplyT::kData && r->payload.size() >= 8
                             ? util::GetI64(r->payload.data())
                             : 0;
  const int64_t queued = sent - stored;
  const auto t0 = Clock::now();
  server.Terminate();
  const double stop_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  c.Close();
  if (!server.Restart(o.server, o.password)) Die("fork failed");
  ClientT d = Connect(o, port);
  MustCall(d, 2, PayloadT().I(kBaseId).S(BaseName(0)), Expect::kDone, "open base");
  const int64_t kept = CountRows(d, sid);
  std::printf("stop with %lld rows queued (%.1f MiB): %.1f ms until exit\n",
              static_cast<long long>(queued), static_cast<double>(queued) * kRowBytes / (1 << 20),
              stop_ms);
  std::printf("rows kept %lld of %lld acknowledged\n", static_cast<long long>(kept),
              static_cast<long long>(sent));
  d.Send(0);
  server.Stop();
}

const char* OpName(int op) {
  switch (op) {
    case kReaderPage:
      return "reader page";
    case 26:
      return "26 add row";
    case 32:
      return "32 add rows";
    case 29:
      return "29 add rows cached";
    default:
      return "24/25 range page";
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options o = ParseArgs(argc, argv);
  int port = o.port;
  load_server::ServerProcess server("tcp_load");
  if (!o.server.empty()) {
    port = o.port != 0 ? o.port : 20000 + static_cast<int>(getpid() % 20000);
    if (!server.Start(o.server, o.password, ServerConfig(port, server.DbPath(), o.read_cache))) {
      Die("fork failed");
    }
  }

  {  // Bases and series, made once by one connection.
    ClientT c = Connect(o, port);
    for (int b = 0; b < o.bases; ++b) {
      PayloadT p;
      p.S(BaseName(b)).S("load").S("").S(o.fs).S(o.base_size).B(0).S("").B(0).B(0).S("").S("");
      auto r = c.Call(1, p.bytes, Expect::kDone);
      if (!r.ok()) Die("create base: " + r.error().Text());
      // An existing base (a server already running) is fine; say anything else.
      if (r->kind == ReplyT::kError)
        std::fprintf(stderr, "tcp_load: create base: %s\n", r->error.c_str());
    }
    for (int conn = 0; conn < o.conns; ++conn)
      for (int k = 0; k < 2 * o.series; ++k) {
        auto r = c.Call(8, CreateSeries(BaseName(conn % o.bases), SeriesId(conn, k, o)).bytes,
                        Expect::kDone);
        if (!r.ok()) Die("create series: " + r.error().Text());
      }
    if (o.creates > 0) {
      RunCreates(c, o);
      c.Send(0);
      server.Stop();
      return 0;
    }
    c.Send(0);
  }
  if (o.stop_drain > 0) {
    RunStopDrain(o, port, server);
    return 0;
  }

  std::vector<Stats> stats(o.conns);
  StartLine line;
  std::vector<std::thread> threads;
  for (int i = 0; i < o.conns; ++i)
    threads.emplace_back(RunConnection, std::cref(o), port, i, &line, &stats[i]);
  Clock::time_point start;
  double cpu_from = 0;
  {  // The clock starts when every connection has written its prefill.
    std::unique_lock lk(line.mu);
    line.cv.wait(lk, [&] { return line.waiting == o.conns; });
    cpu_from = server.CpuSeconds();
    start = Clock::now();
    line.end = start + std::chrono::seconds(o.seconds);
    line.go = true;
    line.cv.notify_all();
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = server.CpuSeconds() - cpu_from;

  Stats all;
  int64_t readers_rows = 0;
  for (int i = 0; i < o.readers; ++i) readers_rows += stats[i].rows_read;
  for (auto& s : stats) {
    all.rows_written += s.rows_written;
    all.rows_read += s.rows_read;
    all.drain_ms = std::max(all.drain_ms, s.drain_ms);
    for (auto& [op, v] : s.latency_us)
      all.latency_us[op].insert(all.latency_us[op].end(), v.begin(), v.end());
  }
  std::printf("connections %d, bases %d, series per connection %d, batch %d rows, %.1f s\n",
              o.conns, o.bases, o.series, o.batch, secs);
  if (o.readers > 0) {
    std::printf("readers %d: rows read/s %.0f (%.0f per reader)\n", o.readers,
                readers_rows / secs, readers_rows / secs / o.readers);
  }
  if (o.readers < o.conns) {
    std::printf("%srows written/s %.0f (%.1f MB/s), rows read/s %.0f\n",
                o.readers > 0 ? "writers: " : "", all.rows_written / secs,
                static_cast<double>(all.rows_written * kRowBytes) / secs / 1e6,
                (all.rows_read - readers_rows) / secs);
  }
  if (o.mix.count(29) != 0 && o.readers < o.conns) std::printf("29 drain %.1f ms\n", all.drain_ms);
  for (auto& [op, v] : all.latency_us)
    std::printf("%-20s n=%zu  p50 %.1f us  p99 %.1f us  p99.9 %.1f us\n", OpName(op), v.size(),
                Percentile(v, 0.5), Percentile(v, 0.99), Percentile(v, 0.999));
  if (server.Running()) {
    if (all.rows_written > 0)
      std::printf("server cpu %.2f s, %.3f s per million rows written\n", cpu,
                  cpu / (static_cast<double>(all.rows_written) / 1e6));
    else if (all.rows_read > 0)
      std::printf("server cpu %.2f s, %.3f s per million rows read\n", cpu,
                  cpu / (static_cast<double>(all.rows_read) / 1e6));
    std::printf("server peak memory %ld KiB\n", server.PeakKiB());
    server.Stop();
  }
  return 0;
}
