/*
 * Counts live series by stepping from length word to length word and reading one flag byte per
 * record, leaving the rest undecoded. A bad version or length word ends the walk with an error,
 * not a partial count.
 */
#include "core/block_index/series_count.h"

#include <fmt/format.h>

#include <vector>

#include "core/block_index/index_file.h"
#include "foundation/cust_error/errors.h"
#include "foundation/util/big_endian.h"
#include "foundation/util/buff_reader.h"

namespace core {

namespace {
cust_error::Error CutShort(const std::string& path, size_t pos) {
  return cust_error::Error::Plain(fmt::format("read {}: cut short at {}", path, pos),
                                  cust_error::Error(util::ErrEOF));
}
}  // namespace

cust_error::Result<int64_t> SeriesCount(const std::string& stem) {
  const std::string path = stem + kSeriesFileExt;
  cust_error::Result<std::vector<uint8_t>> data = ReadOrCreateFile(path);
  if (!data.ok()) return data.error();
  const std::vector<uint8_t>& b = *data;
  if (b.empty()) return int64_t{0};
  if (b.size() < 8) return CutShort(path, 0);
  if (util::GetU64(b.data()) != 3) return cust_error::Error(cust_error::IncorrectSeriesFormat);

  int64_t count = 0;
  size_t pos = 8;
  while (pos < b.size()) {
    // Stricter than MapIndexBlockT::Open: one to three bytes after the last record are an error
    // here.
    if (b.size() - pos < 4) return CutShort(path, pos);
    const uint32_t len = util::GetU32(b.data() + pos);
    if (len & 0x80000000u) {
      return cust_error::Error::WithContext(cust_error::BaseIndexCorrupted, path);
    }
    // The flag byte itself must be in the file: for the first record, at 8, that takes at least
    // 540 bytes.
    if (b.size() - pos <= kSeriesDeletedAt) return CutShort(path, pos);
    if (b[pos + kSeriesDeletedAt] == 0) ++count;
    pos += 4 + static_cast<size_t>(len);
  }
  return count;
}

}  // namespace core
