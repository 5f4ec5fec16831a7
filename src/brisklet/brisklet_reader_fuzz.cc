// Reads arbitrary bytes with every reader. Beyond not crashing: failed
// fixed-width reads do not move, the position never passes the end, and a
// decoded map or value encodes to bytes that decode and encode to the same.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "brisklet/brisklet.h"

namespace {

using brisklet::BriskletT;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::vector<uint8_t> Payload(BriskletT& w) {
  auto pack = w.GetPack();
  Check(pack.has_value());
  return std::vector<uint8_t>(pack->begin() + brisklet::kHeaderSize, pack->end());
}

// encode(decode(x)) is a fixed point after one round.
template <class Decode, class Encode>
void RoundTrip(std::span<const uint8_t> in, Decode decode, Encode encode) {
  BriskletT r = brisklet::NewReader(in);
  auto first = decode(r);
  if (!first) {
    Check(r.Offset() == 0);
    return;
  }
  Check(r.Offset() <= in.size());
  BriskletT w1 = brisklet::NewFlow(0, -1);
  Check(!encode(w1, *first));
  const std::vector<uint8_t> bytes1 = Payload(w1);

  BriskletT r2 = brisklet::NewReader(bytes1);
  auto second = decode(r2);
  Check(second.has_value() && r2.Remaining() == 0);
  BriskletT w2 = brisklet::NewFlow(0, -1);
  Check(!encode(w2, *second));
  Check(Payload(w2) == bytes1);
}

void Primitives(std::span<const uint8_t> in, uint8_t selector) {
  BriskletT r = brisklet::NewReader(in);
  for (int step = 0; r.Remaining() > 0 && step < 4096; ++step) {
    const size_t before = r.Offset();
    bool ok = false;
    bool fixed = true;  // a failure must leave the position unchanged
    switch ((selector + step) % 11) {
      case 0:
        ok = r.GetInt().has_value();
        break;
      case 1:
        ok = r.GetInt32().has_value();
        break;
      case 2:
        ok = r.GetInt16().has_value();
        break;
      case 3:
        ok = r.GetFloat().has_value();
        break;
      case 4:
        ok = r.GetByte().has_value();
        break;
      case 5:
        ok = r.GetBool().has_value();
        break;
      case 6:
        ok = r.GetBytes(static_cast<int8_t>(selector ^ step)).has_value();
        break;
      case 7:
        ok = r.GetString().has_value();
        fixed = false;
        break;
      case 8:
        ok = r.GetMap().has_value();
        break;
      case 9:
        ok = r.GetAny().has_value();
        break;
      case 10:
        (void)brisklet::ByteSliceToFloat64(
            in.subspan(r.Offset(), std::min<size_t>(9, r.Remaining())));
        ok = r.GetByte().has_value();
        break;
    }
    Check(r.Offset() <= in.size());
    if (!ok && fixed) Check(r.Offset() == before);
    if (!ok && !r.GetByte()) break;  // skip a byte and go on
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  RoundTrip(
      in, [](BriskletT& r) { return r.GetMap(); },
      [](BriskletT& w, const cross_def::Map& m) { return w.AddMap(m); });
  RoundTrip(
      in, [](BriskletT& r) { return r.GetAny(); },
      [](BriskletT& w, const cross_def::Value& v) { return w.AddAny(v); });
  Primitives(in, data[0]);
  return 0;
}
