// What slows password guessing in both protocols: the back-off of failed
// logins, and the decoy salt of a login that is not registered.
//
// LoginGuardT keeps the failures per client host and per (host, login) pair,
// and a line of the attempts of each host. Attempts of one host are checked
// one after another: the first in line holds the host's turn until its
// outcome is reported (or `hold` after its check time, when the caller never
// reports: then it counts as failed). The wait of the holder comes only from
// failures already reported: the first two failures of a key leave the next
// attempt free; from the third on the next one waits 250 ms after the last
// failure, doubling with each further failure, at most 4 s. So N attempts
// sent side by side are checked no faster than the same N sent one after
// another when they fail, and without any wait when they succeed. An attempt
// that would be checked `max_wait` or more after it came, or that finds
// `max_in_line` before it, is refused unchecked, answered no sooner than
// `max_delay` after it came, so waiting attempts never pile up. A refusal
// decided without a check (an unknown session key) counts as a failure. A
// key quiet for a minute is forgotten. No key is shared between hosts, so a
// client slows only attempts from its own host.
//
// The caller does the waiting (a sleep on a connection's thread, a timer on
// an I/O loop): the guard never blocks. It tells a waiting attempt that its
// turn may have come through the attempt's wake function, called on the
// thread that passed the turn on, without the guard's lock; the caller then
// asks Next again. Thread-safe; the guard outlives its attempts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace server {

class LoginGuardT {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;
  // May run after its attempt has ended: it must own what it touches.
  using WakeFn = std::function<void()>;

  struct OptionsT {
    int free_failures = 2;  // failures that leave the next attempt free, per key
    std::chrono::milliseconds first_delay{250};
    std::chrono::milliseconds max_delay{4000};
    std::chrono::milliseconds max_wait{10000};  // checked later than this: refused unchecked
    std::chrono::milliseconds hold{5000};       // a turn unreported this long passes on
    std::chrono::seconds forget_after{60};
    size_t max_keys = 20000;   // the failure table never holds more
    size_t max_in_line = 256;  // attempts of one host in line; more are refused
    NowFn now;                 // steady_clock::now when empty
  };

  LoginGuardT() : LoginGuardT(OptionsT{}) {}
  explicit LoginGuardT(OptionsT options);
  LoginGuardT(const LoginGuardT&) = delete;
  LoginGuardT& operator=(const LoginGuardT&) = delete;

  // What the caller of an attempt does next.
  struct StepT {
    enum Kind {
      kWait,    // not its turn: ask again when woken, or after `wait` at the latest
      kCheck,   // its turn: check after `wait`, then report the outcome
      kRefuse,  // refuse without checking, after `wait`
    };
    Kind kind = kCheck;
    std::chrono::milliseconds wait{0};
    bool operator==(const StepT&) const = default;
  };

 private:
  struct TicketT;

 public:
  // One login attempt in its host's line. Ending it unreported while it
  // holds the turn counts as a failure; ending it before its turn leaves the
  // line with nothing counted. Movable; not for concurrent use.
  class AttemptT {
   public:
    AttemptT() = default;
    AttemptT(AttemptT&& other) noexcept;
    AttemptT& operator=(AttemptT&& other) noexcept;
    ~AttemptT();

    StepT Next();
    // The proof (or token, or session) was right: the (host, login) count
    // starts again. The host's failures stay, so one good account does not
    // open the door to guessing the others.
    void Succeeded();
    void Failed();

   private:
    friend class LoginGuardT;
    AttemptT(LoginGuardT* guard, std::shared_ptr<TicketT> ticket);
    void End(bool ok);

    LoginGuardT* guard_ = nullptr;
    std::shared_ptr<TicketT> ticket_;
  };

  // Puts an attempt of `login` from `address` (a host, or host and port as
  // the network layer reports it) in its host's line.
  AttemptT Attempt(std::string_view address, std::string_view login, WakeFn wake = {});

  // A refusal decided before any check (an unknown session key) counts as
  // one failure; it is sent after the wait this returns, the time an attempt
  // made now would be checked.
  std::chrono::milliseconds Refused(std::string_view address, std::string_view login);

  struct FailuresT {
    int host = 0;
    int pair = 0;
    bool operator==(const FailuresT&) const = default;
  };
  // The failures counted against the host of `address` and against (host, login).
  FailuresT Failures(std::string_view address, std::string_view login) const;
  // The attempts of the host of `address` in line, the holder of the turn included.
  size_t InLine(std::string_view address) const;
  size_t KeyCount() const;

 private:
  struct EntryT {
    int failures = 0;
    Clock::time_point last;  // of the last failure
  };
  using LineT = std::deque<std::shared_ptr<TicketT>>;
  using Wakes = std::vector<WakeFn>;

  Clock::time_point Now() const;
  std::chrono::milliseconds DelayOf(int failures) const;
  // The entry of `key` after its quiet-minute reset; makes room when full,
  // never by dropping `keep`.
  EntryT& Touch(const std::string& key, Clock::time_point now, const std::string& keep);
  // When the failures of `key` let the next attempt be checked.
  Clock::time_point FreeAt(const std::string& key, Clock::time_point now) const;
  int FailuresOf(const std::string& key, Clock::time_point now) const;
  void CountFailure(const std::string& host, const std::string& pair, Clock::time_point at);
  // Gives the turn of `host` to the first attempt in line that may have it:
  // a holder past its hold is ended as failed, an attempt that would be
  // checked too late is refused. Everyone but `self` whose state changed is
  // woken.
  void Advance(const std::string& host, Clock::time_point now, const TicketT* self, Wakes* wakes);
  void Leave(TicketT& t);
  StepT Refusal(const TicketT& t, Clock::time_point now) const;
  StepT Next(TicketT& t);
  void End(TicketT& t, bool ok);

  const OptionsT options_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, EntryT> keys_;  // guarded by mu_
  std::unordered_map<std::string, LineT> lines_;  // by host; guarded by mu_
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
