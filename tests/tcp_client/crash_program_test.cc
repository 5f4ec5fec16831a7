// Unclean stops of the real program: a client writes over TCP, the program
// is killed with SIGKILL, started again on the same data, and the base must
// open without an operator with every row of every block that had rolled
// over, in order and with its value; then it takes writes and closes clean.
// Only the write block of each series (the rows still in memory) may be lost.
// An orderly stop loses nothing that was acknowledged, cached batches still
// queued included.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/util/big_endian.h"
#include "tcp_client/client.h"
#include "tcp_client/program_for_test.h"

namespace tcp_client {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kRowsPerBlock = 200;  // the default of a base
constexpr int64_t kLint = 6;
constexpr int64_t kText = 19;
constexpr int64_t kClientId = 1;
constexpr const char* kBase = "cb";

// What a series was given; `rolled` of them must come back at least.
struct Written {
  int64_t id = 0;
  bool blob = false;
  int64_t rows = 0;
};

Bytes ValueOf(const Written& s, int64_t t) {
  if (s.blob) {
    const std::string text = "record " + std::to_string(s.id) + "/" + std::to_string(t) +
                             std::string(static_cast<size_t>(t % 90), '.');
    return Bytes(text.begin(), text.end());
  }
  Bytes b(8);
  util::PutI64(b.data(), s.id * 1'000'000 + t * 3);
  return b;
}

// Row times are 1, 2, ...; the rows of a block that rolled over are those
// before the write block, which a row series fills to kRowsPerBlock before
// it rolls over. A blob record reaches its blocks as it is written.
int64_t MustComeBack(const Written& s) {
  if (s.blob) return s.rows;
  return s.rows == 0 ? 0 : (s.rows - 1) / kRowsPerBlock * kRowsPerBlock;
}

// A base of the file kind of 256 MB, bound to kClientId when `open`.
void CreateBase(ClientT& c, bool open, const std::string& base = kBase) {
  auto made = c.Call(
      1, PayloadT().S(base).S("").S("").S("fs").S("256MB").B(0).S("").B(0).B(0).S("").S("").bytes,
      Expect::kDone);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  ASSERT_EQ(made->kind, ReplyT::kDone) << made->error;
  if (!open) return;
  auto opened = c.Call(2, PayloadT().I(kClientId).S(base).bytes, Expect::kDone);
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  ASSERT_EQ(opened->kind, ReplyT::kDone) << opened->error;
}

void CreateSeries(ClientT& c, int64_t id, int64_t type, const std::string& base = kBase) {
  auto r = c.Call(
      8, PayloadT().S(base).I(id).S("s" + std::to_string(id)).I(type).B(0).S("").B(0).S("").bytes,
      Expect::kDone);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->kind, ReplyT::kDone) << "create series " << id << ": " << r->error;
}

// Rows (or records) `from` to `to` of the series in batches of `batch`,
// each batch acknowledged before the next goes out.
void WriteRows(ClientT& c, const Written& s, int64_t from, int64_t to, int64_t batch = 1000) {
  for (int64_t t0 = from; t0 <= to; t0 += batch) {
    PayloadT p;
    p.I(kClientId);
    for (int64_t t = t0; t <= to && t < t0 + batch; ++t) {
      const Bytes v = ValueOf(s, t);
      p.I(s.id).B(s.blob ? 1 : 0).I(t);
      if (s.blob) p.I32(static_cast<int32_t>(v.size()));
      p.Raw(v).Raw(Bytes{1, 2, 3, 4});
    }
    auto r = c.Call(32, p.bytes, Expect::kDone);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ASSERT_EQ(r->kind, ReplyT::kDone) << "series " << s.id << " rows from " << t0 << ": "
                                      << r->error;
  }
}

// One record read back: its time, value and quality bytes.
struct Rec {
  int64_t t = 0;
  Bytes value;
  std::array<uint8_t, 4> q{};
};

