// Requests come straight from the network: a stream of command bytes, length
// fields and payloads, arriving in any pieces, must never crash the reader or
// make it hand out more or fewer bytes than a length said.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "server/tcp/transport/framing.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr size_t kMaxInput = 60000;  // below a socket buffer: written whole up front
constexpr int64_t kMaxPayload = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const int sndbuf = 1 << 20;
  (void)::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::write(fds[1], data + off, size - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fds[1]);

  server::tcp::FrameReaderT r(fds[0]);
  std::vector<uint8_t> out;
  for (int step = 0; step < 10000; ++step) {
    auto code = r.ReadByte();
    if (!code.ok()) break;
    auto len = r.GetLenPacket();
    if (!len.ok()) {
      // A refused length keeps the stream in step only for its top bit.
      continue;
    }
    Check(*len >= 0);
    if (*code % 2 == 0) {
      cust_error::Error err = r.GetBuff(out, *len, kMaxPayload);
      if (!err) Check(out.size() == static_cast<size_t>(*len));
      if (err && *len > kMaxPayload) continue;
      if (err) break;
    } else if (r.Skip(*len)) {
      break;
    }
  }
  ::close(fds[0]);
  return 0;
}
