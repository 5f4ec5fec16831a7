// RowT: one stored row of a fixed-size series, as it sits in a class 0 block.
#pragma once

#include <array>
#include <cstdint>

namespace core {

// Bytes of a row in a block: time (8), value slot (8), quality (4), no padding.
inline constexpr int64_t rowSize = 20;

struct RowT {
  int64_t Time = 0;              // nanoseconds
  std::array<uint8_t, 8> Val{};  // value slot in the base's byte order, never converted here
  std::array<uint8_t, 4> Q{};    // quality bytes as the writer gave them

  bool operator==(const RowT&) const = default;
};

}  // namespace core
