#include "foundation/config/property.h"

#include <array>

#include "foundation/cust_error/errors.h"

namespace config {

namespace {

constexpr std::array<std::string_view, 8> kNames = {
    "cpu", "port", "address", "db_path", "looping", "baseAutoRepair", "web_client_api",
    "read_cache_size"};

}  // namespace

bool IsProperty(std::string_view name) {
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

cust_error::Error SetProperty(CfgT& cfg, std::string_view name, const PropertyValueT& value) {
  if (!IsProperty(name)) return {};
  const auto* i = std::get_if<int64_t>(&value);
  const auto* s = std::get_if<std::string>(&value);
  if (name == "cpu" && i != nullptr) {
    cfg.SetCPU(*i);
    return {};
  }
  if (name == "port" && i != nullptr) return cfg.SetPort(*i);
  if (name == "read_cache_size" && i != nullptr) return cfg.SetReadCacheSize(*i);
  if (name == "address" && s != nullptr) return cfg.SetAddress(*s);
  if (name == "db_path" && s != nullptr) return cfg.SetDbPath(*s);
  if (name == "baseAutoRepair") {
    if (const auto* b = std::get_if<bool>(&value)) return cfg.SetBaseAutoRepair(*b);
  }
  if (name == "looping") {
    if (const auto* l = std::get_if<LoopingValueT>(&value)) return cfg.SetLooping(l->Type, l->Lt);
  }
  if (name == "web_client_api") {
    if (const auto* w = std::get_if<WebClientApiValueT>(&value)) {
      return cfg.SetWebClientApi(w->Enable, w->Port, w->Address, w->Timeout);
    }
  }
  return cust_error::IncorrectPropInst;
}

}  // namespace config
