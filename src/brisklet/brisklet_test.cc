/*
 * These tests pin the byte format of packets and the behaviour of the reader. A writer from
 * NewFlow collects values through the Add calls, and GetPack hands back the finished packet: a
 * type byte, a 4-byte big-endian payload length, then the payload. Type 0x80 and above drops the
 * type byte, and size 0 leaves nothing but it. Readers from NewReader walk a payload by position
 * and report failure as an empty optional. The tests work from hand-written hex or from a round
 * trip, where the header is skipped with kHeaderSize before reading.
 */
#include "brisklet/brisklet.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "brisklet/test_hex.h"

namespace brisklet {
namespace {

using testing::Hex;
using testing::HexOf;
using testing::Unhex;

// A refused pack becomes the text "<refused>", so a test shows a plain mismatch instead of
// dereferencing an empty optional.
std::string PackHex(BriskletT& w) {
  auto pack = w.GetPack();
  if (!pack) return "<refused>";
  return Hex(*pack);
}

// The expected bytes are written by hand, so a change in writer and reader together still fails
// here. In "error text" the length is 0x0d = 13: 4 bytes of text length plus 9 of text. In
// "primitives" it is 0x2e = 46: three 8-byte integers, 4 for AddInt32, 8 for the float, 3 single
// bytes, 4 for the empty text and 3 raw bytes. AddBytes writes no length of its own, so the null,
// zero-length call adds nothing.
TEST(PacketTest, GoldenBytes) {
  struct Case {
    const char* name;
    int64_t type;
    int64_t size;
    std::function<void(BriskletT&)> fill;
    std::string hex;
  } cases[] = {
      {"size 0 is the type byte alone", 0, 0, [](BriskletT& w) { w.AddInt(5); }, "00"},
      {"size 0 keeps a top-bit type byte", -1, 0, [](BriskletT& w) { w.AddInt(5); }, "ff"},
      {"error text", 1, -1, [](BriskletT& w) { w.AddString("bad login"); },
       "01 00 00 00 0d 00 00 00 09 " + HexOf("bad login")},
      {"top bit drops the type byte", -1, -1, [](BriskletT& w) { w.AddInt(7); },
       "00 00 00 08 00 00 00 00 00 00 00 07"},
      {"type 0x80 is a top-bit type", 0x80, 4, [](BriskletT& w) { w.AddByte(1); },
       "00 00 00 01 01"},
      {"low byte of the type", 0x102, -1, [](BriskletT& w) { w.AddByte(9); }, "02 00 00 00 01 09"},
      {"empty payload", 3, -1, [](BriskletT&) {}, "03 00 00 00 00"},
      {"primitives", 0, -1,
       [](BriskletT& w) {
         w.AddInt(-2);
         w.AddInt64(0x0102030405060708);
         w.AddUInt64(0xFFFFFFFFFFFFFFFEull);
         w.AddInt32(-1);
         w.AddFloat(1.5);
         w.AddByte(0xAB);
         w.AddBool(true);
         w.AddBool(false);
         w.AddString("");
         w.AddBytes(std::vector<uint8_t>{1, 2, 3});
         w.AddBytes(nullptr, 0);
       },
       "00 00 00 00 2e "
       "ff ff ff ff ff ff ff fe  01 02 03 04 05 06 07 08  ff ff ff ff ff ff ff fe  ff ff ff ff "
       "3f f8 00 00 00 00 00 00  ab 01 00  00 00 00 00  01 02 03"},
  };
  for (const auto& c : cases) {
    BriskletT w = NewFlow(c.type, c.size);
    c.fill(w);
    // Passing the expected text through Unhex and Hex evens out its spacing, as the table uses
    // double spaces to group fields.
    EXPECT_EQ(PackHex(w), Hex(Unhex(c.hex))) << c.name;
  }
}

// The inner scope must end first, so that its buffer is back in the pool before the second writer
// asks for one. Length 1 and a single 0x42 show that the older, longer text does not leak into the
// packet.
TEST(PacketTest, ReusedBufferSendsOnlyWhatWasWritten) {
  {
    BriskletT w = NewFlow(1, -1);
    w.AddString("left over from an earlier reply");
  }  // back to the pool, not cleared
  BriskletT w = NewFlow(1, -1);
  w.AddByte(0x42);
  EXPECT_EQ(PackHex(w), "01 00 00 00 01 42");
}

// The length counts bytes from both sides of the move: 4 from AddInt32 on a and 1 from AddByte on
// b.
TEST(PacketTest, MovedWriterKeepsItsBytes) {
  BriskletT a = NewFlow(2, -1);
  a.AddInt32(0x01020304);
  BriskletT b = std::move(a);
  b.AddByte(5);
  EXPECT_EQ(PackHex(b), "02 00 00 00 05 01 02 03 04 05");
  // The moved-from writer is empty, not a second owner of the buffer.
  EXPECT_EQ(a.Capacity(), 0u);  // NOLINT(bugprone-use-after-move)
  b.Free();
  EXPECT_EQ(b.Capacity(), 0u);
}

// Growth used to add 100 x the needed size: about 1 GB for a 10 MB reply.
TEST(PacketTest, GrowthIsGeometricAndKeepsTheBytes) {
  // Starting from a size of 1 forces the buffer through the whole series of growths.
  BriskletT w = NewFlow(0, 1);
  constexpr int kRecords = 500'000;  // 10 MB of 20-byte records
  size_t grows = 0;
  size_t last_cap = w.Capacity();
  for (int i = 0; i < kRecords; ++i) {
    w.AddInt(i);
    w.AddInt(-i);
    w.AddInt32(i ^ 0x5A5A);
    if (w.Capacity() != last_cap) {
      // At most twice what is written (plus the step of 1) after any growth.
      ASSERT_LE(w.Capacity(), 2 * (w.PayloadSize() + kHeaderSize) + 1) << i;
      ++grows;
      last_cap = w.Capacity();
    }
  }
  // Each record is 8 + 8 + 4 = 20 bytes, so the total is 5 + 500,000 * 20 = 10,000,005. Doubling
  // passes that in about 24 steps (2^24 is 16,777,216), which leaves some room under the limit of
  // 30.
  const size_t total = kHeaderSize + size_t{kRecords} * 20;
  EXPECT_EQ(w.PayloadSize(), total - kHeaderSize);
  EXPECT_GE(w.Capacity(), total);
  EXPECT_LE(w.Capacity(), 2 * total + 1);
  EXPECT_LE(grows, 30u);

  auto pack = w.GetPack();
  ASSERT_TRUE(pack);
  ASSERT_EQ(pack->size(), total);
  BriskletT r = NewReader(pack->subspan(kHeaderSize));
  // Every record is read back, because a growth that copied too few bytes would still give the
  // right sizes.
  for (int i = 0; i < kRecords; ++i) {
    ASSERT_EQ(r.GetInt(), i);
    ASSERT_EQ(r.GetInt(), -i);
    ASSERT_EQ(r.GetInt32(), i ^ 0x5A5A);
  }
  EXPECT_EQ(r.Remaining(), 0u);
}

// A payload the 4-byte length cannot describe is refused, not truncated.
TEST(PacketTest, PayloadBeyondLengthFieldIsRefused) {
  // The lowered limit stands in for a payload too large to build in a test. Eight bytes fit
  // exactly; the ninth is accepted by AddByte and refused later by GetPack.
  BriskletT w = NewFlow(1, -1);
  w.set_max_payload_for_testing(8);
  w.AddInt(1);
  EXPECT_EQ(PackHex(w), "01 00 00 00 08 00 00 00 00 00 00 00 01");
  w.AddByte(2);
  EXPECT_FALSE(w.GetPack().has_value());

  // A size 0 packet carries neither length nor payload, so even a limit of 0 does not refuse it.
  BriskletT bare = NewFlow(1, 0);
  bare.set_max_payload_for_testing(0);
  bare.AddInt(1);
  EXPECT_EQ(PackHex(bare), "01");
}

// The inputs have their top bit set where sign matters: ff 9c must widen to -100, not to 65436.
TEST(ReaderTest, FixedWidthValues) {
  const std::vector<uint8_t> in = Unhex(
      "ff ff ff ff ff ff ff fe  80 00 00 00 00 00 00 00  ff ff ff fb  ff 9c "
      "bf f0 00 00 00 00 00 00  ab  02 00");
  BriskletT r = NewReader(in);
  EXPECT_EQ(r.GetInt(), -2);
  EXPECT_EQ(r.GetInt64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(r.GetInt32(), -5);
  EXPECT_EQ(r.GetInt16(), -100);
  EXPECT_EQ(r.GetFloat(), -1.0);
  EXPECT_EQ(r.GetByte(), 0xAB);
  EXPECT_EQ(r.GetBool(), true);  // any non-zero byte
  EXPECT_EQ(r.GetBool(), false);
  EXPECT_EQ(r.Remaining(), 0u);
  // Callers that ignore the flag read a missing byte as 0 / false.
  EXPECT_EQ(r.GetByte().value_or(0), 0);
  EXPECT_FALSE(r.GetBool().value_or(false));
}

// The buffer holds one byte more than the case offers, and that byte is consumed first. A failed
// read must then leave the offset at 1, which tells "unchanged" apart from "reset to 0". The huge
// length would overflow a bounds check that added it to the position.
TEST(ReaderTest, ShortReadFailsWithPositionUnchanged) {
  struct Case {
    const char* name;
    size_t have;  // bytes available, one fewer than needed
    std::function<bool(BriskletT&)> read;
  } cases[] = {
      {"GetInt", 7, [](BriskletT& r) { return r.GetInt().has_value(); }},
      {"GetInt64", 7, [](BriskletT& r) { return r.GetInt64().has_value(); }},
      {"GetInt32", 3, [](BriskletT& r) { return r.GetInt32().has_value(); }},
      {"GetInt16", 1, [](BriskletT& r) { return r.GetInt16().has_value(); }},
      {"GetFloat", 7, [](BriskletT& r) { return r.GetFloat().has_value(); }},
      {"GetByte", 0, [](BriskletT& r) { return r.GetByte().has_value(); }},
      {"GetBool", 0, [](BriskletT& r) { return r.GetBool().has_value(); }},
      {"GetBytes", 3, [](BriskletT& r) { return r.GetBytes(4).has_value(); }},
      {"GetBytes negative", 3, [](BriskletT& r) { return r.GetBytes(-1).has_value(); }},
      {"GetBytes huge", 3,
       [](BriskletT& r) { return r.GetBytes(std::numeric_limits<int64_t>::max()).has_value(); }},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> in(c.have + 1, 0x11);
    BriskletT r = NewReader(in);
    ASSERT_TRUE(r.GetByte());  // reads start mid-buffer
    EXPECT_FALSE(c.read(r)) << c.name;
    EXPECT_EQ(r.Offset(), 1u) << c.name;
  }
}

// The data pointer equals that of the input, so the view is valid only while the input lives. A
// length of 0 succeeds with an empty view and moves nothing.
TEST(ReaderTest, GetBytesIsAViewOfTheInput) {
  const std::vector<uint8_t> in = Unhex("01 02 03 04");
  BriskletT r = NewReader(in);
  auto none = r.GetBytes(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto two = r.GetBytes(2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->data(), in.data());
  EXPECT_EQ(Hex(*two), "01 02");
  EXPECT_EQ(r.Offset(), 2u);
}

// Text reads differ from fixed-width ones: once the 4-byte length has been read, a failure leaves
// the position after it, at 4. With fewer than 4 bytes the length itself fails and the position
// stays 0.
TEST(ReaderTest, GetStringQuirks) {
  struct Case {
    const char* hex;
    bool ok;
    std::string text;
    size_t offset;  // position after the read
  } cases[] = {
      {"00 00 00 01 00", true, "", 5},  // a peer's form of the empty text
      {"00 00 00 00", true, "", 4},
      {"00 00 00 02 00 41", true, std::string("\0A", 2), 6},  // only length 1 is special
      {"00 00 00 01 41", true, "A", 5},
      {"00 00 00 03 41 42 43 44", true, "ABC", 7},
      {"00 00 00 05 41 42", false, "", 4},  // position stays after the length
      {"ff ff ff ff 41 42 43", false, "", 4},
      {"80 00 00 00 41", false, "", 4},
      {"00 00 01", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> in = Unhex(c.hex);
    BriskletT r = NewReader(in);
    EXPECT_EQ(r.GetString(), c.ok ? std::optional<std::string>(c.text) : std::nullopt) << c.hex;
    EXPECT_EQ(r.Offset(), c.offset) << c.hex;

    // A fresh reader starts again at 0, so both text functions are held to the same table.
    BriskletT v = NewReader(in);
    EXPECT_EQ(v.GetStringView(), c.ok ? std::optional<std::string_view>(c.text) : std::nullopt)
        << c.hex;
  }
}

// The length counts bytes, not characters, which the Cyrillic text checks; 70000 does not fit in
// 16 bits, so the upper length bytes are used too.
TEST(ReaderTest, StringRoundTrip) {
  const std::string texts[] = {"", "x", "Версия", std::string(70000, 'z')};
  BriskletT w = NewFlow(0, -1);
  for (const auto& t : texts) w.AddString(t);
  auto pack = w.GetPack();
  ASSERT_TRUE(pack);
  BriskletT r = NewReader(pack->subspan(kHeaderSize));
  for (const auto& t : texts) EXPECT_EQ(r.GetString(), t);
  EXPECT_EQ(r.Remaining(), 0u);
}

// Short input fills the low end of the 64-bit pattern: 3f f0 gives 0x3FF0, a tiny number, and not
// 1.0. Comparing bits keeps such values exact.
TEST(ByteSliceToFloat64Test, RightAlignedBigEndianBits) {
  struct Case {
    const char* hex;
    uint64_t bits;
  } cases[] = {
      {"3f f0 00 00 00 00 00 00", 0x3FF0000000000000ull},    {"", 0}, {"01", 1}, {"3f f0", 0x3FF0},
      {"aa 3f f0 00 00 00 00 00 00", 0x3FF0000000000000ull},  // the last 8 bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::bit_cast<uint64_t>(ByteSliceToFloat64(Unhex(c.hex))), c.bits) << c.hex;
  }
  EXPECT_EQ(ByteSliceToFloat64(Unhex("40 09 21 fb 54 44 2d 18")), 3.141592653589793);
}

}  // namespace
}  // namespace brisklet
