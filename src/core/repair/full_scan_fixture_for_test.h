// Raw bases for the full repair's tests: block headers, rows and blob
// records written straight into the data file of a closed file-kind base
// (4 rows per block), in any state of damage, by block number. The repair
// is then run on it and the base opened through Sorvik::Open.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/repair/repair.h"
#include "core/repair/repair_fixture_for_test.h"
#include "core/series/series.h"
#include "core/types/block_layout.h"
#include "foundation/concurrency/context.h"
#include "foundation/util/big_endian.h"

namespace core::testing {

inline constexpr int64_t kRows = 4;
inline constexpr int64_t kRoom = kRows * rowSize;  // payload bytes of a block

// One record of a blob series: its time, value and the blocks of its parts.
struct RawRecord {
  int64_t time;
  std::string value;
  std::vector<int64_t> blocks;  // block numbers, part 1 first
};

// What a full repair run reported.
struct ScanOutcome {
  cust_error::Error err;
  int64_t errCount = 0;
  int64_t repairCount = 0;
};

class RawBase {
 public:
  explicit RawBase(RepairFixtureOptions o = {}) : f_(o) {}

  RepairFixture& fixture() { return f_; }
  BaseT& base() { return f_.base(); }
  std::string Stem() { return f_.Stem(); }
  int64_t Bs() const { return f_.BlockBytes(); }
  // Offset of block n; -1 stays -1 so that links read naturally.
  int64_t At(int64_t n) const { return n < 0 ? kNoBlock : n * Bs(); }

  // ---- the data file ----
  int64_t FileSize() { return static_cast<int64_t>(ReadBytes(f_.DataFile()).size()); }
  void Resize(int64_t bytes) { ASSERT_EQ(::truncate(f_.DataFile().c_str(), bytes), 0); }
  void WriteRaw(int64_t pos, const std::vector<uint8_t>& bytes) {
    int fd = ::open(f_.DataFile().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), pos), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  // A whole block image at block n: the header and `payload` after it.
  void Block(int64_t n, const BlockInfoT& h, const std::vector<uint8_t>& payload = {}) {
    std::vector<uint8_t> image(static_cast<size_t>(Bs()), 0);
    EncodeBlockInfo(h, image);
    std::copy(payload.begin(), payload.end(), image.begin() + blockInfoSize);
    WriteRaw(At(n), image);
  }
  BlockInfoT Header(int64_t n) { return f_.Header(At(n)); }

  // A row block of series `id` with rows at `times` (values: the time, big
  // endian), links by block number; Min, Max and Offset from the rows
  // unless `h` overrides them afterwards through Patch.
  void Rows(int64_t n, int64_t id, int64_t prev, int64_t next, const std::vector<int64_t>& times) {
    BlockInfoT h;
    h.PreviewBlock = At(prev);
    h.NextBlock = At(next);
    h.Min = times.empty() ? kEmptyMin : times.front();
    h.Max = times.empty() ? kEmptyMax : times.back();
    h.Offset = static_cast<int64_t>(times.size());
    h.Id = id;
    h.Class = kClassRows;
    std::vector<uint8_t> payload(times.size() * rowSize, 0);
    for (size_t i = 0; i < times.size(); ++i) {
      util::PutU64(payload.data() + i * rowSize, static_cast<uint64_t>(times[i]));
      util::PutU64(payload.data() + i * rowSize + 8, static_cast<uint64_t>(times[i]));
    }
    Block(n, h, payload);
  }
  // A row chain over consecutive block numbers from `first`, 4 rows a block
  // (the last may hold fewer), times from `t0` in steps of 10.
  void RowChain(int64_t id, int64_t first, int64_t blocks, int64_t rows_in_last, int64_t t0) {
    int64_t t = t0;
    for (int64_t i = 0; i < blocks; ++i) {
      const int64_t n = i + 1 == blocks ? rows_in_last : kRows;
      std::vector<int64_t> times;
      for (int64_t k = 0; k < n; ++k, t += 10) times.push_back(t);
      Rows(first + i, id, i == 0 ? -1 : first + i - 1, i + 1 == blocks ? -1 : first + i + 1, times);
    }
  }
  void Patch(int64_t n, const std::function<void(BlockInfoT&)>& change) {
    BlockInfoT h = Header(n);
    change(h);
    f_.PatchHeader(At(n), h);
  }

