/*
 * Holds all users in memory in list_ and mirrors each change to the users collection of the store.
 * A change takes mu_ exclusively, writes the document first and touches list_ only once the store
 * has accepted it, so a failed write leaves the old record in use. Registered records are
 * replaced, not edited, which lets a reader copy a pointer under a shared lock and go on using it
 * afterwards. Load fills the list at start; with no stored users it tries the legacy import and
 * then creates the first user.
 */
#include "server/registry/users.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "cobaltine/cust_error/prj_error.h"
#include "cobaltine/structs/from_map.h"
#include "cobaltine/structs/record_map.h"
#include "foundation/config/config.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"
#include "foundation/util/atomic_file.h"
#include "foundation/util/crypto.h"
#include "foundation/util/uid.h"
#include "server/registry/address.h"
#include "server/registry/legacy_users.h"
#include "server/registry/login_guard.h"
#include "server/registry/login_hash.h"
#include "server/registry/project.h"

namespace server {

namespace {

// FromMap in Load and Map in UpdateDocument must use the same tag, or an updated field would not
// be read back.
constexpr std::string_view kTag = "db";
constexpr size_t kAdminPasswordLength = 20;

std::string DocumentKey(uint64_t hash_login) { return std::to_string(hash_login); }

// A random password of letters and digits from the cryptographic source.
std::string RandomPassword(size_t length) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < length) {
    uint8_t b[32];
    util::CryptoRandomBytes(b);
    // Byte 247 gives index 61, the last character. Bytes 248 to 255 would give 0 to 7 once more
    // and favour the first eight characters.
    for (uint8_t c : b) {
      // 248 = 4 * 62: dropping the rest keeps every character equally likely.
      if (c < 248 && out.size() < length) out += kAlphabet[c % kAlphabet.size()];
    }
  }
  return out;
}

bool SameSecret(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same length from both sides, so the sizes must match first. Its time
  // does not depend on where the bytes differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string SaltFromUid(std::string_view uid) {
  // The uid overwrites the template from the front and the rest stays as padding: "f12ab" gives
  // "f12ab00qz". A uid of up to nine characters thus gives a salt of exactly nine.
  std::string salt = "0000000qz";
  salt.replace(0, uid.size(), uid);
  return salt;
}

}  // namespace

// A right added to PermissionT must be switched on here too. Otherwise the first user lacks it
// and, by the rule in HoldsRights, cannot grant it to anyone.
PermissionT AllRights() {
  PermissionT p;
  p.UrlGet = p.UrlSet = p.CreateUser = p.DeleteUser = p.CreateSeries = p.DeleteSeries = true;
  p.CreateBase = p.DeleteBase = p.CreateTask = p.DeleteTask = true;
  p.CreateBackup = p.ControlBackup = p.DeleteBackup = true;
  p.Ip = "*";
  return p;
}

// Works on UTF-8 bytes without a locale: ASCII, Latin-1, basic Greek and Cyrillic capitals are
// lowered and other characters stay as they are. Each pair is replaced by a pair, so the length
// never changes. Stored logins depend on this mapping, since both the lookup and the document key
// use the lowered form.
std::string LowerLogin(std::string_view login) {
  std::string out(login);
  for (size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    if (c >= 'A' && c <= 'Z') {
      out[i] = static_cast<char>(c + 32);
      continue;
    }
    // A last byte has no partner to form a pair with, so it stays as it is.
    if (i + 1 >= out.size()) break;
    auto n = static_cast<unsigned char>(out[i + 1]);
    auto set = [&](unsigned char lead, unsigned char next) {
      out[i] = static_cast<char>(lead);
      out[i + 1] = static_cast<char>(next);
    };
    // Lower case lies 0x20 code points higher in most of these ranges. Where that overflows the
    // second byte, the lead byte goes up by one: Cyrillic Er, D0 A0, becomes D1 80. U+0400..U+040F
    // lie 0x50 below their small letters, so D0 81 becomes D1 91. The Latin range stops at 0x9E
    // because 0x9F is the sharp s, already a small letter.
    if (c == 0xC3 && n >= 0x80 && n <= 0x9E && n != 0x97) {
      set(0xC3, n + 0x20);  // U+00C0..U+00DE, but for the multiplication sign
    } else if (c == 0xCE && n >= 0x91 && n <= 0x9F) {
      set(0xCE, n + 0x20);  // Greek Alpha..Omicron
    } else if (c == 0xCE && n >= 0xA0 && n <= 0xA9 && n != 0xA2) {
      set(0xCF, n - 0x20);  // Greek Pi..Omega
    } else if (c == 0xD0 && n >= 0x80 && n <= 0x8F) {
      set(0xD1, n + 0x10);  // Cyrillic U+0400..U+040F
    } else if (c == 0xD0 && n >= 0x90 && n <= 0x9F) {
      set(0xD0, n + 0x20);  // Cyrillic A..Pe
    } else if (c == 0xD0 && n >= 0xA0 && n <= 0xAF) {
      set(0xD1, n - 0x20);  // Cyrillic Er..Ya
    }
    // In longer sequences the remaining continuation bytes are below 0xC0; they match no case on
    // the next rounds and pass unchanged.
    if (c >= 0xC0) ++i;  // the continuation byte is done
  }
  return out;
}

