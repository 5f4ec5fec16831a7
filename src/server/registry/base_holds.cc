/*
 * Two maps work as a pair: h_ finds an entry's key by base name, and s_ keeps the counted entry
 * under that key, both changed under m_. A hold on a name without an entry goes to the catalogue
 * first; later ones just raise the count. Disconnect and Release look the entry up by key or by
 * name, then share DisconnectLocked, which gives the connection back when the count reaches zero.
 */
#include "server/registry/base_holds.h"

#include <limits>

namespace server {

using cust_error::Error;

cust_error::Result<int64_t> BaseHoldsT::Connect(std::string_view base_name, std::string_view from) {
  std::lock_guard lock(m_);
  if (auto it = h_.find(base_name); it != h_.end()) {
    ++s_[it->second].count;
    return it->second;
  }
  core::BasesT* cat = bases();
  if (cat == nullptr) return Error::Plain("catalogue of bases not started");
  if (Error e = cat->Connect(base_name, catalogue_key_, from)) return e;
  auto rec = GetBase(*cat, base_name);
  if (!rec.ok()) {
    // The connection just taken would otherwise keep the base open for good.
    (void)cat->Disconnect(base_name, catalogue_key_);
    return rec.error();
  }
  const int64_t key = next_key_;
  next_key_ = key >= std::numeric_limits<int64_t>::max() - 1 ? 0 : key + 1;
  h_.emplace(std::string(base_name), key);
  s_[key] = Store{(*rec)->Db(), std::string(base_name), 1};
  return key;
}

Error BaseHoldsT::Disconnect(int64_t key) {
  std::lock_guard lock(m_);
  auto it = s_.find(key);
  if (it == s_.end()) return Error::Plain("not close connection on id:" + std::to_string(key));
  return DisconnectLocked(it);
}

Error BaseHoldsT::Release(std::string_view base_name) {
  std::lock_guard lock(m_);
  auto h = h_.find(base_name);
  if (h == h_.end()) return Error::Plain("connection not found on name:" + std::string(base_name));
  // h_ and s_ gain and lose an entry together, so a key found by name is used in s_ without a
  // check.
  return DisconnectLocked(s_.find(h->second));
}

Error BaseHoldsT::DisconnectLocked(std::map<int64_t, Store>::iterator it) {
  if (--it->second.count > 0) return {};
  core::BasesT* cat = bases();
  if (cat != nullptr) {
    // The count is already 0 here. On failure it goes back to 1 and both maps stay as they were,
    // so a later release can try again.
    if (Error e = cat->Disconnect(it->second.key, catalogue_key_)) {
      ++it->second.count;
      return e;
    }
  }
  // h_ goes first: the name it is erased by lives in the s_ node that the next line destroys.
  h_.erase(it->second.key);
  s_.erase(it);
  return {};
}

cust_error::Result<std::shared_ptr<core::Sorvik>> BaseHoldsT::Get(int64_t key) {
  std::lock_guard lock(m_);
  auto it = s_.find(key);
  if (it == s_.end()) return Error::Plain("connection not found on id:" + std::to_string(key));
  return it->second.DB;
}

cust_error::Result<int64_t> BaseHoldsT::GetIndex(std::string_view base_name) {
  std::lock_guard lock(m_);
  if (auto it = h_.find(base_name); it != h_.end()) return it->second;
  return Error::Plain("connection not found on name:" + std::string(base_name));
}

std::string BaseHoldsT::NameOf(int64_t key) {
  std::lock_guard lock(m_);
  auto it = s_.find(key);
  return it == s_.end() ? std::string() : it->second.key;
}

int64_t BaseHoldsT::Count(std::string_view base_name) {
  std::lock_guard lock(m_);
  auto it = h_.find(base_name);
  return it == h_.end() ? 0 : s_[it->second].count;
}

}  // namespace server
