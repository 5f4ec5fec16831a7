#include "foundation/util/disk.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(DiskUsage, ReadsAVolumeConsistently) {
  const DiskUsage d = NewDiskUsage("/tmp");
  EXPECT_GT(d.Total(), 0u);
  // What the caller may use never exceeds what is free, nor that the size.
  EXPECT_LE(d.Free(), d.TotalFree());
  EXPECT_LE(d.TotalFree(), d.Total());
}

TEST(DiskUsage, UnqueryableVolumeHasNoRoom) {
  for (const std::string& path :
       {std::string("/no/such/folder/anywhere"), std::string(), std::string("/tmp\0x", 6)}) {
    const DiskUsage d = NewDiskUsage(path);
    EXPECT_EQ(d.Free(), 0u) << path;
    EXPECT_EQ(d.Total(), 0u) << path;
    EXPECT_EQ(d.TotalFree(), 0u) << path;
  }
}

}  // namespace
}  // namespace util
