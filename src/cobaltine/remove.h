// RemoveT: deletes chosen documents of a collection, or only some fields of
// them:
//
//   auto [n, err] = db->NewRemove().From("tasks").PKs({"7"}).Remove();
//
// The count is the number of documents removed, or with a field set the
// number of field paths removed; after a failure it is what was removed
// before it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cobaltine/filter.h"
#include "foundation/cross_def/value.h"
#include "foundation/cust_error/error.h"

namespace cobaltine {

class CobaltineT;

struct RemoveResultT {
  int Count = 0;
  cust_error::Error Err;
};

class RemoveT {
 public:
  // A builder without a store fails with IncorrectBaseNotOpened.
  RemoveT() = default;
  explicit RemoveT(CobaltineT* store) : store_(store) {}

  RemoveT& From(std::string_view collection) {
    from_ = std::string(collection);
    return *this;
  }
  RemoveT& PKs(std::vector<std::string> keys) {
    pk_ = std::move(keys);
    return *this;
  }
  // Field paths to remove instead of whole documents; "a/b" is the entry b
  // of the map under a.
  RemoveT& FieldSet(std::vector<std::string> paths) {
    fieldset_ = std::move(paths);
    return *this;
  }
  RemoveT& Where(std::string_view condition) {
    filter_.SetWhere(condition);
    return *this;
  }
  RemoveT& WhereFunc(WhereFuncT fn) {
    filter_.SetWhereFunc(std::move(fn));
    return *this;
  }

  RemoveResultT Remove();

 private:
  CobaltineT* store_ = nullptr;
  std::string from_;
  std::vector<std::string> pk_;
  std::vector<std::string> fieldset_;
  FilterT filter_;
};

// Removes one field path from `doc`. A missing last key is no failure; a
// step through anything but a map fails with FieldsNotFound.
cust_error::Error RemoveFields(cross_def::Map& doc, std::string_view path);

}  // namespace cobaltine
