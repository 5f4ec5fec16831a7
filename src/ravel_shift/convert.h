// The 8-byte value slot and the converter between values and slot bytes.
//
// A slot holds one 64-bit word in the byte order of its base: signed integers
// sign-extended, unsigned ones and bytes zero-extended, booleans 1 or 0, a
// single float as the bits of the double it widens to, a double as its bits.
// Texts and byte lists have no word: they are their own bytes.
//
// A ConvertT is a plain value and never changes once made, so any number of
// threads may share one and its decoders.
#pragma once

#include <cstdint>
#include <span>

#include "foundation/cross_def/value.h"
#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"
#include "foundation/util/big_endian.h"

namespace ravel_shift {

enum ByteOrder : uint8_t { kBigEndian = 0, kLittleEndian = 1 };

inline constexpr size_t kSlotSize = 8;
using Slot = std::span<uint8_t, kSlotSize>;

struct ConvertT;

// A decoder turns the bytes of a stored value into a value of its type.
using DecodeFn = cross_def::Value (*)(const ConvertT&, std::span<const uint8_t>);

// The decoder of one type bound to a converter; empty for types whose bytes
// are handed out raw. Cheap to copy: a function pointer and the byte order.
class DecoderT {
 public:
  DecoderT() = default;
  DecoderT(DecodeFn fn, ByteOrder order) : fn_(fn), order_(order) {}

  explicit operator bool() const { return fn_ != nullptr; }
  DecodeFn fn() const { return fn_; }
  // Precondition: the decoder is not empty.
  cross_def::Value operator()(std::span<const uint8_t> bytes) const;

 private:
  DecodeFn fn_ = nullptr;
  ByteOrder order_ = kBigEndian;
};

struct ConvertT {
  // Any value other than kLittleEndian reads as big-endian.
  ByteOrder Order = kBigEndian;

  // The bytes of a value: an 8-byte word for numbers and booleans, an 8-byte
  // array unchanged, a text or byte list as its own bytes (any length).
  // Fails with InvalidType for nothing, maps and lists.
  cust_error::Result<cross_def::Bytes> ValToBinary(const cross_def::Value& v) const;

  // Writes the slot form of a value into `slot`, as ValToBinary would, with
  // texts and byte lists cut to 8 bytes or followed by zero bytes, so no byte
  // of an earlier value survives. Fails with UnknownConvert (slot unchanged)
  // for nothing, maps and lists.
  cust_error::Error ValToBinaryAs(const cross_def::Value& v, Slot slot) const;

  // The decoder of a type code; empty for codes without one (raw types,
  // unknown codes).
  DecoderT GetConverter(int64_t code) const;

  cross_def::Array8 Bool8ToBinSlice(bool v) const;
  cross_def::Array8 Float64ToBinSlice(double v) const;
  cross_def::Array8 Float32ToBinSlice(float v) const;

  // The word of a slot in this converter's order. Fewer than 8 bytes are read
  // as a slot whose missing tail is zero.
  uint64_t Word(std::span<const uint8_t> bytes) const {
    if (bytes.size() < kSlotSize) return ShortWord(bytes);
    const uint64_t be = util::GetU64(bytes.data());
    return Order == kLittleEndian ? __builtin_bswap64(be) : be;
  }
  void PutWord(uint64_t word, Slot slot) const {
    util::PutU64(slot.data(), Order == kLittleEndian ? __builtin_bswap64(word) : word);
  }

 private:
  uint64_t ShortWord(std::span<const uint8_t> bytes) const;
};

// On the read path of every decoded row: kept inline.
inline cross_def::Value DecoderT::operator()(std::span<const uint8_t> bytes) const {
  return fn_(ConvertT{order_}, bytes);
}

// Decoders, by the type they serve (see GetConverter). Word decoders take the
// low-order bits of the word they need.
cross_def::Value ByteToBool(const ConvertT& c, std::span<const uint8_t> b);     // BOOL
cross_def::Value ByteToInt8(const ConvertT& c, std::span<const uint8_t> b);     // SINT
cross_def::Value ByteToInt16(const ConvertT& c, std::span<const uint8_t> b);    // INT
cross_def::Value ByteToInt32(const ConvertT& c, std::span<const uint8_t> b);    // DINT
cross_def::Value ByteToInt64(const ConvertT& c, std::span<const uint8_t> b);    // LINT
cross_def::Value ByteToUInt8(const ConvertT& c, std::span<const uint8_t> b);    // USINT
cross_def::Value ByteToUInt16(const ConvertT& c, std::span<const uint8_t> b);   // UINT
cross_def::Value ByteToUInt32(const ConvertT& c, std::span<const uint8_t> b);   // UDINT
cross_def::Value ByteToUInt64(const ConvertT& c, std::span<const uint8_t> b);   // ULINT
cross_def::Value ByteToFloat32(const ConvertT& c, std::span<const uint8_t> b);  // REAL
cross_def::Value ByteToFloat64(const ConvertT& c, std::span<const uint8_t> b);  // LREAL
// STRING and WSTRING: every byte of the value, as a text.
cross_def::Value BytesToString(const ConvertT& c, std::span<const uint8_t> b);
cross_def::Value BytesToWString(const ConvertT& c, std::span<const uint8_t> b);
// CHAR: a one-byte text of the word's low-order byte, which is where the
// converter itself puts a character's code.
cross_def::Value ByteToChar(const ConvertT& c, std::span<const uint8_t> b);
cross_def::Value ByteToByte(const ConvertT& c, std::span<const uint8_t> b);  // BYTE

// A byte list as a text (no transcoding).
std::string BytesToString(std::span<const uint8_t> b);
std::string BytesToWString(std::span<const uint8_t> b);

}  // namespace ravel_shift
