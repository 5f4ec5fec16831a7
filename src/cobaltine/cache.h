// CacheT: a least-recently-used cache of fixed capacity, the listing cache and
// the document cache of a store. Slots are allocated in full up front; the
// recency list is threaded through them, and a slot freed by Remove is the
// next one Put uses. Every operation holds the cache's own mutex for its
// whole run, so each is one step to other threads.
//
// Lock order: a caller that holds the store's lock may take a cache's mutex;
// nothing here takes the store's lock.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/cust_error/error.h"

namespace cobaltine {

// Capacity of both caches of a store.
inline constexpr int kCacheSize = 1000;

template <class V>
class CacheT {
 public:
  explicit CacheT(int size = kCacheSize) : size_(size < 1 ? 1 : size) {
    items_.resize(static_cast<size_t>(size_));
    map_items_.reserve(static_cast<size_t>(size_));
  }
  CacheT(const CacheT&) = delete;
  CacheT& operator=(const CacheT&) = delete;

  // A hit also makes the entry the most recently used.
  std::optional<V> Get(std::string_view key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = map_items_.find(key);
    if (it == map_items_.end()) return std::nullopt;
    up(it->second);
    return items_[static_cast<size_t>(it->second)].item;
  }

  // Adds or replaces; the entry becomes the most recently used. A full cache
  // evicts its least recently used entry.
  bool Put(std::string_view key, V item) {
    std::lock_guard<std::mutex> lock(mu_);
    PutLocked(key, std::move(item));
    return true;
  }

  // Replaces a present entry with fn(current) as one step; fn returns
  // nullopt to leave it. An absent key is left absent.
  bool Update(std::string_view key, const std::function<std::optional<V>(const V&)>& fn) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = map_items_.find(key);
    if (it == map_items_.end()) return false;
    std::optional<V> next = fn(items_[static_cast<size_t>(it->second)].item);
    if (!next) return false;
    PutLocked(key, std::move(*next));
    return true;
  }

  bool Remove(std::string_view key) {
    std::lock_guard<std::mutex> lock(mu_);
    return RemoveLocked(key);
  }

  // Drops every entry whose key begins with `prefix` (a plain comparison of
  // the first bytes); walks every key.
  int RemoveAllIn(std::string_view prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> keys;
    for (const auto& [k, slot] : map_items_) {
      if (std::string_view(k).starts_with(prefix)) keys.push_back(k);
    }
    for (const std::string& k : keys) RemoveLocked(k);
    return static_cast<int>(keys.size());
  }

  int Len() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(map_items_.size());
  }

  // Keys from the most to the least recently used.
  std::vector<std::string> Keys() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (int s = start_; s != -1; s = items_[static_cast<size_t>(s)].down) {
      out.push_back(items_[static_cast<size_t>(s)].key);
    }
    return out;
  }

  // The slot that holds `key`, or -1.
  int SlotOf(std::string_view key) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = map_items_.find(key);
    return it == map_items_.end() ? -1 : it->second;
  }

 private:
  struct CacheItemT {
    int down = -1;  // next less recently used, -1 at the tail
    int up = -1;    // next more recently used, -1 at the head
    std::string key;
    V item{};
  };

  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  static cust_error::Error InvalidIndex() { return cust_error::Error::Plain("invalid index"); }
  bool Valid(int slot) const { return slot >= 0 && slot < size_; }
  CacheItemT& at(int slot) { return items_[static_cast<size_t>(slot)]; }

  // Moves the entry at `slot` to the head.
  cust_error::Error up(int slot) {
    if (!Valid(slot)) return InvalidIndex();
    CacheItemT& e = at(slot);
    if (e.up == -1) return {};
    at(e.up).down = e.down;
    if (e.down != -1) at(e.down).up = e.up;
    if (end_ == slot) end_ = e.up;
    e.up = -1;
    e.down = start_;
    if (start_ != -1) at(start_).up = slot;
    start_ = slot;
    return {};
  }

  // Unlinks the entry at `slot` and clears it.
  cust_error::Error remove(int slot) {
    if (!Valid(slot)) return InvalidIndex();
    CacheItemT& e = at(slot);
    e.item = V{};
    if (e.down != -1) at(e.down).up = e.up;
    if (e.up != -1) at(e.up).down = e.down;
    if (start_ == slot) start_ = e.down;
    if (end_ == slot) end_ = e.up;
    e.up = -1;
    e.down = -1;
    return {};
  }

  void PutLocked(std::string_view key, V item) {
    if (auto it = map_items_.find(key); it != map_items_.end()) {
      at(it->second).item = std::move(item);
      up(it->second);
      return;
    }
    const int count = static_cast<int>(map_items_.size());
    if (count < size_) {
      int slot = count;
      if (!delete_index_.empty()) {
        slot = delete_index_.back();
        delete_index_.pop_back();
      }
      CacheItemT& e = at(slot);
      e.down = start_;
      e.up = -1;
      e.key.assign(key);
      e.item = std::move(item);
      map_items_.emplace(e.key, slot);
      if (start_ != -1) at(start_).up = slot;
      if (end_ == -1) end_ = slot;
      start_ = slot;
      return;
    }
    // Full: the tail's slot takes the new entry, which becomes the head.
    const int slot = end_;
    CacheItemT& e = at(slot);
    map_items_.erase(e.key);
    e.key.assign(key);
    e.item = std::move(item);
    map_items_.emplace(e.key, slot);
    up(slot);
  }

  bool RemoveLocked(std::string_view key) {
    auto it = map_items_.find(key);
    if (it == map_items_.end()) return false;
    const int slot = it->second;
    delete_index_.push_back(slot);
    remove(slot);
    map_items_.erase(it);
    return true;
  }

  mutable std::mutex mu_;
  const int size_;
  std::vector<CacheItemT> items_;
  std::unordered_map<std::string, int, KeyHash, std::equal_to<>> map_items_;
  std::vector<int> delete_index_;  // freed slots; the last freed is reused first
  int start_ = -1;                 // most recently used, -1 when empty
  int end_ = -1;                   // least recently used, -1 when empty
};

}  // namespace cobaltine
