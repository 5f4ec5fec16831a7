// Tag groups on a real catalogue and store: the layout in the store, the
// checks of names, the reference rules, and group writes against removals.
#include "server/group/group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cobaltine/cust_error/prj_error.h"
#include "core/bases/bases_fixture_for_test.h"
#include "core/engine/sorvik.h"
#include "core/series/series.h"
#include "foundation/cust_error/errors.h"

namespace server::group {
namespace {

using cust_error::Is;

// Builds a group for base "b". An empty id leaves the drawing to Add. Tests that pass "gone" as
// base still carry "b" in BaseName, so their answers turn on the base argument.
TagGroupT G(std::string id, std::string name = "", std::string comment = "") {
  TagGroupT g;
  g.Id = std::move(id);
  g.BaseName = "b";
  g.Name = std::move(name);
  g.Comment = std::move(comment);
  return g;
}

// Runs GroupsT on the fixture's store and a catalogue rebuilt in SetUp. Both are handed over
// explicitly, so no test touches the process-wide groups, and the group operations share their
// lock with the removals and renames done through bases_.
class Groups : public core::testing::BasesFixture {
 protected:
  void SetUp() override {
    // A base whose files cannot be opened while open_fails_ is set.
    core::BasesOptions o = Options();
    // The flag is read at each open, not when the catalogue is made, so a test can fill the base
    // first and make later opens fail.
    o.sorvik.open_fs =
        [this](const core::BaseInterface& bi) -> cust_error::Result<std::unique_ptr<core::FS>> {
      if (open_fails_) return cust_error::Error::Plain("injected open failure");
      return bi.OpenFile();
    };
    bases_ = std::make_unique<core::BasesT>(store_.get(), cfg_.get(), std::move(o));
    // An Error tests true when it holds a failure, so ASSERT_FALSE on one means the call
    // succeeded, here and in the tests below.
    ASSERT_FALSE(bases_->Add(Settings("b", Data(), "fs")));
    // Comes after the catalogue is replaced: GroupsT keeps the raw pointer it is given and cannot
    // be pointed at another one later.
    groups_ = std::make_unique<GroupsT>(store_.get(), bases_.get());
  }

  // Series `ids` in base b, which is closed again afterwards.
  void MakeSeries(std::vector<int64_t> ids) { AddSeriesTo("b", ids); }
  // A gtest ASSERT cannot be used in a function that returns a value, so a failed Add is reported
  // here and the test goes on with "", an id that names nothing.
  std::string NewGroup(const std::string& name = "n") {
    auto g = groups_->Add("b", G("", name, "c"));
    EXPECT_TRUE(g.ok()) << g.error().Text();
    return g.ok() ? g->Id : "";
  }
  // Only SeriesId is filled, as a caller would do; AddTagRefs draws the ids and sets the base
  // name.
  static std::vector<TagRefInfoT> Refs(std::vector<std::string> series) {
    std::vector<TagRefInfoT> out;
    for (auto& s : series) out.push_back({"", "", s});
    return out;
  }
  std::vector<std::string> StoredSeries(const std::string& gid) {
    auto refs = groups_->GetGroupTagRefs("b", gid);
    EXPECT_TRUE(refs.ok());
    std::vector<std::string> out;
    if (refs.ok()) {
      for (auto& r : *refs) out.push_back(r.SeriesId);
    }
    // References come back in the store's listing order, which need not be the order they were
    // added in, so they are sorted before tests compare them.
    std::sort(out.begin(), out.end());
    return out;
  }
  bool IsOpen(const std::string& name) {
    auto db = MustGet(name)->Db();
    return db != nullptr && !db->IsClose();
  }

