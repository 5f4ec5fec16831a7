// The out-packet: reply envelope of the web protocol and payload of most events.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/cross_def/value.h"

namespace cross_def {

struct OutPacketT {
  std::string Command;      // "cmd"
  std::string Id;           // "id"
  Map Param;                // "p"
  int64_t Code = 0;         // "code"
  std::string Description;  // "desc"

  bool operator==(const OutPacketT&) const = default;
};

}  // namespace cross_def
