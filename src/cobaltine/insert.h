// InsertT: creates one document in a collection. Made by NewInsert of a store
// and used by one thread for one request:
//
//   db->NewInsert().To("bases").Insert(base_record);
//
// The key is the document's entry under the collection's PK (for a record:
// the field whose name or whole tag text is PK) in its key text form (21,
// 1e+06, true). The insert creates the collection folder, and refuses a key
// that already has a file ("document key:K exist") without touching it.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cobaltine/cust_error/prj_error.h"
#include "cobaltine/options.h"
#include "cobaltine/structs/record_map.h"
#include "foundation/cross_def/value.h"
#include "foundation/cust_error/result.h"

namespace cobaltine {

class CobaltineT;

class InsertT {
 public:
  // A builder without a store fails every request with IncorrectBaseNotOpened.
  InsertT() = default;
  explicit InsertT(CobaltineT* store) : store_(store) {}

  InsertT& To(std::string_view collection) {
    to_ = std::string(collection);
    return *this;
  }

  cust_error::Error Insert(const cross_def::Map& doc);
  cust_error::Error Insert(cross_def::MapPtr doc);
  // Any other kind than a map fails with InvalidDocumentType ("invalid type").
  cust_error::Error Insert(const cross_def::Value& doc);
  template <Record R>
  cust_error::Error Insert(const R& rec);
  template <Record R>
  cust_error::Error Insert(const R* rec);

  // Inserts every document, all or none: a key that is taken or given twice
  // ends the call before anything is written, and a failed write takes the
  // others back. The files' syncs run side by side and the collection folder
  // is synced once, so a batch costs about one insert. Each document is
  // whole or absent after a crash.
  cust_error::Error InsertAll(std::span<const cross_def::MapPtr> docs);

  // The same with the caller's options instead of the collection's.
  cust_error::Error InsertWithOption(const cross_def::Map& doc, const OptionsInstT& options);
  cust_error::Error InsertWithOption(cross_def::MapPtr doc, const OptionsInstT& options);
  cust_error::Error InsertWithOption(const cross_def::Value& doc, const OptionsInstT& options);
  template <Record R>
  cust_error::Error InsertWithOption(const R& rec, const OptionsInstT& options);
  template <Record R>
  cust_error::Error InsertWithOption(const R* rec, const OptionsInstT& options);

 private:
  cust_error::Result<OptionsInstT> CollectionOptions() const;
  cust_error::Error InsertKeyed(const std::string& key, cross_def::MapPtr doc,
                                const OptionsInstT& options);
  // The insert up to its write: the key checked, the triggers run, the folder
  // made, a taken key refused. Null bytes: a trigger cancelled the insert.
  cust_error::Result<std::optional<cross_def::Bytes>> Prepare(const std::string& key,
                                                              cross_def::MapPtr doc,
                                                              const OptionsInstT& options,
                                                              const std::string& folder);

  CobaltineT* store_ = nullptr;
  std::string to_;
};

template <Record R>
cust_error::Error InsertT::Insert(const R& rec) {
  if (store_ == nullptr) return IncorrectBaseNotOpened;
  auto options = CollectionOptions();
  if (!options.ok()) return options.error();
  return InsertWithOption(rec, *options);
}

template <Record R>
cust_error::Error InsertT::Insert(const R* rec) {
  if (rec == nullptr) return InvalidDocumentType;
  return Insert(*rec);
}

template <Record R>
cust_error::Error InsertT::InsertWithOption(const R& rec, const OptionsInstT& options) {
  if (store_ == nullptr) return IncorrectBaseNotOpened;
  auto key = KeyOf(rec, options.PK);
  if (!key.ok()) return key.error();
  auto doc = std::make_shared<const cross_def::Map>(Map(rec, options.GetEncoder().RecordTagName()));
  return InsertKeyed(*key, std::move(doc), options);
}

template <Record R>
cust_error::Error InsertT::InsertWithOption(const R* rec, const OptionsInstT& options) {
  if (rec == nullptr) return InvalidDocumentType;
  return InsertWithOption(*rec, options);
}

}  // namespace cobaltine
