// The user changes both protocols' user commands make: create, change and
// remove a user on behalf of a logged-in caller. The protocols decode their
// own fields, call one of these and map the numbered errors onto their
// replies; the rules live here once:
//
// - logins are lower-cased; an empty one is 13003, one held by someone else
//   13011 (the registry's checks, inside its lock);
// - a token, when one is set, has at least 4 characters (13014) and belongs
//   to no one else (13016);
// - no escalation: a caller may not grant a right it does not hold, nor
//   change or remove a user who holds a right the caller lacks (13006);
// - the protected user (id 0) is changed only by itself and only in its
//   password, name and token (13013), and never removed (13004);
// - a change is stored only when the registered record is still the one it
//   was made from, so no concurrent change is lost;
// - removing a user, disabling it, or changing its rights, address or login
//   ends its live sessions in every protocol (SessionEnders).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/cross_def/value.h"
#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"
#include "server/registry/users.h"

namespace server {

// A user to create. Rights a protocol does not carry stay off.
struct NewUserT {
  std::string Login;     // lower-cased here
  std::string Password;  // in the clear; only its digest is stored
  std::string Name;
  std::string Token;  // empty: none
  bool Disabled = false;
  PermissionT Permission;
};

// A change: each field that is set replaces the registered value.
struct UserChangeT {
  std::optional<std::string> Login;     // lower-cased here
  std::optional<std::string> Password;  // digested with the user's own salt
  std::optional<std::string> Name;
  // Applied only when it differs from the current token.
  std::optional<std::string> Token;
  std::optional<bool> Disabled;
  // Edits a copy of the registered rights and address; empty: kept.
  std::function<void(PermissionT&)> Permission;
};

cust_error::Result<UserPtr> CreateUser(LoginsT& users, const UserT& caller, NewUserT req);
// `login` is lower-cased here; 13000 when it is not registered.
cust_error::Result<UserPtr> ChangeUser(LoginsT& users, const UserT& caller,
                                       std::string_view login, const UserChangeT& change);
// Returns the removed record. 13000 when `login` (lower-cased) is not registered.
cust_error::Result<UserPtr> RemoveUser(LoginsT& users, const UserT& caller,
                                       std::string_view login);

// Whether `caller` holds every right that `wanted` has on.
bool HoldsRights(const PermissionT& caller, const PermissionT& wanted);

// The user as events and replies show it (JSON keys), with "token",
// "password" and "salt" empty.
cross_def::Map UserEventMap(const UserT& u);

// Who ends the live sessions of a login: each protocol server registers one
// while it runs. End is called with no lock of the registry held and calls
// every ender under mu_, so after Remove returns its ender never runs again;
// an ender must not call Add or Remove.
class SessionEndersT {
 public:
  using EnderFn = std::function<void(const std::string& login)>;
  int Add(EnderFn fn);
  void Remove(int id);
  void End(const std::string& login);

 private:
  std::mutex mu_;
  std::map<int, EnderFn> enders_;
  int next_ = 0;
};

SessionEndersT& SessionEnders();

}  // namespace server
