/*
 * Creates documents in a collection, singly or as a batch. The public overloads reduce their
 * argument to a map pointer, fetch the collection's options unless the caller gave them, and take
 * the key from the document. Prepare then does everything up to the encoded bytes, and the store
 * does the write. The private helpers use store_ unchecked, so each public path must test it for
 * null before calling them.
 */
#include "cobaltine/insert.h"

#include <unordered_set>

#include "cobaltine/cobaltine.h"
#include "cobaltine/structs/errors.h"
#include "cobaltine/structs/key_text.h"
#include "cobaltine/util/store_paths.h"
#include "foundation/util/file.h"

namespace cobaltine {

using cross_def::MapPtr;
using cust_error::Error;

namespace {

// A document without the key field is an error; no key is made up for it.
cust_error::Result<std::string> MapKey(const cross_def::Map& doc, std::string_view pk) {
  auto it = doc.find(pk);
  if (it == doc.end()) return KeyFieldNotFound;
  return KeyText(it->second);
}

Error Taken(const std::string& key) {
  return Error::Plain("document key:" + key + " exist", ErrExist);
}

}  // namespace

cust_error::Result<OptionsInstT> InsertT::CollectionOptions() const {
  auto rel = NormalizeCollection(to_);
  if (!rel.ok()) return rel.error();
  return store_->Options().CalcOption(*rel);
}

Error InsertT::Insert(const cross_def::Map& doc) {
  return Insert(std::make_shared<const cross_def::Map>(doc));
}

Error InsertT::Insert(MapPtr doc) {
  if (store_ == nullptr) return IncorrectBaseNotOpened;
  auto options = CollectionOptions();
  if (!options.ok()) return options.error();
  return InsertWithOption(std::move(doc), *options);
}

Error InsertT::Insert(const cross_def::Value& doc) {
  // Two tests: the value may be of another kind, or a map kind holding a null pointer.
  const MapPtr* m = doc.If<MapPtr>();
  if (m == nullptr || *m == nullptr) return InvalidDocumentType;
  return Insert(*m);
}

Error InsertT::InsertWithOption(const cross_def::Map& doc, const OptionsInstT& options) {
  return InsertWithOption(std::make_shared<const cross_def::Map>(doc), options);
}

Error InsertT::InsertWithOption(const cross_def::Value& doc, const OptionsInstT& options) {
  const MapPtr* m = doc.If<MapPtr>();
  if (m == nullptr || *m == nullptr) return InvalidDocumentType;
  return InsertWithOption(*m, options);
}

Error InsertT::InsertWithOption(MapPtr doc, const OptionsInstT& options) {
  if (store_ == nullptr) return IncorrectBaseNotOpened;
  if (!doc) return InvalidDocumentType;
  // The key is fixed here, before the triggers run, so a replacement document is still stored
  // under the original's key.
  auto key = MapKey(*doc, options.PK);
  if (!key.ok()) return key.error();
  return InsertKeyed(*key, std::move(doc), options);
}

cust_error::Result<std::optional<cross_def::Bytes>> InsertT::Prepare(const std::string& key,
                                                                     MapPtr doc,
                                                                     const OptionsInstT& options,
                                                                     const std::string& folder) {
  // Comes first because the key is about to become a file name inside the folder.
  if (Error err = CheckKey(key)) return err;
  const std::string prefix = folder + "/";
  for (const auto& [pattern, trigger] : store_->Options().TriggerInsert) {
    if (!trigger || !TriggerMatches(pattern, prefix)) continue;
    TriggerResultT r = trigger->F(*store_, to_, doc, options);
    if (r.err) return r.err;
    // The empty optional is distinct from an error: the caller reports success and writes nothing.
    // As the folder is made only below, a cancelled insert does not create it.
    if (r.cancel) return std::optional<cross_def::Bytes>();
    // Later triggers and the encoding see the replacement.
    if (r.replacement) doc = std::move(r.replacement);
  }
  auto folder_exists = util::IsExistsFile(folder);
  if (!folder_exists.ok()) return folder_exists.error();
  if (!*folder_exists) {
    if (Error err = MakeFolders(folder)) return err;
  }
  auto file_exists = util::IsExistsFile(prefix + key);
  if (!file_exists.ok()) return file_exists.error();
  // Refuses a taken key before the work of encoding; the write itself settles the case where the
  // file appears later.
  if (*file_exists) return Taken(key);
  auto bytes = store_->EncodeDocument(doc, options);
  if (!bytes.ok()) return bytes.error();
  return std::optional<cross_def::Bytes>(std::move(*bytes));
}

Error InsertT::InsertKeyed(const std::string& key, MapPtr doc, const OptionsInstT& options) {
  auto folder = store_->CollectionFolder(to_);
  if (!folder.ok()) return folder.error();
  auto bytes = Prepare(key, std::move(doc), options, *folder);
  if (!bytes.ok()) return bytes.error();
  if (!*bytes) return {};
  // Placed only into a free name: an insert of the same key that slipped in
  // since the test above is not overwritten.
  Error err = store_->WriteDocument(*folder, key, std::move(**bytes), PlaceT::kCreate);
  if (err && cust_error::Is(err, ErrExist)) return Taken(key);
  return err;
}

Error InsertT::InsertAll(std::span<const MapPtr> docs) {
  if (store_ == nullptr) return IncorrectBaseNotOpened;
  if (docs.empty()) return {};
  auto options = CollectionOptions();
  if (!options.ok()) return options.error();
  auto folder = store_->CollectionFolder(to_);
  if (!folder.ok()) return folder.error();
  std::vector<NewFileT> files;
  files.reserve(docs.size());
  std::unordered_set<std::string> keys;
  for (const MapPtr& doc : docs) {
    if (!doc) return InvalidDocumentType;
    auto key = MapKey(*doc, options->PK);
    if (!key.ok()) return key.error();
    // Nothing of the batch is written yet, so the file test in Prepare cannot see a repeat within
    // it: with keys 1, 2, 1 the third document fails here.
    if (!keys.insert(*key).second) return Taken(*key);
    auto bytes = Prepare(*key, doc, *options, *folder);
    if (!bytes.ok()) return bytes.error();
    // A cancelled document is left out and the others go on. The key is moved only now, after its
    // last use.
    if (*bytes) files.push_back({std::move(*key), std::move(**bytes), {}});
  }
  if (files.empty()) return {};
  Error err = store_->CreateDocuments(*folder, files);
  // The batch's error does not say which key was taken, so the first file carrying an error
  // supplies the name; if none does, the batch's own error is returned.
  if (err && cust_error::Is(err, ErrExist)) {
    for (const NewFileT& f : files) {
      if (f.err) return Taken(f.name);
    }
  }
  return err;
}

}  // namespace cobaltine
