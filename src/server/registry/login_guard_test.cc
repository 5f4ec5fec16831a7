#include "server/registry/login_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace server {

void PrintTo(const LoginGuardT::StepT& s, std::ostream* os) {
  *os << "{"
      << (s.kind == LoginGuardT::StepT::kWait    ? "wait"
          : s.kind == LoginGuardT::StepT::kCheck ? "check"
                                                 : "refuse")
      << " " << s.wait.count() << " ms}";
}

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using Step = LoginGuardT::StepT;

class LoginGuardTest : public ::testing::Test {
 protected:
  LoginGuardT::OptionsT Options() {
    LoginGuardT::OptionsT o;
    o.now = [this] { return now_; };
    return o;
  }
  int64_t Ms() const { return (now_ - start_) / milliseconds(1); }

  // One attempt sent once the previous was answered: its wait, then `ok`.
  int64_t OneAttempt(LoginGuardT& g, std::string_view addr, std::string_view login,
                     bool ok = false) {
    LoginGuardT::AttemptT a = g.Attempt(addr, login);
    const Step s = a.Next();
    EXPECT_EQ(s.kind, Step::kCheck) << "alone in line";
    now_ += s.wait;
    ok ? a.Succeeded() : a.Failed();
    return s.wait.count();
  }
  std::vector<int64_t> OneByOne(LoginGuardT& g, std::string_view addr, std::string_view login,
                                int times) {
    std::vector<int64_t> out;
    for (int i = 0; i < times; ++i) out.push_back(OneAttempt(g, addr, login));
    return out;
  }

  // Attempts sent side by side from one host, `outcomes` 'S' (right) or 'F'
  // (wrong), each checked when the guard says and reported at once. The
  // time each was checked (ms from the start), -1 for a refusal unchecked.
  // At no moment do two of them hold the turn, and each turn after the
  // first reaches its holder through its wake.
  std::vector<int64_t> Together(LoginGuardT& g, std::string_view outcomes, bool one_login) {
    const size_t n = outcomes.size();
    std::vector<LoginGuardT::AttemptT> attempts;
    auto woken = std::make_shared<std::vector<int>>(n, 0);
    for (size_t i = 0; i < n; ++i) {
      attempts.push_back(g.Attempt("10.0.0.1:" + std::to_string(i),
                                   one_login ? "admin" : "user" + std::to_string(i),
                                   [woken, i] { ++(*woken)[i]; }));
    }
    std::vector<int64_t> at(n, -2);
    bool reported = false;
    for (size_t rounds = 0; rounds < 4 * n + 4; ++rounds) {
      std::vector<Step> steps;
      for (size_t i = 0; i < n; ++i) {
        steps.push_back(at[i] == -2 ? attempts[i].Next() : Step{Step::kRefuse, milliseconds(0)});
      }
      int holders = 0;
      std::chrono::milliseconds next = std::chrono::hours(1);
      for (size_t i = 0; i < n; ++i) {
        if (at[i] != -2) continue;
        if (steps[i].kind == Step::kRefuse) {
          at[i] = -1;
          EXPECT_GE(Ms() + steps[i].wait.count(), 4000) << "answered before max_delay, " << i;
        } else if (steps[i].kind == Step::kWait) {
          next = std::min(next, steps[i].wait);
        } else {
          ++holders;
        }
      }
      EXPECT_LE(holders, 1) << "two checks of one host at once";
      const auto holder = std::find_if(steps.begin(), steps.end(), [&](const Step& s) {
        return s.kind == Step::kCheck && at[&s - steps.data()] == -2;
      });
      if (holder != steps.end()) {
        const size_t i = holder - steps.begin();
        if (reported) {
          EXPECT_EQ((*woken)[i], 1) << "the turn of " << i << " came unannounced";
        }
        now_ += holder->wait;
        at[i] = Ms();
        outcomes[i] == 'S' ? attempts[i].Succeeded() : attempts[i].Failed();
        reported = true;
        continue;
      }
      if (std::all_of(at.begin(), at.end(), [](int64_t t) { return t != -2; })) break;
      now_ += next;
    }
    return at;
  }

  // The same outcomes sent one after another.
  std::vector<int64_t> Sequential(std::string_view outcomes) {
    LoginGuardT g(Options());
    std::vector<int64_t> at;
    for (char o : outcomes) {
      const int64_t wait = OneAttempt(g, "10.0.0.1:1", "admin", o == 'S');
      (void)wait;
      at.push_back(Ms());
    }
    return at;
  }

