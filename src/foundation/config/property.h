// One property change, as both protocols' property commands make it: the
// value is checked whole and then applied to the record through its setters,
// so a refused change changes nothing. Writing the file is the caller's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "foundation/config/config.h"
#include "foundation/cust_error/error.h"

namespace config {

struct LoopingValueT {
  uint8_t Type = 0;
  std::string Lt;
};

struct WebClientApiValueT {
  std::string Address;
  int64_t Port = 0;
  bool Enable = false;
  std::string Timeout;
};

// "cpu", "port" and "read_cache_size" take an integer, "address" and
// "db_path" a text, "baseAutoRepair" a flag, "looping" and "web_client_api"
// their records.
using PropertyValueT = std::variant<int64_t, std::string, bool, LoopingValueT, WebClientApiValueT>;

// Whether SetProperty knows the name.
bool IsProperty(std::string_view name);

// Applies the value of the named property; a name that is no property
// changes nothing and is no error. A value of the wrong kind for the name is
// IncorrectPropInst; otherwise the setter's own refusal. "read_cache_size" is
// stored clamped; "port" and "address" are stored only (the listener stays).
cust_error::Error SetProperty(CfgT& cfg, std::string_view name, const PropertyValueT& value);

}  // namespace config
