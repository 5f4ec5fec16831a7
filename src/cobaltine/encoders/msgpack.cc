/*
 * Turns a Value tree into MessagePack bytes and back. Writing visits the variant of each node and
 * lets overload resolution choose the pack call of its exact width, with maps and lists recursing
 * into their children. Reading is a recursive descent over a pair of pointers, where the first
 * byte of an item selects the branch. Lengths and counts found in the input are compared with the
 * bytes left before they are used, and an error goes straight up through the return values.
 */
#include "cobaltine/encoders/msgpack.h"

#define MSGPACK_NO_BOOST
#include <fmt/format.h>

#include <cstring>
#include <msgpack.hpp>

#include "foundation/util/big_endian.h"

namespace cobaltine {

using cross_def::Value;
using cust_error::Error;

// A const at namespace scope is local to its file by default; the extern declaration in the header
// is what lets other files link to this one.
const MsgT Msg;

namespace {

// pk_ keeps a reference to the caller's buffer, so the buffer must outlive the Packer.
class Packer {
 public:
  explicit Packer(msgpack::sbuffer& buf) : pk_(buf) {}

  // A kind added to the variant needs a PackOne of its own, or it may convert to another kind's
  // overload.
  void Pack(const Value& v) {
    std::visit([&](const auto& x) { PackOne(x); }, v.variant());
  }

 private:
  void PackOne(const cross_def::Nothing&) { pk_.pack_nil(); }
  void PackOne(bool b) { b ? pk_.pack_true() : pk_.pack_false(); }
  void PackOne(int8_t x) { pk_.pack_fix_int8(x); }
  // The pack_fix calls keep the width. The plain pack_int16 picks the smallest form and would
  // write 300 as cd 01 2c, which reads back as uint16 instead of int16.
  void PackOne(int16_t x) { pk_.pack_fix_int16(x); }
  void PackOne(int32_t x) { pk_.pack_fix_int32(x); }
  void PackOne(int64_t x) { pk_.pack_fix_int64(x); }
  void PackOne(uint8_t x) { pk_.pack_fix_uint8(x); }
  void PackOne(uint16_t x) { pk_.pack_fix_uint16(x); }
  void PackOne(uint32_t x) { pk_.pack_fix_uint32(x); }
  void PackOne(uint64_t x) { pk_.pack_fix_uint64(x); }
  void PackOne(float x) { pk_.pack_float(x); }
  void PackOne(double x) { pk_.pack_double(x); }
  void PackOne(const cross_def::Array8& a) { Bin(a.data(), a.size()); }
  void PackOne(const std::string& s) { Str(s); }
  void PackOne(const cross_def::Bytes& b) { Bin(b.data(), b.size()); }
  void PackOne(const cross_def::MapPtr& m) {
    // A null pointer is written as nil and so reads back as an empty Value, not as an empty map.
    if (!m) {
      pk_.pack_nil();
      return;
    }
    // The header announces the count, so exactly that many key and value pairs must follow.
    pk_.pack_map(static_cast<uint32_t>(m->size()));
    for (const auto& [k, v] : *m) {
      Str(k);
      Pack(v);
    }
  }
  void PackOne(const cross_def::ListPtr& l) {
    if (!l) {
      pk_.pack_nil();
      return;
    }
    pk_.pack_array(static_cast<uint32_t>(l->size()));
    for (const Value& v : *l) Pack(v);
  }

  // The header takes the shortest form for the length, then the raw bytes follow: "hi" becomes a2
  // 68 69.
  void Str(std::string_view s) {
    pk_.pack_str(static_cast<uint32_t>(s.size()));
    pk_.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
  }
  void Bin(const uint8_t* p, size_t n) {
    pk_.pack_bin(static_cast<uint32_t>(n));
    pk_.pack_bin_body(reinterpret_cast<const char*>(p), static_cast<uint32_t>(n));
  }

  msgpack::packer<msgpack::sbuffer> pk_;
};

// The reader is ours: the library's unpacker widens every integer to 64 bits
// and so loses the kind that the bytes hold.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : p_(data.data()), end_(p_ + data.size()) {}

