// The in-memory connection frames replies as the server does.
#include <gtest/gtest.h>

#include "server/tcp/commands/conn_fake_for_test.h"

namespace server::tcp::testing {
namespace {

TEST(FakeConn, ErrorRepliesAreFramed) {
  FakeConn c;
  ASSERT_FALSE(c.SendError(std::string_view("invalid time")));
  std::vector<uint8_t> want = {1, 0, 0, 0, 16, 0, 0, 0, 12};
  for (char ch : std::string("invalid time")) want.push_back(static_cast<uint8_t>(ch));
  EXPECT_EQ(c.TakeOut(), want);
  ASSERT_FALSE(c.SendError(std::string_view("")));
  EXPECT_EQ(c.TakeOut(), std::vector<uint8_t>{1});
}

}  // namespace
}  // namespace server::tcp::testing