  LoginGuardT::Clock::time_point start_{seconds(1000)};
  LoginGuardT::Clock::time_point now_{start_};
};

TEST_F(LoginGuardTest, WaitGrowsFromTheThirdFailureUpToTheCap) {
  LoginGuardT g(Options());
  EXPECT_EQ(OneByOne(g, "10.0.0.1:5000", "admin", 9),
            (std::vector<int64_t>{0, 0, 0, 250, 500, 1000, 2000, 4000, 4000}));
}

// Attempts side by side from one host are checked one after another, each
// waiting only for the failures reported before its turn: wrong ones are
// checked no faster than sent one by one, right ones wait for nothing.
TEST_F(LoginGuardTest, ParallelAttemptsWaitOnlyForFailuresAlreadyReported) {
  struct Case {
    const char* name;
    std::string outcomes;
    bool one_login;
    std::vector<int64_t> at;  // -1: refused unchecked
  };
  const std::string all_right(16, 'S');
  const std::string all_wrong(16, 'F');
  std::vector<int64_t> wrong_at = {0, 0, 0, 250, 750, 1750, 3750, 7750};
  // The ninth would be checked 11.75 s after it came: beyond the 10 s bound.
  wrong_at.resize(16, -1);
  const Case cases[] = {
      {"sixteen right", all_right, true, std::vector<int64_t>(16, 0)},
      {"sixteen right, a login each", all_right, false, std::vector<int64_t>(16, 0)},
      {"sixteen wrong", all_wrong, true, wrong_at},
      {"sixteen wrong, a login each", all_wrong, false, wrong_at},
      {"three wrong, then right ones wait once",
       "FFFSSSSSSS",
       true,
       {0, 0, 0, 250, 250, 250, 250, 250, 250, 250}},
      {"wrong and right in turn",
       "FSFSFSFSFSFS",
       true,
       {0, 0, 0, 0, 0, 250, 250, 750, 750, 1750, 1750, 3750}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = start_;
    LoginGuardT g(Options());
    const std::vector<int64_t> at = Together(g, c.outcomes, c.one_login);
    EXPECT_EQ(at, c.at);
    // Every check came when it would have come one by one.
    now_ = start_;
    const std::vector<int64_t> one_by_one = Sequential(c.outcomes);
    for (size_t i = 0; i < at.size() && at[i] >= 0; ++i) EXPECT_EQ(at[i], one_by_one[i]) << i;
  }
}

TEST_F(LoginGuardTest, TurnPassesOnWhenItsHolderGoesQuiet) {
  {
    SCOPED_TRACE("an outcome never reported: the hold ends, as a failure");
    LoginGuardT g(Options());
    LoginGuardT::AttemptT silent = g.Attempt("10.0.0.1:1", "a");
    ASSERT_EQ(silent.Next().kind, Step::kCheck);
    int woken = 0;
    LoginGuardT::AttemptT next = g.Attempt("10.0.0.1:2", "b", [&] { ++woken; });
    const Step waiting = next.Next();
    EXPECT_EQ(waiting.kind, Step::kWait);
    EXPECT_EQ(waiting.wait, milliseconds(5000)) << "looks again when the hold ends";
    now_ += waiting.wait;
    EXPECT_EQ(next.Next().kind, Step::kCheck);
    EXPECT_EQ(woken, 0) << "it found its turn itself";
    EXPECT_EQ(g.Failures("10.0.0.1", "a"), (LoginGuardT::FailuresT{1, 1}));
    // A success reported late takes the failure back.
    silent.Succeeded();
    EXPECT_EQ(g.Failures("10.0.0.1", "a"), (LoginGuardT::FailuresT{0, 0}));
    next.Succeeded();
  }
  {
    SCOPED_TRACE("an attempt ended unreported while it holds the turn failed");
    LoginGuardT g(Options());
    int woken = 0;
    LoginGuardT::AttemptT next;
    {
      LoginGuardT::AttemptT dropped = g.Attempt("10.0.0.1:1", "a");
      ASSERT_EQ(dropped.Next().kind, Step::kCheck);
      next = g.Attempt("10.0.0.1:2", "b", [&] { ++woken; });
      ASSERT_EQ(next.Next().kind, Step::kWait);
    }
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(next.Next().kind, Step::kCheck);
    EXPECT_EQ(g.Failures("10.0.0.1", "a"), (LoginGuardT::FailuresT{1, 1}));
  }
  {
    SCOPED_TRACE("an attempt ended before its turn leaves the line and counts nothing");
    LoginGuardT g(Options());
    LoginGuardT::AttemptT first = g.Attempt("10.0.0.1:1", "a");
    ASSERT_EQ(first.Next().kind, Step::kCheck);
    int woken = 0;
    LoginGuardT::AttemptT third;
    {
      LoginGuardT::AttemptT gone = g.Attempt("10.0.0.1:2", "b", [&] { ++woken; });
      third = g.Attempt("10.0.0.1:3", "c", [&] { woken += 10; });
      ASSERT_EQ(gone.Next().kind, Step::kWait);
    }
    first.Succeeded();
    EXPECT_EQ(woken, 10);
    EXPECT_EQ(third.Next().kind, Step::kCheck);
    third.Succeeded();
    EXPECT_EQ(g.KeyCount(), 0u);
  }
  {
    SCOPED_TRACE("in line past max_wait: refused unchecked, and the line is bounded");
    auto o = Options();
    o.hold = seconds(30);
    o.max_in_line = 3;
    LoginGuardT g(o);
    LoginGuardT::AttemptT slow = g.Attempt("10.0.0.1:1", "a");
    ASSERT_EQ(slow.Next().kind, Step::kCheck);
    LoginGuardT::AttemptT waiting = g.Attempt("10.0.0.1:2", "a");
    const Step w = waiting.Next();
    EXPECT_EQ(w, (Step{Step::kWait, milliseconds(10000)}));
    LoginGuardT::AttemptT third = g.Attempt("10.0.0.1:3", "a");
    LoginGuardT::AttemptT over = g.Attempt("10.0.0.1:4", "a");
    EXPECT_EQ(over.Next(), (Step{Step::kRefuse, milliseconds(4000)})) << "a fourth in line";
    now_ += w.wait;
    EXPECT_EQ(waiting.Next(), (Step{Step::kRefuse, milliseconds(0)}));
    slow.Failed();
    EXPECT_EQ(third.Next(), (Step{Step::kRefuse, milliseconds(0)}));
    EXPECT_EQ(g.Failures("10.0.0.1", "a"), (LoginGuardT::FailuresT{1, 1}))
        << "refusals unchecked count nothing";
  }
}

// Refusals decided before any check (unknown session keys) count and wait as
// failed attempts do, and beyond the bound are not counted.
TEST_F(LoginGuardTest, RefusalsWithoutACheckCountAndWait) {
  LoginGuardT g(Options());
  std::vector<int64_t> waits;
  for (int i = 0; i < 10; ++i) waits.push_back(g.Refused("10.0.0.1:1", "").count());
  EXPECT_EQ(waits, (std::vector<int64_t>{0, 0, 0, 250, 750, 1750, 3750, 7750, 4000, 4000}));
  EXPECT_EQ(g.Failures("10.0.0.1:9", ""), (LoginGuardT::FailuresT{8, 8}));
  // An attempt after them waits for them, then for the host's count.
  now_ += milliseconds(7750);
  LoginGuardT::AttemptT a = g.Attempt("10.0.0.1:2", "admin");
  EXPECT_EQ(a.Next(), (Step{Step::kCheck, milliseconds(4000)}));
}

TEST_F(LoginGuardTest, HostCountsEveryLoginAndIgnoresThePort) {
  LoginGuardT g(Options());
  EXPECT_EQ(OneAttempt(g, "10.0.0.1:5000", "a"), 0);
  EXPECT_EQ(OneAttempt(g, "10.0.0.1:5001", "b"), 0);
  EXPECT_EQ(OneAttempt(g, "10.0.0.1:5002", "c"), 0);
  // A fourth login name from the same host: the host's count decides.
  EXPECT_EQ(OneAttempt(g, "10.0.0.1:6000", "d"), 250);
  EXPECT_EQ(OneAttempt(g, "[::1]:7", "a"), 0);
}

TEST_F(LoginGuardTest, NoHostSlowsAnotherHost) {
  LoginGuardT g(Options());
  for (int i = 0; i < 50; ++i) g.Refused("10.0.0.1:1", "admin");
  EXPECT_EQ(OneByOne(g, "10.0.0.2:1", "admin", 3), (std::vector<int64_t>{0, 0, 0}));
}

TEST_F(LoginGuardTest, SuccessClearsTheLoginButNotTheHost) {
  LoginGuardT g(Options());
  OneByOne(g, "10.0.0.1:1", "Admin", 3);
  EXPECT_EQ(OneAttempt(g, "10.0.0.1:2", "admin", true), 250);  // logins compare lower-cased
  EXPECT_EQ(g.Failures("10.0.0.1", "admin"), (LoginGuardT::FailuresT{3, 0}));
  // The host keeps its three failures: bob's first failure is its fourth.
  EXPECT_EQ(OneByOne(g, "10.0.0.1:1", "bob", 2), (std::vector<int64_t>{0, 500}));

  // Good logins alone never slow a host.
  LoginGuardT k(Options());
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(OneAttempt(k, "10.0.0.4:1", "user" + std::to_string(i % 3), true), 0) << i;
  }
  EXPECT_EQ(k.KeyCount(), 0u);
}

