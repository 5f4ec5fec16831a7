// The login steps and resumable sessions, end to end over loopback.
#include "server/tcp/transport/login.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "foundation/cust_error/errors.h"
#include "foundation/util/crypto.h"
#include "server/registry/registry_fixture_for_test.h"
#include "server/tcp/transport/server_fixture_for_test.h"

namespace server::tcp {
namespace {

using tcp_client::ClientT;
using tcp_client::Expect;
using tcp_client::PayloadT;
using tcp_client::ReplyT;

// Plays a client against a running server over loopback: it asks for a salt and key, sends proofs,
// resumes sessions, and checks replies, closings and the server's session and base counts. Tests
// set fixture values such as the allowed tries, start the server, then dial. LoginTest covers the
// steps before login, including the back-off for failed attempts; SessionTest covers what happens
// to a session after its connection drops. Time for session expiry comes from the fixture's
// `now_s_`, and sweeps are called by hand, so those tests need no real waiting.
class LoginTest : public testing::ServerFixture {};

TEST_F(LoginTest, WrongProofsAllowedByTryConnect) {
  struct Case {
    int64_t try_connect;
    int allowed;  // failed steps before the connection closes
  };
  // Zero allows one failure, just as 1 does, because the server ends the connection once the count
  // is at or below 1. With 2, the first wrong proof lowers the count to 1 and the second closes.
  for (Case k : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{3, 3}}) {
    try_connect_ = k.try_connect;
    StartServer();
    ClientT c = Dial();
    ASSERT_TRUE(c.GetKeys("admin").ok());
    for (int i = 1; i <= k.allowed; ++i) {
      auto r = c.ValidPass("0123456789abcdef0123456789abcdef");
      ASSERT_TRUE(r.ok()) << k.try_connect << " attempt " << i;
      EXPECT_EQ(r->kind, ReplyT::kError);
      // The last allowed failure is still answered with the error before the connection closes.
      EXPECT_EQ(r->error, ErrText(cust_error::IncorrectLoginOrPassword));
      if (i < k.allowed) {
        // The probe shows that the connection is still open after a failure that was not the last;
        // it uses up no try itself.
        auto v = c.Version();
        ASSERT_TRUE(v.ok()) << k.try_connect << " attempt " << i;
      }
    }
    EXPECT_TRUE(c.WaitClosed()) << k.try_connect;
    server_->Dispose();
  }
}

TEST_F(LoginTest, UnknownSessionCountsAsAFailedStep) {
  try_connect_ = 2;
  StartServer();
  ClientT c = Dial();
  // Both attempts get the same answer; the second uses the last try, so the close comes only after
  // its reply.
  for (int i = 0; i < 2; ++i) {
    auto r = c.Resume("q123");
    ASSERT_TRUE(r.ok()) << i;
    EXPECT_EQ(r->error, ErrText(cust_error::TcpInvalidSession));
  }
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(LoginTest, OverlongFieldsCloseSilently) {
  StartServer();
  struct Case {
    uint8_t step;
    int32_t len;
  };
  // 256 and 21 are one above the limits of 255 and 20; 5 and 7 are no step codes, so they end the
  // connection before their length is read.
  for (Case k : {Case{0, 256}, Case{1, 256}, Case{2, 21}, Case{5, 0}, Case{7, 0}}) {
    ClientT c = Dial();
    PayloadT p;
    p.B(k.step).I32(k.len);
    // Only the length goes out, never the field, so the refusal must rest on the length alone.
    ASSERT_FALSE(c.Write(p.bytes));
    EXPECT_TRUE(c.WaitClosed()) << int{k.step} << "/" << k.len;
  }
  // At the limits the fields are read.
  ClientT c = Dial();
  auto keys = c.GetKeys(std::string(255, 'x'));
  ASSERT_TRUE(keys.ok()) << keys.error().Text();
  // Follows the long login name on the same connection: asking for keys costs no try, and a uid of
  // the full 20 characters is looked up and refused with a reply.
  auto r = c.Resume(std::string(20, '9'));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->error, ErrText(cust_error::TcpInvalidSession));
}

TEST_F(LoginTest, SilentClientIsClosedAtTheStepDeadline) {
  TcpServerOptions o = Options();
  // Replaces the five-second default so the silent client is closed quickly.
  o.login_step_timeout = std::chrono::milliseconds(300);
  StartServer(o);
  ClientT silent = Dial();
  EXPECT_TRUE(silent.WaitClosed());
  // Each step has its own window: steps in time keep the connection.
  ClientT busy = Dial();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(busy.Version().ok());
  EXPECT_TRUE(busy.Login("admin", testing::kAdminPassword).ok());
  // The silent client never logged in and so leaves no session behind, and the busy one is still
  // connected.
  EXPECT_EQ(server_->Sessions().DroppedCount(), 0u);
}

TEST_F(LoginTest, VersionProbeAnswersEveryTime) {
  StartServer();
  ClientT c = Dial();
  // An ordinary data reply: 00, the I32 length 1, then one payload byte, 1.
  const std::vector<uint8_t> want = {0, 0, 0, 0, 1, 1};
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(c.Send(254));
    auto got = c.ReadExact(6);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, want);
  }
  EXPECT_TRUE(c.Login("admin", testing::kAdminPassword).ok());
}

