#include "server/service/service.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace server::service {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 10s;

// What the service told the manager and wrote to the Event Log, in order.
class Recorder {
 public:
  cust_error::Error Notify(const std::string& m) {
    std::lock_guard lk(mu_);
    notes_.push_back(m);
    cv_.notify_all();
    return m == "READY=1" && refuse_ready_ ? cust_error::Error::Plain("notify READY: refused")
                                           : cust_error::Error();
  }
  void Entry(EntryKind kind, const std::string& text) {
    std::lock_guard lk(mu_);
    entries_.push_back((kind == EntryKind::kError ? "E " : "I ") + text);
  }
  ServiceOptions Options() {
    ServiceOptions o;
    o.notify = [this](const std::string& m) { return Notify(m); };
    o.event_log = [this](EntryKind k, const std::string& t) { Entry(k, t); };
    o.extend_every = 2ms;
    o.extend_by = 5s;
    return o;
  }
  void RefuseReady() { refuse_ready_ = true; }
  // Waits until `n` messages equal to `m` came.
  bool WaitNote(const std::string& m, size_t n = 1) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return Count(m) >= n; });
  }
  // Waits until `n` messages equal to `m` came after the first `marker`.
  bool WaitNoteAfter(const std::string& marker, const std::string& m, size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] {
      const auto from = std::find(notes_.begin(), notes_.end(), marker);
      return from != notes_.end() && static_cast<size_t>(std::count(from, notes_.end(), m)) >= n;
    });
  }
  size_t Count(const std::string& m) const {
    size_t n = 0;
    for (const std::string& s : notes_) n += s == m;
    return n;
  }
  std::vector<std::string> Notes() {
    std::lock_guard lk(mu_);
    return notes_;
  }
  std::vector<std::string> Entries() {
    std::lock_guard lk(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> notes_;
  std::vector<std::string> entries_;
  bool refuse_ready_ = false;
};

// A gate a part waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

constexpr const char* kExtend = "EXTEND_TIMEOUT_USEC=5000000";

TEST(ServiceTest, RunsUntilStopAndLogsUserControls) {
  Recorder rec;
  ServiceT svc(rec.Options());
  std::atomic<int> stops{0};
  frame::PartsT parts;
  parts.start_tcp = [](const frame::ServingT&) { return cust_error::Error(); };
  parts.stop_tcp = [&] { ++stops; };
  frame::ServerRunT run(parts, nullptr);
  frame::StopQueuesT queues;

  std::thread serve([&] { svc.Start(run, queues); });
  ASSERT_TRUE(rec.WaitNote("READY=1"));
  svc.Control(SIGHUP);
  svc.Control(SIGUSR2);
  svc.Control(SIGTERM);
  svc.Control(SIGTERM);  // after the stop: nothing more
  serve.join();

  EXPECT_EQ(stops.load(), 1);
  const frame::StopEventT ev = queues.Wait();
  EXPECT_EQ(ev.source, frame::StopEventT::kState);
  EXPECT_EQ(ev.value, 1);
  const std::vector<std::string> notes = rec.Notes();
  ASSERT_GE(notes.size(), 3u);
  EXPECT_EQ(notes.front(), kExtend);  // while starting
  EXPECT_EQ(rec.Count("STOPPING=1"), 1u);
  EXPECT_EQ(notes.back(), kExtend);  // while the bases close
  EXPECT_EQ(rec.Entries(), (std::vector<std::string>{
                               "I starting Velto Archives Service service",
                               "E unexpected control request #{129 0 0 {4 5 0 0 0 0 0} 0}",
                               "E unexpected control request #{140 0 0 {4 5 0 0 0 0 0} 0}",
                               "I stop service",
                               "I Velto Archives Service service stopped",
                           }));
}

// A long stop keeps extending the manager's time-out until the bases are
// closed, so systemd never kills it half-way.
TEST(ServiceTest, LongStopKeepsExtendingTheTimeOut) {
  Recorder rec;
  ServiceT svc(rec.Options());
  Gate closing;
  frame::PartsT parts;
  parts.start_tcp = [](const frame::ServingT&) { return cust_error::Error(); };
  parts.stop_tcp = [&] { closing.Wait(); };
  frame::ServerRunT run(parts, nullptr);
  frame::StopQueuesT queues;

  std::thread serve([&] { svc.Start(run, queues); });
  ASSERT_TRUE(rec.WaitNote("READY=1"));
  svc.Control(SIGTERM);
  // The starting phase's extender may still send one after READY, so only
  // those after STOPPING count.
  ASSERT_TRUE(rec.WaitNoteAfter("STOPPING=1", kExtend, 3)) << "the time-out was extended only once";
  closing.Open();
  serve.join();
  const std::vector<std::string> notes = rec.Notes();
  const auto stopping = std::find(notes.begin(), notes.end(), "STOPPING=1");
  ASSERT_NE(stopping, notes.end());
  EXPECT_GE(std::count(stopping, notes.end(), kExtend), 3);
}

// What the frame does when it never reaches running.
TEST(ServiceTest, NeverReportsRunningWhenTheStartFails) {
  struct Case {
    const char* name;
    bool listen_fails;
    bool refuse_ready;
    const char* failed;
  };
  const std::vector<Case> cases = {
      {"listener cannot open", true, false,
       "E Velto Archives Service service failed: listen: address in use"},
      {"READY cannot be sent", false, true,
       "E Velto Archives Service service failed: notify READY: refused"},
  };
  for (const Case& c : cases) {
    Recorder rec;
    if (c.refuse_ready) rec.RefuseReady();
    ServiceT svc(rec.Options());
    frame::PartsT parts;
    parts.start_tcp = [&](const frame::ServingT&) {
      return c.listen_fails ? cust_error::Error::Plain("listen: address in use")
                            : cust_error::Error();
    };
    frame::ServerRunT run(parts, nullptr);
    frame::StopQueuesT queues;
    svc.Start(run, queues);  // returns: no control loop
    EXPECT_EQ(rec.Entries().back(), c.failed) << c.name;
    if (c.listen_fails) {
      EXPECT_EQ(rec.Count("READY=1"), 0u) << c.name;
      const frame::StopEventT ev = queues.Wait();
      EXPECT_EQ(ev.source, frame::StopEventT::kFailure) << c.name;
      EXPECT_EQ(ev.value, frame::kExitTcpListen) << c.name;
    } else {
      // A console run from here on: a stop signal reaches the signal queue,
      // other signals are dropped.
      svc.Control(SIGHUP);
      svc.Control(SIGTERM);
      const frame::StopEventT ev = queues.Wait();
      EXPECT_EQ(ev.source, frame::StopEventT::kSignal) << c.name;
      EXPECT_EQ(ev.value, SIGTERM) << c.name;
    }
    run.Stop();
  }
}

// A stop that comes while the listener is still opening stops the service
// without ever reporting it running.
TEST(ServiceTest, StopWhileStartingNeverReportsRunning) {
  Recorder rec;
  ServiceT svc(rec.Options());
  Gate listening;
  std::atomic<int> stops{0};
  frame::PartsT parts;
  parts.start_tcp = [&](const frame::ServingT&) {
    listening.Wait();
    return cust_error::Error();
  };
  parts.stop_tcp = [&] {
    ++stops;
    listening.Open();
  };
  frame::ServerRunT run(parts, nullptr);
  frame::StopQueuesT queues;
  svc.Control(SIGTERM);  // caught before the frame started serving
  svc.Start(run, queues);
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(rec.Count("READY=1"), 0u);
  EXPECT_EQ(rec.Count("STOPPING=1"), 1u);
  EXPECT_EQ(queues.Wait().source, frame::StopEventT::kState);
  EXPECT_EQ(rec.Entries().back(), "I Velto Archives Service service stopped");
}

}  // namespace
}  // namespace server::service
