// The live connections registry `Connects` (type Con): every client
// connection of both protocols, for display only (the plain HTTP request
// "getConnects" lists them). Entries live in memory; nothing is stored and
// nothing is decided on them.
//
// Concurrency: one mutex guards the map and every change of a registered
// record; GetAll hands out copies made under it. No other lock is taken while
// it is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// Closes the connection it belongs to; kept with the entry.
using CloserT = std::function<void()>;

// One live connection.
struct ConnectT {
  std::string Uid;  // "c" and up to eight digits, unique in the registry
  CloserT Con;
  std::string Ip;           // the client's address and port as the connection reports it
  std::string User;         // login of the connection's user; empty until known
  std::string Src;          // "tcp" or "ws"
  std::string LastCommand;  // text of the last request; empty until set
  std::chrono::system_clock::time_point Time;  // when it was registered
  // Registration number: an id freed by Del may be drawn again, and a record
  // kept by an ended connection must not reach its successor.
  uint64_t Serial = 0;

  // The client's host without the port (IPv6 without its brackets).
  std::string Host() const;
};

inline constexpr const char* kSrcTcp = "tcp";
inline constexpr const char* kSrcWs = "ws";

class Con {
 public:
  using UidFn = std::function<std::string()>;
  using NowFn = std::function<std::chrono::system_clock::time_point()>;

  // Ids from util::GenSUid("c") and the wall clock unless given (tests).
  explicit Con(UidFn uid = {}, NowFn now = {});
  Con(const Con&) = delete;
  Con& operator=(const Con&) = delete;

  // Registers a connection under a fresh id (one in use is drawn again) and
  // returns the record, which the caller keeps for SetCommand and Del.
  ConnectT Add(std::string_view src, std::string_view user, std::string_view ip, CloserT closer);
  // Forgets the record's entry; nothing when it is gone.
  void Del(const ConnectT& record);
  // Sets the registered record's last command; nothing when it is gone.
  void SetCommand(const ConnectT& record, std::string_view command);
  // Sets the registered record's user (the login name of the first login
  // step); nothing when it is gone.
  void SetUser(const ConnectT& record, std::string_view user);
  // A copy of every registered record, by id.
  std::vector<ConnectT> GetAll() const;
  size_t Size() const;

 private:
  const UidFn uid_;
  const NowFn now_;
  mutable std::mutex mx_;
  // Finds the registered entry of `record`, or null.
  ConnectT* FindLocked(const ConnectT& record);

  std::map<std::string, ConnectT, std::less<>> map_;  // guarded by mx_
  uint64_t serial_ = 0;                               // guarded by mx_
};

// The one registry; made on first use and never destroyed.
Con& Connects();

}  // namespace server
