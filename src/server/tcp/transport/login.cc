#include "server/tcp/transport/login.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"
#include "foundation/util/big_endian.h"
#include "foundation/util/uid.h"
#include "server/registry/address.h"
#include "server/tcp/commands/cached_writes.h"

namespace server::tcp {

namespace {

using cust_error::Error;

// How often a login waiting for its turn looks at the server's stop.
constexpr std::chrono::milliseconds kStopPoll{50};

void SetWriteTimeout(int fd, std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = d.count() / 1000;
  tv.tv_usec = (d.count() % 1000) * 1000;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Reads the length of a step and its bytes; a length out of 0..`max` ends the
// connection without a word, as does a failed read.
bool ReadStepField(ConnImplT& c, int32_t max, std::string* out) {
  auto n = c.Reader().GetLenPacket();
  if (!n.ok()) {
    logger::ErrorLogger.Println(n.error().Text());
    return false;
  }
  if (*n > max) return false;
  std::vector<uint8_t> bytes;
  if (Error e = c.Reader().GetBuff(bytes, *n, max)) {
    logger::ErrorLogger.Println("error read packet", e.Text());
    return false;
  }
  out->assign(bytes.begin(), bytes.end());
  return true;
}

class Login {
 public:
  Login(ConnImplT& c, const LoginEnvT& env)
      : c_(c),
        env_(env),
        guard_(env.guard != nullptr ? *env.guard : LoginGuard()),
        tries_(env.try_connect),
        key_(util::RandomHex(32)) {}

  LoginResultT Run() {
    SetWriteTimeout(c_.fd(), env_.step_timeout);
    LoginResultT r;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= env_.deadline) {
        logger::ErrorLogger.Println("tcp:", c_.RemoteAddr(), "did not log in in time");
        break;
      }
      c_.Reader().SetDeadline(std::min(now + env_.step_timeout, env_.deadline));
      if (env_.stop != nullptr && env_.stop->load()) break;
      auto step = c_.Reader().ReadByte();
      if (!step.ok()) {
        logger::ErrorLogger.Println("error read packet type", step.error().Text());
        break;
      }
      Next n = Next::kEnd;
      switch (*step) {
        case kLoginGetKeys:
          n = GetKeys();
          break;
        case kLoginValidPass:
          n = ValidPass();
          break;
        case kRestoreSession:
          n = Restore();
          break;
        case kGetProtocolVersion:
          n = Version();
          break;
        default:
          logger::ErrorLogger.Println("unknown command");
          break;
      }
      if (n == Next::kDone) {
        r.ok = true;
        r.uid = uid_;
        break;
      }
      if (n == Next::kEnd) break;
    }
    c_.Reader().SetDeadline(std::nullopt);
    SetWriteTimeout(c_.fd(), std::chrono::milliseconds(0));
    if (!r.ok && !uid_.empty()) {
      // Logged in but the reply could not go out: the session is kept as any dropped one.
      r.ok = true;
      r.uid = uid_;
      c_.MarkEnded();
    }
    return r;
  }

 private:
  enum class Next { kStep, kDone, kEnd };

  // A failed step 1 or 2 that counts: the last allowed one ends the connection.
  Next Counted() {
    if (tries_ <= 1) return Next::kEnd;
    --tries_;
    return Next::kStep;
  }

  Next GetKeys() {
    std::string login;
    if (!ReadStepField(c_, kMaxLoginField, &login)) return Next::kEnd;
    login_ = login;
    if (env_.connects != nullptr && env_.record != nullptr) {
      env_.connects->SetUser(*env_.record, login_);
    }
    const LoginSaltT salt = env_.users->GetLoginSalt(login_);
    std::vector<uint8_t> payload(salt.Salt.begin(), salt.Salt.end());
    payload.push_back(0);
    payload.insert(payload.end(), key_.begin(), key_.end());
    if (c_.SendRaw(DataReply(payload))) return Next::kEnd;
    return Next::kStep;
  }

  // Puts an attempt of `login` in the back-off's line of this host and waits
  // for its turn and its wait: a proof is checked only then, so parallel
  // guesses from one host are checked no faster than sequential ones. The
  // caller reports the outcome before it answers, so a slow reader never
  // holds the turn. False when the server stops meanwhile; `check` false when
  // the attempt is to be refused unchecked.
  bool BackOff(std::string_view login, LoginGuardT::AttemptT* attempt, bool* check) {
    struct Signal {
      std::mutex mu;
      std::condition_variable cv;
      bool woken = false;  // guarded by mu
    };
    auto signal = std::make_shared<Signal>();
    *attempt = guard_.Attempt(c_.RemoteAddr(), login, [signal] {
      std::lock_guard lock(signal->mu);
      signal->woken = true;
      signal->cv.notify_one();
    });
    for (;;) {
      if (Stopping()) return false;
      const LoginGuardT::StepT step = attempt->Next();
      if (step.kind == LoginGuardT::StepT::kWait) {
        // Short naps, so a stop is seen.
        std::unique_lock lock(signal->mu);
        signal->cv.wait_for(lock, std::min<std::chrono::milliseconds>(step.wait, kStopPoll),
                            [&] { return signal->woken; });
        signal->woken = false;
        continue;
      }
      // Its turn, or its refusal: the wait is its own.
      const auto until = std::chrono::steady_clock::now() + step.wait;
      for (auto now = std::chrono::steady_clock::now(); now < until;
           now = std::chrono::steady_clock::now()) {
        if (Stopping()) return false;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(until - now, kStopPoll));
      }
      *check = step.kind == LoginGuardT::StepT::kCheck;
      return true;
    }
  }

