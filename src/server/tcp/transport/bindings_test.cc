// Client base ids bound to bases through the registry of bases opened over
// TCP, on a real catalogue.
#include "server/registry/base_holds.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/cust_error/errors.h"
#include "server/tcp/transport/conn_impl.h"
#include "server/tcp/transport/server_fixture_for_test.h"
#include "server/tcp/transport/sessions.h"

namespace server::tcp {
namespace {

// Fails the record lookup that follows a successful catalogue connect.
class GetFailsDBs : public BaseHoldsT {
 public:
  using BaseHoldsT::BaseHoldsT;

 protected:
  cust_error::Result<core::BasesT::BasePtr> GetBase(core::BasesT&, std::string_view) override {
    return cust_error::Error::Plain("injected lookup failure");
  }
};

class BindingsTest : public testing::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    AddBase("b1");
    AddBase("b2");
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    conn_ = std::make_unique<ConnImplT>(fds_[0], "127.0.0.1:4000", ConnEnvT{&dbs_});
  }
  void TearDown() override {
    conn_.reset();
    ::close(fds_[1]);
    ServerFixture::TearDown();
  }

  BaseHoldsT dbs_{nullptr};  // the process-wide catalogue, pointed at the fixture's
  int fds_[2] = {-1, -1};
  std::unique_ptr<ConnImplT> conn_;
};

TEST_F(BindingsTest, TwoIdsOnOneBaseHoldItOnce) {
  ASSERT_FALSE(conn_->BindBase(1, "b1"));
  ASSERT_FALSE(conn_->BindBase(2, "b1"));
  EXPECT_EQ(dbs_.Count("b1"), 1);
  EXPECT_EQ(CatalogueConnections("b1"), 1);
  EXPECT_EQ(conn_->DbNameCount("b1"), 2);

  ASSERT_FALSE(conn_->UnbindBase(1));
  EXPECT_EQ(dbs_.Count("b1"), 1);
  auto still = conn_->ResolveBase(2);
  ASSERT_TRUE(still.ok());
  EXPECT_FALSE((*still)->IsClose());

  ASSERT_FALSE(conn_->UnbindBase(2));
  EXPECT_EQ(dbs_.Count("b1"), 0);
  EXPECT_EQ(CatalogueConnections("b1"), 0);
  EXPECT_TRUE((*still)->IsClose());
}

TEST_F(BindingsTest, RefusalsLeaveBindingsAndCountsAlone) {
  ASSERT_FALSE(conn_->BindBase(1, "b1"));
  // The id is taken: the old binding stays.
  EXPECT_TRUE(Is(conn_->BindBase(1, "b2"), cust_error::BaseIdBusy));
  EXPECT_EQ(dbs_.Count("b2"), 0);
  ASSERT_TRUE(conn_->ResolveBase(1).ok());
  EXPECT_EQ(conn_->ResolveBase(1).value(), dbs_.Get(*dbs_.GetIndex("b1")).value());

  // A base the catalogue does not know binds nothing and counts nothing.
  EXPECT_TRUE(Is(conn_->BindBase(2, "nope"), cust_error::IncorrectBaseName));
  EXPECT_EQ(conn_->DbNameCount("nope"), 0);
  EXPECT_TRUE(Is(conn_->ResolveBase(2).error(), cust_error::BaseIdNotFound));

  EXPECT_TRUE(Is(conn_->ResolveBase(77).error(), cust_error::BaseIdNotFound));
  EXPECT_TRUE(Is(conn_->UnbindBase(77), cust_error::BaseIncorrectId));
}

TEST_F(BindingsTest, BaseClosedUnderneathIsNotOpened) {
  ASSERT_FALSE(conn_->BindBase(5, "b1"));
  ASSERT_FALSE(bases_->Disconnect("b1", -1));  // the registry's connection, taken behind its back
  EXPECT_TRUE(Is(conn_->ResolveBase(5).error(), cust_error::BaseNotOpened));
}

TEST_F(BindingsTest, FailedLookupAfterConnectReleasesTheCatalogueConnection) {
  GetFailsDBs failing(bases_.get());
  auto k = failing.Connect("b1", "test");
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(CatalogueConnections("b1"), 0);
  EXPECT_EQ(failing.Count("b1"), 0);
  // Nothing keeps the base: it can be removed.
  EXPECT_FALSE(bases_->Remove("b1"));

  // Through a connection the per-base count goes back as well.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  {
    ConnImplT c(fds[0], "127.0.0.1:4001", ConnEnvT{&failing});
    EXPECT_TRUE(c.BindBase(1, "b2"));
    EXPECT_EQ(c.DbNameCount("b2"), 0);
    EXPECT_EQ(CatalogueConnections("b2"), 0);
  }
  ::close(fds[1]);
}

TEST_F(BindingsTest, DisconnectOfUnknownKeyIsAPlainError) {
  EXPECT_EQ(dbs_.Disconnect(42).Text(), "not close connection on id:42");
  EXPECT_EQ(dbs_.Get(42).error().Text(), "connection not found on id:42");
  EXPECT_EQ(dbs_.GetIndex("x").error().Text(), "connection not found on name:x");
}

TEST_F(BindingsTest, ExpiryReleasesABaseOnceForTwoIds) {
  std::atomic<int64_t> now{1000};
  SessionsT sessions(dbs_, [&] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(now.load()));
  });
  ASSERT_FALSE(conn_->BindBase(1, "b1"));
  ASSERT_FALSE(conn_->BindBase(2, "b1"));
  ASSERT_FALSE(conn_->BindBase(3, "b2"));
  const std::string uid = sessions.Register();
  SessionT s;
  s.Ip = "127.0.0.1";
  s.Dbs = conn_->TakeBindings();
  sessions.Store(uid, std::move(s));
  EXPECT_EQ(dbs_.Count("b1"), 1);

  struct Step {
    int64_t at;
    bool dropped;
  };
  // Kept while drop + 10 s is not before now, in whole seconds.
  for (Step st : {Step{1005, true}, Step{1010, true}, Step{1011, false}}) {
    now = st.at;
    sessions.Sweep();
    EXPECT_EQ(sessions.IsDropped(uid), st.dropped) << st.at;
  }
  EXPECT_EQ(dbs_.Count("b1"), 0);
  EXPECT_EQ(dbs_.Count("b2"), 0);
  EXPECT_EQ(CatalogueConnections("b1"), 0);
  EXPECT_EQ(CatalogueConnections("b2"), 0);
}

}  // namespace
}  // namespace server::tcp
