// Value: the dynamic value shared by the stream buffer, the value converters,
// event payloads and the comparisons. Scalars live inline (no allocation);
// maps and lists are immutable and shared, so a value is cheap to copy and
// safe to hand to many readers.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <iosfwd>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace cross_def {

struct Value;
using Bytes = std::vector<uint8_t>;
using Array8 = std::array<uint8_t, 8>;
using Map = std::map<std::string, Value, std::less<>>;
using List = std::vector<Value>;
using MapPtr = std::shared_ptr<const Map>;
using ListPtr = std::shared_ptr<const List>;

// "No value" (Go's nil).
struct Nothing {
  bool operator==(const Nothing&) const = default;
};

using ValueVariant = std::variant<Nothing, bool, int8_t, int16_t, int32_t, int64_t, uint8_t,
                                  uint16_t, uint32_t, uint64_t, float, double, Array8,
                                  std::string, Bytes, MapPtr, ListPtr>;

struct Value : ValueVariant {
  using ValueVariant::ValueVariant;
  using ValueVariant::operator=;
  Value() : ValueVariant(Nothing{}) {}
  Value(const char* s) : ValueVariant(std::string(s)) {}  // NOLINT
  Value(Map m) : ValueVariant(std::make_shared<const Map>(std::move(m))) {}  // NOLINT
  Value(List l) : ValueVariant(std::make_shared<const List>(std::move(l))) {}  // NOLINT

  const ValueVariant& variant() const { return *this; }
  bool IsNothing() const { return std::holds_alternative<Nothing>(*this); }
  template <class T>
  bool Is() const {
    return std::holds_alternative<T>(*this);
  }
  template <class T>
  const T* If() const {
    return std::get_if<T>(this);
  }
  // The map, or null when the value is not a map (or a null map).
  const Map* AsMap() const {
    const MapPtr* m = std::get_if<MapPtr>(this);
    return m != nullptr ? m->get() : nullptr;
  }
  const List* AsList() const {
    const ListPtr* l = std::get_if<ListPtr>(this);
    return l != nullptr ? l->get() : nullptr;
  }
};

// Deep equality (maps and lists by content).
bool operator==(const Value& a, const Value& b);

// Readable form for logs and test failures: kind(value), maps and lists nested.
void PrintTo(const Value& v, std::ostream* os);

}  // namespace cross_def
