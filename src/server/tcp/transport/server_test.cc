// The command loop, the dispatcher and the server's stop, end to end over
// loopback.
#include "server/tcp/transport/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/bases/state_info.h"
#include "foundation/config/config.h"
#include "foundation/cust_error/errors.h"
#include "server/tcp/transport/dispatch.h"
#include "server/tcp/commands/handlers.h"
#include "server/tcp/transport/server_fixture_for_test.h"

namespace server::tcp {
namespace {

using tcp_client::ClientT;
using tcp_client::Expect;
using tcp_client::PayloadT;
using tcp_client::ReplyT;

class ServerTest : public testing::ServerFixture {
 protected:
  // The next reply is the error "unknown packet": the stream is in step.
  static void ExpectInStep(ClientT& c, const std::string& where) {
    ASSERT_FALSE(c.Send(47));
    auto r = c.ReadReply(Expect::kDone);
    ASSERT_TRUE(r.ok()) << where << ": " << r.error().Text();
    EXPECT_EQ(r->error, kUnknownPacket) << where;
  }
};

TEST_F(ServerTest, UnknownCodeHasGoldenBytesAndKeepsTheConnection) {
  StartServer();
  ClientT c = LoggedIn();
  ASSERT_FALSE(c.Send(47));
  std::vector<uint8_t> want = {0x01, 0, 0, 0, 18, 0, 0, 0, 14};
  for (char ch : std::string("unknown packet")) want.push_back(static_cast<uint8_t>(ch));
  auto got = c.ReadExact(want.size());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, want);
  // Usable afterwards: a command with a reply of its own.
  ASSERT_FALSE(c.Send(4));
  auto r = c.ReadReply(Expect::kData);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->kind, ReplyT::kData);
}

TEST_F(ServerTest, MissingRightIsRefusedAndThePayloadConsumed) {
  StartServer();
  ClientT c = LoggedIn("reader", testing::kReaderPassword);
  // Every right-checked command, "yes" and "batch" payloads alike.
  for (uint8_t code : {1, 5, 6, 8, 9, 10, 15, 16, 17, 26, 27, 28, 29, 32}) {
    PayloadT p;
    p.I(7).S("some fields").I(1);
    auto r = c.Call(code, p.bytes, Expect::kDone);
    ASSERT_TRUE(r.ok()) << int{code};
    EXPECT_EQ(r->error, ErrText(cust_error::IncorrectAccesDenied)) << int{code};
    ExpectInStep(c, "after " + std::to_string(code));
  }
}

TEST_F(ServerTest, CodesWithoutAReplyOrAHandler) {
  StartServer();
  ClientT c = LoggedIn();
  // 50 to 52: nothing read, nothing sent.
  for (uint8_t code : {50, 51, 52}) ASSERT_FALSE(c.Send(code));
  ExpectInStep(c, "after 50-52");

  // Every other code of the table has its handler.
  for (uint8_t code = 1; code <= 60; ++code) {
    const std::optional<CommandT> cmd = FindCommand(code);
    if (cmd && (code < 50 || code > 52)) {
      EXPECT_NE(cmd->handler, nullptr) << int{code};
    }
  }
}

TEST_F(ServerTest, RefusedLengthGetsNoReplyAndTheNextBytesAreTheNextCommand) {
  StartServer();
  ClientT c = LoggedIn();
  PayloadT p;
  p.B(14).I32(static_cast<int32_t>(0x80000000u));  // refused: top bit
  p.B(14).I32(0);                                  // the next command
  ASSERT_FALSE(c.Write(p.bytes));
  auto r = c.ReadReply(Expect::kDone);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->error, "incorrect login");
  ExpectInStep(c, "after the refused length");
}

