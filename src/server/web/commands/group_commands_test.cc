// The tag group commands over the groups of a real base: the parameter
// refusals and their codes, reference lists read whole before use, a removal
// of references that checks every id first, and the events each change
// publishes itself (none for a failure).
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/sorvik.h"
#include "foundation/cust_error/errors.h"
#include "foundation/event/event.h"
#include "foundation/event/event_system.h"
#include "server/group/group.h"
#include "server/web/commands/commands.h"
#include "server/web/commands/commands_fixture_for_test.h"

namespace server::web::testing {
namespace {

// Runs the tag group handlers through the fixture against a base "b" with series 1001 and 1002,
// and checks reply codes, reply contents and published events together. SetUp installs a GroupsT
// as the one in use and attaches a listener that collects the kinds of group events. One test
// walks a table of bad requests over a single group; another takes a group through its whole life,
// where later steps use ids returned by earlier ones. Both end by comparing Kinds() with the exact
// expected sequence, so an extra or missing event fails them. The last test looks only at the
// command table.
int64_t CodeOf(const cust_error::ErrorEntry& e) { return e.code; }

class GroupCommands : public CommandsFixture {
 protected:
  // GroupsT gets raw pointers to the fixture's store and bases, so these must outlive it; groups_
  // belongs to the derived class and is destroyed before the members of CommandsFixture.
  void SetUp() override {
    MakeBase("b");
    groups_ = std::make_unique<group::GroupsT>(store_.get(), bases_.get());
    group::SetGroupsForTest(groups_.get());
    AddSeriesTo("b", {1001, 1002});
    // The callback captures this and appends to kinds_ under mu_, the same lock Kinds() takes for
    // its copy. The key is kept because TearDown needs it to detach.
    key_ = event::Event().Attach([this](const std::vector<event::EventT>& batch, bool) {
      std::lock_guard lock(mu_);
      for (const event::EventT& e : batch) {
        // The range test relies on the group kinds having consecutive numbers from AddGroup to
        // RemoveGroupTags. A group kind numbered outside that range would be dropped here and
        // never appear in Kinds().
        if (e.Type >= event::AddGroup && e.Type <= event::RemoveGroupTags) kinds_.push_back(e.Type);
      }
    });
  }
  // Detaching comes first because the callback points into this object. The test pointer is then
  // cleared while groups_ still exists, so it doesn't outlast the object it names.
  void TearDown() override {
    event::Event().Detach(key_);
    group::SetGroupsForTest(nullptr);
  }

  // The group events published so far.
  std::vector<int64_t> Kinds() {
    // Waiting for the event system to go idle lets events of commands that already returned reach
    // the callback before the copy. The wait must stay outside the lock: the callback needs mu_ to
    // finish.
    event::Event().WaitIdleForTest();
    std::lock_guard lock(mu_);
    return kinds_;
  }
  // Adds a group named "g" and returns the id from the reply, which the tests can't know
  // beforehand. It uses EXPECT_EQ because the ASSERT macros of GoogleTest only work in functions
  // that return void. The call publishes one AddGroup, which the expected lists must count.
  std::string NewGroup() {
    OutPacketT r = Run(AddTagGroup, {{"baseName", "b"}, {"GroupInst", {{"name", "g"}}}});
    EXPECT_EQ(r.Code, 0) << r.Description;
    return r.Param["GroupInst"]["id"].get<std::string>();
  }
  // Adding and removing references take parameters of the same shape, so both are built here. The
  // list is plain Json, which lets a case pass elements that are no objects.
  Json Refs(const std::string& gid, Json list) {
    return {{"baseName", "b"}, {"groupId", gid}, {"refInst", std::move(list)}};
  }
  // The series is Json rather than a string so that a case can send 1001 as a number as well as
  // "1001" as text. Adding fills in the series, while removing fills in the id and leaves the
  // series empty.
  static Json Ref(Json series, Json id = "") {
    return {{"id", std::move(id)}, {"baseName", "b"}, {"seriesId", std::move(series)}};
  }

