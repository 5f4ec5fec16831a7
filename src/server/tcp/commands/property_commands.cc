// Handlers of the property commands: read the main settings, read one, change
// one. A change goes through config::SetProperty, which checks the whole value
// before it applies any of it; it lasts until the process ends (nothing is
// written to the file) and the listener stays where it is.
#include <optional>
#include <string>
#include <utility>

#include "foundation/config/config.h"
#include "foundation/config/property.h"
#include "foundation/cust_error/errors.h"
#include "foundation/event/event.h"
#include "server/tcp/commands/handlers.h"
#include "server/tcp/commands/tcp_encode.h"

namespace server::tcp {

namespace {

using cust_error::Error;

constexpr std::string_view kIncorrectName = "incorrect property name";

// The value fields of a change, read in the order of the property's form;
// the first that cannot be read gives its reply text.
struct ReadValue {
  // Both members empty means that the name is no known property; a failed read sets only the
  // refusal, a good one only the value.
  std::optional<config::PropertyValueT> value;
  std::string_view refusal;
};

// Checks only that the fields can be read. Whether a value is acceptable is left to
// config::SetProperty, so any int64 passes here as a port.
ReadValue ReadProperty(brisklet::BriskletT& r, const std::string& name) {
  auto integer = [&](std::string_view bad) -> ReadValue {
    std::optional<int64_t> v = r.GetInt64();
    if (!v) return {std::nullopt, bad};
    return {config::PropertyValueT(*v), {}};
  };
  auto text = [&](std::string_view bad) -> ReadValue {
    std::optional<std::string> v = r.GetString();
    if (!v) return {std::nullopt, bad};
    return {config::PropertyValueT(std::move(*v)), {}};
  };
  if (name == "cpu") return integer("incorrect cpu value");
  if (name == "port") return integer("invalid port value");
  if (name == "read_cache_size") return integer("invalid value read_cache_size properties");
  if (name == "address") return text("invalid ip address");
  if (name == "db_path") return text("incorrect data base path");
  if (name == "baseAutoRepair") {
    std::optional<bool> v = r.GetBool();
    if (!v) return {std::nullopt, "incorrect auto repair flag"};
    return {config::PropertyValueT(*v), {}};
  }
  // Read as a type byte, then the duration text, the same order in which the two read commands
  // send them.
  if (name == "looping") {
    config::LoopingValueT l;
    std::optional<uint8_t> type = r.GetByte();
    if (!type) return {std::nullopt, "invalid looping type"};
    std::optional<std::string> lt = r.GetString();
    if (!lt) return {std::nullopt, "invalid looping duration"};
    l.Type = *type;
    l.Lt = std::move(*lt);
    return {config::PropertyValueT(std::move(l)), {}};
  }
  // Each read moves the reader on, so these reads must keep the wire order: address, port, enabled
  // flag, time-out. Swapping two of them would decode the wrong bytes.
  if (name == "web_client_api") {
    config::WebClientApiValueT w;
    std::optional<std::string> address = r.GetString();
    if (!address) return {std::nullopt, "invalid ip address"};
    std::optional<int64_t> port = r.GetInt64();
    if (!port) return {std::nullopt, "invalid port value"};
    std::optional<bool> enable = r.GetBool();
    if (!enable) return {std::nullopt, "invalid enabled value"};
    std::optional<std::string> timeout = r.GetString();
    if (!timeout) return {std::nullopt, "invalid timeout value"};
    w.Address = std::move(*address);
    w.Port = *port;
    w.Enable = *enable;
    w.Timeout = std::move(*timeout);
    return {config::PropertyValueT(std::move(w)), {}};
  }
  return {};  // no property: nothing to read
}

// The value as the change's event carries it (as sent, before clamping).
cross_def::Value EventValue(const config::PropertyValueT& v) {
  // std::visit needs an overload for each type the value can hold, so a new value type needs one
  // here too.
  struct Visit {
    cross_def::Value operator()(int64_t i) const { return i; }
    cross_def::Value operator()(const std::string& s) const { return s; }
    cross_def::Value operator()(bool b) const { return b; }
    cross_def::Value operator()(const config::LoopingValueT& l) const {
      // The type byte is widened to int64_t, the same integer form as the plain number properties.
      return cross_def::Map{{"type", static_cast<int64_t>(l.Type)}, {"lt", l.Lt}};
    }
    cross_def::Value operator()(const config::WebClientApiValueT& w) const {
      return cross_def::Map{
          {"enable", w.Enable}, {"port", w.Port}, {"address", w.Address}, {"timeout", w.Timeout}};
    }
  };
  return std::visit(Visit{}, v);
}

}  // namespace

// The request carries no payload.
Error HandlePropsGetList(ConnT& c) {
  // Without a configuration the reply still goes out, with the default-constructed values. One
  // snapshot serves all the fields.
  config::CfgValuesT v;
  if (config::CfgT* cfg = c.Config()) v = cfg->Snapshot();
  // The fixed 64 bytes cover four string length prefixes of 4 bytes and four int64 of 8, 48 in
  // all, which leaves 16 for the flag and the type byte.
  brisklet::BriskletT w = brisklet::NewFlow(
      0, 64 + v.Address.size() + v.DbPath.size() + v.WebClientApi.Address.size() +
             v.Looping.Lt.size());
  // The values travel without names, so their order is the format: moving or adding one changes
  // what clients read.
  w.AddString(v.Address);
  w.AddInt64(v.Port);
  w.AddString(v.DbPath);
  w.AddInt64(v.CPU);
  w.AddInt64(v.ReadCacheSize);
  w.AddString(v.WebClientApi.Address);
  w.AddInt64(v.WebClientApi.Port);
  w.AddBool(v.WebClientApi.Enable);
  w.AddByte(v.Looping.Type);
  w.AddString(v.Looping.Lt);
  return ReplyData(c, w);
}

Error HandlePropsGetInfo(ConnT& c) {
  auto payload = ReadPayload(c);
  // A payload that cannot be read ends the handler with that error, and no reply is written here.
  if (!payload.ok()) return payload.error();
  brisklet::BriskletT r = brisklet::NewReader(*payload);
  std::optional<std::string> name = r.GetString();
  if (!name || name->empty()) return ReplyError(c, kIncorrectName);
  config::CfgValuesT v;
  if (config::CfgT* cfg = c.Config()) v = cfg->Snapshot();
  brisklet::BriskletT w = brisklet::NewFlow(0, 64);
  if (*name == "cpu") {
    w.AddInt64(v.CPU);
  } else if (*name == "port") {
    w.AddInt64(v.Port);
  } else if (*name == "address") {
    w.AddString(v.Address);
  } else if (*name == "db_path") {
    w.AddString(v.DbPath);
  } else if (*name == "looping") {
    w.AddByte(v.Looping.Type);
    w.AddString(v.Looping.Lt);
  } else if (*name == "web_client_api") {
    // The time-out does not travel here.
    w.AddString(v.WebClientApi.Address);
    w.AddInt64(v.WebClientApi.Port);
    w.AddBool(v.WebClientApi.Enable);
  } else if (*name == "read_cache_size") {
    w.AddInt64(v.ReadCacheSize);
  }
  return ReplyData(c, w);
}

// The order is read, apply, reply, announce. A refusal at any step returns before the event, so a
// rejected value is never published.
Error HandlePropsSet(ConnT& c) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  brisklet::BriskletT r = brisklet::NewReader(*payload);
  std::optional<std::string> name = r.GetString();
  if (!name || name->empty()) return ReplyError(c, kIncorrectName);
  ReadValue read = ReadProperty(r, *name);
  // Tests the refusal and not the missing value, because an unknown name has neither and must go
  // on.
  if (!read.refusal.empty()) return ReplyError(c, read.refusal);
  // Stays empty for an unknown name: the configuration is not touched, yet the caller gets the
  // done reply and the event carries an empty map.
  cross_def::Map inst;
  if (read.value) {
    config::CfgT* cfg = c.Config();
    if (cfg == nullptr) return ReplyError(c, Error(cust_error::IncorrectPropInst));
    // Scope::kMemory keeps the change in the running process.
    if (Error err = config::SetProperty(*cfg, *name, *read.value, config::Scope::kMemory)) {
      return ReplyError(c, err);
    }
    // Keyed by the property name, so setting port to 8080 announces {"port": 8080}.
    inst.emplace(*name, EventValue(*read.value));
  }
  // The reply goes first; if it cannot be written, the handler ends without an event.
  if (Error err = ReplyDone(c)) return err;
  PublishCommand(event::UpdateProps, "updateProps", {{"PropsInst", std::move(inst)}});
  return {};
}

}  // namespace server::tcp
