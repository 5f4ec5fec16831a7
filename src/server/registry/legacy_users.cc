/*
 * Reads a legacy users file into memory, cleans up the list and stores the users, taking back what
 * it stored if one of them fails. ImportLegacyUsers looks for the file and runs Import, which goes
 * through ReadFile, Mend and LoginsT::Set in that order. The skipped flag is passed along these
 * steps and decides at the end whether the file is removed or renamed.
 */
#include "server/registry/legacy_users.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"
#include "foundation/util/big_endian.h"
#include "foundation/util/crypto.h"

namespace server {

namespace {

using cust_error::Error;
using cust_error::Result;

// A text field: its bytes up to the first zero byte, all of them without one.
std::string TextField(std::span<const uint8_t> b, size_t at, size_t size) {
  // The caller must make sure that the whole field lies inside b; strnlen then stops at the
  // field's end when it holds no zero byte.
  const auto* p = reinterpret_cast<const char*>(b.data() + at);
  return std::string(p, ::strnlen(p, size));
}

// Wipes a secret before its memory is given back.
struct Wiped {
  // Held by reference, so the guard must be declared after the string: it is then destroyed first,
  // while the string's memory still exists.
  std::string& s;
  ~Wiped() {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  }
};

struct ImportT {
  std::vector<UserT> users;
  uint64_t next_id = 0;
  bool skipped = false;  // records left out or mended
};

Result<ImportT> ReadFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error::Plain("open " + file + ": " + std::strerror(errno));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Error::Plain("read " + file + ": " + std::strerror(errno));
  // The fixed offsets below need the whole header: 8 bytes of version, 8 of next id and 255 of
  // passphrase make 271.
  if (bytes.size() < kLegacyHeaderSize) {
    return Error::Plain("read " + file + ": header of " + std::to_string(bytes.size()) + " bytes");
  }
  struct WipeBytes {
    std::vector<uint8_t>& b;
    ~WipeBytes() { OPENSSL_cleanse(b.data(), b.size()); }
  } wipe_bytes{bytes};

  ImportT out;
  const uint64_t version = util::GetU64(bytes.data());
  out.next_id = util::GetU64(bytes.data() + 8);
  std::string passphrase = TextField(bytes, 16, 255);
  Wiped wipe_pass{passphrase};

  // Zero marks an unknown version. It returns an empty user list, which Import reports as
  // MainConfigBroken.
  size_t record = 0;
  if (version == 1) record = kLegacyRecordSizeV1;
  if (version == 2) record = kLegacyRecordSizeV2;
  if (record == 0) {
    logger::WarningLogger.Printf("{}: version {} is not known; no record read", file, version);
    return out;
  }
  size_t at = kLegacyHeaderSize;
  // Takes whole records only. A version 2 file of 997 bytes has one at 271; at then becomes 897,
  // and the 100 bytes left are too few for another.
  for (; at + record <= bytes.size(); at += record) {
    auto opened = util::Decrypt(std::span(bytes).subspan(at, record), passphrase);
    if (!opened.ok()) {
      // One record that does not open fails the whole import; nothing has been stored at this
      // point.
      return Error::Plain("record at " + std::to_string(at) + ": " + opened.error().Text(),
                          opened.error());
    }
    bool deleted = false;
    // Version 1 users get offset 0. In version 2 the first three records get 271, 897 and 1523.
    auto u = DecodeLegacyUser(*opened, static_cast<int>(version),
                              version == 1 ? 0 : static_cast<int64_t>(at), deleted);
    // Wiped before the result is checked, so a failed decode does not leave the opened record
    // behind.
    OPENSSL_cleanse(opened->data(), opened->size());
    if (!u.ok()) return u.error();
    // A deleted record is not a user, whatever its login.
    if (!deleted) out.users.push_back(std::move(*u));
  }
  if (at != bytes.size()) {
    logger::WarningLogger.Printf("{}: {} bytes after the last whole record ignored", file,
                                 bytes.size() - at);
    out.skipped = true;
  }
  return out;
}

// Mends or drops the records that the registry would refuse at every start.
std::vector<UserT> Mend(const std::string& file, std::vector<UserT> users, bool& skipped) {
  std::vector<UserT> kept;
  std::map<std::string, size_t> by_login;
  for (UserT& u : users) {
    const std::string login = LowerLogin(u.Login);
    if (login.empty()) {
      logger::WarningLogger.Printf("{}: user id {} without a login skipped", file, u.ID);
      skipped = true;
      continue;
    }
    // The first record of a login wins. by_login holds indexes, not pointers, because kept may
    // move its elements as it grows.
    if (by_login.contains(login)) {
      logger::WarningLogger.Printf("{}: user \"{}\" skipped: its login is also \"{}\"'s", file,
                                   u.Login, kept[by_login[login]].Login);
      skipped = true;
      continue;
    }
    // The lower-cased login is what gets stored. This change alone does not set skipped.
    u.Login = login;
    by_login.emplace(login, kept.size());
    kept.push_back(std::move(u));
  }
  std::map<std::string, std::vector<size_t>> holders;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (!kept[i].Token.empty()) holders[kept[i].Token].push_back(i);
  }
  // Unlike a repeated login, where the first record wins, a shared token is taken from all its
  // holders. The warning names the logins and not the token.
  for (auto& [token, who] : holders) {
    if (who.size() < 2) continue;
    std::string logins;
    for (size_t i : who) {
      logins += (logins.empty() ? "\"" : ", \"") + kept[i].Login + "\"";
      // clear() only resets the length, so the bytes are overwritten first.
      OPENSSL_cleanse(kept[i].Token.data(), kept[i].Token.size());
      kept[i].Token.clear();
    }
    logger::WarningLogger.Printf("{}: users {} shared one login token; it is cleared on each",
                                 file, logins);
    skipped = true;
  }
  for (const UserT& u : kept) {
    if (!u.Permission.Ip.empty() && u.Permission.Ip != "*") {
      logger::InfoLogger.Printf("{}: user \"{}\" may log in only from {}", file, u.Login,
                                u.Permission.Ip);
    }
  }
  return kept;
}

