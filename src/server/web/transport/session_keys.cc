/*
 * Holds session keys and one-time login keys in two in-memory maps, each behind its own mutex. No
 * timer runs: Login, Open and Keys clear out expired entries before they search. A session key
 * goes from Add to Login, or to a pair of Open and Close whose count keeps it alive; a login key
 * goes from Issue to Keys to Take. Calls that need the time read the clock before locking, so an
 * injected clock does not run under the mutex.
 */
#include "server/web/transport/session_keys.h"

#include <array>
#include <chrono>

#include "foundation/util/uid.h"

namespace server::web {

namespace {

int64_t WallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The newline keeps the parts apart: without it ("ab", "c") and ("a", "bc") would share one entry.
std::string PairKey(std::string_view login, std::string_view host) {
  std::string k(login);
  k += '\n';
  k += host;
  return k;
}

}  // namespace

std::string NewSessionKey() {
  std::string key = "f";
  // One draw of 32 bytes nearly always yields the 20 digits; the loop draws again when too many
  // bytes were skipped. A byte of 137 gives '7', one of 252 gives nothing.
  while (key.size() < 21) {
    std::array<uint8_t, 32> bytes;
    util::CryptoRandomBytes(bytes);
    for (uint8_t b : bytes) {
      // 250 of the 256 values map evenly onto the ten digits.
      if (b < 250 && key.size() < 21) key += static_cast<char>('0' + b % 10);
    }
  }
  return key;
}

SessionKeysT::SessionKeysT(SecondsFn now) : now_(std::move(now)) {}

int64_t SessionKeysT::Now() const { return now_ ? now_() : WallSeconds(); }

std::string SessionKeysT::Add(std::string_view login) {
  const int64_t now = Now();
  std::lock_guard<std::mutex> lk(mu_);
  for (;;) {
    std::string key = NewSessionKey();
    if (map_.contains(key)) continue;
    // The disconnect time starts at the login, so a key that no WebSocket opens expires too.
    map_.emplace(key, EntryT{std::string(login), now, now, 0});
    return key;
  }
}

void SessionKeysT::SweepLocked(int64_t now) {
  for (auto it = map_.begin(); it != map_.end();) {
    const EntryT& e = it->second;
    // At exactly 600 s the entry still lives; at 601 it goes.
    if (e.open == 0 && e.disconnect != 0 && now - e.disconnect > kLife) {
      it = map_.erase(it);
    } else {
      ++it;
    }
  }
}

void SessionKeysT::Sweep() {
  const int64_t now = Now();
  std::lock_guard<std::mutex> lk(mu_);
  SweepLocked(now);
}

// A lookup does not renew the entry.
std::optional<std::string> SessionKeysT::Login(std::string_view key) {
  const int64_t now = Now();
  std::lock_guard<std::mutex> lk(mu_);
  SweepLocked(now);
  auto it = map_.find(key);
  if (it == map_.end() || it->second.login.empty()) return std::nullopt;
  return it->second.login;
}

std::optional<std::string> SessionKeysT::Open(std::string_view key) {
  const int64_t now = Now();
  std::lock_guard<std::mutex> lk(mu_);
  SweepLocked(now);
  auto it = map_.find(key);
  if (it == map_.end() || it->second.login.empty()) return std::nullopt;
  // Counted under the same lock as the search, so no sweep can remove the entry in between.
  ++it->second.open;
  return it->second.login;
}

void SessionKeysT::Close(std::string_view key) {
  const int64_t now = Now();
  std::lock_guard<std::mutex> lk(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return;  // dropped with its user
  if (it->second.open > 0) --it->second.open;
  // Set at every close, but it counts only once open is 0: with two sockets closing at 100 and
  // 400, the entry can be swept from 1001 on.
  it->second.disconnect = now;
}

void SessionKeysT::DropLogin(std::string_view login) {
  std::lock_guard<std::mutex> lk(mu_);
  std::erase_if(map_, [&](const auto& kv) { return kv.second.login == login; });
}

void SessionKeysT::Clear() {
  std::lock_guard<std::mutex> lk(mu_);
  map_.clear();
}

size_t SessionKeysT::Size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return map_.size();
}

LoginKeysT::LoginKeysT(SecondsFn now) : now_(std::move(now)) {}

int64_t LoginKeysT::Now() const { return now_ ? now_() : WallSeconds(); }

// Keeps count_ equal to the keys in all vectors, and drops a pair left without keys, because Issue
// calls front() on every vector.
void LoginKeysT::ExpireLocked(int64_t now) {
  for (auto it = map_.begin(); it != map_.end();) {
    auto& keys = it->second;
    const size_t before = keys.size();
    std::erase_if(keys, [&](const KeyT& k) { return now - k.issued > kLife; });
    count_ -= before - keys.size();
    it = keys.empty() ? map_.erase(it) : std::next(it);
  }
}

std::string LoginKeysT::Issue(std::string_view login, std::string_view host) {
  const int64_t now = Now();
  std::string key = util::RandomHex(32);
  std::lock_guard<std::mutex> lk(mu_);
  ExpireLocked(now);
  if (count_ >= kMax) {
    // The oldest key of all goes.
    auto oldest = map_.end();
    for (auto it = map_.begin(); it != map_.end(); ++it) {
      // Keys are appended, so the front is the oldest of its pair. The serial also orders keys
      // issued within the same second.
      if (oldest == map_.end() || it->second.front().serial < oldest->second.front().serial) {
        oldest = it;
      }
    }
    oldest->second.erase(oldest->second.begin());
    --count_;
    if (oldest->second.empty()) map_.erase(oldest);
  }
  auto& keys = map_[PairKey(login, host)];
  if (keys.size() >= kPerLogin) {
    keys.erase(keys.begin());
    --count_;
  }
  keys.push_back(KeyT{key, now, ++serial_});
  ++count_;
  return key;
}

std::vector<std::string> LoginKeysT::Keys(std::string_view login, std::string_view host) {
  const int64_t now = Now();
  std::lock_guard<std::mutex> lk(mu_);
  ExpireLocked(now);
  std::vector<std::string> out;
  auto it = map_.find(PairKey(login, host));
  if (it == map_.end()) return out;
  for (const KeyT& k : it->second) out.push_back(k.key);
  return out;
}

void LoginKeysT::Take(std::string_view login, std::string_view host, std::string_view key) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = map_.find(PairKey(login, host));
  if (it == map_.end()) return;
  const size_t before = it->second.size();
  std::erase_if(it->second, [&](const KeyT& k) { return k.key == key; });
  count_ -= before - it->second.size();
  if (it->second.empty()) map_.erase(it);
}

size_t LoginKeysT::Size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return count_;
}

}  // namespace server::web
