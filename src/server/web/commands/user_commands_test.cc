// The user commands on a registry of their own: the login, password, token
// and rights checks of the JSON form, the protected user, no escalation of
// rights, renames through one registry step, and users shown without
// secrets.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/cust_error/errors.h"
#include "server/registry/users_fixture_for_test.h"
#include "server/web/commands/commands.h"
#include "server/web/commands/commands_fixture_for_test.h"

namespace server::web::testing {
namespace {

// Turns an error's entry into the number a reply packet carries.
int64_t CodeOf(const cust_error::ErrorEntry& e) { return e.code; }

// Gives every test a registry of its own, so ids and user counts can be checked exactly.
class UserCommands : public CommandsFixture {
 protected:
  void SetUp() override {
    t_ = std::make_unique<server_test::TestUsers>(Tmp() + "/ucfg");
    users_ = &t_->Users();
    // From here on the handlers' Registry() returns this registry instead of the process's. It
    // must be set before the first command runs.
    SetUsersForTest(users_);
    // Each change looks up the session's login in the registry; without this user it would be
    // refused before reaching the rule under test.
    t_->MakeAdmin();  // the session's user
  }
  // Takes the pointer back before the fixture, and the registry with it, is destroyed.
  void TearDown() override { SetUsersForTest(nullptr); }
  // Null for an unknown login, so a test can check that a user is gone. Reading a field through
  // the result needs a user that exists.
  UserPtr Get(const std::string& login) {
    auto u = users_->Get(login);
    return u.ok() ? *u : nullptr;
  }
  // Keys in extra replace the defaults, so a test can give another password. The result is not
  // checked here.
  OutPacketT Add(const std::string& login, Json extra = Json::object()) {
    Json p = {{"login", login}, {"password", "pw"}};
    p.update(extra);
    return Run(AddUser, p);
  }
  int64_t Update(const std::string& login, Json inst) {
    return Code(UpdateUser, {{"login", login}, {"UserInst", std::move(inst)}});
  }
  // The password and token keys are present but empty, while the salt must not appear even as a
  // key.
  static void ExpectNoSecrets(const OJson& u) {
    EXPECT_EQ(u["password"], "");
    EXPECT_EQ(u["token"], "");
    EXPECT_FALSE(u.contains("salt"));
  }

  // The logins whose sessions were ended, in order, as the test registry recorded them.
  const std::vector<std::string>& Ended() const { return t_->Ended(); }

