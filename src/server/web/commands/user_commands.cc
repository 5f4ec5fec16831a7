// The user commands: list, show, create, change and remove users. The rules
// (lower-cased logins, tokens, the protected user, no escalation of rights,
// the end of a changed user's sessions, a change made in one step on the
// registered record) are the registry's user operations
// (server/registry/user_admin.h), which the binary protocol's user commands
// call too; these handlers read the JSON form and map the errors. Replies and
// events never carry a password, digest, salt or token.
#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "foundation/cust_error/errors.h"
#include "server/registry/user_admin.h"
#include "server/registry/users.h"
#include "server/web/commands/command_util.h"
#include "server/web/commands/commands.h"

namespace server::web {

namespace {

using cust_error::Error;
using cust_error::Result;

// A registry error without a number (a store failure).
constexpr int64_t kStoreCode = 11000;

std::atomic<LoginsT*> test_users{nullptr};

LoginsT& Registry() {
  LoginsT* t = test_users.load();
  return t != nullptr ? *t : Users();
}

// The nine rights a web client sees and sets, by their keys.
using RightField = bool PermissionT::*;
constexpr std::array<std::pair<const char*, RightField>, 9> kRights = {{
    {"create_user", &PermissionT::CreateUser},
    {"delete_user", &PermissionT::DeleteUser},
    {"create_series", &PermissionT::CreateSeries},
    {"delete_series", &PermissionT::DeleteSeries},
    {"create_base", &PermissionT::CreateBase},
    {"delete_base", &PermissionT::DeleteBase},
    {"create_backup", &PermissionT::CreateBackup},
    {"control_backup", &PermissionT::ControlBackup},
    {"delete_backup", &PermissionT::DeleteBackup},
}};

OJson UserJson(const UserT& u) {
  OJson perm = OJson::object();
  for (const auto& [key, field] : kRights) perm[key] = u.Permission.*field;
  perm["ip"] = u.Permission.Ip;
  OJson o = OJson::object();
  o["id"] = u.ID;
  o["login"] = u.Login;
  o["password"] = "";
  o["token"] = "";
  o["name"] = u.Name;
  o["permission"] = std::move(perm);
  o["disabled"] = u.Disabled;
  return o;
}

// A "permission" object read whole: each right key present must be a
// boolean and "ip" a text (13006 otherwise); absent keys change nothing.
struct RightsEditT {
  std::array<std::optional<bool>, kRights.size()> rights;
  std::optional<std::string> ip;