TEST_F(LoginTest, KeysAreRandomPerConnectionAndUnknownLoginsLookKnown) {
  StartServer();
  std::set<std::string> keys;
  for (const char* login : {"admin", "admin", "nobody"}) {
    ClientT c = Dial();
    auto k = c.GetKeys(login);
    ASSERT_TRUE(k.ok()) << login;
    EXPECT_EQ(k->salt.size(), 9u) << login;
    ASSERT_EQ(k->key.size(), 32u);
    EXPECT_EQ(k->key.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The key must not be something a client could work out from its own address.
    EXPECT_NE(k->key, util::CreateHash("127.0.0.1"));
    keys.insert(k->key);
    // An unknown name gets salt and key like any other and fails only at the proof, with the same
    // error as a wrong password.
    if (std::string(login) == "nobody") {
      auto r = c.ValidPass(tcp_client::Proof("x", k->salt, k->key));
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->error, ErrText(cust_error::IncorrectLoginOrPassword));
    }
  }
  // Two of the three connections asked for the same login, so the key belongs to the connection
  // and not to the name.
  EXPECT_EQ(keys.size(), 3u);
  // An unknown login's salt is as stable as a known one's.
  for (const char* login : {"admin", "nobody"}) {
    ClientT a = Dial();
    ClientT b = Dial();
    auto ka = a.GetKeys(login);
    auto kb = b.GetKeys(login);
    ASSERT_TRUE(ka.ok() && kb.ok()) << login;
    EXPECT_EQ(ka->salt, kb->salt) << login;
  }

  // A proof made for another connection's key does not open this one.
  ClientT first = Dial();
  auto k1 = first.GetKeys("admin");
  ClientT second = Dial();
  auto k2 = second.GetKeys("admin");
  ASSERT_TRUE(k1.ok() && k2.ok());
  // The salt is the same for both connections and the password is right, so only the other
  // connection's key can make this proof fail.
  auto replay = second.ValidPass(tcp_client::Proof(testing::kAdminPassword, k1->salt, k1->key));
  ASSERT_TRUE(replay.ok());
  EXPECT_EQ(replay->kind, ReplyT::kError);
}

