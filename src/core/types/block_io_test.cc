#include "core/types/block_io.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/base_fs/memory_fs.h"
#include "foundation/cust_error/errors.h"
#include "foundation/util/big_endian.h"

namespace core {
namespace {

using cust_error::Is;

class BlockIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    fs_ = std::make_unique<MemoryFS>();
    ASSERT_FALSE(fs_->Init(BaseInterface{BlockSize(200), "/block-io-test-" + std::to_string(n++),
                                         "b", "mem_fs", 1 * MB}));
  }
  void TearDown() override { (void)fs_->Remove(); }

  std::vector<uint8_t> Read(int64_t pos, size_t n) {
    std::vector<uint8_t> buf(n);
    EXPECT_FALSE(fs_->ReadAt(buf, pos));
    return buf;
  }

  std::unique_ptr<MemoryFS> fs_;
};

TEST_F(BlockIoTest, InfoBlockWriteReadAndPatch) {
  ASSERT_FALSE(WriteInfoBlock(*fs_, NewInfoBlock(200, kOrderBigEndian)));
  EXPECT_EQ(*fs_->Stat(), 4050);
  ASSERT_FALSE(WriteInfoSeriesOffset(*fs_, 4050));
  ASSERT_FALSE(WriteInfoVersion(*fs_, 2));
  InfoBlockT info;
  ASSERT_FALSE(ReadInfoBlock(*fs_, 200, &info));
  EXPECT_EQ(info.version, 2u);
  EXPECT_EQ(info.units, 200u);
  EXPECT_EQ(info.seriesOffset, 4050u);
}

TEST_F(BlockIoTest, InfoBlockRefusals) {
  InfoBlockT info;
  // Shorter than one block: the storage's own end-of-data error.
  std::array<uint8_t, 64> head{};
  util::PutU64(head.data(), 3);
  ASSERT_FALSE(fs_->WriteAt(head, 0));
  cust_error::Error err = ReadInfoBlock(*fs_, 200, &info);
  EXPECT_TRUE(Is(err, ErrOutOfMemory)) << err.Text();

  ASSERT_FALSE(WriteInfoBlock(*fs_, NewInfoBlock(200, kOrderBigEndian)));
  for (int64_t v : {0, 4}) {
    ASSERT_FALSE(WriteInfoVersion(*fs_, v));
    info = InfoBlockT{};
    EXPECT_EQ(ReadInfoBlock(*fs_, 200, &info), cust_error::BaseUnknownFormat) << v;
    EXPECT_EQ(info.version, static_cast<uint64_t>(v));  // filled all the same
    EXPECT_EQ(info.units, 200u);
  }
  for (int64_t v : {1, 2, 3}) {
    ASSERT_FALSE(WriteInfoVersion(*fs_, v));
    EXPECT_FALSE(ReadInfoBlock(*fs_, 200, &info)) << v;
  }
}

TEST_F(BlockIoTest, HeaderWriteLeavesPayload) {
  std::vector<uint8_t> image(4050, 0x5A);
  ASSERT_FALSE(fs_->WriteAt(image, 4050));
  BlockInfoT h{.Offset = 3, .Id = 42};
  ASSERT_FALSE(WriteBlockInfo(*fs_, 4050, h));
  EXPECT_EQ(DecodeBlockInfo(Read(4050, blockInfoSize)), h);
  std::vector<uint8_t> payload = Read(4050 + blockInfoSize, 4000);
  EXPECT_EQ(payload, std::vector<uint8_t>(4000, 0x5A));

  ASSERT_FALSE(WriteNextLink(*fs_, 4050, 8100));
  h.NextBlock = 8100;
  EXPECT_EQ(DecodeBlockInfo(Read(4050, blockInfoSize)), h);
}

TEST_F(BlockIoTest, ZeroOrNoneAddressesWriteNothing) {
  EXPECT_EQ(WriteBlockInfo(*fs_, 0, BlockInfoT{}), cust_error::CoreInvalidDataPointer);
  EXPECT_EQ(WriteNextLink(*fs_, 0, 4050), cust_error::CoreInvalidDataPointer);
  EXPECT_EQ(WriteNextLink(*fs_, kNoBlock, 4050), cust_error::CoreInvalidDataPointer);
  EXPECT_EQ(*fs_->Stat(), 0);
}

}  // namespace
}  // namespace core
