// The import of the legacy users file, on files made by a small generator of
// the stated layout: versions, deleted and broken records, and that a failure
// loses no user and leaves the file.
#include "server/registry/legacy_users.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cobaltine/options.h"
#include "foundation/cust_error/errors.h"
#include "foundation/util/big_endian.h"
#include "foundation/util/crypto.h"
#include "server/registry/project.h"
#include "server/registry/registry_fixture_for_test.h"

namespace server {
namespace {

using server_test::LogCapture;
using server_test::TempDir;

// The defaults let a test name just the fields it is about.
struct LegacyUser {
  uint64_t id = 0;
  std::string login = {};
  std::string token = {};
  bool deleted = false;
  bool create_backup = false;
  std::string ip = {};
};

// Builds one sealed record: a 12-byte nonce, the ciphertext and a 16-byte tag. Those 28 bytes turn
// an opened record of 598 bytes into the 626 bytes it takes in the file.
std::vector<uint8_t> Seal(const std::vector<uint8_t>& plain, const std::string& passphrase) {
  // The key is the hash's text itself: the 32 hex digits of an MD5 are the 32 bytes that AES-256
  // takes.
  const std::string key = util::CreateHash(passphrase);
  std::vector<uint8_t> out(12 + plain.size() + 16);
  for (int i = 0; i < 12; ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                  EVP_CIPHER_CTX_free);
  int n = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                     reinterpret_cast<const uint8_t*>(key.data()), out.data());
  EVP_EncryptUpdate(ctx.get(), out.data() + 12, &n, plain.data(), static_cast<int>(plain.size()));
  // GCM adds no padding, so this writes no more ciphertext, but the tag can be read only after it.
  EVP_EncryptFinal_ex(ctx.get(), out.data() + 12 + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size());
  return out;
}

void PutText(std::vector<uint8_t>& b, size_t at, const std::string& s) {
  // Writes no terminator: the buffers are zero-filled, so a shorter text ends at the next zero
  // byte. A text longer than its field would run into the following one.
  std::copy(s.begin(), s.end(), b.begin() + static_cast<long>(at));
}

// The file: header, then one sealed record per user.
std::vector<uint8_t> MakeFile(uint64_t version, uint64_t next_id, const std::string& passphrase,
                              const std::vector<LegacyUser>& users,
                              const std::string& seal_with = "") {
  // A version other than 1, the unknown 3 included, gets the version 2 record layout. seal_with
  // puts a different passphrase on the records than the header names, so that opening them fails.
  std::vector<uint8_t> f(kLegacyHeaderSize, 0);
  util::PutU64(f.data(), version);
  util::PutU64(f.data() + 8, next_id);
  PutText(f, 16, passphrase);
  for (const LegacyUser& u : users) {
    std::vector<uint8_t> r(version == 1 ? kLegacyOpenedSizeV1 : kLegacyOpenedSizeV2, 0);
    util::PutU64(r.data(), u.id);
    PutText(r, 8, u.login);
    PutText(r, 263, "Name " + u.login);
    PutText(r, 518, u.token);
    // Nine characters fill this field completely, as the 32 below fill theirs, so the decoder
    // meets texts without a zero byte.
    PutText(r, 527, "f12345678");
    PutText(r, 536, std::string(32, 'a'));
    r[569] = u.deleted;
    r[572] = 1;  // CreateUser
    if (version == 2) r[580] = u.create_backup;
    PutText(r, version == 1 ? 580 : 583, u.ip);
    std::vector<uint8_t> sealed = Seal(r, seal_with.empty() ? passphrase : seal_with);
    f.insert(f.end(), sealed.begin(), sealed.end());
  }
  return f;
}

class LegacyImport : public ::testing::Test {
 protected:
  void SetUp() override {
    cobaltine::OptionsT o = StoreOptions(std::string(kDefaultUdlKey));
    // The store and the fixture share this trigger, so a test can switch failures on after the
    // store is open.
    o.TriggerInsert["udl/"] = fail_;
    auto db = cobaltine::CobaltineT::Open(dir_.path() + "/cfg/main.cfg", std::move(o));
    ASSERT_TRUE(db.ok());
    db_ = std::move(*db);
    users_ = std::make_unique<LoginsT>(db_.get());
  }
  std::string File() const { return dir_.path() + "/" + kLegacyUsersFile; }
  void Write(const std::vector<uint8_t>& bytes) {
    std::ofstream(File(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
  }
  size_t StoredDocuments() {
    // Asks the store itself, so leftovers show even when the registry in memory is empty.
    auto recs = db_->NewSelect().From("udl").Select();
    return recs.ok() ? recs->size() : 0;
  }
  static bool Exists(const std::string& p) { return std::filesystem::exists(p); }

  // Fails the store's inserts from the n-th on.
  struct FailFrom : cobaltine::TriggerT {
    int from = 0;
    int seen = 0;
    cobaltine::TriggerResultT F(cobaltine::CobaltineT&, std::string_view, const cross_def::MapPtr&,
                                const cobaltine::OptionsInstT&) override {
      cobaltine::TriggerResultT r;
      // With from = 2 the first insert passes and the second and later ones fail. With from = 0
      // nothing fails and nothing is counted.
      if (from > 0 && ++seen >= from) r.err = cust_error::Error::Plain("injected insert failure");
      return r;
    }
  };

  // Members are destroyed in reverse order: users_ goes before the db_ it points to, and the
  // directory outlives both.
  TempDir dir_;
  std::shared_ptr<FailFrom> fail_ = std::make_shared<FailFrom>();
  std::unique_ptr<cobaltine::CobaltineT> db_;
  std::unique_ptr<LoginsT> users_;
  LogCapture log_;
};

TEST_F(LegacyImport, NoFileNothingImported) {
  auto r = ImportLegacyUsers(*users_, File());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

TEST_F(LegacyImport, VersionTwoWithADeletedRecord) {
  // The deleted ben has the highest id in the file, 7, and must not count: the highest live id is
  // 5, so the last id becomes 6.
  Write(MakeFile(2, 3, "secret words",
                 {{.id = 1, .login = "ann", .create_backup = true},
                  {.id = 7, .login = "ben", .deleted = true},
                  {.id = 5, .login = "cid", .ip = "10.1.2.3"}}));
  auto r = ImportLegacyUsers(*users_, File());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(users_->Size(), 2u);
  EXPECT_EQ(StoredDocuments(), 2u);
  EXPECT_EQ(users_->LastID(), 6u) << "the highest live id + 1 beats the header's 3";
  auto ann = users_->Get("ann");
  ASSERT_TRUE(ann.ok());
  EXPECT_EQ((*ann)->Offset, static_cast<int64_t>(kLegacyHeaderSize));
  EXPECT_TRUE((*ann)->Permission.CreateBackup);
  EXPECT_TRUE((*ann)->Permission.CreateUser);
  EXPECT_EQ((*ann)->Name, "Name ann");
  // cid is the third record, at 271 + 2 * 626 = 1523: a deleted record still takes up its place in
  // the file.
  EXPECT_EQ((*users_->Get("cid"))->Offset,
            static_cast<int64_t>(kLegacyHeaderSize + 2 * kLegacyRecordSizeV2));
  EXPECT_FALSE(Exists(File()));
  EXPECT_FALSE(Exists(File() + kImportedSuffix));
  EXPECT_NE(log_.Text().find("cid\" may log in only from 10.1.2.3"), std::string::npos);
  EXPECT_EQ(log_.Text().find("secret words"), std::string::npos) << "never the passphrase";
}

TEST_F(LegacyImport, VersionOneKeepsTheFileUntilStoredAndHasNoOffsets) {
  // Here the header's 9 is above the highest id + 1, which is 3, so the header decides the last
  // id.
  Write(MakeFile(1, 9, "p", {{.id = 2, .login = "ann"}}));
  auto r = ImportLegacyUsers(*users_, File());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*users_->Get("ann"))->Offset, 0);
  EXPECT_EQ(users_->LastID(), 9u);
  EXPECT_FALSE(Exists(File()));
}

TEST_F(LegacyImport, FailuresLeaveTheFileAndNoUser) {
  // Each case fails at a different step. Version 3 and the deleted user both end with no user to
  // store; the wrong passphrase stops at the first record, right after the 271-byte header. In the
  // insert case "a" is stored before "b" fails, so the import has a document to take back.
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    int fail_insert_from;
    std::string want;
  } cases[] = {
      {"version 3", MakeFile(3, 1, "p", {{.id = 1, .login = "ann"}}), 0, "#19000"},
      {"no live user", MakeFile(2, 1, "p", {{.id = 1, .login = "ann", .deleted = true}}), 0,
       "#19000"},
      {"wrong passphrase", MakeFile(2, 1, "p", {{.id = 1, .login = "ann"}}, "other"), 0,
       "record at 271"},
      {"an insert fails", MakeFile(2, 1, "p", {{.id = 1, .login = "a"}, {.id = 2, .login = "b"}}),
       2, "injected insert failure"},
      {"short header", std::vector<uint8_t>(100, 0), 0, "header of 100 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The framework has already run SetUp once; calling it again gives each case a new LoginsT.
    SetUp();
    fail_->from = c.fail_insert_from;
    fail_->seen = 0;
    Write(c.file);
    auto r = ImportLegacyUsers(*users_, File());
    // Switched off before the checks, so the trigger cannot affect anything after the import under
    // test.
    fail_->from = 0;
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
    EXPECT_EQ(users_->Size(), 0u);
    EXPECT_EQ(StoredDocuments(), 0u) << "this import's documents taken back";
    ASSERT_TRUE(Exists(File()));
    EXPECT_EQ(std::filesystem::file_size(File()), c.file.size()) << "the file unchanged";
    EXPECT_NE(log_.Text().find("import of " + File() + " failed"), std::string::npos);
    std::filesystem::remove(File());
  }
}

TEST_F(LegacyImport, RecordsThatWouldStopEveryStartAreMendedOrSkipped) {
  // Three of the six records stay: ann, ben and cid. "ANN" repeats a login and id 4 has none. The
  // deleted ben is dropped before logins are compared, so it does not count as a repeat of id 3.
  std::vector<uint8_t> f = MakeFile(2, 1, "p",
                                    {{.id = 1, .login = "Ann", .token = "shared"},
                                     {.id = 2, .login = "ANN"},
                                     {.id = 3, .login = "ben", .token = "shared"},
                                     {.id = 4, .login = ""},
                                     {.id = 5, .login = "ben", .deleted = true},
                                     {.id = 6, .login = "cid", .token = "own1"}});
  // 100 bytes are fewer than the 626 of a record, so the reader leaves them and marks the import
  // as skipped.
  f.insert(f.end(), 100, 0x55);  // a truncated tail
  Write(f);
  auto r = ImportLegacyUsers(*users_, File());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(users_->Size(), 3u);
  EXPECT_EQ((*users_->Get("ann"))->ID, 1u) << "the first of a case collision";
  EXPECT_EQ((*users_->Get("ann"))->Token, "");
  EXPECT_EQ((*users_->Get("ben"))->Token, "");
  EXPECT_EQ((*users_->Get("cid"))->Token, "own1");
  const std::string log = log_.Text();
  EXPECT_NE(log.find("users \"ann\", \"ben\" shared one login token"), std::string::npos) << log;
  // The warning itself contains the word "shared", so the search includes a closing quote to find
  // just a quoted token.
  EXPECT_EQ(log.find("shared\""), std::string::npos) << "never the token";
  EXPECT_NE(log.find("\"ANN\" skipped"), std::string::npos);
  EXPECT_NE(log.find("100 bytes after the last whole record"), std::string::npos);
  EXPECT_FALSE(Exists(File()));
  EXPECT_TRUE(Exists(File() + kImportedSuffix)) << "kept for a look at what was left out";
}

TEST_F(LegacyImport, LoadImportsOnlyIntoAnEmptyCollection) {
  Write(MakeFile(2, 1, "p", {{.id = 1, .login = "ann"}}));
  LoginsOptionsT o;
  o.data_root = dir_.path() + "/";
  // The options, callback included, must exist before the registry they are given to. The callback
  // therefore captures this pointer by reference, and it has to be set before Load runs.
  LoginsT* self = nullptr;
  o.legacy_import = [&] { return ImportLegacyUsers(*self, File()); };
  LoginsT users(db_.get(), o);
  self = &users;
  ASSERT_FALSE(users.Load());
  EXPECT_EQ(users.Size(), 1u) << "no first user beside the imported ones";
  // The collection now holds ann, so the second Load must leave this file alone: bob stays unknown
  // and a message says that the file is still there.
  Write(MakeFile(2, 1, "p", {{.id = 1, .login = "bob"}}));
  LoginsT again(db_.get(), o);
  // The callback in o is reused and must now lead to the second registry.
  self = &again;
  ASSERT_FALSE(again.Load());
  EXPECT_FALSE(again.Get("bob").ok());
  EXPECT_NE(log_.Text().find("is still there but users are stored already"), std::string::npos);
}

}  // namespace
}  // namespace server
