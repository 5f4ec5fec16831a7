// The binary protocol against the real program, started as a child process
// with roots of its own in a scratch folder: reply bytes and framing, the
// login steps as the configuration sets them, session resumption, and the
// stop with clients in every state. The in-process tests of the server hold
// the rest (rights, expiry under a set clock, the data commands).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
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

Bytes Payload(const PayloadT& p) { return p.bytes; }

// Command 1 with only the name: a base with the default fields under db_path.
void CreateAndOpen(ClientT& c, const std::string& name, int64_t id) {
  auto made = c.Call(
      1, Payload(PayloadT().S(name).S("").S("").S("fs").S("1GB").B(0).S("").B(0).B(0).S("").S("")),
      Expect::kDone);
  ASSERT_TRUE(made.ok() && made->kind == ReplyT::kDone) << (made.ok() ? made->error : "");
  auto opened = c.Call(2, Payload(PayloadT().I(id).S(name)), Expect::kDone);
  ASSERT_TRUE(opened.ok() && opened->kind == ReplyT::kDone) << (opened.ok() ? opened->error : "");
}

// Waits until the session `uid` is stored as dropped: a resumption from
// another address is refused with 17001 then, and with 17002 while it is live.
void WaitDropped(ProgramT& p, const std::string& uid) {
  std::string last;
  for (const auto until = Clock::now() + kPatience; Clock::now() < until;) {
    ClientT probe = p.Dial("127.0.0.2");
    auto r = probe.Resume(uid);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    last = r->error;
    if (last == "#17001 invalid session") {
      EXPECT_TRUE(probe.WaitClosed());
      return;
    }
    ASSERT_EQ(last, "#17002 session busy other connection");
    std::this_thread::sleep_for(10ms);
  }
  FAIL() << "never dropped: " << last;
}

Bytes ErrorBytes(const std::string& text) {
  Bytes b = {1,
             0,
             0,
             0,
             static_cast<uint8_t>(text.size() + 4),
             0,
             0,
             0,
             static_cast<uint8_t>(text.size())};
  b.reserve(b.size() + text.size());  // no regrowth: gcc 12 misreads it (-Warray-bounds)
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

const Bytes kEmptyRingReply = {0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};

TEST(TcpProgram, RepliesHaveTheirBytesAndTheStreamStaysInStep) {
  ProgramT p("\"max_payload\": 1024");
  ClientT c = p.LoggedIn();
  CreateAndOpen(c, "b1", 7);

  struct Case {
    const char* name;
    Bytes request;
    Bytes reply;
  };
  const Case cases[] = {
      {"data: an empty error ring", {35}, kEmptyRingReply},
      {"done: a bound id closed", Payload(PayloadT().B(7).I32(8).I(7)), {0}},
      {"error: an unknown code", {47}, ErrorBytes("unknown packet")},
      // The refused length gets nothing: the next reply is that of 35.
      {"length with its top bit", Payload(PayloadT().B(3).I32(INT32_MIN).B(35)), kEmptyRingReply},
  };
  for (const Case& k : cases) {
    ASSERT_FALSE(c.Write(k.request)) << k.name;
    auto got = c.ReadExact(k.reply.size());
    ASSERT_TRUE(got.ok()) << k.name << ": " << got.error().Text();
    EXPECT_EQ(*got, k.reply) << k.name;
  }

  // A request in 1-byte segments arrives whole.
  const Bytes info = Payload(PayloadT().B(3).I32(6).S("b1"));
  for (uint8_t b : info) ASSERT_FALSE(c.Write(Bytes{b}));
  auto r = c.ReadReply(Expect::kData);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->kind, ReplyT::kData) << r->error;
  ASSERT_FALSE(c.Write(Bytes{35}));
  EXPECT_EQ(c.ReadExact(kEmptyRingReply.size()).value_or(Bytes{}), kEmptyRingReply);

  // The configured payload bound: at it the request is read, above it the
  // connection closes.
  auto at = c.Call(3, Bytes(1024, 'x'), Expect::kData);
  ASSERT_TRUE(at.ok()) << at.error().Text();
  ASSERT_FALSE(c.Write(Payload(PayloadT().B(3).I32(1025))));
  EXPECT_TRUE(c.WaitClosed());
}

