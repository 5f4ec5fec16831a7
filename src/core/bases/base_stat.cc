/*
 * Measures a disk volume and the machine's memory in bytes and turns the figures into a value map
 * or JSON text. Both readings fill a UnitStat, and a failed read comes back as an error, not as
 * zeros. MachineMemory only fetches the text and leaves the figures to ParseMeminfo.
 */
#include "core/bases/base_stat.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "foundation/cust_error/error.h"

namespace core {

using cust_error::Error;
using cust_error::Result;

namespace {

double Percent(uint64_t part, uint64_t whole) {
  // Cast before dividing: 1 of 4 gives 25, where integer division would give 0. An empty whole
  // gives 0, not NaN.
  return whole == 0 ? 0 : static_cast<double>(part) / static_cast<double>(whole) * 100;
}

nlohmann::ordered_json UnitJson(const UnitStat& u) {
  nlohmann::ordered_json j;
  j["total"] = u.Total;
  j["free"] = u.Free;
  j["used"] = u.Used;
  j["usedPercent"] = u.UsedPercent;
  return j;
}

}  // namespace

cross_def::Map UnitStat::ToMap() const {
  cross_def::Map m;
  m.emplace("total", cross_def::Value(Total));
  m.emplace("free", cross_def::Value(Free));
  m.emplace("used", cross_def::Value(Used));
  m.emplace("usedPercent", cross_def::Value(UsedPercent));
  return m;
}

cross_def::Map BaseStatT::ToMap() const {
  cross_def::Map m;
  m.emplace("BaseSize", cross_def::Value(BaseSize));
  m.emplace("Series", cross_def::Value(Series));
  m.emplace("DiskStat", cross_def::Value(DiskStat.ToMap()));
  m.emplace("MemStat", cross_def::Value(MemStat.ToMap()));
  return m;
}

std::string BaseStatT::ToJson() const {
  nlohmann::ordered_json j;
  j["BaseSize"] = BaseSize;
  j["Series"] = Series;
  j["DiskStat"] = UnitJson(DiskStat);
  j["MemStat"] = UnitJson(MemStat);
  return j.dump();
}

Result<UnitStat> VolumeUsage(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) {
    return Error::Plain("statvfs " + path + ": " + std::strerror(errno));
  }
  // statvfs counts blocks in fragments; the block size stands in when that field is zero.
  const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  UnitStat u;
  u.Total = static_cast<uint64_t>(st.f_blocks) * unit;
  u.Free = static_cast<uint64_t>(st.f_bavail) * unit;
  const uint64_t all_free = static_cast<uint64_t>(st.f_bfree) * unit;
  u.Used = u.Total >= all_free ? u.Total - all_free : 0;
  // With 100 blocks, 20 free and 15 of them available, Used is 80 and the result 80 / 95, about
  // 84.2, not 80.
  u.UsedPercent = Percent(u.Used, u.Used + u.Free);
  return u;
}

Result<UnitStat> ParseMeminfo(const std::string& text) {
  std::optional<uint64_t> total, available;
  std::istringstream in(text);
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  // getline drops the rest of the line, such as "kB"; a line without a number after its key ends
  // the loop.
  while (in >> key >> kib) {
    std::getline(in, unit);
    if (key == "MemTotal:") total = kib * 1024;
    if (key == "MemAvailable:") available = kib * 1024;
  }
  if (!total || !available) return Error::Plain("meminfo: MemTotal or MemAvailable missing");
  UnitStat u;
  u.Total = *total;
  // Capped at the total, so the unsigned subtraction below cannot wrap.
  u.Free = *available <= *total ? *available : *total;
  u.Used = u.Total - u.Free;
  u.UsedPercent = Percent(u.Used, u.Total);
  return u;
}

Result<UnitStat> MachineMemory() {
  std::ifstream f("/proc/meminfo");
  if (!f) return Error::Plain(std::string("open /proc/meminfo: ") + std::strerror(errno));
  std::stringstream ss;
  ss << f.rdbuf();
  return ParseMeminfo(ss.str());
}

}  // namespace core