TEST_F(LoginGuardTest, QuietMinuteForgets) {
  LoginGuardT g(Options());
  OneByOne(g, "10.0.0.1:1", "admin", 5);
  now_ += seconds(59);
  // The wait has passed, but the count is still there.
  EXPECT_EQ(OneByOne(g, "10.0.0.1:1", "admin", 2), (std::vector<int64_t>{0, 2000}));
  now_ += seconds(62);
  EXPECT_EQ(OneByOne(g, "10.0.0.1:1", "admin", 3), (std::vector<int64_t>{0, 0, 0}));
}

TEST_F(LoginGuardTest, TableIsBounded) {
  auto o = Options();
  o.max_keys = 100;
  LoginGuardT g(o);
  OneByOne(g, "10.9.9.9:1", "admin", 4);
  for (int i = 0; i < 1000; ++i) {
    now_ += milliseconds(1);
    g.Refused("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":1", "x");
    ASSERT_LE(g.KeyCount(), 100u);
  }
  // The oldest keys went first: the early host starts again.
  EXPECT_EQ(OneAttempt(g, "10.9.9.9:1", "admin"), 0);
  // Expired keys are swept before anything recent is dropped.
  now_ += seconds(61);
  g.Refused("10.1.1.1:1", "y");
  EXPECT_LE(g.KeyCount(), 2u);
}

// Threads of one host on the real clock: each attempt waits for its wake or
// its time, never two are checked at once, and every right one gets in.
TEST(LoginGuardThreadsTest, OneCheckAtATimePerHost) {
  LoginGuardT::OptionsT o;
  o.first_delay = o.max_delay = milliseconds(1);
  o.max_wait = seconds(60);
  LoginGuardT g(o);
  std::atomic<int> checking[2] = {0, 0};
  std::atomic<int> overlaps{0}, in{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      const int host = t % 2;
      for (int i = 0; i < 20; ++i) {
        struct Signal {
          std::mutex mu;
          std::condition_variable cv;
          bool woken = false;
        };
        auto signal = std::make_shared<Signal>();
        LoginGuardT::AttemptT a = g.Attempt("10.0.0." + std::to_string(host) + ":1", "u", [signal] {
          std::lock_guard lk(signal->mu);
          signal->woken = true;
          signal->cv.notify_one();
        });
        Step s = a.Next();
        while (s.kind == Step::kWait || s.wait.count() > 0) {
          std::unique_lock lk(signal->mu);
          signal->cv.wait_for(lk, s.wait, [&] { return signal->woken; });
          signal->woken = false;
          lk.unlock();
          if (s.kind == Step::kRefuse) break;
          s = a.Next();
        }
        if (s.kind == Step::kRefuse) {
          ++refused;
          continue;
        }
        if (checking[host].fetch_add(1) != 0) ++overlaps;
        std::this_thread::yield();
        checking[host].fetch_sub(1);
        // Every fifth fails, so some turns come after a wait.
        if (i % 5 == 4) {
          a.Failed();
        } else {
          a.Succeeded();
          ++in;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(in.load(), 16 * 16);
}

TEST(DecoySaltTest, StablePerLoginInTheFormOfASalt) {
  const std::string a = DecoySalt("nobody");
  EXPECT_EQ(a, DecoySalt("nobody"));
  EXPECT_EQ(a, DecoySalt("NoBody"));
  EXPECT_NE(a, DecoySalt("nobody2"));
  for (const std::string& salt : {a, DecoySalt("x"), DecoySaltWith("k", "y")}) {
    ASSERT_EQ(salt.size(), 9u) << salt;
    EXPECT_EQ(salt[0], 'f');
    size_t digits = 1;
    while (digits < 9 && std::isdigit(static_cast<unsigned char>(salt[digits]))) ++digits;
    EXPECT_EQ(salt.substr(digits), std::string("0000000qz").substr(digits)) << salt;
  }
  // Another secret (another process) gives other salts.
  EXPECT_NE(DecoySaltWith("secret-1", "nobody"), DecoySaltWith("secret-2", "nobody"));
}

}  // namespace
}  // namespace server
