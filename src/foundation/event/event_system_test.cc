/*
 * Tests the event bus on a manually advanced clock, so a batch goes out only when a test moves
 * time past the collecting period, fills the batch or destroys the bus. Observers record copies of
 * what they receive, and the tests compare those records after waiting for a given number of
 * calls. Timed tests share one order: attach, publish, wait until the sender sleeps, advance the
 * clock, then wait for the calls. Where a test must catch the bus in the middle of a delivery,
 * gates hold an observer inside its call while another thread tries to use the bus.
 */
#include "foundation/event/event_system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/concurrency/manual_clock.h"

namespace event {
namespace {

using concurrency::ManualClock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

struct Call {
  std::vector<EventT> batch;
  bool flag;
};

// Records the calls of one observer; tests wait on it instead of sleeping.
class Recorder {
 public:
  // The returned function keeps a pointer to this recorder, so the recorder must still exist
  // whenever the bus can deliver to it. It runs with the bus lock held and then takes mu_, so no
  // method here may call the bus while holding mu_.
  EventSystemT::Observer Observer() {
    return [this](const std::vector<EventT>& batch, bool flag) {
      std::lock_guard<std::mutex> lk(mu_);
      // Copies the batch, because the bus's own vector is valid only during the call.
      calls_.push_back(Call{batch, flag});
      cv_.notify_all();
    };
  }
  // Returns every call so far, which may be more than n, so callers also check the exact size.
  // There is no timeout: a delivery that never comes shows up as a hanging test.
  std::vector<Call> WaitForCalls(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return calls_.size() >= n; });
    return calls_;
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

// One-shot gate between the test and an observer blocked inside its call.
class Gate {
 public:
  // The gate stays open once opened, so Open may come before or after Wait without the signal
  // being lost.
  void Open() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Gives a thread that should be blocked a chance to go on wrongly. It proves nothing by itself: a
// check after it can miss a fault, but does not fail a correct bus.
void LetOthersRun() {
  for (int i = 0; i < 2000; ++i) std::this_thread::yield();
}

Payload Int(int64_t v) { return cross_def::Value(v); }

// The status is a Value rather than an integer so that tests can also build packets the bus must
// not coalesce.
Payload Status(const std::string& base, cross_def::Value status) {
  OutPacketT p;
  p.Param["baseName"] = cross_def::Value(base);
  p.Param["status"] = std::move(status);
  return p;
}

std::vector<int64_t> Ints(const std::vector<EventT>& batch) {
  std::vector<int64_t> out;
  for (const EventT& e : batch) {
    const auto* v = std::get_if<cross_def::Value>(&e.Event);
    // A payload that is not an int64_t becomes -999, so a wrong event fails the comparison instead
    // of dereferencing null.
    out.push_back(v != nullptr && v->Is<int64_t>() ? *v->If<int64_t>() : -999);
  }
  return out;
}

// "name:status" of each base-status event of a batch, sorted.
std::vector<std::string> Statuses(const std::vector<EventT>& batch) {
  std::vector<std::string> out;
  for (const EventT& e : batch) {
    const auto& p = std::get<OutPacketT>(e.Event);
    const auto& status = p.Param.at("status");
    std::string s = std::visit(
        [](const auto& x) -> std::string {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_integral_v<X>) return std::to_string(x);
          return "?";
        },
        status.variant());
    out.push_back(*p.Param.at("baseName").If<std::string>() + ":" + s);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class EventSystemTest : public ::testing::Test {
 protected:
  // Lets the sender, sleeping in its first step, reach its delivery.
  void PassBatchPeriod() {
    // The sender must be asleep before time moves. If the clock jumped between its check and the
    // computing of its wake time, it would sleep towards a later time and this single advance
    // would not wake it.
    clock_.WaitForSleepers(1);
    // The extra nanosecond matters: at exactly 500 ms the sender's "<=" check still holds and it
    // would begin a second step.
    clock_.Advance(EventSystemT::kBatchPeriod + nanoseconds(1));
  }

  ManualClock clock_;
  Recorder a_, b_;
  EventSystemT bus_{&clock_};  // last: destroyed (and joined) first
};

// With the first publish at 0 ms, the sender's checks fall at 0, 500 and 1000 ms. At 500 the
// elapsed time equals the period, so it sleeps again; at 1000 it exceeds the period and the batch
// goes out.
TEST_F(EventSystemTest, BatchIsDeliveredOnceMoreThanThePeriodHasPassed) {
  bus_.Attach(a_.Observer());
  bus_.Attach(b_.Observer());
  for (int64_t i = 1; i <= 3; ++i) bus_.Publish(CustomEvent, Int(i), -1);

  clock_.WaitForSleepers(1);
  clock_.Advance(milliseconds(400));
  EXPECT_EQ(clock_.Sleepers(), 1u);  // first step not over
  clock_.Advance(milliseconds(100));
  clock_.WaitForSleepers(1);  // exactly 500 ms is not more: a second step
  EXPECT_TRUE(a_.Calls().empty());
  clock_.Advance(milliseconds(500));

  for (Recorder* r : {&a_, &b_}) {
    const auto calls = r->WaitForCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].flag);
    EXPECT_THAT(Ints(calls[0].batch), ::testing::ElementsAre(1, 2, 3));
    EXPECT_EQ(calls[0].batch[0].Type, CustomEvent);
  }
}

TEST_F(EventSystemTest, MoreThanAThousandWaitingFlushAtTheNextCheck) {
  bus_.Attach(a_.Observer());
  struct Case {
    int events;
    bool early;
  };
  size_t seen = 0;
  for (const Case& c : {Case{1000, false}, Case{1001, true}}) {
    SCOPED_TRACE(c.events);
    bus_.Publish(CustomEvent, Int(0), -1);
    // The sender makes its first check with one event waiting. Were the rest published earlier,
    // that check could already see 1001 events and deliver before the clock moved.
    clock_.WaitForSleepers(1);
    for (int i = 1; i < c.events; ++i) bus_.Publish(CustomEvent, Int(i), -1);
    // Elapsed time is now exactly the period, so only the count decides: 1000 passes the "<=
    // kMaxWaiting" check and costs another step, 1001 ends the collecting.
    clock_.Advance(EventSystemT::kBatchPeriod);  // not past the period
    if (!c.early) {
      clock_.WaitForSleepers(1);
      EXPECT_EQ(a_.Calls().size(), seen);
      clock_.Advance(EventSystemT::kBatchPeriod);
    }
    const auto calls = a_.WaitForCalls(seen + 1);
    ASSERT_EQ(calls.size(), seen + 1);
    EXPECT_EQ(calls.back().batch.size(), static_cast<size_t>(c.events));
    seen = calls.size();
    bus_.WaitIdleForTest();
  }
}

TEST_F(EventSystemTest, BaseStatusesAreCoalescedPerBase) {
  bus_.Attach(a_.Observer());
  bus_.Attach(b_.Observer());
  bus_.Publish(BaseStatus, Status("a", int64_t{1}), -1);
  bus_.Publish(BaseStatus, Status("a", int64_t{3}), -1);
  bus_.Publish(BaseStatus, Status("b", int32_t{5}), -1);  // any integer width
  PassBatchPeriod();
  for (Recorder* r : {&a_, &b_}) {
    // Two calls each: the flagged statuses, where a:3 has replaced a:1, then the ordinary batch.
    const auto calls = r->WaitForCalls(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].flag);
    EXPECT_THAT(Statuses(calls[0].batch), ::testing::ElementsAre("a:3", "b:5"));
    EXPECT_EQ(calls[0].batch[0].Type, BaseStatus);
    EXPECT_FALSE(calls[1].flag);
    EXPECT_TRUE(calls[1].batch.empty());  // delivered although empty
  }
}

TEST_F(EventSystemTest, OnlyTheBusOutPacketWithTextNameAndIntegerStatusIsCoalesced) {
  bus_.Attach(a_.Observer());
  cross_def::OutPacketT web;  // the web commands' record
  web.Param["baseName"] = cross_def::Value("a");
  web.Param["status"] = cross_def::Value(int64_t{1});
  OutPacketT no_status;
  no_status.Param["baseName"] = cross_def::Value("a");
  // Each of these misses one condition of StatusBaseName: the status is a text, a bool or a
  // double, the packet is the cross_def type, or the status is absent.
  const std::vector<Payload> ordinary = {
      Status("a", cross_def::Value("1")),  // status as a text
      Status("a", true),
      Status("a", 1.0),
      web,
      no_status,
  };
  for (const Payload& p : ordinary) bus_.Publish(BaseStatus, p, -1);
  // A base name that is not a text.
  OutPacketT numeric_name;
  numeric_name.Param["baseName"] = cross_def::Value(int64_t{7});
  numeric_name.Param["status"] = cross_def::Value(int64_t{1});
  bus_.Publish(BaseStatus, numeric_name, -1);
  // The one packet that qualifies, showing that coalescing was at work in this same batch.
  bus_.Publish(BaseStatus, Status("c", uint8_t{2}), -1);
  PassBatchPeriod();

  const auto calls = a_.WaitForCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].flag);
  EXPECT_THAT(Statuses(calls[0].batch), ::testing::ElementsAre("c:2"));
  EXPECT_FALSE(calls[1].flag);
  // The extra one is numeric_name, published after the loop.
  ASSERT_EQ(calls[1].batch.size(), ordinary.size() + 1);
  for (size_t i = 0; i < ordinary.size(); ++i) {
    EXPECT_TRUE(calls[1].batch[i].Event == ordinary[i]) << i;  // untouched, in order
  }
}