// The password comes first, then the salt. Stored digests depend on this order, so changing it
// would lock out every existing user.
std::string PasswordDigest(std::string_view password, std::string_view salt) {
  std::string text(password);
  text += salt;
  return util::CreateHash(text);
}

// ValidateLogin rebuilds this from the stored digest and compares it with what the client sent, so
// a client must join the digest and the key in the same order.
std::string LoginProof(std::string_view digest, std::string_view key) {
  std::string text(digest);
  text += key;
  return util::CreateHash(text);
}

// The store is borrowed, not owned, and must outlive the registry. A null one is accepted here and
// reported by Load and by each document write.
LoginsT::LoginsT(cobaltine::CobaltineT* db, LoginsOptionsT options)
    : db_(db), options_(std::move(options)) {}

std::string LoginsT::NewSalt() { return SaltFromUid(util::GenSecretUid("f")); }

std::string LoginsT::SaltFromNumber(uint32_t number) {
  return SaltFromUid(util::FormatUid("f", number));
}

// last_id_ is the next id to try, not the last one given: noting 7 makes it 8, and a smaller id
// changes nothing. The caller holds mu_ exclusively.
void LoginsT::NoteId(uint64_t id) {
  if (id >= last_id_) last_id_ = id + 1;
}

cust_error::Error LoginsT::InsertDocument(const UserT& user) {
  if (db_ == nullptr) return cobaltine::IncorrectBaseNotOpened;
  return db_->NewInsert().To(kUsersCollection).Insert(user);
}

cust_error::Error LoginsT::UpdateDocument(const UserT& user) {
  if (db_ == nullptr) return cobaltine::IncorrectBaseNotOpened;
  // The document is addressed by user.HashLogin, so the caller must have set it from the login
  // before.
  return db_->NewUpdate()
      .To(kUsersCollection)
      .PKs({DocumentKey(user.HashLogin)})
      .FieldSet(cobaltine::Map(user, kTag))
      .Strict(true)
      .Update();
}

cust_error::Error LoginsT::RemoveDocument(uint64_t hash_login) {
  if (db_ == nullptr) return cobaltine::IncorrectBaseNotOpened;
  return db_->NewRemove().From(kUsersCollection).PKs({DocumentKey(hash_login)}).Remove().Err;
}

// Many users may have no token, so an empty one is never taken. `except` is the login whose own
// record is skipped, so that a user can keep its token. The caller holds mu_.
bool LoginsT::TokenTaken(std::string_view token, std::string_view except) const {
  if (token.empty()) return false;
  for (const auto& [login, user] : list_) {
    if (login != except && user->Token == token) return true;
  }
  return false;
}

