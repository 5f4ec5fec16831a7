// Row batches of the batch write commands come from clients whole: walking
// one must never read past its end, and every record it yields must lie
// inside the batch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "server/tcp/commands/row_batch.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < server::tcp::kBatchIdSize) return 0;
  std::span<const uint8_t> batch(data, size);
  (void)server::tcp::BatchBaseId(batch);
  server::tcp::RowReaderT r(batch);
  server::tcp::BatchRowT row;
  // Records follow one another: each value comes after the previous
  // record's quality bytes and this record's 17 header bytes, and its own
  // quality bytes end within the batch. A class without a value makes a
  // record of 21 bytes, shorter than the 25 a record needs to start.
  const uint8_t* end_of_last = data + server::tcp::kBatchIdSize;
  for (;;) {
    const server::tcp::RowReaderT::Step s = r.Next(row);
    if (s != server::tcp::RowReaderT::kRow) break;
    const uint8_t* value = row.value.data();
    Check(value >= end_of_last + 17);
    Check(row.value.size() + 4 <= static_cast<size_t>(data + size - value));
    end_of_last = value + row.value.size() + 4;
  }
  return 0;
}
