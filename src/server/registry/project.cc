/*
 * Turns a store path and a key setting into an open store handle. Open takes the folder from the
 * path, asks UdlKeySetting for the key and passes both on to OpenWithKey, which builds the options
 * table and opens the store. An error at either step goes back to the caller and leaves db_ null.
 */
#include "server/registry/project.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "cobaltine/encoders/json.h"
#include "cobaltine/encoders/msgpack.h"
#include "cobaltine/structs/field.h"

namespace server {

namespace {

constexpr size_t kUdlKeySize = 32;

// The error carries the source and the length, not the bytes of the key.
cust_error::Result<std::string> CheckedKey(std::string key, std::string_view source) {
  if (key.size() != kUdlKeySize) {
    return cust_error::Error::Plain(std::string("udl key from ") + std::string(source) +
                                    " must be 32 bytes, got " + std::to_string(key.size()));
  }
  return key;
}

// The folder part of a store path, as the store splits it.
std::string FolderOfPath(std::string_view path) {
  // "/data/cfg/main.cfg" gives "/data/cfg", "/main.cfg" gives "/" and a bare "main.cfg" gives ".".
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace

cust_error::Result<std::string> UdlKeySetting(const std::string& cfg_folder) {
  if (const char* env = std::getenv(kUdlKeyEnv); env != nullptr) {
    // A variable set to an empty text still counts as set: it fails the length check instead of
    // falling through to the file.
    return CheckedKey(env, kUdlKeyEnv);
  }
  std::string file = cfg_folder + "/" + kUdlKeyFile;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    // Only a missing file or folder selects the default. Any other failure is an error, so a key
    // that exists but cannot be reached is not silently replaced.
    if (errno == ENOENT || errno == ENOTDIR) return std::string(kDefaultUdlKey);
    return cust_error::Error::Plain("udl key " + file + ": " + std::strerror(errno));
  }
  // 0644 & 077 is 044 and is refused; 0600 and 0400 both give 0.
  if ((st.st_mode & 077) != 0) {
    return cust_error::Error::Plain("udl key " + file +
                                    ": readable by group or others, set its mode to 0600");
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return cust_error::Error::Plain("udl key " + file + ": cannot be opened");
  std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Drops one "\n" and then one "\r" at most: 32 bytes plus "\r\n" pass, while two "\n" leave 33
  // bytes and fail.
  if (!key.empty() && key.back() == '\n') key.pop_back();
  if (!key.empty() && key.back() == '\r') key.pop_back();
  return CheckedKey(std::move(key), file);
}

cobaltine::OptionsT StoreOptions(std::string udl_key) {
  cobaltine::OptionsT o;
  o.Opt.PK = "id";
  o.Opt.Tag = "prj";
  o.Opt.Encoder = &cobaltine::Json;
  o.Opt.Ident = true;
  o.Opt.Encryption = false;

  struct EntryT {
    const char* collection;
    const char* pk;
    const char* tag;
  };
  static constexpr EntryT kJson[] = {
      {"tasks", "ID", "tasks"}, {"schedules", "Id", "schedules"},       {"bases", "name", "bases"},
      {"grp", "id", "group"},   {"wchecker", "start_time", "wchecker"},
  };
  for (const EntryT& e : kJson) {
    cobaltine::OptionsInstT inst;
    inst.PK = e.pk;
    inst.Tag = e.tag;
    inst.Encoder = &cobaltine::Json;
    o.Direct[e.collection] = inst;
  }
  cobaltine::OptionsInstT udl;
  udl.PK = "HashLogin";
  udl.Tag = "users";
  udl.Encoder = &cobaltine::Msg;
  udl.Encryption = true;
  udl.SecureKey = std::move(udl_key);
  o.Direct["udl"] = std::move(udl);
  return o;
}

cust_error::Error ProjectT::Open(std::string_view path) {
  auto key = UdlKeySetting(FolderOfPath(path));
  if (!key.ok()) {
    // OpenWithKey is not reached here, so the old handle has to be dropped separately.
    db_.reset();
    return key.error();
  }
  return OpenWithKey(path, std::move(*key));
}

cust_error::Error ProjectT::OpenWithKey(std::string_view path, std::string udl_key) {
  // Destroys the store held so far: a pointer taken earlier from DB() dangles from here on, even
  // if the new open succeeds.
  db_.reset();
  cobaltine::SetDefaultTagName("db");
  auto db = cobaltine::CobaltineT::Open(path, StoreOptions(std::move(udl_key)));
  if (!db.ok()) return db.error();
  db_ = std::move(*db);
  return {};
}

ProjectT& Prj() {
  static auto* prj = new ProjectT();  // immortal: tasks may outlive main
  return *prj;
}

}  // namespace server
