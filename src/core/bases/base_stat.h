// BaseStatT: the statistics of one base that GetInfo of the catalogue hands
// out, with the disk figures of its volume and the memory of the machine.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/concurrency/clock.h"
#include "foundation/cross_def/value.h"
#include "foundation/cust_error/result.h"

namespace core {

// Byte counts of a volume or of the machine's memory.
struct UnitStat {
  uint64_t Total = 0;
  uint64_t Free = 0;
  uint64_t Used = 0;
  double UsedPercent = 0;

  // {"total", "free", "used", "usedPercent"}
  cross_def::Map ToMap() const;
  bool operator==(const UnitStat&) const = default;
};

struct BaseStatT {
  int64_t BaseSize = 0;  // bytes of the base's files
  int64_t Series = 0;
  UnitStat DiskStat;
  UnitStat MemStat;
  // When the disk figures were last queried; not part of the JSON form.
  std::optional<concurrency::Clock::time_point> lastScan;

  // {"BaseSize", "Series", "DiskStat", "MemStat"}
  cross_def::Map ToMap() const;
  std::string ToJson() const;
};

using DiskUsageFn = std::function<cust_error::Result<UnitStat>(const std::string& path)>;
using MemoryUsageFn = std::function<cust_error::Result<UnitStat>()>;

// The volume that holds `path`, from statvfs: Free is what the caller may
// still write, Used what is taken (the superuser's reserve not counted as
// free), UsedPercent Used of Used + Free.
cust_error::Result<UnitStat> VolumeUsage(const std::string& path);
// The machine's memory from /proc/meminfo: Free is MemAvailable.
cust_error::Result<UnitStat> MachineMemory();
// The same from the text of a meminfo file.
cust_error::Result<UnitStat> ParseMeminfo(const std::string& text);

}  // namespace core