// The records of the series from time `from` on, oldest first, through
// paged range reads of 10,000; `pages` of them at most (-1: every one).
std::vector<Rec> ReadRecords(ClientT& c, const Written& s, int64_t from = 0, int64_t pages = -1) {
  std::vector<Rec> out;
  for (; pages != 0; --pages) {
    PayloadT p;
    p.I(kClientId).I(s.id).B(1).I(10000).I(from).I(int64_t{1} << 40).Raw(Bytes{0, 0});
    auto r = c.Call(25, p.bytes, Expect::kData);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    if (!r.ok()) return out;
    EXPECT_EQ(r->kind, ReplyT::kData) << "read of series " << s.id << ": " << r->error;
    if (r->kind != ReplyT::kData) return out;
    const Bytes& b = r->payload;
    size_t at = 0;
    auto need = [&](size_t n) { return at + n <= b.size(); };
    for (int k = 0; k < 2; ++k) {  // the two record pointers
      if (!need(4)) return out;
      at += 4 + static_cast<size_t>(util::GetI32(b.data() + at));
    }
    if (!need(9)) return out;
    at += 1;
    const int64_t n = util::GetI64(b.data() + at);
    at += 8;
    int64_t last = from - 1;
    for (int64_t i = 0; i < n; ++i) {
      if (!need(8)) return out;
      const int64_t t = util::GetI64(b.data() + at);
      at += 8;
      size_t len = 8;
      if (s.blob) {
        if (!need(4)) return out;
        len = static_cast<size_t>(util::GetI32(b.data() + at));
        at += 4;
      }
      if (!need(len + 4)) return out;
      Rec rec;
      rec.t = t;
      rec.value.assign(b.begin() + static_cast<std::ptrdiff_t>(at),
                       b.begin() + static_cast<std::ptrdiff_t>(at + len));
      std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at + len), 4, rec.q.begin());
      out.push_back(std::move(rec));
      at += len + 4;
      last = t;
    }
    if (n < 10000) return out;
    from = last + 1;
  }
  return out;
}

std::vector<std::pair<int64_t, Bytes>> ReadAll(ClientT& c, const Written& s, int64_t from = 0,
                                               int64_t pages = -1) {
  std::vector<std::pair<int64_t, Bytes>> out;
  for (Rec& r : ReadRecords(c, s, from, pages)) out.emplace_back(r.t, std::move(r.value));
  return out;
}

// The records read back are the first ones written, each with its value,
// and at least those whose blocks had rolled over (or `at_least`).
void ExpectBack(ClientT& c, const Written& s, int64_t at_least = -1) {
  SCOPED_TRACE("series " + std::to_string(s.id));
  // A series without rows has nothing to read: the writes after the
  // restart show that it is there.
  if (s.rows == 0) return;
  const std::vector<std::pair<int64_t, Bytes>> got = ReadAll(c, s);
  EXPECT_GE(static_cast<int64_t>(got.size()), at_least >= 0 ? at_least : MustComeBack(s));
  EXPECT_LE(static_cast<int64_t>(got.size()), s.rows);
  for (size_t i = 0; i < got.size(); ++i) {
    const int64_t t = static_cast<int64_t>(i) + 1;
    ASSERT_EQ(got[i].first, t) << "record " << i;
    ASSERT_EQ(got[i].second, ValueOf(s, t)) << "time " << t;
  }
}

void Open(ClientT& c, const std::string& base = kBase) {
  auto r = c.Call(2, PayloadT().I(kClientId).S(base).bytes, Expect::kDone);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->kind, ReplyT::kDone) << "open after the stop: " << r->error;
}

void Stop(ProgramT& p) {
  p.Signal(SIGTERM);
  ASSERT_EQ(p.WaitExit(), 0) << p.Output();
}

void Kill(ProgramT& p) {
  p.Signal(SIGKILL);
  ASSERT_EQ(p.WaitExit(), 128 + SIGKILL);
}

// Waits, within the patience, until the index file names a series.
void WaitIndexSaved(ProgramT& p) {
  const std::string bmi = p.Data() + "/db/" + kBase + ".bmi";
  for (const auto until = std::chrono::steady_clock::now() + kPatience;
       std::chrono::steady_clock::now() < until;) {
    std::error_code ec;
    if (std::filesystem::file_size(bmi, ec) > 8 && !ec) return;
    std::this_thread::sleep_for(20ms);
  }
  FAIL() << "the index file was not saved";
}

struct Scene {
  const char* name;
  // Runs on a fresh program with the base created and open; ends with the
  // program killed. `series` gets what was written.
  std::function<void(ProgramT&, ClientT&, std::vector<Written>&)> run;
  // The index file was saved after the last write: the opening takes the
  // fast path and rebuilds nothing.
  bool index_saved = false;
  // The client opens the base before the run; otherwise every command of
  // the run finds it held by no one, as a new user's first commands do.
  bool opened = true;
};

