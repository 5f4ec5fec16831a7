// Property changes, as both protocols' property commands make them: a value
// is checked whole and then applied to the record through its setters, so a
// refused change changes nothing. The binary protocol changes one property
// for the process's life; the web command changes several at once, moves the
// TCP listener when its port or address changes, and writes the file.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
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

// Checks the value of the named property by the setter's rules without
// applying it: what SetProperty would refuse.
cust_error::Error CheckProperty(std::string_view name, const PropertyValueT& value);

// Applies the value of the named property; a name that is no property
// changes nothing and is no error. A value of the wrong kind for the name is
// IncorrectPropInst; otherwise the setter's own refusal. "read_cache_size" is
// stored clamped; "port" and "address" are stored only (the listener stays).
cust_error::Error SetProperty(CfgT& cfg, std::string_view name, const PropertyValueT& value,
                              Scope scope = Scope::kFile);

// Moves the TCP listener to `address`:`port`; the program sets it while its
// TCP server runs. Without one, a new port or address is only stored.
using ListenerReopenFn = std::function<cust_error::Error(const std::string& address, int64_t port)>;
void SetListenerReopen(ListenerReopenFn fn);

struct PropertyChangeT {
  std::string Name;  // as SetProperty knows it
  PropertyValueT Value;
};

// One change of several properties, one at a time in the process: every
// value is checked first (the first refusal is returned and nothing
// changes); then, when the TCP port or address differs from the one in
// force, the listener is moved (a failure reopens the old address and port
// and is returned as IncorrectPropIpPort, or IncorrectPropIpAddres when only
// the address changed, with nothing changed); then every value is applied
// and the file written (Save's failure is returned; the values stay in force).
cust_error::Error ChangeProperties(CfgT& cfg, std::span<const PropertyChangeT> changes);

}  // namespace config