TEST_F(LoginTest, AttemptsWaitBeforeTheirCheckAndASuccessClearsItsLogin) {
  constexpr auto kDelay = std::chrono::milliseconds(300);
  const auto now = std::chrono::steady_clock::now();
  LoginGuardT::OptionsT go;
  // One failure is free, so the two wrong proofs below bring the host to the point where
  // `first_delay` applies.
  go.free_failures = 1;
  go.first_delay = kDelay;
  // The guard's own clock stands still, so its failures do not age during the test. The connection
  // sleeps on the real clock, which is what the elapsed time below measures.
  go.now = [now] { return now; };
  LoginGuardT guard(go);
  auto o = Options();
  o.login_guard = &guard;
  StartServer(o);
  ClientT c = Dial();
  ASSERT_TRUE(c.GetKeys("admin").ok());
  for (int i = 0; i < 2; ++i) {
    auto r = c.ValidPass("0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(r.ok()) << i;
    EXPECT_EQ(r->error, ErrText(cust_error::IncorrectLoginOrPassword)) << i;
  }
  // The third attempt waits before it is checked, right password or not.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.Login("admin", testing::kAdminPassword).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, kDelay);
  // The login's count is gone; the host keeps its two failures.
  EXPECT_EQ(guard.Failures("127.0.0.1", "admin"), (LoginGuardT::FailuresT{2, 0}));
  // The wait comes from the host's failures, so another login from the same host waits too, while
  // the same login from another host does not.
  EXPECT_EQ(guard.Attempt("127.0.0.1:1", "other").Next().wait, kDelay);
  EXPECT_EQ(guard.Attempt("127.0.0.2:1", "admin").Next().wait, std::chrono::milliseconds(0));
}

// Connections of one host log in side by side, as a station opening many at
// start does: right proofs wait for no failure that did not happen, and each
// wrong one is checked and counted once.
TEST_F(LoginTest, ParallelLoginsFromOneHostWaitOnlyForRealFailures) {
  struct Case {
    const char* name;
    int right;
    int wrong;
  };
  std::vector<std::unique_ptr<LoginGuardT>> guards;  // outlive the server on any way out
  for (const Case& k : {Case{"sixteen right", 16, 0}, Case{"right and wrong mixed", 10, 6}}) {
    SCOPED_TRACE(k.name);
    LoginGuardT::OptionsT go;
    // The documented schedule would refuse the mixed case's later ones
    // unchecked; short waits keep every attempt checked.
    if (k.wrong > 0) go.first_delay = go.max_delay = std::chrono::milliseconds(5);
    LoginGuardT& guard = *guards.emplace_back(std::make_unique<LoginGuardT>(go));
    auto o = Options();
    o.login_guard = &guard;
    StartServer(o);
    std::vector<ClientT> clients;
    std::vector<std::string> salts, keys;
    for (int i = 0; i < k.right + k.wrong; ++i) {
      // All clients dial from one address, so they share a line with the holder below, whose port
      // differs but whose host is the same.
      clients.push_back(Dial("127.0.0.3"));
      auto keys_of = clients.back().GetKeys("admin");
      ASSERT_TRUE(keys_of.ok());
      salts.push_back(keys_of->salt);
      // Salts and keys are collected before any thread starts, so each thread has only its proof
      // to send and these vectors no longer change while threads read them.
      keys.push_back(keys_of->key);
    }
    // The test holds the host's turn until every proof waits in line, so
    // all of them are in flight at once.
    LoginGuardT::AttemptT holder = guard.Attempt("127.0.0.3:1", "admin");
    ASSERT_EQ(holder.Next().kind, LoginGuardT::StepT::kCheck);
    std::atomic<int> in{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < k.right + k.wrong; ++i) {
      // `i` is captured by value because the loop goes on changing it; the two counters are shared
      // and therefore atomic.
      threads.emplace_back([&, i] {
        // The wrong ones spread evenly among the right ones.
        const int n = k.right + k.wrong;
        // An attempt is wrong where the running share i * wrong / n steps up. With 6 wrong of 16,
        // i = 0 gives 0 and 0 (right), i = 2 gives 12/16 = 0 and 18/16 = 1 (wrong); the wrong ones
        // are 2, 5, 7, 10, 13 and 15. With none wrong, both sides stay 0.
        const bool right = i * k.wrong / n == (i + 1) * k.wrong / n;
        const std::string proof =
            right ? tcp_client::Proof(testing::kAdminPassword, salts[i], keys[i])
                  : std::string(32, '0');
        auto r = clients[i].ValidPass(proof);
        if (r.ok() && r->kind == ReplyT::kData) ++in;
        if (r.ok() && r->kind == ReplyT::kError) ++refused;
      });
    }
    // The extra one is the holder itself, which stays in line while it has the turn: 17 in both
    // cases.
    const size_t all = 1 + k.right + k.wrong;
    // Gives up after roughly five seconds, so a proof that never joins the line fails the check
    // below instead of hanging the test.
    for (int i = 0; i < 5000 && guard.InLine("127.0.0.3") < all; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(guard.InLine("127.0.0.3"), all);
    // Ends the holder's turn without counting a failure, so the line moves and the host's count
    // below comes from the wrong proofs alone.
    holder.Succeeded();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(in.load(), k.right);
    EXPECT_EQ(refused.load(), k.wrong);
    EXPECT_EQ(guard.Failures("127.0.0.3", "admin").host, k.wrong) << "each wrong one checked once";
    clients.clear();
    server_->Dispose();
    // The next round starts a server with another guard, so nothing of this one may remain.
    server_.reset();
  }
}

TEST_F(LoginTest, StepOneWithoutStepZeroFails) {
  StartServer();
  ClientT c = Dial();
  // No login name was given on this connection, yet the answer is the usual refusal, not a
  // separate error that would reveal the skipped step.
  auto r = c.ValidPass(tcp_client::Proof(testing::kAdminPassword, "", ""));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->error, ErrText(cust_error::IncorrectLoginOrPassword));
}

TEST_F(LoginTest, LoginGivesADistinctSessionUid) {
  StartServer();
  std::set<std::string> uids;
  for (int i = 0; i < 5; ++i) {
    std::string uid;
    ClientT c = LoggedIn("admin", testing::kAdminPassword, &uid);
    ASSERT_EQ(uid[0], 'q');
    // Well inside the 20 bytes the resume step accepts.
    EXPECT_LE(uid.size(), 9u);
    EXPECT_EQ(uid.find_first_not_of("0123456789", 1), std::string::npos) << uid;
    uids.insert(uid);
  }
  // Each client goes away before the next logs in, so the uids must differ even when the earlier
  // connections are gone.
  EXPECT_EQ(uids.size(), 5u);
}

TEST_F(LoginTest, SecretsNeverReachTheLog) {
  // The log is made as talkative as the test can set it, since a secret might appear only in debug
  // lines.
  logger::SetDebugMode(true);
  logger::SetDebugLevel(5);
  server_test::LogCapture log;
  StartServer();
  std::string uid;
  ClientT c = Dial();
  auto k = c.GetKeys("admin");
  ASSERT_TRUE(k.ok());
  const std::string proof = tcp_client::Proof(testing::kAdminPassword, k->salt, k->key);
  auto r = c.ValidPass(proof);
  ASSERT_TRUE(r.ok());
  uid = ClientT::PayloadText(*r).value();
  ASSERT_FALSE(c.Send(0));
  // The server drops the session on its own time after command 0; a resume sent earlier could
  // still find it live and be refused as busy.
  WaitDropped(uid);
  ClientT again = Dial();
  ASSERT_EQ(again.Resume(uid)->kind, ReplyT::kDone);
  server_->Dispose();
  // The debug settings are global to the logger, so they are put back for the tests that follow.
  logger::SetDebugMode(false);
  logger::SetDebugLevel(0);

  const std::string text = log.Text();
  EXPECT_NE(text.find("admin"), std::string::npos);  // something was logged
  // Covers what travels in the login (proof, key), what would open the session (uid), and the
  // password both plain and as its salted digest.
  for (const std::string& secret : {proof, k->key, uid, std::string(testing::kAdminPassword),
                                    PasswordDigest(testing::kAdminPassword, k->salt)}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

// Starts each test with the base b1 in place and a server already running, so these tests change
// time and users on a live server.
class SessionTest : public testing::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    AddBase("b1");
    StartServer();
  }

  // A session with ids 1 and 2 bound to b1, dropped by command 0.
  std::string DroppedSession() {
    std::string uid;
    ClientT c = LoggedIn("admin", testing::kAdminPassword, &uid);
    for (int64_t id : {1, 2}) {
      // Binds each id to the same base, which gives the session two bindings but the base only one
      // use.
      auto r = c.Call(2, OpenPayload(id, "b1"), Expect::kDone);
      EXPECT_TRUE(r.ok() && r->kind == ReplyT::kDone) << (r.ok() ? r->error : r.error().Text());
    }
    EXPECT_FALSE(c.Send(0));
    // Callers change the clock or the user next, so the drop must have been recorded before this
    // returns.
    WaitDropped(uid);
    return uid;
  }
};

TEST_F(SessionTest, LiveUidIsBusy) {
  std::string uid;
  ClientT owner = LoggedIn("admin", testing::kAdminPassword, &uid);
  ClientT other = Dial();
  auto r = other.Resume(uid);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->error, ErrText(cust_error::TcpInvalidSessionBusy));
  // A busy session ends the asking connection at once, while an unknown uid only costs it a try.
  EXPECT_TRUE(other.WaitClosed());
  // The owner's connection goes on (logged in, 254 is no command).
  ASSERT_FALSE(owner.Send(254));
  auto still = owner.ReadReply(Expect::kDone);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still->error, "unknown packet");
}