TEST(CrashProgram, UncleanStopsLeaveEveryRolledOverRowReadable) {
  const Scene scenes[] = {
      {"kill at once after the last ack",
       [](ProgramT& p, ClientT& c, std::vector<Written>& w) {
         w = {{1, false, 20000}};
         CreateSeries(c, 1, kLint);
         WriteRows(c, w[0], 1, 20000);
         Kill(p);
       }},
      {"kill after the debounced save",
       [](ProgramT& p, ClientT& c, std::vector<Written>& w) {
         w = {{1, false, 20000}};
         CreateSeries(c, 1, kLint);
         WriteRows(c, w[0], 1, 20000);
         WaitIndexSaved(p);
         Kill(p);
       },
       true},
      {"a series created after a clean stop",
       [](ProgramT& p, ClientT& c, std::vector<Written>& w) {
         w = {{1, false, 20000}, {2, false, 10000}};
         CreateSeries(c, 1, kLint);
         WriteRows(c, w[0], 1, 20000);
         Stop(p);
         p.Restart();
         ClientT d = p.LoggedIn();
         Open(d);
         w[0].rows = 40000;
         WriteRows(d, w[0], 20001, 40000);
         CreateSeries(d, 2, kLint);
         WriteRows(d, w[1], 1, 10000);
         Kill(p);
       }},
      {"a blob series",
       [](ProgramT& p, ClientT& c, std::vector<Written>& w) {
         w = {{3, true, 300}};
         CreateSeries(c, 3, kText);
         WriteRows(c, w[0], 1, 300, 100);
         Kill(p);
       }},
      {"a burst of creates on a base no client holds, killed at once after the last ack",
       [](ProgramT& p, ClientT& c, std::vector<Written>& w) {
         for (int64_t id = 1; id <= 300; ++id) {
           CreateSeries(c, id, id % 3 == 0 ? kText : kLint);
           w.push_back({id, id % 3 == 0, 0});
         }
         Kill(p);
       },
       false, false},
      {"1000 series created in one burst",
       [](ProgramT& p, ClientT& c, std::vector<Written>& w) {
         for (int64_t id = 100; id < 1100; ++id) {
           CreateSeries(c, id, kLint);
           w.push_back({id, false, kRowsPerBlock + 1});
         }
         for (const Written& s : w) WriteRows(c, s, 1, s.rows);
         Kill(p);
       }},
  };
  for (const Scene& sc : scenes) {
    SCOPED_TRACE(sc.name);
    std::vector<Written> written;
    ProgramT p("");
    {
      ClientT c = p.LoggedIn();
      CreateBase(c, sc.opened);
      if (HasFatalFailure()) return;
      sc.run(p, c, written);
      if (HasFatalFailure()) return;
    }
    const size_t before = p.Output().size();
    p.Restart();
    ClientT c = p.LoggedIn();
    Open(c);
    if (HasFatalFailure()) return;
    const std::string opened = p.Output().substr(before);
    const size_t rebuilt = opened.find("index rebuilt from the block headers");
    if (sc.index_saved) {
      EXPECT_EQ(rebuilt, std::string::npos) << opened;
    } else if (rebuilt != std::string::npos) {
      // Whether the debounced save beat the kill depends on timing; when it
      // did not, the one line names the base and what came back.
      EXPECT_NE(opened.find(std::string("base \"") + kBase +
                            "\": index rebuilt from the block headers, "),
                std::string::npos)
          << opened;
      EXPECT_NE(opened.find("blocks taken back, 0 blocks of series not in the catalogue"),
                std::string::npos)
          << opened;
    }
    for (const Written& s : written) ExpectBack(c, s);
    // The base takes writes after its newest row and closes clean.
    for (Written& s : written) {
      if (s.blob && s.rows > 0) continue;
      WriteRows(c, s, s.rows + 1, s.rows + 10, s.blob ? 5 : 1000);
    }
    Stop(p);
    EXPECT_FALSE(std::filesystem::exists(p.BaseLock(kBase))) << "the close was not clean";
  }
}

TEST(CrashProgram, OrderlyStopWritesEveryQueuedCachedBatch) {
  constexpr int64_t kBatches = 100;
  constexpr int64_t kBatchRows = 10000;
  const Written s{1, false, kBatches * kBatchRows};
  ProgramT p("");
  {
    ClientT c = p.LoggedIn();
    CreateBase(c, true);
    CreateSeries(c, s.id, kLint);
    if (HasFatalFailure()) return;
    std::vector<Bytes> batches;
    for (int64_t b = 0; b < kBatches; ++b) {
      PayloadT pl;
      pl.I(kClientId);
      for (int64_t t = b * kBatchRows + 1; t <= (b + 1) * kBatchRows; ++t) {
        pl.I(s.id).B(0).I(t).Raw(ValueOf(s, t)).Raw(Bytes{1, 2, 3, 4});
      }
      batches.push_back(std::move(pl.bytes));
    }
    // Acknowledged on receipt, far faster than the rows are written: most
    // batches are still queued when the stop comes.
    for (const Bytes& b : batches) {
      auto r = c.Call(29, b, Expect::kData);
      ASSERT_TRUE(r.ok()) << r.error().Text();
      ASSERT_EQ(r->kind, ReplyT::kData) << r->error;
    }
    Stop(p);
  }
  EXPECT_EQ(p.Output().find("rows not written"), std::string::npos) << p.Output();
  p.Restart();
  ClientT c = p.LoggedIn();
  Open(c);
  if (HasFatalFailure()) return;
  ExpectBack(c, s, s.rows);
  Stop(p);
}

