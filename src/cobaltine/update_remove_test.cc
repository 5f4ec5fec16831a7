/*
 * Tests how field sets are merged and removed, first on bare maps and then through the builders
 * against a store on disk. The table tests call UpdateFields and RemoveFields directly, each case
 * on its own copy of one document. The fixture tests start from three documents in "tasks" and
 * check results both through a select and through the raw files, so a stale cached copy or a
 * leftover temporary file shows up. Tests that need triggers pass them in the options to Reopen,
 * after the documents were inserted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cobaltine/cobaltine.h"
#include "cobaltine/crypt/crypt.h"
#include "cobaltine/test_util.h"

namespace cobaltine {
namespace {

using cobaltine_test::Doc;
using cobaltine_test::Exists;
using cobaltine_test::FolderEntries;
using cobaltine_test::ReadText;
using cobaltine_test::WriteText;
using cross_def::List;
using cross_def::Map;
using cross_def::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs strict and lenient merges over a document that holds a scalar, a nested map and a null. The
// null entry "z" counts as present: a strict map for it fails on its type, not on its name.
TEST(UpdateFieldsTest, MergeTable) {
  const Map doc{{"a", Value(int64_t{1})},
                {"n", Value(int64_t{3})},
                {"m", Value(Map{{"x", Value(int64_t{1})}, {"y", Value(int64_t{2})}})},
                {"z", Value()}};
  struct Case {
    const char* name;
    bool strict;
    Map fields;
    const char* error;  // null: merged into `want`
    Map want;
  } cases[] = {
      {"strict, known keys",
       true,
       {{"a", Value("new")}, {"m", Value(Map{{"y", Value(9.5)}})}},
       nullptr,
       {{"a", Value("new")},
        {"n", Value(int64_t{3})},
        {"m", Value(Map{{"x", Value(int64_t{1})}, {"y", Value(9.5)}})},
        {"z", Value()}}},
      {"strict, unknown key", true, {{"b", Value(1)}}, "invalid key name \"b\"", {}},
      {"strict, unknown nested key",
       true,
       {{"m", Value(Map{{"q", Value(1)}})}},
       "invalid key name \"q\"",
       {}},
      {"strict, map over a number", true, {{"n", Value(Map{})}}, "invalid filed type \"n\"", {}},
      {"strict, map over null", true, {{"z", Value(Map{})}}, "invalid filed type \"z\"", {}},
      {"strict, map for a missing key",
       true,
       {{"new", Value(Map{})}},
       "invalid key name \"new\"",
       {}},
      {"lenient adds and replaces",
       false,
       {{"b", Value(true)},
        {"n", Value(Map{{"k", Value(1)}})},
        {"m", Value(Map{{"q", Value(List{Value(), Value(1)})}})},
        {"a", Value()}},
       nullptr,
       {{"a", Value()},
        {"b", Value(true)},
        {"n", Value(Map{{"k", Value(1)}})},
        {"m", Value(Map{{"x", Value(int64_t{1})},
                        {"y", Value(int64_t{2})},
                        {"q", Value(List{Value(), Value(1)})}})},
        {"z", Value()}}},
      {"a scalar replaces a map",
       true,
       {{"m", Value(int64_t{0})}},
       nullptr,
       {{"a", Value(int64_t{1})},
        {"n", Value(int64_t{3})},
        {"m", Value(int64_t{0})},
        {"z", Value()}}},
  };
  for (const auto& tc : cases) {
    // A failed merge may leave its map half changed, so each case gets a fresh copy.
    Map copy = doc;
    cust_error::Error err = UpdateFields(copy, tc.fields, tc.strict);
    if (tc.error != nullptr) {
      EXPECT_EQ(err.Text(), tc.error) << tc.name;
      continue;
    }
    ASSERT_FALSE(err) << tc.name << ": " << err.Text();
    // Compares the whole document, so entries the field set does not name are checked as well.
    EXPECT_EQ(Value(copy), Value(tc.want)) << tc.name;
  }
}

// A "/" in a path steps into a nested map. A missing last element is no error and changes nothing,
// but the way to it must exist: "x/y" fails because "x" is absent, "a/y" because "a" is a number.
TEST(RemoveFieldsTest, Paths) {
  const Map doc{{"a", Value(1)}, {"b", Value(Map{{"c", Value(2)}, {"d", Value(3)}})}};
  struct Case {
    const char* path;
    bool fails;
    Map want;
  } cases[] = {
      {"a", false, {{"b", Value(Map{{"c", Value(2)}, {"d", Value(3)}})}}},
      {"b/c", false, {{"a", Value(1)}, {"b", Value(Map{{"d", Value(3)}})}}},
      {"missing", false, doc},
      {"b/missing", false, doc},
      {"x/y", true, doc},
      {"a/y", true, doc},
  };
  for (const auto& tc : cases) {
    Map copy = doc;
    cust_error::Error err = RemoveFields(copy, tc.path);
    EXPECT_EQ(err == FieldsNotFound, tc.fails) << tc.path;
    if (!tc.fails) {
      EXPECT_EQ(Value(copy), Value(tc.want)) << tc.path;
    }
  }
}

class UpdateRemoveTest : public cobaltine_test::StoreFixture {
 protected:
  void SetUp() override {
    SetDefaultTagName("db");
    StoreFixture::SetUp();
    // Document i has key "i" and n = i, so a condition on n picks known keys. The nulls inside
    // "sub" and "list" are there to show that rewriting a document does not drop them.
    for (int i = 1; i <= 3; ++i) {
      ASSERT_FALSE(db_->NewInsert().To("tasks").Insert(
          Map{{"ID", Value(std::to_string(i))},
              {"n", Value(int64_t{i})},
              {"sub", Value(Map{{"k", Value("v")}, {"nil", Value()}})},
              {"list", Value(List{Value(), Value(int64_t{1})})}}));
    }
  }
  // Runs one update on "tasks". The default arguments match the builder's own: strict, without a
  // transaction.
  cust_error::Error Update(std::vector<std::string> keys, Map fields, bool strict = true,
                           bool transaction = false) {
    return db_->NewUpdate()
        .To("tasks")
        .PKs(std::move(keys))
        .FieldSet(std::move(fields))
        .Strict(strict)
        .Transaction(transaction)
        .Update();
  }
  // Reads one document through the store, so the answer may come from its cache rather than from
  // the file. A failed select is recorded and gives an empty map, on which a later at() throws.
  Map Read(const std::string& key) {
    auto recs = db_->NewSelect().From("tasks").PKs({key}).Select();
    EXPECT_TRUE(recs.ok()) << key;
    return recs.ok() ? *(*recs)[0].Data : Map{};
  }
};

TEST_F(UpdateRemoveTest, StrictAndLenientUpdates) {
  ASSERT_FALSE(Update({"1"}, {{"n", Value(int64_t{10})}}));
  Map one = Read("1");
  EXPECT_EQ(one.at("n"), Value(int64_t{10}));
  // Entries not named keep their nulls, in maps and lists alike.
  EXPECT_EQ(one.at("sub"), Value(Map{{"k", Value("v")}, {"nil", Value()}}));
  EXPECT_EQ(one.at("list"), Value(List{Value(), Value(int64_t{1})}));

  // A refused update must not rewrite the file, so its bytes are compared, not just its entries.
  const std::string before = ReadText(File("tasks/2"));
  EXPECT_EQ(Update({"2"}, {{"extra", Value(1)}}).Text(), "invalid key name \"extra\"");
  EXPECT_EQ(ReadText(File("tasks/2")), before);

  // The lenient update adds "k2" inside "sub" and keeps "k" and "nil": nested maps are merged, not
  // replaced.
  ASSERT_FALSE(
      Update({"2"}, {{"extra", Value(1)}, {"sub", Value(Map{{"k2", Value("w")}})}}, false));
  Map two = Read("2");
  EXPECT_EQ(two.at("extra"), Value(int64_t{1}));
  EXPECT_EQ(two.at("sub"), Value(Map{{"k", Value("v")}, {"k2", Value("w")}, {"nil", Value()}}));

  // Without keys: every document.
  ASSERT_FALSE(db_->NewUpdate().To("tasks").FieldSet(Map{{"n", Value(int64_t{0})}}).Update());
  for (const char* k : {"1", "2", "3"}) EXPECT_EQ(Read(k).at("n"), Value(int64_t{0})) << k;

  EXPECT_TRUE(cust_error::Is(Update({"9"}, {{"n", Value(1)}}), ErrNotExist));
  // Leaving out FieldSet is not the same as passing an empty map: here the field set pointer stays
  // null and gives NoFieldSet, while the next line passes an empty map and fails for want of a
  // store.
  EXPECT_TRUE(db_->NewUpdate().To("tasks").Update() == NoFieldSet);
  EXPECT_TRUE(UpdateT().To("tasks").FieldSet(Map{}).Update() == IncorrectBaseNotOpened);
  EXPECT_TRUE(cust_error::Is(db_->NewUpdate().To("none").FieldSet(Map{{"n", Value(1)}}).Update(),
                             FolderNotFound));
}

// Updating a document of the encrypted collection must write it back encrypted. Decrypting the raw
// file with the collection's key shows that, and the select after Reopen shows that the store can
// still read it.
TEST_F(UpdateRemoveTest, SealedUpdateStaysSealed) {
  ASSERT_FALSE(db_->NewInsert().To("udl").Insert(cobaltine_test::SampleUser()));
  ASSERT_FALSE(
      db_->NewUpdate().To("udl").PKs({"c0ffee"}).FieldSet(Map{{"login", Value("op2")}}).Update());
  std::string file = ReadText(File("udl/c0ffee"));
  auto opened = DecryptAES(cobaltine_test::kUdlKey, cross_def::Bytes(file.begin(), file.end()));
  ASSERT_TRUE(opened.ok());
  Reopen(cobaltine_test::ServerOptions());
  auto recs = db_->NewSelect().From("udl").Select();
  ASSERT_TRUE(recs.ok());
  EXPECT_EQ((*recs)[0].Data->at("login"), Value("op2"));
  // An entry the update did not name keeps its value, here checked as an int32_t.
  EXPECT_EQ((*recs)[0].Data->at("id"), Value(int32_t{7}));
}

TEST_F(UpdateRemoveTest, KeyChangeMovesTheDocument) {
  // Selecting before the move lets the store cache the listing; the select after it must show "7"
  // and no longer "1".
  EXPECT_THAT(Ids(db_->NewSelect().From("tasks").Select()), ElementsAre("1", "2", "3"));
  ASSERT_FALSE(Update({"1"}, {{"ID", Value("7")}}));
  EXPECT_FALSE(Exists(File("tasks/1")));
  EXPECT_EQ(Read("7").at("ID"), Value("7"));
  EXPECT_THAT(Ids(db_->NewSelect().From("tasks").Select()), ElementsAre("2", "3", "7"));

  // A refused move must leave both documents alone, so the bytes of the source and of the target
  // are kept for comparison.
  const std::string two = ReadText(File("tasks/2"));
  const std::string seven = ReadText(File("tasks/7"));
  EXPECT_EQ(Update({"2"}, {{"ID", Value("7")}}).Text(), "pk 7 value already exist");
  EXPECT_EQ(ReadText(File("tasks/2")), two);
  EXPECT_EQ(ReadText(File("tasks/7")), seven);

  // Naming the key the document already has is no move, so the document must not collide with
  // itself.
  ASSERT_FALSE(Update({"2"}, {{"ID", Value("2")}, {"n", Value(int64_t{5})}}));
  EXPECT_EQ(Read("2").at("n"), Value(int64_t{5}));
  // The new key begins with the prefix of temporary files, which CheckKey refuses. The listing
  // below shows that none of the refused moves left a file behind.
  EXPECT_TRUE(cust_error::Is(Update({"2"}, {{"ID", Value("__$t_.2")}}), InvalidKey));
  EXPECT_THAT(FolderEntries(File("tasks")), ElementsAre("2", "3", "7"));
}

// Turns a function into a trigger. The function gets only the store, not the collection, document
// or options, and may call back into the store while the operation that fired it is still under
// way.
class FnTrigger : public TriggerT {
 public:
  explicit FnTrigger(std::function<TriggerResultT(CobaltineT&)> fn) : fn_(std::move(fn)) {}
  TriggerResultT F(CobaltineT& db, std::string_view, const cross_def::MapPtr&,
                   const OptionsInstT&) override {
    return fn_(db);
  }

 private:
  std::function<TriggerResultT(CobaltineT&)> fn_;
};

// The key change must hold against a target that appears between the check and the write: the
// update finds "8" free, the trigger inserts it, and placing the new file must then fail. The old
// file "1" has to survive, or the document would be lost.
TEST_F(UpdateRemoveTest, RenameNeverReplacesADocumentCreatedMeanwhile) {
  auto options = cobaltine_test::ServerOptions();
  // Stands for another thread that creates the target after the update
  // found it free.
  options.TriggerUpdate["tasks/"] = std::make_shared<FnTrigger>([](CobaltineT& db) {
    // This insert runs on the updating thread, so it works only while the update holds no lock
    // that the insert needs.
    EXPECT_FALSE(db.NewInsert().To("tasks").Insert(Map{{"ID", Value("8")}, {"own", Value(1)}}));
    return TriggerResultT{};
  });
  Reopen(options);
  cust_error::Error err = Update({"1"}, {{"ID", Value("8")}});
  EXPECT_EQ(err.Text(), "pk 8 value already exist");
  EXPECT_EQ(Read("8").at("own"), Value(int64_t{1}));
  EXPECT_TRUE(Exists(File("tasks/1")));
  EXPECT_THAT(FolderEntries(File("tasks")), ElementsAre("1", "2", "3", "8"));
}

// A cancelling trigger is not a failure: the update returns no error, yet neither the old file nor
// the new key is touched.
TEST_F(UpdateRemoveTest, CancelledUpdateLeavesTheDocumentInPlace) {
  auto options = cobaltine_test::ServerOptions();
  options.TriggerUpdate["tasks*"] = std::make_shared<FnTrigger>([](CobaltineT&) {
    TriggerResultT r;
    r.cancel = true;
    return r;
  });
  Reopen(options);
  const std::string before = ReadText(File("tasks/1"));
  ASSERT_FALSE(Update({"1"}, {{"ID", Value("9")}}));
  EXPECT_EQ(ReadText(File("tasks/1")), before);
  EXPECT_FALSE(Exists(File("tasks/9")));
}

TEST_F(UpdateRemoveTest, TransactionUpdate) {
  const std::string folder = File("tasks");
  EXPECT_EQ(Read("1").at("n"), Value(int64_t{1}));  // cached before the update
  // This is the very temporary name that a write of document "1" uses. The read-only leftover must
  // be dropped, not block the write or stay in the folder.
  WriteText(folder + "/__$t_.1", "left by a crash");
  ::chmod((folder + "/__$t_.1").c_str(), 0444);
  ASSERT_FALSE(Update({"1"}, {{"n", Value(int64_t{2})}}, false, true));
  EXPECT_EQ(Read("1").at("n"), Value(int64_t{2}));
  EXPECT_THAT(FolderEntries(folder), ElementsAre("1", "2", "3"));
  EXPECT_THAT(Ids(db_->NewSelect().From("tasks").Select()), ElementsAre("1", "2", "3"));
  // A temporary path must not turn up in the document cache, where it could be taken for a
  // document.
  EXPECT_FALSE(db_->CacheDocument().Get(folder + "/__$t_.1").has_value());
}

// The content cannot be parsed, so a permission error, rather than a decoding one, shows that the
// mode was checked before the file was read.
TEST_F(UpdateRemoveTest, ReadOnlyDocumentIsRefusedUnread) {
  const std::string file = File("tasks/1");
  // The text has to be written before the mode drops to 0444, which takes away write permission.
  WriteText(file, "not a document");
  ::chmod(file.c_str(), 0444);
  cust_error::Error err = Update({"1"}, {{"n", Value(int64_t{2})}});
  EXPECT_TRUE(cust_error::Is(err, ErrPermission)) << err.Text();
  EXPECT_EQ(err.Text(), "open " + file + ": Permission denied");
  EXPECT_EQ(ReadText(file), "not a document");
}

TEST_F(UpdateRemoveTest, RemoveCounts) {
  RemoveResultT r = db_->NewRemove().From("tasks").PKs({"1", "3"}).Remove();
  EXPECT_EQ(r.Count, 2);
  EXPECT_FALSE(r.Err);
  EXPECT_THAT(FolderEntries(File("tasks")), ElementsAre("2"));

  // A failure part way reports what was removed before it.
  ASSERT_FALSE(db_->NewInsert().To("tasks").Insert(Map{{"ID", Value("4")}}));
  // Keys are handled in the order given: "2" is removed, "missing" fails and ends the run, and "4"
  // is not reached.
  r = db_->NewRemove().From("tasks").PKs({"2", "missing", "4"}).Remove();
  EXPECT_EQ(r.Count, 1);
  EXPECT_TRUE(cust_error::Is(r.Err, ErrNotExist));
  EXPECT_THAT(FolderEntries(File("tasks")), ElementsAre("4"));

  r = db_->NewRemove().From("tasks").PKs({"missing"}).Remove();
  EXPECT_EQ(r.Count, 0);
  EXPECT_TRUE(cust_error::Is(r.Err, ErrNotExist));
  EXPECT_TRUE(RemoveT().From("tasks").Remove().Err == IncorrectBaseNotOpened);
  EXPECT_TRUE(cust_error::Is(db_->NewRemove().From("tasks").PKs({"a/b"}).Remove().Err, InvalidKey));
}

// Removing without keys takes the documents only. The folder ".g1" is neither counted nor deleted,
// and the collection folder itself stays, so the last select succeeds with no documents.
TEST_F(UpdateRemoveTest, RemoveWholeCollectionKeepsSubFolders) {
  EXPECT_THAT(Ids(db_->NewSelect().From("tasks").Select()), ElementsAre("1", "2", "3"));
  ASSERT_EQ(::mkdir(File("tasks/.g1").c_str(), 0755), 0);
  RemoveResultT r = db_->NewRemove().From("tasks").Remove();
  EXPECT_EQ(r.Count, 3);
  EXPECT_THAT(FolderEntries(File("tasks")), ElementsAre(".g1"));
  EXPECT_THAT(Ids(db_->NewSelect().From("tasks").Select()), IsEmpty());
}

TEST_F(UpdateRemoveTest, RemoveFieldPathsAndConditions) {
  ASSERT_FALSE(db_->NewInsert().To("tasks").Insert(Map{
      {"ID", Value("f")}, {"a", Value(1)}, {"b", Value(Map{{"c", Value(2)}, {"d", Value(3)}})}}));
  // With a field set, Count is the number of fields removed, not of documents: "a" and "b/c" make
  // 2. "x/y" has no parent map and is passed over without an error, although RemoveFields alone
  // reports it.
  RemoveResultT r =
      db_->NewRemove().From("tasks").PKs({"f"}).FieldSet({"a", "b/c", "x/y"}).Remove();
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Count, 2);
  EXPECT_EQ(ReadText(File("tasks/f")), "{\n  \"ID\": \"f\",\n  \"b\": {\n    \"d\": 3\n  }\n}");

  // Documents "2" and "3" match. "1" has n = 1, and "f" has no n at all, so both stay.
  r = db_->NewRemove().From("tasks").Where("[n] >= 2").Remove();
  EXPECT_EQ(r.Count, 2);
  EXPECT_THAT(FolderEntries(File("tasks")), ElementsAre("1", "f"));
  // A condition that cannot be parsed must fail before anything is removed.
  r = db_->NewRemove().From("tasks").Where("[n] >=").Remove();
  EXPECT_TRUE(r.Err);
  EXPECT_EQ(r.Count, 0);
}

// A cancel ends the whole removal instead of skipping one document: "1" goes, the trigger cancels
// at "2", and "3" stays too. Count keeps the one removal, and no error is reported.
TEST_F(UpdateRemoveTest, RemoveTriggers) {
  auto options = cobaltine_test::ServerOptions();
  int seen = 0;
  options.TriggerRemove["tasks/"] = std::make_shared<FnTrigger>([&](CobaltineT&) {
    TriggerResultT r;
    // True on the second call only: the counter is raised first, then compared with 2.
    r.cancel = ++seen == 2;
    return r;
  });
  Reopen(options);
  RemoveResultT r = db_->NewRemove().From("tasks").Remove();
  EXPECT_EQ(r.Count, 1);
  EXPECT_FALSE(r.Err);
  EXPECT_THAT(FolderEntries(File("tasks")), ElementsAre("2", "3"));
}

}  // namespace
}  // namespace cobaltine