cust_error::Error LoginsT::Load() {
  if (db_ == nullptr) return cobaltine::IncorrectBaseNotOpened;
  auto recs = db_->NewSelect().From(kUsersCollection).Select();
  // A missing collection folder means that no user was stored yet; it counts as an empty registry,
  // not as a failure.
  if (!recs.ok() && !cust_error::Is(recs.error(), cobaltine::FolderNotFound)) {
    return recs.error();
  }
  // Built aside and moved into list_ only when every document has passed, so a bad document leaves
  // the registry as it was.
  ListT list;
  uint64_t last_id = 0;
  std::map<std::string, std::string, std::less<>> key_of;  // login -> document key
  if (recs.ok()) {
    for (const cobaltine::RecT& rec : *recs) {
      auto user = std::make_shared<UserT>();
      if (rec.Data != nullptr) {
        if (auto err = cobaltine::FromMap(*rec.Data, *user, kTag)) {
          return cust_error::Error::Plain("user document " + rec.Id + ": " + err.Text(), err);
        }
      }
      // The map is keyed by login, so a second document with the same login would otherwise be
      // dropped without notice.
      if (list.contains(user->Login)) return cust_error::IncorrectUserExist;
      if (user->ID >= last_id) last_id = user->ID + 1;
      key_of.emplace(user->Login, rec.Id);
      list.emplace(user->Login, std::move(user));
    }
  }
  // Set and Remove find a document by the hash of its login, so a document
  // keyed otherwise could be neither changed nor removed.
  for (const auto& [login, user] : list) {
    if (user->HashLogin != HashLogin(login) || key_of[login] != DocumentKey(user->HashLogin)) {
      return cust_error::Error::WithContext(
          cust_error::IncorrectUserInst,
          "user document " + key_of[login] +
              ": its key and hashLogin must be the hash of its login");
    }
  }
  bool empty = list.empty();
  {
    // The lock is released before the steps below, because CreateFirstUser takes mu_ again and one
    // thread cannot hold it twice.
    std::unique_lock lock(mu_);
    list_ = std::move(list);
    last_id_ = last_id;
  }
  if (!empty) {
    const std::string legacy = options_.data_root.value_or(config::MainPath()) + kLegacyUsersFile;
    if (::access(legacy.c_str(), F_OK) == 0) {
      logger::WarningLogger.Printf("{} is still there but users are stored already: not imported",
                                   legacy);
    }
    return {};
  }
  if (options_.legacy_import) {
    auto imported = options_.legacy_import();
    if (!imported.ok()) return imported.error();
    // True means that the import supplied the users. False falls through to the first user.
    if (*imported) return {};
  }
  return CreateFirstUser();
}

// Id 0 marks the protected user, which ChangeUser and RemoveUser treat specially.
cust_error::Error LoginsT::CreateFirstUser() {
  UserT admin;
  admin.ID = 0;
  admin.Login = kAdminLogin;
  admin.HashLogin = HashLogin(admin.Login);
  admin.Name = kAdminLogin;
  admin.Salt = NewSalt();
  admin.Permission = AllRights();

  std::string password;
  std::string where;
  const char* env = std::getenv(kAdminPasswordEnv);
  // An empty variable counts as unset, so the first user cannot end up with an empty password this
  // way.
  if (env != nullptr && *env != '\0') {
    password = env;
    where = std::string("the value of ") + kAdminPasswordEnv;
  } else {
    password = RandomPassword(kAdminPasswordLength);
    std::string file = options_.data_root.value_or(config::MainPath()) + kAdminPasswordFile;
    std::string text = password + "\n";
    util::AtomicWriteOptions opts;
    opts.mode = 0600;
    // The file is written before the user is stored. If the write fails, no user exists and the
    // next start tries again; the other order could leave a user whose password nobody knows.
    auto err = util::WriteFileAtomic(
        file, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), opts);
    if (err) return err;
    where = "the file " + file;
  }
  admin.Password = PasswordDigest(password, admin.Salt);

  std::unique_lock lock(mu_);
  if (auto err = InsertDocument(admin)) return err;
  NoteId(admin.ID);
  auto rec = std::make_shared<const UserT>(std::move(admin));
  list_.emplace(rec->Login, rec);
  // Logs where the password can be found, not the password.
  logger::InfoLogger.Printf("first user \"{}\" created; its password is {}", kAdminLogin, where);
  return {};
}

// Expects the login in lower case already, as CreateUser passes it. The login checks look up the
// lowered form, so a login stored with capitals would never be found.
cust_error::Result<UserPtr> LoginsT::Add(UserT user) {
  if (user.Login.empty()) return cust_error::IncorrectLoginLength;
  user.HashLogin = HashLogin(user.Login);
  std::unique_lock lock(mu_);
  if (list_.contains(user.Login)) return cust_error::IncorrectUserExist;
  if (TokenTaken(user.Token, {})) return cust_error::IncorrectTokenAlreadyUsed;
  // Id 0 is kept for the protected user, so numbering starts at 1. A stored id of 2^64 - 1 wraps
  // last_id_ to 0; the search then also starts at 1 and, with 1 and 2 in use, gives 3.
  uint64_t id = last_id_ == 0 ? 1 : last_id_;
  std::set<uint64_t> used;
  for (const auto& [login, u] : list_) used.insert(u->ID);
  // Ids wrap only after 2^64 users, but a stored id may sit anywhere.
  while (id == 0 || used.contains(id)) ++id;
  user.ID = id;
  if (auto err = InsertDocument(user)) return err;
  NoteId(id);
  auto rec = std::make_shared<const UserT>(std::move(user));
  list_.emplace(rec->Login, rec);
  return UserPtr(rec);
}

