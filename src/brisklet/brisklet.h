// BriskletT: the big-endian stream buffer of the binary protocol and of several
// record files.
//
// A writer (NewFlow) appends typed values after a five-byte packet header and
// finally takes the packet (GetPack); its buffer comes from the process-wide
// BufferPool and goes back there on Free or destruction. A reader (NewReader)
// wraps received bytes that the caller keeps alive and takes typed values
// from the front.
//
// Readers return std::optional: an empty optional is the failure flag. A
// failed fixed-width read or GetBytes leaves the position unchanged; a failed
// GetMap or GetAny restores the position to where it began; GetString keeps
// the wire quirk of its peers (see there). Values that refer to the input
// (GetBytes, GetStringView) are views valid while the input lives.
//
// A BriskletT belongs to one thread at a time; the pool is shared safely.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brisklet/buffer_pool.h"
#include "foundation/cross_def/value.h"
#include "foundation/cust_error/error.h"
#include "foundation/util/big_endian.h"

namespace brisklet {

// Tags of the tagged encoding, 8-byte big-endian numbers on the wire.
enum class Tag : int64_t { String = 0, Int = 1, Float = 2, Bool = 3, Byte = 4, Map = 5, Bytes = 6 };

// A value outside the tagged types given to AddAny or AddMap.
extern const cust_error::ErrorEntry InvalidType;

inline constexpr size_t kHeaderSize = 5;
inline constexpr int64_t kDefaultStep = 1000;
// The largest payload a packet's 4-byte length can describe.
inline constexpr uint64_t kMaxPayload = 0xFFFFFFFFull;
// Maps nested deeper than this are refused by readers and writers alike.
inline constexpr int kMaxMapDepth = 32;

class BriskletT {
 public:
  BriskletT() = default;
  BriskletT(BriskletT&& other) noexcept { *this = std::move(other); }
  BriskletT& operator=(BriskletT&& other) noexcept;
  BriskletT(const BriskletT&) = delete;
  BriskletT& operator=(const BriskletT&) = delete;
  ~BriskletT() { Free(); }

  // ---- writers (none fails, except AddMap and AddAny) ----
  void AddInt(int64_t v) { util::PutI64(Reserve(8), v); }
  void AddInt64(int64_t v) { util::PutI64(Reserve(8), v); }
  void AddUInt64(uint64_t v) { util::PutU64(Reserve(8), v); }
  void AddInt32(int32_t v) { util::PutI32(Reserve(4), v); }
  void AddFloat(double v) { util::PutU64(Reserve(8), std::bit_cast<uint64_t>(v)); }
  void AddByte(uint8_t v) { *Reserve(1) = v; }
  void AddBool(bool v) { *Reserve(1) = v ? 1 : 0; }
  // A 4-byte length and the bytes as given. A text too long for the length
  // makes the payload too long as well, so GetPack refuses the packet.
  void AddString(std::string_view s) {
    uint8_t* p = Reserve(4 + s.size());
    util::PutU32(p, static_cast<uint32_t>(s.size()));
    if (!s.empty()) std::memcpy(p + 4, s.data(), s.size());
  }
  // Room for `n` raw bytes at the end, for the caller to fill in one go;
  // the pointer is good until the next Add.
  uint8_t* AddRoom(size_t n) { return Reserve(n); }
  // Raw bytes, no length.
  void AddBytes(std::span<const uint8_t> b) {
    if (!b.empty()) std::memcpy(Reserve(b.size()), b.data(), b.size());
  }
  void AddBytes(const void* data, size_t n) {
    AddBytes(std::span<const uint8_t>(static_cast<const uint8_t*>(data), n));
  }
  // An 8-byte count, then key, tag and value per entry. The whole map is
  // checked first: any value outside the tagged types, or nesting deeper than
  // kMaxMapDepth, fails with InvalidType and writes nothing.
  [[nodiscard]] cust_error::Error AddMap(const cross_def::Map& m);
  // A tag and the value: text, int64, double (float widened), bool, uint8,
  // map or bytes. Anything else fails with InvalidType and writes nothing.
  [[nodiscard]] cust_error::Error AddAny(const cross_def::Value& v);

  // The finished packet: type byte, 4-byte payload length, payload; without
  // the type byte when its top bit is set; the type byte alone for a writer
  // made with size 0. A view of the writer's buffer, valid until the next
  // Add, Free or destruction. Empty when the payload exceeds 4-byte length.
  [[nodiscard]] std::optional<std::span<const uint8_t>> GetPack();

  // Gives the buffer back to the pool; the writer is empty afterwards and
  // every packet taken from it is invalid.
  void Free();

