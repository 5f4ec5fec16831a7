/*
 * Checks and applies named configuration changes. Dispatch pairs a name with the variant kind it
 * accepts, and CheckProperty and SetProperty both go through it, so they agree on names and kinds.
 * ChangeProperties runs a batch in a fixed order: check the values, move the listener, call the
 * setters, save. The listener callback is process-wide state set by SetListenerReopen, and two
 * mutexes keep batches and callback use apart.
 */
#include "foundation/config/property.h"

#include <array>
#include <mutex>
#include <type_traits>
#include <utility>

#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"

namespace config {

namespace {

using cust_error::Error;

// Keep in step with the branches of Dispatch: a name missing here is skipped without error, and
// one missing there fails with IncorrectPropInst. An unfilled slot would be an empty view and
// match an empty name.
constexpr std::array<std::string_view, 8> kNames = {
    "cpu", "port", "address", "db_path", "looping", "baseAutoRepair", "web_client_api",
    "read_cache_size"};

std::mutex g_change_mu;  // one ChangeProperties at a time
// Held while the callback runs, so the callback must not call SetListenerReopen: std::mutex is not
// recursive. ChangeProperties takes it after g_change_mu.
std::mutex g_reopen_mu;  // guards Reopen()
ListenerReopenFn& Reopen() {
  static auto* fn = new ListenerReopenFn;  // immortal: servers may outlive main
  return *fn;
}

// Calls `apply` with the value when it is of the kind the name takes; else
// IncorrectPropInst. `apply` gets the value as its own type.
template <typename Fn>
Error Dispatch(std::string_view name, const PropertyValueT& value, Fn&& apply) {
  // get_if gives null for another kind, so a text sent for "cpu" matches no branch and falls
  // through to IncorrectPropInst.
  const auto* i = std::get_if<int64_t>(&value);
  const auto* s = std::get_if<std::string>(&value);
  if ((name == "cpu" || name == "port" || name == "read_cache_size") && i != nullptr) {
    return apply(*i);
  }
  if ((name == "address" || name == "db_path") && s != nullptr) return apply(*s);
  if (name == "baseAutoRepair") {
    if (const auto* b = std::get_if<bool>(&value)) return apply(*b);
  }
  if (name == "looping") {
    if (const auto* l = std::get_if<LoopingValueT>(&value)) return apply(*l);
  }
  if (name == "web_client_api") {
    if (const auto* w = std::get_if<WebClientApiValueT>(&value)) return apply(*w);
  }
  return cust_error::IncorrectPropInst;
}

}  // namespace

bool IsProperty(std::string_view name) {
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

Error CheckProperty(std::string_view name, const PropertyValueT& value) {
  if (!IsProperty(name)) return {};
  return Dispatch(name, value, [&](const auto& v) -> Error {
    using V = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<V, int64_t>) {
      return name == "port" ? CheckPort(v) : Error();
    } else if constexpr (std::is_same_v<V, std::string>) {
      return name == "address" ? CheckAddress(v) : Error();
    } else if constexpr (std::is_same_v<V, LoopingValueT>) {
      return CheckLooping(v.Type, v.Lt);
    } else if constexpr (std::is_same_v<V, WebClientApiValueT>) {
      return CheckWebClientApi(v.Port, v.Address, v.Timeout);
    } else {
      return {};
    }
  });
}

Error SetProperty(CfgT& cfg, std::string_view name, const PropertyValueT& value, Scope scope) {
  if (!IsProperty(name)) return {};
  return Dispatch(name, value, [&](const auto& v) -> Error {
    using V = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<V, int64_t>) {
      if (name == "cpu") {
        cfg.SetCPU(v, scope);
        return {};
      }
      if (name == "port") return cfg.SetPort(v, scope);
      // Dispatch lets integers through for three names, so what is left here is read_cache_size.
      return cfg.SetReadCacheSize(v, scope);
    } else if constexpr (std::is_same_v<V, std::string>) {
      if (name == "address") return cfg.SetAddress(v, scope);
      return cfg.SetDbPath(v, scope);
    } else if constexpr (std::is_same_v<V, bool>) {
      return cfg.SetBaseAutoRepair(v, scope);
    } else if constexpr (std::is_same_v<V, LoopingValueT>) {
      return cfg.SetLooping(v.Type, v.Lt, scope);
    } else {
      return cfg.SetWebClientApi(v.Enable, v.Port, v.Address, v.Timeout, scope);
    }
  });
}

void SetListenerReopen(ListenerReopenFn fn) {
  std::lock_guard lock(g_reopen_mu);
  Reopen() = std::move(fn);
}

Error ChangeProperties(CfgT& cfg, std::span<const PropertyChangeT> changes) {
  std::lock_guard change(g_change_mu);
  // Checking the whole batch first keeps a bad second value from leaving the first applied. It
  // also proves the kinds, so the std::get calls below cannot throw.
  for (const PropertyChangeT& c : changes) {
    if (Error err = CheckProperty(c.Name, c.Value)) return err;
  }
  const std::string old_address = cfg.Address();
  const int64_t old_port = cfg.Port();
  std::string address = old_address;
  int64_t port = old_port;
  // The last of repeated names counts, as when they are set in order below. A lone port change
  // pairs the new port with the old address.
  for (const PropertyChangeT& c : changes) {
    if (c.Name == "port") port = std::get<int64_t>(c.Value);
    if (c.Name == "address") address = std::get<std::string>(c.Value);
  }
  if (port != old_port) logger::DebugLogger.Println("Updating Props Port to", port);
  if (address != old_address) logger::DebugLogger.Println("Updating Props Address to", address);
  if (port != old_port || address != old_address) {
    std::lock_guard lock(g_reopen_mu);
    if (const ListenerReopenFn& reopen = Reopen()) {
      if (Error err = reopen(address, port)) {
        // Back where it was, so the server keeps listening and the next
        // start finds what it started with.
        if (Error back = reopen(old_address, old_port)) {
          logger::ErrorLogger.Println("tcp listener not restored:", back.Text());
        }
        // The port wins when both changed. A move failing with "in use" reads "in use: #11041
        // invalid ip port", and the original error stays as the cause for Is().
        return Error::WithContext(port != old_port ? cust_error::IncorrectPropIpPort
                                                   : cust_error::IncorrectPropIpAddres,
                                  err.Text(), err);
      }
    }
  }
  for (const PropertyChangeT& c : changes) {
    if (Error err = SetProperty(cfg, c.Name, c.Value, Scope::kFile)) return err;
  }
  // One write covers the batch; an empty batch still gets here and saves.
  return cfg.Save();
}

}  // namespace config
