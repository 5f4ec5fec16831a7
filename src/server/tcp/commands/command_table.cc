/*
 * Holds the fixed list of protocol commands and answers two questions about it: which row belongs
 * to a code, and whether a user's permissions cover the right that row names. A caller looks the
 * code up with FindCommand(), passes the row's right to HasRight() and then calls the row's
 * handler, which may be null. The table is constant and both functions keep no state, so they can
 * be called from several threads at once.
 */
#include "server/tcp/commands/command_table.h"

#include <array>

#include "server/tcp/commands/handlers.h"

namespace server::tcp {

namespace {

using K = PayloadKind;
using R = Right;

// The codes are the numbers clients send, so changing one changes the protocol. They have gaps: 47
// has no row and is unknown, while 50 to 52 have rows with a null handler, so they are recognised
// but not served. Updates ask for the matching create right, and adding rows asks for
// kCreateSeries.
constexpr CommandT kCommands[] = {
    {1, "BaseCreate", K::kYes, R::kCreateBase, &HandleBaseCreate},
    {2, "BaseOpen", K::kYes, R::kNone, &HandleBaseOpen},
    {3, "BaseGetInfo", K::kYes, R::kNone, &HandleBaseGetInfo},
    {4, "BaseGetList", K::kNone, R::kNone, &HandleBaseGetList},
    {5, "BaseRemove", K::kYes, R::kDeleteBase, &HandleBaseRemove},
    {6, "BaseUpdate", K::kYes, R::kCreateBase, &HandleBaseUpdate},
    {7, "BaseClose", K::kYes, R::kNone, &HandleBaseClose},
    {8, "SeriesCreate", K::kYes, R::kCreateSeries, &HandleSeriesCreate},
    {9, "SeriesRemove", K::kYes, R::kDeleteSeries, &HandleSeriesRemove},
    {10, "SeriesUpdate", K::kYes, R::kCreateSeries, &HandleSeriesUpdate},
    {11, "SeriesGetAll", K::kYes, R::kNone, &HandleSeriesGetAll},
    {12, "SeriesGetInfo", K::kYes, R::kNone, &HandleSeriesGetInfo},
    {13, "UserGetList", K::kNone, R::kNone, &HandleUserGetList},
    {14, "UserGetInfo", K::kYes, R::kNone, &HandleUserGetInfo},
    {15, "UserCreate", K::kYes, R::kCreateUser, &HandleUserCreate},
    {16, "UserRemove", K::kYes, R::kDeleteUser, &HandleUserRemove},
    {17, "UserUpdate", K::kYes, R::kCreateUser, &HandleUserUpdate},
    {18, "PropsGetList", K::kNone, R::kNone, &HandlePropsGetList},
    {19, "PropsGetInfo", K::kYes, R::kNone, &HandlePropsGetInfo},
    {20, "PropsSet", K::kYes, R::kUrlSet, &HandlePropsSet},
    {21, "DataGetBoundary", K::kYes, R::kNone, &HandleDataGetBoundary},
    {22, "DataGetCP", K::kYes, R::kNone, &HandleDataGetCP},
    {23, "DataGetFromCP", K::kYes, R::kNone, &HandleDataGetFromCP},
    {24, "DateGetRangeFromCP", K::kYes, R::kNone, &HandleDateGetRangeFromCP},
    {25, "DateGetRangeDirection", K::kYes, R::kNone, &HandleDateGetRangeDirection},
    {26, "DataAddRow", K::kYes, R::kCreateSeries, &HandleDataAddRow},
    {27, "DataDeleteRow", K::kYes, R::kDeleteSeries, &HandleDataDeleteRow},
    {28, "DataDeleteRows", K::kYes, R::kDeleteSeries, &HandleDataDeleteRows},
    {29, "DataAddRowCache", K::kBatch, R::kCreateSeries, &HandleDataAddRowCache},
    {30, "DataGetValueAtTime", K::kYes, R::kNone, &HandleDataGetValueAtTime},
    {31, "DataMathFunc", K::kYes, R::kNone, &HandleDataMathFunc},
    {32, "DataAddRows", K::kBatch, R::kCreateSeries, &HandleDataAddRows},
    {33, "DataGetLastValue", K::kYes, R::kNone, &HandleDataGetLastValue},
    {34, "SeriesGetInfoById", K::kYes, R::kNone, &HandleSeriesGetInfoById},
    {35, "GetAddRowCacheErrors", K::kNone, R::kNone, &HandleGetAddRowCacheErrors},
    {36, "BaseRepair", K::kYes, R::kNone, &HandleBaseRepair},
    {37, "BaseGetTransitValue", K::kYes, R::kNone, &HandleBaseGetTransitValue},
    {38, "BaseSetTransitValue", K::kYes, R::kNone, &HandleBaseSetTransitValue},
    {39, "BaseRemoveTransitValue", K::kYes, R::kNone, &HandleBaseRemoveTransitValue},
    {40, "GroupAdd", K::kYes, R::kNone, &HandleGroupAdd},
    {41, "GroupUpdate", K::kYes, R::kNone, &HandleGroupUpdate},
    {42, "GroupDelete", K::kYes, R::kNone, &HandleGroupDelete},
    {43, "GroupGetAll", K::kYes, R::kNone, &HandleGroupGetAll},
    {44, "GroupGetRefs", K::kYes, R::kNone, &HandleGroupGetRefs},
    {45, "GroupAddRefs", K::kYes, R::kNone, &HandleGroupAddRefs},
    {46, "GroupRemoveRefs", K::kYes, R::kNone, &HandleGroupRemoveRefs},
    {50, "SeriesGetTransitValue", K::kNone, R::kNone, nullptr},
    {51, "SeriesSetTransitValue", K::kNone, R::kNone, nullptr},
    {52, "SeriesRemoveTransitValue", K::kNone, R::kNone, nullptr},
    {60, "BaseGetStat", K::kYes, R::kNone, &HandleBaseGetStat},
};

}  // namespace

// Scans from the top and returns a copy of the first match, so a second row with the same code
// would never be reached. The copied name stays valid because it points to a string literal.
// Finding a row does not mean it can be run: code 50 returns one whose handler is null.
std::optional<CommandT> FindCommand(uint8_t code) {
  for (const CommandT& cmd : kCommands) {
    if (cmd.code == code) return cmd;
  }
  return std::nullopt;
}

// Each right reads one flag of the user's permissions, and kNone passes whatever the flags are.
// The switch has no default, so compilers that warn about unhandled enumerators point here when a
// right is added.
bool HasRight(const PermissionT& p, Right r) {
  switch (r) {
    case Right::kNone:
      return true;
    case Right::kCreateBase:
      return p.CreateBase;
    case Right::kDeleteBase:
      return p.DeleteBase;
    case Right::kCreateSeries:
      return p.CreateSeries;
    case Right::kDeleteSeries:
      return p.DeleteSeries;
    case Right::kCreateUser:
      return p.CreateUser;
    case Right::kDeleteUser:
      return p.DeleteUser;
    case Right::kUrlSet:
      return p.UrlSet;
  }
  // Reached only by a value that matches no case; it is refused, so a right without a case here
  // denies its command to everyone.
  return false;
}

}  // namespace server::tcp
