/*
 * Checks SeriesCount against .srd files assembled byte by byte. Header and AddRecord build the
 * byte strings, and a table pairs each string with either a count or an expected error. The loop
 * writes each case into its own TestDir, so one case's file can't reach the next, then compares
 * the result. Cases that succeed also check that the file exists afterwards.
 */
#include "core/block_index/series_count.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "core/base_fs/test_dir_for_test.h"
#include "foundation/cust_error/errors.h"
#include "foundation/util/big_endian.h"
#include "foundation/util/buff_reader.h"

namespace core {
namespace {

constexpr uint32_t kRecordLen = 587;

std::vector<uint8_t> Header(uint64_t version) {
  std::vector<uint8_t> b(8);
  util::PutU64(b.data(), version);
  return b;
}

// Appends a length word and a zeroed body of that length, 4 + 587 = 591 bytes in all.
// kSeriesDeletedAt is applied from the start of the length word, not from the body.
void AddRecord(std::vector<uint8_t>& b, bool deleted) {
  const uint32_t len = kRecordLen;
  const size_t at = b.size();
  b.resize(at + 4 + len);
  util::PutU32(b.data() + at, len);
  b[at + kSeriesDeletedAt] = deleted ? 1 : 0;
}

TEST(SeriesCountTest, CountsLiveRecordsOfTheLegacyFile) {
  std::vector<uint8_t> three = Header(3);
  AddRecord(three, false);
  AddRecord(three, true);
  AddRecord(three, false);
  std::vector<uint8_t> cut = three;
  cut.resize(cut.size() - 100);  // the deleted flag of the last record is gone
  std::vector<uint8_t> top_bit = Header(3);
  AddRecord(top_bit, false);
  // The first length word follows the 8-byte header. Only its top bit changes, so the body still
  // matches the low bits.
  util::PutU32(top_bit.data() + 8, 0x80000000u | kRecordLen);

  struct Case {
    const char* name;
    bool exists;
    std::vector<uint8_t> bytes;
    int64_t count;                       // when it succeeds
    const cust_error::ErrorEntry* want;  // nullptr: succeeds
  };
  const Case cases[] = {
      {"no file", false, {}, 0, nullptr},
      {"empty file", true, {}, 0, nullptr},
      {"header only", true, Header(3), 0, nullptr},
      {"three records, one deleted", true, three, 2, nullptr},
      {"wrong version", true, Header(1), 0, &cust_error::IncorrectSeriesFormat},
      {"record cut short", true, cut, 0, &util::ErrEOF},
      {"length with top bit", true, top_bit, 0, &cust_error::BaseIndexCorrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestDir dir;
    const std::string stem = dir.File("base");
    if (c.exists) {
      std::ofstream f(stem + ".srd", std::ios::binary);
      f.write(reinterpret_cast<const char*>(c.bytes.data()),
              static_cast<std::streamsize>(c.bytes.size()));
    }
    cust_error::Result<int64_t> n = SeriesCount(stem);
    // Error cases end here, so nothing is claimed about the file after a failure.
    if (c.want != nullptr) {
      ASSERT_FALSE(n.ok());
      EXPECT_TRUE(cust_error::Is(n.error(), *c.want)) << n.error().Text();
      continue;
    }
    ASSERT_TRUE(n.ok()) << n.error().Text();
    EXPECT_EQ(*n, c.count);
    // A missing file is created empty.
    std::ifstream f(stem + ".srd", std::ios::binary);
    EXPECT_TRUE(f.good());
  }
}

}  // namespace
}  // namespace core
