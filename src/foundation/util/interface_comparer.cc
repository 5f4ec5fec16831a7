/*
 * Builds all three comparisons on one template: both values must hold the same variant
 * alternative, and the operator is applied only when that alternative is arithmetic.
 */
#include "foundation/util/interface_comparer.h"

#include <type_traits>
#include <variant>

namespace util {

namespace {

template <class Op>
bool Compare(const cross_def::Value& a, const cross_def::Value& b, Op op) {
  // This has to come before the visit: with equal indexes get_if below cannot return null, so its
  // result is dereferenced without a test.
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_arithmetic_v<T>) {
          return op(x, *std::get_if<T>(&b.variant()));
        } else {
          return false;
        }
      },
      a.variant());
}

}  // namespace

bool Equal(const cross_def::Value& a, const cross_def::Value& b) {
  return Compare(a, b, [](auto x, auto y) { return x == y; });
}

bool Less(const cross_def::Value& a, const cross_def::Value& b) {
  return Compare(a, b, [](auto x, auto y) { return x < y; });
}

bool More(const cross_def::Value& a, const cross_def::Value& b) {
  return Compare(a, b, [](auto x, auto y) { return x > y; });
}

}  // namespace util
