/*
 * Checks the order of start and stop against the fixture's catalogue, with the parts replaced by
 * lambdas that note their calls, fail or block. A fake start_tcp runs on the server's own thread,
 * so what it writes is shared under a mutex or read after Stop has joined that thread. Several
 * tests probe the stop queues by pushing a state and waiting: a recorded failure would come out
 * first, so getting the state back proves there was none.
 */
#include "server/frame/server_run.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/bases/bases_fixture_for_test.h"
#include "core/catalogue/map_series.h"
#include "core/engine/sorvik.h"
#include "core/series/series.h"
#include "core/types/series_ids.h"
#include "foundation/cust_error/errors.h"

namespace server::frame {
namespace {

// Records the order in which the stop reaches the parts.
struct Journal {
  std::mutex mu;
  std::vector<std::string> steps;
  // Locked because the TCP thread and the stopping thread both append.
  void Note(const std::string& s) {
    std::lock_guard lk(mu);
    steps.push_back(s);
  }
};

// A TCP server that blocks until it is stopped, as the real one may.
struct BlockingTcp {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;

  // The wait tests the flag before it sleeps, so a Stop that comes before Run is not lost: Run
  // then returns at once.
  void Run() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return stop; });
  }
  void Stop() {
    std::lock_guard lk(mu);
    stop = true;
    cv.notify_all();
  }
};

class ServerRunTest : public core::testing::BasesFixture {
 protected:
  // A base with one row written, so it is open with its marker and a dirty block.
  void OpenBaseWithRows() {
    ASSERT_FALSE(bases_->Add(Settings("b1", Data() + "/b1")));
    ASSERT_FALSE(bases_->Connect("b1", -1, "test"));
    auto db = MustGet("b1")->Db();
    ASSERT_NE(db, nullptr);
    core::SeriesT s;
    // The first id past the reserved range; the reopening test looks its block up by the same id.
    s.Id = core::EndReservedId + 1;
    s.Name = "s1";
    s.Type = 6;
    ASSERT_FALSE(db->Series().Add(s));
    // Ten rows with distinct times 1 to 10, the count expected after reopening.
    for (int64_t t = 1; t <= 10; ++t) {
      ASSERT_TRUE(db->Add(s.Id, t, cross_def::Value(int32_t(t)), {0, 0, 0, 0}).ok());
    }
    ASSERT_TRUE(Exists(Data() + "/b1/b1.lock"));
  }

  // The lambdas keep references to the journal and the TCP fake, so a test declares both before
  // its ServerRunT, which is then destroyed first.
  PartsT RecordingParts(Journal& j, BlockingTcp& tcp) {
    PartsT p;
    p.start_tcp = [&j, &tcp](const ServingT&) -> cust_error::Error {
      tcp.Run();
      // Reached only once stop_tcp has released Run. It lands before the job runner's note because
      // StopOnce joins the thread in between.
      j.Note("tcp ended");
      return {};
    };
    p.stop_tcp = [&j, &tcp] {
      // Noted before the release; the other way round, "tcp ended" could get into the journal
      // first.
      j.Note("stop tcp");
      tcp.Stop();
    };
    p.stop_web = [this, &j] {
      // Web sessions release their bases before the catalogue is disposed.
      j.Note(MustGet("b1")->Db() != nullptr ? "stop web, base open" : "stop web, base closed");
    };
    p.stop_job_runner = [this, &j] {
      // The catalogue must still be open for a job that is finishing.
      j.Note(MustGet("b1")->Db() != nullptr && !MustGet("b1")->Db()->IsClose()
                 ? "stop jobs, base open"
                 : "stop jobs, base closed");
    };
    return p;
  }
};

TEST_F(ServerRunTest, StopsWebThenTcpThenJobsThenClosesEveryBaseOnce) {
  OpenBaseWithRows();
  Journal j;
  BlockingTcp tcp;
  int disposals = 0;
  ServerRunT run(RecordingParts(j, tcp), [&] {
    ++disposals;
    return bases_.get();
  });
  StopQueuesT queues;
  run.Start(&queues);

  // Two threads race for the stop and a third call follows it. One disposal and one set of steps
  // show that the body ran once, whichever thread won.
  std::thread other([&] { run.Stop(); });
  run.Stop();
  other.join();
  run.Stop();

  EXPECT_EQ(j.steps, (std::vector<std::string>{"stop web, base open", "stop tcp", "tcp ended",
                                               "stop jobs, base open"}));
  EXPECT_EQ(disposals, 1);
  EXPECT_FALSE(Exists(Data() + "/b1/b1.lock")) << "the open base was not closed";
  // The disposed catalogue must turn a late connection away, not open the base again.
  EXPECT_TRUE(cust_error::Is(bases_->Connect("b1", -1, "late"), cust_error::BaseBusy));
  // A clean stop reports no failure.
  EXPECT_TRUE(queues.TryPushState(7));
  EXPECT_EQ(queues.Wait().source, StopEventT::kState);
}

