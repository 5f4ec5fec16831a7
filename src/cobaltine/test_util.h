// Helpers of the store's tests: a scratch folder, file access behind the
// store's back, hex fixtures and the options the server opens its store with.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "cobaltine/cobaltine.h"
#include "cobaltine/encoders/json.h"
#include "cobaltine/encoders/msgpack.h"
#include "cobaltine/structs/key_text.h"
#include "foundation/cross_def/value.h"

namespace cobaltine_test {

// Owns one uniquely named folder: created on construction, removed with all its content on
// destruction.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/cobaltine.XXXXXX";
    // mkdtemp replaces the X's in the buffer itself, so tmpl must be writable and is copied to
    // path_ only afterwards. The check is non-fatal because a fatal gtest assertion cannot be used
    // in a constructor.
    char* p = ::mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string; use Exists to tell it from an empty file.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteText(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so a read right after the call
  // sees the whole text.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

inline std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    out.push_back(e.path().filename().string());
  }
  // Directory iteration has no specified order; sorting makes the list comparable with a fixed
  // one.
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string Hex(const cross_def::Bytes& b) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Hex digits; blanks between them are for reading only.
inline cross_def::Bytes FromHex(std::string_view hex) {
  std::string digits;
  for (char c : hex) {
    if (c != ' ' && c != '\n') digits += c;
  }
  cross_def::Bytes out;
  // Letters must be lower case. For "a5" the nibbles are 10 and 5, and 10 << 4 | 5 gives 0xa5. A
  // last digit without a partner is dropped by the loop condition.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
  }
  return out;
}

inline constexpr const char* kUdlKey = "0123456789abcdef0123456789abcdef";

// The options the server opens its store with.
inline cobaltine::OptionsT ServerOptions() {
  cobaltine::OptionsT o;
  o.Opt.PK = "id";
  o.Opt.Tag = "prj";
  o.Opt.Encoder = &cobaltine::Json;
  o.Opt.Ident = true;
  // Sets only the key name and leaves the other options at their defaults.
  auto pk = [](const char* k) {
    cobaltine::OptionsInstT e;
    e.PK = k;
    return e;
  };
  o.Direct["tasks"] = pk("ID");
  o.Direct["schedules"] = pk("Id");
  o.Direct["wchecker"] = pk("start_time");
  o.Direct["bases"] = pk("name");
  o.Direct["grp"] = pk("id");
  // The entry is completed before it is assigned, because Direct receives a copy.
  cobaltine::OptionsInstT udl = pk("HashLogin");
  udl.Encoder = &cobaltine::Msg;
  udl.Encryption = true;
  udl.SecureKey = kUdlKey;
  o.Direct["udl"] = udl;
  return o;
}

inline cross_def::MapPtr Doc(cross_def::Map m) {
  return std::make_shared<const cross_def::Map>(std::move(m));
}

// A store in a fresh scratch folder, opened as the server opens its own.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(ServerOptions()); }

  // The new store is opened while the old one still exists, and replaces it only on success. A
  // failed open is a fatal failure that leaves db_ as it was.
  void Reopen(cobaltine::OptionsT options) {
    auto db = cobaltine::CobaltineT::Open(dir_.path() + "/cfg/main.cfg", std::move(options));
    ASSERT_TRUE(db.ok());
    db_ = std::move(*db);
  }

  std::string Root() const { return dir_.path() + "/cfg"; }
  std::string File(const std::string& rel) const { return Root() + "/" + rel; }

  // Keeps the order of the records. The failure is non-fatal because the method returns a value,
  // so after an error the caller goes on with an empty list.
  std::vector<std::string> Ids(const cust_error::Result<cobaltine::Recs>& recs) {
    std::vector<std::string> out;
    if (!recs.ok()) {
      ADD_FAILURE() << recs.error().Text();
      return out;
    }
    for (const auto& r : *recs) out.push_back(r.Id);
    return out;
  }

  // Must be declared before db_: members are destroyed in reverse order, so the store goes away
  // before its folder is deleted.
  TempDir dir_;
  std::unique_ptr<cobaltine::CobaltineT> db_;
};

}  // namespace cobaltine_test

namespace cobaltine_test {

// A user as the server seals it in "udl".
struct UserRecT {
  std::string HashLogin;
  std::string Login;
  int32_t Id = 0;
  uint8_t Level = 0;
  bool Admin = false;
  std::vector<std::string> Groups;
  std::string Password;  // never stored

  static constexpr auto Fields() {
    using cobaltine::Field;
    return std::tuple{Field("HashLogin", "db:\"hash\"", &UserRecT::HashLogin),
                      Field("Login", "db:\"login\"", &UserRecT::Login),
                      Field("Id", "db:\"id\"", &UserRecT::Id),
                      Field("Level", "db:\"level\"", &UserRecT::Level),
                      Field("Admin", "db:\"admin\"", &UserRecT::Admin),
                      Field("Groups", "db:\"groups\"", &UserRecT::Groups),
                      Field("Password", "db:\"-\"", &UserRecT::Password)};
  }
};

inline UserRecT SampleUser() {
  UserRecT u;
  u.HashLogin = "c0ffee";
  u.Login = "op";
  u.Id = 7;
  u.Level = 3;
  u.Admin = true;
  u.Groups = {"a"};
  // Set although the field is tagged "-", so a leak into the stored form would show up.
  u.Password = "secret";
  return u;
}

// The MessagePack form of SampleUser(), keys in byte order.
inline constexpr const char* kSampleUserHex =
    "86a561646d696ec3a667726f75707391a161a468617368a6633066666565a26964d200000007a56c6576656c"
    "cc03a56c6f67696ea26f70";

// A base as the server keeps it in "bases".
struct BaseRecT {
  std::string Name;
  std::string Path;
  int64_t DbSize = 0;
  std::string Secret;

  static constexpr auto Fields() {
    using cobaltine::Field;
    return std::tuple{Field("Name", "db:\"name\"", &BaseRecT::Name),
                      Field("Path", "db:\"path,omitempty\"", &BaseRecT::Path),
                      Field("DbSize", "db:\"db_size\"", &BaseRecT::DbSize),
                      Field("Secret", "db:\"-\"", &BaseRecT::Secret)};
  }
};

}  // namespace cobaltine_test
