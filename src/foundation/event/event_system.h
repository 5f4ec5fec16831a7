// EventSystemT: the event bus. Publishers hand events to the one process-wide
// bus Event(); observers (one per web session) receive them in batches.
//
// Publish collects events into the current batch; a sender thread delivers the
// batch once more than 500 ms have passed since its first event, or earlier
// when more than 1000 events are waiting at one of its checks (made before its
// first 500 ms sleep and after each). Base-status events (an event::OutPacketT
// whose Param holds "baseName" as text and "status" as an integer) are
// coalesced: only the latest one of each base is kept, and each observer gets
// them first, as a batch flagged true (only when there are any), then the
// other events flagged false (also when there are none). Events published
// during a delivery go to the next batch; nothing is lost.
//
// Observers are called with the bus lock held (on the sender thread for
// batches, on the caller's thread for Send and SendAllNow), so delivery is
// serialised, and the lock order is the bus lock before any lock an observer
// takes. An observer must not call the bus: that deadlocks (debug builds
// assert). A batch is valid only during the call; an exception thrown by an
// observer is dropped, so the others still get the batch. After Detach
// returns, its observer is never called again (Detach waits for a delivery
// in progress).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/concurrency/clock.h"
#include "foundation/event/event.h"

namespace event {

class EventSystemT {
 public:
  // (batch, flag): flag true for a batch of coalesced base-status events.
  using Observer = std::function<void(const std::vector<EventT>&, bool)>;

  // The largest key handed out; the counter then starts again at 0.
  static constexpr int64_t kMaxKey = 2147483646;
  static constexpr concurrency::Clock::duration kBatchPeriod = std::chrono::milliseconds(500);
  static constexpr size_t kMaxWaiting = 1000;

  explicit EventSystemT(concurrency::Clock* clock = concurrency::Clock::Real());
  // Delivers a batch still being collected, then joins the sender.
  ~EventSystemT();
  EventSystemT(const EventSystemT&) = delete;
  EventSystemT& operator=(const EventSystemT&) = delete;

  // Stores the observer under a key no attached observer holds. An empty
  // observer is refused with -1 (a key that reaches no observer).
  int64_t Attach(Observer observer);
  // Unknown keys are ignored; the key counter does not move back.
  void Detach(int64_t key);

  // Adds the event to the current batch; never waits for a delivery. `key`
  // is not read (callers pass -1 or their session key).
  void Publish(int64_t kind, Payload payload, int64_t key);
  // Calls the observer of `key`, if any, at once with this one event.
  void Send(int64_t kind, Payload payload, int64_t key);
  // Calls every observer at once with this one event.
  void SendAllNow(int64_t kind, Payload payload);

  // Inside an observer: the number of the delivery being made, the same for
  // every observer called with one batch, so observers can share the work
  // of encoding it (with the flag, it names the batch).
  uint64_t DeliveryNumber() const { return delivery_; }

  // Lets tests reach the counter's wrap without 2^31 attaches.
  void SetNextKeyForTest(int64_t key);
  // Blocks until no batch is being collected or delivered.
  void WaitIdleForTest();

 private:
  void SendPublish();  // body of the sender thread
  void DeliverLocked();
  void CallLocked(const Observer& o, const std::vector<EventT>& batch, bool flag);

  concurrency::Clock* const clock_;
  std::mutex mu_;                 // the bus lock: guards every field below
  std::condition_variable cv_;    // a batch began, or the bus is stopping
  std::condition_variable idle_;  // a batch was delivered
  std::map<int64_t, Observer> observers_;
  int64_t count_ = 0;                                         // next key to try
  std::vector<EventT> events_;                                // current batch, in publication order
  std::map<std::string, EventT, std::less<>> session_bases_;  // latest status per base
  concurrency::Clock::time_point time_to_sent_{};
  bool loop_run_ = false;  // a batch is being collected
  bool stopping_ = false;
  uint64_t delivery_ = 0;  // counts deliveries; read by observers under mu_
  std::thread sender_;
};

// The process-wide bus on the real clock; never destroyed.
EventSystemT& Event();

}  // namespace event
