// User commands on a registry of their own: the wire record, the login and
// token rules, the protected user, no escalation of rights, the end of a
// changed user's sessions, and replies and events without secrets.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/cust_error/errors.h"
#include "server/registry/user_admin.h"
#include "server/registry/users_fixture_for_test.h"
#include "server/tcp/commands/commands_fixture_for_test.h"

namespace server::tcp::testing {
namespace {

// The create and change fields after the logins: password, name, disabled,
// six rights, address and, when given, the token.
Req Fields(Req r, const std::string& password, const std::string& rights = "000000",
           const char* token = nullptr, bool disabled = false) {
  // The field order is the one ReadFields takes them in. `rights` runs create user, delete user,
  // create base, delete base, create series, delete series, so "101010" grants the three create
  // rights.
  r.S(password).S("name of it").B(disabled);
  // It must hold six characters: one more or fewer would shift the address and the token behind
  // it.
  for (char c : rights) r.B(c == '1');
  r.S("*");
  // Null leaves the token off the wire, while "" writes an empty text. A create accepts the first
  // as no token and refuses the second.
  if (token != nullptr) r.S(token);
  return r;
}

// Runs the handlers against a registry of the test's own, built in the temporary directory and put
// in place of the global one through SetUsersForTest.
class UserCommands : public CommandsFixture {
 protected:
  void SetUp() override {
    t_ = std::make_unique<server_test::TestUsers>(Tmp() + "/ucfg");
    users_ = &t_->Users();
    SetUsersForTest(users_);
    // The caller must not pass for the user with id 0, which only that user itself may change.
    conn_->MutableUser().ID = 1;
  }
  // The handlers hold a bare pointer to the registry that dies with the fixture, so it is taken
  // back before then; null makes them use Users() again.
  void TearDown() override { SetUsersForTest(nullptr); }
  Reply Create(const std::string& login, const std::string& rights = "000000",
               const char* token = nullptr) {
    // Goes through the handler, so the login is lower-cased and an AddUser event is published,
    // unlike a direct users_->Add.
    return Run(HandleUserCreate, Fields(Req().S(login), "pw", rights, token));
  }
  UserPtr Get(const std::string& login) {
    auto u = users_->Get(login);
    // Null stands for an absent user, which lets a test check a removal or a rename. Pass the
    // login in lower case, as it is stored.
    return u.ok() ? *u : nullptr;
  }
  // A registered user with id 0, as the first user is.
  void MakeAdmin() { t_->MakeAdmin(); }
  static void ExpectNoSecrets(const cross_def::Map& user) {
    for (const char* key : {"token", "password", "salt"}) EXPECT_EQ(TextOf(user, key), "") << key;
  }

  std::unique_ptr<server_test::TestUsers> t_;
  // Borrowed from t_, which owns it.
  LoginsT* users_ = nullptr;
};

TEST_F(UserCommands, RecordsOnTheWire) {
  (void)HandleUserGetList(*conn_);
  // With no users the list is its count alone.
  EXPECT_EQ(ParseOne(conn_->TakeOut()).payload, Req().I(0).bytes);
  EXPECT_EQ(users_->LastID(), 0u);
  ASSERT_EQ(Create("Alice", "101010", "tok1").Kind(), "done");
  UserPtr a = Get("alice");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->ID, 1u) << "LastID 0 counts as 1";
  EXPECT_EQ(a->Token, "tok1");
  EXPECT_EQ(a->Password, PasswordDigest("pw", a->Salt));
  // UrlSet is not among the six rights on the wire, so a create leaves it off.
  EXPECT_FALSE(a->Permission.UrlSet);

  // Three texts with 4-byte lengths (12 + 5 + 10 + 1) and seven flags make 35 bytes, the figure
  // UserRecordSize gives. The first flag is `disabled`, the other six are "101010".
  const std::vector<uint8_t> record =
      Req().S("alice").S("name of it").B(0).B(1).B(0).B(1).B(0).B(1).B(0).S("*").bytes;
  std::vector<uint8_t> info = record;
  info.insert(info.end(), {0, 0, 0, 0});  // the token, always empty
  EXPECT_EQ(Run(HandleUserGetInfo, Req().S("ALICE")).payload, info);
  (void)HandleUserGetList(*conn_);
  std::vector<uint8_t> list = Req().I(1).bytes;
  list.insert(list.end(), record.begin(), record.end());
  EXPECT_EQ(ParseOne(conn_->TakeOut()).payload, list);

