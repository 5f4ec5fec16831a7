#include "server/web/commands/command.h"

#include <array>
#include <map>
#include <memory>

#include "foundation/logger/logger.h"

namespace server::web {

namespace {

using E = EventRule;
using R = Right;

constexpr int64_t kNone = -1000000;  // "no event"

// The whole command set. Handlers are filled in from PluggedHandlers().
std::array<CommandT, 68> MakeTable() {
  return {{
      {"ping", R::kNone, E::kNone, kNone, {kNoCode}, nullptr},
      {"cancel", R::kNone, E::kNone, kNone, {-1}, nullptr},
      {"sendEvent", R::kNone, E::kClient, kNone, {kNoCode}, nullptr},
      {"getPropsList", R::kNone, E::kNone, kNone, {kNoCode}, nullptr},
      {"updateProps", R::kUrlSet, E::kAfterSuccess, event::UpdateProps, {-1}, nullptr},
      {"getServerInfo", R::kNone, E::kNone, kNone, {-1}, nullptr},
      {"getBaseList", R::kNone, E::kNone, kNone, {kNoCode}, nullptr},
      {"getBase", R::kNone, E::kNone, kNone, {kNoCode}, nullptr},
      {"getBaseStat", R::kNone, E::kNone, kNone, {-1}, nullptr},
      {"connectBase", R::kNone, E::kNone, kNone, {-1}, nullptr},
      {"disconnectBase", R::kNone, E::kNone, kNone, {-1}, nullptr},
      {"repairBase", R::kNone, E::kNone, kNone, {kNoCode}, nullptr},
      {"addBase", R::kCreateBase, E::kAfterSuccess, event::AddBase, {-1}, nullptr},
      {"updateBase", R::kCreateBase, E::kAfterSuccess, event::UpdateBase, {-1}, nullptr},
      {"removeBase", R::kDeleteBase, E::kAfterSuccess, event::RemoveBase, {-1}, nullptr},
      {"baseGetTransitValue", R::kNone, E::kNone, kNone, {11000}, nullptr},
      {"baseSetTransitValue", R::kNone, E::kAfterSuccess, event::SetBaseTransit, {kNoCode}, nullptr},
      {"baseRemoveTransitValue", R::kNone, E::kAfterSuccess, event::RemoveBaseTransit, {kNoCode},
       nullptr},
      {"getLastValue", R::kNone, E::kNone, kNone, {-1}, nullptr},
      {"getValue", R::kNone, E::kNone, kNone, {-1}, nullptr},
      {"getRange", R::kNone, E::kNone, kNone, {-1}, nullptr},
      {"getRangeMulti", R::kNone, E::kNone, kNone, {-1}, nullptr},
      {"getBoundary", R::kNone, E::kNone, kNone, {-1}, nullptr},
      {"getFromCP", R::kNone, E::kNone, kNone, {-1}, nullptr},
      {"getRangeFromCP", R::kNone, E::kNone, kNone, {-1}, nullptr},
      {"getCP", R::kNone, E::kNone, kNone, {-1}, nullptr},
      {"addRow", R::kCreateSeries, E::kNone, kNone, {-1}, nullptr},
      {"deleteRow", R::kDeleteSeries, E::kNone, kNone, {-1}, nullptr},
      {"getMath", R::kNone, E::kNone, kNone, {-1}, nullptr},
      {"findItems", R::kNone, E::kNone, kNone, {kNoCode}, nullptr},
      {"getSeries", R::kNone, E::kNone, kNone, {-1}, nullptr},
      {"getSeriesById", R::kNone, E::kNone, kNone, {-1}, nullptr},
      {"getSeriesList", R::kNone, E::kNone, kNone, {-1}, nullptr},
      {"addSeries", R::kCreateSeries, E::kAfterSuccess, event::AddSeries, {11000, -1}, nullptr},
      {"updateSeries", R::kCreateSeries, E::kAfterSuccess, event::UpdateSeries, {-1}, nullptr},
      {"removeSeries", R::kDeleteSeries, E::kAfterSuccess, event::RemoveSeries, {-1}, nullptr},
      {"seriesGetTransitValue", R::kNone, E::kNone, kNone, {16000, -1}, nullptr},
      {"seriesGetTransitValues", R::kNone, E::kNone, kNone, {16000, 11000}, nullptr},
      {"seriesSetTransitValue", R::kNone, E::kAlways, event::SetSeriesTransit, {-1}, nullptr},
      {"seriesSetTransitValues", R::kNone, E::kAlways, event::SetSeriesTransit, {-1}, nullptr},
      {"seriesRemoveTransitValue", R::kNone, E::kAlways, event::RemoveSeriesTransit, {-1},
       nullptr},
      {"seriesRemoveTransitValues", R::kNone, E::kAlways, event::RemoveSeriesTransit, {-1},
       nullptr},
      {"getTagGroups", R::kNone, E::kNone, kNone, {11000}, nullptr},
      {"getGroup", R::kNone, E::kNone, kNone, {kNoCode}, nullptr},
      {"addTagGroup", R::kNone, E::kInside, event::AddGroup, {18000}, nullptr},
      {"updateTagGroup", R::kNone, E::kInside, event::UpdateGroup, {18000}, nullptr},
      {"removeTagGroup", R::kNone, E::kInside, event::RemoveGroup, {18000}, nullptr},
      {"removeGroup", R::kNone, E::kInside, event::RemoveGroup, {18000}, nullptr},
      {"getTagRefs", R::kNone, E::kNone, kNone, {18000}, nullptr},
      {"addTagRefs", R::kNone, E::kInside, event::AddGroupTags, {18000}, nullptr},
      {"removeTagRefs", R::kNone, E::kInside, event::RemoveGroupTags, {18000}, nullptr},
      {"getTaskList", R::kNone, E::kNone, kNone, {kNoCode}, nullptr},
      {"getTask", R::kNone, E::kNone, kNone, {kNoCode}, nullptr},
      {"addTask", R::kCreateBackup, E::kAfterSuccess, event::AddTask, {-1}, nullptr},
      {"updateTask", R::kCreateBackup, E::kAfterSuccess, event::UpdateTask, {-1}, nullptr},
      {"removeTask", R::kDeleteBackup, E::kAfterSuccess, event::RemoveTask, {-1}, nullptr},
      {"stateTask", R::kControlBackup, E::kNone, kNone, {-1}, nullptr},
      {"getScheduleList", R::kNone, E::kNone, kNone, {kNoCode}, nullptr},
      {"getSchedule", R::kNone, E::kNone, kNone, {kNoCode}, nullptr},
      {"addSchedule", R::kCreateBackup, E::kAfterSuccess, event::AddSchedule, {-1}, nullptr},
      {"updateSchedule", R::kCreateBackup, E::kAfterSuccess, event::UpdateSchedule, {-1}, nullptr},
      {"removeSchedule", R::kDeleteBackup, E::kAfterSuccess, event::RemoveSchedule, {-1}, nullptr},
      {"stateSchedule", R::kControlBackup, E::kNone, kNone, {-1}, nullptr},
      {"getUserList", R::kNone, E::kNone, kNone, {kNoCode}, nullptr},
      {"getUser", R::kNone, E::kNone, kNone, {11000}, nullptr},
      {"addUser", R::kCreateUser, E::kAfterSuccess, event::AddUser, {-1, 11000}, nullptr},
      {"updateUser", R::kCreateUser, E::kAfterSuccess, event::UpdateUser, {13000, 11000, -1},
       nullptr},
      {"removeUser", R::kDeleteUser, E::kAfterSuccess, event::RemoveUser, {kNoCode}, nullptr},
  }};
}

struct TableT {
  std::array<CommandT, 68> rows = MakeTable();
  // By length, then name: the few names of one length are compared in place.
  std::map<size_t, std::vector<const CommandT*>> by_length;

