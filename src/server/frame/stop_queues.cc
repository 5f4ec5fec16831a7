/*
 * Passes stop requests from other threads to the one in Wait, through optional slots behind one
 * mutex. Pushers and waiters share one condition variable, so a change wakes them all and their
 * predicates decide who goes on. A signal or a state leaves its slot when taken, a failure stays.
 * Close turns pushes away but does not end a Wait.
 */
#include "server/frame/stop_queues.h"

namespace server::frame {

bool StopQueuesT::PushSignal(int sig) {
  std::unique_lock lk(mu_);
  changed_.wait(lk, [&] { return closed_ || !signal_; });
  if (closed_) return false;
  signal_ = sig;
  changed_.notify_all();
  return true;
}

bool StopQueuesT::TryPushSignal(int sig) {
  std::lock_guard lk(mu_);
  if (closed_ || signal_) return false;
  signal_ = sig;
  changed_.notify_all();
  return true;
}

bool StopQueuesT::TryPushState(int state) {
  std::lock_guard lk(mu_);
  if (closed_ || state_) return false;
  state_ = state;
  changed_.notify_all();
  return true;
}

void StopQueuesT::Fail(int exit_code) {
  std::lock_guard lk(mu_);
  if (failure_) return;
  failure_ = exit_code;
  changed_.notify_all();
}

std::optional<StopEventT> StopQueuesT::TakeLocked() {
  std::optional<StopEventT> ev;
  if (failure_) {
    ev = StopEventT{StopEventT::kFailure, *failure_};  // kept: later waits see it too
  } else if (signal_) {
    ev = StopEventT{StopEventT::kSignal, *signal_};
    signal_.reset();
  } else if (state_) {
    ev = StopEventT{StopEventT::kState, *state_};
    state_.reset();
  }
  return ev;
}

StopEventT StopQueuesT::Wait() {
  std::unique_lock lk(mu_);
  std::optional<StopEventT> ev;
  // The predicate takes the event itself, so finding a slot full and emptying it happen under one
  // hold of the lock.
  changed_.wait(lk, [&] { return (ev = TakeLocked()).has_value(); });
  changed_.notify_all();  // a pusher may wait for the freed slot
  return *ev;
}

void StopQueuesT::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  changed_.notify_all();
}

}  // namespace server::frame
