#include "foundation/cross_def/value.h"

namespace cross_def {

bool operator==(const Value& a, const Value& b) {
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
  return a.variant() == b.variant();
}

}  // namespace cross_def