  // The outermost item has depth 0 and each nesting level adds one; the limit bounds the recursion
  // on the stack. out is assigned only once the item has been read whole.
  Error Read(Value& out, int depth) {
    if (depth > kMaxDocumentDepth) return Error::Plain("msgpack: document nested too deeply");
    uint8_t c = 0;
    if (Error err = Byte(c)) return err;
    // The byte is itself the number: 05 is 5, and f0 (240) becomes -16 through the cast to int8_t.
    if (c <= 0x7f || c >= 0xe0) {
      out = Value(static_cast<int8_t>(c));
      return {};
    }
    // The low bits hold the size: 82 is a map of two entries, a2 a text of two bytes. Texts have
    // five such bits, maps and lists four.
    if (c >= 0x80 && c <= 0x8f) return ReadMap(c & 0x0f, out, depth);
    if (c >= 0x90 && c <= 0x9f) return ReadList(c & 0x0f, out, depth);
    if (c >= 0xa0 && c <= 0xbf) return ReadStr(c & 0x1f, out);
    uint64_t n = 0;
    switch (c) {
      case 0xc0:
        out = Value();
        return {};
      case 0xc2:
        out = Value(false);
        return {};
      case 0xc3:
        out = Value(true);
        return {};
      case 0xc4:
      case 0xc5:
      case 0xc6:
        if (Error err = Len(c - 0xc4, n)) return err;
        return ReadBin(n, out);
      case 0xca: {
        uint32_t bits = 0;
        if (Error err = Fixed(bits)) return err;
        float f;
        // Fixed gives the bit pattern as an integer; memcpy reinterprets it without breaking
        // aliasing rules. 3fc00000 becomes 1.5.
        std::memcpy(&f, &bits, 4);
        out = Value(f);
        return {};
      }
      case 0xcb: {
        uint64_t bits = 0;
        if (Error err = Fixed(bits)) return err;
        double d;
        std::memcpy(&d, &bits, 8);
        out = Value(d);
        return {};
      }
      case 0xcc:
        return Int<uint8_t>(out);
      case 0xcd:
        return Int<uint16_t>(out);
      case 0xce:
        return Int<uint32_t>(out);
      case 0xcf:
        return Int<uint64_t>(out);
      case 0xd0:
        return Int<int8_t>(out);
      case 0xd1:
        return Int<int16_t>(out);
      case 0xd2:
        return Int<int32_t>(out);
      case 0xd3:
        return Int<int64_t>(out);
      case 0xd9:
      case 0xda:
      case 0xdb:
        if (Error err = Len(c - 0xd9, n)) return err;
        return ReadStr(n, out);
      case 0xdc:
      case 0xdd:
        // Lists and maps have no form with an 8-bit count, so the width starts at 1: dc gives 16
        // bits, dd gives 32.
        if (Error err = Len(c - 0xdc + 1, n)) return err;
        return ReadList(n, out, depth);
      case 0xde:
      case 0xdf:
        if (Error err = Len(c - 0xde + 1, n)) return err;
        return ReadMap(n, out, depth);
      // What arrives here is c1 and the extension codes c7 to c9 and d4 to d8.
      default:
        return Error::Plain(fmt::format("msgpack: unsupported code {:#04x}", c));
    }
  }

  bool AtEnd() const { return p_ == end_; }

 private:
  static Error Short() { return Error::Plain("msgpack: unexpected end of data"); }

  size_t Left() const { return static_cast<size_t>(end_ - p_); }

  Error Byte(uint8_t& c) {
    if (p_ == end_) return Short();
    c = *p_++;
    return {};
  }

  // Reads a big-endian number of U's size. p_ moves only after the size check, which keeps it from
  // passing end_.
  template <class U>
  Error Fixed(U& out) {
    if (Left() < sizeof(U)) return Short();
    if constexpr (sizeof(U) == 1) out = *p_;
    if constexpr (sizeof(U) == 2) out = util::GetU16(p_);
    if constexpr (sizeof(U) == 4) out = util::GetU32(p_);
    if constexpr (sizeof(U) == 8) out = util::GetU64(p_);
    p_ += sizeof(U);
    return {};
  }