TEST_F(ServerTest, PayloadAboveTheBoundClosesTheConnection) {
  TcpServerOptions o = Options();
  o.max_payload = 1024;
  StartServer(o);
  struct Case {
    const char* login;
    const char* password;
    uint8_t code;
  };
  const Case cases[] = {
      {"admin", testing::kAdminPassword, 3},     // read by a handler
      {"admin", testing::kAdminPassword, 14},    // read by another handler
      {"reader", testing::kReaderPassword, 29},  // consumed for a missing right
  };
  for (const Case& k : cases) {
    ClientT c = LoggedIn(k.login, k.password);
    PayloadT p;
    p.B(k.code).I32(1025);
    ASSERT_FALSE(c.Write(p.bytes));
    EXPECT_TRUE(c.WaitClosed()) << int{k.code};
  }
  // At the bound the request is read.
  ClientT c = LoggedIn();
  ASSERT_FALSE(c.Send(14, std::vector<uint8_t>(1024, 'x')));
  auto r = c.ReadReply(Expect::kDone);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->error, "incorrect login");
}

// The reply of the removal still reaches the remover; the removed user's
// connection is closed and its session is not kept for resumption.
TEST_F(ServerTest, ARemovedUsersLiveConnectionIsClosed) {
  StartServer();
  SetUsersForTest(users_.get());
  std::string uid;
  ClientT victim = LoggedIn("reader", testing::kReaderPassword, &uid);
  ClientT admin = LoggedIn();
  PayloadT p;
  p.S("reader");
  auto r = admin.Call(16, p.bytes, Expect::kDone);
  SetUsersForTest(nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->kind, ReplyT::kDone);
  EXPECT_TRUE(victim.WaitClosed());
  EXPECT_FALSE(server_->Sessions().IsDropped(uid));
  EXPECT_FALSE(server_->Sessions().IsLive(uid));
  ExpectInStep(admin, "the remover's connection goes on");
}

TEST_F(ServerTest, PeerGoneEndsTheLoopAndKeepsTheSession) {
  StartServer();
  const int64_t before = core::TcpConnections.load();
  for (bool reset : {false, true}) {
    std::string uid;
    ClientT c = LoggedIn("admin", testing::kAdminPassword, &uid);
    if (reset) {
      linger l{1, 0};  // close with a reset
      ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof(l)), 0);
    }
    c.Close();
    WaitDropped(uid);
  }
  for (int i = 0; i < 5000 && server_->LiveConnections() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(server_->LiveConnections(), 0u);
  EXPECT_EQ(core::TcpConnections.load(), before);
}

TEST_F(ServerTest, BatchesQueuedAtEndOfStreamAreWrittenBeforeTheSessionIsKept) {
  AddBase("b1");
  StartServer();
  std::string uid;
  ClientT c = LoggedIn("admin", testing::kAdminPassword, &uid);
  ASSERT_EQ(c.Call(2, OpenPayload(1, "b1"), Expect::kDone)->kind, ReplyT::kDone);
  auto db = server_->Dbs().Get(server_->Dbs().GetIndex("b1").value()).value();
  core::SeriesT s;
  s.Id = 10;
  s.Name = "s10";
  s.Type = 6;
  ASSERT_FALSE(db->Series().Add(s));

  constexpr int kBatches = 50;
  PayloadT all;
  for (int i = 0; i < kBatches; ++i) {
    PayloadT batch;
    batch.I(1).I(10).B(0).I(1000 + i).I(i).Raw(std::vector<uint8_t>{0, 0, 0, 1});
    all.B(29).I32(static_cast<int32_t>(batch.bytes.size())).Raw(batch.bytes);
  }
  ASSERT_FALSE(c.Write(all.bytes));
  // End of stream right behind the batches; the acknowledgements still arrive.
  ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
  WaitDropped(uid);
  auto rows =
      db->GetRange(10, INT64_MIN, INT64_MAX, nullptr, 0, false, concurrency::Context::Background());
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  EXPECT_EQ(rows->Recs.size(), size_t{kBatches});
}

