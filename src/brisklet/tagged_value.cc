// The tagged encoding: AddAny/AddMap and GetAny/GetMap.
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "brisklet/brisklet.h"

namespace brisklet {

using cross_def::Bytes;
using cross_def::Map;
using cross_def::MapPtr;
using cross_def::Value;

namespace {

// Each map entry takes at least a 4-byte key length and an 8-byte tag.
constexpr size_t kMinEntryBytes = 12;

// Stands in for a null map pointer when writing, so null is encoded as a count of 0 and reads back
// as an empty map, not as null.
const Map& EmptyMap() {
  static const Map* empty = new Map();
  return *empty;
}

bool EncodableMap(const Map& m, int level);

// Here level belongs to the map that holds v, 0 for none. The depth is tested before going down,
// so recursion stops at the limit however deep the value is.
bool EncodableValue(const Value& v, int level) {
  if (v.Is<MapPtr>()) {
    if (level + 1 > kMaxMapDepth) return false;
    const Map* m = v.AsMap();
    return m == nullptr || EncodableMap(*m, level + 1);
  }
  return v.Is<std::string>() || v.Is<int64_t>() || v.Is<double>() || v.Is<float>() ||
         v.Is<bool>() || v.Is<uint8_t>() || v.Is<Bytes>();
}

// level: nesting level of m, 1 for an outermost map.
bool EncodableMap(const Map& m, int level) {
  for (const auto& [key, value] : m) {
    if (!EncodableValue(value, level)) return false;
  }
  return true;
}

}  // namespace

// The whole tree is checked before the first byte goes out; a refusal halfway through writing
// would leave a partial map in the packet.
cust_error::Error BriskletT::AddMap(const Map& m) {
  if (!EncodableMap(m, 1)) return InvalidType;
  WriteMap(m);
  return {};
}

cust_error::Error BriskletT::AddAny(const Value& v) {
  if (!EncodableValue(v, 0)) return InvalidType;
  WriteTagged(v);
  return {};
}

// Layout: an 8-byte count, then for each entry the key, an 8-byte tag and the value. {"a": int64
// 5} takes 8 + 5 + 8 + 8 = 29 bytes. Call it only after EncodableMap has passed, since an
// unsupported value would leave its key without tag or value.
void BriskletT::WriteMap(const Map& m) {
  AddInt(static_cast<int64_t>(m.size()));
  for (const auto& [key, value] : m) {
    AddString(key);
    WriteTagged(value);
  }
}

void BriskletT::WriteTagged(const Value& v) {
  std::visit(
      [this](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AddInt(static_cast<int64_t>(Tag::String));
          AddString(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          AddInt(static_cast<int64_t>(Tag::Int));
          AddInt(x);
        } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
          // A float is widened and shares the tag of double, so it reads back as a double.
          AddInt(static_cast<int64_t>(Tag::Float));
          AddFloat(static_cast<double>(x));
        } else if constexpr (std::is_same_v<T, bool>) {
          AddInt(static_cast<int64_t>(Tag::Bool));
          AddBool(x);
        } else if constexpr (std::is_same_v<T, uint8_t>) {
          AddInt(static_cast<int64_t>(Tag::Byte));
          AddByte(x);
        } else if constexpr (std::is_same_v<T, MapPtr>) {
          AddInt(static_cast<int64_t>(Tag::Map));
          WriteMap(x != nullptr ? *x : EmptyMap());
        } else if constexpr (std::is_same_v<T, Bytes>) {
          AddInt(static_cast<int64_t>(Tag::Bytes));
          // Byte strings carry an 8-byte length, unlike text, whose length has 4 bytes. AddBytes
          // writes none, so it is added here.
          AddInt(static_cast<int64_t>(x.size()));
          AddBytes(x);
        }
        // Other kinds were refused by the check before writing.
      },
      v.variant());
}

