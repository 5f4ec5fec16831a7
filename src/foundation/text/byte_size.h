// Readable text of a byte count in decimal (1000-based) units, for statistics.
#pragma once

#include <cstdint>
#include <string>

namespace util {

// "999 B", "1 KB", "1.53 MB": up to 1000 the count and " B"; above that the
// whole units and, with decimals > 0, the first `decimals` digits of the
// remainder (cut, not rounded).
std::string LenReadable(uint64_t length, int decimals);

}  // namespace util
