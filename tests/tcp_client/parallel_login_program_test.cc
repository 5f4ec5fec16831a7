// Logins sent side by side from one address to the real program, over TCP
// and over the web interface: right ones all get in at once, as a station
// opening many connections at start needs; wrong ones are checked no faster
// than one guesser sending them one after another.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tcp_client/client.h"
#include "tcp_client/program_for_test.h"

namespace tcp_client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSideBySide = 16;
constexpr const char* kToken = "tok-of-the-station-0123456789";
constexpr const char* kWrongReply = "#13002 incorrect login or password";

// The body of a GET sent from the address `from`; empty when it fails.
std::string HttpGet(int port, const std::string& from, const std::string& target) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  beast::error_code ec;
  socket.open(asio::ip::tcp::v4(), ec);
  if (!ec) socket.bind({asio::ip::make_address(from), 0}, ec);
  if (!ec) {
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  }
  if (ec) return "";
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(kPatience);
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "localhost");
  http::write(stream, req, ec);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  if (!ec) http::read(stream, buf, res, ec);
  return ec ? "" : res.body();
}

// The checks one guesser gets within `elapsed` of its first, each sent once
// the previous is answered: the first three at once, then 250 ms after the
// previous, doubling up to 4 s.
int OneByOneChecksWithin(Clock::duration elapsed) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  int n = 0;
  for (int64_t at = 0; at <= ms;) {
    ++n;
    if (n > 2) at += std::min<int64_t>(4000, int64_t{250} << std::min(n - 3, 10));
  }
  return n;
}

// Lines of the program's output that tell of an attempt from `host` refused
// without a check.
int RefusedUnchecked(const std::string& output, const std::string& host) {
  int n = 0;
  for (size_t at = output.find("refused unchecked"); at != std::string::npos;
       at = output.find("refused unchecked", at + 1)) {
    const size_t line = output.rfind('\n', at);
    const std::string_view text(output.data() + (line == std::string::npos ? 0 : line),
                                at - (line == std::string::npos ? 0 : line));
    if (text.find(" " + host + ":") != std::string_view::npos) ++n;
  }
  return n;
}

class ParallelLoginProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    web_port_ = FreePort();
    program_ = std::make_unique<ProgramT>(
        "\"web_client_api\": {\"enable\": true, \"address\": \"127.0.0.1\", \"port\": " +
        std::to_string(web_port_) + "}");
    // A second way in for the web logins: a login and host hold eight salt
    // keys at a time, a token none.
    ClientT admin = program_->LoggedIn();
    PayloadT user;
    user.S("station").S("pw").S("the station").B(0);
    for (int i = 0; i < 6; ++i) user.B(0);
    user.S("*").S(kToken);
    auto made = admin.Call(15, user.bytes, Expect::kDone);
    ASSERT_TRUE(made.ok() && made->kind == ReplyT::kDone) << (made.ok() ? made->error : "");
    for (const auto until = Clock::now() + kPatience;
         HttpGet(web_port_, "127.0.0.1", "/info").empty() && Clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
  }

  int web_port_ = 0;
  std::unique_ptr<ProgramT> program_;
};

