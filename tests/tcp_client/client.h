// A small blocking client of the binary protocol, for end-to-end tests and
// load programs: connect, the login steps, commands with their payloads and
// the three kinds of reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"

namespace tcp_client {

struct ReplyT {
  enum Kind { kDone, kData, kError };
  Kind kind = kDone;
  std::vector<uint8_t> payload;  // of a data reply
  std::string error;             // text of an error reply
};

// What byte 0 starts: the lone done byte, or a data reply with its payload.
enum class Expect { kDone, kData };

struct KeysT {
  std::string salt;
  std::string key;
};

// Lower-case hex MD5 of the bytes.
// A port nobody listens on right now (below the ephemeral range), for a
// server a test starts.
int FreePort();

std::string Md5Hex(std::string_view text);
// The login proof: MD5(MD5(password + salt) + key), lower-case hex.
std::string Proof(std::string_view password, std::string_view salt, std::string_view key);

// Builds payloads with the wire primitives (big-endian).
class PayloadT {
 public:
  PayloadT& I(int64_t v);
  PayloadT& I32(int32_t v);
  PayloadT& B(uint8_t v);
  PayloadT& S(std::string_view s);
  PayloadT& Raw(std::span<const uint8_t> b);
  std::vector<uint8_t> bytes;
};

class ClientT {
 public:
  ClientT() = default;
  ~ClientT();
  ClientT(ClientT&& o) noexcept;
  ClientT& operator=(ClientT&& o) noexcept;
  ClientT(const ClientT&) = delete;
  ClientT& operator=(const ClientT&) = delete;

  // Connects to host:port (IPv4), from `bind_host` when given (127.0.0.2 to
  // come from another loopback address). Reads wait at most `timeout`.
  cust_error::Error Connect(const std::string& host, int port, const std::string& bind_host = "",
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void Close();
  int fd() const { return fd_; }

  // ---- raw bytes ----
  cust_error::Error Write(std::span<const uint8_t> bytes);
  // Exactly n bytes.
  cust_error::Result<std::vector<uint8_t>> ReadExact(size_t n);
  // True when the server closes the connection without sending anything
  // more within `wait`.
  bool WaitClosed(std::chrono::milliseconds wait = std::chrono::seconds(5));
  // Whatever arrives within `wait` (nothing: empty).
  std::vector<uint8_t> ReadAvailable(std::chrono::milliseconds wait);

  // ---- login steps ----
  cust_error::Result<KeysT> GetKeys(std::string_view login);
  // Step 1: the uid of the new session, or the server's error reply.
  cust_error::Result<ReplyT> ValidPass(std::string_view proof);
  // Steps 0 and 1; the uid.
  cust_error::Result<std::string> Login(std::string_view login, std::string_view password);
  cust_error::Result<ReplyT> Resume(std::string_view uid);
  cust_error::Result<int> Version();

  // ---- commands ----
  cust_error::Error Send(uint8_t code);
  cust_error::Error Send(uint8_t code, std::span<const uint8_t> payload);
  cust_error::Result<ReplyT> ReadReply(Expect expect);
  cust_error::Result<ReplyT> Call(uint8_t code, std::span<const uint8_t> payload, Expect expect);

  // The text of a data reply whose payload is one S (the session uid).
  static cust_error::Result<std::string> PayloadText(const ReplyT& r);

 private:
  int fd_ = -1;
};

}  // namespace tcp_client