  std::vector<Published> ev = Events();
  // One event for the create; the two lists and the info publish nothing.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, event::AddUser);
  const cross_def::Map& inst = MapOf(ev[0].packet.Param, "UserInst");
  EXPECT_EQ(TextOf(inst, "login"), "alice");
  ExpectNoSecrets(inst);
}

TEST_F(UserCommands, CreateRefusals) {
  // bob holds both the login and the token that later cases collide with.
  ASSERT_EQ(Create("bob", "000000", "tokb").Kind(), "done");
  // The cases follow the order of the checks. The empty token is refused by the handler, "abc" by
  // the registry as too short; "tokb", at four characters, passes the length check and fails as a
  // duplicate.
  const ReplyCase cases[] = {
      {"no login", Req(), "error: incorrect login"},
      {"empty login", Req().S(""), "error: incorrect login"},
      {"login in capitals", Fields(Req().S("BOB"), "pw"), "error: bad login"},
      {"no password", Req().S("carl"), "error: incorrect password"},
      {"empty token", Fields(Req().S("carl"), "pw", "000000", ""), "error: #13014"},
      {"short token", Fields(Req().S("carl"), "pw", "000000", "abc"), "error: #13014"},
      {"token of another", Fields(Req().S("carl"), "pw", "000000", "tokb"), "error: #13016"},
  };
  ExpectReplies(HandleUserCreate, cases);
  // Only bob is there: a refused create leaves no user behind.
  EXPECT_EQ(users_->Size(), 1u);
  EXPECT_EQ(Create("dora", "000000").Kind(), "done") << "no token field: no token";
  // An empty password that is present is accepted, unlike one missing from the payload.
  EXPECT_EQ(Run(HandleUserCreate, Fields(Req().S("eve"), "")).Kind(), "done") << "empty password";
}

TEST_F(UserCommands, Changes) {
  ASSERT_EQ(Create("bob", "000000", "tokb").Kind(), "done");
  ASSERT_EQ(Create("carl").Kind(), "done");
  // Id and salt are kept aside to show that they outlive both a new password and a new login.
  const uint64_t id = Get("bob")->ID;
  const std::string salt = Get("bob")->Salt;
  // The user's own login is accepted; another's is not.
  EXPECT_EQ(Run(HandleUserUpdate, Fields(Req().S("BOB").S("bob"), "new")).Kind(), "done");
  EXPECT_EQ(Get("bob")->Password, PasswordDigest("new", salt));
  EXPECT_EQ(Get("bob")->Token, "tokb") << "absent token kept";
  // "Carl" is lower-cased before the lookup and finds a user other than bob, hence the refusal.
  EXPECT_EQ(Run(HandleUserUpdate, Fields(Req().S("bob").S("Carl"), "x")).Kind(),
            "error: bad login");
  EXPECT_EQ(Run(HandleUserUpdate, Fields(Req().S("zed").S("z"), "x")).Kind(),
            "error: user not found");
  EXPECT_EQ(Run(HandleUserUpdate, Fields(Req().S("carl").S("carl"), "x", "000000", "tokb")).Kind(),
            "error: #13016 token already used");
  EXPECT_EQ(Run(HandleUserUpdate, Fields(Req().S("bob").S("bobby"), "x")).Kind(), "done");
  EXPECT_EQ(Get("bob"), nullptr);
  EXPECT_EQ(Get("bobby")->ID, id);
  EXPECT_EQ(Get("bobby")->Salt, salt);

  // Rights the protocol does not carry stay as they were.
  UserT b = *Get("bobby");
  // CreateTask is set directly in the registry because no request can carry it. The update edits
  // the stored permission through UserFields::Apply, which writes six rights and the address and
  // leaves the rest alone.
  b.Permission.CreateTask = true;
  // Set returns an error, so false means success.
  ASSERT_FALSE(users_->Set(b));
  EXPECT_EQ(Run(HandleUserUpdate, Fields(Req().S("bobby").S("bobby"), "x", "100000")).Kind(),
            "done");
  EXPECT_TRUE(Get("bobby")->Permission.CreateTask);
  EXPECT_TRUE(Get("bobby")->Permission.CreateUser);

  std::vector<Published> ev = Events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().kind, event::UpdateUser);
  ExpectNoSecrets(MapOf(ev.back().packet.Param, "UserInst"));
}

TEST_F(UserCommands, TheProtectedUser) {
  MakeAdmin();
  EXPECT_EQ(Run(HandleUserRemove, Req().S("admin")).Kind(), "error: cant remove this user");
  EXPECT_EQ(Run(HandleUserUpdate, Fields(Req().S("admin").S("admin"), "x", "111111")).Kind(),
            "error: #13013 this user cannot be changed")
      << "only the protected user itself";
  // From here the caller is the protected user itself, with its stored id and rights.
  conn_->MutableUser() = *Get("admin");
  // Itself: its password and name, with its login, rights and address as they are.
  Req own = Req().S("admin").S("admin").S("better").S("Admin").B(0);
  // All six rights are sent as held; leaving one off would count as a change of rights and be
  // refused.
  for (int i = 0; i < 6; ++i) own.B(1);
  own.S("*");
  EXPECT_EQ(Run(HandleUserUpdate, own).Kind(), "done");
  EXPECT_EQ(Get("admin")->Password, PasswordDigest("better", Get("admin")->Salt));
  EXPECT_EQ(Get("admin")->ID, 0u);
  // Each case breaks one rule: the login differs, the first right is dropped, or the disabled flag
  // is on.
  const ReplyCase cases[] = {
      {"a new login", Fields(Req().S("admin").S("root"), "x", "111111"), "error: #13013"},
      {"fewer rights", Fields(Req().S("admin").S("admin"), "x", "011111"), "error: #13013"},
      {"disabled", Fields(Req().S("admin").S("admin"), "x", "111111", nullptr, true),
       "error: #13013"},
  };
  ExpectReplies(HandleUserUpdate, cases);
  EXPECT_TRUE(Get("admin")->Permission.CreateUser);
}

