// Holds on bases through a real catalogue: one catalogue connection per
// registry and base whatever the number of holds, taken under the registry's
// key and given back with the last hold only.
#include "server/registry/base_holds.h"

#include <gtest/gtest.h>

#include "core/bases/bases_fixture_for_test.h"
#include "foundation/cust_error/errors.h"

namespace server {
namespace {

class BaseHoldsTest : public core::testing::BasesFixture {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bases_->Init());
    ASSERT_FALSE(bases_->Add(Settings("b1", Data())));
  }
  void TearDown() override { bases_->Dispose(); }
  int64_t Connections() { return MustGet("b1")->GetConnectionsCount(); }
};

// The TCP registry (key -1) and a web session's (its event key) count the
// same way; two registries hold the base twice.
TEST_F(BaseHoldsTest, HoldsShareOneConnectionPerRegistry) {
  for (int64_t key : {int64_t{-1}, int64_t{7}}) {
    SCOPED_TRACE(key);
    BaseHoldsT holds(bases_.get(), key);
    auto first = holds.Connect("b1", "test");
    ASSERT_TRUE(first.ok());
    auto second = holds.Connect("b1", "test");
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(holds.Count("b1"), 2);
    EXPECT_EQ(Connections(), 1);
    auto db = holds.Get(*first);
    ASSERT_TRUE(db.ok());
    EXPECT_FALSE((*db)->IsClose());

    BaseHoldsT other(bases_.get(), key + 1);
    ASSERT_TRUE(other.Connect("b1", "test").ok());
    EXPECT_EQ(Connections(), 2);
    ASSERT_FALSE(other.Release("b1"));

    ASSERT_FALSE(holds.Release("b1"));
    EXPECT_EQ(Connections(), 1) << "a hold is left";
    EXPECT_FALSE((*db)->IsClose());
    ASSERT_FALSE(holds.Disconnect(*first));
    EXPECT_EQ(Connections(), 0);
    EXPECT_EQ(holds.Count("b1"), 0);
    EXPECT_TRUE((*db)->IsClose());
    EXPECT_EQ(holds.NameOf(*first), "");
  }
}

TEST_F(BaseHoldsTest, RefusalsHoldNothing) {
  BaseHoldsT holds(bases_.get(), 3);
  auto unknown = holds.Connect("nope", "test");
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(Is(unknown.error(), cust_error::IncorrectBaseName)) << "the catalogue's error";
  EXPECT_EQ(holds.Count("nope"), 0);
  EXPECT_FALSE(holds.GetIndex("nope").ok());

  // Releasing what is not held changes nothing.
  EXPECT_TRUE(holds.Release("b1"));
  EXPECT_TRUE(holds.Disconnect(42));
  ASSERT_TRUE(holds.Connect("b1", "test").ok());
  EXPECT_TRUE(holds.Release("nope"));
  EXPECT_EQ(holds.Count("b1"), 1);
  EXPECT_EQ(Connections(), 1);
  ASSERT_FALSE(holds.Release("b1"));
  EXPECT_EQ(Connections(), 0);
}

}  // namespace
}  // namespace server
