// Decodes arbitrary text as a continuation pointer, bare and as JSON. Beyond
// not crashing: a failure leaves the pointer untouched, a success keeps the
// text, and the pointer's own text decodes to the same four numbers. Records
// built from the same bytes always give valid JSON.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/record/record.h"
#include "foundation/cust_error/errors.h"
#include "foundation/util/crc.h"

namespace {

using core::RecordPointerT;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool SameNumbers(const RecordPointerT& a, const RecordPointerT& b) {
  return a.Id == b.Id && a.Offset == b.Offset && a.Time == b.Time && a.RowIndex == b.RowIndex;
}

void CheckDecode(std::string_view text, bool json) {
  RecordPointerT p;
  p.Id = 11;
  p.Offset = 22;
  p.Time = 33;
  p.RowIndex = 44;
  const RecordPointerT before = p;
  const cust_error::Error err = json ? p.UnmarshalJSON(text) : p.Decode(text);
  if (err) {
    Check(err.IsInstance(cust_error::DataIncorrectCP));
    Check(SameNumbers(p, before) && p.cp.empty());
    return;
  }
  if (!json) Check(p.cp == text);
  const std::string canonical = p.String();
  RecordPointerT again;
  Check(!again.Decode(canonical) && SameNumbers(again, p) && again.String() == canonical);
  RecordPointerT from_json;
  Check(!from_json.UnmarshalJSON(p.MarshalJSON()) && SameNumbers(from_json, p));
}

template <class T>
T Load(const uint8_t* data, size_t size) {
  T v{};
  std::memcpy(&v, data, size < sizeof(T) ? size : sizeof(T));
  return v;
}

void CheckRecordJson(const uint8_t* data, size_t size) {
  core::RecT rec;
  rec.Time = Load<int64_t>(data, size);
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (int kind = 0; kind < 5; ++kind) {
    switch (kind) {
      case 0:
        rec.Value = Load<double>(data, size);
        break;
      case 1:
        rec.Value = Load<float>(data, size);
        break;
      case 2:
        rec.Value = text;
        break;
      case 3:
        rec.Value = cross_def::Bytes(data, data + size);
        break;
      case 4:
        rec.Value = Load<cross_def::Array8>(data, size);
        break;
    }
    Check(nlohmann::json::accept(rec.MarshalJSON()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckDecode(text, false);
  CheckDecode(text, true);
  // Most random texts die at the checksum; this path reaches the fields.
  char crc[8];
  std::snprintf(crc, sizeof(crc), "%04x",
                static_cast<unsigned>(util::CalculateCRC(util::X25, text)) & 0xffffu);
  CheckDecode(crc + std::string(text), false);
  CheckRecordJson(data, size);
  return 0;
}
