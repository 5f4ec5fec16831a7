// The series list of a backup task: items cut at ",", taken in order, each
// adding series to the selection or removing them from it. A series added
// twice is backed up twice.
//
//   "*"        every series of the catalogue, in catalogue order
//   "a-b"      every catalogue series with an id from min(a,b) to max(a,b)
//   "n"        series n when the catalogue has it (n >= 0)
//   "-n"       removes every series n selected so far
//
// Blanks around an item are ignored.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/cust_error/result.h"

namespace server {

// The selected ids. A range bound that does not fit 64 bits gives 11036
// "incorrect series list"; any other item that is no integer gives the number
// conversion's error for it. An empty selection is not an error here.
cust_error::Result<std::vector<int64_t>> SelectSeries(std::string_view list,
                                                      const std::vector<int64_t>& catalogue);

}  // namespace server
