// The users registry `Users` (LoginsT): every user of the server, loaded from
// the sealed collection "udl" of the project's store at start-up and written
// back on every change. It answers the login checks of both client protocols
// (the salt of a login, the password proof, the token) and hands user records
// to the user commands.
//
// Records are immutable snapshots (UserPtr): a change replaces the map entry
// by a new record, so a record handed out stays valid and unchanged for its
// holder after the lock is released.
//
// Concurrency: one reader-writer lock guards the map and LastID. Readers (the
// login checks, Get, GetAll) share it; every change holds it exclusively for
// its whole run, store writes included, so that the uniqueness checks and the
// write are one step. Lock order: the registry's lock, then the store's own
// lock; the registry never calls back into its callers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cobaltine/cobaltine.h"
#include "cobaltine/structs/field.h"
#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"

namespace server {

// The rights of a user and the address it may log in from.
struct PermissionT {
  bool UrlGet = false;
  bool UrlSet = false;
  bool CreateUser = false;
  bool DeleteUser = false;
  bool CreateSeries = false;
  bool DeleteSeries = false;
  bool CreateBase = false;
  bool DeleteBase = false;
  bool CreateTask = false;
  bool DeleteTask = false;
  bool CreateBackup = false;
  bool ControlBackup = false;
  bool DeleteBackup = false;
  // Empty or "*": any address; otherwise the host the user must log in from.
  std::string Ip;

  static constexpr auto Fields() {
    using cobaltine::Field;
    using P = PermissionT;
    return std::tuple{
        Field("UrlGet", "db:\"url_get\" json:\"url_get\"", &P::UrlGet),
        Field("UrlSet", "db:\"url_set\" json:\"url_set\"", &P::UrlSet),
        Field("CreateUser", "db:\"create_user\" json:\"create_user\"", &P::CreateUser),
        Field("DeleteUser", "db:\"delete_user\" json:\"delete_user\"", &P::DeleteUser),
        Field("CreateSeries", "db:\"create_series\" json:\"create_series\"", &P::CreateSeries),
        Field("DeleteSeries", "db:\"delete_series\" json:\"delete_series\"", &P::DeleteSeries),
        Field("CreateBase", "db:\"create_base\" json:\"create_base\"", &P::CreateBase),
        Field("DeleteBase", "db:\"delete_base\" json:\"delete_base\"", &P::DeleteBase),
        Field("CreateTask", "db:\"create_task\" json:\"create_task\"", &P::CreateTask),
        Field("DeleteTask", "db:\"delete_task\" json:\"delete_task\"", &P::DeleteTask),
        Field("CreateBackup", "db:\"create_backup\" json:\"create_backup\"", &P::CreateBackup),
        Field("ControlBackup", "db:\"control_backup\" json:\"control_backup\"", &P::ControlBackup),
        Field("DeleteBackup", "db:\"delete_backup\" json:\"delete_backup\"", &P::DeleteBackup),
        Field("Ip", "db:\"ip\" json:\"ip\"", &P::Ip)};
  }
  bool operator==(const PermissionT&) const = default;
};

// Every right on, any address.
PermissionT AllRights();

// The registered record changed between a caller's read and its write.
inline constexpr std::string_view kUserChanged = "user changed meanwhile: read it again";

// One user. The document of a user in "udl" is keyed by the decimal digits of
// HashLogin and holds these fields by their "db" names.
struct UserT {
  int64_t Offset = 0;  // position in the legacy users file it came from; else 0
  uint64_t ID = 0;     // 0: the protected user, which the commands never remove
  std::string Login;
  uint64_t HashLogin = 0;  // HashLogin(Login)
  std::string Name;
  std::string Token;     // web login token; empty: none
  std::string Password;  // lower-case hex MD5 of the password followed by Salt
  std::string Salt;      // 9 characters, made by NewSalt, kept for the user's life
  PermissionT Permission;
  bool Disabled = false;
  bool deleted = false;  // only while the legacy file is imported; never stored

  static constexpr auto Fields() {
    using cobaltine::Field;
    return std::tuple{
        Field("Offset", "db:\"offset\" json:\"offset\"", &UserT::Offset),
        Field("ID", "db:\"id\" json:\"id\"", &UserT::ID),
        Field("Login", "db:\"login\" json:\"login\"", &UserT::Login),
        Field("HashLogin", "db:\"hashLogin\" json:\"hashLogin\"", &UserT::HashLogin),
        Field("Name", "db:\"name\" json:\"name\"", &UserT::Name),
        Field("Token", "db:\"token\" json:\"token\"", &UserT::Token),
        Field("Password", "db:\"password\" json:\"password\"", &UserT::Password),
        Field("Salt", "db:\"salt\" json:\"salt\"", &UserT::Salt),
        Field("Permission", "db:\"permission\" json:\"permission\"", &UserT::Permission),
        Field("Disabled", "db:\"disabled\" json:\"disabled\"", &UserT::Disabled)};
  }
  bool operator==(const UserT&) const = default;
};

using UserPtr = std::shared_ptr<const UserT>;

// The collection of user documents.
inline constexpr const char* kUsersCollection = "udl";
// The first user of a fresh server.
inline constexpr const char* kAdminLogin = "admin";
inline constexpr const char* kAdminPasswordEnv = "VELTO_ADMIN_PASSWORD";
inline constexpr const char* kAdminPasswordFile = "initial-admin-password";

// Logins are compared after this: ASCII, Latin-1, Greek and Cyrillic capitals
// become small letters; every other byte stays as it is.
std::string LowerLogin(std::string_view login);

// The lower-case hex MD5 of the password followed by the salt.
std::string PasswordDigest(std::string_view password, std::string_view salt);
// The proof a client sends: the lower-case hex MD5 of the digest followed by
// the key the server gave it.
std::string LoginProof(std::string_view digest, std::string_view key);

// The salt of a login, and 11013 with a fresh salt for an unknown login.
struct LoginSaltT {
  std::string Salt;
  cust_error::Error Err;
};

struct LoginsOptionsT {
  // Where "initial-admin-password" is written; config::MainPath() when unset.
  std::optional<std::string> data_root;
  // The one-time import of the legacy users file, run by Load when "udl"
  // holds no document; gives whether it registered a user.
  std::function<cust_error::Result<bool>()> legacy_import;
};

class LoginsT {
 public:
  // `db` is the project's store; null fails every store step with the
  // store's "not opened" error.
  explicit LoginsT(cobaltine::CobaltineT* db, LoginsOptionsT options = {});
  LoginsT(const LoginsT&) = delete;
  LoginsT& operator=(const LoginsT&) = delete;