cust_error::Error LoginsT::Set(UserT user) {
  if (user.Login.empty()) return cust_error::IncorrectLoginLength;
  std::unique_lock lock(mu_);
  return SetLocked(std::move(user));
}

// Updates the user if the login is registered and inserts it otherwise. The caller holds mu_
// exclusively and has refused an empty login. Unlike Add, it keeps the id it is given.
cust_error::Error LoginsT::SetLocked(UserT user) {
  user.HashLogin = HashLogin(user.Login);
  if (TokenTaken(user.Token, user.Login)) return cust_error::IncorrectTokenAlreadyUsed;
  auto it = list_.find(user.Login);
  if (it != list_.end()) {
    // Offset comes from the registered record, whatever the caller passed in.
    user.Offset = it->second->Offset;
    if (auto err = UpdateDocument(user)) return err;
    NoteId(user.ID);
    // A new object, not an edit in place: readers that hold the old pointer keep a consistent
    // record, and the pointer comparison in Replace and Remove notices the change.
    it->second = std::make_shared<const UserT>(std::move(user));
    return {};
  }
  if (auto err = InsertDocument(user)) return err;
  NoteId(user.ID);
  // Copied before the move below, which leaves user.Login without a defined value.
  std::string login = user.Login;
  list_.emplace(std::move(login), std::make_shared<const UserT>(std::move(user)));
  return {};
}

cust_error::Error LoginsT::Replace(std::string_view old_login, UserT user,
                                  const UserPtr& expected) {
  if (user.Login.empty()) return cust_error::IncorrectLoginLength;
  std::unique_lock lock(mu_);
  auto old = list_.find(old_login);
  if (old == list_.end()) return cust_error::IncorrectUserNotFound;
  // Each stored change installs a new object, so an equal pointer means that nothing changed. The
  // caller's pointer keeps the old object alive, so its address cannot be reused. A null
  // `expected` skips the check.
  if (expected != nullptr && old->second != expected) {
    return cust_error::Error::Plain(std::string(kUserChanged));
  }
  // The document key depends on the login alone, so with the same login the document is updated in
  // place.
  if (user.Login == old_login) return SetLocked(std::move(user));
  user.HashLogin = HashLogin(user.Login);
  if (list_.contains(user.Login)) return cust_error::IncorrectUserExist;
  // The old record is still in list_ and usually carries the same token, so it has to be skipped.
  if (TokenTaken(user.Token, old_login)) return cust_error::IncorrectTokenAlreadyUsed;
  user.Offset = old->second->Offset;
  // The new document is written before the old one goes, so a stop in between leaves two documents
  // rather than none. If the old one cannot be removed, the new one is taken back to keep the
  // store in line with list_.
  if (auto err = InsertDocument(user)) return err;
  if (auto err = RemoveDocument(old->second->HashLogin)) {
    if (auto undo = RemoveDocument(user.HashLogin)) {
      logger::ErrorLogger.Printf("user \"{}\": new document of \"{}\" left behind: {}", old_login,
                                 user.Login, undo.Text());
    }
    return err;
  }
  NoteId(user.ID);
  list_.erase(old);
  std::string login = user.Login;
  list_.emplace(std::move(login), std::make_shared<const UserT>(std::move(user)));
  return {};
}

cust_error::Error LoginsT::Remove(const UserT& user, const UserPtr& expected) {
  std::unique_lock lock(mu_);
  auto it = list_.find(user.Login);
  if (it == list_.end()) return cust_error::IncorrectUserNotFound;
  if (expected != nullptr && it->second != expected) {
    return cust_error::Error::Plain(std::string(kUserChanged));
  }
  // Takes the hash from the registered record; of `user` only the login is used.
  if (auto err = RemoveDocument(it->second->HashLogin)) return err;
  list_.erase(it);
  return {};
}