TEST_F(ServerRunTest, RowsWrittenBeforeTheStopAreThereAfterReopening) {
  OpenBaseWithRows();
  {
    // No parts, no queues and no explicit Stop: disposing the catalogue rests on the destructor
    // alone.
    ServerRunT run(PartsT{}, [&] { return bases_.get(); });
    run.Start(nullptr);
  }  // the destructor stops
  NewBases();
  ASSERT_FALSE(bases_->Init());
  ASSERT_FALSE(bases_->Connect("b1", -1, "test"));
  auto [index, found] = MustGet("b1")->Db()->GetBlockIndex(core::EndReservedId + 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(index->RowCount(), 10);
  EXPECT_EQ(checks_.load(), 0) << "the base was left marked open";
}

// Both servers' handlers work on the catalogue and configuration start-up
// made, not on whatever the process-wide ones are.
TEST_F(ServerRunTest, ServersGetTheCatalogueAndConfiguration) {
  ServingT tcp, web;
  PartsT p;
  std::mutex mu;
  std::condition_variable cv;
  bool tcp_started = false;
  p.start_tcp = [&](const ServingT& s) -> cust_error::Error {
    std::lock_guard lk(mu);
    tcp = s;
    tcp_started = true;
    cv.notify_all();
    return {};
  };
  p.start_web = [&](const ServingT& s) -> cust_error::Error {
    // start_web runs inside Start on this thread, so unlike `tcp` this copy needs no lock.
    web = s;
    return {};
  };
  ServerRunT run(p, [&] { return bases_.get(); }, ServingT{bases_.get(), cfg_.get()});
  run.Start(nullptr);
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return tcp_started; });
  }
  run.Stop();
  EXPECT_EQ(tcp.bases, bases_.get());
  EXPECT_EQ(tcp.cfg, cfg_.get());
  EXPECT_EQ(web.bases, bases_.get());
  EXPECT_EQ(web.cfg, cfg_.get());
}

TEST_F(ServerRunTest, TcpThatCannotListenEndsTheWaitWithItsCode) {
  StopQueuesT queues;
  PartsT p;
  p.start_tcp = [](const ServingT&) { return cust_error::Error::Plain("listen tcp :7777: address already in use"); };
  ServerRunT run(p, [&] { return bases_.get(); });
  run.Start(&queues);
  // Stop has not been called yet, so stopping_ is still false and the listen error goes to Fail,
  // which ends this wait.
  const StopEventT ev = queues.Wait();
  EXPECT_EQ(ev.source, StopEventT::kFailure);
  EXPECT_EQ(ev.value, kExitTcpListen);
  run.Stop();
}

TEST_F(ServerRunTest, WebThatCannotListenIsNoFailure) {
  StopQueuesT queues;
  PartsT p;
  int web_stops = 0;
  p.start_web = [](const ServingT&) { return cust_error::Error::Plain("listen tcp :7779: address already in use"); };
  p.stop_web = [&] { ++web_stops; };
  // With a null catalogue StopOnce returns before Dispose, after the parts have been stopped.
  ServerRunT run(p, [] { return nullptr; });
  run.Start(&queues);
  EXPECT_TRUE(queues.TryPushState(1)) << "the web failure ended the wait";
  EXPECT_EQ(queues.Wait().source, StopEventT::kState);
  run.Stop();
  // stop_web is called even though start_web failed, so a web part must bear a stop without a
  // successful start.
  EXPECT_EQ(web_stops, 1);
}

TEST_F(ServerRunTest, TcpErrorAfterTheStopIsNoFailure) {
  StopQueuesT queues;
  BlockingTcp tcp;
  PartsT p;
  p.start_tcp = [&](const ServingT&) -> cust_error::Error {
    tcp.Run();
    // Run returns only after stop_tcp, and StopOnce sets stopping_ before that call, so this error
    // is never passed to Fail.
    return cust_error::Error::Plain("accept: listener closed");
  };
  p.stop_tcp = [&] { tcp.Stop(); };
  ServerRunT run(p, [] { return nullptr; });
  run.Start(&queues);
  run.Stop();
  EXPECT_TRUE(queues.TryPushState(1));
  EXPECT_EQ(queues.Wait().source, StopEventT::kState);
}

}  // namespace
}  // namespace server::frame
