// Tag group commands: group and reference records on the wire, the request
// refusals, the counts bounded by the payload, and the events after replies.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/engine/sorvik.h"
#include "foundation/cust_error/errors.h"
#include "server/group/group.h"
#include "server/tcp/commands/commands_fixture_for_test.h"

namespace server::tcp::testing {
namespace {

// Each test runs the real handlers against its own group store, built over the fixture's document
// store and bases. Events() hands over what was published since its last call, so a test drains it
// before the part it wants to count.
class GroupCommands : public CommandsFixture {
 protected:
  // The handlers reach the groups through group::Groups(), so the test's instance must be
  // installed before the first Run.
  void SetUp() override {
    MakeBase("b");
    groups_ = std::make_unique<group::GroupsT>(store_.get(), bases_.get());
    group::SetGroupsForTest(groups_.get());
    AddSeriesTo("b", {1001, 1002, 1003});
  }
  // The fixture object, and groups_ with it, is destroyed after TearDown, so the global pointer is
  // cleared while its target still lives.
  void TearDown() override { group::SetGroupsForTest(nullptr); }

  // Creates a group through command 40 and returns the id from the reply; an unreadable reply
  // gives an empty id.
  std::string Add(const std::string& name = "n", const std::string& comment = "c") {
    Reply r = Run(HandleGroupAdd, Req().S("b").S(name).S(comment));
    EXPECT_EQ(r.Kind(), "data");
    brisklet::BriskletT rd = brisklet::NewReader(r.payload);
    return rd.GetString().value_or("");
  }
  // The references of the group as 44 sends them: (id, series id).
  std::vector<std::pair<std::string, int64_t>> Refs(const std::string& gid) {
    Reply r = Run(HandleGroupGetRefs, Req().S("b").S(gid));
    EXPECT_EQ(r.Kind(), "data");
    brisklet::BriskletT rd = brisklet::NewReader(r.payload);
    std::vector<std::pair<std::string, int64_t>> out;
    // A missing count becomes -1, so the loop does not run and the list comes back empty.
    const int64_t n = rd.GetInt64().value_or(-1);
    for (int64_t i = 0; i < n; ++i) {
      auto id = rd.GetString();
      auto s = rd.GetInt64();
      if (!id || !s) break;
      out.emplace_back(*id, *s);
    }
    // Bytes left over would mean that the count and the entries disagree.
    EXPECT_EQ(rd.Remaining(), 0u);
    return out;
  }

  // A member of the derived class, so it is destroyed before the inherited store_ and bases_ whose
  // raw pointers it was given.
  std::unique_ptr<group::GroupsT> groups_;
};

TEST_F(GroupCommands, GroupsOnTheWire) {
  // A base without groups is no error: the reply is a count of 0 and nothing more.
  EXPECT_EQ(Run(HandleGroupGetAll, Req().S("b")).payload, Req().I(0).bytes);
  const std::string gid = Add("north", "plant");
  // Indexing an empty std::string at 0 reads '\0', so a failed Add stops the test here.
  ASSERT_EQ(gid[0], 'g');
  EXPECT_EQ(Run(HandleGroupGetAll, Req().S("b")).payload,
            Req().I(1).S(gid).S("north").S("plant").bytes);
  EXPECT_EQ(Run(HandleGroupGetAll, Req().S("gone")).Kind(), "error: #10001 base not found");

  EXPECT_EQ(Run(HandleGroupUpdate, Req().S("b").S(gid).S("south").S("x")).Kind(), "done");
  EXPECT_EQ(Run(HandleGroupUpdate, Req().S("b").S("g0").S("a").S("b")).Kind(),
            "error: #18005 group not found");
  EXPECT_EQ(Run(HandleGroupDelete, Req().S("b").S(gid)).Kind(), "done");
  EXPECT_EQ(Run(HandleGroupDelete, Req().S("b").S(gid)).Kind(), "error: #18005 group not found");

  // Five changes were tried and three succeeded; the update of g0 and the second delete were
  // refused before their events. The reads publish nothing.
  std::vector<Published> ev = Events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].kind, event::AddGroup);
  EXPECT_EQ(ev[0].packet.Command, "addTagGroup");
  EXPECT_EQ(TextOf(MapOf(ev[0].packet.Param, "GroupInst"), "id"), gid);
  EXPECT_EQ(ev[1].kind, event::UpdateGroup);
  EXPECT_EQ(TextOf(MapOf(ev[1].packet.Param, "GroupInst"), "name"), "south");
  EXPECT_EQ(ev[2].kind, event::RemoveGroup);
  EXPECT_EQ(TextOf(MapOf(ev[2].packet.Param, "GroupInst"), "comment"), "x") << "as stored";
}