// ReadMap can fail in the middle of an entry, so the position is put back here, once for all
// nested levels.
std::optional<Map> BriskletT::GetMap() {
  const size_t start = rpos_;
  std::optional<Map> m = ReadMap(1);
  if (!m) rpos_ = start;
  return m;
}

std::optional<Value> BriskletT::GetAny() {
  const size_t start = rpos_;
  std::optional<Value> v;
  // Depth 0 makes a map found here level 1, the same as in GetMap. An unknown tag fails at this
  // level, whereas inside a map the entry is skipped.
  if (std::optional<int64_t> tag = GetInt()) v = ReadTagged(*tag, 0);
  if (!v) rpos_ = start;
  return v;
}

// depth: nesting level of this map, 1 for an outermost map.
std::optional<Map> BriskletT::ReadMap(int depth) {
  if (depth > kMaxMapDepth) return std::nullopt;
  std::optional<int64_t> count = GetInt();
  if (!count) return std::nullopt;
  Map out;
  // A zero or negative count is an empty map, not an error.
  if (*count <= 0) return out;
  // A count the bytes cannot hold fails at once, whatever it claims.
  if (static_cast<uint64_t>(*count) > Remaining() / kMinEntryBytes) return std::nullopt;
  for (int64_t i = 0; i < *count; ++i) {
    // The key is a view into the input, copied into a string only when the entry is stored.
    std::optional<std::string_view> key = GetStringView();
    if (!key) return std::nullopt;
    std::optional<int64_t> tag = GetInt();
    if (!tag) return std::nullopt;
    // The size of an unknown value cannot be known, so just the key and tag are consumed. The
    // entry still counts towards count.
    if (*tag < static_cast<int64_t>(Tag::String) || *tag > static_cast<int64_t>(Tag::Bytes)) {
      continue;  // peers skip such an entry and read on from the next key
    }
    std::optional<Value> value = ReadTagged(*tag, depth);
    if (!value) return std::nullopt;
    // When a key repeats, the last value wins.
    out.insert_or_assign(std::string(*key), std::move(*value));
  }
  return out;
}

// depth: nesting level of the map holding the value, 0 for none.
std::optional<Value> BriskletT::ReadTagged(int64_t tag, int depth) {
  switch (static_cast<Tag>(tag)) {
    case Tag::String:
      // Copied, so the value does not depend on the input buffer. A failed text read may leave the
      // position after the length; GetAny and GetMap put it back.
      if (auto s = GetStringView()) return Value(std::string(*s));
      return std::nullopt;
    case Tag::Int:
      // Naming the alternative keeps the stored type tied to the tag instead of to conversion
      // rules between number types.
      if (auto i = GetInt()) return Value(std::in_place_type<int64_t>, *i);
      return std::nullopt;
    case Tag::Float:
      if (auto f = GetFloat()) return Value(std::in_place_type<double>, *f);
      return std::nullopt;
    case Tag::Bool:
      if (auto b = GetBool()) return Value(std::in_place_type<bool>, *b);
      return std::nullopt;
    case Tag::Byte:
      if (auto b = GetByte()) return Value(std::in_place_type<uint8_t>, *b);
      return std::nullopt;
    case Tag::Map:
      // The depth rises here and is checked on entry to ReadMap, before anything of the nested map
      // is read.
      if (auto m = ReadMap(depth + 1))
        return Value(MapPtr(std::make_shared<const Map>(std::move(*m))));
      return std::nullopt;
    case Tag::Bytes: {
      const size_t start = rpos_;
      std::optional<int64_t> n = GetInt();
      std::optional<std::span<const uint8_t>> b;
      // A negative or oversized length is refused by GetBytes before the copy below is made, so no
      // allocation follows a false claim.
      if (n) b = GetBytes(*n);
      if (!b) {
        rpos_ = start;
        return std::nullopt;
      }
      return Value(Bytes(b->begin(), b->end()));
    }
  }
  return std::nullopt;
}

}  // namespace brisklet