TEST_F(ServerTest, ConnectionsRegistryFollowsTheConnection) {
  StartServer();
  {
    ClientT c = Dial();
    ASSERT_TRUE(c.GetKeys("admin").ok());
    auto all = connects_.GetAll();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Src, "tcp");
    EXPECT_EQ(all[0].User, "admin");
    EXPECT_EQ(all[0].Host(), "127.0.0.1");
  }
  for (int i = 0; i < 5000 && connects_.Size() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(connects_.Size(), 0u);
}

TEST_F(ServerTest, DisposeDuringLoginStepsStoresNoSession) {
  StartServer();
  ClientT silent = Dial();
  ClientT half = Dial();
  ASSERT_TRUE(half.GetKeys("admin").ok());
  ClientT probing = Dial();
  ASSERT_TRUE(probing.Version().ok());
  server_->Dispose();
  EXPECT_EQ(server_->Sessions().DroppedCount(), 0u);
  EXPECT_EQ(server_->LiveConnections(), 0u);
  for (ClientT* c : {&silent, &half, &probing}) EXPECT_TRUE(c->WaitClosed());
}

TEST_F(ServerTest, DisposeWithIdleSessionsReleasesTheirBases) {
  AddBase("b1");
  TcpServerOptions o = Options();
  o.run_sweeper = true;  // Dispose must stop it too
  StartServer(o);
  std::vector<ClientT> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(LoggedIn());
    auto r = clients.back().Call(2, OpenPayload(i, "b1"), Expect::kDone);
    ASSERT_TRUE(r.ok() && r->kind == ReplyT::kDone);
  }
  // And one dropped session holding the base as well.
  std::string uid;
  {
    ClientT gone = LoggedIn("admin", testing::kAdminPassword, &uid);
    ASSERT_EQ(gone.Call(2, OpenPayload(9, "b1"), Expect::kDone)->kind, ReplyT::kDone);
  }
  WaitDropped(uid);
  EXPECT_EQ(CatalogueConnections("b1"), 1);
  server_->Dispose();
  for (ClientT& c : clients) EXPECT_TRUE(c.WaitClosed());
  // The catalogue may be disposed now: nothing of the server holds a base.
  EXPECT_EQ(CatalogueConnections("b1"), 0);
  EXPECT_EQ(server_->Dbs().Count("b1"), 0);
}

TEST_F(ServerTest, ListenFailureIsReturned) {
  StartServer();
  TcpServerOptions o = Options();
  o.port = server_->Port();  // taken
  TcpServerT second(o);
  EXPECT_TRUE(second.Start());
}

TEST_F(ServerTest, ReopenMovesTheListener) {
  StartServer();
  const int old_port = server_->Port();
  ASSERT_FALSE(server_->Reopen("127.0.0.1", 0));
  EXPECT_NE(server_->Port(), old_port);
  ClientT c = Dial();
  EXPECT_TRUE(c.Version().ok());
  ClientT stale;
  EXPECT_TRUE(stale.Connect("127.0.0.1", old_port));
}

// A port change needs the right to set properties; it is stored for the
// next start while the listener stays where it is.
TEST_F(ServerTest, APortChangeLeavesTheListenerWhereItIs) {
  const std::string file = Tmp() + "/config.db.json";
  std::ofstream(file) << "{\"port\": 7777}";
  auto cfg = config::NewOptions(file);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  PermissionT most = AllRights();
  most.UrlSet = false;
  AddUser("keeper", "k33p", most);
  StartServer();
  const int port = server_->Port();
  PayloadT change;
  change.S("port").I(7781);

  ClientT keeper = LoggedIn("keeper", "k33p");
  auto refused = keeper.Call(20, change.bytes, Expect::kDone);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->error, ErrText(cust_error::IncorrectAccesDenied));
  ExpectInStep(keeper, "after the refused change");
  EXPECT_EQ((*cfg)->Port(), 7777);

  ClientT admin = LoggedIn();
  auto done = admin.Call(20, change.bytes, Expect::kDone);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->kind, ReplyT::kDone) << done->error;
  PayloadT name;
  name.S("port");
  auto read = admin.Call(19, name.bytes, Expect::kData);
  ASSERT_TRUE(read.ok());
  PayloadT stored;
  stored.I(7781);
  EXPECT_EQ(read->payload, stored.bytes);

  EXPECT_EQ(server_->Port(), port);
  ClientT fresh;
  ASSERT_FALSE(fresh.Connect("127.0.0.1", port));
  EXPECT_TRUE(fresh.Version().ok()) << "the old port still accepts";
  ExpectInStep(admin, "the changer's connection goes on");
}

}  // namespace
}  // namespace server::tcp

