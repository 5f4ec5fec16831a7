// Paging one series of 1 million rows the way each protocol's read command
// does it, in process: the web commands (range read, then reads from the
// continuation pointer, each page encoded as the reply the session sends) beside the
// binary protocol's encoding of the same pages from the same engine.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench_support.h"
#include "brisklet/brisklet.h"
#include "core/bases/bases.h"
#include "core/engine/sorvik.h"
#include "foundation/concurrency/context.h"
#include "foundation/config/config.h"
#include "ravel_shift/type_codes.h"
#include "server/tcp/commands/tcp_read_encode.h"
#include "server/web/commands/commands.h"
#include "server/web/commands/envelope.h"
#include "server/web/commands/web_json.h"

namespace {

// Row times run from 1 to kRows, so this is both the row count and the upper time limit of the
// range reads.
constexpr int64_t kRows = 1000000;
constexpr const char* kBase = "paging";

// A session that holds its bases open for the whole run.
class BenchSession final : public server::web::SessionI {
 public:
  const std::string& Login() const override { return login_; }
  int64_t EventKey() const override { return 1; }
  const std::string& ClientAddress() const override { return address_; }
  const concurrency::Context& Context() const override { return ctx_; }
  // Reads the global, which World must set before it runs the first command.
  core::BasesT* Bases() const override { return core::Bases; }
  config::CfgT* Config() const override { return config::Cfg(); }
  // Connects once, under the same key that EventKey returns, and then answers every call with
  // success. The flag does not record which base was connected, so the session fits a single base.
  // A failure goes both into the reply and to the caller.
  cust_error::Error DoBaseConnect(std::string_view name, server::web::OutPacketT& out) override {
    if (connected_) return {};
    if (auto err = core::Bases->Connect(name, 1, address_)) {
      server::web::FillError(out, err, -1);
      return err;
    }
    connected_ = true;
    return {};
  }
  cust_error::Error ConnectBase(std::string_view) override { return {}; }
  // Nothing resets connected_, so once the base is connected it stays so from page to page, and no
  // page pays for opening it again.
  cust_error::Result<bool> DisconnectBase(std::string_view) override { return false; }
  bool HoldsBase(std::string_view) const override { return connected_; }

 private:
  std::string login_ = "bench";
  std::string address_ = "127.0.0.1:1";
  concurrency::Context ctx_ = concurrency::Context::Background();
  bool connected_ = false;
};

struct World {
  // Members are initialised in the order declared, and store and cfg both use dir, so it has to
  // stay first.
  std::string dir = bench_support::TempDir("web_paging");
  std::unique_ptr<cobaltine::CobaltineT> store = bench_support::OpenCatalogueStore(dir);
  std::unique_ptr<config::CfgT> cfg = bench_support::DataConfig(dir);
  std::unique_ptr<core::BasesT> bases;
  BenchSession session;
  std::string sid;

  World() {
    bench_support::EnsureConfig("web_paging_cfg", "{\"web_client_api\": {\"timeout\": \"10m\"}}");
    bases = std::make_unique<core::BasesT>(store.get(), cfg.get());
    // Set before any command runs, because BenchSession finds the bases through this global.
    core::Bases = bases.get();
    if (auto err = bases->Init()) bench_support::Fail("init", err);
    server::web::OutPacketT out;
    // The default size may be larger than a scratch disk holds.
    Run(server::web::AddBase, {{"baseName", kBase}, {"path", dir + "/data"}, {"db_size", "256mb"}},
        out);
    Run(server::web::AddSeries,
        {{"baseName", kBase}, {"SeriesInst", {{"type", ravel_shift::DINT}, {"view_time_mod", 1}}}},
        out);
    // The series id comes from the AddSeries reply. Web commands take it as text; the engine calls
    // convert it with stoll.
    sid = out.Param["SeriesInst"]["id"].get<std::string>();
    auto b = bases->Get(kBase);
    std::shared_ptr<core::Sorvik> db = (*b)->Db();
    // Rows go straight to the engine, which spares set-up a million commands. The writer's scope
    // ends with the constructor, before any benchmark reads.
    core::Sorvik::RowsWriter w(*db);
    const int64_t id = std::stoll(sid);
    for (int64_t t = 1; t <= kRows; ++t) {
      cross_def::Bytes v(8, 0);
      // Only the last of the eight bytes is set and it keeps the low eight bits of the time, so
      // values repeat every 256 rows: t = 300 stores 44.
      v[7] = static_cast<uint8_t>(t);
      if (auto err = w.Add(id, t, v, {0, 0, 0, 192})) bench_support::Fail("add", err);
    }
  }
  void Run(server::web::HandlerFn h, const server::web::Json& p, server::web::OutPacketT& out) {
    // A new packet each time, so nothing from an earlier reply remains when the caller reuses out.
    out = server::web::OutPacketT{"cmd", "1", nullptr, 0, "", ""};
    server::web::InPacketT in{"cmd", "1", p};
    if (h(in, out, session)) {
      bench_support::Fail("command", cust_error::Error::Plain(out.Description));
    }
  }
};

World& TheWorld() {
  // Built on the first call and shared by all three benchmarks. It is never deleted, so
  // core::Bases stays valid until the process ends.
  static World* w = new World();
  return *w;
}

// The reply text of a page, as the dispatcher sends it; its rows, counted
// by their quality key.
size_t Page(World& w, server::web::HandlerFn h, const server::web::Json& p,
            std::string& cp) {
  server::web::OutPacketT out;
  w.Run(h, p, out);
  // The packet is moved into the encoder, so from here on rows and pointer are taken from the text
  // alone. This puts the encoding of every page into the measured time.
  cust_error::Result<std::string> text = server::web::EncodeEnvelope(std::move(out));
  if (!text.ok()) bench_support::Fail("encode", text.error());
  const std::string_view t = *text;
  size_t n = 0;
  for (size_t at = t.find("Q\":"); at != std::string_view::npos; at = t.find("Q\":", at + 3)) ++n;
  // p holds its own copy of the old pointer, so cp can be cleared here; if it stays empty, the
  // caller's loop ends.
  cp.clear();
  // The continuation flag is searched for from EndCP onwards, so the reply must write the two keys
  // in that order. If EndCP is absent, end is npos, the second search finds nothing and paging
  // stops.
  const size_t end = t.rfind("\"EndCP\":\"");
  if (t.find("\"HasContinuation\":true", end) != std::string_view::npos) {
    // The key with its quotes, colon and the value's opening quote is 9 characters long: found at
    // 100, the pointer text starts at 109 and runs to the next quote.
    const size_t from = end + 9;
    cp = std::string(t.substr(from, t.find('"', from) - from));
  }
  benchmark::DoNotOptimize(text);
  return n;
}

void BM_WebGetRangePaging(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    std::string cp;
    size_t rows = Page(w, server::web::GetRange,
                       {{"baseName", kBase}, {"seriesId", w.sid}, {"timeMin", 1}, {"timeMax", kRows}},
                       cp);
    // Only the first read goes without a limit; the later ones ask for 10,000 rows each and repeat
    // the time bounds along with the pointer.
    while (!cp.empty()) {
      rows += Page(w, server::web::GetRangeFromCP,
                   {{"baseName", kBase}, {"seriesId", w.sid}, {"cp", cp}, {"limit", 10000},
                    {"timeMin", 1}, {"timeMax", kRows}},
                   cp);
    }
    // Paging that ends early would look fast, so a run with fewer rows than were written is
    // reported as an error.
    if (rows < kRows) state.SkipWithError("short read");
  }
  bench_support::RowsPerSecond(state, kRows);
}

