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

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace tcp_client
