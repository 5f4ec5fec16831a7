/*
 * Runs the store against real files: path and key checks, the JSON and sealed file formats,
 * damaged content, temporary files, listings and removal. Fixture tests derive a folder and
 * options from one collection name, pass both to PutDocument or GetDocument, and compare the
 * outcome with the disk. Some change files directly, behind the store, to tell an answer from the
 * caches apart from one read off the disk. PutDocument needs an existing folder, hence MakeFolder
 * first, while Insert creates the folders it lacks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cobaltine/cobaltine.h"
#include "cobaltine/crypt/crypt.h"
#include "cobaltine/test_util.h"
#include "foundation/util/crypto.h"

namespace cobaltine {
namespace {

using cobaltine_test::Doc;
using cobaltine_test::Exists;
using cobaltine_test::FolderEntries;
using cobaltine_test::FromHex;
using cobaltine_test::Hex;
using cobaltine_test::kSampleUserHex;
using cobaltine_test::kUdlKey;
using cobaltine_test::ReadText;
using cobaltine_test::WriteText;
using cross_def::Map;
using cross_def::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class StoreTest : public cobaltine_test::StoreFixture {
 protected:
  void SetUp() override {
    // Set before the base fixture runs, so records converted from then on take their keys from the
    // "db" tags. The name is process-wide and outlives the test.
    SetDefaultTagName("db");
    StoreFixture::SetUp();
  }
  // Dereferences the result unchecked, so it takes valid collection paths only; tests of bad paths
  // call CollectionFolder themselves.
  std::string Folder(const char* collection) { return *db_->CollectionFolder(collection); }
  OptionsInstT Opt(const char* collection) { return db_->Options().CalcOption(collection); }
  // A failed ASSERT returns from this helper only, and the calling test runs on.
  void MakeFolder(const char* collection) { ASSERT_FALSE(MakeFolders(Folder(collection))); }
};

TEST(OpenTest, RootAndName) {
  struct Case {
    const char* path;
    const char* root;
    const char* name;
  } cases[] = {
      {"/data/cfg/main.cfg", "/data/cfg", "main.cfg"},
      {"cfg/main.cfg", "cfg", "main.cfg"},
      {"main.cfg", ".", "main.cfg"},  // the current folder, never the file-system root
      {"/main.cfg", "/", "main.cfg"},
      {"/data/./cfg//main.cfg", "/data/cfg", "main.cfg"},
  };
  for (const auto& tc : cases) {
    auto db = CobaltineT::Open(tc.path, {});
    ASSERT_TRUE(db.ok()) << tc.path;
    EXPECT_EQ((*db)->Path(), tc.root) << tc.path;
    EXPECT_EQ((*db)->Name(), tc.name) << tc.path;
  }
  // With "." as root the folder keeps the "./" prefix, so it stays a relative path.
  auto bare = CobaltineT::Open("main.cfg", {});
  EXPECT_EQ(*(*bare)->CollectionFolder("bases"), "./bases");
  // No name at all, a trailing slash that leaves the name empty, and an embedded NUL. The explicit
  // length 4 matters: built from the literal alone, the view would end at the NUL and hold just
  // "c".
  for (std::string_view bad :
       {std::string_view(""), std::string_view("cfg/"), std::string_view("c\0fg", 4)}) {
    auto db = CobaltineT::Open(bad, {});
    ASSERT_FALSE(db.ok());
    EXPECT_TRUE(db.error() == IncorrectBaseName);
    EXPECT_EQ(db.error().Text(), "#10000 incorrect base name");
  }
}

TEST(PrjErrorTest, Texts) {
  EXPECT_EQ(cust_error::Error(SelectIsClosed).Text(), "#30000 select is closed");
  EXPECT_EQ(cust_error::Error::WithContext(SelectIsClosed, "load").Text(),
            "load: #30000 select is closed");
  EXPECT_EQ(cust_error::Error(FieldsNotFound).Code(), 60000);
  // Same code as the server's table would not make it the store's error.
  EXPECT_FALSE(cust_error::Is(cust_error::Error(IncorrectBaseNotOpened), FolderNotFound));
}

TEST_F(StoreTest, CollectionPathsAreChecked) {
  // Slashes at either end are dropped, however many there are; an empty segment in the middle, as
  // in "a//b" below, is refused.
  for (const char* ok : {"bases", "/bases", "bases/", "//bases//"}) {
    EXPECT_EQ(*db_->CollectionFolder(ok), Root() + "/bases") << ok;
  }
  // A leading dot is fine in a segment; what is refused is a segment that is exactly "." or "..".
  EXPECT_EQ(*db_->CollectionFolder("grp/b1/.g7"), Root() + "/grp/b1/.g7");
  for (std::string_view bad :
       {std::string_view(""), std::string_view("/"), std::string_view("a//b"),
        std::string_view("a/../b"), std::string_view(".."), std::string_view("./a"),
        std::string_view("a\\b"), std::string_view("a\0b", 3)}) {
    auto r = db_->CollectionFolder(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(cust_error::Is(r.error(), InvalidCollection)) << bad;
  }
}

TEST_F(StoreTest, KeysAreChecked) {
  MakeFolder("bases");
  // The last key starts with the prefix of the store's temporary files. Listings skip such names,
  // so a document stored under one would never be listed.
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("a\\b"),
                               std::string_view("a\0b", 3), std::string_view("__$t_.x")}) {
    cust_error::Error err =
        db_->PutDocument(bad, Folder("bases"), Doc({{"name", Value("x")}}), Opt("bases"));
    EXPECT_TRUE(cust_error::Is(err, InvalidKey)) << bad;
    EXPECT_TRUE(
        cust_error::Is(db_->GetDocument(bad, Folder("bases"), Opt("bases")).error(), InvalidKey));
  }
  // The refusal comes before anything is created, so not even a temporary file is left.
  EXPECT_THAT(FolderEntries(Folder("bases")), IsEmpty());
}

TEST_F(StoreTest, JsonDocumentFileAndReadBack) {
  MakeFolder("bases");
  cobaltine_test::BaseRecT base{"base1", "/data/b1<x>", 1024, "not stored"};
  ASSERT_FALSE(db_->PutDocument("base1", Folder("bases"), base, Opt("bases")));
  EXPECT_EQ(ReadText(File("bases/base1")), R"({
  "db_size": 1024,
  "name": "base1",
  "path": "/data/b1\u003cx\u003e"
})");
  auto doc = db_->GetDocument("base1", Folder("bases"), Opt("bases"));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(Value(*doc), Value(Map{{"db_size", Value(int64_t{1024})},
                                   {"name", Value("base1")},
                                   {"path", Value("/data/b1<x>")}}));
  // One shared map for every reader.
  auto again = db_->GetDocument("base1", Folder("bases"), Opt("bases"));
  EXPECT_EQ(doc->get(), again->get());
}

TEST_F(StoreTest, SealedUserDocument) {
  MakeFolder("udl");
  ASSERT_FALSE(db_->PutDocument("c0ffee", Folder("udl"), cobaltine_test::SampleUser(), Opt("udl")));
  std::string file = ReadText(File("udl/c0ffee"));
  cross_def::Bytes sealed(file.begin(), file.end());
  const cross_def::Bytes plain = FromHex(kSampleUserHex);
  // Sealing adds exactly a nonce and a tag to the plain bytes, with no padding or header.
  ASSERT_EQ(sealed.size(), kNonceSize + plain.size() + kTagSize);
  auto opened = DecryptAES(kUdlKey, sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(Hex(*opened), kSampleUserHex);

  // Read back from the file itself, not from the bytes the write cached.
  Reopen(cobaltine_test::ServerOptions());
  auto doc = db_->GetDocument("c0ffee", Folder("udl"), Opt("udl"));
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  // The sealed format keeps the width of a number: id returns as int32_t and level as uint8_t,
  // where the JSON tests expect int64_t.
  EXPECT_EQ((*doc)->at("id"), Value(int32_t{7}));
  EXPECT_TRUE((*doc)->at("level").Is<uint8_t>());
  EXPECT_EQ((*doc)->count("Password"), 0u);
}

TEST_F(StoreTest, DamagedDocumentsFail) {
  MakeFolder("udl");
  MakeFolder("bases");
  // Properly sealed, but under another key, so its length is right and only authentication can
  // reject it.
  auto other_key = EncryptAES("fedcba9876543210fedcba9876543210", FromHex(kSampleUserHex));
  struct Case {
    const char* collection;
    std::string content;
    const cust_error::ErrorEntry* cause;  // null: any failure
  } cases[] = {
      {"udl", std::string(5, 'x'), &util::ErrAuthentication},
      {"udl", std::string(20, 'x'), &util::ErrAuthentication},
      {"udl", std::string(other_key->begin(), other_key->end()), &util::ErrAuthentication},
      {"udl", "", &EmptyDocument},
      {"bases", "", &EmptyDocument},
      {"bases", "{\"a\":", nullptr},
      {"bases", "[1]", nullptr},
  };
  for (const auto& tc : cases) {
    // Every case reuses the name "d" and bypasses the store, so a cached entry from an earlier
    // round would hide the new content.
    WriteText(File(std::string(tc.collection) + "/d"), tc.content);
    auto doc = db_->GetDocument("d", Folder(tc.collection), Opt(tc.collection));
    ASSERT_FALSE(doc.ok()) << tc.content.size();
    if (tc.cause != nullptr) {
      EXPECT_TRUE(cust_error::Is(doc.error(), *tc.cause)) << doc.error().Text();
    }
    // A failed read must cache nothing, or a repaired file would go unnoticed.
    EXPECT_FALSE(db_->CacheDocument().Get(Folder(tc.collection) + "/d").has_value());
  }
  auto missing = db_->GetDocument("none", Folder("bases"), Opt("bases"));
  EXPECT_TRUE(cust_error::Is(missing.error(), ErrNotExist));
  EXPECT_EQ(cust_error::Error(EmptyDocument).Text(), "empty document");
}

TEST_F(StoreTest, ReadAfterWriteDecodesCachedBytes) {
  MakeFolder("tasks");
  ASSERT_FALSE(db_->PutDocument("1", Folder("tasks"), Doc({{"ID", Value(1.0)}}), Opt("tasks")));
  // The write left its bytes in the cache: the file is not opened again.
  ASSERT_EQ(::unlink(File("tasks/1").c_str()), 0);
  auto doc = db_->GetDocument("1", Folder("tasks"), Opt("tasks"));
  ASSERT_TRUE(doc.ok());
  // The number went in as the double 1.0 and is expected back as an integer, since the cache holds
  // encoded text that has to be decoded again.
  EXPECT_EQ((*doc)->at("ID"), Value(int64_t{1}));
}

TEST_F(StoreTest, WritesGoThroughATemporaryFile) {
  MakeFolder("tasks");
  const std::string folder = Folder("tasks");
  // A leftover of a crash, read-only, does not block the next write.
  WriteText(folder + "/__$t_.1", "torn");
  ::chmod((folder + "/__$t_.1").c_str(), 0444);
  // The first write has to get past the read-only leftover, the second has to replace an existing
  // document.
  ASSERT_FALSE(db_->PutDocument("1", folder, Doc({{"ID", Value("a")}}), Opt("tasks")));
  ASSERT_FALSE(db_->PutDocument("1", folder, Doc({{"ID", Value("b")}}), Opt("tasks")));
  EXPECT_THAT(FolderEntries(folder), ElementsAre("1"));
  EXPECT_EQ(ReadText(folder + "/1"), "{\n  \"ID\": \"b\"\n}");
  struct stat st;
  ASSERT_EQ(::stat((folder + "/1").c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644u & ~[] {
        // The mask can only be read by setting it, so it is put back at once. With a mask of 022
        // the expected mode is 0644, with 077 it is 0600.
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());

  // A document that grants writing to nobody is not replaced.
  ::chmod((folder + "/1").c_str(), 0444);
  // Renaming over a file needs write permission on the folder, not on the file, so the rename
  // alone would succeed; the refusal depends on the document's own mode.
  cust_error::Error err = db_->PutDocument("1", folder, Doc({{"ID", Value("c")}}), Opt("tasks"));
  EXPECT_TRUE(cust_error::Is(err, ErrPermission)) << err.Text();
  EXPECT_EQ(ReadText(folder + "/1"), "{\n  \"ID\": \"b\"\n}");

  // Without its folder nothing is written.
  err = db_->PutDocument("1", Root() + "/none", Doc({{"ID", Value("c")}}), Opt("tasks"));
  EXPECT_TRUE(cust_error::Is(err, ErrNotExist));
}

TEST_F(StoreTest, ListingSkipsFoldersAndTemporaryFiles) {
  MakeFolder("grp/b1");
  const std::string folder = Folder("grp/b1");
  WriteText(folder + "/b", "{}");
  WriteText(folder + "/a", "{}");
  WriteText(folder + "/__$t_.c", "{}");
  MakeFolder("grp/b1/.g1");
  auto recs = db_->NewSelect().From("grp/b1").Select();
  // The files were created as b, then a, so this also pins the sorted order.
  EXPECT_THAT(Ids(recs), ElementsAre("a", "b"));

  auto missing = db_->NewSelect().From("grp/none").Select();
  ASSERT_FALSE(missing.ok());
  // One error answers to both the store's own sentinel and the system's cause.
  EXPECT_TRUE(cust_error::Is(missing.error(), FolderNotFound));
  EXPECT_TRUE(cust_error::Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().Text(),
            "#20000 folder not found\nopen " + Root() + "/grp/none: No such file or directory");
  // Were the failure cached, a folder created later could stay invisible.
  EXPECT_FALSE(db_->CacheFileList().Get(Folder("grp/none")).has_value());
}

TEST_F(StoreTest, RMRemovesTreesAndCacheEntries) {
  for (const char* c : {"grp/base1", "grp/base1/.g7", "grp/base10", "grp/base2"}) {
    ASSERT_FALSE(db_->NewInsert().To(c).Insert(Map{{"id", Value("1")}})) << c;
    // Selecting fills the listing cache, so the checks after RM have entries to miss.
    ASSERT_TRUE(db_->NewSelect().From(c).Select().ok());
  }
  ASSERT_FALSE(db_->RM("grp/base1"));
  EXPECT_FALSE(Exists(File("grp/base1")));
  // "grp/base1" is a textual prefix of "grp/base10", yet the sibling's files must survive.
  EXPECT_TRUE(Exists(File("grp/base10/1")));
  // The caches are cleared more widely than the disk: base10 loses its entries although its files
  // remain, which costs no more than another read. base2 does not share the prefix and keeps its
  // listing.
  for (const char* c : {"grp/base1", "grp/base1/.g7", "grp/base10"}) {
    EXPECT_FALSE(db_->CacheFileList().Get(Folder(c)).has_value()) << c;
    EXPECT_FALSE(db_->CacheDocument().Get(Folder(c) + "/1").has_value()) << c;
  }
  EXPECT_TRUE(db_->CacheFileList().Get(Folder("grp/base2")).has_value());
  // Removing something that does not exist is not an error.
  EXPECT_FALSE(db_->RM("grp/missing"));
  // RM resolves ".." and accepts the path if it ends below the root, whereas CollectionFolder
  // refuses ".." outright.
  EXPECT_FALSE(db_->RM("/grp/../grp/base10"));
  EXPECT_FALSE(Exists(File("grp/base10")));

  // A removed document leaves its folder's cached listing too.
  ASSERT_FALSE(db_->RM("grp/base2/1"));
  // The listing cached for base2 above still held "1". The folder itself remains, so the result is
  // an empty list and not FolderNotFound.
  auto recs = db_->NewSelect().From("grp/base2").Select();
  ASSERT_TRUE(recs.ok()) << recs.error().Text();
  EXPECT_THAT(Ids(recs), IsEmpty());
}

TEST_F(StoreTest, RMStaysBelowTheRoot) {
  ASSERT_FALSE(db_->NewInsert().To("bases").Insert(Map{{"name", Value("b")}}));
  // "bases/.." resolves to the root itself and "../cfg" to a place beside it; neither lies below
  // the root.
  for (std::string_view bad :
       {std::string_view(""), std::string_view("/"), std::string_view("."), std::string_view(".."),
        std::string_view("bases/../.."), std::string_view("bases/.."), std::string_view("../cfg"),
        std::string_view("a\\b"), std::string_view("a\0b", 3)}) {
    cust_error::Error err = db_->RM(bad);
    EXPECT_TRUE(cust_error::Is(err, InvalidCollection)) << bad;
  }
  // Without this document, a removal wrongly carried out by one of the calls above could pass
  // unnoticed.
  EXPECT_TRUE(Exists(File("bases/b")));
}

}  // namespace
}  // namespace cobaltine
