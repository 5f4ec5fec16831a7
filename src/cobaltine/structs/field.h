// The field table of a stored record. C++ has no field tags, so a record
// declares its mapped (public) fields once, in declaration order:
//
//   struct UserT {
//     std::string Login;
//     int32_t Id = 0;
//     static constexpr auto Fields() {
//       return std::tuple{cobaltine::Field("Login", "db:\"login\" json:\"login\"", &UserT::Login),
//                         cobaltine::Field("Id", "db:\"id,omitempty\"", &UserT::Id)};
//     }
//   };
//
// The tag texts are parsed once, at compile time (see tag.h). Map, FromMap and
// the key lookup (record_map.h, from_map.h) walk this table.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "cobaltine/structs/tag.h"

namespace cobaltine {

// The tag name that gives map keys and options ("db" in the server, which sets
// it once before it opens its store). It is "structs" until set. Safe to read
// from any thread; set it before records are converted.
std::string_view DefaultTagName();
void SetDefaultTagName(std::string_view name);

// One entry of a record's table.
template <class R, class M>
struct FieldT {
  using RecordType = R;
  using MemberType = M;

  std::string_view name;  // the member's own name, the key when no tag gives one
  TagSetT tags;
  M R::*member;

  // The tag called `tag_name`, or null.
  constexpr const TagT* Tag(std::string_view tag_name) const { return tags.Find(tag_name); }
  // Left out of maps and of the key lookup under `tag_name`.
  constexpr bool Skipped(std::string_view tag_name) const {
    const TagT* t = Tag(tag_name);
    return t != nullptr && t->skip;
  }
  // The map key under `tag_name`.
  constexpr std::string_view Key(std::string_view tag_name) const {
    const TagT* t = Tag(tag_name);
    return t != nullptr && !t->key.empty() ? t->key : name;
  }
};

template <class R, class M>
constexpr FieldT<R, M> Field(std::string_view name, std::string_view tags, M R::*member) {
  return FieldT<R, M>{name, TagSetT::Parse(tags), member};
}

// A field without tags: keyed by its member name under every tag name.
template <class R, class M>
constexpr FieldT<R, M> Field(std::string_view name, M R::*member) {
  return FieldT<R, M>{name, TagSetT{}, member};
}

template <class R>
concept Record = std::is_class_v<R> && requires {
  R::Fields();
};

namespace structs_detail {

// Evaluated in a constant expression: a malformed tag fails the build.
template <Record R>
inline constexpr auto kTable = R::Fields();

}  // namespace structs_detail

// Calls fn(field) for each table entry of R, in declaration order.
template <Record R, class Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... field) { (fn(field), ...); }, structs_detail::kTable<R>);
}

// Like ForEachField, stopping at the first call that returns true; returns
// whether one did.
template <Record R, class Fn>
constexpr bool AnyField(Fn&& fn) {
  return std::apply([&](const auto&... field) { return (fn(field) || ...); },
                    structs_detail::kTable<R>);
}

}  // namespace cobaltine