  std::unique_ptr<GroupsT> groups_;
  std::atomic<bool> open_fails_{false};
};

// Reads the documents straight from the store: a layout changed alike in GroupsT's reads and
// writes would pass through its own methods but fail here.
TEST_F(Groups, LayoutInTheStore) {
  const std::string gid = NewGroup("north");
  ASSERT_EQ(gid[0], 'g');
  MakeSeries({1001});
  auto added = groups_->AddTagRefs("b", gid, Refs({"1001"}), "test");
  ASSERT_TRUE(added.ok()) << added.error().Text();
  ASSERT_EQ(added->size(), 1u);
  EXPECT_EQ((*added)[0].Id[0], 'l');
  EXPECT_EQ((*added)[0].BaseName, "b");

  auto g = store_->NewSelect().From("grp/b").PKs({gid}).Select();
  ASSERT_TRUE(g.ok());
  const cross_def::Map& doc = *(*g)[0].Data;
  EXPECT_EQ(Text((*g)[0].Data, "name"), "north");
  EXPECT_EQ(Text((*g)[0].Data, "baseName"), "b");
  // The key has to be present and hold nothing; a document without the key is a different layout.
  ASSERT_TRUE(doc.contains("TagRefs"));
  EXPECT_TRUE(doc.at("TagRefs").IsNothing());
  // The dot sets the reference collection apart from the group documents beside it: group "g5"
  // would keep its references in "grp/b/.g5".
  auto r = store_->NewSelect().From("grp/b/." + gid).PKs({(*added)[0].Id}).Select();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Text((*r)[0].Data, "seriesId"), "1001");  // a text, not a number

  // The reference folder is no group.
  auto all = groups_->GetAll("b");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Id, gid);
}

TEST_F(Groups, BaseMustBeInTheCatalogue) {
  // A known base without groups is a success with an empty list, not an error.
  auto empty = groups_->GetAll("b");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // A stale collection of a name that is no base.
  ASSERT_FALSE(store_->NewInsert().To("grp/gone").Insert(cross_def::Map{{"id", "g1"}}));
  // The stored document must not stand in for a catalogue entry; an implementation that read the
  // store first would list g1 here.
  EXPECT_TRUE(Is(groups_->GetAll("gone").error(), cust_error::BaseNotFound));
  EXPECT_TRUE(Is(groups_->Add("gone", G("")).error(), cust_error::BaseNotFound));
  EXPECT_TRUE(Is(groups_->Update("gone", G("g1")), cust_error::BaseNotFound));
  EXPECT_TRUE(Is(groups_->Delete("gone", "g1").error(), cust_error::BaseNotFound));
}

TEST_F(Groups, UpdateAndDelete) {
  const std::string gid = NewGroup("old");
  EXPECT_FALSE(groups_->Update("b", G(gid, "new", "cc")));
  auto g = groups_->GetGroup("b", gid);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->Name, "new");
  EXPECT_EQ(g->Id, gid);
  auto doc = store_->NewSelect().From("grp/b").PKs({gid}).Select();
  // Update rewrites three keys of the stored document, and the "TagRefs" key written by Add has to
  // survive that.
  EXPECT_TRUE((*doc)[0].Data->at("TagRefs").IsNothing());
  EXPECT_TRUE(Is(groups_->Update("b", G("g0")), cust_error::GroupTagsNotFound));

  MakeSeries({1001});
  // Gives the group a reference collection, so that Delete has something to remove below the group
  // document.
  ASSERT_TRUE(groups_->AddTagRefs("b", gid, Refs({"1001"}), "test").ok());
  auto removed = groups_->Delete("b", gid);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed->Name, "new");
  EXPECT_EQ(removed->Comment, "cc");
  // Looks at the store's files, since GetGroupTagRefs fails for a deleted group whether or not its
  // references were left behind.
  EXPECT_FALSE(Exists(Tmp() + "/cfg/grp/b/." + gid));
  EXPECT_TRUE(Is(groups_->Delete("b", gid).error(), cust_error::GroupTagsNotFound));
}

