// Record-to-map conversion: a record with a field table (field.h) becomes a
// cross_def::Map keyed by the names its tags give under one tag name, and the
// insert's key field is found by member name or tag text.
//
// Per field, under the tag name in force:
// - the tag "-" leaves the field out; a field without that tag, or whose tag
//   names no key, is keyed by its member name;
// - "omitempty" leaves it out when it holds its zero value: false, 0, an empty
//   text, a disengaged optional, a null cross_def::Value, an all-zero Array8,
//   a record whose fields are all zero. A vector, a byte vector or a map is
//   never zero, even when empty: a null list or map is an optional; a type
//   with a String() method is zero when it equals its default;
// - "string" writes the text of the value's String() method, and leaves the
//   field out when its type has none;
// - "flatten" on a record or map field copies its entries into the parent
//   (later fields overwrite equal keys), unless "omitnested" is also set;
// - "omitnested" otherwise changes nothing: a map can hold no record, so a
//   nested record is always converted.
//
// Integers keep their width (an int32_t member is an int32_t Value, enums
// their underlying width), records become nested maps, vectors lists,
// std::map<std::string, T> maps, a disengaged optional a null Value;
// cross_def::Value / cross_def::Map members are passed through, and any other
// type with a String() method becomes its text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "cobaltine/structs/errors.h"
#include "cobaltine/structs/field.h"
#include "cobaltine/structs/key_text.h"
#include "cobaltine/structs/kinds.h"
#include "foundation/cross_def/value.h"
#include "foundation/cust_error/result.h"

