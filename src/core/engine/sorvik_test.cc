#include "core/engine/sorvik.h"

#include <gtest/gtest.h>

#include "core/engine/engine_fixture_for_test.h"
#include "foundation/cust_error/errors.h"
#include "foundation/util/file.h"

namespace core {
namespace {

using testing::EngineFixture;

TEST(SorvikOpenClose, MarkerLivesFromOpenToCleanClose) {
  EngineFixture f;
  f.MustOpen();
  const std::string marker = f.db()->path() + ".lock";
  EXPECT_TRUE(*util::IsExistsFile(marker));
  EXPECT_FALSE(f.db()->IsClose());
  f.Close();
  EXPECT_FALSE(*util::IsExistsFile(marker));
}

TEST(SorvikOpenClose, CloseWithoutInstance) {
  Sorvik s(nullptr, {});
  EXPECT_TRUE(cust_error::Is(s.Close(), cust_error::BaseNotOpened));
}
}  // namespace
}  // namespace core
