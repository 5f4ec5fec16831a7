// Map-to-record decoding, the reverse of Map (record_map.h): the entries of a
// document map are read into a record by the same keys under the same tag
// name.
//
// - Any number kind goes into any numeric field when the field can hold it: an
//   integer field takes integers in its range and integral floating values in
//   its range; a float field takes doubles within its range (rounded); NaN
//   and infinities go only into float and double fields. Anything else fails
//   with DecodeOutOfRange.
// - A missing key or a null value gives the field its zero value (a nested
//   record has each of its fields zeroed; an optional is disengaged).
// - Unknown keys are ignored; fields tagged "-" keep their value.
// - A value of the wrong kind fails with DecodeWrongKind. Besides its own kind,
//   a text field takes bytes, a byte field a list of integers 0..255 and an
//   Array8 field eight bytes.
// - Nested maps fill records, lists fill vectors, maps fill
//   std::map<std::string, T>; "flatten" on a record field reads its fields
//   from the parent map. A type with a String() method is read back from a
//   text by its static `Result<T> Parse(std::string_view)`. A field tagged
//   "string" whose type has no String() is never written, so it reads back as
//   zero.
//
// Errors name the field by its key path ("perm.read", "groups[2]",
// "transit[line1]"). A failed decode leaves the record unchanged.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "cobaltine/structs/field.h"
#include "cobaltine/structs/kinds.h"
#include "foundation/cross_def/value.h"
#include "foundation/cust_error/error.h"

namespace cobaltine {

namespace structs_detail {

// Where a value sits in the document; rendered only when decoding fails.
struct PathT {
  const PathT* parent = nullptr;
  std::string_view key;  // field key, or map key when in_map
  std::size_t index = 0;
  bool in_list = false;
  bool in_map = false;
};

std::string RenderPath(const PathT* path);
cust_error::Error WrongKind(const PathT* path, std::string_view expected,
                            const cross_def::Value& got);
cust_error::Error OutOfRange(const PathT* path, std::string_view type, const cross_def::Value& got);

// The number a Value holds, in the widest form of its kind.
struct NumberT {
  enum Kind { kSigned, kUnsigned, kFloating } kind;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};
// A text that the field's own Parse refused.
cust_error::Error BadText(const PathT* path, cust_error::Error cause);

std::optional<NumberT> AsNumber(const cross_def::Value& v);

template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  if constexpr (std::is_same_v<T, int8_t>) return "int8";
  if constexpr (std::is_same_v<T, int16_t>) return "int16";
  if constexpr (std::is_same_v<T, int32_t>) return "int32";
  if constexpr (std::is_same_v<T, int64_t>) return "int64";
  if constexpr (std::is_same_v<T, uint8_t>) return "uint8";
  if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
  if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  if constexpr (std::is_same_v<T, float>) return "float";
  if constexpr (std::is_same_v<T, double>) return "double";
  return "";
}

// I is a fixed-width integer type.
template <class I>
cust_error::Error DecodeInteger(const cross_def::Value& v, I& out, const PathT* path) {
  std::optional<NumberT> n = AsNumber(v);
  if (!n) return WrongKind(path, TypeName<I>(), v);
  switch (n->kind) {
    case NumberT::kSigned:
      if (!std::in_range<I>(n->i)) return OutOfRange(path, TypeName<I>(), v);
      out = static_cast<I>(n->i);
      return {};
    case NumberT::kUnsigned:
      if (!std::in_range<I>(n->u)) return OutOfRange(path, TypeName<I>(), v);
      out = static_cast<I>(n->u);
      return {};
    case NumberT::kFloating: {
      // max + 1 is a power of two, exact as a double even for 64 bits.
      constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
      constexpr double hi = static_cast<double>(std::numeric_limits<I>::max()) + 1.0;
      double d = n->d;
      if (!std::isfinite(d) || std::trunc(d) != d || d < lo || d >= hi) {
        return OutOfRange(path, TypeName<I>(), v);
      }
      out = static_cast<I>(d);
      return {};
    }
  }
  return {};
}

template <class F>
cust_error::Error DecodeFloating(const cross_def::Value& v, F& out, const PathT* path) {
  std::optional<NumberT> n = AsNumber(v);
  if (!n) return WrongKind(path, TypeName<F>(), v);
  switch (n->kind) {
    case NumberT::kSigned:
      out = static_cast<F>(n->i);
      return {};
    case NumberT::kUnsigned:
      out = static_cast<F>(n->u);
      return {};
    case NumberT::kFloating:
      if (std::isfinite(n->d) && std::fabs(n->d) > std::numeric_limits<F>::max()) {
        return OutOfRange(path, TypeName<F>(), v);
      }
      out = static_cast<F>(n->d);
      return {};
  }
  return {};
}

template <Record R>
cust_error::Error DecodeRecord(const cross_def::Map& m, R& rec, const PathT* path,
                               std::string_view tag_name);

template <class T>
cust_error::Error FromValue(const cross_def::Value& v, T& out, const PathT* path,
                            std::string_view tag_name) {
  using cross_def::Value;
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return {};
  } else {
    if (v.IsNothing()) {
      if constexpr (Record<T>) {
        return DecodeRecord(cross_def::Map{}, out, path, tag_name);
      } else {
        out = T{};
        return {};
      }
    }
    if constexpr (std::is_same_v<T, cross_def::Map>) {
      if (!v.Is<cross_def::MapPtr>()) return WrongKind(path, "map", v);
      const cross_def::Map* m = v.AsMap();
      out = m != nullptr ? *m : cross_def::Map{};
      return {};
    } else if constexpr (std::is_same_v<T, cross_def::Bytes>) {
      if (const cross_def::Bytes* b = v.If<cross_def::Bytes>()) {
        out = *b;
        return {};
      }
      if (!v.Is<cross_def::ListPtr>()) return WrongKind(path, "bytes", v);
      cross_def::Bytes bytes;
      if (const cross_def::List* list = v.AsList()) {
        bytes.resize(list->size());
        for (std::size_t i = 0; i < list->size(); ++i) {
          PathT seg{path, {}, i, true, false};
          if (auto err = DecodeInteger<uint8_t>((*list)[i], bytes[i], &seg)) return err;
        }
      }
      out = std::move(bytes);
      return {};
    } else if constexpr (std::is_same_v<T, cross_def::Array8>) {
      if (const cross_def::Array8* a = v.If<cross_def::Array8>()) {
        out = *a;
        return {};
      }
      cross_def::Bytes bytes;
      if (auto err = FromValue(v, bytes, path, tag_name)) {
        return WrongKind(path, "array8", v);
      }
      if (bytes.size() != out.size()) return WrongKind(path, "array8", v);
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = bytes[i];
      return {};
    } else if constexpr (std::is_same_v<T, bool>) {
      const bool* b = v.If<bool>();
      if (b == nullptr) return WrongKind(path, "bool", v);
      out = *b;
      return {};
    } else if constexpr (Integer<T>) {
      FixedOf<T> i{};
      if (auto err = DecodeInteger(v, i, path)) return err;
      out = static_cast<T>(i);
      return {};
    } else if constexpr (Floating<T>) {
      return DecodeFloating(v, out, path);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (const std::string* s = v.If<std::string>()) {
        out = *s;
        return {};
      }
      // Texts are bytes; some writers hand them over as binary.
      if (const cross_def::Bytes* b = v.If<cross_def::Bytes>()) {
        out.assign(b->begin(), b->end());
        return {};
      }
      return WrongKind(path, "text", v);
    } else if constexpr (Record<T>) {
      if (!v.Is<cross_def::MapPtr>()) return WrongKind(path, "map", v);
      const cross_def::Map* m = v.AsMap();
      return DecodeRecord(m != nullptr ? *m : cross_def::Map{}, out, path, tag_name);
    } else if constexpr (OptionalTraits<T>::value) {
      if (!out.has_value()) out.emplace();
      return FromValue(v, *out, path, tag_name);
    } else if constexpr (VectorTraits<T>::value) {
      using E = typename VectorTraits<T>::Elem;
      if (!v.Is<cross_def::ListPtr>()) return WrongKind(path, "list", v);
      out.clear();
      if (const cross_def::List* list = v.AsList()) {
        out.reserve(list->size());
        for (std::size_t i = 0; i < list->size(); ++i) {
          PathT seg{path, {}, i, true, false};
          E e{};
          if (auto err = FromValue((*list)[i], e, &seg, tag_name)) return err;
          out.push_back(std::move(e));
        }
      }
      return {};
    } else if constexpr (MapTraits<T>::value) {
      static_assert(std::is_same_v<typename MapTraits<T>::Key, std::string>,
                    "maps of stored records are keyed by texts");
      using E = typename MapTraits<T>::Elem;
      if (!v.Is<cross_def::MapPtr>()) return WrongKind(path, "map", v);
      out.clear();
      if (const cross_def::Map* m = v.AsMap()) {
        for (const auto& [k, x] : *m) {
          PathT seg{path, k, 0, false, true};
          E e{};
          if (auto err = FromValue(x, e, &seg, tag_name)) return err;
          out.emplace(k, std::move(e));
        }
      }
      return {};
    } else if constexpr (HasParse<T>) {
      const std::string* s = v.If<std::string>();
      if (s == nullptr) return WrongKind(path, "text", v);
      cust_error::Result<T> parsed = T::Parse(*s);
      if (!parsed.ok()) return BadText(path, parsed.error());
      out = std::move(*parsed);
      return {};
    } else {
      static_assert(kUnsupported<T>,
                    "field type cannot be decoded from a map (a text type needs Parse)");
    }
  }
}

