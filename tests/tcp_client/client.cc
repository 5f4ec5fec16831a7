/*
 * Speaks the binary protocol over one blocking IPv4 socket, and finds ports for servers that tests
 * start. A request with a payload is a code byte, a four-byte length and the payload, built in a
 * PayloadT and sent by Write; ReadReply takes the answer apart through ReadExact. Connect must
 * succeed before any exchange. Replies carry no request id, so they have to be read in the order
 * the requests went out, each with the Expect that fits its command. Transport failures come back
 * as an Error, while ReadReply hands over the server's own errors as a ReplyT of kind kError.
 */
#include "tcp_client/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include "foundation/util/big_endian.h"

namespace tcp_client {

namespace {

// True when a listener could bind `port` on every address right now.
bool Bindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // Without this, a port whose old connections still sit in TIME_WAIT would count as taken.
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Below the kernel's ephemeral range: a port from inside it can be taken by
// any client connection of a test running alongside before the server
// listens on it, and the server then fails to start.
int FreePort() {
  int low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d", &low) != 1) low = 32768;
    std::fclose(f);
  }
  const int from = 10000;
  // With the fallback of 32768 the span is 22768, so draws run from 10000 to 32767. The floor of
  // 1000 keeps the modulus below positive when the range starts at or under 10000.
  const int span = std::max(low - from, 1000);
  thread_local std::mt19937 rng(std::random_device{}());
  for (int tries = 0; tries < 1000; ++tries) {
    const int port = from + static_cast<int>(rng() % static_cast<unsigned>(span));
    if (Bindable(port)) return port;
  }
  // Zero tells the caller that 1000 draws, repeats included, hit no bindable port.
  return 0;
}

using cust_error::Error;

std::string Md5Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned int i = 0; i < n; ++i) {
    // Zero padding keeps two digits per byte (10 gives "0a"), so the 16-byte digest is always 32
    // characters.
    std::snprintf(hex, sizeof(hex), "%02x", md[i]);
    out += hex;
  }
  return out;
}

std::string Proof(std::string_view password, std::string_view salt, std::string_view key) {
  // The inner digest enters the outer hash as its 32 hex characters, not as 16 raw bytes.
  return Md5Hex(Md5Hex(std::string(password) + std::string(salt)) + std::string(key));
}

PayloadT& PayloadT::I(int64_t v) {
  uint8_t b[8];
  util::PutI64(b, v);
  bytes.insert(bytes.end(), b, b + 8);
  return *this;
}
PayloadT& PayloadT::I32(int32_t v) {
  uint8_t b[4];
  util::PutI32(b, v);
  bytes.insert(bytes.end(), b, b + 4);
  return *this;
}
PayloadT& PayloadT::B(uint8_t v) {
  bytes.push_back(v);
  return *this;
}
// The prefix counts bytes and no terminator follows: "fs" becomes 00 00 00 02 66 73, and an empty
// string is four zero bytes.
PayloadT& PayloadT::S(std::string_view s) {
  I32(static_cast<int32_t>(s.size()));
  bytes.insert(bytes.end(), s.begin(), s.end());
  return *this;
}
PayloadT& PayloadT::Raw(std::span<const uint8_t> b) {
  bytes.insert(bytes.end(), b.begin(), b.end());
  return *this;
}

ClientT::~ClientT() { Close(); }

