// Request framing and reply bytes on a real socket (a socket pair), through
// the connection the handlers see.
#include "server/tcp/transport/framing.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "brisklet/brisklet.h"
#include "foundation/config/config.h"
#include "server/tcp/transport/conn_impl.h"

namespace server::tcp {
namespace {

using Bytes = std::vector<uint8_t>;

// Runs a connection on one end of a Unix socket pair while the test plays the client on the other,
// writing raw request bytes and comparing raw replies. Each framing test that needs a socket
// builds its own pair and then a ConnImplT over the server end, so no bytes carry over between
// tests. The connection closes its own end; the helper closes only the client's. The remaining
// tests check the payload bound read from the options and a closed connection whose descriptor
// number is in use again.
class SocketPair {
 public:
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  ~SocketPair() {
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  int server() const { return fds_[0]; }  // taken over by the connection
  void Write(const Bytes& b) { ASSERT_EQ(::write(fds_[1], b.data(), b.size()), ssize_t(b.size())); }
  void CloseClient() {
    ::close(fds_[1]);
    // Keeps the destructor from closing the number a second time, when it may already belong to
    // another descriptor.
    fds_[1] = -1;
  }
  Bytes Read(size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fds_[1], out.data() + got, n - got);
      // A stream may deliver a reply in pieces, so the loop goes on until `n` bytes are in; on end
      // or error the shorter result makes the caller's comparison fail.
      if (r <= 0) break;
      got += r;
    }
    out.resize(got);
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(FramingTest, RepliesHaveTheirGoldenBytes) {
  SocketPair sp;
  BaseHoldsT dbs;
  ConnImplT c(sp.server(), "127.0.0.1:5000", ConnEnvT{&dbs});

  struct Case {
    const char* name;
    std::function<cust_error::Error()> send;
    Bytes want;
  };
  // In the error case the outer length counts the inner length field too: 4 + 12 characters = 16,
  // hence 0x10 before 0x0C.
  const Case cases[] = {
      {"done", [&] { return c.SendDone(); }, {0x00}},
      {"data of one I",
       [&] {
         brisklet::BriskletT w = brisklet::NewFlow(0, 8);
         // An int takes eight bytes, high byte first, so the reply's length is 8 and 29 comes
         // last.
         w.AddInt(29);
         return c.SendData(w);
       },
       {0x00, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 29}},
      {"error", [&] { return c.SendError(std::string_view("invalid time")); },
       Cat({{0x01, 0, 0, 0, 0x10, 0, 0, 0, 0x0C}, Text("invalid time")})},
      {"empty error", [&] { return c.SendError(std::string_view("")); }, {0x01}},
  };
  for (const Case& k : cases) {
    ASSERT_FALSE(k.send()) << k.name;
    // Takes exactly the expected count, so a surplus byte from one case shows up at the head of
    // the next.
    EXPECT_EQ(sp.Read(k.want.size()), k.want) << k.name;
  }
}

TEST(FramingTest, LengthWithTopBitIsRefusedAndTheStreamStaysInStep) {
  SocketPair sp;
  BaseHoldsT dbs;
  ConnImplT c(sp.server(), "127.0.0.1:5000", ConnEnvT{&dbs});
  // The largest length allowed, then one with only the top bit set, then a single byte that proves
  // where the reader stands.
  sp.Write({0x7F, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x2A});

  auto ok = c.GetLenPacket();
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 0x7FFFFFFF);
  auto refused = c.GetLenPacket();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "invalid packet len");
  // The refused length was consumed whole, so the connection can go on with the next byte.
  EXPECT_FALSE(c.Ended());
  auto next = c.Reader().ReadByte();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, 0x2A);
}

TEST(FramingTest, PayloadInOneByteSegmentsArrivesWhole) {
  SocketPair sp;
  BaseHoldsT dbs;
  ConnImplT c(sp.server(), "127.0.0.1:5000", ConnEnvT{&dbs});
  // Longer than the read buffer, so it crosses refills and chunks.
  Bytes payload(kReadBufferSize + 1500);
  // Neighbouring bytes differ, so a lost or doubled byte shifts the pattern and is noticed.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  Bytes framed = {0, 0, 0, 0};
  framed.reserve(4 + payload.size() + 1);  // no regrowth: gcc 12 misreads it (-Warray-bounds)
  // Overwrites the four placeholder zeros with 4096 + 1500 = 5596, that is 00 00 15 DC.
  util::PutI32(framed.data(), static_cast<int32_t>(payload.size()));
  framed.insert(framed.end(), payload.begin(), payload.end());
  framed.push_back(0x33);  // the next command

  std::thread writer([&] {
    for (uint8_t b : framed) sp.Write({b});
  });
  auto got = c.GetPacket();
  auto next = c.Reader().ReadByte();
  // Joined before any ASSERT: a failing one returns from the test, and destroying a joinable
  // thread ends the whole program.
  writer.join();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, payload);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, 0x33);
}

