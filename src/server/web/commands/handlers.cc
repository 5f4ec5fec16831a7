// The handlers of the web commands plugged into the command table
// (command.h): one {"name", Function} line per command.
#include <vector>

#include "server/web/commands/command.h"
#include "server/web/commands/commands.h"

namespace server::web {

namespace {

// Pairs command names with the functions that carry them out, and hands the whole table out as a
// read-only span through PluggedHandlers. A name may share its function with another: getRange and
// getRangeMulti both run GetRange, and removeTagGroup and removeGroup both run RemoveTagGroup, so
// a change to either function affects both names. The vector is filled during static
// initialization, so PluggedHandlers must not be called from the initializer of a global in
// another source file, which could run before the table exists.
const std::vector<HandlerEntry> kHandlers = {
    {"ping", Ping},
    {"sendEvent", SendEvent},
    {"getPropsList", GetPropsList},
    {"updateProps", UpdateProps},
    {"getServerInfo", GetServerInfo},
    {"getBaseList", GetBaseList},
    {"getBase", GetBase},
    {"getBaseStat", GetBaseStat},
    {"connectBase", ConnectBase},
    {"disconnectBase", DisconnectBase},
    {"repairBase", RepairBase},
    {"addBase", AddBase},
    {"updateBase", UpdateBase},
    {"removeBase", RemoveBase},
    {"baseGetTransitValue", BaseGetTransitValue},
    {"baseSetTransitValue", BaseSetTransitValue},
    {"baseRemoveTransitValue", BaseRemoveTransitValue},
    {"getLastValue", GetLastValue},
    {"getValue", GetValue},
    {"getRange", GetRange},
    {"getRangeMulti", GetRange},
    {"getBoundary", GetBoundary},
    {"getFromCP", GetFromCP},
    {"getRangeFromCP", GetRangeFromCP},
    {"getCP", GetCP},
    {"addRow", AddRow},
    {"deleteRow", DeleteRow},
    {"getMath", GetMath},
    {"findItems", FindItems},
    {"getSeries", GetSeries},
    {"getSeriesById", GetSeriesById},
    {"getSeriesList", GetSeriesList},
    {"addSeries", AddSeries},
    {"updateSeries", UpdateSeries},
    {"removeSeries", RemoveSeries},
    {"seriesGetTransitValue", SeriesGetTransitValue},
    {"seriesGetTransitValues", SeriesGetTransitValues},
    {"seriesSetTransitValue", SeriesSetTransitValue},
    {"seriesSetTransitValues", SeriesSetTransitValues},
    {"seriesRemoveTransitValue", SeriesRemoveTransitValue},
    {"seriesRemoveTransitValues", SeriesRemoveTransitValues},
    {"getTagGroups", GetTagGroups},
    {"getGroup", GetGroup},
    {"addTagGroup", AddTagGroup},
    {"updateTagGroup", UpdateTagGroup},
    {"removeTagGroup", RemoveTagGroup},
    {"removeGroup", RemoveTagGroup},
    {"getTagRefs", GetTagRefs},
    {"addTagRefs", AddTagRefs},
    {"removeTagRefs", RemoveTagRefs},
    {"getTaskList", GetTaskList},
    {"getTask", GetTask},
    {"addTask", AddTask},
    {"updateTask", UpdateTask},
    {"removeTask", RemoveTask},
    {"stateTask", StateTask},
    {"getScheduleList", GetScheduleList},
    {"getSchedule", GetSchedule},
    {"addSchedule", AddSchedule},
    {"updateSchedule", UpdateSchedule},
    {"removeSchedule", RemoveSchedule},
    {"stateSchedule", StateSchedule},
    {"getUserList", GetUserList},
    {"getUser", GetUser},
    {"addUser", AddUser},
    {"updateUser", UpdateUser},
    {"removeUser", RemoveUser},
};

}  // namespace

// Returns a view into kHandlers, not a copy. The vector is const and has static storage, so its
// elements don't move and the span stays valid until the program's static objects are destroyed.
std::span<const HandlerEntry> PluggedHandlers() { return kHandlers; }

}  // namespace server::web