TEST_F(GroupCommands, ReferencesOnTheWire) {
  const std::string gid = Add();
  (void)Events();
  // A count of 0 passes the bound (0 is not above 0 / 8) and still publishes an event, with an
  // empty list.
  EXPECT_EQ(Run(HandleGroupAddRefs, Req().S("b").S(gid).I(0)).Kind(), "done");
  EXPECT_EQ(Run(HandleGroupAddRefs, Req().S("b").S(gid).I(1).I(1001)).Kind(), "done");
  // 1001 is referenced already: left out of the store and of the event.
  EXPECT_EQ(Run(HandleGroupAddRefs, Req().S("b").S(gid).I(2).I(1001).I(1002)).Kind(), "done");
  auto refs = Refs(gid);
  ASSERT_EQ(refs.size(), 2u);
  std::vector<Published> ev = Events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].kind, event::AddGroupTags);
  EXPECT_EQ(ev[0].packet.Param.at("TagsInst").AsList()->size(), 0u);
  // A reference into ev, so it must be used before ev is assigned again below.
  const cross_def::List& added = *ev[2].packet.Param.at("TagsInst").AsList();
  ASSERT_EQ(added.size(), 1u);
  // The series id travels as an int64 and is kept as text: 1002 becomes "1002".
  EXPECT_EQ(TextOf(*added[0].AsMap(), "seriesId"), "1002");
  EXPECT_EQ(TextOf(*added[0].AsMap(), "baseName"), "b");

  const std::string first = refs[0].first;
  // The store's error text, not a numbered one.
  const std::string unknown =
      Run(HandleGroupRemoveRefs, Req().S("b").S(gid).I(2).S(first).S("l0")).Kind();
  EXPECT_TRUE(unknown.starts_with("error: ") && unknown.find('#') == std::string::npos &&
              unknown.find("l0") != std::string::npos)
      << unknown;
  EXPECT_EQ(Refs(gid).size(), 2u) << "every id is checked before any is removed";
  EXPECT_EQ(Run(HandleGroupRemoveRefs, Req().S("b").S(gid).I(1).S(first)).Kind(), "done");
  EXPECT_EQ(Refs(gid).size(), 1u);
  ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, event::RemoveGroupTags);
  const cross_def::List& named = *ev[0].packet.Param.at("TagsInst").AsList();
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(TextOf(*named[0].AsMap(), "id"), first);
  // A removal names reference ids only, so the handler has no series id to announce.
  EXPECT_EQ(TextOf(*named[0].AsMap(), "seriesId"), "");
}

TEST_F(GroupCommands, Refusals) {
  const std::string gid = Add();
  (void)Events();
  // Each case sends one field more than the last, which pins the order in which the fields are
  // read and refused.
  const ReplyCase cases[] = {
      {"40 no base", Req(), "error: #10010"},
      {"40 no name", Req().S("b"), "error: #18002"},
      {"40 no comment", Req().S("b").S("n"), "error: #18003"},
  };
  ExpectReplies(HandleGroupAdd, cases);
  const ReplyCase upd[] = {{"41 no id", Req().S("b"), "error: #18001"},
                           {"41 no name", Req().S("b").S(gid), "error: #18002"}};
  ExpectReplies(HandleGroupUpdate, upd);
  // The bound is the bytes left divided by 8 for each id: three announced with two sent is 3 > 16
  // / 8, refused before the list is reserved. With 1001 and 999 the count fits, and the store
  // refuses the unknown series.
  const ReplyCase add[] = {
      {"no count", Req().S("b").S(gid), "error: #11001"},
      {"negative count", Req().S("b").S(gid).I(-1), "error: #11001"},
      {"count above the payload", Req().S("b").S(gid).I(int64_t{1} << 60), "error: #18007"},
      {"three announced, two sent", Req().S("b").S(gid).I(3).I(1001).I(1002), "error: #18007"},
      {"unknown series", Req().S("b").S(gid).I(2).I(1001).I(999), "error: #16001"},
      {"unknown base", Req().S("gone").S(gid).I(1).I(1001), "error:"},
  };
  ExpectReplies(HandleGroupAddRefs, add, "b");
  const ReplyCase rem[] = {
      {"no count", Req().S("b").S(gid), "error: #11001"},
      {"count above the payload", Req().S("b").S(gid).I(3).S(""), "error: #18007"},
  };
  ExpectReplies(HandleGroupRemoveRefs, rem);
  // The refused request with 1001 and 999 named one valid series; the empty list shows that it was
  // not added on its own.
  EXPECT_TRUE(Refs(gid).empty());
  EXPECT_TRUE(Events().empty());
  // Group commands work by base name, and none of them opened the base.
  EXPECT_FALSE(IsOpen("b"));
}

}  // namespace
}  // namespace server::tcp::testing
