// Handlers of the user commands: list, show, create, change, remove. The
// rules (lower-cased logins, tokens, the protected user, no escalation, the
// end of a changed user's sessions) are the registry's user operations
// (server/registry/user_admin.h); these handlers read the wire form, map the
// numbered errors onto this protocol's reply texts and publish the events.
// Replies and events never carry a token, a salt or a password digest.
#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "foundation/cust_error/errors.h"
#include "foundation/event/event.h"
#include "server/registry/user_admin.h"
#include "server/tcp/commands/handlers.h"
#include "server/tcp/commands/tcp_encode.h"

namespace server::tcp {

namespace {

using cust_error::Error;

constexpr std::string_view kIncorrectLogin = "incorrect login";
constexpr std::string_view kBadLogin = "bad login";
constexpr std::string_view kIncorrectPassword = "incorrect password";
constexpr std::string_view kUserNotFound = "user not found";
constexpr std::string_view kCantRemove = "cant remove this user";

std::atomic<LoginsT*> test_users{nullptr};

LoginsT& Registry() {
  LoginsT* t = test_users.load();
  return t != nullptr ? *t : Users();
}

void AddUserRecord(brisklet::BriskletT& w, const UserT& u) {
  w.AddString(u.Login);
  w.AddString(u.Name);
  w.AddBool(u.Disabled);
  w.AddBool(u.Permission.CreateUser);
  w.AddBool(u.Permission.DeleteUser);
  w.AddBool(u.Permission.CreateBase);
  w.AddBool(u.Permission.DeleteBase);
  w.AddBool(u.Permission.CreateSeries);
  w.AddBool(u.Permission.DeleteSeries);
  w.AddString(u.Permission.Ip);
}

int64_t UserRecordSize(const UserT& u) {
  return 12 + static_cast<int64_t>(u.Login.size() + u.Name.size() + u.Permission.Ip.size()) + 7;
}

// The fields of a create or change after its logins. A payload that ends
// early leaves texts empty and flags off; only the password must be there.
struct UserFields {
  std::optional<std::string> password;
  std::string name;
  bool disabled = false;
  bool rights[6] = {};
  std::string ip;
  std::optional<std::string> token;  // given only when its text is there

  void Apply(PermissionT& p) const {
    p.CreateUser = rights[0];
    p.DeleteUser = rights[1];
    p.CreateBase = rights[2];
    p.DeleteBase = rights[3];
    p.CreateSeries = rights[4];
    p.DeleteSeries = rights[5];
    p.Ip = ip;
  }
};

UserFields ReadFields(brisklet::BriskletT& r) {
  UserFields f;
  f.password = r.GetString();
  f.name = r.GetString().value_or("");
  f.disabled = r.GetBool().value_or(false);
  for (bool& right : f.rights) right = r.GetBool().value_or(false);
  f.ip = r.GetString().value_or("");
  f.token = r.GetString();
  return f;
}

// The reply text of a refusal of the registry's user operations.
Error Refusal(const Error& err) {
  if (cust_error::Is(err, cust_error::IncorrectLoginLength)) {
    return Error::Plain(std::string(kIncorrectLogin));
  }
  if (cust_error::Is(err, cust_error::IncorrectUserExist)) {
    return Error::Plain(std::string(kBadLogin));
  }
  return err;
}

}  // namespace

void SetUsersForTest(LoginsT* users) { test_users.store(users); }

// The request carries no payload.
Error HandleUserGetList(ConnT& c) {
  const std::vector<UserPtr> all = Registry().GetAll();
  int64_t size = 8;
  for (const UserPtr& u : all) size += UserRecordSize(*u);
  brisklet::BriskletT w = brisklet::NewFlow(0, size);
  w.AddInt64(static_cast<int64_t>(all.size()));
  for (const UserPtr& u : all) AddUserRecord(w, *u);
  return ReplyData(c, w);
}

Error HandleUserGetInfo(ConnT& c) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  brisklet::BriskletT r = brisklet::NewReader(*payload);
  std::optional<std::string> login = r.GetString();
  if (!login || login->empty()) return ReplyError(c, kIncorrectLogin);
  auto u = Registry().Get(LowerLogin(*login));
  if (!u.ok()) return ReplyError(c, std::string_view(*login));
  brisklet::BriskletT w = brisklet::NewFlow(0, UserRecordSize(**u) + 4);
  AddUserRecord(w, **u);
  w.AddString("");  // the token never leaves the server
  return ReplyData(c, w);
}

