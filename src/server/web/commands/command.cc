/*
 * Keeps the compile-time table that ties each web command name to its right, event rule, default
 * codes and handler, and offers the helpers that work on requests and replies around it. Rows are
 * written as RowT, whose handler type rejects omissions, then flattened at compile time into
 * CommandT. On first use they are copied into one mutable table with an index by name length,
 * which Commands, FindCommand and PlugHandlerForTest share. FillError turns a handler's error into
 * the reply's code and text, and EnvelopePayload turns a finished reply into an event document.
 */
#include "server/web/commands/command.h"

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "server/web/commands/commands.h"

namespace server::web {

namespace {

using E = EventRule;
using R = Right;
namespace ev = event;

constexpr int64_t kNone = -1000000;  // "no event"

// "cancel" is answered by the session itself, before the table is consulted
// (it must reach the request it stops while that request still runs).
struct AnsweredBySessionT {};
constexpr AnsweredBySessionT kAnsweredBySession;

// A row's handler: a function, never null, or the mark above. It has no
// default, so a row written without its handler does not build.
struct RowHandlerT {
  // Taking a reference to a function, not a pointer, keeps nullptr from compiling as a handler.
  // The other constructor is the one way to a null fn, and it has to be asked for by name. Both
  // are implicit so that a row can simply end with the function's name.
  constexpr RowHandlerT(std::remove_pointer_t<HandlerFn>& fn) : fn(&fn) {}
  constexpr RowHandlerT(AnsweredBySessionT) : fn(nullptr) {}
  HandlerFn fn;
};

// A row may list fewer than three codes; the rest become 0, which is kNoCode. {11000, -1} is thus
// stored as 11000, -1, 0. Since the handler has no default, leaving it out is a build error and
// not a null pointer.
struct RowT {
  std::string_view name;
  Right right;
  EventRule rule;
  int64_t event_kind;
  std::array<int64_t, 3> codes;
  RowHandlerT handler;
};

// The whole command set, each command with its handler.
// clang-format off
constexpr auto kRows = std::to_array<RowT>({
    {"ping", R::kNone, E::kNone, kNone, {kNoCode}, Ping},
    {"cancel", R::kNone, E::kNone, kNone, {-1}, kAnsweredBySession},
    {"sendEvent", R::kNone, E::kClient, kNone, {kNoCode}, SendEvent},
    {"getPropsList", R::kNone, E::kNone, kNone, {kNoCode}, GetPropsList},
    {"updateProps", R::kUrlSet, E::kAfterSuccess, ev::UpdateProps, {-1}, UpdateProps},
    {"getServerInfo", R::kNone, E::kNone, kNone, {-1}, GetServerInfo},
    {"getBaseList", R::kNone, E::kNone, kNone, {kNoCode}, GetBaseList},
    {"getBase", R::kNone, E::kNone, kNone, {kNoCode}, GetBase},
    {"getBaseStat", R::kNone, E::kNone, kNone, {-1}, GetBaseStat},
    {"connectBase", R::kNone, E::kNone, kNone, {-1}, ConnectBase},
    {"disconnectBase", R::kNone, E::kNone, kNone, {-1}, DisconnectBase},
    {"repairBase", R::kNone, E::kNone, kNone, {kNoCode}, RepairBase},
    {"addBase", R::kCreateBase, E::kAfterSuccess, ev::AddBase, {-1}, AddBase},
    {"updateBase", R::kCreateBase, E::kAfterSuccess, ev::UpdateBase, {-1}, UpdateBase},
    {"removeBase", R::kDeleteBase, E::kAfterSuccess, ev::RemoveBase, {-1}, RemoveBase},
    {"baseGetTransitValue", R::kNone, E::kNone, kNone, {11000}, BaseGetTransitValue},
    {"baseSetTransitValue", R::kNone, E::kAfterSuccess, ev::SetBaseTransit, {kNoCode},
     BaseSetTransitValue},
    {"baseRemoveTransitValue", R::kNone, E::kAfterSuccess, ev::RemoveBaseTransit, {kNoCode},
     BaseRemoveTransitValue},
    {"getLastValue", R::kNone, E::kNone, kNone, {-1}, GetLastValue},
    {"getValue", R::kNone, E::kNone, kNone, {-1}, GetValue},
    {"getRange", R::kNone, E::kNone, kNone, {-1}, GetRange},
    {"getRangeMulti", R::kNone, E::kNone, kNone, {-1}, GetRange},
    {"getBoundary", R::kNone, E::kNone, kNone, {-1}, GetBoundary},
    {"getFromCP", R::kNone, E::kNone, kNone, {-1}, GetFromCP},
    {"getRangeFromCP", R::kNone, E::kNone, kNone, {-1}, GetRangeFromCP},
    {"getCP", R::kNone, E::kNone, kNone, {-1}, GetCP},
    {"addRow", R::kCreateSeries, E::kNone, kNone, {-1}, AddRow},
    {"deleteRow", R::kDeleteSeries, E::kNone, kNone, {-1}, DeleteRow},
    {"getMath", R::kNone, E::kNone, kNone, {-1}, GetMath},
    {"findItems", R::kNone, E::kNone, kNone, {kNoCode}, FindItems},
    {"getSeries", R::kNone, E::kNone, kNone, {-1}, GetSeries},
    {"getSeriesById", R::kNone, E::kNone, kNone, {-1}, GetSeriesById},
    {"getSeriesList", R::kNone, E::kNone, kNone, {-1}, GetSeriesList},
    {"addSeries", R::kCreateSeries, E::kAfterSuccess, ev::AddSeries, {11000, -1}, AddSeries},
    {"updateSeries", R::kCreateSeries, E::kAfterSuccess, ev::UpdateSeries, {-1}, UpdateSeries},
    {"removeSeries", R::kDeleteSeries, E::kAfterSuccess, ev::RemoveSeries, {-1}, RemoveSeries},
    {"seriesGetTransitValue", R::kNone, E::kNone, kNone, {16000, -1}, SeriesGetTransitValue},
    {"seriesGetTransitValues", R::kNone, E::kNone, kNone, {16000, 11000}, SeriesGetTransitValues},
    {"seriesSetTransitValue", R::kNone, E::kAlways, ev::SetSeriesTransit, {-1},
     SeriesSetTransitValue},
    {"seriesSetTransitValues", R::kNone, E::kAlways, ev::SetSeriesTransit, {-1},
     SeriesSetTransitValues},
    {"seriesRemoveTransitValue", R::kNone, E::kAlways, ev::RemoveSeriesTransit, {-1},
     SeriesRemoveTransitValue},
    {"seriesRemoveTransitValues", R::kNone, E::kAlways, ev::RemoveSeriesTransit, {-1},
     SeriesRemoveTransitValues},
    {"getTagGroups", R::kNone, E::kNone, kNone, {11000}, GetTagGroups},
    {"getGroup", R::kNone, E::kNone, kNone, {kNoCode}, GetGroup},
    {"addTagGroup", R::kNone, E::kInside, ev::AddGroup, {18000}, AddTagGroup},
    {"updateTagGroup", R::kNone, E::kInside, ev::UpdateGroup, {18000}, UpdateTagGroup},
    {"removeTagGroup", R::kNone, E::kInside, ev::RemoveGroup, {18000}, RemoveTagGroup},
    {"removeGroup", R::kNone, E::kInside, ev::RemoveGroup, {18000}, RemoveTagGroup},
    {"getTagRefs", R::kNone, E::kNone, kNone, {18000}, GetTagRefs},
    {"addTagRefs", R::kNone, E::kInside, ev::AddGroupTags, {18000}, AddTagRefs},
    {"removeTagRefs", R::kNone, E::kInside, ev::RemoveGroupTags, {18000}, RemoveTagRefs},
    {"getTaskList", R::kNone, E::kNone, kNone, {kNoCode}, GetTaskList},
    {"getTask", R::kNone, E::kNone, kNone, {kNoCode}, GetTask},
    {"addTask", R::kCreateBackup, E::kAfterSuccess, ev::AddTask, {-1}, AddTask},
    {"updateTask", R::kCreateBackup, E::kAfterSuccess, ev::UpdateTask, {-1}, UpdateTask},
    {"removeTask", R::kDeleteBackup, E::kAfterSuccess, ev::RemoveTask, {-1}, RemoveTask},
    {"stateTask", R::kControlBackup, E::kNone, kNone, {-1}, StateTask},
    {"getScheduleList", R::kNone, E::kNone, kNone, {kNoCode}, GetScheduleList},
    {"getSchedule", R::kNone, E::kNone, kNone, {kNoCode}, GetSchedule},
    {"addSchedule", R::kCreateBackup, E::kAfterSuccess, ev::AddSchedule, {-1}, AddSchedule},
    {"updateSchedule", R::kCreateBackup, E::kAfterSuccess, ev::UpdateSchedule, {-1},
     UpdateSchedule},
    {"removeSchedule", R::kDeleteBackup, E::kAfterSuccess, ev::RemoveSchedule, {-1},
     RemoveSchedule},
    {"stateSchedule", R::kControlBackup, E::kNone, kNone, {-1}, StateSchedule},
    {"getUserList", R::kNone, E::kNone, kNone, {kNoCode}, GetUserList},
    {"getUser", R::kNone, E::kNone, kNone, {11000}, GetUser},
    {"addUser", R::kCreateUser, E::kAfterSuccess, ev::AddUser, {-1, 11000}, AddUser},
    {"updateUser", R::kCreateUser, E::kAfterSuccess, ev::UpdateUser, {13000, 11000, -1},
     UpdateUser},
    {"removeUser", R::kDeleteUser, E::kAfterSuccess, ev::RemoveUser, {kNoCode}, RemoveUser},
});
// clang-format on

constexpr std::array<CommandT, kRows.size()> ToCommands() {
  // CommandT can be value-initialised, unlike RowT, so the array is first made empty and then
  // filled by index. This keeps the table's order and unwraps the handler into a plain pointer,
  // null for "cancel".
  std::array<CommandT, kRows.size()> out{};
  for (size_t i = 0; i < kRows.size(); ++i) {
    const RowT& r = kRows[i];
    out[i] = CommandT{r.name,       r.right, r.rule, r.event_kind,
                      {r.codes[0], r.codes[1], r.codes[2]}, r.handler.fn};
  }
  return out;
}
constexpr auto kCommands = ToCommands();

// A name given twice does not build.
constexpr bool NamesAreUnique() {
  // Compares each pair once, at compile time, so its quadratic cost never reaches the running
  // server. Only names must differ: two commands may share a handler, as "getRange" and
  // "getRangeMulti" do.
  for (size_t i = 0; i < kCommands.size(); ++i) {
    for (size_t j = i + 1; j < kCommands.size(); ++j) {
      if (kCommands[i].name == kCommands[j].name) return false;
    }
  }
  return true;
}
static_assert(NamesAreUnique(), "a web command named twice");
static_assert(NamesAreUnique(), "a web command named twice");

// by_length holds pointers into this object's own rows. A copied or moved table would still point
// into the old one, so the single instance in Table() is handed out by reference.
struct TableT {
  // A copy that tests may plug their own handlers into.
  std::array<CommandT, kCommands.size()> rows = kCommands;
  // By length, then name: the few names of one length are compared in place.
  std::map<size_t, std::vector<const CommandT*>> by_length;

