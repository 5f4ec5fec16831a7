/*
 * Shares one catalogue connection per base among the references taken on it. h_ leads from name to
 * key and s_ from key to entry, and the two are filled and erased together under m_. Connect
 * creates an entry or counts it up, Disconnect counts down and erases at zero, and the lookups
 * leave the count alone.
 */
#include "server/tcp/transport/dbs.h"

#include <limits>

namespace server::tcp {

using cust_error::Error;

cust_error::Result<int64_t> DBs::Connect(std::string_view base_name, std::string_view from) {
  // Held across the catalogue calls, so two first connects of one base cannot both reach the
  // catalogue.
  std::lock_guard lock(m_);
  if (auto it = h_.find(base_name); it != h_.end()) {
    ++s_[it->second].count;
    return it->second;
  }
  core::BasesT* cat = bases();
  if (cat == nullptr) return Error::Plain("catalogue of bases not started");
  if (Error e = cat->Connect(base_name, -1, from)) return e;
  auto rec = GetBase(*cat, base_name);
  if (!rec.ok()) {
    // The connection just taken would otherwise keep the base open for good.
    (void)cat->Disconnect(base_name, -1);
    return rec.error();
  }
  const int64_t key = next_key_;
  // Keys count up from 0 and start again at 0 before the largest int64 would be handed out.
  next_key_ = key >= std::numeric_limits<int64_t>::max() - 1 ? 0 : key + 1;
  h_.emplace(std::string(base_name), key);
  s_[key] = Store{(*rec)->Db(), std::string(base_name), 1};
  return key;
}

Error DBs::Disconnect(int64_t key) {
  std::lock_guard lock(m_);
  auto it = s_.find(key);
  if (it == s_.end()) return Error::Plain("not close connection on id:" + std::to_string(key));
  if (--it->second.count > 0) return {};
  core::BasesT* cat = bases();
  if (cat != nullptr) {
    if (Error e = cat->Disconnect(it->second.key, -1)) {
      // Put back when the release fails: the entry keeps its last reference, and Disconnect can be
      // called again with the same key.
      ++it->second.count;
      return e;
    }
  }
  h_.erase(it->second.key);
  s_.erase(it);
  return {};
}

cust_error::Result<std::shared_ptr<core::Sorvik>> DBs::Get(int64_t key) {
  std::lock_guard lock(m_);
  auto it = s_.find(key);
  if (it == s_.end()) return Error::Plain("connection not found on id:" + std::to_string(key));
  return it->second.DB;
}

cust_error::Result<int64_t> DBs::GetIndex(std::string_view base_name) {
  std::lock_guard lock(m_);
  if (auto it = h_.find(base_name); it != h_.end()) return it->second;
  return Error::Plain("connection not found on name:" + std::string(base_name));
}

std::string DBs::NameOf(int64_t key) {
  std::lock_guard lock(m_);
  auto it = s_.find(key);
  return it == s_.end() ? std::string() : it->second.key;
}

int64_t DBs::Count(std::string_view base_name) {
  std::lock_guard lock(m_);
  auto it = h_.find(base_name);
  return it == h_.end() ? 0 : s_[it->second].count;
}

}  // namespace server::tcp