TEST(FramingTest, PayloadAboveTheBoundEndsTheConnectionWithoutReserving) {
  SocketPair sp;
  BaseHoldsT dbs;
  ConnImplT c(sp.server(), "127.0.0.1:5000", ConnEnvT{&dbs, /*max_payload=*/1000});
  sp.Write({0x00, 0x00, 0x03, 0xE9});  // 1001
  Bytes out;
  auto n = c.GetLenPacket();
  ASSERT_TRUE(n.ok());
  // 1001 is one above the bound, and no payload was sent: a reader that tried to take it would
  // wait here.
  auto err = c.GetBuff(out, *n);
  EXPECT_TRUE(Is(err, ErrPayloadTooLarge)) << err.Text();
  EXPECT_TRUE(c.Ended());
  EXPECT_EQ(out.capacity(), 0u);
}

TEST(FramingTest, FalseLengthTiesUpOnlyWhatArrives) {
  SocketPair sp;
  BaseHoldsT dbs;
  ConnImplT c(sp.server(), "127.0.0.1:5000", ConnEnvT{&dbs});
  // Claims 200 MB, sends 3 bytes and leaves.
  sp.Write({0x0B, 0xEB, 0xC2, 0x00, 1, 2, 3});
  // Without the close, the read would wait for the rest, since no deadline is set.
  sp.CloseClient();
  Bytes out;
  auto n = c.GetLenPacket();
  ASSERT_TRUE(n.ok());
  auto err = c.GetBuff(out, *n);
  EXPECT_TRUE(Is(err, ErrEndOfStream)) << err.Text();
  EXPECT_TRUE(c.Ended());
  // One MiB leaves room for stepwise growth and is still far below the claimed 200,000,000 bytes.
  EXPECT_LT(out.capacity(), size_t{1} << 20);
}

TEST(FramingTest, MaxPayloadSetting) {
  struct Case {
    const char* json;
    int64_t want;
  };
  // Zero and negative settings mean the default, just like a missing one.
  const Case cases[] = {
      {"{}", config::kDefaultMaxPayload},
      {R"({"max_payload": 4096})", 4096},
      {R"({"max_payload": 0})", config::kDefaultMaxPayload},
      {R"({"max_payload": -5})", config::kDefaultMaxPayload},
  };
  for (const Case& k : cases) {
    auto cfg = config::DecodeOptions(k.json);
    ASSERT_TRUE(cfg.ok()) << k.json;
    EXPECT_EQ((*cfg)->MaxPayload(), k.want) << k.json;
  }
  auto set = config::DecodeOptions(R"({"max_payload": 4096})");
  ASSERT_TRUE(set.ok());
  EXPECT_NE((*set)->Encode().find("\"max_payload\": 4096"), std::string::npos);
  auto unset = config::DecodeOptions("{}");
  ASSERT_TRUE(unset.ok());
  // An unset bound is left out when the options are written back.
  EXPECT_EQ((*unset)->Encode().find("max_payload"), std::string::npos);
}

}  // namespace
}  // namespace server::tcp

namespace server::tcp {
namespace {

TEST(ConnLifecycleTest, ShutdownAfterCloseNeverReachesAReusedDescriptor) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  BaseHoldsT dbs;
  ConnImplT c(fds[0], "127.0.0.1:5000", ConnEnvT{&dbs});
  c.Close();
  ::close(fds[1]);
  // The freed numbers go to the next sockets made.
  int other[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
  // If either call still used the old number, it would hit the new pair and the byte below could
  // not get through.
  c.Shutdown();  // as a late Dispose or registry closer would
  c.Close();
  const char b = 'x';
  EXPECT_EQ(::write(other[0], &b, 1), 1);
  char got = 0;
  EXPECT_EQ(::read(other[1], &got, 1), 1);
  EXPECT_EQ(got, 'x');
  ::close(other[0]);
  ::close(other[1]);
}

}  // namespace
}  // namespace server::tcp