ClientT::ClientT(ClientT&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

ClientT& ClientT::operator=(ClientT&& o) noexcept {
  // On a self-move, Close would drop the very connection that is to be kept.
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Error ClientT::Connect(const std::string& host, int port, const std::string& bind_host,
                       std::chrono::milliseconds timeout) {
  // Reusing a connected client drops its old socket first, so the descriptor does not leak.
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return Error::Plain(std::string("socket: ") + std::strerror(errno));
  if (!bind_host.empty()) {
    // The local port stays zero, which lets the kernel choose one.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, bind_host.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      Close();
      return Error::Plain("bind " + bind_host);
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    Close();
    return Error::Plain("bad address " + host);
  }
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    // The text is taken before Close, because close() may overwrite errno.
    const std::string why = std::strerror(errno);
    Close();
    return Error::Plain("connect: " + why);
  }
  const int one = 1;
  (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  timeval tv{};
  // 1500 ms splits into 1 s and 500000 us. The limit holds for each recv, not for a whole reply,
  // and a zero timeout means waiting without limit.
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return {};
}

void ClientT::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Error ClientT::Write(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the test program. send may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::Plain(std::string("send: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

// An expired read timeout ends up as a "recv: " error, and bytes read before a failure are
// dropped. For n = 0 the result is empty and the socket is not touched.
cust_error::Result<std::vector<uint8_t>> ClientT::ReadExact(size_t n) {
  std::vector<uint8_t> out(n);
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::recv(fd_, out.data() + done, n - done, 0);
    if (r == 0) return Error::Plain("EOF");
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error::Plain(std::string("recv: ") + std::strerror(errno));
    done += static_cast<size_t>(r);
  }
  return out;
}

bool ClientT::WaitClosed(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  uint8_t b;
  // Readable means data or the end of the stream, and one recv tells which. A data byte is
  // consumed here and gives false.
  const ssize_t r = ::recv(fd_, &b, 1, 0);
  return r == 0 || (r < 0 && errno == ECONNRESET);
}

std::vector<uint8_t> ClientT::ReadAvailable(std::chrono::milliseconds wait) {
  std::vector<uint8_t> out;
  pollfd p{fd_, POLLIN, 0};
  // The wait starts afresh after each chunk, so reading ends at the first gap of that length, at
  // EOF or on an error.
  while (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
    uint8_t buf[4096];
    const ssize_t r = ::recv(fd_, buf, sizeof(buf), 0);
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

cust_error::Result<ReplyT> ClientT::ReadReply(Expect expect) {
  auto first = ReadExact(1);
  if (!first.ok()) return first.error();
  ReplyT r;
  if ((*first)[0] == 0) {
    // Byte 0 opens both good replies, so only the caller knows whether more follows. Expecting
    // kDone for a data reply would leave its length and payload to be misread as the next reply.
    if (expect == Expect::kDone) return r;
    r.kind = ReplyT::kData;
  } else if ((*first)[0] == 1) {
    r.kind = ReplyT::kError;
  } else {
    return Error::Plain("bad reply type " + std::to_string((*first)[0]));
  }
  auto len = ReadExact(4);
  if (!len.ok()) return len.error();
  const int32_t n = util::GetI32(len->data());
  // Checked before the cast below, which would turn a negative length into a huge size.
  if (n < 0) return Error::Plain("bad reply length");
  auto body = ReadExact(static_cast<size_t>(n));
  if (!body.ok()) return body.error();
  if (r.kind == ReplyT::kData) {
    r.payload = std::move(*body);
    return r;
  }
  // An error body carries its own length prefix: for "oops", n is 8 and the inner length 4.
  // Testing n first ensures there are four bytes to decode.
  if (n < 4 || util::GetI32(body->data()) != n - 4) return Error::Plain("bad error reply");
  r.error.assign(body->begin() + 4, body->end());
  return r;
}

cust_error::Result<std::string> ClientT::PayloadText(const ReplyT& r) {
  if (r.kind != ReplyT::kData || r.payload.size() < 4) return Error::Plain("not a text reply");
  const int32_t n = util::GetI32(r.payload.data());
  if (n < 0 || static_cast<size_t>(n) + 4 != r.payload.size()) return Error::Plain("bad text");
  return std::string(r.payload.begin() + 4, r.payload.end());
}

Error ClientT::Send(uint8_t code) { return Write(std::span<const uint8_t>(&code, 1)); }

Error ClientT::Send(uint8_t code, std::span<const uint8_t> payload) {
  PayloadT p;
  // An empty payload still sends its four-byte zero length, unlike the one-argument Send, which
  // writes the code alone.
  p.B(code).I32(static_cast<int32_t>(payload.size())).Raw(payload);
  return Write(p.bytes);
}

cust_error::Result<ReplyT> ClientT::Call(uint8_t code, std::span<const uint8_t> payload,
                                         Expect expect) {
  if (Error e = Send(code, payload)) return e;
  return ReadReply(expect);
}

cust_error::Result<KeysT> ClientT::GetKeys(std::string_view login) {
  PayloadT p;
  p.Raw(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(login.data()), login.size()));
  auto r = Call(0, p.bytes, Expect::kData);
  if (!r.ok()) return r.error();
  if (r->kind != ReplyT::kData) return Error::Plain("step 0: " + r->error);
  // salt, a zero byte, the 32-digit key
  if (r->payload.size() < 33 || r->payload[r->payload.size() - 33] != 0) {
    return Error::Plain("step 0: malformed reply");
  }
  KeysT k;
  // The salt has no length of its own and is whatever precedes the last 33 bytes: in a 41-byte
  // payload it takes bytes 0 to 7, the zero is byte 8 and the key 9 to 40.
  k.salt.assign(r->payload.begin(), r->payload.end() - 33);
  k.key.assign(r->payload.end() - 32, r->payload.end());
  return k;
}

cust_error::Result<ReplyT> ClientT::ValidPass(std::string_view proof) {
  PayloadT p;
  p.Raw(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(proof.data()), proof.size()));
  return Call(1, p.bytes, Expect::kData);
}

cust_error::Result<std::string> ClientT::Login(std::string_view login, std::string_view password) {
  auto keys = GetKeys(login);
  if (!keys.ok()) return keys.error();
  auto r = ValidPass(Proof(password, keys->salt, keys->key));
  if (!r.ok()) return r.error();
  // A refused login becomes an Error here, so callers of Login need not look at reply kinds.
  if (r->kind == ReplyT::kError) return Error::Plain(r->error);
  return PayloadText(*r);
}

cust_error::Result<ReplyT> ClientT::Resume(std::string_view uid) {
  PayloadT p;
  p.Raw(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(uid.data()), uid.size()));
  return Call(2, p.bytes, Expect::kDone);
}

cust_error::Result<int> ClientT::Version() {
  // This request is the bare code byte, so it cannot go through Call, which adds a length.
  if (Error e = Send(254)) return e;
  auto r = ReadReply(Expect::kData);
  if (!r.ok()) return r.error();
  if (r->kind != ReplyT::kData || r->payload.size() != 1) return Error::Plain("bad version reply");
  return r->payload[0];
}

}  // namespace tcp_client
