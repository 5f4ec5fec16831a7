// The real program against hostile clients: connection caps, a client that
// pings and never logs in, logins that come and go by the thousand, cached
// batches faster than they can be written, paths that lead into system
// folders, reads of the catalogue's own series, replies too large to send, a
// stop in the middle of a long batch, and a thread limit. Rows written first
// must read back exactly at the end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/util/big_endian.h"
#include "tcp_client/client.h"
#include "tcp_client/program_for_test.h"

namespace tcp_client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kMiB = int64_t{1} << 20;

// The sanitizers' allocators hold freed memory back for a while, so the
// program's resident size says little about what it keeps; the plain build
// checks the bounds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRssIsTheProgramsOwn = false;
#else
constexpr bool kRssIsTheProgramsOwn = true;
#endif

Bytes Payload(const PayloadT& p) { return p.bytes; }

std::string ReplyText(const cust_error::Result<ReplyT>& r) {
  if (!r.ok()) return "no reply: " + r.error().Text();
  if (r->kind == ReplyT::kError) return r->error;
  return r->kind == ReplyT::kDone ? "done" : "data";
}

// Command 1 with a path ("" for db_path) and the plain file kind, whose
// writes do not show as resident memory.
std::string CreateBase(ClientT& c, const std::string& name, const std::string& path) {
  return ReplyText(c.Call(
      1, Payload(PayloadT().S(name).S("").S(path).S("fs").S("1GB").B(0).S("").B(0).B(0).S("").S("")),
      Expect::kDone));
}

std::string OpenBase(ClientT& c, int64_t id, const std::string& name) {
  return ReplyText(c.Call(2, Payload(PayloadT().I(id).S(name)), Expect::kDone));
}

// Series of 8-byte values (type 0) or of byte strings (type 19).
std::string CreateSeries(ClientT& c, const std::string& base, int64_t sid, int64_t type) {
  return ReplyText(
      c.Call(8, Payload(PayloadT().S(base).I(sid).S("s" + std::to_string(sid)).I(type).B(0).S("")
                            .B(0).S("")),
             Expect::kDone));
}

// A row batch of `rows` 8-byte values at times from `first`, value = time * 3.
PayloadT SlotBatch(int64_t base_id, int64_t sid, int64_t first, int64_t rows) {
  PayloadT b;
  b.I(base_id);
  for (int64_t t = first; t < first + rows; ++t) {
    b.I(sid).B(0).I(t).I(t * 3).Raw(Bytes{1, 2, 3, 4});
  }
  return b;
}

PayloadT BlobBatch(int64_t base_id, int64_t sid, int64_t first, int rows, size_t size) {
  PayloadT b;
  b.I(base_id);
  const Bytes value(size, 0x5a);
  for (int i = 0; i < rows; ++i) {
    b.I(sid).B(1).I(first + i).I32(static_cast<int32_t>(size)).Raw(value).Raw(Bytes{0, 0, 0, 0});
  }
  return b;
}

// Command 25 forward over every time, at most `limit` rows.
cust_error::Result<ReplyT> ReadRange(ClientT& c, int64_t base_id, int64_t sid, int64_t limit) {
  return c.Call(
      25,
      Payload(PayloadT().I(base_id).I(sid).B(1).I(limit).I(INT64_MIN).I(INT64_MAX).B(0).B(0)),
      Expect::kData);
}

// The (time, value) pairs of a range reply of 8-byte values.
std::vector<std::pair<int64_t, int64_t>> SlotRows(const ReplyT& r) {
  std::vector<std::pair<int64_t, int64_t>> out;
  const Bytes& p = r.payload;
  size_t at = 0;
  for (int i = 0; i < 2; ++i) {
    if (at + 4 > p.size()) return {};
    at += 4 + static_cast<size_t>(util::GetI32(p.data() + at));
  }
  at += 1;
  if (at + 8 > p.size()) return {};
  const int64_t n = util::GetI64(p.data() + at);
  at += 8;
  for (int64_t i = 0; i < n && at + 20 <= p.size(); ++i, at += 20) {
    out.emplace_back(util::GetI64(p.data() + at), util::GetI64(p.data() + at + 8));
  }
  return out;
}

std::vector<std::pair<int64_t, int64_t>> Reference(int64_t rows) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (int64_t t = 1; t <= rows; ++t) out.emplace_back(t, t * 3);
  return out;
}

