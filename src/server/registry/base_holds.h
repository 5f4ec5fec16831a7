// BaseHoldsT: reference-counted holds on bases through the catalogue, under
// one catalogue key. The first hold of a base connects it (one catalogue
// connection for all the holds of the registry), the last release
// disconnects it. The TCP server keeps one registry for every connection and
// dropped session (key -1: the bases opened over TCP); each web session keeps
// its own under its event key.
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

namespace server {

class BaseHoldsT {
 public:
  // `bases` null: the process-wide catalogue core::Bases at each call.
  // `catalogue_key`: the key the catalogue connections are taken under.
  explicit BaseHoldsT(core::BasesT* bases = nullptr, int64_t catalogue_key = -1)
      : bases_(bases), catalogue_key_(catalogue_key) {}
  virtual ~BaseHoldsT() = default;
  BaseHoldsT(const BaseHoldsT&) = delete;
  BaseHoldsT& operator=(const BaseHoldsT&) = delete;

  // Adds a reference to the base, connecting it through the catalogue on the
  // first one; the catalogue's failure is returned unchanged. The entry's key.
  cust_error::Result<int64_t> Connect(std::string_view base_name, std::string_view from);
  // Drops a reference; the last one releases the catalogue connection (on
  // the catalogue's failure the reference stays).
  cust_error::Error Disconnect(int64_t key);
  // Disconnect of the entry of `base_name`.
  cust_error::Error Release(std::string_view base_name);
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
  cust_error::Error DisconnectLocked(std::map<int64_t, Store>::iterator it);

  core::BasesT* const bases_;
  const int64_t catalogue_key_;
  std::mutex m_;
  std::map<std::string, int64_t, std::less<>> h_;  // guarded by m_
  std::map<int64_t, Store> s_;                     // guarded by m_
  int64_t next_key_ = 0;                           // guarded by m_
};

}  // namespace server
