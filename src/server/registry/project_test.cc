/*
 * Checks the options table, the choice of the sealing key and the opening of the store against
 * real files in scratch folders. The tests that compare keys write through one ProjectT and read
 * through another, so what the second one sees comes from disk. Tests that reach UdlKeySetting pin
 * the environment variable with ScopedEnv first; the others call OpenWithKey, which does not
 * consult it.
 */
#include "server/registry/project.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cobaltine/encoders/json.h"
#include "cobaltine/encoders/msgpack.h"
#include "foundation/util/crypto.h"
#include "server/registry/registry_fixture_for_test.h"

namespace server {
namespace {

using cross_def::Map;
using cross_def::Value;
using server_test::ReadText;
using server_test::ScopedEnv;
using server_test::TempDir;
using server_test::WriteText;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Paths below "grp" have no entry of their own and must take the one of their first element, while
// "anything" and "udlx" must fall back to the defaults.
TEST(ProjectTest, CollectionOptions) {
  cobaltine::OptionsT o = StoreOptions("k0123456789abcdef0123456789abcde");
  struct Case {
    const char* path;
    const char* pk;
    const char* tag;
    const cobaltine::EncoderT* encoder;
    bool sealed;
  } cases[] = {
      {"tasks", "ID", "tasks", &cobaltine::Json, false},
      {"schedules", "Id", "schedules", &cobaltine::Json, false},
      {"bases", "name", "bases", &cobaltine::Json, false},
      {"grp", "id", "group", &cobaltine::Json, false},
      {"grp/base1", "id", "group", &cobaltine::Json, false},     // a base's groups
      {"grp/base1/g7", "id", "group", &cobaltine::Json, false},  // a group's references
      {"udl", "HashLogin", "users", &cobaltine::Msg, true},
      {"wchecker", "start_time", "wchecker", &cobaltine::Json, false},
      {"anything", "id", "prj", &cobaltine::Json, false},
      {"udlx", "id", "prj", &cobaltine::Json, false},  // an entry names a whole element
  };
  for (const auto& c : cases) {
    cobaltine::OptionsInstT inst = o.CalcOption(c.path);
    EXPECT_EQ(inst.PK, c.pk) << c.path;
    EXPECT_EQ(inst.Tag, c.tag) << c.path;
    // Encoders are compared by address, since the table stores pointers to the shared encoder
    // objects.
    EXPECT_EQ(&inst.GetEncoder(), c.encoder) << c.path;
    EXPECT_EQ(inst.Encryption, c.sealed) << c.path;
    // An unsealed collection must show no key at all, which would catch the "udl" key spreading to
    // the defaults or to another entry.
    EXPECT_EQ(inst.SecureKey, c.sealed ? "k0123456789abcdef0123456789abcde" : "") << c.path;
    EXPECT_TRUE(inst.Ident) << c.path;
  }
}

TEST(ProjectTest, OpenSplitsThePathAndCreatesNothing) {
  TempDir dir;
  ProjectT prj;
  EXPECT_EQ(prj.DB(), nullptr);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(prj.OpenWithKey(dir.path() + "/cfg/main.cfg", std::string(kDefaultUdlKey)));
  ASSERT_NE(prj.DB(), nullptr);
  EXPECT_EQ(prj.DB()->Path(), dir.path() + "/cfg");
  EXPECT_EQ(prj.DB()->Name(), "main.cfg");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/cfg"));

  // An empty data root: the store sits in "cfg" below the working folder.
  ProjectT bare;
  ASSERT_FALSE(bare.OpenWithKey("cfg/main.cfg", std::string(kDefaultUdlKey)));
  EXPECT_EQ(bare.DB()->Path(), "cfg");

  // A failed open leaves no handle behind, even after a good one.
  auto err = prj.OpenWithKey(dir.path() + "/cfg/", std::string(kDefaultUdlKey));
  // The path ends in a slash, so nothing is left for the base name after the split.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "#10000 incorrect base name");
  EXPECT_EQ(prj.DB(), nullptr);
}

TEST(ProjectTest, DocumentForms) {
  TempDir dir;
  ProjectT prj;
  ASSERT_FALSE(prj.OpenWithKey(dir.path() + "/cfg/main.cfg", std::string(kDefaultUdlKey)));
  // The folders do not exist yet: the insert creates them, one for each element of the collection
  // path, and the "id" value becomes the file name.
  ASSERT_FALSE(prj.DB()->NewInsert().To("grp/b1/g7").Insert(Map{{"id", Value("l1")}}));
  EXPECT_EQ(ReadText(dir.path() + "/cfg/grp/b1/g7/l1"), "{\n  \"id\": \"l1\"\n}");

  ASSERT_FALSE(prj.DB()->NewInsert().To("udl").Insert(
      Map{{"HashLogin", Value(uint64_t{42})}, {"login", Value("op")}}));
  // The integer key 42 becomes the file name "42", the same decimal form the user registry uses to
  // address its documents.
  std::string sealed = ReadText(dir.path() + "/cfg/udl/42");
  EXPECT_THAT(sealed, Not(HasSubstr("op")));
  // Sealing adds 12 + 16 bytes to the MessagePack text. That text is 12 bytes up to the integer
  // marker (map header, string header, nine letters, marker), 8 for the integer at full width, and
  // 9 for "login" (1 + 5) and "op" (1 + 2), so the file has 57 bytes.
  EXPECT_EQ(sealed.size(), 12 + 16 + std::string_view("\x82\xa9HashLogin\xcf").size() + 8 + 9);
}

TEST(ProjectTest, SealedUnderAnotherKeyFailsWhileJsonStaysReadable) {
  TempDir dir;
  std::string path = dir.path() + "/cfg/main.cfg";
  {
    ProjectT prj;
    ASSERT_FALSE(prj.OpenWithKey(path, std::string(kDefaultUdlKey)));
    ASSERT_FALSE(prj.DB()->NewInsert().To("udl").Insert(Map{{"HashLogin", Value("7")}}));
    ASSERT_FALSE(prj.DB()->NewInsert().To("bases").Insert(Map{{"name", Value("b1")}}));
  }
  ProjectT other;
  // Opening does not try the key on stored documents, so a wrong one goes unnoticed until a sealed
  // document is read.
  ASSERT_FALSE(other.OpenWithKey(path, std::string(32, 'x')));
  auto users = other.DB()->NewSelect().From("udl").Select();
  ASSERT_FALSE(users.ok());
  EXPECT_TRUE(cust_error::Is(users.error(), util::ErrAuthentication)) << users.error().Text();
  // The same handle still reads "bases", because that collection is not encrypted and its
  // documents do not depend on the key.
  auto bases = other.DB()->NewSelect().From("bases").Select();
  ASSERT_TRUE(bases.ok()) << bases.error().Text();
  EXPECT_EQ(bases->size(), 1u);
}

TEST(ProjectTest, UdlKeySetting) {
  const std::string kFileKey = "file-key-0123456789abcdef0123456";  // 32 bytes
  const std::string kEnvKey = "env-key-0123456789abcdef01234567";
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::string> file;  // text of cfg/udl.key
    mode_t mode;
    std::optional<std::string> want;  // nullopt: refused
  } cases[] = {
      {"default", std::nullopt, std::nullopt, 0600, std::string(kDefaultUdlKey)},
      {"env wins", kEnvKey, kFileKey, 0600, kEnvKey},
      {"file", std::nullopt, kFileKey + "\n", 0600, kFileKey},
      {"file without line break", std::nullopt, kFileKey, 0400, kFileKey},
      {"file readable by others", std::nullopt, kFileKey, 0644, std::nullopt},
      {"short file key", std::nullopt, "short-secret\n", 0600, std::nullopt},
      {"short env key", "short-secret", std::nullopt, 0600, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Applied for rows without a value too: it then unsets the variable, so one inherited from the
    // shell cannot decide the result.
    ScopedEnv env(kUdlKeyEnv, c.env);
    if (c.file) {
      std::string file = dir.path() + "/udl.key";
      WriteText(file, *c.file);
      // The mode is set explicitly because the one a new file gets depends on the umask of the
      // process.
      ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    }
    auto key = UdlKeySetting(dir.path());
    if (c.want) {
      ASSERT_TRUE(key.ok()) << c.name << ": " << key.error().Text();
      EXPECT_EQ(*key, *c.want) << c.name;
    } else {
      ASSERT_FALSE(key.ok()) << c.name;
      // Both short keys contain "secret", so an error text that quoted a rejected key would be
      // caught here. The next check does the same for the full-length key refused for its file
      // mode.
      EXPECT_THAT(key.error().Text(), Not(HasSubstr("secret"))) << c.name;
      EXPECT_THAT(key.error().Text(), Not(HasSubstr(kFileKey))) << c.name;
    }
  }
}

TEST(ProjectTest, OpenTakesTheKeyFileBesideTheStore) {
  TempDir dir;
  ScopedEnv env(kUdlKeyEnv, std::nullopt);
  std::string path = dir.path() + "/cfg/main.cfg";
  ASSERT_TRUE(std::filesystem::create_directory(dir.path() + "/cfg"));
  {
    ProjectT prj;
    // Seals one document under a key that is not the default, so the opens below show which key
    // Open chose.
    ASSERT_FALSE(prj.OpenWithKey(path, std::string(32, 'k')));
    ASSERT_FALSE(prj.DB()->NewInsert().To("udl").Insert(Map{{"HashLogin", Value("7")}}));
  }
  ProjectT with_default;
  ASSERT_FALSE(with_default.Open(path));
  // No key file exists yet, so Open took the default key. The open itself succeeds and only the
  // read fails.
  EXPECT_FALSE(with_default.DB()->NewSelect().From("udl").Select().ok());

  std::string key_file = dir.path() + "/cfg/udl.key";
  WriteText(key_file, std::string(32, 'k') + "\n");
  ASSERT_EQ(::chmod(key_file.c_str(), 0600), 0);
  ProjectT with_file;
  ASSERT_FALSE(with_file.Open(path));
  EXPECT_TRUE(with_file.DB()->NewSelect().From("udl").Select().ok());

  // The key is still the right one; the wider file mode alone must make Open fail.
  ASSERT_EQ(::chmod(key_file.c_str(), 0644), 0);
  ProjectT refused;
  EXPECT_TRUE(refused.Open(path));
  EXPECT_EQ(refused.DB(), nullptr);
}

}  // namespace
}  // namespace server
