/*
 * Keeps contexts as a tree of shared states in which an end travels from parent to child. A child
 * holds its parent strongly, while the parent knows its children only by weak pointers, so unused
 * children can go away. Deadlines have no timer thread: a passed deadline is recorded when someone
 * asks or waits, through CheckDeadline. Cancelling and expiry both go through Finish, which stores
 * the first error, wakes the waiters and goes on to the children.
 */
#include "foundation/concurrency/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace concurrency {

const cust_error::ErrorEntry Canceled{cust_error::kPlainErrors, 0, "Canceled", "context canceled"};
const cust_error::ErrorEntry DeadlineExceeded{cust_error::kPlainErrors, 0, "DeadlineExceeded",
                                              "context deadline exceeded"};

// Lock order: a parent's mutex before a child's; Finish never holds both.
struct Context::State {
  State(std::shared_ptr<State> p, Clock* c, std::optional<Clock::time_point> d, bool bg)
      : parent(std::move(p)), clock(c), deadline(d), background(bg) {}
  // Takes the parent's mutex, so the last reference to a child must not be dropped while that
  // mutex is held. The entry may be gone already if Finish cleared the map; erase then does
  // nothing.
  ~State() {
    if (parent) {
      std::lock_guard<std::mutex> lk(parent->mu);
      parent->children.erase(this);
    }
  }

  const std::shared_ptr<State> parent;  // null for Background and its direct children
  Clock* const clock;
  const std::optional<Clock::time_point> deadline;
  const bool background;

  // Guards `err` and `children`; the fields above are const and are read without it.
  std::mutex mu;
  std::condition_variable cv;
  cust_error::Error err;
  // Keyed by raw pointer because the destructor must find its entry when the weak pointer has
  // already expired.
  std::unordered_map<State*, std::weak_ptr<State>> children;
};

const std::shared_ptr<Context::State>& Context::BackgroundState() {
  // Immortal: contexts may be copied from threads that outlive main.
  static const auto* s = new std::shared_ptr<State>(
      std::make_shared<State>(nullptr, Clock::Real(), std::nullopt, true));
  return *s;
}

Context::Context() : s_(BackgroundState()) {}

Context Context::Derive(const Context& parent, std::optional<Clock::time_point> deadline,
                        Clock* clock) {
  const std::shared_ptr<State>& p = parent.s_;
  if (p->background) {
    return Context(std::make_shared<State>(nullptr, clock, deadline, false));
  }
  // With a parent deadline of 100 ms on the same clock, a child asking for 500 gets 100 and one
  // asking for 50 keeps 50. Times of different clocks are not compared.
  if (p->deadline && (!deadline || (p->clock == clock && *p->deadline <= *deadline))) {
    deadline = p->deadline;
    clock = p->clock;
  }
  auto s = std::make_shared<State>(p, clock, deadline, false);
  std::lock_guard<std::mutex> lk(p->mu);
  // Checked under the same lock as the insertion: otherwise a Finish in between would clear the
  // map and miss this child.
  if (p->err) {
    s->err = p->err;
  } else {
    p->children.emplace(s.get(), s);
  }
  return Context(std::move(s));
}

Context Context::WithCancel(const Context& parent) {
  return Derive(parent, std::nullopt, parent.s_->clock);
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline, Clock* clock) {
  return Derive(parent, deadline, clock);
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout, Clock* clock) {
  const Clock::time_point now = clock->Now();
  // A time-out past the end of the clock's range never ends: adding it would wrap.
  if (timeout > Clock::duration::zero() && now > Clock::time_point::max() - timeout) {
    // The parent's deadline, if it has one, still applies through Derive.
    return Derive(parent, std::nullopt, clock);
  }
  return Derive(parent, now + timeout, clock);
}

void Context::Finish(const std::shared_ptr<State>& s, const cust_error::Error& err) {
  std::vector<std::shared_ptr<State>> kids;
  {
    std::lock_guard<std::mutex> lk(s->mu);
    // The first error stays, which also stops a second walk through the children.
    if (s->err || s->background) return;
    s->err = err;
    s->cv.notify_all();
    kids.reserve(s->children.size());
    for (auto& [raw, weak] : s->children) {
      // lock() gives null for a child that is just being destroyed, perhaps waiting for this mutex
      // in its destructor; it needs no ending.
      if (auto k = weak.lock()) kids.push_back(std::move(k));
    }
    s->children.clear();
  }
  // Outside the lock: dropping the last reference to a child locks this state.
  for (const auto& k : kids) Finish(k, err);
}

void Context::Cancel() const { Finish(s_, cust_error::Error(Canceled)); }

bool Context::CheckDeadline() const {
  {
    std::lock_guard<std::mutex> lk(s_->mu);
    if (s_->err) return true;
    if (!s_->deadline || s_->clock->Now() < *s_->deadline) return false;
  }
  // Finish takes the same mutex, so it is called after the block has released it. If a Cancel gets
  // in between, its error stays and the result is still true.
  Finish(s_, cust_error::Error(DeadlineExceeded));
  return true;
}

cust_error::Error Context::Err() const {
  if (!CheckDeadline()) return {};
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

void Context::Wait() const {
  State& s = *s_;
  {
    std::unique_lock<std::mutex> lk(s.mu);
    while (!s.err) {
      if (!s.deadline) {
        s.cv.wait(lk);
        continue;
      }
      // Leaves `err` unset; CheckDeadline records the expiry once the mutex is released.
      if (s.clock->Now() >= *s.deadline) break;
      s.clock->WaitUntil(s.cv, lk, *s.deadline);
    }
  }
  CheckDeadline();
}

bool Context::WaitFor(Clock::duration d) const {
  State& s = *s_;
  {
    std::unique_lock<std::mutex> lk(s.mu);
    const Clock::time_point until = s.clock->Now() + d;
    while (!s.err) {
      const Clock::time_point now = s.clock->Now();
      // Tested before `until`, so when both fall on the same instant the context counts as ended
      // and the result is true.
      if (s.deadline && now >= *s.deadline) break;
      if (now >= until) return false;
      s.clock->WaitUntil(s.cv, lk, s.deadline ? std::min(*s.deadline, until) : until);
    }
  }
  return CheckDeadline();
}

}  // namespace concurrency
