// Catalogue records come back from the base file, legacy records from a file
// beside it and the JSON form from clients: none may crash a reader. What
// decodes must encode again and read back as the same series.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "core/series/series.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);

  core::SeriesT s;
  if (!s.decode(bytes)) {
    auto again = s.encode();
    Check(again.ok());
    core::SeriesT back;
    Check(!back.decode(*again));
    Check(back == s);
  }

  core::SeriesT legacy;
  legacy.DecodeSRD(bytes);
  auto srd = legacy.EncodeSRD();
  Check(srd.ok() && srd->size() == 4 + core::SeriesSRDSize);
  core::SeriesT legacy_back;
  legacy_back.DecodeSRD(std::span<const uint8_t>(*srd).subspan(4));
  Check(legacy_back == legacy);

  core::SeriesT js;
  (void)js.UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  core::SeriesT js_back;
  Check(!js_back.UnmarshalJSON(js.MarshalJSON()));
  return 0;
}
