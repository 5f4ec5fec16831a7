// The command handlers of the binary protocol, by command code. Each reads its
// own payload from the connection and writes its one reply (conn.h).
#pragma once

#include "server/tcp/commands/conn.h"

namespace server::tcp {

// Bases (base_commands.cc).
cust_error::Error HandleBaseCreate(ConnT& c);             // 1
cust_error::Error HandleBaseOpen(ConnT& c);               // 2
cust_error::Error HandleBaseGetInfo(ConnT& c);            // 3
cust_error::Error HandleBaseGetList(ConnT& c);            // 4
cust_error::Error HandleBaseRemove(ConnT& c);             // 5
cust_error::Error HandleBaseUpdate(ConnT& c);             // 6
cust_error::Error HandleBaseClose(ConnT& c);              // 7
cust_error::Error HandleBaseRepair(ConnT& c);             // 36
cust_error::Error HandleBaseGetTransitValue(ConnT& c);    // 37
cust_error::Error HandleBaseSetTransitValue(ConnT& c);    // 38
cust_error::Error HandleBaseRemoveTransitValue(ConnT& c); // 39
cust_error::Error HandleBaseGetStat(ConnT& c);            // 60

// Series (series_commands.cc).
cust_error::Error HandleSeriesCreate(ConnT& c);       // 8
cust_error::Error HandleSeriesRemove(ConnT& c);       // 9
cust_error::Error HandleSeriesUpdate(ConnT& c);       // 10
cust_error::Error HandleSeriesGetAll(ConnT& c);       // 11
cust_error::Error HandleSeriesGetInfo(ConnT& c);      // 12
cust_error::Error HandleSeriesGetInfoById(ConnT& c);  // 34

// Data reads (data_read.cc).
cust_error::Error HandleDataGetBoundary(ConnT& c);         // 21
cust_error::Error HandleDataGetCP(ConnT& c);               // 22
cust_error::Error HandleDataGetFromCP(ConnT& c);           // 23
cust_error::Error HandleDateGetRangeFromCP(ConnT& c);      // 24
cust_error::Error HandleDateGetRangeDirection(ConnT& c);   // 25
cust_error::Error HandleDataGetValueAtTime(ConnT& c);      // 30
cust_error::Error HandleDataMathFunc(ConnT& c);            // 31
cust_error::Error HandleDataGetLastValue(ConnT& c);        // 33

// Data writes (data_write.cc) and cached writes (cached_writes.cc).
cust_error::Error HandleDataAddRow(ConnT& c);              // 26
cust_error::Error HandleDataDeleteRow(ConnT& c);           // 27
cust_error::Error HandleDataDeleteRows(ConnT& c);          // 28
cust_error::Error HandleDataAddRowCache(ConnT& c);         // 29
cust_error::Error HandleDataAddRows(ConnT& c);             // 32
cust_error::Error HandleGetAddRowCacheErrors(ConnT& c);    // 35

// Users (user_commands.cc); a test may set the registry they work on (null:
// Users()).
cust_error::Error HandleUserGetList(ConnT& c);  // 13
cust_error::Error HandleUserGetInfo(ConnT& c);  // 14
cust_error::Error HandleUserCreate(ConnT& c);   // 15
cust_error::Error HandleUserRemove(ConnT& c);   // 16
cust_error::Error HandleUserUpdate(ConnT& c);   // 17
void SetUsersForTest(LoginsT* users);

// Properties (property_commands.cc).
cust_error::Error HandlePropsGetList(ConnT& c);  // 18
// Payload: the property name. The reply holds bare values without names or tags, so the caller
// must know the form of the property it asked for. A name that matches no property here gets a
// data reply with nothing in it.
cust_error::Error HandlePropsGetInfo(ConnT& c);  // 19
// Payload: the property name, then value fields whose number and types depend on that name.
cust_error::Error HandlePropsSet(ConnT& c);      // 20

// Tag groups (group_commands.cc).
cust_error::Error HandleGroupAdd(ConnT& c);         // 40
// Payload: base name, group id, name, comment. Both texts must be present, even when only one of
// them changes.
cust_error::Error HandleGroupUpdate(ConnT& c);      // 41
// The event carries the record as the store returned it on removal, since the request holds only
// the base name and the id.
cust_error::Error HandleGroupDelete(ConnT& c);      // 42
cust_error::Error HandleGroupGetAll(ConnT& c);      // 43
// Series ids are stored as text and sent as int64; one that does not parse turns the whole reply
// into an error.
cust_error::Error HandleGroupGetRefs(ConnT& c);     // 44
// Payload: base name, group id, an int64 count, then that many int64 series ids. The event lists
// only the references that the store reports as added.
cust_error::Error HandleGroupAddRefs(ConnT& c);     // 45
// Takes reference ids, the strings that 44 returns, and not series ids.
cust_error::Error HandleGroupRemoveRefs(ConnT& c);  // 46

}  // namespace server::tcp
