/*
 * Exercises the users registry against a real store in a scratch folder, so what is checked is
 * both the answers of the registry and the documents it leaves on disk. The fixture opens the
 * store and builds a registry without loading it; a test plants documents or sets the environment
 * first where it needs to, then calls Load. Persistence is checked by loading a second registry
 * from the same store and reading the records there. Store failures are provoked by inserting or
 * deleting documents directly, so that the registry's map and the collection disagree. The last
 * tests cover the salt's form and the lower-casing of logins, which need no store.
 */
#include "server/registry/users.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "cobaltine/structs/record_map.h"
#include "foundation/cust_error/errors.h"
#include "foundation/util/crypto.h"
#include "server/registry/login_guard.h"
#include "server/registry/login_hash.h"
#include "server/registry/project.h"
#include "server/registry/registry_fixture_for_test.h"

namespace server {
namespace {

using server_test::LogCapture;
using server_test::ReadText;
using server_test::ScopedEnv;
using server_test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// The key of the stores opened here. It must differ from kDefaultUdlKey, or
// LoadFailsUnderAnotherKey would open its second store with the right key.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// Holds one store per test. An error converts to true when a step failed, hence ASSERT_FALSE
// around calls that should succeed and EXPECT_TRUE around those that should fail.
class UsersTest : public ::testing::Test {
 protected:
  // Leaves users_ unloaded on purpose: Load on an empty collection makes the admin, so tests that
  // plant documents must do that before their own call of Load.
  void SetUp() override {
    ASSERT_FALSE(prj_.OpenWithKey(StorePath(), kKey));
    users_ = NewRegistry();
  }

  std::string StorePath() const { return dir_.path() + "/cfg/main.cfg"; }
  // Documents lie in the folder "udl" beside main.cfg, one file each, named by the decimal hash
  // without an extension.
  std::string DocFile(uint64_t hash) const {
    return dir_.path() + "/cfg/udl/" + std::to_string(hash);
  }
  // Lies in the root of the temporary folder, not in cfg, because NewRegistry gives that root as
  // data_root.
  std::string PasswordFile() const { return dir_.path() + "/" + kAdminPasswordFile; }

  // Replaces any data_root the caller passed, so a generated admin password lands in the temporary
  // folder and not below config::MainPath(). The registry shares the store of prj_ but has a map
  // of its own: it sees changes made through another registry only when it loads.
  std::unique_ptr<LoginsT> NewRegistry(LoginsOptionsT o = {}) {
    o.data_root = dir_.path() + "/";
    return std::make_unique<LoginsT>(prj_.DB(), std::move(o));
  }

  // A registry loaded afresh from what the store holds.
  std::unique_ptr<LoginsT> Reload() {
    auto r = NewRegistry();
    auto err = r->Load();
    // EXPECT and not ASSERT, since an ASSERT can only stand in a function that returns void.
    EXPECT_FALSE(err) << err.Text();
    return r;
  }

  // Leaves ID and HashLogin at 0: Add fills in both, while tests that write documents directly
  // must set them as needed. The salt is random, so tests compare against the record's own Salt
  // and Password, not against constants.
  static UserT MakeUser(std::string login, std::string_view password, std::string token = "") {
    UserT u;
    u.Login = std::move(login);
    // Reads u.Login and not `login`, which was moved from on the line above.
    u.Name = "name of " + u.Login;
    u.Token = std::move(token);
    u.Salt = LoginsT::NewSalt();
    u.Password = PasswordDigest(password, u.Salt);
    return u;
  }

  // Stores a user document behind the registry's back.
  void PutDoc(UserT u) {
    // The hash is the key of the document, and Load refuses a document whose key does not belong
    // to its login.
    u.HashLogin = HashLogin(u.Login);
    ASSERT_FALSE(prj_.DB()->NewInsert().To("udl").Insert(u));
  }

  // The proof a client that knows `password` sends for `key`.
  std::string Proof(std::string_view login, std::string_view password, std::string_view key) {
    // Goes the way of a client: fetch the salt, digest the password with it, then digest that with
    // the key. salt.Err is ignored on purpose: an unknown login gets a salt too, so the proof is
    // well formed and the refusal is left to ValidateLogin.
    LoginSaltT salt = users_->GetLoginSalt(login);
    return LoginProof(PasswordDigest(password, salt.Salt), key);
  }