// Whether the server closes `c` without a word (an admitted connection
// answers the version probe instead).
bool RefusedAtOnce(ClientT& c) { return c.WaitClosed(3s); }

// A connection the server admits, once the places of connections closed
// just before are free again.
ClientT Admitted(ProgramT& p, const std::string& from) {
  for (const auto until = Clock::now() + kPatience;;) {
    ClientT c = p.Dial(from);
    if (c.Version().ok() || Clock::now() > until) return c;
    std::this_thread::sleep_for(20ms);
  }
}

constexpr int64_t kRefId = 1;     // client base id of the reference base
constexpr int64_t kRefSeries = 100;
constexpr int64_t kRefRows = 500;

TEST(TcpHostile, OneServerHoldsAgainstHostileClients) {
  ProgramT p(
      "\"max_payload\": 16777216, \"max_connections\": 30, \"max_connections_per_ip\": 10, "
      "\"max_cache_queue\": 16777216");
  ClientT admin = p.LoggedIn();
  ASSERT_EQ(CreateBase(admin, "ref", ""), "done");
  ASSERT_EQ(OpenBase(admin, kRefId, "ref"), "done");
  ASSERT_EQ(CreateSeries(admin, "ref", kRefSeries, 0), "done");
  ASSERT_EQ(ReplyText(admin.Call(32, Payload(SlotBatch(kRefId, kRefSeries, 1, kRefRows)),
                                 Expect::kDone)),
            "done");

  // A client that pings and never logs in is closed 30 s after its accept.
  const auto ping_start = Clock::now();
  std::atomic<int64_t> pinger_closed_ms{-1};
  std::atomic<bool> stop_pinging{false};
  std::thread pinger([&] {
    ClientT c = p.Dial("127.0.0.9");
    while (!stop_pinging && Clock::now() - ping_start < 60s) {
      if (!c.Version().ok()) {
        pinger_closed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                                 ping_start)
                               .count();
        return;
      }
      std::this_thread::sleep_for(1s);
    }
  });
  // On any way out: the pinger ends, and a failure shows what the program said.
  struct AtExit {
    std::function<void()> f;
    ~AtExit() { f(); }
  } at_exit{[&] {
    stop_pinging = true;
    if (pinger.joinable()) pinger.join();
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "program output:\n" << p.Output();
  }};

  {
    SCOPED_TRACE("the decoy salt of an unknown login is stable");
    ClientT a = p.Dial();
    ClientT b = p.Dial();
    auto ka = a.GetKeys("nobody");
    auto kb = b.GetKeys("NOBODY");
    ASSERT_TRUE(ka.ok() && kb.ok());
    EXPECT_EQ(ka->salt, kb->salt);
    EXPECT_EQ(ka->salt.size(), 9u);
  }

  {
    SCOPED_TRACE("connection caps, per address and in all");
    std::vector<ClientT> held;
    // The admin connection and the pinger hold two of the 30 already.
    for (int i = 0; i < 9; ++i) held.push_back(Admitted(p, "127.0.0.1"));
    for (ClientT& c : held) ASSERT_TRUE(c.Version().ok());
    ClientT over = p.Dial();
    EXPECT_TRUE(RefusedAtOnce(over)) << "an 11th connection from one address";
    for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
      for (int i = 0; i < 10 && held.size() < 28; ++i) held.push_back(Admitted(p, from));
    }
    for (ClientT& c : held) ASSERT_TRUE(c.Version().ok());
    ClientT beyond = p.Dial("127.0.0.4");
    EXPECT_TRUE(RefusedAtOnce(beyond)) << "a 31st connection";
    held.clear();
    // Closed ones free their places.
    ClientT again = Admitted(p, "127.0.0.4");
    EXPECT_TRUE(again.Version().ok());
  }

  {
    SCOPED_TRACE("paths into system folders, also through links, are refused");
    const std::string link = p.Dir() + "/to_etc";
    ASSERT_EQ(::symlink("/etc", link.c_str()), 0);
    for (const std::string& path : {std::string("/var/run/x"), link + "/x", link}) {
      EXPECT_EQ(CreateBase(admin, "sysbase", path), "#10004 invalid path base") << path;
    }
    EXPECT_FALSE(std::filesystem::exists("/run/x/sysbase.db"));
  }

  {
    SCOPED_TRACE("reads refuse the catalogue's own series");
    for (int64_t sid : {INT64_MIN, INT64_MIN + 1, INT64_MIN + 8}) {
      EXPECT_EQ(ReplyText(admin.Call(21, Payload(PayloadT().I(kRefId).I(sid)), Expect::kData)),
                "#16014 invalid series id")
          << sid;
      EXPECT_EQ(ReplyText(ReadRange(admin, kRefId, sid, 10)), "#16014 invalid series id") << sid;
      EXPECT_EQ(ReplyText(admin.Call(33, Payload(PayloadT().I(kRefId).I(sid)), Expect::kData)),
                "#16014 invalid series id")
          << sid;
    }
  }

  {
    SCOPED_TRACE("a reply larger than max_payload is refused, a smaller page is not");
    ASSERT_EQ(CreateBase(admin, "blobs", ""), "done");
    ASSERT_EQ(OpenBase(admin, 2, "blobs"), "done");
    ASSERT_EQ(CreateSeries(admin, "blobs", 200, 19), "done");
    for (int64_t first : {1, 3, 5}) {
      ASSERT_EQ(ReplyText(admin.Call(32, Payload(BlobBatch(2, 200, first, 2, 7 * kMiB)),
                                     Expect::kDone)),
                "done");
    }
    EXPECT_EQ(ReplyText(ReadRange(admin, 2, 200, 6)), "reply too large");
    EXPECT_EQ(ReplyText(ReadRange(admin, 2, 200, 2)), "data");
  }

  {
    SCOPED_TRACE("cached batches faster than the writes: the queue is bounded by bytes");
    ASSERT_EQ(CreateBase(admin, "cached", ""), "done");
    ASSERT_EQ(OpenBase(admin, 3, "cached"), "done");
    ASSERT_EQ(CreateSeries(admin, "cached", 300, 0), "done");
    const int64_t rows = 8 * kMiB / 29;
    const int64_t before = p.Rss();
    int64_t peak = before;
    for (int i = 0; i < 16; ++i) {
      auto r = admin.Call(29, Payload(SlotBatch(3, 300, 1 + i * rows, rows)), Expect::kData);
      ASSERT_EQ(ReplyText(r), "data") << i;
      peak = std::max(peak, p.Rss());
    }
    // Every acknowledged batch is written: the last row is there in the end.
    bool all = false;
    for (const auto until = Clock::now() + kPatience; !all && Clock::now() < until;) {
      auto last = admin.Call(33, Payload(PayloadT().I(3).I(300)), Expect::kData);
      all = last.ok() && last->kind == ReplyT::kData && last->payload.size() >= 8 &&
            util::GetI64(last->payload.data()) == 16 * rows;
      if (!all) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(all);
    ASSERT_FALSE(admin.Send(35));  // no length, no payload
    auto errors = admin.ReadReply(Expect::kData);
    ASSERT_TRUE(errors.ok());
    EXPECT_EQ(errors->payload, Bytes(8, 0)) << "no cached row failed";
    // 16 MiB queued, one batch being read and one being written, and slack;
    // an unbounded queue would hold all 128 MiB.
    if (kRssIsTheProgramsOwn) {
      EXPECT_LT(peak - before, 80 * kMiB) << "RSS before " << before << ", peak " << peak;
    }
  }

  {
    SCOPED_TRACE("12,000 logins that come and go leave no memory behind once swept");
    const int64_t before = p.Rss();
    std::vector<std::thread> churn;
    std::atomic<int> failed{0};
    for (int t = 0; t < 4; ++t) {
      churn.emplace_back([&, t] {
        const std::string from = "127.0.1." + std::to_string(t + 1);
        for (int i = 0; i < 3000; ++i) {
          ClientT c;
          if (c.Connect("127.0.0.1", p.Port(), from) || !c.Login("admin", kPassword).ok()) {
            ++failed;
          }
        }
      });
    }
    for (std::thread& t : churn) t.join();
    EXPECT_EQ(failed.load(), 0);
    int64_t now = p.Rss();
    const int64_t high = now;
    // The sweep comes every 10 s and takes sessions dropped more than 10 s ago.
    for (const auto until = Clock::now() + 40s;
         kRssIsTheProgramsOwn && now - before > 16 * kMiB && Clock::now() < until;) {
      std::this_thread::sleep_for(500ms);
      now = p.Rss();
    }
    if (kRssIsTheProgramsOwn) {
      EXPECT_LT(now - before, 16 * kMiB) << "RSS before " << before << ", after the churn "
                                          << high << ", after the sweep " << now;
    }
  }

  {
    SCOPED_TRACE("a base with a relative path lives below the data root");
    ASSERT_EQ(CreateBase(admin, "rel", "rel/dir"), "done");
    EXPECT_TRUE(std::filesystem::exists(p.Data() + "/rel/dir/rel.db"));
    ASSERT_EQ(OpenBase(admin, 4, "rel"), "done");
    ASSERT_EQ(CreateSeries(admin, "rel", 400, 0), "done");
    ASSERT_EQ(ReplyText(admin.Call(32, Payload(SlotBatch(4, 400, 1, 50)), Expect::kDone)),
              "done");
  }

  {
    SCOPED_TRACE("a base whose data file is gone is refused and nothing is made");
    ASSERT_EQ(CreateBase(admin, "gone", ""), "done");
    const std::string folder = p.Data() + "/db";
    ASSERT_TRUE(std::filesystem::remove(folder + "/gone.db"));
    EXPECT_EQ(OpenBase(admin, 5, "gone"), "#10004 invalid path base");
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      EXPECT_NE(e.path().filename().string().rfind("gone.", 0), 0u) << e.path();
    }
  }

  pinger.join();
  EXPECT_GE(pinger_closed_ms.load(), 29'000) << "closed before the login deadline";
  EXPECT_LE(pinger_closed_ms.load(), 40'000) << "the pinging client was not closed in time";

  auto ref = ReadRange(admin, kRefId, kRefSeries, kRefRows + 10);
  ASSERT_EQ(ReplyText(ref), "data");
  EXPECT_EQ(SlotRows(*ref), Reference(kRefRows));

  {
    SCOPED_TRACE("the stop ends a long batch between two runs of rows");
    ClientT writer = p.LoggedIn();
    ASSERT_EQ(OpenBase(writer, 6, "cached"), "done");
    // Replacements of rows written above, the slow way of writing.
    const int64_t rows = 16 * kMiB / 29 - 1;
    ASSERT_FALSE(writer.Send(32, Payload(SlotBatch(6, 300, 1, rows))));
    std::this_thread::sleep_for(200ms);
    const auto stop = Clock::now();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitExit(10s), 0) << p.Output();
    EXPECT_LT(Clock::now() - stop, 5s);
  }

  {
    SCOPED_TRACE("after a restart from another working folder");
    const std::string elsewhere = p.Dir() + "/elsewhere";
    std::filesystem::create_directories(elsewhere);
    LaunchT from_elsewhere;
    from_elsewhere.cwd = elsewhere;
    p.Restart(from_elsewhere);
    ClientT c = p.LoggedIn();
    ASSERT_EQ(OpenBase(c, 4, "rel"), "done");
    auto rows = ReadRange(c, 4, 400, 100);
    ASSERT_EQ(ReplyText(rows), "data");
    EXPECT_EQ(SlotRows(*rows), Reference(50));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    ASSERT_EQ(OpenBase(c, kRefId, "ref"), "done");
    auto again = ReadRange(c, kRefId, kRefSeries, kRefRows + 10);
    ASSERT_EQ(ReplyText(again), "data");
    EXPECT_EQ(SlotRows(*again), Reference(kRefRows));
  }
}

// A user whose processes are counted from nothing.
constexpr uid_t kLimitedUser = 54321;

TEST(TcpHostile, AThreadLimitClosesConnectionsInsteadOfEndingTheProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as a user with a thread limit";
  LaunchT limited;
  limited.uid = kLimitedUser;
  limited.nproc = 60;
  ProgramT p("", limited);
  ClientT admin = p.LoggedIn();
  std::vector<ClientT> idle;
  for (int i = 0; i < 56; ++i) idle.push_back(p.Dial("127.0.0." + std::to_string(2 + i / 50)));
  for (int i = 0; i < 8; ++i) {
    ClientT c = p.Dial("127.0.0.10");
    (void)c.Login("admin", kPassword);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(p.WaitExit(0ms)) << p.Output();
  idle.clear();
  // Once threads are free again, logins work.
  bool ok = false;
  for (const auto until = Clock::now() + kPatience; !ok && Clock::now() < until;) {
    ClientT c = p.Dial("127.0.0.11");
    ok = c.Login("admin", kPassword).ok();
    if (!ok) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ok) << p.Output();
  EXPECT_NE(p.Output().find("no thread"), std::string::npos) << p.Output();
}

}  // namespace
}  // namespace tcp_client
