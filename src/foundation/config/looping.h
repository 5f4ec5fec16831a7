// The retention rule of the server, of a base and of a series.
#pragma once

#include <cstdint>
#include <string>

namespace config {

inline constexpr uint8_t LoopInherit = 0;   // take the rule of the next level up
inline constexpr uint8_t LoopNone = 1;      // no retention
inline constexpr uint8_t LoopDuration = 2;  // keep data for LifeTime

struct LoopingT {
  uint8_t Type = LoopInherit;  // "type"; setters also accept 3
  std::string Lt;              // "lt": the lifetime as a duration text
  int64_t LifeTime = 0;        // Lt parsed, nanoseconds; 0 when empty or unparsable

  bool operator==(const LoopingT&) const = default;
};

}  // namespace config
