// Variant indexes of the Value alternatives, so that hot conversions can
// switch on the index (an inline jump table) instead of going through
// std::visit's table of function pointers.
#pragma once

#include <cstddef>
#include <type_traits>
#include <variant>

#include "foundation/cross_def/value.h"

namespace ravel_shift::internal {

template <class T, class... Ts>
constexpr size_t IndexIn(const std::variant<Ts...>*) {
  size_t i = 0;
  bool found = false;
  ((found || (std::is_same_v<T, Ts> ? (found = true) : (++i, false))), ...);
  return found ? i : std::variant_npos;
}

template <class T>
inline constexpr size_t kIndex = IndexIn<T>(static_cast<const cross_def::ValueVariant*>(nullptr));

}  // namespace ravel_shift::internal
