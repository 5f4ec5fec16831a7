// BoundedQueue<T>: a queue between tasks holding at most `capacity` items.
// Capacity 0 is an unbuffered hand-off: a Push completes only when a popper
// takes the item. Close() wakes every waiter: pushes then fail (an item whose
// push failed is left with the caller, never consumed), pops still drain
// the items already queued and then return nullopt.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "foundation/concurrency/clock.h"

namespace concurrency {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Blocks while the queue is full (capacity 0: until a popper takes the
  // item); false when the queue is or becomes closed meanwhile. `v` is moved
  // from only on success.
  bool Push(T&& v) { return PushImpl(v); }
  bool Push(const T& v) {
    T copy(v);
    return PushImpl(copy);
  }

  // Never blocks; false when the queue is closed or full (capacity 0: when no
  // popper is waiting). `v` is moved from only on success.
  bool TryPush(T&& v) { return TryPushImpl(v); }
  bool TryPush(const T& v) {
    T copy(v);
    return TryPushImpl(copy);
  }

  // Blocks until an item is there; nullopt once the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock<std::mutex> lk(mu_);
    ++waiting_poppers_;
    not_empty_.wait(lk, [&] { return Available() || closed_; });
    --waiting_poppers_;
    return TakeLocked();
  }

  std::optional<T> TryPop() {
    std::lock_guard<std::mutex> lk(mu_);
    return TakeLocked();
  }

  // Pop that gives up after `timeout` of `clock`'s time.
  std::optional<T> PopFor(Clock::duration timeout, Clock* clock = Clock::Real()) {
    const Clock::time_point until = clock->Now() + timeout;
    std::unique_lock<std::mutex> lk(mu_);
    ++waiting_poppers_;
    while (!Available() && !closed_ && clock->Now() < until) {
      clock->WaitUntil(not_empty_, lk, until);
    }
    --waiting_poppers_;
    return TakeLocked();
  }

  void Close() {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    pushers_.clear();  // their pushes fail; the items stay with them
    not_empty_.notify_all();
    not_full_.notify_all();
    taken_.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }
  // Items queued (for capacity 0, blocked pushers are not counted).
  size_t Size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  // A pusher blocked on an unbuffered queue; lives on the pusher's stack.
  struct Slot {
    T* value;
    bool taken = false;
  };

  bool Available() const { return !items_.empty() || !pushers_.empty(); }

  std::optional<T> TakeLocked() {
    if (!items_.empty()) {
      std::optional<T> v(std::move(items_.front()));
      items_.pop_front();
      not_full_.notify_one();
      return v;
    }
    if (!pushers_.empty()) {
      Slot* s = pushers_.front();
      pushers_.pop_front();
      std::optional<T> v(std::move(*s->value));
      s->taken = true;
      taken_.notify_all();
      return v;
    }
    return std::nullopt;
  }

  bool PushImpl(T& v) {
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) return false;
    if (capacity_ == 0) {
      Slot slot{&v};
      pushers_.push_back(&slot);
      not_empty_.notify_one();
      taken_.wait(lk, [&] { return slot.taken || closed_; });
      return slot.taken;  // Close() dropped the slot if it was not taken
    }
    not_full_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }

  bool TryPushImpl(T& v) {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return false;
    const size_t room = capacity_ == 0
                            ? (waiting_poppers_ > items_.size() + pushers_.size() ? 1 : 0)
                            : capacity_ - items_.size();
    if (room == 0) return false;
    items_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable taken_;
  std::deque<T> items_;
  std::deque<Slot*> pushers_;  // capacity 0 only
  size_t waiting_poppers_ = 0;
  bool closed_ = false;
};

}  // namespace concurrency