  bool Stopping() const { return env_.stop != nullptr && env_.stop->load(); }

  Next ValidPass() {
    std::string proof;
    if (!ReadStepField(c_, kMaxLoginField, &proof)) return Next::kEnd;
    LoginGuardT::AttemptT attempt;
    bool check = true;
    if (!BackOff(login_, &attempt, &check)) return Next::kEnd;
    cust_error::Result<UserPtr> user = cust_error::IncorrectLoginOrPassword;
    if (check) {
      user = env_.users->ValidateLogin(login_, proof, key_, c_.RemoteAddr());
    } else {
      logger::ErrorLogger.Println("tcp:", c_.RemoteAddr(),
                                  "login refused unchecked: too many attempts wait");
    }
    if (!user.ok()) {
      attempt.Failed();
      if (c_.SendError(user.error())) return Next::kEnd;
      return Counted();
    }
    attempt.Succeeded();
    logger::InfoLogger.Println("user", login_, "enter");
    c_.SetUser(*user);
    c_.SetErrorStack(std::make_shared<StackT>(1000));
    c_.StartQueue();
    uid_ = env_.sessions->Register();
    std::vector<uint8_t> payload(4 + uid_.size());
    util::PutI32(payload.data(), static_cast<int32_t>(uid_.size()));
    std::copy(uid_.begin(), uid_.end(), payload.begin() + 4);
    if (c_.SendRaw(DataReply(payload))) return Next::kEnd;
    return Next::kDone;
  }

  Next Restore() {
    std::string uid;
    auto n = c_.Reader().GetLenPacket();
    if (!n.ok()) {
      logger::ErrorLogger.Println(n.error().Text());
      return Next::kEnd;
    }
    if (*n > kMaxSessionUid) return Next::kEnd;
    std::vector<uint8_t> bytes;
    if (Error e = c_.Reader().GetBuff(bytes, *n, kMaxSessionUid)) {
      logger::ErrorLogger.Println("error read session", e.Text());
      (void)c_.SendError(Error(cust_error::TcpInvalidSession));
      return Next::kEnd;
    }
    uid.assign(bytes.begin(), bytes.end());
    // Guessing session uids backs off as guessing passwords does.
    LoginGuardT::AttemptT attempt;
    bool check = true;
    if (!BackOff("", &attempt, &check)) return Next::kEnd;
    SessionT s;
    const SessionsT::Resume resume =
        check ? env_.sessions->TakeBack(uid, c_.Ip(), &s) : SessionsT::Resume::kUnknown;
    if (resume != SessionsT::Resume::kOk) attempt.Failed();
    switch (resume) {
      case SessionsT::Resume::kBusy:
        (void)c_.SendError(Error(cust_error::TcpInvalidSessionBusy));
        return Next::kEnd;
      case SessionsT::Resume::kWrongAddress:
        (void)c_.SendError(Error(cust_error::TcpInvalidSession));
        return Next::kEnd;
      case SessionsT::Resume::kUnknown:
        if (c_.SendError(Error(cust_error::TcpInvalidSession))) return Next::kEnd;
        return Counted();
      case SessionsT::Resume::kOk:
        break;
    }
    // The session's copy of its user may be stale: the user may have been
    // removed, disabled or bound to another address since.
    auto fresh = env_.users->Get(s.User != nullptr ? s.User->Login : std::string());
    if (!fresh.ok() || (*fresh)->Disabled ||
        !AddressPermitted((*fresh)->Permission.Ip, c_.RemoteAddr())) {
      attempt.Failed();
      logger::ErrorLogger.Println("tcp: session of", s.User != nullptr ? s.User->Login : "",
                                  "refused: the user may no longer log in");
      env_.sessions->Release(s.Dbs);
      env_.sessions->Forget(uid);
      (void)c_.SendError(Error(cust_error::TcpInvalidSession));
      return Next::kEnd;
    }
    attempt.Succeeded();
    c_.SetUser(*fresh);
    c_.AdoptBindings(std::move(s.Dbs));
    c_.SetErrorStack(s.ErrorStack != nullptr ? s.ErrorStack : std::make_shared<StackT>(1000));
    c_.StartQueue();
    uid_ = uid;
    if (c_.SendDone()) return Next::kEnd;
    return Next::kDone;
  }

  Next Version() {
    static constexpr uint8_t kReply[] = {0, 0, 0, 0, 1, 1};
    if (c_.SendRaw(kReply)) return Next::kEnd;
    return Next::kStep;
  }

  ConnImplT& c_;
  const LoginEnvT& env_;
  LoginGuardT& guard_;
  int64_t tries_;
  const std::string key_;  // fresh per connection, so a captured proof is worth nothing
  std::string login_;      // of the last step 0
  std::string uid_;        // set once logged in or resumed
};

}  // namespace

LoginResultT RunLogin(ConnImplT& c, const LoginEnvT& env) { return Login(c, env).Run(); }

}  // namespace server::tcp
