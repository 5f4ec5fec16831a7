#include "server/registry/login_guard.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class LoginGuardTest : public ::testing::Test {
 protected:
  LoginGuardT::OptionsT Options() {
    LoginGuardT::OptionsT o;
    o.now = [this] { return now_; };
    return o;
  }
  // The waits of `times` attempts sent together (the clock stands still).
  std::vector<int64_t> Together(LoginGuardT& g, std::string_view addr, std::string_view login,
                                int times) {
    std::vector<int64_t> out;
    for (int i = 0; i < times; ++i) out.push_back(g.Attempt(addr, login).wait.count());
    return out;
  }
  // The waits of `times` attempts each sent once the previous was answered.
  std::vector<int64_t> OneByOne(LoginGuardT& g, std::string_view addr, std::string_view login,
                                int times) {
    std::vector<int64_t> out;
    for (int i = 0; i < times; ++i) {
      const milliseconds wait = g.Attempt(addr, login).wait;
      out.push_back(wait.count());
      now_ += wait;
    }
    return out;
  }

  LoginGuardT::Clock::time_point now_{seconds(1000)};
};

TEST_F(LoginGuardTest, WaitGrowsFromTheThirdFailureUpToTheCap) {
  LoginGuardT g(Options());
  EXPECT_EQ(OneByOne(g, "10.0.0.1:5000", "admin", 9),
            (std::vector<int64_t>{0, 0, 0, 250, 500, 1000, 2000, 4000, 4000}));
}

// Guessers side by side from one host get the check times one guesser gets:
// the wait comes before the check, so no attempt is checked early.
TEST_F(LoginGuardTest, ParallelAttemptsAreCheckedNoFasterThanSequentialOnes) {
  struct Case {
    const char* name;
    bool same_login;
  };
  for (const Case& c : {Case{"one login", true}, Case{"a login each", false}}) {
    SCOPED_TRACE(c.name);
    now_ = LoginGuardT::Clock::time_point(seconds(1000));
    const auto start = now_;
    LoginGuardT sequential(Options());
    std::vector<int64_t> sequential_at;
    for (int i = 0; i < 8; ++i) {
      now_ += sequential.Attempt("10.0.0.1:1", "admin").wait;
      sequential_at.push_back((now_ - start) / milliseconds(1));
    }
    now_ = start;
    LoginGuardT parallel(Options());
    std::vector<int64_t> parallel_at;
    int refused = 0;
    for (int i = 0; i < 16; ++i) {
      const std::string login = c.same_login ? "admin" : "user" + std::to_string(i);
      const LoginGuardT::AttemptT a = parallel.Attempt("10.0.0.1:" + std::to_string(i), login);
      if (!a.check) {
        ++refused;
        EXPECT_EQ(a.wait, milliseconds(4000)) << "a refusal unchecked still waits";
        continue;
      }
      parallel_at.push_back(a.wait.count());
    }
    EXPECT_EQ(parallel_at, sequential_at);
    // The ninth would be checked 11.75 s ahead: beyond the 10 s bound.
    EXPECT_EQ(refused, 8);
  }
}

TEST_F(LoginGuardTest, HostCountsEveryLoginAndIgnoresThePort) {
  LoginGuardT g(Options());
  EXPECT_EQ(g.Attempt("10.0.0.1:5000", "a").wait, milliseconds(0));
  EXPECT_EQ(g.Attempt("10.0.0.1:5001", "b").wait, milliseconds(0));
  EXPECT_EQ(g.Attempt("10.0.0.1:5002", "c").wait, milliseconds(0));
  // A fourth login name from the same host: the host's count decides.
  EXPECT_EQ(g.Attempt("10.0.0.1:6000", "d").wait, milliseconds(250));
  EXPECT_EQ(g.Attempt("[::1]:7", "a").wait, milliseconds(0));
}

TEST_F(LoginGuardTest, NoHostSlowsAnotherHost) {
  LoginGuardT g(Options());
  Together(g, "10.0.0.1:1", "admin", 50);
  EXPECT_EQ(Together(g, "10.0.0.2:1", "admin", 3), (std::vector<int64_t>{0, 0, 0}));
}

TEST_F(LoginGuardTest, SuccessClearsTheLoginAndGivesItsAttemptBack) {
  LoginGuardT g(Options());
  OneByOne(g, "10.0.0.1:1", "Admin", 3);
  EXPECT_EQ(g.Attempt("10.0.0.1:2", "admin").wait, milliseconds(250));
  now_ += milliseconds(250);
  g.Succeeded("10.0.0.1:2", "admin");  // logins compare lower-cased
  // The host keeps its three failures, not four; the pair starts again.
  EXPECT_EQ(g.Attempt("10.0.0.1:1", "bob").wait, milliseconds(250));
  LoginGuardT h(Options());
  OneByOne(h, "10.0.0.1:1", "admin", 3);
  now_ += seconds(5);
  h.Attempt("10.0.0.1:1", "admin");
  h.Succeeded("10.0.0.1:1", "admin");
  EXPECT_EQ(h.Attempt("10.0.0.3:1", "admin").wait, milliseconds(0));

  // Good logins alone never slow a host.
  LoginGuardT k(Options());
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(k.Attempt("10.0.0.4:1", "user" + std::to_string(i % 3)).wait, milliseconds(0)) << i;
    k.Succeeded("10.0.0.4:1", "user" + std::to_string(i % 3));
  }
}

TEST_F(LoginGuardTest, QuietMinuteForgets) {
  LoginGuardT g(Options());
  OneByOne(g, "10.0.0.1:1", "admin", 5);
  now_ += seconds(59);
  // The wait has passed, but the count is still there.
  EXPECT_EQ(Together(g, "10.0.0.1:1", "admin", 2), (std::vector<int64_t>{0, 2000}));
  now_ += seconds(62);
  EXPECT_EQ(Together(g, "10.0.0.1:1", "admin", 3), (std::vector<int64_t>{0, 0, 0}));
}

TEST_F(LoginGuardTest, TableIsBounded) {
  auto o = Options();
  o.max_keys = 100;
  LoginGuardT g(o);
  Together(g, "10.9.9.9:1", "admin", 4);
  for (int i = 0; i < 1000; ++i) {
    now_ += milliseconds(1);
    g.Attempt("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":1", "x");
    ASSERT_LE(g.KeyCount(), 100u);
  }
  // The oldest keys went first: the early host starts again.
  EXPECT_EQ(g.Attempt("10.9.9.9:1", "admin").wait, milliseconds(0));
  // Expired keys are swept before anything recent is dropped.
  now_ += seconds(61);
  g.Attempt("10.1.1.1:1", "y");
  EXPECT_LE(g.KeyCount(), 2u);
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