TEST_F(Groups, IdsThatAreNoPlainNamesNameNothing) {
  const std::string gid = NewGroup();
  // The last id needs its explicit length: built from the literal alone it would end at the NUL
  // and become "g", a plain id.
  const std::vector<std::string> bads = {"", ".", "..", "../b", "x/..", "a\\b",
                                         std::string("g\0x", 3)};
  for (const std::string& bad : bads) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(Is(groups_->Delete("b", bad).error(), cust_error::GroupTagsNotFound));
    EXPECT_TRUE(Is(groups_->GetGroupTagRefs("b", bad).error(), cust_error::GroupTagsNotFound));
  }
  // Climbing out of the collection removes nothing anywhere.
  EXPECT_TRUE(Is(groups_->Delete("b", "../../bases/b").error(), cust_error::GroupTagsNotFound));
  // Taken from "grp/b", the path "../../bases/b" leads to "bases/b", outside the groups, so the
  // base itself is checked as well as the group.
  EXPECT_TRUE(MustGet("b") != nullptr);
  EXPECT_TRUE(Doc("b") != nullptr);
  EXPECT_TRUE(groups_->GetGroup("b", gid).ok());
  EXPECT_FALSE(PlainId(std::string("a\0", 2)));
}

TEST_F(Groups, AddTagRefsRules) {
  const std::string gid = NewGroup();
  MakeSeries({1001, 1002, 1003});
  ASSERT_TRUE(groups_->AddTagRefs("b", gid, Refs({"1001"}), "test").ok());

  // Already referenced: skipped; named twice in one call: added twice.
  auto added = groups_->AddTagRefs("b", gid, Refs({"1001", "1002", "1002"}), "test");
  ASSERT_TRUE(added.ok());
  ASSERT_EQ(added->size(), 2u);
  EXPECT_NE((*added)[0].Id, (*added)[1].Id);
  // One reference from the first call plus two from the second make three; a repeated 1001 would
  // make four.
  EXPECT_EQ(StoredSeries(gid), (std::vector<std::string>{"1001", "1002", "1002"}));

  // Each case names the valid, unreferenced 1003 first. If references were stored while the list
  // is still being checked, the count below would be 4 instead of 3.
  struct Case {
    const char* what;
    std::vector<std::string> series;
    std::string want;
  } cases[] = {
      {"a text that is no integer", {"1003", "12x"}, "invalid syntax"},
      {"a series the base lacks", {"1003", "999"}, "#16001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = groups_->AddTagRefs("b", gid, Refs(c.series), "test");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
    EXPECT_EQ(StoredSeries(gid).size(), 3u) << "nothing added";
  }
  EXPECT_FALSE(IsOpen("b")) << "the check's connection released";

  // An empty list succeeds with nothing added, provided the group can be read.
  auto none = groups_->AddTagRefs("b", gid, {}, "test");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // The group must be readable.
  EXPECT_FALSE(groups_->AddTagRefs("b", "g0", Refs({"1001"}), "test").ok());
}

// The base's own error, not "series id not found": the series may well be there.
TEST_F(Groups, ABaseThatCannotOpenGivesItsOwnError) {
  const std::string gid = NewGroup();
  MakeSeries({1001});
  // Set only after MakeSeries, which needs the files itself and leaves the base closed, so
  // AddTagRefs has to open it again and meets the failure.
  open_fails_ = true;
  auto r = groups_->AddTagRefs("b", gid, Refs({"1001"}), "test");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), cust_error::BaseCorrupted)) << r.error().Text();
  EXPECT_FALSE(Is(r.error(), cust_error::SeriesIdNotFound));
  EXPECT_TRUE(StoredSeries(gid).empty());
}

TEST_F(Groups, AddTagRefsLeavesAnOpenBaseOpenAndAClosedOneClosed) {
  const std::string gid = NewGroup();
  MakeSeries({1001, 1002});
  ASSERT_TRUE(groups_->AddTagRefs("b", gid, Refs({"1001"}), "test").ok());
  EXPECT_FALSE(IsOpen("b"));
  EXPECT_FALSE(bases_->Remove("b")) << "removable right after";
  ASSERT_FALSE(bases_->Add(Settings("b", Data(), "fs")));
  MakeSeries({1001});
  // Holds the base open under connection 7, so the check in AddTagRefs meets an open base this
  // time.
  ASSERT_FALSE(bases_->Connect("b", 7, "test"));
  // The first group went with the removed base, so a new one is needed.
  const std::string g2 = NewGroup();
  ASSERT_TRUE(groups_->AddTagRefs("b", g2, Refs({"1001"}), "test").ok());
  EXPECT_TRUE(IsOpen("b"));
  // Still one: the check neither dropped the test's connection nor left one of its own.
  EXPECT_EQ(MustGet("b")->GetConnectionsCount(), 1);
  ASSERT_FALSE(bases_->Disconnect("b", 7));
}

