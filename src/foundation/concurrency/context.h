// Context: cancellation and an optional deadline, handed down to work that must
// stop when its caller gives up (time-limited reads, background tasks).
// Copies share one state, so a context is cheap to pass by value. Cancelling a
// context, or the passing of its deadline, ends it and every context derived
// from it, never its parent.
//
// Deadlines are read from the clock given to WithDeadline/WithTimeout (the
// real clock unless a test passes its own); a derived context keeps the
// earlier of its own deadline and its parent's when both use one clock.
#pragma once

#include <memory>
#include <optional>

#include "foundation/concurrency/clock.h"
#include "foundation/cust_error/error.h"

namespace concurrency {

// The errors of an ended context.
extern const cust_error::ErrorEntry Canceled;          // "context canceled"
extern const cust_error::ErrorEntry DeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  // Background: never ends and cannot be cancelled; the root of the others.
  Context();
  static Context Background() { return Context(); }

  static Context WithCancel(const Context& parent);
  static Context WithDeadline(const Context& parent, Clock::time_point deadline,
                              Clock* clock = Clock::Real());
  static Context WithTimeout(const Context& parent, Clock::duration timeout,
                             Clock* clock = Clock::Real());

  // Ends this context and its descendants with Canceled; does nothing when it
  // has ended already or is Background.
  void Cancel() const;

  // No error while the context runs; then Canceled or DeadlineExceeded (the
  // first of the two that happened, as inherited from an ended parent).
  cust_error::Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }

  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context has ended (never returns for Background).
  void Wait() const;
  // Blocks until the context has ended or `d` has passed on the context's
  // clock; true when it has ended.
  bool WaitFor(Clock::duration d) const;

 private:
  struct State;
  static const std::shared_ptr<State>& BackgroundState();
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  static Context Derive(const Context& parent, std::optional<Clock::time_point> deadline,
                        Clock* clock);
  static void Finish(const std::shared_ptr<State>& s, const cust_error::Error& err);
  // Ends `s_` with DeadlineExceeded when its deadline has passed; true when it
  // has ended (for whatever reason).
  bool CheckDeadline() const;

  std::shared_ptr<State> s_;
};

}  // namespace concurrency