  std::unique_ptr<group::GroupsT> groups_;
  int64_t key_ = -1;
  std::mutex mu_;
  std::vector<int64_t> kinds_;
};

TEST_F(GroupCommands, ParameterRefusals) {
  const std::string gid = NewGroup();
  struct Case {
    const char* what;
    HandlerFn h;
    Json p;
    int64_t code;
  };
  // Series 1001 exists, so it is the number type that gets refused here; the same id as text is
  // accepted in GroupsAndReferences.
  const Json bad_ref = Refs(gid, {Ref(1001)});
  // Some cases pin down which check answers. An update of the unknown group "g0" without GroupInst
  // reports the id, so the id is checked before the instance. The same unknown group gives
  // GroupInvalidId for an update but GroupTagsNotFound for a removal or a reference list.
  const Case cases[] = {
      {"p no object", GetTagGroups, Json::array(), CodeOf(cust_error::BadPacket)},
      {"list without base", GetTagGroups, Json::object(), CodeOf(cust_error::IncorrectBaseName)},
      {"list of no base", GetTagGroups, {{"baseName", "nope"}}, CodeOf(cust_error::BaseNotFound)},
      {"show without base", GetGroup, {{"baseName", 1}}, CodeOf(cust_error::IncorrectBaseName)},
      {"add without base", AddTagGroup, {{"GroupInst", {{"name", "n"}}}},
       CodeOf(cust_error::IncorrectBaseName)},
      {"add without inst", AddTagGroup, {{"baseName", "b"}},
       CodeOf(cust_error::GroupInvalidGroupInstData)},
      {"add with a number for name", AddTagGroup, {{"baseName", "b"}, {"GroupInst", {{"name", 1}}}},
       CodeOf(cust_error::GroupInvalidName)},
      {"add to no base", AddTagGroup, {{"baseName", "nope"}, {"GroupInst", {{"name", "n"}}}},
       CodeOf(cust_error::BaseNotFound)},
      {"update without base", UpdateTagGroup, {{"groupId", gid}},
       CodeOf(cust_error::GroupInvalidId)},
      {"update of no group, no inst", UpdateTagGroup, {{"baseName", "b"}, {"groupId", "g0"}},
       CodeOf(cust_error::GroupInvalidId)},
      {"update without inst", UpdateTagGroup, {{"baseName", "b"}, {"groupId", gid}},
       CodeOf(cust_error::GroupInvalidGroupInstData)},
      {"remove without id", RemoveTagGroup, {{"baseName", "b"}}, CodeOf(cust_error::GroupInvalidId)},
      {"remove of no group", RemoveTagGroup, {{"baseName", "b"}, {"groupId", "g0"}},
       CodeOf(cust_error::GroupTagsNotFound)},
      {"refs of no group", GetTagRefs, {{"baseName", "b"}, {"groupId", "g0"}},
       CodeOf(cust_error::GroupTagsNotFound)},
      {"add refs without list", AddTagRefs, {{"baseName", "b"}, {"groupId", gid}},
       CodeOf(cust_error::GroupTagsRefIsEmpty)},
      {"add refs, series id a number", AddTagRefs, bad_ref, 18000},
      {"add refs, element no object", AddTagRefs, Refs(gid, {"1001"}), 18000},
      {"add refs, unknown series", AddTagRefs, Refs(gid, {Ref("999")}),
       CodeOf(cust_error::SeriesIdNotFound)},
      {"add refs, series id no number", AddTagRefs, Refs(gid, {Ref("x")}), 18000},
      {"remove refs without list", RemoveTagRefs, {{"baseName", "b"}, {"groupId", gid}},
       CodeOf(cust_error::GroupTagsRefIsEmpty)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Code(c.h, c.p), c.code);
  }
  // The cases share one group, so a single look after the loop covers all the refused additions.
  OutPacketT refs = Run(GetTagRefs, {{"baseName", "b"}, {"groupId", gid}});
  EXPECT_EQ(refs.Param["TagsInst"], OJson::array()) << "no refused reference was added";
  EXPECT_EQ(Kinds(), std::vector<int64_t>{event::AddGroup}) << "a refusal publishes nothing";
}

TEST_F(GroupCommands, GroupsAndReferences) {
  EXPECT_EQ(Run(GetTagGroups, {{"baseName", "b"}}).Param["GroupInst"], OJson::array());
  // Unlike GetTagGroups, which answers BaseNotFound for "nope", GetGroup reports no error for it.
  EXPECT_EQ(Run(GetGroup, {{"baseName", "nope"}}).Code, 0);

  const std::string gid = NewGroup();
  OutPacketT all = Run(GetTagGroups, {{"baseName", "b"}});
  ASSERT_EQ(all.Param["GroupInst"].size(), 1u);
  // A group without references shows TagRefs as null, whereas GetTagRefs answers an empty array
  // for the same state.
  EXPECT_EQ(all.Param["GroupInst"][0],
            (OJson{{"id", gid}, {"baseName", "b"}, {"name", "g"}, {"comment", ""}, {"TagRefs", nullptr}}));

  // An empty GroupInst is a valid update: absent fields keep their values, and an UpdateGroup
  // event is still published.
  OutPacketT same = Run(UpdateTagGroup, {{"baseName", "b"}, {"groupId", gid}, {"GroupInst", Json::object()}});
  ASSERT_EQ(same.Code, 0) << same.Description;
  EXPECT_EQ(same.Param["GroupInst"]["name"], "g") << "kept";
  OutPacketT upd = Run(UpdateTagGroup,
                       {{"baseName", "b"}, {"groupId", gid}, {"GroupInst", {{"comment", "c2"}}}});
  EXPECT_EQ(upd.Param["GroupInst"]["comment"], "c2");

  OutPacketT added = Run(AddTagRefs, Refs(gid, {Ref("1001", "ignored"), Ref("1002")}));
  ASSERT_EQ(added.Code, 0) << added.Description;
  EXPECT_EQ(added.Param["groupId"], gid);
  ASSERT_EQ(added.Param["TagsInst"].size(), 2u);
  const std::string ref1 = added.Param["TagsInst"][0]["id"];
  const std::string ref2 = added.Param["TagsInst"][1]["id"];
  EXPECT_NE(ref1, "ignored") << "a new id";
  // Adding a series twice creates no second reference and answers an empty list. It still
  // publishes AddGroupTags, which is why that kind appears twice at the end.
  OutPacketT again = Run(AddTagRefs, Refs(gid, {Ref("1001")}));
  EXPECT_EQ(again.Param["TagsInst"], OJson::array()) << "referenced already";

  // One id that names nothing: nothing is removed, and the store's error
  // takes the command's default code.
  OutPacketT unknown = Run(RemoveTagRefs, Refs(gid, {Ref("", ref1), Ref("", "l0")}));
  EXPECT_EQ(unknown.Code, 18000);
  EXPECT_NE(unknown.Description.find("l0"), std::string::npos) << unknown.Description;
  // The list began with the valid ref1, so two remaining references show that it wasn't removed
  // before "l0" failed.
  EXPECT_EQ(Run(GetTagRefs, {{"baseName", "b"}, {"groupId", gid}}).Param["TagsInst"].size(), 2u);
  // An empty list is accepted, unlike a missing one, and publishes RemoveGroupTags although
  // nothing is removed.
  EXPECT_EQ(Code(RemoveTagRefs, Refs(gid, Json::array())), 0);
  OutPacketT removed = Run(RemoveTagRefs, Refs(gid, {Ref("", ref1)}));
  ASSERT_EQ(removed.Code, 0) << removed.Description;
  EXPECT_EQ(removed.Param["TagsInst"][0]["id"], ref1);
  OutPacketT left = Run(GetTagRefs, {{"baseName", "b"}, {"groupId", gid}});
  ASSERT_EQ(left.Param["TagsInst"].size(), 1u);
  EXPECT_EQ(left.Param["TagsInst"][0]["id"], ref2);
  EXPECT_EQ(left.Param["TagsInst"][0]["seriesId"], "1002");

  OutPacketT gone = Run(RemoveTagGroup, {{"baseName", "b"}, {"groupId", gid}});
  ASSERT_EQ(gone.Code, 0) << gone.Description;
  EXPECT_EQ(gone.Param["GroupInst"]["comment"], "c2");
  EXPECT_EQ(Run(GetTagGroups, {{"baseName", "b"}}).Param["GroupInst"], OJson::array());

  // One AddGroup from NewGroup, two updates, two additions (the second added nothing), two
  // removals (the first had an empty list) and the group's removal. The failed removal with "l0"
  // leaves no entry.
  EXPECT_EQ(Kinds(), (std::vector<int64_t>{event::AddGroup, event::UpdateGroup, event::UpdateGroup,
                                           event::AddGroupTags, event::AddGroupTags,
                                           event::RemoveGroupTags, event::RemoveGroupTags,
                                           event::RemoveGroup}));
}

// "removeGroup" is the same command as "removeTagGroup".
TEST_F(GroupCommands, BothRemoveNamesServeOneHandler) {
  const CommandT* a = FindCommand("removeGroup");
  const CommandT* b = FindCommand("removeTagGroup");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->handler, b->handler);
  // Without this check two null handlers would also compare equal.
  EXPECT_NE(a->handler, nullptr);
}

}  // namespace
}  // namespace server::web::testing
