/*
 * Drives inserts and selects through the fixture's store and checks what they return against what
 * lies in the collection's folder. Documents go in as records, single maps or batches, and come
 * back by key, window or condition, or as a whole collection. The store remembers listings and
 * documents, so several tests depend on the order of their steps: a select made early fixes a
 * listing that later inserts extend, until the cache is emptied by hand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "cobaltine/cobaltine.h"
#include "cobaltine/conditions/pattern.h"
#include "cobaltine/structs/errors.h"
#include "cobaltine/test_util.h"

namespace cobaltine {
namespace {

using cobaltine_test::Doc;
using cobaltine_test::Exists;
using cobaltine_test::FolderEntries;
using cobaltine_test::ReadText;
using cobaltine_test::WriteText;
using cross_def::Map;
using cross_def::Value;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class InsertSelectTest : public cobaltine_test::StoreFixture {
 protected:
  void SetUp() override {
    SetDefaultTagName("db");
    StoreFixture::SetUp();
  }
  cust_error::Error Put(const char* collection, Map doc) {
    return db_->NewInsert().To(collection).Insert(doc);
  }
};

// Key lookup of records: by member name or by the whole tag text.
struct KeyedT {
  std::string Hidden;
  std::string Title;
  int64_t Num = 0;
  static constexpr auto Fields() {
    using cobaltine::Field;
    // The tag "-" keeps Hidden out of the file, and its member name as PK finds nothing.
    return std::tuple{Field("Hidden", "db:\"-\"", &KeyedT::Hidden),
                      Field("Title", "db:\"title,omitempty\"", &KeyedT::Title),
                      Field("Num", "db:\"n\"", &KeyedT::Num)};
  }
};

// The whole tag text of Num is just "n", so "n" works as a PK; for Title it is "title,omitempty",
// so "title" alone fails.
TEST_F(InsertSelectTest, RecordKeyLookup) {
  const KeyedT rec{"h", "t1", 42};
  struct Case {
    const char* pk;
    const char* file;  // null: "key field not found"
  } cases[] = {
      {"Title", "t1"},    {"title,omitempty", "t1"}, {"Num", "42"}, {"n", "42"},
      {"title", nullptr}, {"Hidden", nullptr},       {"", nullptr},
  };
  for (const auto& tc : cases) {
    // CalcOption returns a copy, so changing PK here affects this one insert and not the store's
    // options.
    OptionsInstT o = db_->Options().CalcOption("keyed");
    o.PK = tc.pk;
    cust_error::Error err = db_->NewInsert().To("keyed").InsertWithOption(rec, o);
    if (tc.file == nullptr) {
      EXPECT_TRUE(err == KeyFieldNotFound) << tc.pk << ": " << err.Text();
      continue;
    }
    ASSERT_FALSE(err) << tc.pk << ": " << err.Text();
    EXPECT_EQ(ReadText(File(std::string("keyed/") + tc.file)),
              "{\n  \"n\": 42,\n  \"title\": \"t1\"\n}");
    // The first two cases both name the file t1, and a taken key is refused, so each file goes
    // before the next case.
    ASSERT_FALSE(db_->RM(std::string("keyed/") + tc.file));
  }
}

TEST_F(InsertSelectTest, InsertCreatesFolderAndRefusesTakenKeys) {
  cobaltine_test::BaseRecT base{"base1", "", 5, ""};
  ASSERT_FALSE(db_->NewInsert().To("bases").Insert(&base));
  EXPECT_EQ(ReadText(File("bases/base1")), "{\n  \"db_size\": 5,\n  \"name\": \"base1\"\n}");

  // The new size makes an overwrite visible: the file must still show 5 after the refusal.
  base.DbSize = 6;
  cust_error::Error err = db_->NewInsert().To("bases").Insert(base);
  EXPECT_EQ(err.Text(), "document key:base1 exist");
  EXPECT_EQ(ReadText(File("bases/base1")), "{\n  \"db_size\": 5,\n  \"name\": \"base1\"\n}");

  // Nothing is created for a document that has no key.
  err = Put("tasks", Map{{"Name", Value("x")}});
  EXPECT_EQ(err.Text(), "key field not found");
  EXPECT_FALSE(Exists(File("tasks")));
  err = db_->NewInsert().To("tasks").Insert(Value("not a map"));
  EXPECT_EQ(err.Text(), "invalid type");
  EXPECT_TRUE(db_->NewInsert().To("tasks").Insert(cross_def::MapPtr()) == InvalidDocumentType);
  EXPECT_TRUE(InsertT().To("tasks").Insert(Map{{"ID", Value(1)}}) == IncorrectBaseNotOpened);

  // Keys that are no file names of the collection.
  for (const char* key : {"__$t_.x", "..", "a/b", ""}) {
    // "__$t_." starts the names of temporary files, ".." and "a/b" would lead out of the folder or
    // below it, and the empty key names nothing.
    err = Put("tasks", Map{{"ID", Value(key)}});
    EXPECT_TRUE(cust_error::Is(err, InvalidKey)) << key;
  }
  EXPECT_FALSE(Exists(File("tasks")));
}

// A batch goes in whole or not at all, and a cached listing learns every name.
TEST_F(InsertSelectTest, InsertAllIsAllOrNothing) {
  // Gives every map a v equal to its key, so a document read back can be matched to the key it was
  // stored under.
  auto docs = [](std::vector<const char*> keys) {
    std::vector<cross_def::MapPtr> out;
    for (const char* k : keys) {
      out.push_back(std::make_shared<const Map>(Map{{"ID", Value(k)}, {"v", Value(k)}}));
    }
    return out;
  };
  EXPECT_FALSE(db_->NewInsert().To("tasks").InsertAll({}));
  EXPECT_FALSE(Exists(File("tasks"))) << "an empty batch makes nothing";
  ASSERT_FALSE(Put("tasks", Map{{"ID", Value("a")}}));
  // This select puts the listing in the cache while it holds only a. The checks below then show
  // whether a refused batch leaked names into it and whether the accepted one added its own.
  EXPECT_THAT(Ids(db_->NewSelect().From("tasks").Select()), ElementsAre("a"));  // cached

  struct Case {
    const char* what;
    std::vector<const char*> keys;
    const char* refusal;  // prefix of the error; null: inserted
  };
  // Order matters: the refused batches run while only a is stored, and the accepted one comes
  // last. Every batch opens with b, a good key, so a leftover b would give away a batch that was
  // half done.
  const Case cases[] = {
      {"a taken key", {"b", "a", "c"}, "document key:a exist"},
      {"a key twice", {"b", "c", "b"}, "document key:b exist"},
      {"a key that names no file", {"b", "..", "c"}, "invalid document key"},
      {"a write that fails", {"b", "x", "c"}, "remove "},
      {"new keys", {"b", "c", "d"}, nullptr},
  };
  // The temporary name of "x" is taken by a folder, so its write fails.
  ASSERT_FALSE(::mkdir(File("tasks/__$t_.x").c_str(), 0755));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cust_error::Error err = db_->NewInsert().To("tasks").InsertAll(docs(c.keys));
    if (c.refusal != nullptr) {
      EXPECT_EQ(err.Text().rfind(c.refusal, 0), 0u) << err.Text();
      EXPECT_THAT(Ids(db_->NewSelect().From("tasks").Select()), ElementsAre("a"));
      EXPECT_FALSE(Exists(File("tasks/b")));
      EXPECT_FALSE(Exists(File("tasks/__$t_.b")));
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
  }
  EXPECT_THAT(Ids(db_->NewSelect().From("tasks").Select()), ElementsAre("a", "b", "c", "d"));
  // Both caches are emptied so that d cannot come from memory; the select has to open the file
  // itself.
  db_->CacheFileList().Remove(*db_->CollectionFolder("tasks"));
  db_->CacheDocument().RemoveAllIn(*db_->CollectionFolder("tasks"));
  auto read = db_->NewSelect().From("tasks").PKs({"d"}).Select();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ((*read)[0].Data->at("v"), Value("d")) << "read back from the disk";
}

// The file name comes from the key's value, not its type: 21 and 21.0 both give "21", while 1e6
// gives "1e+06". The largest uint64 lies above the int64 range and still keeps all 20 digits.
TEST_F(InsertSelectTest, KeyTexts) {
  struct Case {
    Value key;
    const char* file;
  } cases[] = {
      {Value(int64_t{21}), "21"},
      {Value(21.0), "21"},
      {Value(1e6), "1e+06"},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value(int8_t{-3}), "-3"},
      {Value(true), "true"},
      {Value("txt"), "txt"},
  };
  for (const auto& tc : cases) {
    ASSERT_FALSE(Put("tasks", Map{{"ID", tc.key}})) << tc.file;
    EXPECT_THAT(FolderEntries(File("tasks")), ElementsAre(tc.file));
    // Removing the file keeps the folder at one entry for ElementsAre and frees "21" for the
    // second case, which uses the same name.
    ASSERT_FALSE(db_->RM(std::string("tasks/") + tc.file));
  }
  // Null and a map have no text form as a key, and this is reported apart from a text that is no
  // valid file name.
  EXPECT_TRUE(cust_error::Is(Put("tasks", Map{{"ID", Value()}}), InvalidKeyValue));
  EXPECT_TRUE(cust_error::Is(Put("tasks", Map{{"ID", Value(Map{})}}), InvalidKeyValue));
}

TEST_F(InsertSelectTest, SelectByKeysAndWhole) {
  auto missing = db_->NewSelect().From("tasks").Select();
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(cust_error::Is(missing.error(), FolderNotFound));

  ASSERT_FALSE(Put("tasks", Map{{"ID", Value("b")}}));
  // Caches a listing of b alone, which sets the order expected further down.
  EXPECT_THAT(Ids(db_->NewSelect().From("tasks").Select()), ElementsAre("b"));
  for (const char* k : {"a", "c"}) ASSERT_FALSE(Put("tasks", Map{{"ID", Value(k)}}));
  EXPECT_THAT(Ids(db_->NewSelect().From("tasks").PKs({"c", "a", "c"}).Select()),
              ElementsAre("c", "a", "c"));
  auto one_missing = db_->NewSelect().From("tasks").PKs({"a", "zz"}).Select();
  ASSERT_FALSE(one_missing.ok());
  // A well-formed key without a file fails only when the document is read, whereas "../x" below is
  // refused by the key check before any read.
  EXPECT_TRUE(cust_error::Is(one_missing.error(), ErrNotExist));
  EXPECT_TRUE(
      cust_error::Is(db_->NewSelect().From("tasks").PKs({"../x"}).Select().error(), InvalidKey));

  // Created since the listing was cached: at the end; a fresh listing is in
  // name order.
  EXPECT_THAT(Ids(db_->NewSelect().From("tasks").Select()), ElementsAre("b", "a", "c"));
  // "0" sorts before the others, so its place at the end proves that the cached listing was
  // extended and not read anew.
  ASSERT_FALSE(Put("tasks", Map{{"ID", Value("0")}}));
  EXPECT_THAT(Ids(db_->NewSelect().From("tasks").Select()), ElementsAre("b", "a", "c", "0"));
  db_->CacheFileList().Remove(*db_->CollectionFolder("tasks"));
  EXPECT_THAT(Ids(db_->NewSelect().From("tasks").Select()), ElementsAre("0", "a", "b", "c"));

  // The same map objects every time.
  auto first = db_->NewSelect().From("tasks").Select();
  auto second = db_->NewSelect().From("tasks").Select();
  ASSERT_TRUE(first.ok() && second.ok());
  // Data is a shared pointer, so this compares addresses: equal means both selects got the same
  // cached map.
  for (size_t i = 0; i < first->size(); ++i) EXPECT_EQ((*first)[i].Data, (*second)[i].Data);

  ASSERT_FALSE(::mkdir(File("empty").c_str(), 0755));
  auto empty = db_->NewSelect().From("empty").Select();
  ASSERT_TRUE(empty.ok());
  EXPECT_THAT(*empty, IsEmpty());
  EXPECT_TRUE(SelectT().From("tasks").Select().error() == SelectIsClosed);
}

TEST_F(InsertSelectTest, OneDamagedDocumentFailsTheSelect) {
  for (const char* k : {"a", "b"}) ASSERT_FALSE(Put("tasks", Map{{"ID", Value(k)}}));
  WriteText(File("tasks/c"), "");
  auto recs = db_->NewSelect().From("tasks").Select();
  ASSERT_FALSE(recs.ok());
  EXPECT_EQ(recs.error().Text(), "empty document");
}

TEST_F(InsertSelectTest, WindowOverNames) {
  for (const char* k : {"a", "b", "c", "d"}) ASSERT_FALSE(Put("tasks", Map{{"ID", Value(k)}}));
  // With four names, skip 1 and last 2 cut one off the end and keep the two before it: b and c.
  // Skip 3 with top 10 starts at d and stops at the end of the list. A skip of 10 is cut to 4 and
  // leaves nothing, and top 0 with last 0 means no window at all.
  struct Case {
    int skip, top, last;
    std::vector<std::string> ids;
  } cases[] = {
      {1, 2, 0, {"b", "c"}},
      {1, -1, 2, {"b", "c"}},
      {3, -1, 0, {"a", "b", "c", "d"}},
      {0, -1, 2, {"c", "d"}},
      {3, 10, 0, {"d"}},
      {10, 2, 0, {}},
      {10, -1, 3, {}},
      {0, 0, 0, {"a", "b", "c", "d"}},
  };
  for (const auto& tc : cases) {
    auto recs = db_->NewSelect().From("tasks").Skip(tc.skip).Top(tc.top).Last(tc.last).Select();
    EXPECT_THAT(Ids(recs), ElementsAreArray(tc.ids)) << tc.skip << " " << tc.top << " " << tc.last;
  }
}

TEST_F(InsertSelectTest, ConditionsAndFields) {
  for (int i = 1; i <= 4; ++i) {
    ASSERT_FALSE(Put("tasks", Map{{"ID", Value(int64_t{i})},
                                  {"name", Value(i % 2 ? "odd" : "even")},
                                  {"extra", Value(true)}}));
  }
  EXPECT_THAT(Ids(db_->NewSelect().From("tasks").Where("[ID] > 1 AND [name] == \"odd\"").Select()),
              ElementsAre("3"));
  // The condition replaces the predicate's answer; a failed evaluation is a no.
  EXPECT_THAT(Ids(db_->NewSelect()
                      .From("tasks")
                      .WhereFunc([](const Map&) { return false; })
                      .Where("[ID] >= 3")
                      .Select()),
              ElementsAre("3", "4"));
  // Failing to evaluate differs from failing to parse: this drops the documents, while "[ID] =="
  // below makes the select itself fail.
  EXPECT_THAT(Ids(db_->NewSelect().From("tasks").Where("[missing] == 1").Select()), IsEmpty());
  EXPECT_THAT(Ids(db_->NewSelect()
                      .From("tasks")
                      .WhereFunc([](const Map& d) { return d.at("name") == Value("even"); })
                      .Select()),
              ElementsAre("2", "4"));
  EXPECT_FALSE(db_->NewSelect().From("tasks").Where("[ID] ==").Select().ok());

  // The condition is parsed, and its pattern compiled, once per request.
  const uint64_t compiled = PatternCompileCount();
  EXPECT_THAT(Ids(db_->NewSelect().From("tasks").Where("[name] =~ /^od/").Select()),
              ElementsAre("1", "3"));
  EXPECT_EQ(PatternCompileCount(), compiled + 1);

  auto narrowed = db_->NewSelect().From("tasks").PKs({"1"}).Fields({"name", "none"}).Select();
  ASSERT_TRUE(narrowed.ok());
  ASSERT_EQ(narrowed->size(), 1u);
  // Wrapped in Value to compare contents, because narrowing builds a new map; the unknown field
  // "none" is passed over.
  EXPECT_EQ(Value((*narrowed)[0].Data), Value(Map{{"name", Value("odd")}}));
  EXPECT_THAT(Ids(db_->NewSelect().From("tasks").Fields({"none"}).Select()), IsEmpty());
}

// Turns a lambda into a trigger and counts its runs, so a test can tell a trigger that decided
// from one that was never asked.
class TriggerFn : public TriggerT {
 public:
  explicit TriggerFn(std::function<TriggerResultT(const cross_def::MapPtr&)> fn)
      : fn_(std::move(fn)) {}
  TriggerResultT F(CobaltineT&, std::string_view, const cross_def::MapPtr& doc,
                   const OptionsInstT&) override {
    ++calls;
    return fn_(doc);
  }
  int calls = 0;

 private:
  std::function<TriggerResultT(const cross_def::MapPtr&)> fn_;
};

TEST_F(InsertSelectTest, InsertTriggers) {
  auto options = cobaltine_test::ServerOptions();
  auto cancel = std::make_shared<TriggerFn>([](const cross_def::MapPtr& d) {
    TriggerResultT r;
    r.cancel = d->count("skip") > 0;
    return r;
  });
  auto replace = std::make_shared<TriggerFn>([](const cross_def::MapPtr&) {
    TriggerResultT r;
    r.replacement = Doc({{"ID", Value("other")}, {"by", Value("trigger")}});
    return r;
  });
  auto fail = std::make_shared<TriggerFn>([](const cross_def::MapPtr&) {
    return TriggerResultT{false, nullptr, cust_error::Error::Plain("refused")};
  });
  options.TriggerInsert["/tasks/"] = cancel;  // runs first: the map is in byte order
  // Both this pattern and "/tasks/" fit the folder tasks, so a document the first trigger lets
  // through reaches this one.
  options.TriggerInsert["tasks*"] = replace;
  options.TriggerInsert["sched*"] = fail;
  Reopen(options);

  ASSERT_FALSE(Put("tasks", Map{{"ID", Value("1")}, {"skip", Value(true)}}));
  EXPECT_FALSE(Exists(File("tasks/1")));
  ASSERT_FALSE(Put("tasks", Map{{"ID", Value("1")}}));
  // The key found before the triggers stays.
  EXPECT_EQ(ReadText(File("tasks/1")), "{\n  \"ID\": \"other\",\n  \"by\": \"trigger\"\n}");
  EXPECT_EQ(Put("schedules", Map{{"Id", Value("1")}}).Text(), "refused");
  EXPECT_FALSE(Exists(File("schedules")));
  // Both inserts into tasks ask the first trigger, the cancelled one included; the prefix of
  // schedules ends in "/schedules/" and does not match it.
  EXPECT_EQ(cancel->calls, 2);
  EXPECT_EQ(fail->calls, 1);
}

// CalcOption matches prefixes as written, so "/udl" would miss the entry for "udl". The builders
// trim the slashes first, and insert and select therefore agree on key and encoder.
TEST_F(InsertSelectTest, LeadingSlashNamesTheSameSealedCollection) {
  cobaltine_test::UserRecT user = cobaltine_test::SampleUser();
  ASSERT_FALSE(db_->NewInsert().To("/udl").Insert(user));
  std::string file = ReadText(File("udl/c0ffee"));
  EXPECT_EQ(file.size(), 12 + 55 + 16u);  // sealed MessagePack, not plain JSON
  auto recs = db_->NewSelect().From("udl/").Select();
  ASSERT_TRUE(recs.ok()) << recs.error().Text();
  EXPECT_EQ((*recs)[0].Data->at("login"), Value("op"));
}

}  // namespace
}  // namespace cobaltine