  // A length of 1 << width bytes: 0 -> 8 bits, 1 -> 16, 2 -> 32.
  Error Len(int width, uint64_t& n) {
    if (width == 0) {
      uint8_t x = 0;
      if (Error err = Fixed(x)) return err;
      n = x;
    } else if (width == 1) {
      uint16_t x = 0;
      if (Error err = Fixed(x)) return err;
      n = x;
    } else {
      uint32_t x = 0;
      if (Error err = Fixed(x)) return err;
      n = x;
    }
    return {};
  }

  // Reads the bits as unsigned and casts to the wanted sign: d1 ff fe gives 0xfffe, which is -2 as
  // int16_t.
  template <class I>
  Error Int(Value& out) {
    std::make_unsigned_t<I> bits = 0;
    if (Error err = Fixed(bits)) return err;
    out = Value(static_cast<I>(bits));
    return {};
  }

  Error ReadStr(uint64_t n, Value& out) {
    // Compares lengths instead of forming p_ + n first, since a pointer beyond the end of the data
    // is already undefined.
    if (n > Left()) return Short();
    out = Value(std::string(reinterpret_cast<const char*>(p_), n));
    p_ += n;
    return {};
  }

  Error ReadBin(uint64_t n, Value& out) {
    if (n > Left()) return Short();
    out = Value(cross_def::Bytes(p_, p_ + n));
    p_ += n;
    return {};
  }

  // Counts are checked against the bytes left before anything is reserved:
  // each element takes at least one byte, each map entry two.
  Error ReadList(uint64_t n, Value& out, int depth) {
    if (n > Left()) return Short();
    cross_def::List list;
    list.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      Value v;
      if (Error err = Read(v, depth + 1)) return err;
      list.push_back(std::move(v));
    }
    out = Value(std::move(list));
    return {};
  }

  Error ReadMap(uint64_t n, Value& out, int depth) {
    // Dividing rounds down, which is right here: five bytes left can hold two entries at most.
    if (n > Left() / 2) return Short();
    cross_def::Map map;
    for (uint64_t i = 0; i < n; ++i) {
      Value k;
      if (Error err = Read(k, depth + 1)) return err;
      std::string key;
      // A text key is moved out of k; a bin key is copied byte for byte, so both forms give the
      // same map key. Other kinds fail before their value is read.
      if (std::string* s = std::get_if<std::string>(&k)) {
        key = std::move(*s);
      } else if (const cross_def::Bytes* b = k.If<cross_def::Bytes>()) {
        key.assign(b->begin(), b->end());
      } else {
        return Error::Plain("msgpack: map key is not a text");
      }
      Value v;
      if (Error err = Read(v, depth + 1)) return err;
      // A repeated key keeps its last value, as in the JSON reader.
      map.insert_or_assign(std::move(key), std::move(v));
    }
    out = Value(std::move(map));
    return {};
  }

  // Declared before end_ because members are initialized in this order and end_ is computed from
  // p_.
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace

cust_error::Result<cross_def::Bytes> MsgT::Marshal(const Value& value) const {
  msgpack::sbuffer buf;
  Packer(buf).Pack(value);
  const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
  return cross_def::Bytes(p, p + buf.size());
}

cust_error::Result<cross_def::Bytes> MsgT::MarshalIndent(const Value& value, std::string_view,
                                                         std::string_view) const {
  return Marshal(value);
}

// Decodes into a local, so input that fails or has trailing bytes leaves out as it was.
Error MsgT::Unmarshal(std::span<const uint8_t> data, Value& out) const {
  Reader r(data);
  Value v;
  if (Error err = r.Read(v, 0)) return err;
  if (!r.AtEnd()) return Error::Plain("msgpack: bytes after the document");
  out = std::move(v);
  return {};
}

std::string_view MsgT::RecordTagName() const { return "db"; }

}  // namespace cobaltine