Error HandleUserCreate(ConnT& c) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  brisklet::BriskletT r = brisklet::NewReader(*payload);
  std::optional<std::string> login = r.GetString();
  if (!login || login->empty()) return ReplyError(c, kIncorrectLogin);
  if (Registry().Get(LowerLogin(*login)).ok()) return ReplyError(c, kBadLogin);
  UserFields f = ReadFields(r);
  if (!f.password) return ReplyError(c, kIncorrectPassword);
  // A token field that is there but empty is a token too short.
  if (f.token && f.token->empty()) return ReplyError(c, Error(cust_error::IncorrectTokenLength));

  NewUserT req;
  req.Login = std::move(*login);
  req.Password = std::move(*f.password);
  req.Name = f.name;
  req.Token = f.token.value_or("");
  req.Disabled = f.disabled;
  f.Apply(req.Permission);
  auto u = CreateUser(Registry(), c.User(), std::move(req));
  if (!u.ok()) return ReplyError(c, Refusal(u.error()));
  if (Error err = ReplyDone(c)) return err;
  PublishCommand(event::AddUser, "addUser", {{"UserInst", UserEventMap(**u)}});
  return {};
}

Error HandleUserRemove(ConnT& c) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  brisklet::BriskletT r = brisklet::NewReader(*payload);
  std::optional<std::string> login = r.GetString();
  if (!login || login->empty()) return ReplyError(c, kIncorrectLogin);
  auto removed = RemoveUser(Registry(), c.User(), *login);
  if (!removed.ok()) {
    const Error& err = removed.error();
    if (cust_error::Is(err, cust_error::IncorrectUserNotFound)) {
      return ReplyError(c, std::string_view(*login));
    }
    if (cust_error::Is(err, cust_error::ErrorCantRemoveUser)) return ReplyError(c, kCantRemove);
    return ReplyError(c, err);
  }
  if (Error err = ReplyDone(c)) return err;
  PublishCommand(event::RemoveUser, "removeUser", {{"login", *login}});
  return {};
}

Error HandleUserUpdate(ConnT& c) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  brisklet::BriskletT r = brisklet::NewReader(*payload);
  std::optional<std::string> current = r.GetString();
  if (!current || current->empty()) return ReplyError(c, kIncorrectLogin);
  auto registered = Registry().Get(LowerLogin(*current));
  if (!registered.ok()) return ReplyError(c, kUserNotFound);
  std::optional<std::string> login = r.GetString();
  if (!login || login->empty()) return ReplyError(c, kIncorrectLogin);
  // The user's own current login is its to keep.
  auto holder = Registry().Get(LowerLogin(*login));
  if (holder.ok() && *holder != *registered) return ReplyError(c, kBadLogin);
  UserFields f = ReadFields(r);
  if (!f.password) return ReplyError(c, kIncorrectPassword);

  UserChangeT change;
  change.Login = std::move(*login);
  change.Password = std::move(*f.password);
  change.Name = f.name;
  change.Token = f.token;
  change.Disabled = f.disabled;
  change.Permission = [&f](PermissionT& p) { f.Apply(p); };
  auto u = ChangeUser(Registry(), c.User(), (*registered)->Login, change);
  if (!u.ok()) {
    if (cust_error::Is(u.error(), cust_error::IncorrectUserNotFound)) {
      return ReplyError(c, kUserNotFound);
    }
    return ReplyError(c, Refusal(u.error()));
  }
  if (Error err = ReplyDone(c)) return err;
  PublishCommand(event::UpdateUser, "updateUser", {{"UserInst", UserEventMap(**u)}});
  return {};
}

}  // namespace server::tcp