// `n` connections, logged in one after another: parallel logins from one
// address wait their turns in the login back-off, which is not what the
// kill tests are about.
std::vector<ClientT> LogIns(ProgramT& p, size_t n) {
  std::vector<ClientT> clients;
  for (size_t i = 0; i < n; ++i) clients.push_back(p.LoggedIn());
  return clients;
}

// Lets the writers run for `after`, kills the program with SIGKILL, waits
// for the writers (`go` tells them to end) and starts the program again.
void KillUnderLoad(ProgramT& p, std::chrono::milliseconds after, std::atomic<bool>& go,
                   std::vector<std::thread>& writers) {
  std::this_thread::sleep_for(after);
  p.Signal(SIGKILL);
  go = false;
  for (std::thread& t : writers) t.join();
  writers.clear();
  ASSERT_EQ(p.WaitExit(), 128 + SIGKILL);
  p.Restart();
}

// The end of the server's output, for a failed round.
void AddServerOutput(ProgramT& p) {
  const std::string out = p.Output();
  ADD_FAILURE() << "the server said:\n" << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
}

// Kills at random moments under the load of 16 writers: 8 on 8 series of
// one base, 8 on one series of 8 other bases. After every restart every base
// opens without an operator, and each series holds the first rows it was
// sent (from its oldest block kept, once a base recycles), in order and with
// their values, short by its write block at most and never beyond what was
// sent. Between kills only the head of a series and what a kill can reach
// (its rows from the block before the last ones checked) are read; after
// the last kill every row. Three short kills keep the run short;
// QUILLON_KILLS=N runs N of them, each after 0.5 to 3 s of writes.
TEST(CrashProgram, KillsUnderSixteenWritersLeaveEveryBaseOpening) {
  const char* k = std::getenv("QUILLON_KILLS");
  const int kills = k == nullptr ? 3 : std::max(1, std::atoi(k));
  const int64_t window_ms = k == nullptr ? 1000 : 2500;
  struct Writer {
    std::string base;
    Written w;
    std::atomic<int64_t> sent{0};
    int64_t first = 1;    // oldest row kept
    int64_t checked = 0;  // newest row kept, as the last round read it
  };
  std::vector<std::unique_ptr<Writer>> writers;
  for (int64_t i = 1; i <= 8; ++i) {
    writers.push_back(std::make_unique<Writer>());
    writers.back()->base = "lb";
    writers.back()->w = {i, false, 0};
  }
  for (int64_t i = 1; i <= 8; ++i) {
    writers.push_back(std::make_unique<Writer>());
    writers.back()->base = "ob" + std::to_string(i);
    writers.back()->w = {1, false, 0};
  }
  ProgramT p("");
  {
    ClientT c = p.LoggedIn();
    for (const auto& wr : writers) {
      if (wr->base != "lb" || wr->w.id == 1) CreateBase(c, false, wr->base);
      CreateSeries(c, wr->w.id, kLint, wr->base);
      if (HasFatalFailure()) return;
    }
  }
  std::mt19937 rng(static_cast<uint32_t>(std::random_device{}()));
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round + 1));
    std::atomic<bool> go{true};
    std::vector<ClientT> clients = LogIns(p, writers.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < writers.size(); ++i) {
      threads.emplace_back([&go, w = writers[i].get(), c = std::move(clients[i])]() mutable {
        auto opened = c.Call(2, PayloadT().I(kClientId).S(w->base).bytes, Expect::kDone);
        if (!opened.ok() || opened->kind != ReplyT::kDone) return;
        // Acknowledged rows are w->w.rows; `sent` counts those in flight too.
        for (int64_t t0 = w->w.rows + 1; go.load(); t0 += 500) {
          PayloadT pl;
          pl.I(kClientId);
          for (int64_t t = t0; t < t0 + 500; ++t)
            pl.I(w->w.id).B(0).I(t).Raw(ValueOf(w->w, t)).Raw(Bytes{1, 2, 3, 4});
          w->sent.store(t0 + 499);
          auto r = c.Call(32, pl.bytes, Expect::kDone);
          if (!r.ok() || r->kind != ReplyT::kDone) return;
          w->w.rows = t0 + 499;
        }
      });
    }
    KillUnderLoad(p, std::chrono::milliseconds(500 + rng() % window_ms), go, threads);
    if (HasFatalFailure()) return;
    const bool whole = round + 1 == kills;
    // Read side by side.
    clients = LogIns(p, writers.size());
    std::atomic<bool> failed{false};
    for (size_t i = 0; i < writers.size(); ++i) {
      threads.emplace_back([&, wr = writers[i].get(), c = std::move(clients[i])]() mutable {
        SCOPED_TRACE(wr->base + " series " + std::to_string(wr->w.id));
        auto r = c.Call(2, PayloadT().I(kClientId).S(wr->base).bytes, Expect::kDone);
        if (!r.ok() || r->kind != ReplyT::kDone) {
          ADD_FAILURE() << "open after the kill: " << (r.ok() ? r->error : r.error().Text());
          failed = true;
          return;
        }
        // Times from `from` on, one after another, each with its value.
        auto whole_from = [&](const std::vector<std::pair<int64_t, Bytes>>& got, int64_t from) {
          for (int64_t i = 0; i < static_cast<int64_t>(got.size()); ++i) {
            const auto& [t, v] = got[static_cast<size_t>(i)];
            if (t != from + i || v != ValueOf(wr->w, t)) {
              ADD_FAILURE() << "record " << i << " from " << from << " reads time " << t
                            << (t == from + i ? " with a wrong value" : "");
              return false;
            }
          }
          return true;
        };
        // A base at its maximum size recycles its oldest blocks, so a series
        // may start later than its first row; from there on it is whole.
        const std::vector<std::pair<int64_t, Bytes>> head = ReadAll(c, wr->w, 0, whole ? -1 : 1);
        if (head.empty()) {
          ADD_FAILURE() << "no rows";
          failed = true;
          return;
        }
        const int64_t from = head.front().first;
        EXPECT_GE(from, wr->first) << "the oldest rows came back";
        if (!whole_from(head, from)) {
          failed = true;
          return;
        }
        int64_t last = from + static_cast<int64_t>(head.size()) - 1;
        if (!whole) {
          const int64_t tail_from = std::max(from, wr->checked - 2 * kRowsPerBlock);
          const std::vector<std::pair<int64_t, Bytes>> tail = ReadAll(c, wr->w, tail_from);
          if (!tail.empty() && tail.front().first != tail_from) {
            ADD_FAILURE() << "rows from " << tail_from << " start at " << tail.front().first;
          }
          if (tail.empty() || !whole_from(tail, tail_from)) {
            failed = true;
            return;
          }
          last = tail.back().first;
        }
        EXPECT_GE(last, MustComeBack(wr->w));
        EXPECT_LE(last, std::max(wr->w.rows, wr->sent.load()));
        // The next round goes on after what the base kept.
        wr->first = from;
        wr->checked = last;
        wr->w.rows = last;
      });
    }
    for (std::thread& t : threads) t.join();
    if (failed || HasFailure()) return AddServerOutput(p);
  }
  Stop(p);
}