  TableT() {
    for (const HandlerEntry& h : PluggedHandlers()) {
      bool found = false;
      for (CommandT& c : rows) {
        if (c.name == h.name) {
          c.handler = h.fn;
          found = true;
        }
      }
      if (!found) logger::ErrorLogger.Println("web handler of no command:", h.name);
    }
    for (const CommandT& c : rows) by_length[c.name.size()].push_back(&c);
  }
};

TableT& Table() {
  static TableT t;
  return t;
}

}  // namespace

std::span<const CommandT> Commands() { return Table().rows; }

const CommandT* FindCommand(std::string_view name) {
  const TableT& t = Table();
  auto it = t.by_length.find(name.size());
  if (it == t.by_length.end()) return nullptr;
  for (const CommandT* c : it->second) {
    if (c->name == name) return c;
  }
  return nullptr;
}

void PlugHandlerForTest(std::string_view name, HandlerFn fn) {
  for (CommandT& c : Table().rows) {
    if (c.name == name) c.handler = fn;
  }
}

bool HasRight(const PermissionT& p, Right r) {
  switch (r) {
    case Right::kNone: return true;
    case Right::kUrlSet: return p.UrlSet;
    case Right::kCreateUser: return p.CreateUser;
    case Right::kDeleteUser: return p.DeleteUser;
    case Right::kCreateSeries: return p.CreateSeries;
    case Right::kDeleteSeries: return p.DeleteSeries;
    case Right::kCreateBase: return p.CreateBase;
    case Right::kDeleteBase: return p.DeleteBase;
    case Right::kCreateBackup: return p.CreateBackup;
    case Right::kControlBackup: return p.ControlBackup;
    case Right::kDeleteBackup: return p.DeleteBackup;
  }
  return false;
}

void FillError(OutPacketT& out, const cust_error::Error& err, int64_t default_code) {
  if (!err) return;
  const int64_t code = err.Code();
  out.Code = code != 0 ? code : default_code;
  out.Description = err.Text();
}

event::Payload EnvelopePayload(const OutPacketT& out) {
  auto doc = std::make_shared<nlohmann::ordered_json>(nlohmann::ordered_json::object());
  (*doc)["cmd"] = out.Command;
  (*doc)["id"] = out.Id;
  (*doc)["p"] = out.Param;
  if (!out.Data().empty()) {
    (*doc)["p"]["Data"] = nlohmann::ordered_json::parse(out.Data(), nullptr, false);
  }
  (*doc)["code"] = out.Code;
  (*doc)["desc"] = out.Description;
  return event::JsonDoc(std::move(doc));
}

}  // namespace server::web
