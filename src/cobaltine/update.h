// UpdateT: merges a field set into chosen documents of a collection:
//
//   db->NewUpdate().To("udl").PKs({key}).FieldSet(Map(user)).Update();
//
// Strict (the default) lets the field set change only entries the document
// has; lenient adds the others. Nested maps merge key by key. A field set
// that changes the key entry (PK) moves the document to the new key, never
// over another document. The document read is shared and never changed: the
// merge builds a new map. Documents updated before a failure stay updated.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cobaltine/filter.h"
#include "foundation/cross_def/value.h"
#include "foundation/cust_error/result.h"

namespace cobaltine {

class CobaltineT;

class UpdateT {
 public:
  // A builder without a store fails with IncorrectBaseNotOpened.
  UpdateT() = default;
  explicit UpdateT(CobaltineT* store) : store_(store) {}

  UpdateT& To(std::string_view collection) {
    to_ = std::string(collection);
    return *this;
  }
  UpdateT& PKs(std::vector<std::string> keys) {
    pk_ = std::move(keys);
    return *this;
  }
  UpdateT& FieldSet(cross_def::Map fields) {
    fieldset_ = std::make_shared<const cross_def::Map>(std::move(fields));
    return *this;
  }
  UpdateT& FieldSet(cross_def::MapPtr fields) {
    fieldset_ = std::move(fields);
    return *this;
  }
  UpdateT& Strict(bool on) {
    strict_ = on;
    return *this;
  }
  // Every write of the store already goes through a temporary file and a
  // rename, so the old document stays whole when a write fails; the switch
  // is kept for the callers that ask for it.
  UpdateT& Transaction(bool on) {
    transaction_ = on;
    return *this;
  }
  UpdateT& Where(std::string_view condition) {
    filter_.SetWhere(condition);
    return *this;
  }
  UpdateT& WhereFunc(WhereFuncT fn) {
    filter_.SetWhereFunc(std::move(fn));
    return *this;
  }

  cust_error::Error Update();

 private:
  CobaltineT* store_ = nullptr;
  std::string to_;
  std::vector<std::string> pk_;
  cross_def::MapPtr fieldset_;
  FilterT filter_;
  bool strict_ = true;
  bool transaction_ = false;
};

// Merges `fields` into `doc`. Strict: a key that `doc` lacks fails with
// `invalid key name "k"`, a map given for a value that is not a map with
// `invalid filed type "k"`; lenient: such entries are added or replace. On
// failure `doc` may be partly merged and is to be thrown away.
cust_error::Error UpdateFields(cross_def::Map& doc, const cross_def::Map& fields, bool strict);

}  // namespace cobaltine
