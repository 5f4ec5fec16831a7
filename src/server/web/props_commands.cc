// The property and server information commands: ping, the clients' own
// events, the configuration as held in memory, and the server's statistics.
#include <memory>
#include <utility>

#include "core/bases/state_info.h"
#include "foundation/config/config.h"
#include "foundation/cust_error/errors.h"
#include "foundation/event/event_system.h"
#include "server/web/command_util.h"
#include "server/web/commands.h"

namespace server::web {

namespace {

using cust_error::Error;

// Kinds up to this one are the server's own events; no client sends them.
constexpr int64_t kLastServerKind = 27;

}  // namespace

Error Ping(const InPacketT&, OutPacketT&, SessionI&) { return {}; }

Error SendEvent(const InPacketT& in, OutPacketT& out, SessionI&) {
  const Json& p = in.Param;
  if (!p.is_object()) return {};
  const Json* ev = Object(p, "event");
  if (ev == nullptr) return Fail(out, Error(cust_error::BadPacket));
  int64_t kind = event::CustomEvent;
  switch (ReadInt(p, "type", kind)) {
    case IntRead::kBad:
      return Fail(out, Error(cust_error::BadPacket));
    case IntRead::kOk:
      // A client must not speak for the server to every session.
      if (kind >= 0 && kind <= kLastServerKind) return Fail(out, Error(cust_error::BadPacket));
      break;
    case IntRead::kAbsent:
      kind = event::CustomEvent;
      break;
  }
  // The message it came in was bounded by the largest WebSocket message.
  auto doc = std::make_shared<const OJson>(OJson(*ev));
  event::Event().Publish(kind, event::JsonDoc(std::move(doc)), -1);
  return {};
}

Error GetPropsList(const InPacketT&, OutPacketT& out, SessionI&) {
  config::CfgT* cfg = config::Cfg();
  if (cfg == nullptr) return Fail(out, Error::Plain("no configuration"));
  // One snapshot under the configuration's lock: fields that agree.
  const config::CfgValuesT v = cfg->Snapshot();
  OJson props = OJson::object();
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

Error GetServerInfo(const InPacketT&, OutPacketT& out, SessionI&) {
  auto [info, err] = core::StateInfo().GetServerInfo();
  out.Param = OJson::object();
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
