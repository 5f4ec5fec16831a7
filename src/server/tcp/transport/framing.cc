/*
 * Moves frames over a socket in both directions. FrameReaderT takes codes, lengths and skipped
 * bytes through buf_, where pos_ to end_ marks what has arrived but is not consumed; a payload
 * empties that range first and then bypasses it. Both ways go through Recv, which applies the
 * deadline. Replies start with a status byte, 0 for data and 1 for an error, and WriteAll sends
 * them.
 */
#include "server/tcp/transport/framing.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/util/big_endian.h"

namespace server::tcp {

using cust_error::Error;
using cust_error::kPlainErrors;

const cust_error::ErrorEntry ErrEndOfStream{kPlainErrors, 0, "ErrEndOfStream", "EOF"};
const cust_error::ErrorEntry ErrReadTimeout{kPlainErrors, 0, "ErrReadTimeout", "i/o timeout"};
const cust_error::ErrorEntry ErrInvalidPacketLen{kPlainErrors, 0, "ErrInvalidPacketLen",
                                                 "invalid packet len"};
const cust_error::ErrorEntry ErrPayloadTooLarge{kPlainErrors, 0, "ErrPayloadTooLarge",
                                                "payload too large"};

Error FrameReaderT::Fill() {
  // Emptied first, so a failed read leaves no stale bytes. Call it only when pos_ has reached
  // end_, or unread bytes are lost.
  pos_ = end_ = 0;
  return Recv(buf_, sizeof(buf_), &end_);
}

Error FrameReaderT::Recv(uint8_t* dest, size_t cap, size_t* got) {
  *got = 0;
  for (;;) {
    if (deadline_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Error(ErrReadTimeout);
      pollfd p{fd_, POLLIN, 0};
      // The deadline is absolute, so a retry after EINTR waits only for what is left. The
      // milliseconds were rounded down, hence the extra one: 2.7 ms left counts as 2 and polls for
      // 3. The cap keeps the value inside an int.
      const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Error::Plain(std::string("poll: ") + std::strerror(errno));
      if (r == 0) return Error(ErrReadTimeout);
    }
    const ssize_t n = ::recv(fd_, dest, cap, 0);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return {};
    }
    if (n == 0) return Error(ErrEndOfStream);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Error(ErrReadTimeout);
    return Error::Plain(std::strerror(errno));
  }
}

cust_error::Result<uint8_t> FrameReaderT::ReadByte() {
  if (pos_ == end_) {
    if (Error e = Fill()) return e;
  }
  return buf_[pos_++];
}

Error FrameReaderT::ReadFull(std::span<uint8_t> dest) {
  size_t done = 0;
  while (done < dest.size()) {
    if (pos_ == end_) {
      if (Error e = Fill()) return e;
    }
    const size_t n = std::min(dest.size() - done, end_ - pos_);
    std::memcpy(dest.data() + done, buf_ + pos_, n);
    pos_ += n;
    done += n;
  }
  return {};
}

cust_error::Result<int32_t> FrameReaderT::GetLenPacket() {
  uint8_t b[4];
  if (Error e = ReadFull(b)) return Error::Plain("error read len packet " + e.Text(), e);
  // A set top bit would make the length negative: 80 00 00 00 is refused, while 00 00 01 00 gives
  // 256.
  if (b[0] & 0x80) return Error(ErrInvalidPacketLen);
  return util::GetI32(b);
}

Error FrameReaderT::GetBuff(std::vector<uint8_t>& out, int32_t len, int64_t max_payload) {
  out.clear();
  if (len < 0 || len > max_payload) return Error(ErrPayloadTooLarge);
  const size_t want = static_cast<size_t>(len);
  // What the buffer holds first; the rest straight from the socket into the
  // payload (one copy and few calls for a large batch), which grows by at
  // most one step beyond what has arrived.
  const size_t buffered = std::min(want, end_ - pos_);
  out.insert(out.end(), buf_ + pos_, buf_ + pos_ + buffered);
  pos_ += buffered;
  while (out.size() < want) {
    const size_t at = out.size();
    out.resize(at + std::min(kDirectReadStep, want - at));
    size_t got = 0;
    Error e = Recv(out.data() + at, out.size() - at, &got);
    // Cut back to what arrived, which is nothing on failure; the next round asks for the rest. The
    // size never passes want, so the following frame stays in the socket.
    out.resize(at + got);
    if (e) {
      if (Is(e, ErrEndOfStream)) return e;
      return Error::Plain("Read error - " + e.Text() + "\n", e);
    }
  }
  return {};
}

Error FrameReaderT::Skip(int64_t len) {
  uint8_t chunk[kReadChunk];
  while (len > 0) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(kReadChunk, len));
    if (Error e = ReadFull(std::span<uint8_t>(chunk, n))) return e;
    len -= static_cast<int64_t>(n);
  }
  return {};
}

std::vector<uint8_t> DataReply(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(5 + payload.size());
  out[0] = 0;
  util::PutI32(out.data() + 1, static_cast<int32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), out.begin() + 5);
  return out;
}

// The first length covers the second length field and the text: "EOF" gives the byte 1, then 7,
// then 3, then the text, 12 bytes in all. An empty text is sent as the lone byte 1.
std::vector<uint8_t> ErrorReply(std::string_view text) {
  if (text.empty()) return {1};
  std::vector<uint8_t> out(9 + text.size());
  out[0] = 1;
  util::PutI32(out.data() + 1, static_cast<int32_t>(text.size() + 4));
  util::PutI32(out.data() + 5, static_cast<int32_t>(text.size()));
  std::memcpy(out.data() + 9, text.data(), text.size());
  return out;
}

Error WriteAll(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // One call may take only part of the bytes, so the loop goes on from done. MSG_NOSIGNAL turns
    // a vanished peer into an error here instead of a SIGPIPE, which by default ends the process.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::Plain(std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace server::tcp
