// Table-free CRC over any width up to 64 bits. Continuation pointers carry the
// CRC-16/X-25 of their body, so `X25` must never change.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace util {

struct Parameters {
  uint8_t Width;  // 1..64
  uint64_t Polynomial;
  bool ReflectIn;
  bool ReflectOut;
  uint64_t Init;
  uint64_t FinalXor;
};

extern const Parameters X25;

// The checksum of `data`; only the low `Width` bits are set.
uint64_t CalculateCRC(const Parameters& p, std::span<const uint8_t> data);
uint64_t CalculateCRC(const Parameters& p, std::string_view data);

}  // namespace util
