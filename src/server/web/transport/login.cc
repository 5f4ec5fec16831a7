// GET "login": the salt step and the proof step of a web login, or a token.
// The key handed out with the salt is a one-time random key of the login and
// the client's host; a proof made with any other key is refused. A proof or a
// token is checked only in its host's turn of the back-off and after its
// wait, so guesses sent side by side are checked no faster than guesses sent
// one by one, and right ones sent side by side do not wait for each other.
#include <openssl/crypto.h>

#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"
#include "foundation/text/ordered_json_writer.h"
#include "server/registry/address.h"
#include "server/web/transport/server_impl.h"

namespace server::web {

namespace {

bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

ResponseT Body(const RequestT& req, std::string body) {
  ResponseT res{http::status::ok, req.version()};
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

}  // namespace

LoginPlanT PlanLogin(WebServerT::Impl& s, const RequestT& req, const TargetT& target,
                     const std::string& remote, LoginGuardT::WakeFn wake) {
  const std::optional<std::string> token = QueryValue(target.raw_query, "token");
  const std::optional<std::string> login = QueryValue(target.raw_query, "login");
  const std::optional<std::string> pass = QueryValue(target.raw_query, "pass");
  if (!token && !login) return {Body(req, R"({"status":"error"})")};

  if (!token && !pass) {
    const std::string lower = LowerLogin(*login);
    LoginSaltT salt = s.users.GetLoginSalt(lower);
    if (salt.Err && s.opts.decoy_salt) salt.Salt = s.opts.decoy_salt(lower);
    const std::string key = s.self.LoginKeys().Issue(lower, HostOf(remote));
    util::OrderedJsonWriter w;
    w.BeginObject().Key("status").String("ok").Key("salt").String(salt.Salt);
    w.Key("key").String(key).EndObject();
    return {Body(req, w.Take())};
  }
  LoginPlanT plan;
  if (s.opts.login_guard != nullptr) {
    plan.attempt = s.opts.login_guard->Attempt(remote, AttemptLogin(target), std::move(wake));
  }
  return plan;
}

std::string AttemptLogin(const TargetT& target) {
  const std::optional<std::string> token = QueryValue(target.raw_query, "token");
  if (token && !token->empty()) return std::string();
  return LowerLogin(QueryValue(target.raw_query, "login").value_or(""));
}

ResponseT CheckLogin(WebServerT::Impl& s, const RequestT& req, const TargetT& target,
                     const std::string& remote, bool check, LoginGuardT::AttemptT* attempt) {
  const std::optional<std::string> token = QueryValue(target.raw_query, "token");
  const std::optional<std::string> pass = QueryValue(target.raw_query, "pass");
  const std::string host = HostOf(remote);
  const std::string who = AttemptLogin(target);
  cust_error::Result<UserPtr> user = cust_error::IncorrectLoginOrPassword;
  if (!check) {
    logger::ErrorLogger.Println(remote + " login refused unchecked: too many attempts wait");
  } else if (token && !token->empty()) {
    user = s.users.ValidateToken(*token, remote);
  } else if (!token && pass) {
    // The proof names no key: try the keys handed to this login and host.
    std::optional<std::string> used;
    cust_error::Result<UserPtr> known = s.users.Get(who);
    if (known.ok()) {
      for (const std::string& k : s.self.LoginKeys().Keys(who, host)) {
        if (SameSecret(LoginProof((*known)->Password, k), *pass)) {
          used = k;
          break;
        }
      }
    }
    if (used) {
      s.self.LoginKeys().Take(who, host, *used);
      user = s.users.ValidateLogin(who, *pass, *used, remote);
    }
  }
  // Reported before the answer goes out, so a slow reader never holds the turn.
  if (!user.ok()) {
    if (attempt != nullptr) attempt->Failed();
    return Body(req, user.error().Text());
  }
  if (attempt != nullptr) attempt->Succeeded();
  s.self.Keys().Sweep();
  const std::string key = s.self.Keys().Add((*user)->Login);
  util::OrderedJsonWriter w;
  w.BeginObject().Key("status").String("ok").Key("session-uid").String(key).EndObject();
  ResponseT res = Body(req, w.Take());
  res.set("session-uid", key);
  return res;
}

}  // namespace server::web
