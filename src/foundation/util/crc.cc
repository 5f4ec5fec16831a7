/*
 * Computes a CRC bit by bit in a 64-bit register, taking each byte from its top bit down.
 * Reflected models mirror the input bytes and the final register instead, so one left-shifting
 * loop serves both kinds.
 */
#include "foundation/util/crc.h"

#include <cassert>

namespace util {

const Parameters X25{16, 0x1021, true, true, 0xFFFF, 0xFFFF};

namespace {

uint64_t Reflect(uint64_t v, int bits) {
  uint64_t r = 0;
  for (int i = 0; i < bits; ++i) {
    r = (r << 1) | (v & 1);
    v >>= 1;
  }
  return r;
}

}  // namespace

uint64_t CalculateCRC(const Parameters& p, std::span<const uint8_t> data) {
  assert(p.Width >= 1 && p.Width <= 64);
  const int width = p.Width;
  const uint64_t top = uint64_t{1} << (width - 1);
  // Shifting by 64 would be undefined, so the full width gets its mask separately.
  const uint64_t mask = width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
  uint64_t reg = p.Init;
  for (uint8_t byte : data) {
    uint64_t b = p.ReflectIn ? Reflect(byte, 8) : byte;
    for (int i = 7; i >= 0; --i) {
      const bool data_bit = (b >> i) & 1;
      const bool top_bit = (reg & top) != 0;
      reg <<= 1;
      if (data_bit != top_bit) reg ^= p.Polynomial;
    }
  }
  // Bits pushed above the width do not affect the top-bit test and are cleared only here.
  reg &= mask;
  if (p.ReflectOut) reg = Reflect(reg, width);
  return (reg ^ p.FinalXor) & mask;
}

uint64_t CalculateCRC(const Parameters& p, std::string_view data) {
  return CalculateCRC(
      p, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace util
