/*
 * Checks the command table row by row, and then the error filling of replies, with no session or
 * base behind them. The table tests walk Commands() and compare what FindCommand and HasRight give
 * for its rows, so a new row is covered by them as soon as it is added. The last test hands errors
 * to FillError and reads the code and text back from the reply.
 */
#include "server/web/commands/command.h"

#include <gtest/gtest.h>

#include <set>

#include "foundation/cust_error/errors.h"

namespace server::web {
namespace {

TEST(CommandTable, HoldsEveryCommandOnceAndFindsThemByExactName) {
  std::set<std::string_view> names;
  for (const CommandT& c : Commands()) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    // Addresses are compared, not contents: the lookup must give the table's own row.
    ASSERT_EQ(FindCommand(c.name), &c) << c.name;
  }
  // The count is pinned, so adding or removing a command means changing this number too.
  EXPECT_EQ(names.size(), 68u);
  for (std::string_view bad : {"Ping", "PING", "", "pingx", "ping ", "getRangeX", "removegroup"}) {
    EXPECT_EQ(FindCommand(bad), nullptr) << bad;
  }
}

TEST(CommandTable, RowsCarryTheirRightEventAndCode) {
  struct Case {
    std::string_view name;
    Right right;
    EventRule rule;
    int64_t kind;
    int64_t code;
  };
  const Case cases[] = {
      {"ping", Right::kNone, EventRule::kNone, 0, kNoCode},
      {"updateProps", Right::kUrlSet, EventRule::kAfterSuccess, event::UpdateProps, -1},
      {"addBase", Right::kCreateBase, EventRule::kAfterSuccess, event::AddBase, -1},
      {"removeBase", Right::kDeleteBase, EventRule::kAfterSuccess, event::RemoveBase, -1},
      {"seriesSetTransitValue", Right::kNone, EventRule::kAlways, event::SetSeriesTransit, -1},
      {"removeGroup", Right::kNone, EventRule::kInside, event::RemoveGroup, 18000},
      {"stateTask", Right::kControlBackup, EventRule::kNone, 0, -1},
      {"updateUser", Right::kCreateUser, EventRule::kAfterSuccess, event::UpdateUser, 13000},
      {"removeUser", Right::kDeleteUser, EventRule::kAfterSuccess, event::RemoveUser, kNoCode},
      {"deleteRow", Right::kDeleteSeries, EventRule::kNone, 0, -1},
  };
  for (const Case& c : cases) {
    const CommandT* row = FindCommand(c.name);
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_EQ(row->right, c.right) << c.name;
    EXPECT_EQ(row->rule, c.rule) << c.name;
    // For kNone and kInside the kind written in the case is not compared.
    if (c.rule == EventRule::kAfterSuccess || c.rule == EventRule::kAlways) {
      EXPECT_EQ(row->event_kind, c.kind) << c.name;
    }
    EXPECT_EQ(row->codes[0], c.code) << c.name;
  }
}

TEST(CommandTable, RightsAreTheUsersFlags) {
  PermissionT none;
  PermissionT all = AllRights();
  for (const CommandT& c : Commands()) {
    EXPECT_TRUE(HasRight(all, c.right)) << c.name;
    // One comparison covers both directions: without flags a kNone row must pass and a row with
    // any other right must be refused.
    EXPECT_EQ(HasRight(none, c.right), c.right == Right::kNone) << c.name;
  }
  PermissionT only_base;
  only_base.CreateBase = true;
  EXPECT_TRUE(HasRight(only_base, Right::kCreateBase));
  EXPECT_FALSE(HasRight(only_base, Right::kDeleteBase));
}

TEST(FillError, NumberedErrorsKeepTheirCodeOthersTakeTheDefault) {
  OutPacketT out;
  // An empty error gives code 0, not the default -1.
  FillError(out, {}, -1);
  EXPECT_EQ(out.Code, 0);
  EXPECT_EQ(out.Description, "");
  FillError(out, cust_error::IncorrectAccesDenied, -1);
  EXPECT_EQ(out.Code, 13006);
  EXPECT_EQ(out.Description, "#13006 permission denied");
  // The same reply is filled again, so the 13006 of the call before must give way to 18000.
  FillError(out, cust_error::Error::Plain("invalid type"), 18000);
  EXPECT_EQ(out.Code, 18000);
  EXPECT_EQ(out.Description, "invalid type");
}

}  // namespace
}  // namespace server::web
