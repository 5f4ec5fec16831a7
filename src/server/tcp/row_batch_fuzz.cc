// Row batches of the batch write commands come from clients whole: walking
// one must never read past its end, and every record it yields must lie
// inside the batch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "server/tcp/row_batch.h"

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
  size_t rows = 0;
  for (;;) {
    const server::tcp::RowReaderT::Step s = r.Next(row);
    if (s != server::tcp::RowReaderT::kRow) break;
    Check(row.value.data() >= data && row.value.data() + row.value.size() <= data + size);
    Check(++rows <= size / server::tcp::kMinRecordSize);
  }
  return 0;
}