TEST_F(UserCommands, NoEscalation) {
  // The caller may create users but holds no base rights.
  conn_->MutableUser().Permission = PermissionT{};
  // The handlers are run directly, without the right check in Dispatch, so each #13006 below comes
  // from the registry comparing the caller's rights with those granted or held.
  conn_->MutableUser().Permission.CreateUser = true;
  conn_->MutableUser().Permission.DeleteUser = true;
  UserT strong;
  strong.Login = "strong";
  strong.Salt = LoginsT::NewSalt();
  strong.Permission.DeleteBase = true;
  // Added straight to the registry, since this caller could not grant DeleteBase through a create.
  ASSERT_TRUE(users_->Add(strong).ok());
  // "110000" equals the caller's own rights, which is still allowed.
  ASSERT_EQ(Create("weak", "110000").Kind(), "done");
  // The fourth flag is DeleteBase, which the caller lacks.
  const ReplyCase create[] = {
      {"grant a right not held", Fields(Req().S("new"), "pw", "000100"), "error: #13006"},
  };
  ExpectReplies(HandleUserCreate, create);
  const ReplyCase change[] = {
      {"grant a right not held", Fields(Req().S("weak").S("weak"), "pw", "110001"),
       "error: #13006"},
      {"change a stronger user", Fields(Req().S("strong").S("strong"), "pw"), "error: #13006"},
  };
  ExpectReplies(HandleUserUpdate, change);
  EXPECT_EQ(Run(HandleUserRemove, Req().S("strong")).Kind(), "error: #13006 permission denied");
  EXPECT_NE(Get("strong"), nullptr);
  EXPECT_FALSE(Get("weak")->Permission.DeleteSeries);
  EXPECT_EQ(Run(HandleUserRemove, Req().S("weak")).Kind(), "done");
}

TEST_F(UserCommands, SessionsEndWithRemovalDisablingAndRights) {
  for (const char* login : {"a", "b", "c", "d"}) ASSERT_EQ(Create(login).Kind(), "done");
  EXPECT_EQ(Run(HandleUserUpdate, Fields(Req().S("a").S("a"), "pw2")).Kind(), "done");
  EXPECT_TRUE(t_->Ended().empty()) << "a new password keeps the sessions";
  EXPECT_EQ(Run(HandleUserUpdate, Fields(Req().S("a").S("a"), "pw", "100000")).Kind(), "done");
  EXPECT_EQ(Run(HandleUserUpdate, Fields(Req().S("b").S("b"), "pw", "000000", nullptr, true))
                .Kind(),
            "done");
  EXPECT_EQ(Run(HandleUserUpdate, Fields(Req().S("c").S("c2"), "pw")).Kind(), "done");
  EXPECT_EQ(Run(HandleUserRemove, Req().S("D")).Kind(), "done");
  // One entry per cause, in order: changed rights, disabling, a new login, removal. The renamed
  // user's sessions end under the old login "c", and "D" is ended as "d".
  EXPECT_EQ(t_->Ended(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(Run(HandleUserRemove, Req().S("Nobody")).Kind(), "error: Nobody");
  std::vector<Published> ev = Events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().kind, event::RemoveUser);
  EXPECT_EQ(TextOf(ev.back().packet.Param, "login"), "D") << "as sent";
}

TEST_F(UserCommands, AChangeFromAnOlderReadIsRefused) {
  ASSERT_EQ(Create("bob").Kind(), "done");
  // A snapshot: the Set below puts a newer record in the registry, while `read` still points at
  // the older one.
  UserPtr read = Get("bob");
  UserT other = *read;
  other.Permission.CreateTask = true;
  ASSERT_FALSE(users_->Set(other));
  UserT mine = *read;
  mine.Name = "lost update";
  // Replace is given the record the change was based on and refuses once the registry holds
  // another, so the CreateTask set in between survives. Remove follows the same rule.
  EXPECT_EQ(users_->Replace("bob", mine, read).Text(), kUserChanged);
  EXPECT_TRUE(Get("bob")->Permission.CreateTask);
  EXPECT_EQ(users_->Remove(*read, read).Text(), kUserChanged);
  EXPECT_NE(Get("bob"), nullptr);
}

}  // namespace
}  // namespace server::tcp::testing