TEST_F(SessionTest, DroppedSessionResumesWithItsBindings) {
  const std::string uid = DroppedSession();
  // Two ids are bound, but the base is counted once for the session, and the drop has not released
  // it.
  EXPECT_EQ(server_->Dbs().Count("b1"), 1);
  // Three seconds is well within the ten a dropped session is kept.
  now_s_ += 3;
  ClientT c = Dial();
  auto r = c.Resume(uid);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->kind, ReplyT::kDone) << r->error;
  // Both ids are bound again: reopening one is refused, closing one keeps the base.
  auto again = c.Call(2, OpenPayload(1, "b1"), Expect::kDone);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->error, ErrText(cust_error::BaseIdBusy));
  ASSERT_EQ(c.Call(7, IdPayload(1), Expect::kDone)->kind, ReplyT::kDone);
  EXPECT_EQ(CatalogueConnections("b1"), 1);
  ASSERT_EQ(c.Call(7, IdPayload(2), Expect::kDone)->kind, ReplyT::kDone);
  // Only closing the last id releases the base, which shows that the resumed session held both
  // bindings and no more.
  EXPECT_EQ(CatalogueConnections("b1"), 0);
}

TEST_F(SessionTest, ResumptionRefusals) {
  const std::string uid = DroppedSession();
  // Another address: refused and closed, the session stays for its owner.
  ClientT elsewhere = Dial("127.0.0.2");
  auto r = elsewhere.Resume(uid);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->error, ErrText(cust_error::TcpInvalidSession));
  EXPECT_TRUE(elsewhere.WaitClosed());
  // The refusal must not use up the session: the resume from the right address at the end of this
  // test still needs it.
  EXPECT_TRUE(server_->Sessions().IsDropped(uid));

  // Unknown uid: refused, the connection stays for another attempt.
  ClientT c = Dial();
  auto unknown = c.Resume("q1");
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->error, ErrText(cust_error::TcpInvalidSession));
  // Succeeds on the very connection that was just refused for the unknown uid.
  EXPECT_EQ(c.Resume(uid)->kind, ReplyT::kDone);
}

