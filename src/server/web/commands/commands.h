// The handlers of the web commands, named by their rows of the command
// table (command.cc). Each takes the request, fills the reply envelope and returns
// its failure (see HandlerFn).
#pragma once

#include "foundation/cust_error/error.h"
#include "server/web/commands/command.h"

namespace server::web {

#define QUILLON_WEB_HANDLER(name) \
  cust_error::Error name(const InPacketT& in, OutPacketT& out, SessionI& session)

// Properties and server information.
QUILLON_WEB_HANDLER(Ping);
QUILLON_WEB_HANDLER(SendEvent);
QUILLON_WEB_HANDLER(GetPropsList);
QUILLON_WEB_HANDLER(UpdateProps);
QUILLON_WEB_HANDLER(GetServerInfo);

// Bases.
QUILLON_WEB_HANDLER(ConnectBase);
QUILLON_WEB_HANDLER(DisconnectBase);
QUILLON_WEB_HANDLER(GetBaseList);
QUILLON_WEB_HANDLER(GetBase);
QUILLON_WEB_HANDLER(GetBaseStat);
QUILLON_WEB_HANDLER(RepairBase);
QUILLON_WEB_HANDLER(AddBase);
QUILLON_WEB_HANDLER(UpdateBase);
QUILLON_WEB_HANDLER(RemoveBase);
QUILLON_WEB_HANDLER(BaseGetTransitValue);
QUILLON_WEB_HANDLER(BaseSetTransitValue);
QUILLON_WEB_HANDLER(BaseRemoveTransitValue);

// Data.
QUILLON_WEB_HANDLER(GetLastValue);
QUILLON_WEB_HANDLER(GetValue);
QUILLON_WEB_HANDLER(GetRange);
QUILLON_WEB_HANDLER(GetBoundary);
QUILLON_WEB_HANDLER(GetFromCP);
QUILLON_WEB_HANDLER(GetRangeFromCP);
QUILLON_WEB_HANDLER(GetCP);
QUILLON_WEB_HANDLER(AddRow);
QUILLON_WEB_HANDLER(DeleteRow);
QUILLON_WEB_HANDLER(GetMath);

// Series and their transit values.
QUILLON_WEB_HANDLER(FindItems);
QUILLON_WEB_HANDLER(GetSeries);
QUILLON_WEB_HANDLER(GetSeriesById);
QUILLON_WEB_HANDLER(GetSeriesList);
QUILLON_WEB_HANDLER(AddSeries);
QUILLON_WEB_HANDLER(UpdateSeries);
QUILLON_WEB_HANDLER(RemoveSeries);
QUILLON_WEB_HANDLER(SeriesGetTransitValue);
QUILLON_WEB_HANDLER(SeriesGetTransitValues);
QUILLON_WEB_HANDLER(SeriesSetTransitValue);
QUILLON_WEB_HANDLER(SeriesSetTransitValues);
QUILLON_WEB_HANDLER(SeriesRemoveTransitValue);
QUILLON_WEB_HANDLER(SeriesRemoveTransitValues);

// Tasks and schedules.
QUILLON_WEB_HANDLER(GetTaskList);
QUILLON_WEB_HANDLER(GetTask);
QUILLON_WEB_HANDLER(AddTask);
QUILLON_WEB_HANDLER(UpdateTask);
QUILLON_WEB_HANDLER(RemoveTask);
QUILLON_WEB_HANDLER(StateTask);
QUILLON_WEB_HANDLER(GetScheduleList);
QUILLON_WEB_HANDLER(GetSchedule);
QUILLON_WEB_HANDLER(AddSchedule);
QUILLON_WEB_HANDLER(UpdateSchedule);
QUILLON_WEB_HANDLER(RemoveSchedule);
QUILLON_WEB_HANDLER(StateSchedule);

// Tag groups and their references.
QUILLON_WEB_HANDLER(GetGroup);
QUILLON_WEB_HANDLER(GetTagGroups);
QUILLON_WEB_HANDLER(AddTagGroup);
QUILLON_WEB_HANDLER(UpdateTagGroup);
QUILLON_WEB_HANDLER(RemoveTagGroup);
QUILLON_WEB_HANDLER(GetTagRefs);
QUILLON_WEB_HANDLER(AddTagRefs);
QUILLON_WEB_HANDLER(RemoveTagRefs);

// Users.
QUILLON_WEB_HANDLER(GetUserList);
QUILLON_WEB_HANDLER(GetUser);
QUILLON_WEB_HANDLER(AddUser);
QUILLON_WEB_HANDLER(UpdateUser);
QUILLON_WEB_HANDLER(RemoveUser);

#undef QUILLON_WEB_HANDLER

// The users registry of the user commands; null puts Users() back (tests).
void SetUsersForTest(LoginsT* users);

}  // namespace server::web