TEST(TcpProgram, LoginStepsFollowTheConfiguration) {
  ProgramT p("\"tryConnect\": 2");
  {
    ClientT c = p.Dial();
    const Bytes version = {0, 0, 0, 0, 1, 1};
    for (int i = 0; i < 3; ++i) {
      ASSERT_FALSE(c.Write(Bytes{254}));
      EXPECT_EQ(c.ReadExact(version.size()).value_or(Bytes{}), version) << i;
    }
    auto keys = c.GetKeys("admin");
    ASSERT_TRUE(keys.ok()) << keys.error().Text();
    for (int attempt = 1; attempt <= 2; ++attempt) {
      auto r = c.ValidPass(Proof("wrong", keys->salt, keys->key));
      ASSERT_TRUE(r.ok()) << attempt;
      EXPECT_EQ(r->error, "#13002 incorrect login or password") << attempt;
      if (attempt == 1) {
        ASSERT_TRUE(c.Version().ok());
      }
    }
    EXPECT_TRUE(c.WaitClosed());
  }
  // Overlong fields close without a word.
  for (const Bytes& step : {Payload(PayloadT().B(0).I32(256)), Payload(PayloadT().B(2).I32(21))}) {
    ClientT c = p.Dial();
    ASSERT_FALSE(c.Write(step));
    EXPECT_TRUE(c.WaitClosed()) << int{step[0]};
  }
  ClientT c = p.Dial();
  EXPECT_TRUE(c.Login("admin", kPassword).ok());
}

TEST(TcpProgram, SessionsResumeFromTheirOwnAddressOnly) {
  ProgramT p("\"tryConnect\": 2");
  std::string uid;
  ClientT owner = p.LoggedIn(&uid);
  CreateAndOpen(owner, "b1", 7);
  {
    ClientT other = p.Dial();
    auto r = other.Resume(uid);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->error, "#17002 session busy other connection");
    EXPECT_TRUE(other.WaitClosed());
  }
  ASSERT_FALSE(owner.Write(Bytes{0}));  // command 0: leave, keeping the session
  EXPECT_TRUE(owner.WaitClosed());
  WaitDropped(p, uid);  // another address: 17001

  ClientT c = p.Dial();
  auto unknown = c.Resume("q1");
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->error, "#17001 invalid session");
  auto back = c.Resume(uid);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->kind, ReplyT::kDone) << back->error;
  // The binding came back with the session: id 7 closes, then it is unknown.
  auto closed = c.Call(7, Payload(PayloadT().I(7)), Expect::kDone);
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(closed->kind, ReplyT::kDone) << closed->error;
  EXPECT_FALSE(std::filesystem::exists(p.BaseLock("b1")));
}

TEST(TcpProgram, StopEndsClientsInEveryStateAndClosesTheirBases) {
  ProgramT p("");
  ClientT idle = p.LoggedIn();
  CreateAndOpen(idle, "b1", 1);
  std::string uid;
  {
    ClientT gone = p.LoggedIn(&uid);
    CreateAndOpen(gone, "b2", 2);
  }
  WaitDropped(p, uid);
  ClientT silent = p.Dial();
  ClientT half = p.Dial();
  ASSERT_TRUE(half.GetKeys("admin").ok());
  ClientT probing = p.Dial();
  ASSERT_TRUE(probing.Version().ok());
  ASSERT_TRUE(std::filesystem::exists(p.BaseLock("b1")));
  ASSERT_TRUE(std::filesystem::exists(p.BaseLock("b2")));

  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(), 0) << p.Output();
  for (ClientT* c : {&idle, &silent, &half, &probing}) EXPECT_TRUE(c->WaitClosed());
  // Closed cleanly: the open markers of the bases of the live and the dropped session are gone.
  EXPECT_FALSE(std::filesystem::exists(p.BaseLock("b1")));
  EXPECT_FALSE(std::filesystem::exists(p.BaseLock("b2")));
}

// One page of a range reply (23, 24, 25) of a series of 8-byte values.
struct RangePageT {
  std::string start, end;
  bool more = false;
  std::vector<std::pair<int64_t, int64_t>> rows;  // time, value
};