TEST_F(EventSystemTest, WithoutObserversEventsAreDropped) {
  bus_.Publish(CustomEvent, Int(1), -1);
  bus_.Publish(BaseStatus, Status("a", int64_t{1}), -1);
  PassBatchPeriod();
  // No recorder can signal this delivery, so the test waits for the bus itself. Attaching earlier
  // could let a_ receive the first batch.
  bus_.WaitIdleForTest();

  bus_.Attach(a_.Observer());
  bus_.Publish(CustomEvent, Int(2), -1);
  PassBatchPeriod();
  const auto calls = a_.WaitForCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].flag);
  EXPECT_THAT(Ints(calls[0].batch), ::testing::ElementsAre(2));
}

TEST_F(EventSystemTest, KeysAndImmediateSends) {
  Recorder c;
  EXPECT_EQ(bus_.Attach(a_.Observer()), 0);
  EXPECT_EQ(bus_.Attach(b_.Observer()), 1);
  bus_.Detach(0);
  bus_.Detach(12345);  // unknown: ignored
  // The counter went on to 2 although key 0 had been freed.
  EXPECT_EQ(bus_.Attach(c.Observer()), 2);
  EXPECT_EQ(bus_.Attach(EventSystemT::Observer()), -1);  // empty observer refused

  bus_.Send(UpdateUser, Int(10), 1);  // on this thread, before Send returns
  ASSERT_EQ(b_.Calls().size(), 1u);
  EXPECT_FALSE(b_.Calls()[0].flag);
  EXPECT_THAT(Ints(b_.Calls()[0].batch), ::testing::ElementsAre(10));
  EXPECT_TRUE(c.Calls().empty());

  bus_.Send(UpdateUser, Int(11), 0);   // detached
  bus_.Send(UpdateUser, Int(12), -1);  // never handed out
  bus_.SendAllNow(UpdateProps, Int(13));
  EXPECT_TRUE(a_.Calls().empty());
  ASSERT_EQ(b_.Calls().size(), 2u);
  EXPECT_THAT(Ints(b_.Calls()[1].batch), ::testing::ElementsAre(13));
  ASSERT_EQ(c.Calls().size(), 1u);
  EXPECT_EQ(c.Calls()[0].batch[0].Type, UpdateProps);
  EXPECT_FALSE(c.Calls()[0].flag);
}

