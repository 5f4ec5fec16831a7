#include "server/frame/console_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "server/frame/stop_queues.h"

namespace server::frame {
namespace {

// Runs the reader over `input` (then end of input) and tells whether it
// asked for the stop.
bool StopsOn(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  StopQueuesT queues;
  std::thread reader([&] { RunConsoleReader(fds[0], queues); });
  std::string_view rest = input;
  while (!rest.empty()) {
    const ssize_t n = ::write(fds[1], rest.data(), rest.size());
    if (n <= 0) break;  // the reader ended and closed nothing: cannot happen with a pipe
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  const bool stopped = !queues.TryPushSignal(SIGINT);  // the slot is taken by the reader's push
  if (stopped) {
    const StopEventT ev = queues.Wait();
    EXPECT_EQ(ev.source, StopEventT::kSignal);
    EXPECT_EQ(ev.value, SIGTERM);
  }
  return stopped;
}

TEST(ConsoleReaderTest, StopLines) {
  const std::string long_q(70'000, 'q');
  const std::string longest(kMaxConsoleLine, 'x');
  struct Case {
    const char* name;
    std::string input;
    bool stops;
  };
  const std::vector<Case> cases = {
      {"q", "q\n", true},
      {"capital and a word", "Quit\n", true},
      {"carriage return", "q\r\n", true},
      {"after empty lines and others", "\n\r\n\nhello\n  q\nquit\n", true},
      {"without a final line feed", "x\nq", false},
      {"other lines only", "x\nstop\n\n", false},
      {"end of input", "", false},
      // A too long line ends the reader: what follows is not read.
      {"too long line, even of q", long_q + "\nq\n", false},
      {"too long line, then q", std::string(70'000, 'x') + "\nq\n", false},
      {"longest line is taken", longest + "\nq\n", true},
      {"longest line with carriage return", longest + "\r\nq\n", true},
      {"one byte more", longest + "x\nq\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(StopsOn(c.input), c.stops) << c.name;
}

TEST(StopQueuesTest, EachSlotHoldsOneValue) {
  StopQueuesT q;
  EXPECT_TRUE(q.TryPushState(1));
  EXPECT_FALSE(q.TryPushState(1));  // a service frame never blocks on it
  EXPECT_TRUE(q.TryPushSignal(SIGINT));
  EXPECT_FALSE(q.TryPushSignal(SIGTERM));
  StopEventT ev = q.Wait();
  EXPECT_EQ(ev.source, StopEventT::kSignal);
  EXPECT_EQ(ev.value, SIGINT);
  ev = q.Wait();
  EXPECT_EQ(ev.source, StopEventT::kState);
  EXPECT_EQ(ev.value, 1);
}

TEST(StopQueuesTest, FailureComesFirstAndStays) {
  StopQueuesT q;
  q.TryPushSignal(SIGTERM);
  q.Fail(3);
  q.Fail(4);
  for (int i = 0; i < 2; ++i) {
    const StopEventT ev = q.Wait();
    EXPECT_EQ(ev.source, StopEventT::kFailure);
    EXPECT_EQ(ev.value, 3);
  }
}

TEST(StopQueuesTest, BlockedPushGoesOnWhenTheSlotIsFreedAndFailsOnClose) {
  StopQueuesT q;
  ASSERT_TRUE(q.TryPushSignal(SIGINT));
  std::thread pusher([&] { EXPECT_TRUE(q.PushSignal(SIGTERM)); });
  EXPECT_EQ(q.Wait().value, SIGINT);
  EXPECT_EQ(q.Wait().value, SIGTERM);  // only there once the pusher got the slot
  pusher.join();

  ASSERT_TRUE(q.TryPushSignal(SIGINT));
  std::thread blocked([&] { EXPECT_FALSE(q.PushSignal(SIGTERM)); });
  q.Close();
  blocked.join();
  EXPECT_FALSE(q.TryPushState(1));
}

}  // namespace
}  // namespace server::frame