std::optional<RangePageT> ParseRangePage(const Bytes& b) {
  RangePageT out;
  size_t at = 0;
  auto need = [&](size_t n) { return at + n <= b.size(); };
  for (std::string* text : {&out.start, &out.end}) {
    if (!need(4)) return std::nullopt;
    const auto n = static_cast<size_t>(util::GetU32(b.data() + at));
    at += 4;
    if (!need(n)) return std::nullopt;
    text->assign(reinterpret_cast<const char*>(b.data() + at), n);
    at += n;
  }
  if (!need(9)) return std::nullopt;
  out.more = b[at] == 1;
  const int64_t count = util::GetI64(b.data() + at + 1);
  at += 9;
  constexpr size_t kRecord = 8 + 8 + 4;
  if (count < 0 || b.size() - at != static_cast<size_t>(count) * kRecord) return std::nullopt;
  for (; at < b.size(); at += kRecord) {
    out.rows.emplace_back(util::GetI64(b.data() + at), util::GetI64(b.data() + at + 8));
  }
  return out;
}

// A client pages a series of 25,003 rows over TCP, from the pointers the
// protocol hands out. Every page holds the count asked for until the rows
// run out, then says more; each page after the first begins again with the
// row at which the previous one stopped, so dropping that row gives every
// row exactly once, in order; the last page is short and says no more.
TEST(TcpProgram, PagingALongSeriesGivesEveryRowOnce) {
  constexpr int64_t kBase = 1, kSeries = 11, kLint = 6, kRows = 25'003;
  ProgramT p("");
  ClientT c = p.LoggedIn();
  CreateAndOpen(c, "paged", kBase);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto made =
      c.Call(8, PayloadT().S("paged").I(kSeries).S("s").I(kLint).B(0).S("").B(0).S("").bytes,
             Expect::kDone);
  ASSERT_TRUE(made.ok() && made->kind == ReplyT::kDone) << (made.ok() ? made->error : "");
  auto slot = [](int64_t v) {
    Bytes b(8);
    util::PutI64(b.data(), v);
    return b;
  };
  const Bytes quality = {0, 0, 0, 192};
  std::map<int64_t, int64_t> series;  // time -> value
  for (int64_t i = 0; i < kRows; i += 10'000) {
    PayloadT batch;
    batch.I(kBase);
    for (int64_t k = i; k < std::min(kRows, i + 10'000); ++k) {
      const int64_t t = 1000 + 10 * k;
      batch.I(kSeries).B(0).I(t).Raw(slot(t)).Raw(quality);
      series[t] = t;
    }
    auto r = c.Call(32, batch.bytes, Expect::kDone);
    ASSERT_TRUE(r.ok() && r->kind == ReplyT::kDone) << (r.ok() ? r->error : r.error().Text());
  }

  auto call = [&](uint8_t code, const PayloadT& payload) -> std::optional<RangePageT> {
    auto r = c.Call(code, payload.bytes, Expect::kData);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    if (!r.ok()) return std::nullopt;
    EXPECT_EQ(r->kind, ReplyT::kData) << r->error;
    if (r->kind != ReplyT::kData) return std::nullopt;
    std::optional<RangePageT> page = ParseRangePage(r->payload);
    EXPECT_TRUE(page) << "range reply malformed";
    return page;
  };
  auto boundary = c.Call(21, PayloadT().I(kBase).I(kSeries).bytes, Expect::kData);
  ASSERT_TRUE(boundary.ok() && boundary->kind == ReplyT::kData);
  std::string first_cp, last_cp;
  {
    const Bytes& b = boundary->payload;
    ASSERT_GE(b.size(), 28u);
    EXPECT_EQ(util::GetI64(b.data() + 16), kRows);
    const auto n = static_cast<size_t>(util::GetU32(b.data() + 24));
    ASSERT_GE(b.size(), 28 + n + 4);
    first_cp.assign(reinterpret_cast<const char*>(b.data() + 28), n);
    const auto m = static_cast<size_t>(util::GetU32(b.data() + 28 + n));
    ASSERT_EQ(b.size(), 32 + n + m);
    last_cp.assign(reinterpret_cast<const char*>(b.data() + 32 + n), m);
  }

  const uint8_t no_thinning[2] = {0, 0};
  enum Start { kFirstPointer, kLastPointer, kDirection };
  struct Case {
    const char* name;
    uint8_t code, dir;
    int64_t count;
    Start start;
    bool rewrite_boundary = false;  // the row at each pointer written again first
  };
  const Case cases[] = {
      {"24 newer after 25, pages of 10000", 24, 1, 10'000, kDirection},
      {"24 older after 25, pages of 10000", 24, 2, 10'000, kDirection},
      {"24 older from the end pointer", 24, 2, 10'000, kLastPointer},
      {"24 newer from the first pointer, pages of 7", 24, 1, 7, kFirstPointer},
      {"23 newer from the first pointer", 23, 1, 10'000, kFirstPointer},
      {"23 older from the end pointer, pages of 7", 23, 2, 7, kLastPointer},
      {"24 older, boundary rows written again", 24, 2, 10'000, kLastPointer, true},
      {"23 newer, boundary rows written again", 23, 1, 10'000, kFirstPointer, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const bool forward = k.dir == 1;
    auto from_pointer = [&](const std::string& cp) {
      PayloadT q;
      q.I(kBase).S(cp).B(k.dir).I(k.count);
      if (k.code == 24) q.I(0).I(INT64_MAX).Raw(no_thinning);
      return call(k.code, q);
    };
    PayloadT by_direction;
    by_direction.I(kBase).I(kSeries).B(k.dir).I(k.count).I(0).I(INT64_MAX).Raw(no_thinning);
    std::optional<RangePageT> page =
        k.start == kDirection ? call(25, by_direction)
                              : from_pointer(k.start == kFirstPointer ? first_cp : last_cp);
    std::vector<std::pair<int64_t, int64_t>> joined;
    for (int n = 0; page; ++n) {
      SCOPED_TRACE("page " + std::to_string(n));
      ASSERT_FALSE(page->rows.empty());
      ASSERT_LE(static_cast<int64_t>(page->rows.size()), k.count);
      EXPECT_EQ(page->more, static_cast<int64_t>(page->rows.size()) == k.count);
      auto& rows = page->rows;
      if (n > 0) {
        // The shared row: the one the previous page stopped on.
        const auto& shared = forward ? rows.front() : rows.back();
        EXPECT_EQ(shared, forward ? joined.back() : joined.front());
        if (forward) {
          rows.erase(rows.begin());
        } else {
          rows.pop_back();
        }
      }
      joined.insert(forward ? joined.end() : joined.begin(), rows.begin(), rows.end());
      if (!page->more) break;
      const std::string next = forward ? page->end : page->start;
      if (k.rewrite_boundary) {
        // A row of a stored time replaces it: the series keeps one row there.
        const int64_t t = (forward ? joined.back() : joined.front()).first;
        auto w =
            c.Call(26, PayloadT().I(kBase).I(kSeries).B(0).I(t).Raw(slot(-t)).Raw(quality).bytes,
                   Expect::kDone);
        ASSERT_TRUE(w.ok() && w->kind == ReplyT::kDone) << (w.ok() ? w->error : "");
        series[t] = -t;
        (forward ? joined.back() : joined.front()).second = -t;
      }
      page = from_pointer(next);
      ASSERT_TRUE(page);
    }
    ASSERT_EQ(static_cast<int64_t>(joined.size()), kRows);
    const std::vector<std::pair<int64_t, int64_t>> want(series.begin(), series.end());
    const auto [got_at, want_at] = std::mismatch(joined.begin(), joined.end(), want.begin());
    EXPECT_TRUE(got_at == joined.end()) << "row " << (got_at - joined.begin()) << ": time "
                                        << got_at->first << ", wanted " << want_at->first;
  }

  // A page of one is the pointer's row alone, with more to follow, and the
  // pointer to go on from is the one sent: a client pages with two or more.
  struct One {
    uint8_t dir;
    const std::string& cp;
    int64_t time;
  } ones[] = {{1, first_cp, 1000}, {2, last_cp, 1000 + 10 * (kRows - 1)}};
  for (const One& o : ones) {
    SCOPED_TRACE(static_cast<int>(o.dir));
    std::optional<RangePageT> page =
        call(24, PayloadT().I(kBase).S(o.cp).B(o.dir).I(1).I(0).I(INT64_MAX).Raw(no_thinning));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->rows.size(), 1u);
    EXPECT_EQ(page->rows[0].first, o.time);
    EXPECT_TRUE(page->more);
    EXPECT_EQ(o.dir == 1 ? page->end : page->start, o.cp);
  }
}

}  // namespace
}  // namespace tcp_client
