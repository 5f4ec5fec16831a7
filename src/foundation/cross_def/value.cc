/*
 * Compares and prints dynamic values by walking them recursively. Both functions take maps and
 * lists first, through AsMap and AsList, then null pointers to them, and leave scalars, texts and
 * bytes to the variant. A null map or list is thus distinct from an empty one.
 */
#include "foundation/cross_def/value.h"

#include <ostream>
#include <type_traits>

namespace cross_def {

bool operator==(const Value& a, const Value& b) {
  // Kinds must match exactly: int32_t 1 and int64_t 1 are unequal.
  if (a.index() != b.index()) return false;
  if (const Map* ma = a.AsMap()) {
    const Map* mb = b.AsMap();
    return mb != nullptr && *ma == *mb;
  }
  if (a.Is<MapPtr>()) return b.AsMap() == nullptr;
  if (const List* la = a.AsList()) {
    const List* lb = b.AsList();
    return lb != nullptr && *la == *lb;
  }
  if (a.Is<ListPtr>()) return b.AsList() == nullptr;
  // variant() selects std::variant's comparison; == on the Values themselves would call this
  // function again.
  return a.variant() == b.variant();
}

void PrintTo(const Value& v, std::ostream* os) {
  // Indexed by v.index(), so the order must follow ValueVariant; maps and lists, at 15 and 16, are
  // handled before the lookup.
  static constexpr const char* kKinds[] = {"null", "bool", "i8",  "i16", "i32", "i64",
                                           "u8",   "u16",  "u32", "u64", "f32", "f64",
                                           "a8",   "text", "bytes"};
  if (v.IsNothing()) {
    *os << "null";
  } else if (const Map* m = v.AsMap()) {
    *os << "{";
    for (const auto& [k, e] : *m) {
      *os << k << ": ";
      PrintTo(e, os);
      *os << ", ";
    }
    *os << "}";
  } else if (const List* l = v.AsList()) {
    *os << "[";
    for (const Value& e : *l) {
      PrintTo(e, os);
      *os << ", ";
    }
    *os << "]";
  } else if (v.Is<MapPtr>() || v.Is<ListPtr>()) {
    *os << "null";
  } else {
    *os << kKinds[v.index()] << "(";
    std::visit(
        [os](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          // Byte-sized integers are widened to int, since a stream would print them as characters:
          // int8_t 65 gives i8(65), not i8(A).
          if constexpr (std::is_same_v<T, std::string>) {
            *os << '"' << x << '"';
          } else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, Array8>) {
            *os << x.size() << " bytes";
          } else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, uint8_t>) {
            *os << static_cast<int>(x);
          } else if constexpr (std::is_arithmetic_v<T>) {
            *os << x;
          }
        },
        v.variant());
    *os << ")";
  }
}

}  // namespace cross_def