LoginSaltT LoginsT::GetLoginSalt(std::string_view login) const {
  std::string lower = LowerLogin(login);
  {
    std::shared_lock lock(mu_);
    auto it = list_.find(lower);
    // An empty error beside the salt means that the login exists. For an unknown one the decoy and
    // the error are returned together.
    if (it != list_.end()) return {it->second->Salt, {}};
  }
  // An unknown login's salt is as stable as a real one, so the salt step
  // never tells which logins exist.
  return {DecoySalt(lower), cust_error::IncorrectParamLogin};
}

// The password itself is not passed in: `proof` must equal LoginProof of the stored digest and
// `key`.
cust_error::Result<UserPtr> LoginsT::ValidateLogin(std::string_view login, std::string_view proof,
                                                   std::string_view key,
                                                   std::string_view client_address) const {
  std::string lower = LowerLogin(login);
  UserPtr user;
  {
    std::shared_lock lock(mu_);
    auto it = list_.find(lower);
    // The copied pointer keeps the record alive even if the user is removed or replaced during the
    // checks.
    if (it != list_.end()) user = it->second;
  }
  // The record is immutable: the checks need no lock.
  if (user == nullptr) return cust_error::IncorrectLoginOrPassword;
  if (user->Disabled) return cust_error::IncorrectUserNotFound;
  if (!AddressPermitted(user->Permission.Ip, client_address)) {
    logger::WarningLogger.Printf("login of \"{}\" refused: address {} is not permitted", lower,
                                 client_address);
    // The answer is the same as for a wrong password; the actual reason appears only in the log.
    return cust_error::IncorrectLoginOrPassword;
  }
  if (!SameSecret(LoginProof(user->Password, key), proof)) {
    return cust_error::IncorrectLoginOrPassword;
  }
  return user;
}

cust_error::Result<UserPtr> LoginsT::ValidateToken(std::string_view token,
                                                   std::string_view client_address) const {
  // Users without a token store an empty one, so an empty input would match the first of them.
  if (token.empty()) return cust_error::IncorrectUserToken;
  UserPtr user;
  {
    std::shared_lock lock(mu_);
    // Tokens have no index, so this is a scan of the whole list. Changes refuse a token that is
    // already in use, so the first match is enough.
    for (const auto& [login, u] : list_) {
      if (SameSecret(u->Token, token)) {
        user = u;
        break;
      }
    }
  }
  if (user == nullptr) return cust_error::IncorrectUserToken;
  if (user->Disabled) return cust_error::IncorrectUserNotFound;
  if (!AddressPermitted(user->Permission.Ip, client_address)) {
    logger::WarningLogger.Printf("token login of \"{}\" refused: address {} is not permitted",
                                 user->Login, client_address);
    return cust_error::IncorrectUserToken;
  }
  return user;
}

// The login must already be in its stored, lower-case form; unlike ValidateLogin, this does not
// lower it.
cust_error::Result<UserPtr> LoginsT::Get(std::string_view login) const {
  std::shared_lock lock(mu_);
  auto it = list_.find(login);
  if (it == list_.end()) return cust_error::IncorrectUserNotFound;
  return it->second;
}

// A snapshot in login order: later changes do not show in it, and its records stay valid after a
// removal.
std::vector<UserPtr> LoginsT::GetAll() const {
  std::shared_lock lock(mu_);
  std::vector<UserPtr> out;
  out.reserve(list_.size());
  for (const auto& [login, user] : list_) out.push_back(user);
  return out;
}

// `next` is the next id to try. With last_id_ at 5, a 3 is ignored, while a 9 makes the next Add
// start at 9.
void LoginsT::RaiseLastID(uint64_t next) {
  std::unique_lock lock(mu_);
  if (next > last_id_) last_id_ = next;
}

uint64_t LoginsT::LastID() const {
  std::shared_lock lock(mu_);
  return last_id_;
}

size_t LoginsT::Size() const {
  std::shared_lock lock(mu_);
  return list_.size();
}

LoginsT& Users() {
  // Runs once, on the first call, and takes the store handle as it is then. Prj() must have been
  // opened before, or the registry keeps a null store for good.
  static auto* users = [] {
    LoginsOptionsT o;
    // Runs inside Load, when the registry exists.
    o.legacy_import = [] {
      return ImportLegacyUsers(Users(), config::MainPath() + kLegacyUsersFile);
    };
    return new LoginsT(Prj().DB(), std::move(o));  // immortal: tasks may outlive main
  }();
  return *users;
}

}  // namespace server
