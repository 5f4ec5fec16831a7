/*
 * Exercises the connection registry with a fixed clock or a fixed list of ids where the result
 * depends on them. The cases cover copies being independent of the registry, redrawing an id in
 * use, stale records after an id is reused, and calls from several threads at once.
 */
#include "server/registry/connections.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace server {
namespace {

using ::testing::IsEmpty;

// Hands out the given ids in turn.
Con::UidFn Ids(std::vector<std::string> ids) {
  // std::function copies its lambda when copied, so the position sits behind a shared_ptr and all
  // copies advance the same one. The index wraps, so a list of one id yields that id for good.
  auto next = std::make_shared<size_t>(0);
  return [ids = std::move(ids), next] { return ids[(*next)++ % ids.size()]; };
}

std::chrono::system_clock::time_point At(int seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

TEST(ConnectionsTest, AddSetCommandDelAndCopies) {
  // The empty generator makes the constructor fall back to its default ids, which is why the test
  // checks just their first letter.
  Con con({}, [] { return At(100); });
  EXPECT_THAT(con.GetAll(), IsEmpty());
  int closed = 0;
  ConnectT tcp = con.Add(kSrcTcp, "", "10.0.0.5:51234", [&] { ++closed; });
  ConnectT ws = con.Add(kSrcWs, "op", "[fe80::1]:7779", {});
  EXPECT_NE(tcp.Uid, ws.Uid);
  EXPECT_EQ(tcp.Uid[0], 'c');
  EXPECT_EQ(tcp.Time, At(100));
  EXPECT_EQ(ws.Host(), "fe80::1");
  EXPECT_EQ(tcp.Host(), "10.0.0.5");

  con.SetCommand(ws, "{\"cmd\":\"getBases\"}");
  con.SetUser(tcp, "op");
  std::vector<ConnectT> all = con.GetAll();
  ASSERT_EQ(all.size(), 2u);
  for (ConnectT& c : all) {
    if (c.Src == kSrcWs) {
      EXPECT_EQ(c.LastCommand, "{\"cmd\":\"getBases\"}");
    }
    if (c.Src == kSrcTcp) {
      EXPECT_EQ(c.User, "op");
      EXPECT_EQ(c.LastCommand, "");
      c.Con();  // the closer travels with the copy
    }
    // Alters the local copy; the second GetAll below shows that the registry did not change with
    // it.
    c.LastCommand = "changed by the reader";
  }
  EXPECT_EQ(closed, 1);
  for (const ConnectT& c : con.GetAll()) EXPECT_NE(c.LastCommand, "changed by the reader");

  con.Del(ws);
  // The entry is already gone, so the late calls and the second Del must do nothing and leave the
  // tcp entry as it was.
  con.SetCommand(ws, "late");
  con.SetUser(ws, "late");
  con.Del(ws);
  all = con.GetAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Uid, tcp.Uid);
  EXPECT_EQ(all[0].LastCommand, "");
}

TEST(ConnectionsTest, IdsAreUnique) {
  Con con(Ids({"c7", "c7", "c7", "c8", "c9"}));
  ConnectT a = con.Add(kSrcTcp, "", "h:1", {});
  ConnectT b = con.Add(kSrcTcp, "", "h:2", {});  // c7 is drawn again until c8
  EXPECT_EQ(a.Uid, "c7");
  EXPECT_EQ(b.Uid, "c8");
  EXPECT_EQ(con.Size(), 2u);
}

TEST(ConnectionsTest, AnEndedConnectionNeverReachesTheOneThatReusesItsId) {
  // With one id to draw, both records get "c1" and differ in their serials, 1 and 2. The stale
  // calls below can therefore be told apart by serial alone.
  Con con(Ids({"c1"}));
  ConnectT old = con.Add(kSrcWs, "a", "h:1", {});
  con.Del(old);
  ConnectT fresh = con.Add(kSrcWs, "b", "h:2", {});
  ASSERT_EQ(fresh.Uid, old.Uid);
  con.SetCommand(old, "stale");
  con.SetUser(old, "stale");
  con.Del(old);
  std::vector<ConnectT> all = con.GetAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].User, "b");
  EXPECT_EQ(all[0].LastCommand, "");
}

TEST(ConnectionsTest, ConcurrentUse) {
  Con con;
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        ConnectT c = con.Add(kSrcWs, "u", "h:1", {});
        con.SetCommand(c, "x");
        (void)con.GetAll();
        // Each thread deletes its even rounds and leaves 100 of 200 entries, so 8 threads leave
        // 800, the number expected below.
        if (i % 2 == 0) con.Del(c);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> ids;
  for (const ConnectT& c : con.GetAll()) ids.insert(c.Uid);
  EXPECT_EQ(ids.size(), kThreads * kEach / 2u);
}

}  // namespace
}  // namespace server
