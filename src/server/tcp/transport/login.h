// The login steps a TCP connection runs before its first command: the salt
// and key of a login name, the proof of the password, the resumption of a
// dropped session, and the protocol version probe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "server/registry/connections.h"
#include "server/registry/login_guard.h"
#include "server/registry/users.h"
#include "server/tcp/transport/conn_impl.h"
#include "server/tcp/transport/sessions.h"

namespace server::tcp {

// Step codes, read only before login.
enum LoginStep : uint8_t {
  kLoginGetKeys = 0,
  kLoginValidPass = 1,
  kRestoreSession = 2,
  kGetProtocolVersion = 254,
};

inline constexpr int32_t kMaxLoginField = 255;
inline constexpr int32_t kMaxSessionUid = 20;
inline constexpr std::chrono::milliseconds kLoginStepTimeout{5000};
inline constexpr std::chrono::milliseconds kLoginDeadline{30000};

struct LoginEnvT {
  LoginsT* users = nullptr;
  SessionsT* sessions = nullptr;
  Con* connects = nullptr;
  const ConnectT* record = nullptr;  // the connection's entry in `connects`
  int64_t try_connect = 1;           // failed steps 1 and 2 allowed; below 1 counts as 1
  std::chrono::milliseconds step_timeout = kLoginStepTimeout;
  // The login ends here whatever the client sends meanwhile.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  const std::atomic<bool>* stop = nullptr;
  LoginGuardT* guard = nullptr;  // null: LoginGuard()
};

struct LoginResultT {
  bool ok = false;  // logged in or resumed; the uid is live
  std::string uid;
};

// Runs the steps until the connection has logged in or resumed (the user,
// bindings, ring and a started queue are in `c`), or must end.
LoginResultT RunLogin(ConnImplT& c, const LoginEnvT& env);

}  // namespace server::tcp
