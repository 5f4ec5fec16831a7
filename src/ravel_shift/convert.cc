/*
 * Converts typed values to and from their stored bytes. On the way in, NumberWord widens a number
 * or boolean to a 64-bit word that PutWord stores, while texts, byte strings and raw slots are
 * copied as they are. On the way out, GetConverter picks the decoder for a type code and pairs it
 * with this converter's Order; the numeric decoders read the word back and narrow it. The widening
 * here and the narrowing there must stay a matching pair.
 */
#include "ravel_shift/convert.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "ravel_shift/errors.h"
#include "ravel_shift/type_codes.h"
#include "ravel_shift/value_index.h"

namespace ravel_shift {

namespace {

using cross_def::Array8;
using cross_def::Bytes;
using cross_def::Value;

// The word of a value that has one. The widening follows the slot layout:
// sign extension for signed types, zero extension for unsigned ones.
struct WordOf {
  // False means that the value has no word form, and the callers go on to try raw slots and bytes.
  bool ok = true;
  uint64_t word = 0;
};

// An int8_t of -1 becomes a word of all one bits, while a uint8_t of 255 becomes 0xFF with zeros
// above it.
WordOf NumberWord(const Value& v) {
  using internal::kIndex;
  // The int64_t parameter does the sign extension; the cast to unsigned then keeps the bits.
  const auto sext = [](int64_t x) { return WordOf{true, static_cast<uint64_t>(x)}; };
  switch (v.index()) {
    case kIndex<bool>:
      return {true, *v.If<bool>() ? uint64_t{1} : uint64_t{0}};
    case kIndex<int8_t>:
      return sext(*v.If<int8_t>());
    case kIndex<int16_t>:
      return sext(*v.If<int16_t>());
    case kIndex<int32_t>:
      return sext(*v.If<int32_t>());
    case kIndex<int64_t>:
      return sext(*v.If<int64_t>());
    case kIndex<uint8_t>:
      return {true, *v.If<uint8_t>()};
    case kIndex<uint16_t>:
      return {true, *v.If<uint16_t>()};
    case kIndex<uint32_t>:
      return {true, *v.If<uint32_t>()};
    case kIndex<uint64_t>:
      return {true, *v.If<uint64_t>()};
    case kIndex<float>:
      // Floats are stored as doubles, which hold each float value exactly: 1.5f becomes
      // 0x3FF8000000000000. ByteToFloat32 relies on this and reads a double.
      return {true, std::bit_cast<uint64_t>(static_cast<double>(*v.If<float>()))};
    case kIndex<double>:
      return {true, std::bit_cast<uint64_t>(*v.If<double>())};
    default:
      return {false, 0};
  }
}

// The bytes of a value that is stored as itself.
std::span<const uint8_t> OwnBytes(const Value& v) {
  // The span points into v and is valid only as long as v is. Other types give an empty span, just
  // as an empty text does, so callers check the type first.
  if (const auto* s = v.If<std::string>()) {
    return {reinterpret_cast<const uint8_t*>(s->data()), s->size()};
  }
  if (const auto* b = v.If<Bytes>()) return {b->data(), b->size()};
  return {};
}

}  // namespace

// The caller must pass at most kSlotSize bytes, as the copy has no bound of its own. Bytes not
// given count as zero.
uint64_t ConvertT::ShortWord(std::span<const uint8_t> bytes) const {
  uint8_t buf[kSlotSize] = {};
  // An empty span may hold a null pointer, which memcpy must not receive even for a length of
  // zero.
  if (!bytes.empty()) std::memcpy(buf, bytes.data(), bytes.size());
  return Word(buf);
}

// Numbers fill one slot, but texts and byte strings keep their full length, unlike in
// ValToBinaryAs.
cust_error::Result<Bytes> ConvertT::ValToBinary(const Value& v) const {
  if (const WordOf w = NumberWord(v); w.ok) {
    Bytes out(kSlotSize);
    PutWord(w.word, Slot(out.data(), kSlotSize));
    return out;
  }
  if (const auto* a = v.If<Array8>()) return Bytes(a->begin(), a->end());
  if (v.Is<std::string>() || v.Is<Bytes>()) {
    const auto bytes = OwnBytes(v);
    return Bytes(bytes.begin(), bytes.end());
  }
  // Reached by maps and by a value that holds nothing, among others.
  return InvalidType;
}

// Writes into the caller's slot without allocating a buffer. When the type is refused, the slot is
// left untouched.
cust_error::Error ConvertT::ValToBinaryAs(const Value& v, Slot slot) const {
  if (const WordOf w = NumberWord(v); w.ok) {
    PutWord(w.word, slot);
    return {};
  }
  // A raw slot is taken as ValToBinary takes it; refusing it here would fail
  // an appended row that an inserted one accepts.
  if (const auto* a = v.If<Array8>()) {
    std::copy(a->begin(), a->end(), slot.begin());
    return {};
  }
  if (v.Is<std::string>() || v.Is<Bytes>()) {
    const auto bytes = OwnBytes(v);
    // Longer texts are cut to the slot size without an error.
    const size_t n = std::min(bytes.size(), kSlotSize);
    std::copy_n(bytes.begin(), n, slot.begin());
    // Stale bytes of a reused slot would read back as part of this value.
    std::fill(slot.begin() + n, slot.end(), uint8_t{0});
    return {};
  }
  return UnknownConvert;
}

Array8 ConvertT::Bool8ToBinSlice(bool v) const {
  Array8 out;
  PutWord(v ? 1 : 0, out);
  return out;
}

Array8 ConvertT::Float64ToBinSlice(double v) const {
  Array8 out;
  PutWord(std::bit_cast<uint64_t>(v), out);
  return out;
}

// Goes through double so that the slot matches what NumberWord produces for a float.
Array8 ConvertT::Float32ToBinSlice(float v) const {
  return Float64ToBinSlice(static_cast<double>(v));
}

// Any nonzero word reads as true, not only the 1 that is written.
Value ByteToBool(const ConvertT& c, std::span<const uint8_t> b) { return c.Word(b) != 0; }
Value ByteToInt8(const ConvertT& c, std::span<const uint8_t> b) {
  // Narrowing keeps the low 8 bits, which undoes the sign extension: all one bits give -1. A word
  // outside the range wraps, so 300 reads as 44.
  return static_cast<int8_t>(c.Word(b));
}
Value ByteToInt16(const ConvertT& c, std::span<const uint8_t> b) {
  return static_cast<int16_t>(c.Word(b));
}
Value ByteToInt32(const ConvertT& c, std::span<const uint8_t> b) {
  return static_cast<int32_t>(c.Word(b));
}
Value ByteToInt64(const ConvertT& c, std::span<const uint8_t> b) {
  return static_cast<int64_t>(c.Word(b));
}
Value ByteToUInt8(const ConvertT& c, std::span<const uint8_t> b) {
  return static_cast<uint8_t>(c.Word(b));
}
Value ByteToUInt16(const ConvertT& c, std::span<const uint8_t> b) {
  return static_cast<uint16_t>(c.Word(b));
}
Value ByteToUInt32(const ConvertT& c, std::span<const uint8_t> b) {
  return static_cast<uint32_t>(c.Word(b));
}
Value ByteToUInt64(const ConvertT& c, std::span<const uint8_t> b) { return c.Word(b); }
Value ByteToFloat32(const ConvertT& c, std::span<const uint8_t> b) {
  // The word holds a double, so its bits are reinterpreted first and the value is narrowed
  // afterwards.
  return static_cast<float>(std::bit_cast<double>(c.Word(b)));
}
Value ByteToFloat64(const ConvertT& c, std::span<const uint8_t> b) {
  return std::bit_cast<double>(c.Word(b));
}
// Takes the whole span as text, so the converter and its byte order play no part.
Value BytesToString(const ConvertT&, std::span<const uint8_t> b) { return BytesToString(b); }
Value BytesToWString(const ConvertT&, std::span<const uint8_t> b) { return BytesToWString(b); }
Value ByteToChar(const ConvertT& c, std::span<const uint8_t> b) {
  // Only the low byte of the word is kept, as a text of length one; a zero byte gives a
  // one-character text, not an empty one.
  return std::string(1, static_cast<char>(static_cast<uint8_t>(c.Word(b))));
}
Value ByteToByte(const ConvertT& c, std::span<const uint8_t> b) {
  return static_cast<uint8_t>(c.Word(b));
}

std::string BytesToString(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
// No character conversion takes place: wide text comes back as its stored bytes.
std::string BytesToWString(std::span<const uint8_t> b) { return BytesToString(b); }

DecoderT ConvertT::GetConverter(int64_t code) const {
  DecodeFn fn = nullptr;
  switch (code) {
    case BOOL:
      fn = ByteToBool;
      break;
    case SINT:
      fn = ByteToInt8;
      break;
    case INT:
      fn = ByteToInt16;
      break;
    case DINT:
      fn = ByteToInt32;
      break;
    case LINT:
      fn = ByteToInt64;
      break;
    case USINT:
      fn = ByteToUInt8;
      break;
    case UINT:
      fn = ByteToUInt16;
      break;
    case UDINT:
      fn = ByteToUInt32;
      break;
    case ULINT:
      fn = ByteToUInt64;
      break;
    case REAL:
      fn = ByteToFloat32;
      break;
    case LREAL:
      fn = ByteToFloat64;
      break;
    case STRING:
      // The name is overloaded; assigning it to a DecodeFn selects the form that takes a
      // converter.
      fn = BytesToString;
      break;
    case WSTRING:
      fn = BytesToWString;
      break;
    case CHAR:
      fn = ByteToChar;
      break;
    case BYTE:
      fn = ByteToByte;
      break;
    default:
      // An unknown code gives a default-constructed decoder, not an error.
      return DecoderT();
  }
  return DecoderT(fn, Order);
}

}  // namespace ravel_shift