  // A blob series written as the engine leaves it: the records in order,
  // each part's bytes (quality 0 0 0 0, then the value), heads naming the
  // block after their record, parts naming their head, and the empty write
  // block `write_block` at the end (-1: none).
  void BlobSeries(int64_t id, const std::vector<RawRecord>& recs, int64_t write_block) {
    std::vector<int64_t> order;
    for (const RawRecord& r : recs) order.insert(order.end(), r.blocks.begin(), r.blocks.end());
    if (write_block >= 0) order.push_back(write_block);
    size_t k = 0;
    for (size_t ri = 0; ri < recs.size(); ++ri) {
      const RawRecord& r = recs[ri];
      std::vector<uint8_t> bytes(4, 0);
      bytes.insert(bytes.end(), r.value.begin(), r.value.end());
      const int64_t after_at =
          k + r.blocks.size() < order.size() ? At(order[k + r.blocks.size()]) : kNoBlock;
      for (size_t p = 0; p < r.blocks.size(); ++p, ++k) {
        BlockInfoT h;
        h.PreviewBlock = k == 0 ? kNoBlock : At(order[k - 1]);
        h.NextBlock = k + 1 < order.size() ? At(order[k + 1]) : kNoBlock;
        h.Min = r.time;
        h.Max = p == 0 ? after_at : At(r.blocks[0]);
        h.Offset =
            PackBlobOffset(static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(p + 1));
        h.Id = id;
        h.Class = kClassBlob;
        const size_t from = p * kRoom;
        const size_t to = std::min(bytes.size(), from + kRoom);
        Block(r.blocks[p], h,
              std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(to)));
      }
    }
    if (write_block >= 0)
      EmptyBlob(write_block, id, order.size() > 1 ? order[order.size() - 2] : -1);
  }
  void EmptyBlob(int64_t n, int64_t id, int64_t prev) {
    BlockInfoT h;
    h.PreviewBlock = At(prev);
    h.Id = id;
    h.Class = kClassBlob;
    Block(n, h);
  }

  // ---- the repair ----
  ScanOutcome Scan() {
    Repair r(&base(), base().Name(), Stem(), core::FullScan, f_.repair_options());
    ScanOutcome out;
    out.err = r.FullRepair();
    out.errCount = r.errCount;
    out.repairCount = r.repairCount;
    EXPECT_EQ(r.state.load(), -1);
    return out;
  }
  ScanOutcome MustScan() {
    ScanOutcome o = Scan();
    EXPECT_FALSE(o.err) << o.err.Text();
    return o;
  }

  // The free blocks the ".dmi" file lists, by block number.
  std::vector<int64_t> FreeBlocks() {
    std::vector<uint8_t> b = ReadBytes(Stem() + ".dmi");
    std::vector<int64_t> out;
    for (size_t pos = 8; pos + 13 <= b.size(); pos += 13) {
      if (b[pos + 12] == 0) out.push_back(util::GetI64(b.data() + pos + 4) / Bs());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The live records of ".srd" by id.
  std::map<int64_t, SeriesT> SeriesFile() {
    std::vector<uint8_t> b = ReadBytes(Stem() + ".srd");
    std::map<int64_t, SeriesT> out;
    for (size_t pos = 8; pos + 4 <= b.size();) {
      const uint32_t len = util::GetU32(b.data() + pos);
      if (pos + 4 + len > b.size()) break;
      SeriesT s;
      s.DecodeSRD({b.data() + pos + 4, len});
      if (!s.deleted) out.emplace(s.Id, s);
      pos += 4 + len;
    }
    return out;
  }
  std::map<int64_t, IndexEntryV> Index() { return ReadIndexFile(Stem()); }

  // ---- after the repair ----
  void MustOpen() { f_.MustOpen(); }
  void Close() { f_.Close(); }
  Sorvik& db() { return *f_.db(); }

  // Every record of a series, oldest first: times and, for blob values, the
  // value text.
  std::vector<std::pair<int64_t, std::string>> ReadAll(int64_t id) {
    std::vector<std::pair<int64_t, std::string>> out;
    auto page =
        db().GetRange(id, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                      nullptr, 0, false, concurrency::Context::Background());
    EXPECT_TRUE(page.ok()) << page.error().Text();
    if (!page.ok()) return out;
    for (const RecT& r : page->Recs) {
      std::string v;
      if (const auto* b = r.Value.If<cross_def::Bytes>()) v.assign(b->begin(), b->end());
      out.emplace_back(r.Time, v);
    }
    return out;
  }
  std::vector<int64_t> Times(int64_t id) {
    std::vector<int64_t> out;
    for (const auto& [t, v] : ReadAll(id)) out.push_back(t);
    return out;
  }

 private:
  RepairFixture f_;
};

// Row times t0, t0 + 10, ... (n of them).
inline std::vector<int64_t> Steps(int64_t t0, int64_t n) {
  std::vector<int64_t> out;
  for (int64_t i = 0; i < n; ++i) out.push_back(t0 + 10 * i);
  return out;
}

}  // namespace core::testing