TEST_F(EventSystemTest, KeyCounterWrapSkipsKeysStillInUse) {
  Recorder c;
  ASSERT_EQ(bus_.Attach(a_.Observer()), 0);
  bus_.SetNextKeyForTest(EventSystemT::kMaxKey);
  EXPECT_EQ(bus_.Attach(b_.Observer()), EventSystemT::kMaxKey);
  // Handing out kMaxKey set the counter back to 0; that key is held, so the search moves on to 1.
  EXPECT_EQ(bus_.Attach(c.Observer()), 1);  // 0 is still a_'s

  bus_.Send(CustomEvent, Int(1), 0);
  bus_.Send(CustomEvent, Int(2), 1);
  EXPECT_EQ(a_.Calls().size(), 1u);
  EXPECT_EQ(b_.Calls().size(), 0u);
  ASSERT_EQ(c.Calls().size(), 1u);
  EXPECT_THAT(Ints(c.Calls()[0].batch), ::testing::ElementsAre(2));
}

TEST_F(EventSystemTest, DetachWaitsForTheDeliveryInProgress) {
  Gate entered, release;
  std::atomic<bool> detached{false};
  std::atomic<bool> detached_while_inside{false};
  std::atomic<int> slow_calls{0};
  const int64_t slow = bus_.Attach([&](const std::vector<EventT>&, bool) {
    if (++slow_calls > 1) return;
    entered.Open();
    release.Wait();
    detached_while_inside = detached.load();
  });
  bus_.Attach(b_.Observer());
  bus_.Publish(CustomEvent, Int(1), -1);
  PassBatchPeriod();
  // From here the sender is inside the slow observer and holds the bus lock.
  entered.Wait();

  // Detach needs its own thread: it blocks on the bus lock, and the test thread must stay free to
  // open the gate that ends the delivery.
  std::thread detacher([&] {
    bus_.Detach(slow);
    detached = true;
  });
  LetOthersRun();
  EXPECT_FALSE(detached);
  release.Open();
  detacher.join();
  EXPECT_FALSE(detached_while_inside);

  bus_.Publish(CustomEvent, Int(2), -1);
  PassBatchPeriod();
  // Observers are called in key order, so once b_ has its second call, a slow observer still
  // attached would already have been counted.
  b_.WaitForCalls(2);
  bus_.SendAllNow(CustomEvent, Int(3));
  EXPECT_EQ(slow_calls, 1);
}

