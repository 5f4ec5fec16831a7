// DBs: the registry of bases opened over TCP. Every TCP connection and every
// dropped session that binds a client base id to a base holds one reference
// of the base's entry here; the registry holds one catalogue connection of
// the base while any reference is left.
//
// Lock order: a session lock or a connection lock before the registry's lock;
// the registry's lock before the catalogue's (every operation holds it for its
// whole run, catalogue calls included).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/bases/bases.h"
#include "core/engine/sorvik.h"
#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"

namespace server::tcp {

class DBs {
 public:
  // `bases` null: the process-wide catalogue core::Bases at each call.
  explicit DBs(core::BasesT* bases = nullptr) : bases_(bases) {}
  virtual ~DBs() = default;
  DBs(const DBs&) = delete;
  DBs& operator=(const DBs&) = delete;

  // Adds a reference to the base, connecting it through the catalogue on the
  // first one; the catalogue's failure is returned unchanged.
  cust_error::Result<int64_t> Connect(std::string_view base_name, std::string_view from);
  // Drops a reference; the last one releases the catalogue connection.
  cust_error::Error Disconnect(int64_t key);
  cust_error::Result<std::shared_ptr<core::Sorvik>> Get(int64_t key);
  cust_error::Result<int64_t> GetIndex(std::string_view base_name);
  // The base name of an entry (empty when none).
  std::string NameOf(int64_t key);
  // References of a base (0 when it has no entry).
  int64_t Count(std::string_view base_name);

 protected:
  // The record of a base that has just been connected; a seam for tests.
  virtual cust_error::Result<core::BasesT::BasePtr> GetBase(core::BasesT& cat,
                                                            std::string_view name) {
    return cat.Get(name);
  }

 private:
  struct Store {
    std::shared_ptr<core::Sorvik> DB;
    std::string key;  // the base name
    int64_t count = 0;
  };
  core::BasesT* bases() const { return bases_ != nullptr ? bases_ : core::Bases; }

  core::BasesT* const bases_;
  std::mutex m_;
  std::map<std::string, int64_t, std::less<>> h_;  // guarded by m_
  std::map<int64_t, Store> s_;                     // guarded by m_
  int64_t next_key_ = 0;                           // guarded by m_
};

}  // namespace server::tcp