Result<bool> Import(LoginsT& users, const std::string& file, bool& skipped) {
  auto read = ReadFile(file);
  if (!read.ok()) return read.error();
  skipped = read->skipped;
  std::vector<UserT> kept = Mend(file, std::move(read->users), skipped);
  if (kept.empty()) return Error(cust_error::MainConfigBroken);
  // These pointers stay valid because kept no longer changes size.
  std::vector<const UserT*> stored;
  for (const UserT& u : kept) {
    Error err = users.Set(u);
    if (!err) {
      stored.push_back(&u);
      continue;
    }
    // If the second of two users fails, the first is removed again. A failed removal is logged and
    // the loop goes on, so the caller still gets the error that stopped the import.
    for (const UserT* s : stored) {
      if (Error undo = users.Remove(*s)) {
        logger::ErrorLogger.Printf("{}: take back user \"{}\": {}", file, s->Login, undo.Text());
      }
    }
    return Error::Plain("user \"" + u.Login + "\": " + err.Text(), err);
  }
  // Reached once all users are stored, so a failed import does not apply the header's id.
  users.RaiseLastID(read->next_id);
  return true;
}

}  // namespace

Result<UserT> DecodeLegacyUser(std::span<const uint8_t> b, int version, int64_t offset,
                               bool& deleted) {
  // The exact size keeps the fixed offsets below in range. The text fields follow each other
  // without gaps: 8 + 255 = 263, + 255 = 518, + 9 = 527, + 9 = 536, + 32 = 568, where the flags
  // begin.
  const size_t want = version == 1 ? kLegacyOpenedSizeV1 : kLegacyOpenedSizeV2;
  if (b.size() != want) {
    return Error::Plain("opened user record of " + std::to_string(b.size()) + " bytes, not " +
                        std::to_string(want));
  }
  UserT u;
  u.Offset = offset;
  u.ID = util::GetU64(b.data());
  u.Login = TextField(b, 8, 255);
  u.Name = TextField(b, 263, 255);
  u.Token = TextField(b, 518, 9);
  u.Salt = TextField(b, 527, 9);
  u.Password = TextField(b, 536, 32);
  u.Disabled = b[568] != 0;
  deleted = b[569] != 0;
  PermissionT& p = u.Permission;
  p.UrlGet = b[570] != 0;
  p.UrlSet = b[571] != 0;
  p.CreateUser = b[572] != 0;
  p.DeleteUser = b[573] != 0;
  p.CreateBase = b[574] != 0;
  p.DeleteBase = b[575] != 0;
  p.CreateSeries = b[576] != 0;
  p.DeleteSeries = b[577] != 0;
  p.CreateTask = b[578] != 0;
  p.DeleteTask = b[579] != 0;
  size_t ip = 580;
  // The three extra flags push Ip from 580 to 583; it is 15 bytes long in both versions (595 - 580
  // and 598 - 583).
  if (version != 1) {
    p.CreateBackup = b[580] != 0;
    p.DeleteBackup = b[581] != 0;
    p.ControlBackup = b[582] != 0;
    ip = 583;
  }
  p.Ip = TextField(b, ip, b.size() - ip);
  return u;
}

Result<bool> ImportLegacyUsers(LoginsT& users, const std::string& file) {
  FILE* probe = std::fopen(file.c_str(), "rb");
  if (probe == nullptr) {
    // A missing file is a normal outcome and is not logged; another open failure is returned as an
    // error.
    if (errno == ENOENT) return false;
    Error err = Error::Plain("open " + file + ": " + std::strerror(errno));
    logger::ErrorLogger.Printf("import of {} failed: {}", file, err.Text());
    return err;
  }
  std::fclose(probe);
  bool skipped = false;
  auto done = Import(users, file, skipped);
  if (!done.ok()) {
    logger::ErrorLogger.Printf("import of {} failed: {}", file, done.error().Text());
    return done.error();
  }
  // Set by a dropped login, a cleared token or a cut-off tail, but not by deleted records. The
  // users are already stored, so a failed rename or removal is logged and the import still
  // succeeds.
  if (skipped) {
    const std::string kept = file + kImportedSuffix;
    if (std::rename(file.c_str(), kept.c_str()) != 0) {
      logger::ErrorLogger.Printf("rename {} to {}: {}", file, kept, std::strerror(errno));
    } else {
      logger::WarningLogger.Printf("{} imported with records left out; kept as {}", file, kept);
    }
  } else if (std::remove(file.c_str()) != 0) {
    logger::ErrorLogger.Printf("remove {}: {}", file, std::strerror(errno));
  }
  logger::InfoLogger.Printf("{}: {} users imported", file, users.Size());
  return *done;
}

}  // namespace server