  void Apply(PermissionT& p) const {
    for (size_t i = 0; i < kRights.size(); ++i) {
      if (rights[i]) p.*kRights[i].second = *rights[i];
    }
    if (ip) p.Ip = *ip;
  }
};

Result<RightsEditT> ReadRights(const Json& perm) {
  RightsEditT e;
  for (size_t i = 0; i < kRights.size(); ++i) {
    const Json* v = Member(perm, kRights[i].first);
    if (v == nullptr) continue;
    if (!v->is_boolean()) return Error(cust_error::IncorrectAccesDenied);
    e.rights[i] = v->get<bool>();
  }
  if (const Json* ip = Member(perm, "ip")) {
    if (!ip->is_string()) return Error(cust_error::IncorrectAccesDenied);
    e.ip = ip->get<std::string>();
  }
  return e;
}

// The registry's refusals as this protocol names them.
Error Refusal(const Error& err) {
  if (cust_error::Is(err, cust_error::IncorrectUserExist)) return cust_error::IncorrectLogin;
  return err;
}

Error BadPacket(OutPacketT& out) { return Fail(out, Error(cust_error::BadPacket)); }

// The login of "p", lower-cased: 11013 when it is no text.
Result<std::string> LoginOf(const Json& p) {
  std::optional<std::string> login = Text(p, "login");
  if (!login) return Error(cust_error::IncorrectParamLogin);
  return LowerLogin(*login);
}

// The session's user, on whose behalf a change is made.
Result<UserPtr> Caller(const SessionI& session) { return Registry().Get(session.Login()); }

}  // namespace

void SetUsersForTest(LoginsT* users) { test_users.store(users); }

Error GetUserList(const InPacketT&, OutPacketT& out, SessionI&) {
  OJson list = OJson::object();
  for (const UserPtr& u : Registry().GetAll()) list[u->Login] = UserJson(*u);
  out.Param = OJson::object();
  out.Param["UserList"] = std::move(list);
  return {};
}

Error GetUser(const InPacketT& in, OutPacketT& out, SessionI&) {
  if (!in.Param.is_object()) return BadPacket(out);
  auto login = LoginOf(in.Param);
  if (!login.ok()) return Fail(out, login.error());
  auto u = Registry().Get(*login);
  if (!u.ok()) return Fail(out, u.error(), kStoreCode);
  out.Param = OJson::object();
  out.Param["UserInst"] = UserJson(**u);
  return {};
}

Error AddUser(const InPacketT& in, OutPacketT& out, SessionI& session) {
  const Json& p = in.Param;
  if (!p.is_object()) return BadPacket(out);
  auto login = LoginOf(p);
  if (!login.ok()) return Fail(out, login.error());
  if (login->empty()) return Fail(out, Error(cust_error::IncorrectLoginLength));
  if (Registry().Get(*login).ok()) return Fail(out, Error(cust_error::IncorrectLogin));
  std::optional<std::string> password = Text(p, "password");
  if (!password) return Fail(out, Error(cust_error::IncorrectPassword));
  NewUserT req;
  req.Login = *login;
  req.Password = std::move(*password);
  if (const Json* token = Member(p, "token"); token != nullptr && !token->is_null()) {
    // A token of another type would silently leave the user without one.
    if (!token->is_string()) return Fail(out, Error(cust_error::IncorrectUserToken));
    req.Token = token->get<std::string>();
  }
  req.Disabled = Bool(p, "disabled").value_or(false);
  req.Name = Text(p, "name").value_or("");
  if (const Json* perm = Object(p, "permission")) {
    auto rights = ReadRights(*perm);
    if (!rights.ok()) return Fail(out, rights.error());
    req.Permission.Ip.push_back('*');  // an object, even {}: any address
    rights->Apply(req.Permission);
  }
  auto caller = Caller(session);
  if (!caller.ok()) return Fail(out, caller.error(), kStoreCode);
  // The login and token are checked again, with the id drawn, in one step
  // of the registry: of two requests for one login the second gets 13001.
  auto u = CreateUser(Registry(), **caller, std::move(req));
  if (!u.ok()) return Fail(out, Refusal(u.error()), kStoreCode);
  out.Param = OJson::object();
  out.Param["UserInst"] = UserJson(**u);
  return {};
}

Error UpdateUser(const InPacketT& in, OutPacketT& out, SessionI& session) {
  const Json& p = in.Param;
  if (!p.is_object()) return BadPacket(out);
  auto login = LoginOf(p);
  if (!login.ok()) return Fail(out, login.error());
  auto registered = Registry().Get(*login);
  if (!registered.ok()) return Fail(out, registered.error(), kStoreCode);
  const Json* inst = Object(p, "UserInst");
  if (inst == nullptr) return Fail(out, Error(cust_error::IncorrectUserInst));

  UserChangeT change;
  change.Login = Text(*inst, "login");
  if (change.Login) {
    const std::string wanted = LowerLogin(*change.Login);
    if (wanted.empty()) return Fail(out, Error(cust_error::IncorrectLoginLength));
    // The user's own current login is its to keep.
    auto holder = Registry().Get(wanted);
    if (holder.ok() && (*holder)->Login != (*registered)->Login) {
      return Fail(out, Error(cust_error::IncorrectLogin));
    }
  }
  change.Password = Text(*inst, "password");
  change.Token = Text(*inst, "token");
  change.Disabled = Bool(*inst, "disabled");
  change.Name = Text(*inst, "name");
  RightsEditT rights;
  if (const Json* perm = Object(*inst, "permission")) {
    auto read = ReadRights(*perm);
    if (!read.ok()) return Fail(out, read.error());
    rights = std::move(*read);
    change.Permission = [&rights](PermissionT& perm_out) { rights.Apply(perm_out); };
  }
  auto caller = Caller(session);
  if (!caller.ok()) return Fail(out, caller.error(), kStoreCode);
  // Made on the registered record and stored only while it is still the one
  // read, so two concurrent changes never undo each other.
  auto u = ChangeUser(Registry(), **caller, (*registered)->Login, change);
  if (!u.ok()) return Fail(out, Refusal(u.error()), kStoreCode);
  out.Param = OJson::object();
  out.Param["UserInst"] = UserJson(**u);
  return {};
}

Error RemoveUser(const InPacketT& in, OutPacketT& out, SessionI& session) {
  const Json& p = in.Param;
  if (!p.is_object()) return BadPacket(out);
  auto login = LoginOf(p);
  if (!login.ok()) return Fail(out, login.error());
  if (!Registry().Get(*login).ok()) return Fail(out, Error(cust_error::IncorrectParamLogin));
  auto caller = Caller(session);
  if (!caller.ok()) return Fail(out, caller.error(), kStoreCode);
  auto removed = server::RemoveUser(Registry(), **caller, *login);
  if (!removed.ok()) {
    const Error& err = removed.error();
    if (cust_error::Is(err, cust_error::IncorrectUserNotFound)) {
      return Fail(out, Error(cust_error::IncorrectParamLogin));
    }
    if (cust_error::Is(err, cust_error::IncorrectAccesDenied) ||
        cust_error::Is(err, cust_error::ErrorCantRemoveUser)) {
      return Fail(out, err);
    }
    return Fail(out, Error::WithContext(cust_error::ErrorCantRemoveUser, err.Text(), err));
  }
  out.Param = OJson::object();
  out.Param["login"] = (*removed)->Login;
  return {};
}

}  // namespace server::web