  // ---- readers ----
  std::optional<int64_t> GetInt() { return GetInt64(); }
  std::optional<int64_t> GetInt64() {
    if (Remaining() < 8) return std::nullopt;
    int64_t v = util::GetI64(rdata_ + rpos_);
    rpos_ += 8;
    return v;
  }
  std::optional<int32_t> GetInt32() {
    if (Remaining() < 4) return std::nullopt;
    int32_t v = util::GetI32(rdata_ + rpos_);
    rpos_ += 4;
    return v;
  }
  std::optional<int16_t> GetInt16() {
    if (Remaining() < 2) return std::nullopt;
    int16_t v = util::GetI16(rdata_ + rpos_);
    rpos_ += 2;
    return v;
  }
  std::optional<double> GetFloat() {
    if (Remaining() < 8) return std::nullopt;
    uint64_t v = util::GetU64(rdata_ + rpos_);
    rpos_ += 8;
    return std::bit_cast<double>(v);
  }
  std::optional<uint8_t> GetByte() {
    if (Remaining() < 1) return std::nullopt;
    return rdata_[rpos_++];
  }
  // Any non-zero byte is true.
  std::optional<bool> GetBool() {
    std::optional<uint8_t> b = GetByte();
    if (!b) return std::nullopt;
    return *b != 0;
  }
  // A 4-byte length and the bytes. Length 1 with the byte 0 is the empty text
  // (peers send the empty text that way too). When fewer than 4 bytes remain
  // the position is unchanged; when the text runs past the end the read fails
  // with the position after the length field.
  std::optional<std::string_view> GetStringView();
  std::optional<std::string> GetString() {
    std::optional<std::string_view> s = GetStringView();
    if (!s) return std::nullopt;
    return std::string(*s);
  }
  // The next n raw bytes as a view of the input; negative n or n past the
  // end fails.
  std::optional<std::span<const uint8_t>> GetBytes(int64_t n) {
    if (n < 0 || static_cast<uint64_t>(n) > Remaining()) return std::nullopt;
    std::span<const uint8_t> out(rdata_ + rpos_, static_cast<size_t>(n));
    rpos_ += static_cast<size_t>(n);
    return out;
  }
  // An entry with an unknown tag is dropped and reading goes on with the
  // next key; a later entry replaces an earlier one of the same key.
  std::optional<cross_def::Map> GetMap();
  // An unknown tag fails.
  std::optional<cross_def::Value> GetAny();

  // Read position and bytes left of a reader.
  size_t Offset() const { return rpos_; }
  size_t Remaining() const { return rlen_ - rpos_; }

  // Bytes written so far after the header, and the current buffer size.
  size_t PayloadSize() const { return wpos_ - kHeaderSize; }
  size_t Capacity() const { return cap_; }

  void set_max_payload_for_testing(uint64_t max) { max_payload_ = max; }

 private:
  friend BriskletT NewFlow(int64_t type, int64_t size);
  friend BriskletT NewReader(std::span<const uint8_t> data);

  // Room for k more bytes at the write position; returns where they go.
  uint8_t* Reserve(size_t k) {
    if (cap_ - wpos_ < k) [[unlikely]]
      Grow(k);
    uint8_t* p = buf_.get() + wpos_;
    wpos_ += k;
    return p;
  }
  void Grow(size_t k);
  void WriteTagged(const cross_def::Value& v);
  void WriteMap(const cross_def::Map& m);
  std::optional<cross_def::Value> ReadTagged(int64_t tag, int depth);
  std::optional<cross_def::Map> ReadMap(int depth);

  // Writer.
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
  size_t step_ = kDefaultStep;
  size_t wpos_ = kHeaderSize;
  uint64_t max_payload_ = kMaxPayload;
  uint8_t pac_type_ = 0;
  bool empty_ = false;

  // Reader.
  const uint8_t* rdata_ = nullptr;
  size_t rlen_ = 0;
  size_t rpos_ = 0;
};

// A writer of the packet type (its low byte) whose payload is expected to be
// about size bytes: the growth step, 1000 when negative. Size 0 makes a
// writer whose packet is the type byte alone, whatever is added.
[[nodiscard]] BriskletT NewFlow(int64_t type, int64_t size);

// A reader over data, which must outlive it and everything it hands out as a
// view.
[[nodiscard]] BriskletT NewReader(std::span<const uint8_t> data);

// The double whose big-endian bits are b, right-aligned in a zero word: fewer
// than 8 bytes are the low-order bytes; of more than 8 the last 8 count.
double ByteSliceToFloat64(std::span<const uint8_t> b);

}  // namespace brisklet