TEST_F(ParallelLoginProgramTest, RightLoginsSideBySideAllGetInAtOnce) {
  {
    SCOPED_TRACE("tcp");
    std::vector<ClientT> clients;
    std::vector<std::string> proofs;
    for (int i = 0; i < kSideBySide; ++i) {
      clients.push_back(program_->Dial("127.0.0.4"));
      auto keys = clients.back().GetKeys("admin");
      ASSERT_TRUE(keys.ok()) << keys.error().Text();
      proofs.push_back(Proof(kPassword, keys->salt, keys->key));
    }
    std::atomic<int> in{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kSideBySide; ++i) {
      threads.emplace_back([&, i] {
        auto r = clients[i].ValidPass(proofs[i]);
        if (r.ok() && r->kind == ReplyT::kData) ++in;
      });
    }
    for (std::thread& t : threads) t.join();
    const auto took = Clock::now() - start;
    EXPECT_EQ(in.load(), kSideBySide) << program_->Output();
    // Waiting for failures that never happened takes 7.75 s before the ninth.
    EXPECT_LT(took, 2s);
  }
  {
    SCOPED_TRACE("web");
    std::vector<std::string> targets;
    for (int i = 0; i < kSideBySide / 2; ++i) {
      const std::string salt = HttpGet(web_port_, "127.0.0.5", "/login?login=admin");
      const auto field = [&](const std::string& name) {
        const size_t at = salt.find("\"" + name + "\":\"");
        if (at == std::string::npos) return std::string();
        const size_t from = at + name.size() + 4;
        return salt.substr(from, salt.find('"', from) - from);
      };
      ASSERT_FALSE(field("key").empty()) << salt;
      targets.push_back("/login?login=admin&pass=" + Proof(kPassword, field("salt"), field("key")));
      targets.push_back(std::string("/login?token=") + kToken);
    }
    std::atomic<int> in{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (const std::string& target : targets) {
      threads.emplace_back([&, target] {
        if (HttpGet(web_port_, "127.0.0.5", target).find("session-uid") != std::string::npos) {
          ++in;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    const auto took = Clock::now() - start;
    EXPECT_EQ(in.load(), kSideBySide) << program_->Output();
    EXPECT_LT(took, 2s);
  }
}

// Both protocols at once, each from an address of its own: the back-off
// keeps no key across hosts.
TEST_F(ParallelLoginProgramTest, WrongGuessesSideBySideAreCheckedNoFasterThanOneByOne) {
  struct Run {
    const char* name;
    std::string host;
    std::atomic<int> answered{0};
    Clock::duration took{};
  };
  Run tcp{"tcp", "127.0.0.6"};
  Run web{"web", "127.0.0.7"};
  const std::string wrong(32, '0');
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < kSideBySide; ++i) {
    threads.emplace_back([&] {
      ClientT c;
      if (c.Connect("127.0.0.1", program_->Port(), tcp.host, kPatience) ||
          !c.GetKeys("admin").ok()) {
        return;
      }
      auto r = c.ValidPass(wrong);
      if (r.ok() && r->error == kWrongReply) ++tcp.answered;
    });
    threads.emplace_back([&] {
      if (HttpGet(web_port_, web.host, "/login?login=admin&pass=" + wrong) == kWrongReply) {
        ++web.answered;
      }
    });
  }
  // Each run ends when its last guess is answered; both are timed alike.
  for (const auto until = start + 4 * kPatience; Clock::now() < until;) {
    const auto now = Clock::now();
    if (tcp.took == Clock::duration{} && tcp.answered == kSideBySide) tcp.took = now - start;
    if (web.took == Clock::duration{} && web.answered == kSideBySide) web.took = now - start;
    if (tcp.took != Clock::duration{} && web.took != Clock::duration{}) break;
    std::this_thread::sleep_for(5ms);
  }
  for (std::thread& t : threads) t.join();
  // The refusals' lines were written before their answers, but reach us
  // through a pipe: read until nothing more comes.
  std::string output = program_->Output();
  for (const auto until = Clock::now() + kPatience; Clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    std::string later = program_->Output();
    if (later == output) break;
    output = std::move(later);
  }
  for (Run* run : {&tcp, &web}) {
    SCOPED_TRACE(run->name);
    ASSERT_EQ(run->answered.load(), kSideBySide) << output;
    const int checked = kSideBySide - RefusedUnchecked(output, run->host);
    // The first three are free: at least those were checked, not refused.
    EXPECT_GE(checked, 3) << output;
    EXPECT_LE(checked, OneByOneChecksWithin(run->took))
        << "in " << std::chrono::duration_cast<std::chrono::milliseconds>(run->took).count()
        << " ms";
  }
}

}  // namespace
}  // namespace tcp_client
