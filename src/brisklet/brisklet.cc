/*
 * Writes and reads the binary packet stream through one class, with separate state for each
 * direction. A writer leaves five bytes free at the front of its buffer, appends behind them, and
 * GetPack fills in the type and length last, when the payload size is known. A reader owns nothing
 * and only moves a position over the caller's bytes.
 */
#include "brisklet/brisklet.h"

#include <algorithm>
#include <utility>

namespace brisklet {

const cust_error::ErrorEntry InvalidType{cust_error::kPlainErrors, 0, "InvalidType",
                                         "invalid type"};

BriskletT& BriskletT::operator=(BriskletT&& other) noexcept {
  if (this == &other) return *this;
  // Hands the old buffer to the pool while cap_ still describes it; the assignment below would
  // delete it instead.
  Free();
  buf_ = std::move(other.buf_);
  cap_ = std::exchange(other.cap_, 0);
  step_ = other.step_;
  wpos_ = std::exchange(other.wpos_, kHeaderSize);
  max_payload_ = other.max_payload_;
  pac_type_ = other.pac_type_;
  empty_ = other.empty_;
  rdata_ = std::exchange(other.rdata_, nullptr);
  rlen_ = std::exchange(other.rlen_, 0);
  rpos_ = std::exchange(other.rpos_, 0);
  return *this;
}

void BriskletT::Grow(size_t k) {
  // Geometric growth: a reply of n bytes costs O(log n) copies and at most
  // about twice its size in memory, whatever the step.
  const size_t needed = wpos_ + k;
  // With capacity 1005, step 1000, 1000 bytes used and k = 10, the choices are 2010, 2005 and
  // 1010, so 2010 wins.
  const size_t new_cap = std::max({cap_ * 2, cap_ + step_, needed});
  Buffer next = Buffer::Allocate(new_cap);
  // The outgrown buffer is freed, not pooled: handed to the next writer it
  // would only be outgrown again.
  if (buf_ != nullptr) std::memcpy(next.data.get(), buf_.get(), wpos_);
  buf_ = std::move(next.data);
  cap_ = new_cap;
}

// Leaves wpos_ alone, so more values can be added and the packet taken again with a new length.
std::optional<std::span<const uint8_t>> BriskletT::GetPack() {
  if (buf_ == nullptr) Grow(0);
  if (empty_) {
    buf_[0] = pac_type_;
    return std::span<const uint8_t>(buf_.get(), 1);
  }
  const size_t payload = wpos_ - kHeaderSize;
  if (payload > max_payload_) return std::nullopt;
  buf_[0] = pac_type_;
  util::PutU32(buf_.get() + 1, static_cast<uint32_t>(payload));
  // Record files use the form without the type byte.
  if (pac_type_ & 0x80) return std::span<const uint8_t>(buf_.get() + 1, wpos_ - 1);
  return std::span<const uint8_t>(buf_.get(), wpos_);
}

void BriskletT::Free() {
  if (buf_ != nullptr) BufferPool::Default().Give(Buffer{std::move(buf_), cap_});
  cap_ = 0;
  wpos_ = kHeaderSize;
}

std::optional<std::string_view> BriskletT::GetStringView() {
  if (Remaining() < 4) return std::nullopt;
  const uint32_t n = util::GetU32(rdata_ + rpos_);
  rpos_ += 4;
  if (n > Remaining()) return std::nullopt;
  const char* p = reinterpret_cast<const char*>(rdata_ + rpos_);
  rpos_ += n;
  // The bytes 00 00 00 01 00 therefore read as empty, and a text of a single zero byte cannot be
  // told apart from it.
  if (n == 1 && p[0] == 0) return std::string_view();
  return std::string_view(p, n);
}

BriskletT NewFlow(int64_t type, int64_t size) {
  BriskletT w;
  // Size 0 also sets the step to 0, leaving growth to doubling and the needed size.
  w.step_ = size < 0 ? kDefaultStep : static_cast<size_t>(size);
  Buffer b = BufferPool::Default().Take(w.step_ + kHeaderSize);
  w.buf_ = std::move(b.data);
  w.cap_ = b.capacity;
  w.wpos_ = kHeaderSize;
  w.pac_type_ = static_cast<uint8_t>(type & 0xFF);
  w.empty_ = size == 0;
  return w;
}

BriskletT NewReader(std::span<const uint8_t> data) {
  BriskletT r;
  r.rdata_ = data.data();
  r.rlen_ = data.size();
  return r;
}

// The two bytes 3F F0 give the bits 0x3FF0, a tiny number; 1.0 needs all eight, 3F F0 and six
// zeros.
double ByteSliceToFloat64(std::span<const uint8_t> b) {
  if (b.size() > 8) b = b.last(8);
  uint64_t bits = 0;
  for (uint8_t x : b) bits = (bits << 8) | x;
  return std::bit_cast<double>(bits);
}

}  // namespace brisklet