void BM_WebGetFromCPPaging(benchmark::State& state) {
  World& w = TheWorld();
  server::web::OutPacketT b;
  w.Run(server::web::GetBoundary, {{"baseName", kBase}, {"seriesId", w.sid}}, b);
  // Fetched once outside the timed loop; each iteration starts again from a copy, since Page
  // overwrites the pointer it is given.
  const std::string start = b.Param["Data"]["StartCP"].get<std::string>();
  for (auto _ : state) {
    std::string cp = start;
    size_t rows = 0;
    while (!cp.empty()) {
      rows += Page(w, server::web::GetFromCP,
                   {{"baseName", kBase}, {"seriesId", w.sid}, {"cp", cp}, {"limit", 10000}}, cp);
    }
    if (rows < kRows) state.SkipWithError("short read");
  }
  bench_support::RowsPerSecond(state, kRows);
}

// The binary protocol's pages: the engine's read and the range reply's bytes.
void BM_TcpGetFromCPPaging(benchmark::State& state) {
  World& w = TheWorld();
  auto base = core::Bases->Get(kBase);
  std::shared_ptr<core::Sorvik> db = (*base)->Db();
  const concurrency::Context ctx = concurrency::Context::Background();
  // An untimed trial of the first read, so that a failure is reported with the engine's own error.
  // Inside the loop a failed page only ends the paging and shows up as a short read.
  auto first = db->GetRange(std::stoll(w.sid), 1, kRows, nullptr, 0, false, ctx);
  if (!first.ok()) bench_support::Fail("range", first.error());
  for (auto _ : state) {
    auto page = db->GetRange(std::stoll(w.sid), 1, kRows, nullptr, 0, false, ctx);
    size_t rows = 0;
    while (page.ok()) {
      rows += page->Recs.size();
      // The buffer is created with the size computed for this page's reply, and that computation
      // is part of the measured work.
      brisklet::BriskletT out =
          brisklet::NewFlow(0, static_cast<int64_t>(server::tcp::RangeReplySize(*page, 0)));
      (void)server::tcp::AddRangeReply(out, *page, 0, (*base)->Converter(), ctx);
      benchmark::DoNotOptimize(out);
      const bool more = page->HasContinuation && page->EndCP.has_value();
      // Copied out because the next statement but one replaces page, which owns the pointer.
      const core::RecordPointerT cp = more ? *page->EndCP : core::RecordPointerT{};
      if (!more) break;
      // Uses the same limit of 10,000 rows as the web benchmarks' continuation reads, to keep the
      // pages comparable.
      page = db->GetRangeFromCP(cp, 1, kRows, 10000, core::toMax, nullptr, ctx);
    }
    if (rows < kRows) state.SkipWithError("short read");
  }
  bench_support::RowsPerSecond(state, kRows);
}

// Whichever benchmark runs first builds the shared data, but does so before its timed loop, so the
// million inserts are not measured.
BENCHMARK(BM_WebGetRangePaging)->Apply(bench_support::OneRunEach);
BENCHMARK(BM_WebGetFromCPPaging)->Apply(bench_support::OneRunEach);
BENCHMARK(BM_TcpGetFromCPPaging)->Apply(bench_support::OneRunEach);

}  // namespace

BENCHMARK_MAIN();
