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
  std::vector<int64_t> Fail(LoginGuardT& g, std::string_view addr, std::string_view login,
                            int times) {
    std::vector<int64_t> out;
    for (int i = 0; i < times; ++i) out.push_back(g.Failed(addr, login).count());
    return out;
  }

  LoginGuardT::Clock::time_point now_{seconds(1000)};
};

TEST_F(LoginGuardTest, DelayGrowsFromTheThirdFailureUpToTheCap) {
  LoginGuardT g(Options());
  EXPECT_EQ(Fail(g, "10.0.0.1:5000", "admin", 9),
            (std::vector<int64_t>{0, 0, 250, 500, 1000, 2000, 4000, 4000, 4000}));
}

TEST_F(LoginGuardTest, HostCountsEveryLoginAndIgnoresThePort) {
  LoginGuardT g(Options());
  EXPECT_EQ(g.Failed("10.0.0.1:5000", "a"), milliseconds(0));
  EXPECT_EQ(g.Failed("10.0.0.1:5001", "b"), milliseconds(0));
  // A third login name from the same host: the host's count decides.
  EXPECT_EQ(g.Failed("10.0.0.1:6000", "c"), milliseconds(250));
  EXPECT_EQ(g.Failed("[::1]:7", "a"), milliseconds(0));
}

TEST_F(LoginGuardTest, NoHostSlowsAnotherHost) {
  LoginGuardT g(Options());
  Fail(g, "10.0.0.1:1", "admin", 50);
  EXPECT_EQ(g.Failed("10.0.0.2:1", "admin"), milliseconds(0));
  EXPECT_EQ(g.Failed("10.0.0.2:1", "admin"), milliseconds(0));
}

TEST_F(LoginGuardTest, SuccessClearsTheLoginButNotTheHost) {
  LoginGuardT g(Options());
  Fail(g, "10.0.0.1:1", "Admin", 2);
  g.Succeeded("10.0.0.1:2", "admin");  // logins compare lower-cased
  // The pair starts again, the host remembers its two failures.
  EXPECT_EQ(g.Failed("10.0.0.1:1", "admin"), milliseconds(250));
  LoginGuardT h(Options());
  Fail(h, "10.0.0.1:1", "admin", 2);
  h.Succeeded("10.0.0.1:1", "admin");
  EXPECT_EQ(h.Failed("10.0.0.3:1", "admin"), milliseconds(0));
}

TEST_F(LoginGuardTest, QuietMinuteForgets) {
  LoginGuardT g(Options());
  Fail(g, "10.0.0.1:1", "admin", 5);
  now_ += seconds(59);
  EXPECT_EQ(g.Failed("10.0.0.1:1", "admin"), milliseconds(2000));  // failures keep it awake
  now_ += seconds(60);
  EXPECT_EQ(g.Failed("10.0.0.1:1", "admin"), milliseconds(0));
}

TEST_F(LoginGuardTest, TableIsBounded) {
  auto o = Options();
  o.max_keys = 100;
  LoginGuardT g(o);
  Fail(g, "10.9.9.9:1", "admin", 4);
  for (int i = 0; i < 1000; ++i) {
    now_ += milliseconds(1);
    g.Failed("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":1", "x");
    ASSERT_LE(g.KeyCount(), 100u);
  }
  // The oldest keys went first: the early host starts again.
  EXPECT_EQ(g.Failed("10.9.9.9:1", "admin"), milliseconds(0));
  // Expired keys are swept before anything recent is dropped.
  now_ += seconds(61);
  g.Failed("10.1.1.1:1", "y");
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