  std::unique_ptr<server_test::TestUsers> t_;
  // Points into t_, which owns the registry.
  LoginsT* users_ = nullptr;
};

TEST_F(UserCommands, AddChecks) {
  // The mixed-case login shows the lower-casing in the reply below, and the later cases need both
  // this login and this token to be taken.
  OutPacketT alice = Add("Alice", {{"token", "tok1"}, {"name", "A"}});
  ASSERT_EQ(alice.Code, 0) << alice.Description;
  EXPECT_EQ(alice.Param["UserInst"]["login"], "alice");
  EXPECT_EQ(alice.Param["UserInst"]["id"], 1) << "LastID 0 counts as 1";
  ExpectNoSecrets(alice.Param["UserInst"]);
  EXPECT_EQ(Get("alice")->Token, "tok1");
  // The digest depends on the user's salt, so it is worked out again from the stored salt instead
  // of being compared with a constant.
  EXPECT_EQ(Get("alice")->Password, PasswordDigest("pw", Get("alice")->Salt));

  struct Case {
    const char* what;
    Json p;
    int64_t code;
  };
  // The refusals follow the order of AddUser's checks: type and length of the login, then whether
  // it is taken, then the password, then the token's type. The token's length and its use by
  // another user are refused later, by the registry. 1234 would be long enough as text, so that
  // case fails on its type alone.
  const Case cases[] = {
      {"p no object", Json::array(), CodeOf(cust_error::BadPacket)},
      {"login no text", {{"login", 5}, {"password", "pw"}}, CodeOf(cust_error::IncorrectParamLogin)},
      {"empty login", {{"login", ""}, {"password", "pw"}}, CodeOf(cust_error::IncorrectLoginLength)},
      {"ALICE is alice", {{"login", "ALICE"}, {"password", "pw"}}, CodeOf(cust_error::IncorrectLogin)},
      {"no password", {{"login", "bob"}}, CodeOf(cust_error::IncorrectPassword)},
      {"token of 3", {{"login", "bob"}, {"password", "longpassword"}, {"token", "abc"}},
       CodeOf(cust_error::IncorrectTokenLength)},
      {"token of alice", {{"login", "bob"}, {"password", "pw"}, {"token", "tok1"}},
       CodeOf(cust_error::IncorrectTokenAlreadyUsed)},
      {"token a number", {{"login", "bob"}, {"password", "pw"}, {"token", 1234}},
       CodeOf(cust_error::IncorrectUserToken)},
      {"right as text", {{"login", "bob"}, {"password", "pw"}, {"permission", {{"create_user", "true"}}}},
       CodeOf(cust_error::IncorrectAccesDenied)},
      {"ip as number", {{"login", "bob"}, {"password", "pw"}, {"permission", {{"ip", 1}}}},
       CodeOf(cust_error::IncorrectAccesDenied)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool failed = false;
    EXPECT_EQ(Run(AddUser, c.p, &failed).Code, c.code);
    // Besides the code in the packet, the command itself must report a failure.
    EXPECT_TRUE(failed);
  }
  // The two are the session's user and alice.
  EXPECT_EQ(users_->Size(), 2u) << "no refusal registered anyone";

  // A short password is fine; the address follows the permission object.
  OutPacketT bob = Add("bob", {{"password", "pw"}, {"permission", Json::object()}});
  ASSERT_EQ(bob.Code, 0) << bob.Description;
  EXPECT_EQ(bob.Param["UserInst"]["permission"]["ip"], "*");
  // Follows alice's 1 directly, so the refused requests used up no id.
  EXPECT_EQ(bob.Param["UserInst"]["id"], 2);
  // A "permission" that is no object is treated as absent: no error, no rights and an empty
  // address instead of "*".
  OutPacketT carl = Add("carl", {{"permission", "all"}});
  EXPECT_EQ(carl.Param["UserInst"]["permission"]["ip"], "");
  EXPECT_EQ(carl.Param["UserInst"]["permission"]["create_user"], false);
}

TEST_F(UserCommands, ReadsShowNoSecrets) {
  ASSERT_EQ(Add("alice", {{"token", "tok1"}, {"permission", {{"create_base", true}}}}).Code, 0);
  // The lookup lower-cases the login, so ALICE finds alice.
  OutPacketT one = Run(GetUser, {{"login", "ALICE"}});
  ASSERT_EQ(one.Code, 0);
  ExpectNoSecrets(one.Param["UserInst"]);
  EXPECT_EQ(one.Param["UserInst"]["permission"]["create_base"], true);
  EXPECT_EQ(Code(GetUser, {{"login", "zed"}}), CodeOf(cust_error::IncorrectUserNotFound));
  // A missing login is a fault of the request and has its own code, apart from a login nobody has.
  EXPECT_EQ(Code(GetUser, Json::object()), CodeOf(cust_error::IncorrectParamLogin));
  // The list command does not read its parameters, so null will do.
  OutPacketT all = Run(GetUserList, nullptr);
  ASSERT_EQ(all.Param["UserList"].size(), 2u);
  for (const auto& [login, u] : all.Param["UserList"].items()) {
    SCOPED_TRACE(login);
    // The list is keyed by login, and each key must match the record under it.
    EXPECT_EQ(u["login"], login);
    ExpectNoSecrets(u);
  }
}

TEST_F(UserCommands, Changes) {
  ASSERT_EQ(Add("bob", {{"token", "tokb"}}).Code, 0);
  ASSERT_EQ(Add("carl").Code, 0);
  const uint64_t id = Get("bob")->ID;
  const std::string salt = Get("bob")->Salt;
  // A copy is edited and stored through the registry directly, because the JSON form has no key
  // for this right.
  UserT b = *Get("bob");
  b.Permission.CreateTask = true;  // a right the web form does not show
  ASSERT_FALSE(users_->Set(b));

  // Bob lower-cases to bob, the login the user already holds, so it is not reported as taken.
  EXPECT_EQ(Update("BOB", {{"login", "Bob"}, {"password", "new"}}), 0) << "its own login";
  EXPECT_EQ(Get("bob")->ID, id);
  EXPECT_EQ(Get("bob")->Salt, salt);
  // The new password is digested with the salt the user had before, which the change keeps.
  EXPECT_EQ(Get("bob")->Password, PasswordDigest("new", salt));
  // The change edits the registered record instead of rebuilding it from JSON, so a right the form
  // does not know survives.
  EXPECT_TRUE(Get("bob")->Permission.CreateTask);

  struct Case {
    const char* what;
    Json p;
    int64_t code;
  };
  // CARL must clash with carl, so the wanted login is compared in lower case. bob's token was set
  // at the start of the test and is still his, which the token case relies on.
  const Case cases[] = {
      {"unknown user", {{"login", "zed"}, {"UserInst", Json::object()}},
       CodeOf(cust_error::IncorrectUserNotFound)},
      {"inst no object", {{"login", "bob"}, {"UserInst", 1}}, CodeOf(cust_error::IncorrectUserInst)},
      {"to carl's login", {{"login", "bob"}, {"UserInst", {{"login", "CARL"}}}},
       CodeOf(cust_error::IncorrectLogin)},
      {"to an empty login", {{"login", "bob"}, {"UserInst", {{"login", ""}}}},
       CodeOf(cust_error::IncorrectLoginLength)},
      {"short token", {{"login", "carl"}, {"UserInst", {{"token", "ab"}}}},
       CodeOf(cust_error::IncorrectTokenLength)},
      {"bob's token", {{"login", "carl"}, {"UserInst", {{"token", "tokb"}}}},
       CodeOf(cust_error::IncorrectTokenAlreadyUsed)},
      {"right as number", {{"login", "carl"}, {"UserInst", {{"permission", {{"delete_user", 1}}}}}},
       CodeOf(cust_error::IncorrectAccesDenied)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Code(UpdateUser, c.p), c.code);
  }
  EXPECT_NE(Get("bob"), nullptr);
  // Carl was added without a token, and neither refused token may have stuck.
  EXPECT_EQ(Get("carl")->Token, "");
  // The accepted password change at the top of this test is not listed either.
  EXPECT_TRUE(Ended().empty()) << "no refused change ended a session";

  // A rename is one step: the old login is gone, the id and salt stay; its
  // sessions end.
  EXPECT_EQ(Update("bob", {{"login", "Bobby"}, {"disabled", true}}), 0);
  // The old login must no longer find anyone, or the rename would have left two users.
  EXPECT_EQ(Get("bob"), nullptr);
  EXPECT_EQ(Get("bobby")->ID, id);
  EXPECT_EQ(Get("bobby")->Salt, salt);
  // Sessions are ended under the login they were opened with, so the old name is listed, and just
  // once.
  EXPECT_EQ(Ended(), std::vector<std::string>{"bob"});
  // Only "ip" is sent, so the rights that are absent from the object stay as they were.
  EXPECT_EQ(Update("carl", {{"token", "tokc"}, {"permission", {{"ip", "10.0.0.1"}}}}), 0);
  EXPECT_EQ(Get("carl")->Token, "tokc");
  EXPECT_EQ(Get("carl")->Permission.Ip, "10.0.0.1");
}

// The protected user and the escalation rule hold here as in the binary
// protocol.
TEST_F(UserCommands, ProtectedUserAndEscalation) {
  // A user administrator without the base rights.
  PermissionT users_only;
  // These two rights allow managing users, but op lacks create_base, which the refusals below turn
  // on.
  users_only.CreateUser = users_only.DeleteUser = true;
  UserT op;
  op.ID = 5;
  op.Login = "op";
  // Set stores the record as given, so the salt is made here by hand.
  op.Salt = LoginsT::NewSalt();
  op.Permission = users_only;
  ASSERT_FALSE(users_->Set(op));
  // Added while the session is still the administrator's, since op could not grant this right.
  ASSERT_EQ(Add("strong", {{"permission", {{"create_base", true}}}}).Code, 0);

  EXPECT_EQ(Update("admin", {{"name", "root"}, {"password", "p2"}}), 0) << "itself";
  // Even acting on itself, the protected user may change its name and password but not its rights.
  EXPECT_EQ(Update("admin", {{"permission", {{"create_base", false}}}}),
            CodeOf(cust_error::UserCanNotByChanged));
  EXPECT_EQ(Code(RemoveUser, {{"login", "admin"}}), CodeOf(cust_error::ErrorCantRemoveUser));

  // Later requests are made on behalf of op, because the handlers look the caller up by the
  // session's login each time.
  session_->SetLogin("op");
  EXPECT_EQ(Update("admin", {{"name", "x"}}), CodeOf(cust_error::UserCanNotByChanged));
  // op cannot hand out a right it does not hold.
  EXPECT_EQ(Code(AddUser, {{"login", "n1"}, {"password", "pw"}, {"permission", {{"create_base", true}}}}),
            CodeOf(cust_error::IncorrectAccesDenied));
  // The rule covers any change to a user with a right the caller lacks, even one of the name only.
  EXPECT_EQ(Update("strong", {{"name", "weak"}}), CodeOf(cust_error::IncorrectAccesDenied));
  EXPECT_EQ(Code(RemoveUser, {{"login", "strong"}}), CodeOf(cust_error::IncorrectAccesDenied));
  // The name from the administrator's own change stands; op's "x" was not stored.
  EXPECT_EQ(Get("admin")->Name, "root");
  EXPECT_EQ(Get("strong")->Name, "");

  // Removal reports an unknown login as a bad parameter, unlike GetUser and UpdateUser, which
  // answer IncorrectUserNotFound.
  EXPECT_EQ(Code(RemoveUser, {{"login", "nobody"}}), CodeOf(cust_error::IncorrectParamLogin));
  // A user without extra rights is within op's reach, so op may add and remove it.
  ASSERT_EQ(Add("weak").Code, 0);
  OutPacketT removed = Run(RemoveUser, {{"login", "WEAK"}});
  ASSERT_EQ(removed.Code, 0) << removed.Description;
  // The reply carries the login as registered, not as typed in the request.
  EXPECT_EQ(removed.Param["login"], "weak");
  EXPECT_EQ(Get("weak"), nullptr);
  // Only the completed removal ended sessions; the refused attempts and the administrator's new
  // password ended none.
  EXPECT_EQ(Ended(), std::vector<std::string>{"weak"});
}

}  // namespace
}  // namespace server::web::testing
