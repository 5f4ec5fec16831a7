#include "core/write_blocks/write_blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core {
namespace {

// The row writer's lookup without the table's lock must name the same block
// as the locked lookup through every change: a slot freed and reused by
// another series, a block replaced in place, a series dropped.
TEST(WriteBlockTable, HeldLookupFollowsEveryChange) {
  BlockT t;
  t.Init(4);
  std::vector<RowBlockPtr> blocks;
  for (int64_t i = 0; i < 5; ++i) blocks.push_back(RowBlockT::NewWriteBlock(i + 1, 4));

  struct Step {
    const char* what;
    char op;  // 's' store, 'd' delete
    int64_t id;
    size_t block;
  };
  const std::vector<Step> steps = {
      {"first series", 's', 1, 0},          {"second series", 's', 2, 1},
      {"third series", 's', 3, 2},          {"first dropped", 'd', 1, 0},
      {"its slot reused", 's', 4, 3},       {"replaced in place", 's', 2, 4},
      {"dropped, never reused", 'd', 3, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.op == 's') {
      t.Store(s.id, blocks[s.block]);
    } else {
      ASSERT_FALSE(t.Delete(s.id));
    }
    for (int64_t id = 0; id <= 5; ++id) {
      const RowBlockPtr locked = t.Load(id);
      const RowBlockPtr* held = t.LoadHeld(id);
      SCOPED_TRACE("series " + std::to_string(id));
      if (!locked) {
        EXPECT_EQ(held, nullptr);
      } else {
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held->get(), locked.get());
      }
    }
  }
  EXPECT_EQ(t.Len(), 2);
  EXPECT_EQ(t.LoadHeld(2)->get(), blocks[4].get());
  EXPECT_EQ(t.LoadHeld(4)->get(), blocks[3].get());
}

}  // namespace
}  // namespace core