TEST_F(EventSystemTest, EventPublishedDuringDeliveryGoesToTheNextBatch) {
  Gate entered, release;
  std::mutex mu;
  std::vector<std::vector<int64_t>> batches;
  bus_.Attach([&](const std::vector<EventT>& batch, bool) {
    {
      std::lock_guard<std::mutex> lk(mu);
      batches.push_back(Ints(batch));
    }
    // Reading batches without mu is sound here: only this observer changes it, and the bus lock
    // serialises its calls.
    if (batches.size() == 1) {
      entered.Open();
      release.Wait();
    }
  });
  bus_.Attach(b_.Observer());
  bus_.Publish(CustomEvent, Int(1), -1);
  PassBatchPeriod();
  entered.Wait();
  // Publish blocks on the bus lock during the delivery, so calling it on the test thread would
  // keep release from ever being opened.
  std::thread publisher([&] { bus_.Publish(CustomEvent, Int(2), -1); });
  LetOthersRun();
  release.Open();
  publisher.join();
  PassBatchPeriod();

  const auto calls = b_.WaitForCalls(2);
  EXPECT_THAT(Ints(calls[0].batch), ::testing::ElementsAre(1));
  EXPECT_THAT(Ints(calls[1].batch), ::testing::ElementsAre(2));
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_THAT(batches,
              ::testing::ElementsAre(::testing::ElementsAre(1), ::testing::ElementsAre(2)));
}

TEST_F(EventSystemTest, ThrowingObserverDoesNotStopTheOthers) {
  // Attached first, so it has the lower key and throws before b_ is called.
  bus_.Attach([](const std::vector<EventT>&, bool) { throw std::runtime_error("write failed"); });
  bus_.Attach(b_.Observer());
  bus_.Publish(CustomEvent, Int(1), -1);
  PassBatchPeriod();
  b_.WaitForCalls(1);
  bus_.Publish(CustomEvent, Int(2), -1);  // the sender survived
  PassBatchPeriod();
  EXPECT_THAT(Ints(b_.WaitForCalls(2)[1].batch), ::testing::ElementsAre(2));
}

TEST(EventSystemLifetimeTest, DestroyingTheBusDeliversTheBatchBeingCollected) {
  ManualClock clock;
  Recorder r;
  {
    EventSystemT bus(&clock);
    bus.Attach(r.Observer());
    bus.Publish(CustomEvent, Int(1), -1);
    bus.Publish(BaseStatus, Status("a", int64_t{1}), -1);
    // The sender is now asleep in its first step, and the clock never advances, so only the
    // destructor can wake it.
    clock.WaitForSleepers(1);
  }
  // No waiting is needed: the destructor joined the sender, so the delivery is over.
  const auto calls = r.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(Statuses(calls[0].batch), ::testing::ElementsAre("a:1"));
  EXPECT_THAT(Ints(calls[1].batch), ::testing::ElementsAre(1));
}

TEST(EventSystemLifetimeTest, ProcessBusIsOneInstance) { EXPECT_EQ(&Event(), &Event()); }

}  // namespace
}  // namespace event
