// What slows password guessing in both protocols: the back-off of failed
// logins, and the decoy salt of a login that is not registered.
//
// LoginGuardT counts failures per client host and per (host, login) pair. From
// the third failure of either count, the refusal waits: 250 ms, doubling with
// each further failure, at most 4 s. A key quiet for a minute is forgotten; a
// success clears its (host, login) count. No count is shared between hosts, so
// a client slows only refusals to its own host. The caller does the waiting
// (a sleep on a connection's thread, a timer on an I/O loop), so the guard
// never blocks and no caller waits on another's behalf. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace server {

class LoginGuardT {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  struct OptionsT {
    int free_failures = 2;  // failures answered at once, per key
    std::chrono::milliseconds first_delay{250};
    std::chrono::milliseconds max_delay{4000};
    std::chrono::seconds forget_after{60};
    size_t max_keys = 20000;  // the table never holds more
    NowFn now;                // steady_clock::now when empty
  };

  LoginGuardT() : LoginGuardT(OptionsT{}) {}
  explicit LoginGuardT(OptionsT options);
  LoginGuardT(const LoginGuardT&) = delete;
  LoginGuardT& operator=(const LoginGuardT&) = delete;

  // Records a failed login (or handshake) of `login` from `address` (a host,
  // or host and port as the network layer reports it) and gives how long the
  // refusal waits before it is sent.
  std::chrono::milliseconds Failed(std::string_view address, std::string_view login);

  // Records a successful login: the (host, login) count starts again. The
  // host's own count stays, so one good account does not open the door to
  // guessing the others.
  void Succeeded(std::string_view address, std::string_view login);

  size_t KeyCount() const;

 private:
  struct EntryT {
    int failures = 0;
    Clock::time_point last;
  };

  Clock::time_point Now() const;
  // The entry of `key` after its quiet-minute reset; makes room when full.
  EntryT& Touch(const std::string& key, Clock::time_point now);
  std::chrono::milliseconds DelayOf(int failures) const;

  const OptionsT options_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, EntryT> keys_;  // guarded by mu_
};

// The one guard of the process, shared by the TCP and web logins.
LoginGuardT& LoginGuard();

// The salt handed out for a login that is not registered: derived from an
// HMAC-SHA256 of a process secret (random at start) and the lower-cased
// login, in the form of a real salt, so the same unknown login gets the same
// salt on every connection until the process restarts.
std::string DecoySalt(std::string_view login);

// The same with an explicit secret, for tests.
std::string DecoySaltWith(std::string_view secret, std::string_view login);

}  // namespace server