  // Loads every document of "udl" into a new map; a missing folder is an
  // empty collection. A login stored twice fails with 13011. An empty
  // collection runs the legacy import, and when that registers no one, the
  // first user is made: id 0, login "admin", every right, any address, the
  // password from VELTO_ADMIN_PASSWORD or a random one written to
  // "initial-admin-password" in the data root (mode 0600). Called once by
  // start-up before any other task uses the registry.
  cust_error::Error Load();

  // A 9-character salt: "f" and up to eight random digits over the filler
  // "0000000qz".
  static std::string NewSalt();
  // The salt of the number `number` (below 100000000) in that form.
  static std::string SaltFromNumber(uint32_t number);

  // Creates a user: takes the next id (LastID, 1 when 0, passing over ids in
  // use), stores the user and advances LastID, all under the lock. A login
  // already registered fails with 13011, a token another user has with 13016.
  cust_error::Result<UserPtr> Add(UserT user);

  // Stores the user under its login: the registered record's document is
  // updated strictly (Offset kept), or a new document is inserted. A token
  // another user has fails with 13016. On a store error nothing changes.
  // The login is taken as given (callers lower-case it).
  cust_error::Error Set(UserT user);

  // Gives the user registered as `old_login` the record `user`, whose login
  // may differ: the new document is written first and the old one removed
  // after, and a failed removal takes the new document back, so the user is
  // never lost. 13000 when `old_login` is not registered, 13011 when the new
  // login belongs to someone else, 13016 for a token someone else has. With
  // `expected`, fails (kUserChanged) unless that record is still the
  // registered one, so a change made from an older read is never stored.
  cust_error::Error Replace(std::string_view old_login, UserT user, const UserPtr& expected = {});

  // Removes the user registered under user.Login (exact); 13000 when none.
  // With `expected`, only while that record is still the registered one.
  cust_error::Error Remove(const UserT& user, const UserPtr& expected = {});

  // LastID becomes at least `next` (the legacy file's header).
  void RaiseLastID(uint64_t next);

  LoginSaltT GetLoginSalt(std::string_view login) const;

  // Checks a login proof from a client at `client_address` (address and
  // port as the connection reports it). Unknown login, wrong proof
  // (compared byte for byte, in constant time) and an address the user is
  // not permitted (logged, as every refusal, without the secrets) give 13002;
  // a disabled user 13000.
  cust_error::Result<UserPtr> ValidateLogin(std::string_view login, std::string_view proof,
                                            std::string_view key,
                                            std::string_view client_address) const;

  // The user whose token is `token`: 130010 when none or `token` is empty
  // (an empty token would otherwise match every user without one) and when
  // the user may not log in from `client_address`; 13000 when disabled.
  cust_error::Result<UserPtr> ValidateToken(std::string_view token,
                                            std::string_view client_address) const;

  // The record under exactly this login; 13000 when none.
  cust_error::Result<UserPtr> Get(std::string_view login) const;
  // Every record, by login.
  std::vector<UserPtr> GetAll() const;
  uint64_t LastID() const;
  size_t Size() const;

 private:
  using ListT = std::map<std::string, UserPtr, std::less<>>;

  // A user other than `except` holding this non-empty token.
  // Set with mu_ held exclusively.
  cust_error::Error SetLocked(UserT user);
  bool TokenTaken(std::string_view token, std::string_view except) const;
  cust_error::Error InsertDocument(const UserT& user);
  cust_error::Error UpdateDocument(const UserT& user);
  cust_error::Error RemoveDocument(uint64_t hash_login);
  void NoteId(uint64_t id);
  cust_error::Error CreateFirstUser();

  cobaltine::CobaltineT* const db_;
  const LoginsOptionsT options_;
  mutable std::shared_mutex mu_;
  ListT list_;            // guarded by mu_
  uint64_t last_id_ = 0;  // guarded by mu_; the next id to give, 0 counting as 1
};

// The one registry, on the project's store; made by the first call, which
// start-up makes after Prj().Open, and never destroyed.
LoginsT& Users();

}  // namespace server
