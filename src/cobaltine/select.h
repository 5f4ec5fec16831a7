// SelectT: reads the documents of a collection, all of them (in the order of
// its listing) or those named by keys (in the given order, repeats kept):
//
//   auto recs = db->NewSelect().From("bases").PKs({"base1"}).Select();
//
// One document that cannot be read fails the whole select; a missing folder
// fails with FolderNotFound. The maps of the result are the store's cached
// maps (unless narrowed by Fields): read them, never change them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cobaltine/filter.h"
#include "foundation/cross_def/value.h"
#include "foundation/cust_error/result.h"

namespace cobaltine {

class CobaltineT;

// One document of a select: its key (its file name) and its map.
struct RecT {
  std::string Id;
  cross_def::MapPtr Data;
};
using Recs = std::vector<RecT>;

class SelectT {
 public:
  // A builder without a store fails with SelectIsClosed.
  SelectT() = default;
  explicit SelectT(CobaltineT* store) : store_(store) {}

  SelectT& From(std::string_view collection) {
    from_ = std::string(collection);
    return *this;
  }
  SelectT& PKs(std::vector<std::string> keys) {
    pk_ = std::move(keys);
    return *this;
  }
  // A condition text (conditions/condition.h) over each document.
  SelectT& Where(std::string_view condition) {
    filter_.SetWhere(condition);
    return *this;
  }
  SelectT& WhereFunc(WhereFuncT fn) {
    filter_.SetWhereFunc(std::move(fn));
    return *this;
  }
  // Keeps only these top-level entries; a document holding none is left out.
  SelectT& Fields(std::vector<std::string> fields) {
    fields_ = std::move(fields);
    return *this;
  }
  // The window over the names: with Last above 0, the final Last after
  // dropping the final Skip; else with Top above 0, the first Top after
  // dropping the first Skip; else all names (Skip unused).
  SelectT& Skip(int n) {
    skip_ = n;
    return *this;
  }
  SelectT& Top(int n) {
    top_ = n;
    return *this;
  }
  SelectT& Last(int n) {
    last_ = n;
    return *this;
  }

  cust_error::Result<Recs> Select();

 private:
  CobaltineT* store_ = nullptr;
  std::string from_;
  std::vector<std::string> pk_;
  FilterT filter_;
  std::vector<std::string> fields_;
  int skip_ = 0;
  int top_ = -1;
  int last_ = 0;
};

}  // namespace cobaltine