namespace cobaltine {

template <Record R>
void FillMap(const R& rec, std::string_view tag_name, cross_def::Map& out);

namespace structs_detail {

template <class T>
bool IsZero(const T& v) {
  if constexpr (std::is_same_v<T, cross_def::Value>) {
    return v.IsNothing();
  } else if constexpr (std::is_same_v<T, cross_def::Array8>) {
    for (uint8_t b : v) {
      if (b != 0) return false;
    }
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (Integer<T>) {
    return static_cast<typename IntegerOf<T>::type>(v) == 0;
  } else if constexpr (Floating<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (Record<T>) {
    return !AnyField<T>([&](const auto& f) { return !IsZero(v.*(f.member)); });
  } else if constexpr (OptionalTraits<T>::value) {
    return !v.has_value();
  } else if constexpr (HasString<T> && std::equality_comparable<T>) {
    return v == T{};
  } else {
    // Vectors, byte vectors and maps are present values.
    return false;
  }
}

// A record or a map: what "flatten" may spread into the parent.
template <class T>
bool IsSubRecord(const T& v) {
  if constexpr (std::is_same_v<T, cross_def::Value>) {
    return v.AsMap() != nullptr;
  } else if constexpr (Record<T> || MapTraits<T>::value) {
    return true;
  } else if constexpr (OptionalTraits<T>::value) {
    return v.has_value() && IsSubRecord(*v);
  } else {
    return false;
  }
}

template <class T>
cross_def::Value ToValue(const T& v, std::string_view tag_name) {
  using cross_def::Value;
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, cross_def::Map>) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, cross_def::Bytes> ||
                       std::is_same_v<T, cross_def::Array8> || std::is_same_v<T, bool> ||
                       std::is_same_v<T, std::string> || Floating<T>) {
    return Value(std::in_place_type<T>, v);
  } else if constexpr (Integer<T>) {
    using F = FixedOf<T>;
    return Value(std::in_place_type<F>, static_cast<F>(v));
  } else if constexpr (Record<T>) {
    cross_def::Map m;
    FillMap(v, tag_name, m);
    return Value(std::move(m));
  } else if constexpr (OptionalTraits<T>::value) {
    return v.has_value() ? ToValue(*v, tag_name) : Value();
  } else if constexpr (VectorTraits<T>::value) {
    using E = typename VectorTraits<T>::Elem;
    cross_def::List list;
    list.reserve(v.size());
    for (const E& e : v) list.push_back(ToValue<E>(e, tag_name));
    return Value(std::move(list));
  } else if constexpr (MapTraits<T>::value) {
    static_assert(std::is_same_v<typename MapTraits<T>::Key, std::string>,
                  "maps of stored records are keyed by texts");
    cross_def::Map m;
    for (const auto& [k, e] : v) m.emplace(k, ToValue(e, tag_name));
    return Value(std::move(m));
  } else if constexpr (HasString<T>) {
    return Value(std::string(v.String()));
  } else {
    static_assert(kUnsupported<T>, "field type has no map form");
  }
}

}  // namespace structs_detail

// Writes the entries of `rec` into `out` under `tag_name`.
template <Record R>
void FillMap(const R& rec, std::string_view tag_name, cross_def::Map& out) {
  ForEachField<R>([&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::MemberType;
    const TagT* tag = f.Tag(tag_name);
    if (tag != nullptr && tag->skip) return;
    const M& v = rec.*(f.member);
    std::string_view key = tag != nullptr && !tag->key.empty() ? tag->key : f.name;
    if (tag != nullptr && tag->omitempty && structs_detail::IsZero(v)) return;
    if (tag != nullptr && tag->as_string) {
      if constexpr (structs_detail::HasString<M>) {
        out.insert_or_assign(std::string(key), cross_def::Value(std::string(v.String())));
      }
      return;
    }
    bool flatten = tag != nullptr && tag->flatten && !tag->omitnested;
    if (flatten && structs_detail::IsSubRecord(v)) {
      if constexpr (Record<M>) {
        FillMap(v, tag_name, out);
      } else {
        cross_def::Value sub = structs_detail::ToValue(v, tag_name);
        for (const auto& [k, e] : *sub.AsMap()) out.insert_or_assign(k, e);
      }
      return;
    }
    out.insert_or_assign(std::string(key), structs_detail::ToValue(v, tag_name));
  });
}

template <Record R>
cross_def::Map Map(const R& rec, std::string_view tag_name) {
  cross_def::Map out;
  FillMap(rec, tag_name, out);
  return out;
}

// Keyed by DefaultTagName().
template <Record R>
cross_def::Map Map(const R& rec) {
  return Map(rec, DefaultTagName());
}

// The value of the insert's key field: the first field, in declaration order
// and passing over fields tagged "-", whose member name equals `pk` or whose
// whole tag text under `tag_name` does (so "name,omitempty" is not "name").
// Nullopt when none does or `pk` is empty.
template <Record R>
std::optional<cross_def::Value> LookupField(const R& rec, std::string_view pk,
                                            std::string_view tag_name) {
  std::optional<cross_def::Value> found;
  if (pk.empty()) return found;
  AnyField<R>([&](const auto& f) {
    const TagT* tag = f.Tag(tag_name);
    if (tag != nullptr && tag->skip) return false;
    if (f.name != pk && (tag == nullptr || tag->text != pk)) return false;
    found = structs_detail::ToValue(rec.*(f.member), tag_name);
    return true;
  });
  return found;
}

template <Record R>
std::optional<cross_def::Value> LookupField(const R& rec, std::string_view pk) {
  return LookupField(rec, pk, DefaultTagName());
}

// The document key of `rec`: KeyText of its key field; KeyFieldNotFound when
// it has none.
template <Record R>
cust_error::Result<std::string> KeyOf(const R& rec, std::string_view pk,
                                      std::string_view tag_name) {
  std::optional<cross_def::Value> v = LookupField(rec, pk, tag_name);
  if (!v) return KeyFieldNotFound;
  return KeyText(*v);
}

template <Record R>
cust_error::Result<std::string> KeyOf(const R& rec, std::string_view pk) {
  return KeyOf(rec, pk, DefaultTagName());
}

}  // namespace cobaltine
