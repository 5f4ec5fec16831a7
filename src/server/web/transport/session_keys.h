// SessionKeysT: the web session keys that a login hands out and a WebSocket
// or a plain read offers. A key is "f" and 20 random decimal digits. Its entry
// lives 600 s from the login or from the end of the last WebSocket under it,
// and is kept while a WebSocket under it is open (so the end-of-session
// refresh never has to bring back a swept key).
//
// LoginKeysT: the one-time keys handed out with a login's salt, which the
// client's proof is made with: per (login, host) a few at a time, each used
// at most once and forgotten after 60 s, with a cap on all of them.
//
// Both are thread-safe; their mutex is held only for the map operation.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server::web {

// Unix time in seconds; injectable for tests.
using SecondsFn = std::function<int64_t()>;

class SessionKeysT {
 public:
  static constexpr int64_t kLife = 600;

  explicit SessionKeysT(SecondsFn now = {});

  // A new key for `login` (a collision is drawn again).
  std::string Add(std::string_view login);
  // Removes every entry unused for more than kLife seconds.
  void Sweep();
  // The login of a live entry, or nullopt.
  std::optional<std::string> Login(std::string_view key);
  // A WebSocket opens under the key: the entry's login, and the entry is kept
  // until the matching Close. Nullopt for an unknown key.
  std::optional<std::string> Open(std::string_view key);
  // The WebSocket under the key has ended: the entry's life starts again.
  void Close(std::string_view key);
  // Forgets every key of the login (a user removed or disabled).
  void DropLogin(std::string_view login);
  void Clear();
  size_t Size() const;

 private:
  struct EntryT {
    std::string login;
    int64_t start = 0;
    int64_t disconnect = 0;  // login, or the end of the last WebSocket
    int open = 0;            // WebSockets open under the key
  };
  int64_t Now() const;
  void SweepLocked(int64_t now);

  const SecondsFn now_;
  mutable std::mutex mu_;
  std::map<std::string, EntryT, std::less<>> map_;  // guarded by mu_
};

class LoginKeysT {
 public:
  static constexpr int64_t kLife = 60;
  static constexpr size_t kPerLogin = 8;
  static constexpr size_t kMax = 20000;

  explicit LoginKeysT(SecondsFn now = {});

  // A new key of 32 hex digits for (login, host). The oldest key of the pair
  // goes when it holds kPerLogin; the oldest of all when kMax are held.
  std::string Issue(std::string_view login, std::string_view host);
  // The live keys of (login, host), oldest first.
  std::vector<std::string> Keys(std::string_view login, std::string_view host);
  // Forgets one key (used).
  void Take(std::string_view login, std::string_view host, std::string_view key);
  size_t Size() const;

 private:
  struct KeyT {
    std::string key;
    int64_t issued = 0;
    uint64_t serial = 0;
  };
  int64_t Now() const;
  void ExpireLocked(int64_t now);

  const SecondsFn now_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<KeyT>, std::less<>> map_;  // guarded by mu_
  size_t count_ = 0;                                           // guarded by mu_
  uint64_t serial_ = 0;                                        // guarded by mu_
};

// "f" and 20 decimal digits from the cryptographic source.
std::string NewSessionKey();

}  // namespace server::web