template <Record R>
cust_error::Error DecodeRecord(const cross_def::Map& m, R& rec, const PathT* path,
                               std::string_view tag_name) {
  cust_error::Error err;
  AnyField<R>([&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::MemberType;
    const TagT* tag = f.Tag(tag_name);
    if (tag != nullptr && tag->skip) return false;
    M& member = rec.*(f.member);
    if constexpr (Record<M>) {
      if (tag != nullptr && tag->flatten && !tag->omitnested) {
        err = DecodeRecord(m, member, path, tag_name);
        return static_cast<bool>(err);
      }
    }
    std::string_view key = tag != nullptr && !tag->key.empty() ? tag->key : f.name;
    PathT seg{path, key, 0, false, false};
    auto it = m.find(key);
    err = FromValue(it != m.end() ? it->second : cross_def::Value(), member, &seg, tag_name);
    return static_cast<bool>(err);
  });
  return err;
}

}  // namespace structs_detail

// Decodes `map` into `rec` by the keys under `tag_name`. On failure `rec` is
// unchanged.
template <Record R>
cust_error::Error FromMap(const cross_def::Map& map, R& rec, std::string_view tag_name) {
  R decoded = rec;
  cust_error::Error err = structs_detail::DecodeRecord(map, decoded, nullptr, tag_name);
  if (!err) rec = std::move(decoded);
  return err;
}

// Keyed by DefaultTagName().
template <Record R>
cust_error::Error FromMap(const cross_def::Map& map, R& rec) {
  return FromMap(map, rec, DefaultTagName());
}

}  // namespace cobaltine
