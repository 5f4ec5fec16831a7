// What slows password guessing in both protocols: the back-off of failed
// logins, and the decoy salt of a login that is not registered.
//
// LoginGuardT keeps a schedule per client host and per (host, login) pair.
// Every attempt takes the next free time of both before its proof is checked,
// and counts as failed until Succeeded says otherwise; so attempts sent side
// by side are checked no faster than the same attempts sent one after
// another. The first two failures of a key leave the next attempt free; from
// the third on the next one waits 250 ms, doubling with each further failure,
// at most 4 s. An attempt whose time lies more than `max_wait` ahead is not
// checked at all: it is refused after `max_delay`, so waiting attempts never
// pile up. A key quiet for a minute is forgotten. No key is shared between
// hosts, so a client slows only attempts from its own host. The caller does
// the waiting (a sleep on a connection's thread, a timer on an I/O loop), so
// the guard never blocks and no caller waits on another's behalf. Thread-safe.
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
    int free_failures = 2;  // failures that leave the next attempt free, per key
    std::chrono::milliseconds first_delay{250};
    std::chrono::milliseconds max_delay{4000};
    std::chrono::milliseconds max_wait{10000};  // further ahead: refused unchecked
    std::chrono::seconds forget_after{60};
    size_t max_keys = 20000;  // the table never holds more
    NowFn now;                // steady_clock::now when empty
  };

  LoginGuardT() : LoginGuardT(OptionsT{}) {}
  explicit LoginGuardT(OptionsT options);
  LoginGuardT(const LoginGuardT&) = delete;
  LoginGuardT& operator=(const LoginGuardT&) = delete;

  struct AttemptT {
    // False: too many attempts wait already; refuse without checking.
    bool check = true;
    // How long the caller waits before it checks (or refuses).
    std::chrono::milliseconds wait{0};
  };

  // Takes the time of one login attempt of `login` from `address` (a host, or
  // host and port as the network layer reports it) and counts it as failed.
  // A refusal decided before any wait (an unknown session key) takes one too
  // and waits before it is sent.
  AttemptT Attempt(std::string_view address, std::string_view login);

  // The attempt of `login` from `address` succeeded: the (host, login) count
  // starts again and the host's count gives this attempt back. The host's
  // earlier failures stay, so one good account does not open the door to
  // guessing the others.
  void Succeeded(std::string_view address, std::string_view login);

  size_t KeyCount() const;

 private:
  struct EntryT {
    int failures = 0;
    Clock::time_point last;  // the time the last attempt took
  };

  Clock::time_point Now() const;
  // The entry of `key` after its quiet-minute reset; makes room when full,
  // never by dropping `keep`.
  EntryT& Touch(const std::string& key, Clock::time_point now, const std::string& keep);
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
