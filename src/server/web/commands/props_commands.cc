// The property and server information commands: ping, the clients' own
// events, the configuration as held in memory, its change (written to the
// file), and the server's statistics.
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/bases/state_info.h"
#include "foundation/config/config.h"
#include "foundation/config/property.h"
#include "foundation/cust_error/errors.h"
#include "foundation/event/event_system.h"
#include "server/web/commands/command_util.h"
#include "server/web/commands/commands.h"

namespace server::web {

namespace {

using cust_error::Error;

// Kinds up to this one are the server's own events; no client sends them.
constexpr int64_t kLastServerKind = 27;

using Changes = std::vector<config::PropertyChangeT>;

// The web section as "web_client_api" leaves it: the fields it gives, of
// their own types, over those in force; others are ignored.
cust_error::Result<config::WebClientApiValueT> WebSection(const Json& o,
                                                          const config::WebClientApiT& now) {
  // Starting from the values in force makes a partial section possible: with only "timeout" given,
  // address, port and enable go back unchanged. The initializers are positional, so their order
  // must match the fields of WebClientApiValueT.
  config::WebClientApiValueT w{now.Address, now.Port, now.Enable, now.Timeout};
  if (std::optional<bool> b = Bool(o, "enable")) w.Enable = *b;
  if (std::optional<std::string> a = Text(o, "address")) w.Address = std::move(*a);
  // A port that is no number is skipped, but a number that TruncInt can't convert is refused. A
  // fraction is cut off, so 8080.9 becomes 8080.
  if (const Json* port = Member(o, "port"); port != nullptr && port->is_number()) {
    std::optional<int64_t> v = TruncInt(*port);
    if (!v) return Error(cust_error::IncorrectPropIpPort);
    w.Port = *v;
  }
  if (std::optional<std::string> t = Text(o, "timeout")) w.Timeout = std::move(*t);
  return w;
}

// The settings of "PropsInst" by the names the configuration's setters
// know; a value of the wrong type is refused with the key's own error, and
// keys of no setting are ignored.
cust_error::Result<Changes> ReadChanges(const Json& inst, const config::CfgT& cfg) {
  // Only collects; nothing is applied here. The first bad value returns its error and the list
  // gathered so far is dropped with it.
  Changes changes;
  // Appends the setting on success and returns an empty Error, which tests as false. The default
  // bounds are the whole int64_t range, so this checks the type and not the setting's own limits:
  // port 70000 is collected here and refused later by ChangeProperties.
  auto integer = [&](const Json& v, const char* name, const cust_error::ErrorEntry& bad,
                     int64_t lo = std::numeric_limits<int64_t>::min(),
                     int64_t hi = std::numeric_limits<int64_t>::max()) -> Error {
    std::optional<int64_t> i = v.is_number() ? TruncInt(v, lo, hi) : std::nullopt;
    if (!i) return bad;
    changes.push_back({name, *i});
    return {};
  };
  auto text = [&](const Json& v, const char* name, const cust_error::ErrorEntry& bad) -> Error {
    if (!v.is_string()) return bad;
    changes.push_back({name, v.get<std::string>()});
    return {};
  };
  for (const auto& [key, v] : inst.items()) {
    Error err;
    if (key == "cpu") {
      err = integer(v, "cpu", cust_error::IncorrectPropCPU);
    } else if (key == "port") {
      err = integer(v, "port", cust_error::IncorrectPropIpPort);
    } else if (key == "read_cache_size") {
      err = integer(v, "read_cache_size", cust_error::IncorrectPropReadCacheSize);
    } else if (key == "address") {
      err = text(v, "address", cust_error::IncorrectPropIpAddres);
    } else if (key == "db_path") {
      err = text(v, "db_path", cust_error::IncorrectPropDbPath);
    } else if (key == "base_auto_repair") {
      if (!v.is_boolean()) return Error(cust_error::IncorrectAutoRepair);
      // The setter's name differs from the JSON key here: "base_auto_repair" is passed on as
      // "baseAutoRepair".
      changes.push_back({"baseAutoRepair", v.get<bool>()});
    } else if (key == "looping" && v.is_object()) {
      // Both "type" and "lt" are required, since nothing is filled in from the values in force as
      // it is for the web section. A "looping" that is no object matches no branch and is ignored.
      const Json* type = Member(v, "type");
      std::optional<int64_t> t =
          type != nullptr && type->is_number() ? TruncInt(*type, 0, 255) : std::nullopt;
      if (!t) return Error(cust_error::IncorrectPropLoopingType);
      std::optional<std::string> lt = Text(v, "lt");
      if (!lt) return Error(cust_error::IncorrectPropLoopingDuration);
      // The bounds 0 to 255 above make this cast lossless. Without them a type of 260 would wrap
      // to 4 (260 - 256).
      changes.push_back({"looping", config::LoopingValueT{static_cast<uint8_t>(*t), *lt}});
    } else if (key == "web_client_api" && v.is_object()) {
      auto w = WebSection(v, cfg.WebClientApi());
      if (!w.ok()) return w.error();
      changes.push_back({"web_client_api", std::move(*w)});
    }
    if (err) return err;
  }
  return changes;
}

}  // namespace

Error Ping(const InPacketT&, OutPacketT&, SessionI& session) { return {}; }

Error SendEvent(const InPacketT& in, OutPacketT& out, SessionI& session) {
  const Json& p = in.Param;
  // A parameter that is no object counts as success and publishes nothing, while an object without
  // "event" is refused below.
  if (!p.is_object()) return {};
  const Json* ev = Object(p, "event");
  if (ev == nullptr) return Fail(out, Error(cust_error::BadPacket));
  int64_t kind = event::CustomEvent;
  switch (ReadInt(p, "type", kind)) {
    case IntRead::kBad:
      return Fail(out, Error(cust_error::BadPacket));
    // Refuses the kinds 0 to 27, both ends included; 28 is the first positive kind let through.
    case IntRead::kOk:
      // A client must not speak for the server to every session.
      if (kind >= 0 && kind <= kLastServerKind) return Fail(out, Error(cust_error::BadPacket));
      break;
    case IntRead::kAbsent:
      // Set again so that the default holds whatever ReadInt left in kind.
      kind = event::CustomEvent;
      break;
  }
  // The message it came in was bounded by the largest WebSocket message.
  auto doc = std::make_shared<const OJson>(OJson(*ev));
  // The document is a shared, constant copy of the client's JSON, so receivers can keep it after
  // the incoming packet is gone.
  event::Event().Publish(kind, event::JsonDoc(std::move(doc)), -1);
  return {};
}

Error GetPropsList(const InPacketT&, OutPacketT& out, SessionI& session) {
  config::CfgT* cfg = session.Config();
  if (cfg == nullptr) return Fail(out, Error::Plain("no configuration"));
  // One snapshot under the configuration's lock: fields that agree.
  const config::CfgValuesT v = cfg->Snapshot();
  OJson props = OJson::object();
  // The keys here are the ones ReadChanges understands, so a client can send an edited list back.
  // A new setting has to be added in both places.
  props["address"] = v.Address;
  props["port"] = v.Port;
  props["db_path"] = v.DbPath;
  props["cpu"] = v.CPU;
  props["web_client_api"] = OJson{{"enable", v.WebClientApi.Enable},
                                  {"port", v.WebClientApi.Port},
                                  {"address", v.WebClientApi.Address},
                                  {"timeout", v.WebClientApi.Timeout}};
  props["looping"] = OJson{{"type", v.Looping.Type}, {"lt", v.Looping.Lt}};
  props["read_cache_size"] = v.ReadCacheSize;
  props["base_auto_repair"] = v.BaseAutoRepair;
  out.Param = OJson::object();
  out.Param["PropsList"] = std::move(props);
  return {};
}

Error UpdateProps(const InPacketT& in, OutPacketT& out, SessionI& session) {
  // Set before the checks, so the refusals below start from an empty object too.
  out.Param = OJson::object();
  const Json& p = in.Param;
  if (!p.is_object()) return Fail(out, Error(cust_error::BadPacket));
  const Json* inst = Object(p, "PropsInst");
  if (inst == nullptr) return Fail(out, Error(cust_error::IncorrectPropInst));
  config::CfgT* cfg = session.Config();
  if (cfg == nullptr) return Fail(out, Error::Plain("no configuration"));
  // Checking takes two stages: ReadChanges refuses wrong types, then ChangeProperties checks the
  // values and applies them. An empty list of changes still goes through the second stage, which
  // writes the file.
  auto changes = ReadChanges(*inst, *cfg);
  if (!changes.ok()) return Fail(out, changes.error());
  if (Error err = config::ChangeProperties(*cfg, *changes)) return Fail(out, err);
  // Echoes the request, not the outcome. A read_cache_size of 5 comes back as 5 even though the
  // value in force is raised to 100; GetPropsList shows the real one.
  out.Param["PropsInst"] = OJson(*inst);
  return {};
}

Error GetServerInfo(const InPacketT&, OutPacketT& out, SessionI& session) {
  auto [info, err] = core::StateInfo().GetServerInfo();
  out.Param = OJson::object();
  // Returns before the statistics are read, so info is used only when the call succeeded.
  if (err) return Fail(out, err);
  OJson o = OJson::object();
  o["CacheMemSize"] = info.CacheMemSize;
  o["IndexMemSize"] = info.IndexMemSize;
  o["TotalBaseMemUsage"] = info.TotalBaseMemUsage;
  o["TotalBaseMemBytesUsage"] = info.TotalBaseMemBytesUsage;
  o["CountOpenedBases"] = info.CountOpenedBases;
  o["ConnectionsToBases"] = info.ConnectionsToBases;
  o["TcpConnectionsCount"] = info.TcpConnectionsCount;
  o["WebApiConnections"] = info.WebApiConnections;
  out.Param["ServerInfo"] = std::move(o);
  return {};
}

}  // namespace server::web