TEST_F(Groups, AFailedInsertTakesTheCallsInsertsBack) {
  const std::string gid = NewGroup();
  MakeSeries({1001, 1002, 1003});
  std::atomic<int> inserts{0};
  // Installed after NewGroup, so the count starts at the first reference: 1001 and 1002 are
  // stored, the insert of 1003 fails, and the two before it must go again.
  group_insert_->hook = [&] {
    if (++inserts == 3) group_insert_->fail = true;
  };
  auto r = groups_->AddTagRefs("b", gid, Refs({"1001", "1002", "1003"}), "test");
  group_insert_->hook = nullptr;
  group_insert_->fail = false;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(StoredSeries(gid).empty());
}

TEST_F(Groups, RemoveTagRefsChecksEveryIdFirst) {
  const std::string gid = NewGroup();
  MakeSeries({1001, 1002});
  auto added = groups_->AddTagRefs("b", gid, Refs({"1001", "1002"}), "test");
  ASSERT_TRUE(added.ok());
  const std::string l1 = (*added)[0].Id;
  EXPECT_FALSE(groups_->RemoveTagRefs("b", gid, {}));
  // An unknown id, plain or not, is answered with the store's own error.
  for (const char* unknown : {"l0", "..", "a/b"}) {
    // The valid l1 comes first, so removing while checking would already have lost it when the
    // unknown id is reached.
    cust_error::Error err = groups_->RemoveTagRefs("b", gid, {l1, unknown});
    EXPECT_TRUE(Is(err, cobaltine::ErrNotExist)) << unknown << ": " << err.Text();
    EXPECT_EQ(err.Code(), 0) << unknown;
  }
  EXPECT_EQ(StoredSeries(gid).size(), 2u) << "nothing removed";
  // An id named twice passes the check both times, and its second removal must not fail the call.
  EXPECT_FALSE(groups_->RemoveTagRefs("b", gid, {l1, l1}));
  EXPECT_EQ(StoredSeries(gid), (std::vector<std::string>{"1002"}));
}

// A group write that has checked the base holds the base's group lock, so a
// removal of the base waits for it and then takes the written group along.
TEST_F(Groups, AGroupWriteRacingARemovalLeavesNothingBehind) {
  std::future<cust_error::Error> removal;
  std::atomic<bool> removed_early{false};
  group_insert_->hook = [&] {
    // Starts the removal once, from inside Add's insert. It needs its own thread, and the wait
    // below a limit, because Remove blocks on the lock that Add holds until this hook returns.
    if (removal.valid()) return;
    removal = std::async(std::launch::async, [&] { return bases_->Remove("b"); });
    // Without the lock the removal would finish here, before the write.
    removed_early = removal.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready;
  };
  auto g = groups_->Add("b", G("", "n"));
  group_insert_->hook = nullptr;
  ASSERT_TRUE(removal.valid());
  ASSERT_EQ(removal.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(removal.get());
  EXPECT_FALSE(removed_early);
  // Add still succeeds, as its write was finished before the removal got the lock.
  EXPECT_TRUE(g.ok());
  EXPECT_FALSE(Exists(Tmp() + "/cfg/grp/b")) << "the group went with its base";
  // A later base of that name starts without groups, and a write now fails.
  ASSERT_FALSE(bases_->Add(Settings("b", Data(), "fs")));
  auto all = groups_->GetAll("b");
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
}

TEST_F(Groups, RenameCarriesTheGroups) {
  const std::string gid = NewGroup();
  ASSERT_FALSE(bases_->Move("b", "c", Data()));
  // The group is found under the new name with its old id, while the old name no longer counts as
  // a base.
  EXPECT_TRUE(groups_->GetGroup("c", gid).ok());
  EXPECT_TRUE(Is(groups_->Add("b", G("")).error(), cust_error::BaseNotFound));
}

}  // namespace
}  // namespace server::group