  // The loop variable must be a reference: the address of a by-value copy would dangle after each
  // step. Rows is declared before by_length and is therefore complete when the index is built.
  TableT() {
    for (const CommandT& c : rows) by_length[c.name.size()].push_back(&c);
  }
};

// Built on the first call, which C++ makes safe when several threads arrive together. That covers
// construction only; later writes to the rows take no lock.
TableT& Table() {
  static TableT t;
  return t;
}

}  // namespace

// The span views the static table itself, so it stays valid while the program runs and shows
// handlers plugged in later.
std::span<const CommandT> Commands() { return Table().rows; }

// The length picks a short list, then the names in it are compared exactly. "addRow" has 6
// letters, so it is compared with "cancel" and then matches; a length that no command has ends the
// search at once.
const CommandT* FindCommand(std::string_view name) {
  const TableT& t = Table();
  auto it = t.by_length.find(name.size());
  if (it == t.by_length.end()) return nullptr;
  for (const CommandT* c : it->second) {
    if (c->name == name) return c;
  }
  return nullptr;
}

// Replaces the pointer in place, so the index and rows already returned by FindCommand see the new
// handler. There is no lock, hence the rule that no session may be running. An unknown name
// changes nothing.
void PlugHandlerForTest(std::string_view name, HandlerFn fn) {
  for (CommandT& c : Table().rows) {
    if (c.name == name) c.handler = fn;
  }
}

// Maps each right to one permission flag. The switch has no default case, so compilers that warn
// about unhandled enumerators can point here when a Right is added.
bool HasRight(const PermissionT& p, Right r) {
  switch (r) {
    case Right::kNone:
      return true;
    case Right::kUrlSet:
      return p.UrlSet;
    case Right::kCreateUser:
      return p.CreateUser;
    case Right::kDeleteUser:
      return p.DeleteUser;
    case Right::kCreateSeries:
      return p.CreateSeries;
    case Right::kDeleteSeries:
      return p.DeleteSeries;
    case Right::kCreateBase:
      return p.CreateBase;
    case Right::kDeleteBase:
      return p.DeleteBase;
    case Right::kCreateBackup:
      return p.CreateBackup;
    case Right::kControlBackup:
      return p.ControlBackup;
    case Right::kDeleteBackup:
      return p.DeleteBackup;
  }
  // Reached only by a value outside the enumerators; it is denied.
  return false;
}

void FillError(OutPacketT& out, const cust_error::Error& err, int64_t default_code) {
  if (!err) return;
  const int64_t code = err.Code();
  // Zero from Code() marks an error without a number. With a default of -1, a parse failure is
  // answered with -1, while error 10003 keeps its own number. A default of kNoCode would leave the
  // reply at 0, the code of success, so it fits only commands whose errors are all numbered.
  out.Code = code != 0 ? code : default_code;
  out.Description = err.Text();
}

// Builds a separate document, so the reply is left untouched for sending. The members are inserted
// in the envelope's order, which ordered_json preserves.
event::Payload EnvelopePayload(const OutPacketT& out) {
  auto doc = std::make_shared<nlohmann::ordered_json>(nlohmann::ordered_json::object());
  (*doc)["cmd"] = out.Command;
  (*doc)["id"] = out.Id;
  (*doc)["p"] = out.Param;
  // Text that a handler wrote itself is not in Param, so it is parsed back into a tree here and
  // added as the last member of "p". Indexing a null "p" by key turns it into an object. With
  // exceptions switched off, text that does not parse yields a discarded value and does not throw.
  if (!out.Data().empty()) {
    (*doc)["p"]["Data"] = nlohmann::ordered_json::parse(out.Data(), nullptr, false);
  }
  (*doc)["code"] = out.Code;
  (*doc)["desc"] = out.Description;
  return event::JsonDoc(std::move(doc));
}

}  // namespace server::web
