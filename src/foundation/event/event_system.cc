#include "foundation/event/event_system.h"

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace event {

namespace {

// The bus whose observer runs on this thread; calling it back would deadlock.
thread_local const EventSystemT* delivering = nullptr;

bool IsInteger(const cross_def::Value& v) {
  return std::visit(
      [](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        return std::is_integral_v<X> && !std::is_same_v<X, bool>;
      },
      v.variant());
}

// The base name of a base-status event, or null for any other payload.
const std::string* StatusBaseName(const Payload& payload) {
  const auto* packet = std::get_if<OutPacketT>(&payload);
  if (packet == nullptr) return nullptr;
  const auto name = packet->Param.find("baseName");
  const auto status = packet->Param.find("status");
  if (name == packet->Param.end() || status == packet->Param.end()) return nullptr;
  if (!IsInteger(status->second)) return nullptr;
  return name->second.If<std::string>();
}

}  // namespace

EventSystemT::EventSystemT(concurrency::Clock* clock) : clock_(clock) {
  sender_ = std::thread([this] { SendPublish(); });
}

EventSystemT::~EventSystemT() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  sender_.join();
}

int64_t EventSystemT::Attach(Observer observer) {
  if (!observer) return -1;
  std::lock_guard<std::mutex> lk(mu_);
  assert(delivering != this && "an observer must not call the bus");
  if (observers_.size() > static_cast<size_t>(kMaxKey)) return -1;  // every key taken
  // After the wrap, skip keys that attached observers still hold, so that a
  // key always names its own observer alone.
  for (;;) {
    const int64_t key = count_;
    count_ = key >= kMaxKey ? 0 : key + 1;
    if (observers_.find(key) == observers_.end()) {
      observers_.emplace(key, std::move(observer));
      return key;
    }
  }
}

void EventSystemT::Detach(int64_t key) {
  std::lock_guard<std::mutex> lk(mu_);
  assert(delivering != this && "an observer must not call the bus");
  observers_.erase(key);
}

void EventSystemT::SetNextKeyForTest(int64_t key) {
  std::lock_guard<std::mutex> lk(mu_);
  count_ = key;
}

void EventSystemT::WaitIdleForTest() {
  std::unique_lock<std::mutex> lk(mu_);
  idle_.wait(lk, [&] { return !loop_run_; });
}

void EventSystemT::Publish(int64_t kind, Payload payload, int64_t /*key*/) {
  std::lock_guard<std::mutex> lk(mu_);
  assert(delivering != this && "an observer must not call the bus");
  if (const std::string* base = StatusBaseName(payload)) {
    std::string name = *base;
    session_bases_.insert_or_assign(std::move(name), EventT{kind, std::move(payload)});
  } else {
    events_.push_back(EventT{kind, std::move(payload)});
  }
  if (!loop_run_) {
    time_to_sent_ = clock_->Now();
    loop_run_ = true;
    cv_.notify_all();
  }
}

void EventSystemT::Send(int64_t kind, Payload payload, int64_t key) {
  std::lock_guard<std::mutex> lk(mu_);
  assert(delivering != this && "an observer must not call the bus");
  const auto it = observers_.find(key);
  if (it == observers_.end()) return;
  const std::vector<EventT> batch{EventT{kind, std::move(payload)}};
  ++delivery_;
  CallLocked(it->second, batch, false);
}

void EventSystemT::SendAllNow(int64_t kind, Payload payload) {
  std::lock_guard<std::mutex> lk(mu_);
  assert(delivering != this && "an observer must not call the bus");
  if (observers_.empty()) return;
  const std::vector<EventT> batch{EventT{kind, std::move(payload)}};
  ++delivery_;
  for (const auto& [key, o] : observers_) CallLocked(o, batch, false);
}

void EventSystemT::CallLocked(const Observer& o, const std::vector<EventT>& batch, bool flag) {
  const EventSystemT* outer = delivering;
  delivering = this;
  try {
    o(batch, flag);
  } catch (...) {
    // One failing observer must not keep the batch from the others, nor
    // unwind through the sender thread.
  }
  delivering = outer;
}

void EventSystemT::SendPublish() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return loop_run_ || stopping_; });
    if (!loop_run_) return;  // stopping with nothing collected
    // Collect in steps of the batch period, checking before the first step
    // and after each one.
    while (!stopping_ && clock_->Now() - time_to_sent_ <= kBatchPeriod &&
           events_.size() <= kMaxWaiting) {
      const auto wake = clock_->Now() + kBatchPeriod;
      while (!stopping_ && clock_->Now() < wake) clock_->WaitUntil(cv_, lk, wake);
    }
    DeliverLocked();
    loop_run_ = false;
    idle_.notify_all();
  }
}

void EventSystemT::DeliverLocked() {
  std::vector<EventT> bases;
  bases.reserve(session_bases_.size());
  for (auto& [name, e] : session_bases_) bases.push_back(std::move(e));
  session_bases_.clear();
  std::vector<EventT> batch;
  batch.swap(events_);
  ++delivery_;
  for (const auto& [key, o] : observers_) {
    if (!bases.empty()) CallLocked(o, bases, true);
    CallLocked(o, batch, false);
  }
}

EventSystemT& Event() {
  // Never destroyed: publishers and the sender may run after main returns.
  static EventSystemT* bus = new EventSystemT(concurrency::Clock::Real());
  return *bus;
}

}  // namespace event
