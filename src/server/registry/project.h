// ProjectT: the process-wide project record `Prj`, which opens the store of
// configuration documents once at start-up and holds its handle for every
// registry (users, tasks, schedules, tag groups) and the catalogue of bases.
// The options table below fixes per collection how documents are keyed,
// encoded and sealed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cobaltine/cobaltine.h"
#include "cobaltine/options.h"
#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"

namespace server {

// The sealing key of the users collection "udl" as installed; existing user
// documents were sealed under it.
inline constexpr std::string_view kDefaultUdlKey = "amber oxygen rivet flask plumbed";
// Environment variable and file (below the store's root folder) that replace it.
inline constexpr const char* kUdlKeyEnv = "VELTO_UDL_KEY";
inline constexpr const char* kUdlKeyFile = "udl.key";

// The sealing key setting: VELTO_UDL_KEY when set, else the file "udl.key" in
// `cfg_folder` (the data root's "cfg") when present, else kDefaultUdlKey. The
// key must be 32 bytes (AES-256); a trailing line break of the file is
// dropped. A key file that group or others may read is refused, since the key
// opens every user's password digest. Error texts never hold the key.
cust_error::Result<std::string> UdlKeySetting(const std::string& cfg_folder);

// The options the store is opened with: the defaults (key "id", tag "prj",
// JSON indented by two blanks) and one entry per collection.
cobaltine::OptionsT StoreOptions(std::string udl_key);

class ProjectT {
 public:
  ProjectT() = default;
  ProjectT(const ProjectT&) = delete;
  ProjectT& operator=(const ProjectT&) = delete;

  // Opens the store at `path` (the data root + "cfg/main.cfg") with the "db"
  // field tag and the options table, the "udl" key from UdlKeySetting of the
  // path's folder. Nothing is created on disk. On failure DB() is null.
  // Called once by start-up before any other task runs.
  cust_error::Error Open(std::string_view path);
  // The same with a given "udl" key.
  cust_error::Error OpenWithKey(std::string_view path, std::string udl_key);

  // The open store, or null before Open and after a failed one.
  cobaltine::CobaltineT* DB() const { return db_.get(); }

 private:
  std::unique_ptr<cobaltine::CobaltineT> db_;
};

// The one project record; made on first use and never destroyed.
ProjectT& Prj();

}  // namespace server