TEST_F(SessionTest, ResumptionLooksTheUserUpAgain) {
  struct Case {
    const char* name;
    // Runs between the drop and the resume, when the session still holds its old copy of the user.
    std::function<void()> change;
    bool resumes;
  };
  const Case cases[] = {
      {"unchanged", [] {}, true},
      {"removed", [this] { ASSERT_FALSE(users_->Remove(*users_->Get("admin").value())); }, false},
      {"disabled",
       [this] {
         UserT u = *users_->Get("admin").value();
         u.Disabled = true;
         ASSERT_FALSE(users_->Set(u));
       },
       false},
      {"rights taken",
       [this] {
         // Works on a copy and stores it with Set, so the registry gets a new record. Losing a
         // right does not block the resume, which looks only at whether the user exists, is
         // enabled and may come from this address.
         UserT u = *users_->Get("admin").value();
         u.Permission.CreateBase = false;
         ASSERT_FALSE(users_->Set(u));
       },
       true},
  };
  for (const Case& k : cases) {
    const std::string uid = DroppedSession();
    k.change();
    ClientT c = Dial();
    auto r = c.Resume(uid);
    ASSERT_TRUE(r.ok()) << k.name;
    if (!k.resumes) {
      EXPECT_EQ(r->error, ErrText(cust_error::TcpInvalidSession)) << k.name;
      EXPECT_TRUE(c.WaitClosed()) << k.name;
      // A session refused for its user is forgotten, unlike one asked for from a wrong address, so
      // a later attempt cannot find it.
      EXPECT_FALSE(server_->Sessions().IsDropped(uid)) << k.name;
      // Its bases went with it.
      EXPECT_EQ(CatalogueConnections("b1"), 0) << k.name;
    } else {
      ASSERT_EQ(r->kind, ReplyT::kDone) << k.name << r->error;
      // The fresh record's rights apply: without CreateBase, 1 is refused.
      tcp_client::PayloadT p;
      p.S("x");
      auto create = c.Call(1, p.bytes, Expect::kDone);
      ASSERT_TRUE(create.ok());
      const bool may_create = users_->Get("admin").value()->Permission.CreateBase;
      // Compares only the access error, so the check holds whether or not creating the base
      // succeeds for a user who has the right.
      EXPECT_EQ(create->error == ErrText(cust_error::IncorrectAccesDenied), !may_create) << k.name;
      // Both ids are closed before the session is dropped again; otherwise it would keep b1 in use
      // and the zero count expected in a later refused case would fail.
      for (int64_t id : {1, 2}) (void)c.Call(7, IdPayload(id), Expect::kDone);
      ASSERT_FALSE(c.Send(0));
    }
    // Back to a clean admin for the next case.
    if (!users_->Get("admin").ok()) AddUser("admin", testing::kAdminPassword, AllRights());
    UserT u = *users_->Get("admin").value();
    u.Disabled = false;
    u.Permission = AllRights();
    ASSERT_FALSE(users_->Set(u));
  }
}

