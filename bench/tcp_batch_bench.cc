// A batch of 1,000 fixed-value rows written through the batch write command
// on an in-memory connection: the parse of the batch and one engine write
// per row, on the file kind. Times grow from batch to batch, so every row is
// appended.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "cobaltine/cobaltine.h"
#include "cobaltine/encoders/json.h"
#include "core/bases/bases.h"
#include "core/catalogue/map_series.h"
#include "core/engine/sorvik.h"
#include "core/series/series.h"
#include "foundation/config/config.h"
#include "foundation/event/event_system.h"
#include "foundation/util/big_endian.h"
#include "server/tcp/commands/conn_fake_for_test.h"
#include "server/tcp/commands/handlers.h"

namespace {

using bench_support::Fail;

constexpr int kRows = 1000;
constexpr int64_t kSeries = 1;
// Bytes of one row: series 8, class 1, time 8, value 8, quality 4. It must match what Setup
// appends per row, since the timed loop uses it to find the times.
constexpr size_t kRecord = 29;

// Hands out the same batch to every request, so that nothing piles up in
// the connection's input.
class BatchConn : public server::tcp::testing::FakeConn {
 public:
  std::vector<uint8_t> batch;
  cust_error::Result<int32_t> GetLenPacket() override { return static_cast<int32_t>(batch.size()); }
  // Copies the batch, so the original stays in place for the next request. The requested length is
  // ignored because GetLenPacket already reports the full size.
  cust_error::Error GetBuff(std::vector<uint8_t>& out, int32_t) override {
    out.assign(batch.begin(), batch.end());
    return {};
  }
};

// Members are destroyed in reverse order, so the store, configuration and bus outlive the bases
// that point to them.
struct Setup {
  std::string dir = bench_support::TempDir("tcp_batch_bench");
  event::EventSystemT bus;
  std::unique_ptr<cobaltine::CobaltineT> store;
  std::unique_ptr<config::CfgT> cfg;
  std::unique_ptr<core::BasesT> bases;
  std::unique_ptr<BatchConn> conn;

  Setup() {
    store = bench_support::OpenCatalogueStore(dir);
    cfg = bench_support::DataConfig(dir);
    core::BasesOptions bo;
    bo.bus = &bus;
    bo.main_path = dir + "/";
    bases = std::make_unique<core::BasesT>(store.get(), cfg.get(), std::move(bo));
    // The global is set before the connection binds and resolves its base, and is cleared again in
    // the destructor before the object goes.
    core::Bases = bases.get();

    core::BaseSettingsT s;
    s.Name = "bench";
    s.Path = dir + "/data";
    s.FsType = "fs";
    s.DbSize = "8GB";
    if (auto err = bases->Add(s)) Fail("add", err);
    conn = std::make_unique<BatchConn>();
    if (auto err = conn->BindBase(1, "bench")) Fail("bind", err);
    auto engine = conn->ResolveBase(1);
    if (!engine.ok()) Fail("resolve", engine.error());
    core::SeriesT series;
    series.Id = kSeries;
    series.Name = "rows";
    series.Type = 6;
    if (auto err = (*engine)->Series().Add(series)) Fail("add series", err);

    server::tcp::testing::Req r;
    // The leading id is the one bound to "bench" above. With the 1,000 rows after it the batch is
    // 8 + 1,000 x 29 = 29,008 bytes.
    r.I(1);
    for (int i = 0; i < kRows; ++i) r.I(kSeries).B(0).I(0).I(i).B(0).B(0).B(0).B(1);
    conn->batch = std::move(r.bytes);
  }
  // The connection goes first, while its base still exists; the files are removed only after
  // Dispose.
  ~Setup() {
    conn.reset();
    (void)bases->Dispose();
    core::Bases = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_AddRowsBatchOf1000(benchmark::State& state) {
  Setup s;
  // Can start from 0 on every call, because Setup has just made a new, empty series.
  int64_t t = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRows; ++i) {
      // Skips the base id (8), the earlier rows, then this row's series and class (9): row 0 has
      // its time at byte 17, row 2 at 8 + 58 + 9 = 75. Changing the times in place avoids building
      // the batch again, though this small loop is timed too.
      util::PutI64(s.conn->batch.data() + 8 + i * kRecord + 9, ++t);
    }
    if (auto err = server::tcp::HandleDataAddRows(*s.conn)) Fail("add rows", err);
    std::vector<uint8_t> reply = s.conn->TakeOut();
    // Success is a single zero byte. The reply is checked as well as the returned error, so a
    // refused batch cannot count as written rows.
    if (reply.size() != 1 || reply[0] != 0) {
      std::fprintf(stderr, "reply of %zu bytes\n", reply.size());
      std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kRows),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AddRowsBatchOf1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