// A write of time t at version v: the value and the quality both tell t
// and v, so a row that takes one of them from another write reads back
// mixed.
Bytes VersionedValue(int64_t id, int64_t t, int32_t v) {
  Bytes b(8);
  util::PutI64(b.data(), t * 1'000'000 + id * 10'000 + v % 10'000);
  return b;
}
std::array<uint8_t, 4> VersionedQuality(int64_t t, int32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(t), 0xA5};
}

// Kills at random moments while every series takes time-ordered batches from
// one writer and, from another, batches that put older rows between its
// stored rows and replace stored rows (value and quality). After every
// restart every base opens without an operator and every series reads back
// in order, no row torn or doubled, each row with the value and the quality
// of its last acknowledged write or of a write in flight at the kill. Only
// rows of a series' write block may be lost or read back an earlier write:
// each such row has at most a block's worth of rows at or after it. Three
// short kills keep the run short; QUILLON_KILLS=N runs N of them, each
// after 0.3 to 2.8 s of writes.
constexpr auto kPace = 20ms;  // between the batches of one writer

TEST(CrashProgram, KillsLoseNoAcknowledgedOlderRowOrReplacement) {
  const char* k = std::getenv("QUILLON_KILLS");
  const int kills = k == nullptr ? 3 : std::max(1, std::atoi(k));
  const int64_t window_ms = k == nullptr ? 1000 : 2500;
  constexpr int64_t kAppendRows = 100;  // a batch of the appending writer
  constexpr int64_t kChangeRows = 40;   // a batch of older rows and replacements

  // The writes of one time: versions count up from 0 across every write.
  struct TimeT {
    int32_t acked = -1;    // the last acknowledged write's version
    int32_t pending = -1;  // a write sent and not yet acknowledged
    int32_t next = 0;
  };
  struct Series {
    std::string base;
    Written w;
    std::mutex mu;             // guards what follows
    std::vector<TimeT> times;  // by time
    int64_t newest = 0;        // newest time acknowledged or kept
    int64_t lost = 0;          // rows of write blocks lost, over every kill
    int64_t changes = 0;       // older rows and replacements acknowledged
  };
  std::vector<std::unique_ptr<Series>> series;
  for (const char* base : {"ka", "kb"}) {
    for (int64_t id = 1; id <= 4; ++id) {
      series.push_back(std::make_unique<Series>());
      series.back()->base = base;
      series.back()->w = {id, false, 0};
    }
  }
  ProgramT p("");
  {
    ClientT c = p.LoggedIn();
    for (const auto& s : series) {
      if (s->w.id == 1) CreateBase(c, false, s->base);
      CreateSeries(c, s->w.id, kLint, s->base);
      if (HasFatalFailure()) return;
    }
  }
  // Sends one batch of `ts` (each given its next version) and records the
  // answer; false once the program is gone.
  auto send = [](ClientT& c, Series& s, const std::vector<int64_t>& ts) {
    PayloadT pl;
    pl.I(kClientId);
    {
      std::lock_guard l(s.mu);
      for (int64_t t : ts) {
        if (s.times.size() <= static_cast<size_t>(t)) s.times.resize(static_cast<size_t>(t) + 1);
        TimeT& x = s.times[static_cast<size_t>(t)];
        x.pending = x.next++;
        pl.I(s.w.id).B(0).I(t).Raw(VersionedValue(s.w.id, t, x.pending));
        pl.Raw(VersionedQuality(t, x.pending));
      }
    }
    auto r = c.Call(32, pl.bytes, Expect::kDone);
    if (!r.ok() || r->kind != ReplyT::kDone) return false;
    std::lock_guard l(s.mu);
    for (int64_t t : ts) {
      TimeT& x = s.times[static_cast<size_t>(t)];
      x.acked = x.pending;
      x.pending = -1;
      s.newest = std::max(s.newest, t);
    }
    return true;
  };
  std::mt19937 rng(static_cast<uint32_t>(std::random_device{}()));
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round + 1));
    std::atomic<bool> go{true};
    std::vector<ClientT> clients = LogIns(p, 2 * series.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < series.size(); ++i) {
      const uint32_t seed = static_cast<uint32_t>(rng());
      Series* s = series[i].get();
      // Time-ordered rows at even times after the newest row.
      threads.emplace_back([&go, &send, s, c = std::move(clients[2 * i])]() mutable {
        auto opened = c.Call(2, PayloadT().I(kClientId).S(s->base).bytes, Expect::kDone);
        if (!opened.ok() || opened->kind != ReplyT::kDone) return;
        while (go.load()) {
          int64_t t0;
          {
            std::lock_guard l(s->mu);
            t0 = s->newest / 2 * 2 + 2;
          }
          std::vector<int64_t> ts;
          for (int64_t j = 0; j < kAppendRows; ++j) ts.push_back(t0 + 2 * j);
          if (!send(c, *s, ts)) return;
          std::this_thread::sleep_for(kPace);
        }
      });
      // Older rows at odd times between stored ones, and replacements of
      // stored rows; a quarter of them among the newest blocks.
      threads.emplace_back([&go, &send, s, seed, c = std::move(clients[2 * i + 1])]() mutable {
        std::mt19937 pick(seed);
        auto opened = c.Call(2, PayloadT().I(kClientId).S(s->base).bytes, Expect::kDone);
        if (!opened.ok() || opened->kind != ReplyT::kDone) return;
        while (go.load()) {
          std::vector<int64_t> ts;
          {
            std::lock_guard l(s->mu);
            const int64_t newest = s->newest;
            for (int64_t j = 0; newest > 8 * kRowsPerBlock && j < 4 * kChangeRows; ++j) {
              if (static_cast<int64_t>(ts.size()) == kChangeRows) break;
              const int64_t near = std::max<int64_t>(1, newest - 6 * kRowsPerBlock);
              const int64_t lo = pick() % 4 == 0 ? near : 1;
              const int64_t t =
                  lo + static_cast<int64_t>(pick() % static_cast<uint64_t>(newest - lo));
              const TimeT& x = s->times[static_cast<size_t>(t)];
              const bool stored = x.acked >= 0, free_odd = x.acked < 0 && t % 2 == 1;
              if (x.pending >= 0 || !(stored || free_odd)) continue;
              if (std::find(ts.begin(), ts.end(), t) == ts.end()) ts.push_back(t);
            }
          }
          if (!ts.empty() && !send(c, *s, ts)) return;
          {
            std::lock_guard l(s->mu);
            s->changes += static_cast<int64_t>(ts.size());
          }
          std::this_thread::sleep_for(kPace);
        }
      });
    }
    KillUnderLoad(p, std::chrono::milliseconds(300 + rng() % window_ms), go, threads);
    if (HasFatalFailure()) return;
    clients = LogIns(p, series.size());
    std::atomic<bool> failed{false};
    for (size_t i = 0; i < series.size(); ++i) {
      threads.emplace_back([&, s = series[i].get(), c = std::move(clients[i])]() mutable {
        SCOPED_TRACE(s->base + " series " + std::to_string(s->w.id));
        auto fail = [&](const std::string& what) {
          ADD_FAILURE() << what;
          failed = true;
        };
        auto r = c.Call(2, PayloadT().I(kClientId).S(s->base).bytes, Expect::kDone);
        if (!r.ok() || r->kind != ReplyT::kDone) {
          return fail("open after the kill: " + (r.ok() ? r->error : r.error().Text()));
        }
        const std::vector<Rec> got = ReadRecords(c, s->w);
        std::lock_guard l(s->mu);
        std::vector<int32_t> back(s->times.size(), -1);
        std::vector<int64_t> known;  // acknowledged or read back, by time
        for (size_t j = 0; j < got.size(); ++j) {
          const Rec& x = got[j];
          if (j > 0 && got[j - 1].t >= x.t) {
            return fail("time " + std::to_string(x.t) + " after " + std::to_string(got[j - 1].t));
          }
          const int64_t v = util::GetI64(x.value.data());
          const auto version = static_cast<int32_t>(v % 10'000);
          if (x.value.size() != 8 || x.t <= 0 || static_cast<size_t>(x.t) >= s->times.size() ||
              x.value != VersionedValue(s->w.id, x.t, version)) {
            return fail("time " + std::to_string(x.t) + " reads a value never written");
          }
          // The last acknowledged write, one in flight, or (lost from the
          // write block, checked below) an earlier acknowledged one.
          const TimeT& w = s->times[static_cast<size_t>(x.t)];
          if (version != w.pending && (w.acked < 0 || version > w.acked)) {
            return fail("time " + std::to_string(x.t) + " reads version " +
                        std::to_string(version) + ", a write that was not kept");
          }
          if (x.q != VersionedQuality(x.t, version)) {
            return fail("time " + std::to_string(x.t) + " reads version " +
                        std::to_string(version) + " with the quality of another write");
          }
          back[static_cast<size_t>(x.t)] = version;
        }
        for (size_t t = 0; t < s->times.size(); ++t) {
          if (s->times[t].acked >= 0 || back[t] >= 0) known.push_back(static_cast<int64_t>(t));
        }
        // Rows whose last acknowledged write did not come back: each must
        // have been in the write block, among the newest rows.
        int64_t lost = 0;
        for (size_t t = 0; t < s->times.size(); ++t) {
          const TimeT& x = s->times[t];
          if (x.acked < 0 || back[t] == x.acked || (x.pending >= 0 && back[t] == x.pending)) {
            continue;
          }
          ++lost;
          const auto at_or_after =
              known.end() - std::lower_bound(known.begin(), known.end(), static_cast<int64_t>(t));
          if (at_or_after > kRowsPerBlock) {
            return fail("time " + std::to_string(t) + " (version " + std::to_string(x.acked) +
                        " acknowledged, " +
                        (back[t] < 0 ? std::string("gone") : "version " + std::to_string(back[t])) +
                        " read back) is lost with " + std::to_string(at_or_after) +
                        " rows at or after it, more than a write block holds");
          }
        }
        // The next round goes on from what the base kept.
        s->lost += lost;
        s->newest = 0;
        for (size_t t = 0; t < s->times.size(); ++t) {
          s->times[t].acked = back[t];
          s->times[t].pending = -1;
          if (back[t] >= 0) s->newest = static_cast<int64_t>(t);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    if (failed || HasFailure()) return AddServerOutput(p);
  }
  int64_t rows = 0, lost = 0, changes = 0;
  for (const auto& s : series) {
    for (const TimeT& x : s->times) rows += x.acked >= 0 ? 1 : 0;
    lost += s->lost;
    changes += s->changes;
  }
  std::cout << kills << " kills: " << rows << " rows kept, " << changes
            << " older rows and replacements acknowledged, " << lost
            << " acknowledged rows of write blocks lost\n";
  Stop(p);
}

// A base on a small volume that another file fills: it recycles its own
// oldest blocks (said once, at WARNING), stops and starts on the full volume,
// grows again once space returns, and opens at every step with its rows in
// order and every acknowledged row of a clean stop kept. Needs root, for the
// small volume.
TEST(CrashProgram, AFullVolumeLeavesABaseThatOpensAtEveryStep) {
  if (::geteuid() != 0) GTEST_SKIP() << "a small volume needs root";
  ProgramT p("");
  const std::string vol = p.Dir() + "/small";
  std::filesystem::create_directories(vol);
  if (::system(("mount -t tmpfs -o size=8m tmpfs " + vol).c_str()) != 0) {
    GTEST_SKIP() << "no tmpfs mount here";
  }
  struct Unmount {
    std::string at;
    ~Unmount() { (void)::system(("umount " + at).c_str()); }
  } unmount{vol};
  const std::string data = vol + "/fb.db";
  const std::string filler = vol + "/filler";
  constexpr int64_t kBlockBytes = kRowsPerBlock * 20 + 50;
  std::vector<Written> w = {{1, false, 0}, {2, false, 0}};

  auto open = [&](ClientT& c) {
    auto r = c.Call(2, PayloadT().I(kClientId).S("fb").bytes, Expect::kDone);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ASSERT_EQ(r->kind, ReplyT::kDone) << r->error << "\n" << p.Output();
  };
  // Rows in order with their values, and none past the last one sent; with
  // `all`, up to the last one.
  auto check = [&](ClientT& c, bool all) {
    EXPECT_EQ(std::filesystem::file_size(data) % kBlockBytes, 0u);
    for (const Written& s : w) {
      SCOPED_TRACE("series " + std::to_string(s.id));
      const std::vector<std::pair<int64_t, Bytes>> got = ReadAll(c, s);
      ASSERT_FALSE(got.empty());
      for (size_t i = 0; i < got.size(); ++i) {
        if (i > 0) ASSERT_LT(got[i - 1].first, got[i].first);
        ASSERT_EQ(got[i].second, ValueOf(s, got[i].first));
      }
      EXPECT_LE(got.back().first, s.rows);
      if (all) EXPECT_EQ(got.back().first, s.rows) << "an acknowledged row is gone";
    }
  };
  auto write = [&](ClientT& c, int64_t rows) {
    for (Written& s : w) {
      WriteRows(c, s, s.rows + 1, s.rows + rows);
      s.rows += rows;
    }
  };
  {
    ClientT c = p.LoggedIn();
    // A maximum size that the volume holds, or the creation is refused.
    auto made = c.Call(
        1,
        PayloadT().S("fb").S("").S(vol).S("fs").S("6MB").B(0).S("").B(0).B(0).S("").S("").bytes,
        Expect::kDone);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    ASSERT_EQ(made->kind, ReplyT::kDone) << made->error;
    for (const Written& s : w) CreateSeries(c, s.id, kLint, "fb");
    open(c);
    write(c, 1000);
    // Another file takes the volume but for about 1 MB.
    const std::filesystem::space_info sp = std::filesystem::space(vol);
    std::ofstream out(filler, std::ios::binary);
    const std::string chunk(1 << 16, 'x');
    for (uintmax_t n = 0; n + (1 << 20) < sp.available; n += chunk.size()) out << chunk;
    out.close();
    // Far more than fits: the base recycles its oldest blocks.
    for (int i = 0; i < 6; ++i) write(c, 50000);
    if (HasFatalFailure()) return;
    check(c, false);
  }
  const std::string said = "the volume is full, the base recycles its oldest blocks";
  const std::string out = p.Output();
  const size_t first = out.find(said);
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(said, first + 1), std::string::npos) << "said more than once";
  Stop(p);

  p.Restart();  // on the full volume
  {
    ClientT c = p.LoggedIn();
    open(c);
    if (HasFatalFailure()) return;
    check(c, true);
    write(c, 5000);
    const uintmax_t full = std::filesystem::file_size(data);
    std::filesystem::remove(filler);
    for (int i = 0; i < 4; ++i) write(c, 20000);
    if (HasFatalFailure()) return;
    EXPECT_GT(std::filesystem::file_size(data), full) << "the base grows no more";
    check(c, false);
  }
  Stop(p);
  p.Restart();
  ClientT c = p.LoggedIn();
  open(c);
  if (HasFatalFailure()) return;
  check(c, true);
  Stop(p);
  EXPECT_FALSE(std::filesystem::exists(vol + "/fb.lock")) << "the close was not clean";
}

}  // namespace
}  // namespace tcp_client