  // The order of these members matters. They are destroyed from the last to the first, so the
  // registry goes before the project whose store it points to, and the folder goes after both.
  TempDir dir_;
  ProjectT prj_;
  std::unique_ptr<LoginsT> users_;
  // Keeps a password set in the environment of the test run from reaching Load; the tests that
  // expect a generated password file depend on it.
  ScopedEnv no_admin_password_{kAdminPasswordEnv, std::nullopt};
};

// With the password taken from the environment, no file is written, and the log may name the
// variable but neither its value nor the digest.
TEST_F(UsersTest, FirstUserFromEnvironment) {
  // Overrides the fixture's setting for this test and must stand before Load, which is where the
  // first user is made.
  ScopedEnv env(kAdminPasswordEnv, "swordfish-from-env");
  LogCapture log;
  ASSERT_FALSE(users_->Load());
  auto admin = users_->Get("admin");
  ASSERT_TRUE(admin.ok());
  EXPECT_EQ((*admin)->ID, 0u);
  EXPECT_EQ((*admin)->Permission, AllRights());
  EXPECT_EQ((*admin)->Permission.Ip, "*");
  EXPECT_EQ((*admin)->Salt.size(), 9u);
  // The admin holds id 0, so the next id to give is 1.
  EXPECT_EQ(users_->LastID(), 1u);
  EXPECT_FALSE(std::filesystem::exists(PasswordFile()));
  // The password is not readable from the record, so a full login is what shows that the right one
  // was stored. The host "h" passes because the admin's Ip is "*".
  EXPECT_TRUE(
      users_->ValidateLogin("admin", Proof("admin", "swordfish-from-env", "k1"), "k1", "h:1").ok());
  EXPECT_THAT(log.Text(), HasSubstr(kAdminPasswordEnv));
  EXPECT_THAT(log.Text(), Not(HasSubstr("swordfish")));
  EXPECT_THAT(log.Text(), Not(HasSubstr((*admin)->Password)));

  // It is a stored user like any other: the next start loads it.
  EXPECT_EQ(Reload()->Get("admin").value()->Password, (*admin)->Password);
}

// Without the variable, Load makes up a password, and the file is the one place to learn it: the
// log gives the path only.
TEST_F(UsersTest, FirstUserWithGeneratedPassword) {
  LogCapture log;
  ASSERT_FALSE(users_->Load());
  struct stat st;
  ASSERT_EQ(::stat(PasswordFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = ReadText(PasswordFile());
  // Twenty characters of password and a line feed. The line feed is cut off below, since it would
  // change the digest.
  ASSERT_EQ(text.size(), 21u);
  ASSERT_EQ(text.back(), '\n');
  std::string password = text.substr(0, 20);
  EXPECT_TRUE(users_->ValidateLogin("admin", Proof("admin", password, "k"), "k", "h:1").ok());
  EXPECT_THAT(log.Text(), HasSubstr(PasswordFile()));
  EXPECT_THAT(log.Text(), Not(HasSubstr(password)));

  // A second store gets another password.
  TempDir other;
  ProjectT prj;
  ASSERT_FALSE(prj.OpenWithKey(other.path() + "/cfg/main.cfg", kKey));
  LoginsT second(prj.DB(), LoginsOptionsT{other.path() + "/", {}});
  ASSERT_FALSE(second.Load());
  EXPECT_NE(ReadText(other.path() + "/" + kAdminPasswordFile), text);
}

TEST_F(UsersTest, FirstUserNeverAgainOnceAUserExists) {
  ASSERT_FALSE(users_->Load());
  // Deleting the file first makes the check below meaningful: if it exists again, a first user was
  // made a second time.
  ASSERT_TRUE(std::filesystem::remove(PasswordFile()));
  auto again = Reload();
  EXPECT_EQ(again->Size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(PasswordFile()));

  // A store whose only user is someone else gets no admin either.
  ASSERT_FALSE(again->Add(MakeUser("op", "pw")).error());
  // The registry itself lets the user with id 0 go; only the commands protect it. What stops a new
  // admin at the next Load is that the collection still holds "op", not that an admin exists.
  ASSERT_FALSE(again->Remove(*again->Get("admin").value()));
  auto without_admin = Reload();
  EXPECT_EQ(without_admin->Size(), 1u);
  EXPECT_EQ(without_admin->Get("admin").error(), cust_error::IncorrectUserNotFound);
  EXPECT_FALSE(std::filesystem::exists(PasswordFile()));
}

// Load makes the admin only when the import reports false. The import here registers nobody even
// when it gives true, which shows that Load goes by the returned value and does not count the
// users. An import error fails Load and also leaves the server without an admin.
TEST_F(UsersTest, LegacyImportComesBeforeTheFirstUser) {
  struct Case {
    const char* name;
    cust_error::Result<bool> import;
    bool admin;
    bool fails;
  } cases[] = {
      {"imported", true, false, false},
      {"nothing to import", false, true, false},
      {"import failed", cust_error::Error(cust_error::MainConfigBroken), false, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ProjectT prj;
    ASSERT_FALSE(prj.OpenWithKey(dir.path() + "/cfg/main.cfg", kKey));
    int calls = 0;
    LoginsT users(prj.DB(), LoginsOptionsT{dir.path() + "/", [&] {
                                             ++calls;
                                             return c.import;
                                           }});
    auto err = users.Load();
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.name;
    EXPECT_EQ(calls, 1) << c.name;
    EXPECT_EQ(users.Get("admin").ok(), c.admin) << c.name;
  }
  // A collection with users never imports.
  PutDoc(MakeUser("op", "pw"));
  int calls = 0;
  // The import would report success if it ran; the counter shows that one stored document is
  // enough for Load to skip it. The unset data_root is filled in by NewRegistry.
  auto users = NewRegistry({std::nullopt, [&] {
                              ++calls;
                              return cust_error::Result<bool>(true);
                            }});
  ASSERT_FALSE(users->Load());
  EXPECT_EQ(calls, 0);
}

TEST_F(UsersTest, LoadRefusesDuplicateLogins) {
  PutDoc(MakeUser("op", "pw"));
  // The same login once more under another key.
  UserT twin = MakeUser("op", "other");
  // Any key other than the hash of "op" does. Under the true hash the second insert would hit the
  // existing document and fail, and Load would never meet the duplicate.
  twin.HashLogin = 5;
  ASSERT_FALSE(prj_.DB()->NewInsert().To("udl").Insert(twin));
  auto err = users_->Load();
  EXPECT_EQ(err, cust_error::IncorrectUserExist) << err.Text();
}

TEST_F(UsersTest, LoadRefusesBrokenDocuments) {
  // The documents are raw maps because a UserT could not hold a text as its id. The second one is
  // stored under key 9 with the login "op", whose hash is a different number.
  struct Case {
    const char* name;
    cross_def::Map doc;
  } cases[] = {
      {"id is a text", {{"HashLogin", cross_def::Value("1")}, {"id", cross_def::Value("x")}}},
      {"key is not the hash of the login",
       {{"HashLogin", cross_def::Value(uint64_t{9})}, {"login", cross_def::Value("op")}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ProjectT prj;
    ASSERT_FALSE(prj.OpenWithKey(dir.path() + "/cfg/main.cfg", kKey));
    ASSERT_FALSE(prj.DB()->NewInsert().To("udl").Insert(c.doc));
    LoginsT users(prj.DB(), LoginsOptionsT{dir.path() + "/", {}});
    EXPECT_TRUE(users.Load()) << c.name;
    // A failed Load must not leave part of the collection registered.
    EXPECT_EQ(users.Size(), 0u) << c.name;
  }
}

// Opening the same folder with a wrong key succeeds; the mismatch shows only when a sealed
// document is read. That is why a user is stored first: with an empty collection there would be
// nothing to fail on and Load would go on to make an admin.
TEST_F(UsersTest, LoadFailsUnderAnotherKey) {
  PutDoc(MakeUser("op", "pw"));
  ProjectT other;
  ASSERT_FALSE(other.OpenWithKey(StorePath(), std::string(kDefaultUdlKey)));
  LoginsT users(other.DB(), LoginsOptionsT{dir_.path() + "/", {}});
  auto err = users.Load();
  ASSERT_TRUE(err);
  EXPECT_TRUE(cust_error::Is(err, util::ErrAuthentication)) << err.Text();
  EXPECT_FALSE(std::filesystem::exists(PasswordFile()));  // no admin over unreadable users
}

// LastID after Load is the highest stored id plus one, whatever the order of the documents: ids 0,
// 7 and 3 give 8, and a lone id 0 gives 1.
TEST_F(UsersTest, LastIdAfterLoad) {
  struct Case {
    std::vector<uint64_t> ids;
    uint64_t last_id;
  } cases[] = {
      {{0}, 1},
      {{5}, 6},
      {{0, 7, 3}, 8},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ProjectT prj;
    ASSERT_FALSE(prj.OpenWithKey(dir.path() + "/cfg/main.cfg", kKey));
    for (uint64_t id : c.ids) {
      UserT u = MakeUser("u" + std::to_string(id), "pw");
      u.ID = id;
      u.HashLogin = HashLogin(u.Login);
      ASSERT_FALSE(prj.DB()->NewInsert().To("udl").Insert(u));
    }
    LoginsT users(prj.DB(), LoginsOptionsT{dir.path() + "/", {}});
    ASSERT_FALSE(users.Load());
    EXPECT_EQ(users.LastID(), c.last_id);
  }
}

// The admin leaves LastID at 1, three adds take 1, 2 and 3 and leave it at 4. A fresh registry
// finds 3 as the highest stored id and arrives at 4 again.
TEST_F(UsersTest, AddGivesIdsOneTwoThreeAndLastIdSurvivesRestart) {
  ASSERT_FALSE(users_->Load());  // the admin, id 0
  for (uint64_t want : {1, 2, 3}) {
    auto u = users_->Add(MakeUser("u" + std::to_string(want), "pw"));
    ASSERT_TRUE(u.ok()) << u.error().Text();
    EXPECT_EQ((*u)->ID, want);
  }
  EXPECT_EQ(users_->LastID(), 4u);
  auto again = Reload();
  EXPECT_EQ(again->LastID(), 4u);
  EXPECT_EQ(again->Add(MakeUser("u4", "pw")).value()->ID, 4u);
}

TEST_F(UsersTest, AddRefusesTakenLoginAndToken) {
  ASSERT_FALSE(users_->Load());
  ASSERT_TRUE(users_->Add(MakeUser("op", "pw", "tok-1")).ok());
  EXPECT_EQ(users_->Add(MakeUser("op", "pw")).error(), cust_error::IncorrectUserExist);
  EXPECT_EQ(users_->Add(MakeUser("op2", "pw", "tok-1")).error(),
            cust_error::IncorrectTokenAlreadyUsed);
  EXPECT_EQ(users_->Add(MakeUser("", "pw")).error(), cust_error::IncorrectLoginLength);
  // The admin has 0 and "op" took 1, so 2 is next; the three refused adds used up no id.
  EXPECT_EQ(users_->LastID(), 2u);  // only a stored user advances it
  EXPECT_EQ(Reload()->Size(), 2u);
}

// Eight threads add four users each under distinct logins, then all try for one shared login. With
// the admin that makes 32 + 1 + 1 = 34 users holding the ids 0 to 33, so LastID must end at
// exactly 34: the seven losers leave no gap.
TEST_F(UsersTest, ConcurrentAddsNeverShareAnId) {
  ASSERT_FALSE(users_->Load());
  constexpr int kThreads = 8;
  constexpr int kEach = 4;
  std::vector<std::thread> threads;
  std::atomic<int> same_login_wins{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // t * kEach + i keeps the logins apart: thread 2 adds u8 to u11.
        EXPECT_TRUE(users_->Add(MakeUser("u" + std::to_string(t * kEach + i), "pw")).ok());
      }
      if (users_->Add(MakeUser("contested", "pw")).ok()) ++same_login_wins;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(same_login_wins.load(), 1);
  std::set<uint64_t> ids;
  for (const UserPtr& u : users_->GetAll()) ids.insert(u->ID);
  // A set drops duplicates, so it reaches the full count only if no two users share an id.
  EXPECT_EQ(ids.size(), kThreads * kEach + 2u);  // with the admin and "contested"
  EXPECT_EQ(users_->LastID(), kThreads * kEach + 2u);
  EXPECT_EQ(Reload()->Size(), kThreads * kEach + 2u);
}

// The highest id plus one wraps to 0, which counts as 1. Id 1 belongs to "one", so the new user
// gets 2. No admin is made here, since the collection is not empty.
TEST_F(UsersTest, AddPassesOverIdsInUse) {
  UserT top = MakeUser("top", "pw");
  top.ID = UINT64_MAX;  // LastID wraps to 0
  PutDoc(top);
  UserT one = MakeUser("one", "pw");
  one.ID = 1;
  PutDoc(one);
  ASSERT_FALSE(users_->Load());
  EXPECT_EQ(users_->Add(MakeUser("new", "pw")).value()->ID, 2u);
}

TEST_F(UsersTest, HashLoginFromTwoToTheSixtyThreeIsWrittenUnsigned) {
  ASSERT_FALSE(users_->Load());
  std::string login;
  for (int i = 0; login.empty(); ++i) {
    std::string candidate = "high" + std::to_string(i);
    // Looks for a login whose hash has the top bit set. From 2^63 on, a value no longer fits a
    // signed 64-bit integer and would be written with a minus sign, giving another file name and
    // another key.
    if (HashLogin(candidate) >= (uint64_t{1} << 63)) login = candidate;
  }
  auto u = users_->Add(MakeUser(login, "pw"));
  ASSERT_TRUE(u.ok()) << u.error().Text();
  uint64_t hash = HashLogin(login);
  EXPECT_EQ((*u)->HashLogin, hash);
  EXPECT_TRUE(std::filesystem::exists(DocFile(hash))) << std::to_string(hash);
  // In the document too: a signed form would read back as a negative number.
  auto recs = prj_.DB()->NewSelect().From("udl").PKs({std::to_string(hash)}).Select();
  ASSERT_TRUE(recs.ok());
  ASSERT_EQ(recs->size(), 1u);
  const uint64_t* stored = (*recs)[0].Data->at("hashLogin").If<uint64_t>();
  // Checked before the dereference below: a value held as another type would give null here.
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(*stored, hash);
  auto again = Reload();
  auto loaded = again->Get(login);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ((*loaded)->HashLogin, hash);
  // Changing and removing find the same document.
  UserT changed = **loaded;
  changed.Name = "renamed";
  ASSERT_FALSE(again->Set(changed));
  EXPECT_EQ(Reload()->Get(login).value()->Name, "renamed");
  // Remove goes by the login, so a record that differs from the registered one in other fields
  // still removes it.
  ASSERT_FALSE(again->Remove(changed));
  EXPECT_FALSE(std::filesystem::exists(DocFile(hash)));
}

TEST_F(UsersTest, ValidateLogin) {
  ASSERT_FALSE(users_->Load());
  // An ASSERT inside the lambda ends only the lambda, not the test; a user that failed to register
  // shows up again in the cases below.
  auto add = [&](const char* login, const char* ip, bool disabled) {
    UserT u = MakeUser(login, "pw");
    u.Permission.Ip = ip;
    u.Disabled = disabled;
    ASSERT_TRUE(users_->Add(u).ok());
  };
  add("any", "", false);
  add("star", "*", false);
  add("fixed", "10.0.0.5", false);
  add("off", "", true);
  const std::string key = "00112233445566778899aabbccddeeff";
  struct Case {
    const char* login;
    const char* password;
    const char* client;
    bool upper_proof;
    const cust_error::ErrorEntry* want;  // null: logged in
  } cases[] = {
      {"any", "pw", "1.2.3.4:5", false, nullptr},
      {"ANY", "pw", "1.2.3.4:5", false, nullptr},  // logins are lower-cased
      {"star", "pw", "[fe80::1]:5", false, nullptr},
      {"fixed", "pw", "10.0.0.5:40000", false, nullptr},
      {"fixed", "pw", "10.0.0.6:40000", false, &cust_error::IncorrectLoginOrPassword},
      {"any", "wrong", "1.2.3.4:5", false, &cust_error::IncorrectLoginOrPassword},
      {"any", "pw", "1.2.3.4:5", true, &cust_error::IncorrectLoginOrPassword},
      {"nobody", "pw", "1.2.3.4:5", false, &cust_error::IncorrectLoginOrPassword},
      {"off", "pw", "1.2.3.4:5", false, &cust_error::IncorrectUserNotFound},
  };
  for (const auto& c : cases) {
    std::string proof = Proof(c.login, c.password, key);
    if (c.upper_proof) {
      // The registry compares the proof byte for byte, so the same hex digits in capitals must
      // fail. The cast matters because toupper is undefined for negative values.
      for (char& ch : proof) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    // Started after the proof is made and anew for each case, so the text holds what ValidateLogin
    // alone logged.
    LogCapture log;
    auto got = users_->ValidateLogin(c.login, proof, key, c.client);
    if (c.want == nullptr) {
      ASSERT_TRUE(got.ok()) << c.login << " " << got.error().Text();
      EXPECT_EQ((*got)->Login, LowerLogin(c.login));
    } else {
      EXPECT_EQ(got.error(), *c.want) << c.login << " " << c.client;
    }
    // The passwords "pw" and "wrong" are searched for as plain substrings, so even the fixed
    // wording of a log message must not contain them: a refusal logged with the word "wrong" would
    // fail the wrong-password case.
    for (const std::string& secret : {proof, key, std::string(c.password)}) {
      EXPECT_THAT(log.Text(), Not(HasSubstr(secret))) << c.login;
    }
  }
  // The counterpart of the check above: a refusal because of the address must still name the login
  // and the address.
  LogCapture log;
  (void)users_->ValidateLogin("fixed", Proof("fixed", "pw", key), key, "10.0.0.6:40000");
  EXPECT_THAT(log.Text(), HasSubstr("10.0.0.6"));
  EXPECT_THAT(log.Text(), HasSubstr("fixed"));
}

TEST_F(UsersTest, ValidateToken) {
  ASSERT_FALSE(users_->Load());  // the admin has no token
  UserT on = MakeUser("on", "pw", "tok-on");
  UserT off = MakeUser("off", "pw", "tok-off");
  off.Disabled = true;
  UserT fixed = MakeUser("fixed", "pw", "tok-fixed");
  fixed.Permission.Ip = "10.0.0.5";
  for (const UserT& u : {on, off, fixed}) ASSERT_TRUE(users_->Add(u).ok());
  // Tokens are compared exactly, so "TOK-ON" finds no one, unlike a login in capitals. A known
  // token from the wrong address gives the same error as an unknown token, while a disabled user
  // gives the error for a user not found.
  struct Case {
    const char* token;
    const char* client;
    const char* login;                   // expected user, or null
    const cust_error::ErrorEntry* want;  // when refused
  } cases[] = {
      {"tok-on", "1.2.3.4:5", "on", nullptr},
      {"tok-fixed", "10.0.0.5:5", "fixed", nullptr},
      {"tok-fixed", "10.0.0.9:5", nullptr, &cust_error::IncorrectUserToken},
      {"tok-off", "1.2.3.4:5", nullptr, &cust_error::IncorrectUserNotFound},
      {"TOK-ON", "1.2.3.4:5", nullptr, &cust_error::IncorrectUserToken},
      {"nope", "1.2.3.4:5", nullptr, &cust_error::IncorrectUserToken},
      {"", "1.2.3.4:5", nullptr, &cust_error::IncorrectUserToken},  // not the admin's empty one
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto got = users_->ValidateToken(c.token, c.client);
    if (c.login != nullptr) {
      ASSERT_TRUE(got.ok()) << c.token;
      EXPECT_EQ((*got)->Login, c.login);
    } else {
      EXPECT_EQ(got.error(), *c.want) << c.token;
    }
    // The empty token is left out because an empty string is a substring of any log text.
    if (*c.token != '\0') {
      EXPECT_THAT(log.Text(), Not(HasSubstr(c.token)));
    }
  }
}

TEST_F(UsersTest, SaltAndGet) {
  ASSERT_FALSE(users_->Load());
  UserT op = MakeUser("op", "pw");
  ASSERT_TRUE(users_->Add(op).ok());
  // GetLoginSalt lower-cases the login it is given, while Get further down takes it exactly as it
  // stands.
  LoginSaltT known = users_->GetLoginSalt("Op");
  EXPECT_FALSE(known.Err);
  EXPECT_EQ(known.Salt, op.Salt);
  LoginSaltT unknown = users_->GetLoginSalt("nobody");
  EXPECT_EQ(unknown.Err, cust_error::IncorrectParamLogin);
  EXPECT_EQ(unknown.Salt.size(), 9u);
  // Stable, so the salt step never tells an unknown login from a known one.
  EXPECT_EQ(unknown.Salt, users_->GetLoginSalt("NoBody").Salt);
  // The salt of an unknown login is derived from the lower-cased login, so asking again, in
  // whatever case, gives the same one.
  EXPECT_EQ(unknown.Salt, DecoySalt("nobody"));
  EXPECT_TRUE(users_->Get("op").ok());
  EXPECT_EQ(users_->Get("Op").error(), cust_error::IncorrectUserNotFound);  // no lower-casing
}

// The digits overwrite the filler from the left after the "f": the number 1234 gives "f1234" and
// the filler from position 5, "00qz", together "f123400qz".
TEST(SaltTest, Form) {
  for (int i = 0; i < 200; ++i) {
    std::string salt = LoginsT::NewSalt();
    ASSERT_EQ(salt.size(), 9u);
    EXPECT_EQ(salt[0], 'f');
    // "f", the digits, then the filler's tail.
    size_t digits = 1;
    while (digits < 9 && std::isdigit(static_cast<unsigned char>(salt[digits]))) ++digits;
    // The loop above also runs over the filler's own zeros, so what is left to compare is "qz", or
    // "z" after seven random digits, or nothing after eight. In the last case `digits` is 9, and
    // substr at the very end of a string is valid and empty.
    EXPECT_EQ(salt.substr(digits), std::string("0000000qz").substr(digits)) << salt;
  }
}

TEST(LowerLoginTest, Table) {
  // The texts are UTF-8 bytes. A small letter often lies 0x20 above its capital, which may change
  // the first byte too: D0 AF (U+042F) becomes D1 8F (U+044F). D0 81 is an exception at a distance
  // of 0x50. The multiplication sign sits among the Latin-1 capitals, and adding 0x20 would turn
  // it into the division sign.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Admin", "admin"},
      {"OP-7_X", "op-7_x"},
      {"\xD0\x98\xD0\x92\xD0\x90\xD0\x9D", "\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD"},  // Cyrillic
      {"\xD0\xAF\xD0\x81", "\xD1\x8F\xD1\x91"},                                  // Ya, Yo
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},                                // Latin-1
      {"\xC3\x97", "\xC3\x97"},                  // the multiplication sign has no small form
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},  // Greek
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},          // three-byte characters are kept
      {"\xD0", "\xD0"},                          // a cut character is kept
  };
  for (const auto& c : cases) EXPECT_EQ(LowerLogin(c.in), c.out) << c.in;
}

TEST_F(UsersTest, SetUpdatesOrInserts) {
  ASSERT_FALSE(users_->Load());
  UserT op = MakeUser("op", "pw");
  op.Offset = 271;  // from the legacy file
  // Nothing is registered as "op" yet, so this Set inserts; the one after it updates the same
  // document.
  ASSERT_FALSE(users_->Set(op));
  auto before = users_->Get("op").value();

  UserT changed = op;
  // An update must keep the Offset of the registered record: the 0 given here is ignored and 271
  // is read back below.
  changed.Offset = 0;
  changed.Name = "Operator";
  changed.Permission.CreateBase = true;
  ASSERT_FALSE(users_->Set(changed));
  EXPECT_EQ(before->Name, "name of op");  // a snapshot handed out never changes
  auto after = Reload()->Get("op").value();
  EXPECT_EQ(after->Name, "Operator");
  EXPECT_TRUE(after->Permission.CreateBase);
  EXPECT_EQ(after->Offset, 271);

  ASSERT_TRUE(users_->Add(MakeUser("other", "pw", "tok")).ok());
  changed.Token = "tok";
  EXPECT_EQ(users_->Set(changed), cust_error::IncorrectTokenAlreadyUsed);
  // The refused Set left the registered record as it was, without the token.
  EXPECT_EQ(users_->Get("op").value()->Token, "");
}

TEST_F(UsersTest, SetWithTheDocumentGoneFailsAndChangesNothing) {
  ASSERT_FALSE(users_->Load());
  ASSERT_TRUE(users_->Add(MakeUser("op", "pw")).ok());
  // Deletes the document behind the registry's back. The map still holds "op", so Set chooses the
  // update and not the insert, and a strict update fails when there is no document.
  ASSERT_FALSE(prj_.DB()->RM("udl/" + std::to_string(HashLogin("op"))));
  UserT changed = *users_->Get("op").value();
  changed.Name = "changed";
  EXPECT_TRUE(users_->Set(changed));
  EXPECT_EQ(users_->Get("op").value()->Name, "name of op");
  EXPECT_FALSE(std::filesystem::exists(DocFile(HashLogin("op"))));  // strict: nothing recreated
}

TEST_F(UsersTest, ReplaceRenames) {
  ASSERT_FALSE(users_->Load());
  UserT op = *users_->Add(MakeUser("op", "pw", "tok")).value();
  ASSERT_TRUE(users_->Add(MakeUser("taken", "pw", "tok-2")).ok());
  UserT renamed = op;
  // The copy still carries the hash of "op" and the token "tok". Replace has to compute the new
  // hash itself and must not count the user's own token as taken by someone else.
  renamed.Login = "operator";
  ASSERT_FALSE(users_->Replace("op", renamed));
  auto again = Reload();
  EXPECT_EQ(again->Get("op").error(), cust_error::IncorrectUserNotFound);
  auto got = again->Get("operator");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->ID, op.ID);
  EXPECT_EQ((*got)->HashLogin, HashLogin("operator"));
  EXPECT_FALSE(std::filesystem::exists(DocFile(HashLogin("op"))));

  struct Case {
    const char* name;
    const char* old_login;
    const char* new_login;
    const char* token;
    const cust_error::ErrorEntry* want;
  } cases[] = {
      {"unknown", "op", "x", "", &cust_error::IncorrectUserNotFound},
      {"login taken", "operator", "taken", "", &cust_error::IncorrectUserExist},
      {"token taken", "operator", "x", "tok-2", &cust_error::IncorrectTokenAlreadyUsed},
  };
  // The record from the reloaded registry serves only as a template; the calls go to users_, where
  // "operator", "taken" and the admin are registered. Each refusal must leave those three in
  // place.
  for (const auto& c : cases) {
    UserT u = *got.value();
    u.Login = c.new_login;
    u.Token = c.token;
    EXPECT_EQ(users_->Replace(c.old_login, u), *c.want) << c.name;
  }
  EXPECT_EQ(users_->Size(), 3u);
  EXPECT_TRUE(users_->Get("operator").ok());
}

TEST_F(UsersTest, ReplaceNeverLosesTheUser) {
  ASSERT_FALSE(users_->Load());
  UserT op = *users_->Add(MakeUser("op", "pw")).value();
  UserT renamed = op;
  renamed.Login = "operator";

  // The new document cannot be written: its key is taken by a stray document.
  UserT stray = MakeUser("operator", "x");
  stray.HashLogin = HashLogin("operator");
  // Occupies the key that the renamed user needs. Since the new document is written first, Replace
  // fails before it touches the old one.
  ASSERT_FALSE(prj_.DB()->NewInsert().To("udl").Insert(stray));
  EXPECT_TRUE(users_->Replace("op", renamed));
  EXPECT_TRUE(users_->Get("op").ok());
  EXPECT_TRUE(std::filesystem::exists(DocFile(HashLogin("op"))));
  // Clears the stray document, so that in the second half the write succeeds and the failure comes
  // from the removal.
  ASSERT_FALSE(prj_.DB()->RM("udl/" + std::to_string(HashLogin("operator"))));

  // The old document cannot be removed: the new one is taken back.
  ASSERT_FALSE(prj_.DB()->RM("udl/" + std::to_string(HashLogin("op"))));
  // Replace writes the document of "operator", fails to remove that of "op", which is already
  // gone, and deletes the new one again. The map keeps "op" throughout.
  EXPECT_TRUE(users_->Replace("op", renamed));
  EXPECT_TRUE(users_->Get("op").ok());
  EXPECT_EQ(users_->Get("operator").error(), cust_error::IncorrectUserNotFound);
  EXPECT_FALSE(std::filesystem::exists(DocFile(HashLogin("operator"))));
}

// Both threads hold the same copy of the record and pass no expected one. Lookup and removal
// happen under one exclusive lock, so the second caller finds the login gone and gets 13000
// instead of a store error.
TEST_F(UsersTest, RemoveOnceByTwoCallers) {
  ASSERT_FALSE(users_->Load());
  UserT op = *users_->Add(MakeUser("op", "pw")).value();
  std::atomic<int> ok{0};
  std::atomic<int> not_found{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      auto err = users_->Remove(op);
      if (!err) ++ok;
      if (err == cust_error::IncorrectUserNotFound) ++not_found;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(not_found.load(), 1);
  EXPECT_FALSE(std::filesystem::exists(DocFile(HashLogin("op"))));
  EXPECT_EQ(Reload()->Get("op").error(), cust_error::IncorrectUserNotFound);
}

// Fixes the stored names, which existing collections depend on: renaming a "db" name in Fields()
// would make stored users unreadable under the new name.
TEST_F(UsersTest, StoredFormIsTheRecordByItsDbNames) {
  ASSERT_FALSE(users_->Load());
  UserT op = MakeUser("op", "pw", "tok");
  op.Permission.DeleteBackup = true;
  op.Permission.Ip = "10.0.0.5";
  // Has no entry in Fields(), so it must be missing from the ten keys listed below.
  op.deleted = true;
  ASSERT_TRUE(users_->Add(op).ok());
  auto recs = prj_.DB()->NewSelect().From("udl").PKs({std::to_string(HashLogin("op"))}).Select();
  ASSERT_TRUE(recs.ok());
  const cross_def::Map& doc = *(*recs)[0].Data;
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("disabled", "hashLogin", "id", "login", "name", "offset",
                                           "password", "permission", "salt", "token"));
  EXPECT_EQ(*doc.at("hashLogin").If<uint64_t>(), HashLogin("op"));
  const cross_def::Map* perm = doc.at("permission").AsMap();
  ASSERT_NE(perm, nullptr);
  // Thirteen rights and the ip; a new right has to be counted here.
  EXPECT_EQ(perm->size(), 14u);
  EXPECT_EQ(*perm->at("delete_backup").If<bool>(), true);
  EXPECT_EQ(*perm->at("ip").If<std::string>(), "10.0.0.5");
}

}  // namespace
}  // namespace server
