/*
 * Picks the largest unit whose lower neighbour's limit of 1000 is exceeded, then cuts the decimals
 * from the remainder's digits without floating point.
 */
#include "foundation/text/byte_size.h"

#include <fmt/format.h>

namespace util {

std::string LenReadable(uint64_t length, int decimals) {
  if (length <= 1000) return fmt::format("{} B", length);
  struct Unit {
    uint64_t up_to;
    uint64_t divisor;
    int width;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1000000, 1000, 3, "KB"},
      {1000000000, 1000000, 6, "MB"},
      {1000000000000, 1000000000, 9, "GB"},
      {UINT64_MAX, 1000000000000, 12, "TB"},
  };
  const Unit* u = kUnits;
  while (length > u->up_to) ++u;
  const uint64_t whole = length / u->divisor;
  if (decimals <= 0) return fmt::format("{} {}", whole, u->name);
  // Leading zeros keep the place value: 1000500 leaves 500, padded to "000500", so two decimals
  // give "1.00 MB".
  std::string rest = fmt::format("{:0{}}", length % u->divisor, u->width);
  rest.resize(std::min<size_t>(rest.size(), static_cast<size_t>(decimals)));
  return fmt::format("{}.{} {}", whole, rest, u->name);
}

}  // namespace util
