// Type classification shared by the record walkers (record_map.h, from_map.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/cross_def/value.h"
#include "foundation/cust_error/result.h"

namespace cobaltine::structs_detail {

template <class T>
struct VectorTraits : std::false_type {};
template <class T, class A>
struct VectorTraits<std::vector<T, A>> : std::true_type {
  using Elem = T;
};

template <class T>
struct MapTraits : std::false_type {};
template <class K, class V, class C, class A>
struct MapTraits<std::map<K, V, C, A>> : std::true_type {
  using Key = K;
  using Elem = V;
};

template <class T>
struct OptionalTraits : std::false_type {};
template <class T>
struct OptionalTraits<std::optional<T>> : std::true_type {
  using Elem = T;
};

template <class T>
concept Integer = (std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T>;

template <class T>
struct IntegerOf {
  using type = T;
};
template <class T>
requires std::is_enum_v<T>
struct IntegerOf<T> {
  using type = std::underlying_type_t<T>;
};

// The fixed-width integer of the same size and signedness, so that `long long`
// and `int64_t` (distinct types of one width) land on the same Value kind.
template <class T, class I = typename IntegerOf<T>::type>
using FixedOf = std::conditional_t<
    std::is_signed_v<I>,
    std::conditional_t<sizeof(I) == 1, int8_t,
                       std::conditional_t<sizeof(I) == 2, int16_t,
                                          std::conditional_t<sizeof(I) == 4, int32_t, int64_t>>>,
    std::conditional_t<sizeof(I) == 1, uint8_t,
                       std::conditional_t<sizeof(I) == 2, uint16_t,
                                          std::conditional_t<sizeof(I) == 4, uint32_t, uint64_t>>>>;

template <class T>
concept Floating = std::is_same_v<T, float> || std::is_same_v<T, double>;

// A type with a text form of its own, used by the "string" option.
template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

// A text type read back from its text form.
template <class T>
concept HasParse = requires(std::string_view s) {
  { T::Parse(s) } -> std::same_as<cust_error::Result<T>>;
};

template <class T>
inline constexpr bool kUnsupported = false;

}  // namespace cobaltine::structs_detail
