// Framing of the binary protocol on a socket: a buffered reader of requests
// (command byte, I32 length, payload) and the encoders of the three replies.
//
// The reader owns no socket; its connection closes it. Reads wait without a
// limit unless a deadline is set (the login steps), in which case a silent
// peer ends the read with ErrReadTimeout.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"

namespace server::tcp {

// The peer closed its side (or the socket was shut down underneath).
extern const cust_error::ErrorEntry ErrEndOfStream;
// A deadline passed before the bytes arrived.
extern const cust_error::ErrorEntry ErrReadTimeout;
// A request length with its top bit set; the stream stays in step.
extern const cust_error::ErrorEntry ErrInvalidPacketLen;
// A request length above the server's payload bound.
extern const cust_error::ErrorEntry ErrPayloadTooLarge;

inline constexpr size_t kReadBufferSize = 4096;
inline constexpr size_t kReadChunk = 1024;
inline constexpr size_t kDirectReadStep = 64 * 1024;

class FrameReaderT {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  explicit FrameReaderT(int fd) : fd_(fd) {}

  void SetDeadline(Deadline d) { deadline_ = d; }

  cust_error::Result<uint8_t> ReadByte();
  // Exactly dest.size() bytes.
  cust_error::Error ReadFull(std::span<uint8_t> dest);
  // The four length bytes: "invalid packet len" when the top bit is set,
  // "error read len packet ..." when they cannot be read.
  cust_error::Result<int32_t> GetLenPacket();
  // `len` bytes into `out`. A length above `max_payload` fails with
  // ErrPayloadTooLarge before anything is read or reserved; the buffer grows
  // with what actually arrives, so a false length ties up no memory.
  cust_error::Error GetBuff(std::vector<uint8_t>& out, int32_t len, int64_t max_payload);
  // Reads and drops `len` bytes without keeping them.
  cust_error::Error Skip(int64_t len);

  // Bytes already received and not yet taken.
  size_t Buffered() const { return end_ - pos_; }
  void DropBuffered() { pos_ = end_ = 0; }

 private:
  // Refills the empty buffer with what the socket has (at least one byte).
  cust_error::Error Fill();
  // One receive of at least one byte into `dest`, within the deadline.
  cust_error::Error Recv(uint8_t* dest, size_t cap, size_t* got);

  const int fd_;
  Deadline deadline_;
  uint8_t buf_[kReadBufferSize];
  size_t pos_ = 0;
  size_t end_ = 0;
};

// The reply bytes. Done: 00. Data: 00, I32 length, payload. Error: 01, I32
// length of the text field, the text as I32 length and bytes; the empty text
// is the lone byte 01.
std::vector<uint8_t> DataReply(std::span<const uint8_t> payload);
std::vector<uint8_t> ErrorReply(std::string_view text);

// Writes all of `bytes` with one send (continued only when the kernel takes
// part of it); never raises SIGPIPE.
cust_error::Error WriteAll(int fd, std::span<const uint8_t> bytes);

}  // namespace server::tcp
