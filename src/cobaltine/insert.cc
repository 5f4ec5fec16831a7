#include "cobaltine/insert.h"

#include "cobaltine/cobaltine.h"
#include "cobaltine/structs/errors.h"
#include "cobaltine/structs/key_text.h"
#include "cobaltine/util/store_paths.h"
#include "foundation/util/file.h"

namespace cobaltine {

using cross_def::MapPtr;
using cust_error::Error;

namespace {

cust_error::Result<std::string> MapKey(const cross_def::Map& doc, std::string_view pk) {
  auto it = doc.find(pk);
  if (it == doc.end()) return KeyFieldNotFound;
  return KeyText(it->second);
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
  auto key = MapKey(*doc, options.PK);
  if (!key.ok()) return key.error();
  return InsertKeyed(*key, std::move(doc), options);
}

Error InsertT::InsertKeyed(const std::string& key, MapPtr doc, const OptionsInstT& options) {
  if (Error err = CheckKey(key)) return err;
  auto folder = store_->CollectionFolder(to_);
  if (!folder.ok()) return folder.error();
  const std::string prefix = *folder + "/";
  for (const auto& [pattern, trigger] : store_->Options().TriggerInsert) {
    if (!trigger || !TriggerMatches(pattern, prefix)) continue;
    TriggerResultT r = trigger->F(*store_, to_, doc, options);
    if (r.err) return r.err;
    if (r.cancel) return {};
    if (r.replacement) doc = std::move(r.replacement);
  }
  auto folder_exists = util::IsExistsFile(*folder);
  if (!folder_exists.ok()) return folder_exists.error();
  if (!*folder_exists) {
    if (Error err = MakeFolders(*folder)) return err;
  }
  const Error taken = Error::Plain("document key:" + key + " exist", ErrExist);
  auto file_exists = util::IsExistsFile(prefix + key);
  if (!file_exists.ok()) return file_exists.error();
  if (*file_exists) return taken;
  auto bytes = store_->EncodeDocument(doc, options);
  if (!bytes.ok()) return bytes.error();
  // Placed only into a free name: an insert of the same key that slipped in
  // since the test above is not overwritten.
  Error err = store_->WriteDocument(*folder, key, std::move(*bytes), PlaceT::kCreate);
  if (err && cust_error::Is(err, ErrExist)) return taken;
  return err;
}

}  // namespace cobaltine