TEST_F(SessionTest, ExpiryOnWholeSecondsReleasesTheBaseOnce) {
  now_s_ = 2'000'000'000;
  const std::string uid = DroppedSession();  // dropped at 2'000'000'000 s
  EXPECT_EQ(CatalogueConnections("b1"), 1);
  struct Step {
    int64_t at;
    bool kept;
  };
  // At an age of 10 seconds the session is still kept, at 11 it goes: the limit itself is inside
  // the allowed time.
  for (Step st : {Step{2'000'000'010, true}, Step{2'000'000'011, false}}) {
    now_s_ = st.at;
    server_->SweepSessions();
    EXPECT_EQ(server_->Sessions().IsDropped(uid), st.kept) << st.at;
  }
  EXPECT_EQ(CatalogueConnections("b1"), 0);
  // Both the server's own count and the catalogue's must reach zero; going lower would mean a
  // second release.
  EXPECT_EQ(server_->Dbs().Count("b1"), 0);
  ClientT c = Dial();
  // After the sweep the uid is simply unknown.
  EXPECT_EQ(c.Resume(uid)->error, ErrText(cust_error::TcpInvalidSession));
}

TEST_F(SessionTest, ResumedSessionDropsAgainWithANewTime) {
  now_s_ = 1'000;
  const std::string uid = DroppedSession();
  // Eight seconds after the drop, so the session can still be taken back.
  now_s_ = 1'008;
  {
    ClientT c = Dial();
    ASSERT_EQ(c.Resume(uid)->kind, ReplyT::kDone);
    now_s_ = 1'020;
    // Twenty seconds have passed since the first drop, so a sweep that still went by the old time
    // would remove the session here.
    server_->SweepSessions();  // live: untouched
    EXPECT_TRUE(server_->Sessions().IsLive(uid));
  }
  // Leaving the block closed the client without command 0, and that drops the session as well, now
  // stamped 1'020.
  WaitDropped(uid);
  now_s_ = 1'030;
  server_->SweepSessions();
  // The age counts from the second drop: 1'030 - 1'020 = 10, still kept, and one second later it
  // is gone.
  EXPECT_TRUE(server_->Sessions().IsDropped(uid));
  now_s_ = 1'031;
  server_->SweepSessions();
  EXPECT_FALSE(server_->Sessions().IsDropped(uid));
}

}  // namespace
}  // namespace server::tcp
