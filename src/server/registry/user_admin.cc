/*
 * Applies the rules for user changes on top of the registry, which does the storing. A change or
 * removal takes the registered record, checks it against the caller's rights and hands the same
 * record back to the registry as the expected one. The checks run outside the registry's lock, and
 * this hand-back is what keeps them valid. Sessions are ended last, once the store has accepted
 * the change and the registry's lock is free again.
 */
#include "server/registry/user_admin.h"

#include <utility>
#include <vector>

#include "cobaltine/structs/record_map.h"
#include "foundation/cust_error/errors.h"

namespace server {

namespace {

using cust_error::Error;
using cust_error::Result;

constexpr size_t kMinTokenLength = 4;

// The rights of a record, in one order, for the escalation checks.
std::vector<bool> RightsOf(const PermissionT& p) {
  // A right added to PermissionT must be added here as well, or HoldsRights would not see it and
  // anyone could grant it. The address is not a right and stays out.
  return {p.UrlGet,     p.UrlSet,     p.CreateUser,   p.DeleteUser,    p.CreateSeries,
          p.DeleteSeries, p.CreateBase, p.DeleteBase, p.CreateTask,    p.DeleteTask,
          p.CreateBackup, p.ControlBackup, p.DeleteBackup};
}

// A change that must end the user's live sessions.
bool EndsSessions(const UserT& before, const UserT& after) {
  // Enabling a disabled user ends nothing; only the step from enabled to disabled counts.
  return after.Login != before.Login || (after.Disabled && !before.Disabled) ||
         !(after.Permission == before.Permission);
}

}  // namespace

bool HoldsRights(const PermissionT& caller, const PermissionT& wanted) {
  const std::vector<bool> have = RightsOf(caller);
  const std::vector<bool> want = RightsOf(wanted);
  // If `wanted` has CreateTask on and the caller has it off, the result is false. A record with
  // every right off passes for any caller.
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] && !have[i]) return false;
  }
  return true;
}

Result<UserPtr> CreateUser(LoginsT& users, const UserT& caller, NewUserT req) {
  UserT u;
  u.Login = LowerLogin(req.Login);
  if (u.Login.empty()) return Error(cust_error::IncorrectLoginLength);
  if (!req.Token.empty() && req.Token.size() < kMinTokenLength) {
    return Error(cust_error::IncorrectTokenLength);
  }
  if (!HoldsRights(caller.Permission, req.Permission)) {
    return Error(cust_error::IncorrectAccesDenied);
  }
  u.Name = std::move(req.Name);
  u.Token = std::move(req.Token);
  u.Salt = LoginsT::NewSalt();
  u.Password = PasswordDigest(req.Password, u.Salt);
  u.Disabled = req.Disabled;
  u.Permission = std::move(req.Permission);
  // The registry takes the id and checks the login and token in one step.
  return users.Add(std::move(u));
}

Result<UserPtr> ChangeUser(LoginsT& users, const UserT& caller, std::string_view login,
                           const UserChangeT& change) {
  auto found = users.Get(LowerLogin(login));
  if (!found.ok()) return found.error();
  const UserPtr cur = *found;

  // The registered record is shared with readers, so the edits go to a copy.
  UserT u = *cur;
  if (change.Login) {
    u.Login = LowerLogin(*change.Login);
    if (u.Login.empty()) return Error(cust_error::IncorrectLoginLength);
  }
  // The salt stays the same through a change, so a new login alone leaves the stored digest valid.
  if (change.Password) u.Password = PasswordDigest(*change.Password, u.Salt);
  if (change.Name) u.Name = *change.Name;
  // Sending back the current token skips the length check. An empty text for a user who has a
  // token is refused, since 0 is below 4.
  if (change.Token && *change.Token != cur->Token) {
    if (change.Token->size() < kMinTokenLength) return Error(cust_error::IncorrectTokenLength);
    u.Token = *change.Token;
  }
  if (change.Disabled) u.Disabled = *change.Disabled;
  if (change.Permission) change.Permission(u.Permission);

  if (cur->ID == 0) {
    // The protected user keeps its login, rights, address and flag, so the
    // server always has one user who can administer it.
    const bool self = caller.ID == 0 && caller.Login == cur->Login;
    // `u` already holds the requested values, so a request that repeats the current ones is no
    // change and passes.
    if (!self || u.Login != cur->Login || u.Disabled != cur->Disabled ||
        !(u.Permission == cur->Permission)) {
      return Error(cust_error::UserCanNotByChanged);
    }
  }
  // Both checks are needed: taking DeleteBase away from a user leaves nothing the caller lacks in
  // `u`, so only the check on `cur` stops a caller without that right.
  if (!HoldsRights(caller.Permission, cur->Permission) ||
      !HoldsRights(caller.Permission, u.Permission)) {
    return Error(cust_error::IncorrectAccesDenied);
  }
  const UserT before = *cur;
  // Fails if the record was replaced since Get, because the rights checked above would then be
  // those of an outdated record.
  if (Error err = users.Replace(cur->Login, u, cur)) return err;
  auto stored = users.Get(u.Login);
  // Sessions run under the old login. They end before the read-back error is returned, so they end
  // even if the user was removed in the meantime.
  if (EndsSessions(before, u)) SessionEnders().End(before.Login);
  if (!stored.ok()) return stored.error();
  return stored;
}

Result<UserPtr> RemoveUser(LoginsT& users, const UserT& caller, std::string_view login) {
  auto found = users.Get(LowerLogin(login));
  if (!found.ok()) return found.error();
  const UserPtr cur = *found;
  if (cur->ID == 0) return Error(cust_error::ErrorCantRemoveUser);
  if (!HoldsRights(caller.Permission, cur->Permission)) {
    return Error(cust_error::IncorrectAccesDenied);
  }
  if (Error err = users.Remove(*cur, cur)) return err;
  SessionEnders().End(cur->Login);
  return cur;
}

cross_def::Map UserEventMap(const UserT& u) {
  UserT shown = u;
  shown.Token.clear();
  shown.Password.clear();
  shown.Salt.clear();
  return cobaltine::Map(shown, "json");
}

int SessionEndersT::Add(EnderFn fn) {
  std::lock_guard lk(mu_);
  // Ids count up and are not reused, so a repeated Remove cannot hit another server's ender.
  const int id = next_++;
  enders_.emplace(id, std::move(fn));
  return id;
}

void SessionEndersT::Remove(int id) {
  std::lock_guard lk(mu_);
  enders_.erase(id);
}

void SessionEndersT::End(const std::string& login) {
  // The lock is held across the callbacks, so a slow ender delays Remove and any other End.
  std::lock_guard lk(mu_);
  for (const auto& [id, fn] : enders_) fn(login);
}

SessionEndersT& SessionEnders() {
  static auto* enders = new SessionEndersT;  // immortal: servers may outlive main
  return *enders;
}

}  // namespace server
