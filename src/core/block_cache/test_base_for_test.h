// A small data space for the block cache tests: a base on either storage
// kind, with helpers that put blocks on disk and read them back raw.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/base_fs/fs.h"
#include "core/base_fs/test_dir_for_test.h"
#include "core/types/block_layout.h"

namespace core::testing {

enum class Kind { kMemory, kFile };

inline std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::kMemory ? "MemoryFS" : "FileFS";
}

class TestBase {
 public:
  TestBase(Kind kind, int64_t rows_per_block) : rows_(rows_per_block) {
    static std::atomic<int> serial{0};
    BaseInterface bi{BlockSize(rows_per_block), dir_.path(),
                     "base" + std::to_string(serial++) + "_" + std::to_string(::getpid()),
                     kind == Kind::kMemory ? "mem_fs" : "fs", 64 * MB};
    auto fs = bi.OpenFile();
    EXPECT_TRUE(fs.ok()) << fs.error().Text();
    if (fs.ok()) fs_ = std::move(*fs);
  }
  ~TestBase() {
    if (fs_) fs_->Remove();
  }

  FS& fs() { return *fs_; }
  std::unique_ptr<FS> Release() { return std::move(fs_); }
  int64_t block_size() const { return BlockSize(rows_); }
  int64_t At(int64_t n) const { return n * block_size(); }

  // Block n on disk with the given header and rows times[i] (value bytes i+1).
  void PutBlock(FS& fs, int64_t n, BlockInfoT h, const std::vector<int64_t>& times) {
    std::vector<uint8_t> image(static_cast<size_t>(block_size()), 0);
    h.Offset = h.Class == kClassRows ? static_cast<int64_t>(times.size()) : h.Offset;
    EncodeBlockInfo(h, image);
    std::vector<RowT> rows;
    for (size_t i = 0; i < times.size(); ++i) {
      RowT r;
      r.Time = times[i];
      r.Val.fill(static_cast<uint8_t>(i + 1));
      rows.push_back(r);
    }
    EncodeRows(rows, image);
    ASSERT_FALSE(fs.WriteAt(image, At(n)));
  }
  void PutBlock(int64_t n, BlockInfoT h, const std::vector<int64_t>& times) {
    PutBlock(*fs_, n, h, times);
  }

  std::vector<uint8_t> Raw(int64_t pos, size_t len) {
    std::vector<uint8_t> out(len);
    EXPECT_FALSE(fs_->ReadAt(out, pos));
    return out;
  }
  BlockInfoT HeaderAt(int64_t n) { return DecodeBlockInfo(Raw(At(n), blockInfoSize)); }
  std::vector<uint8_t> PayloadAt(int64_t n) {
    return Raw(At(n) + blockInfoSize, static_cast<size_t>(block_size() - blockInfoSize));
  }

 private:
  TestDir dir_;
  int64_t rows_;
  std::unique_ptr<FS> fs_;
};

// Header of a class 0 block of series `id` in the middle of its chain.
inline BlockInfoT MidHeader(int64_t id, int64_t prev, int64_t next, int64_t min, int64_t max) {
  BlockInfoT h;
  h.Id = id;
  h.PreviewBlock = prev;
  h.NextBlock = next;
  h.Min = min;
  h.Max = max;
  return h;
}

}  // namespace core::testing