namespace server::tcp {
namespace {

TEST(ProcessServerTest, ListenerThatCannotOpenIsTheStartsError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Without a configuration the server listens on every address at the
  // default port; hold that port so the listen fails.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(kDefaultTcpPort));
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  (void)::listen(fd, 1);
  // In a child: the process-wide server stays unmade for the other tests.
  EXPECT_EXIT(std::exit(StartServer(core::Bases, config::Cfg()) ? 3 : 0), ::testing::ExitedWithCode(3), "");
  ::close(fd);
}

// A stop that comes while start-up still runs: nothing starts listening after
// it.
TEST(ProcessServerTest, AStopBeforeTheStartIsNeverOutrun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Dispose();
        const bool refused = static_cast<bool>(StartServer(core::Bases, config::Cfg()));
        std::exit(refused && Server() == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ServerTest, ConnectionsOverACapAreClosedAtOnce) {
  auto o = Options();
  o.max_connections = 4;
  o.max_connections_per_ip = 2;
  StartServer(o);
  struct Step {
    const char* from;
    bool admitted;
  } steps[] = {
      {"127.0.0.1", true}, {"127.0.0.1", true}, {"127.0.0.1", false},  // per address
      {"127.0.0.2", true}, {"127.0.0.3", true}, {"127.0.0.4", false},  // in all
  };
  std::vector<ClientT> held;
  for (const Step& s : steps) {
    ClientT c = Dial(s.from);
    if (s.admitted) {
      EXPECT_TRUE(c.Version().ok()) << s.from;
      held.push_back(std::move(c));
    } else {
      EXPECT_TRUE(c.WaitClosed()) << s.from;
    }
  }
  held.erase(held.begin());
  // The place is free once the server has torn the connection down.
  bool admitted = false;
  for (int i = 0; i < 500 && !admitted; ++i) {
    ClientT c = Dial("127.0.0.1");
    admitted = c.Version().ok();
    if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(admitted);
}

TEST_F(ServerTest, LoginDeadlineHoldsWhateverTheClientSends) {
  auto o = Options();
  o.login_deadline = std::chrono::milliseconds(300);
  StartServer(o);
  ClientT c = Dial();
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  // Pings within every step's own window keep the steps going, not the login.
  for (int i = 0; i < 100 && !closed; ++i) {
    closed = !c.Version().ok();
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST_F(ServerTest, ResumableSessionsAreCappedOldestFirst) {
  auto o = Options();
  o.max_sessions = 2;
  StartServer(o);
  std::vector<std::string> uids(3);
  for (std::string& uid : uids) {
    { ClientT c = LoggedIn("admin", testing::kAdminPassword, &uid); }
    WaitDropped(uid);
  }
  EXPECT_FALSE(server_->Sessions().IsDropped(uids[0]));
  EXPECT_TRUE(server_->Sessions().IsDropped(uids[1]));
  EXPECT_TRUE(server_->Sessions().IsDropped(uids[2]));
  EXPECT_EQ(server_->Sessions().DroppedCount(), 2u);
}

}  // namespace
}  // namespace server::tcp
