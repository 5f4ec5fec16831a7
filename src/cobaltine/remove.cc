/*
 * Removes documents, or single fields of them, from one collection. Remove gathers the names from
 * the given keys or the folder's listing, checks keys and condition before it touches a document,
 * and then handles one document after another. There is no rollback: an error stops the walk, and
 * what was already removed stays removed.
 */
#include "cobaltine/remove.h"

#include "cobaltine/cobaltine.h"
#include "cobaltine/util/store_paths.h"

namespace cobaltine {

using cust_error::Error;

Error RemoveFields(cross_def::Map& doc, std::string_view path) {
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) {
    if (auto it = doc.find(path); it != doc.end()) doc.erase(it);
    return {};
  }
  auto it = doc.find(path.substr(0, slash));
  const cross_def::Map* sub = it == doc.end() ? nullptr : it->second.AsMap();
  if (sub == nullptr) return FieldsNotFound;
  // The nested map is changed in a copy and put back only on success, so the map behind sub is not
  // edited and a failed step leaves doc as it was.
  cross_def::Map inner = *sub;
  if (Error err = RemoveFields(inner, path.substr(slash + 1))) return err;
  it->second = cross_def::Value(std::move(inner));
  return {};
}

RemoveResultT RemoveT::Remove() {
  if (store_ == nullptr) return {0, IncorrectBaseNotOpened};
  auto rel = NormalizeCollection(from_);
  if (!rel.ok()) return {0, rel.error()};
  const std::string folder = JoinPath(store_->Path(), *rel);

  // names may point into listing, which therefore has to outlive the loop.
  ListingT listing;
  const std::vector<std::string>* names = &pk_;
  if (!pk_.empty()) {
    for (const std::string& key : pk_) {
      if (Error err = CheckKey(key)) return {0, err};
    }
  } else {
    auto l = store_->Names(folder);
    if (!l.ok()) return {0, l.error()};
    listing = std::move(*l);
    names = listing.get();
  }
  if (Error err = filter_.Prepare()) return {0, err};
  const OptionsInstT options = store_->Options().CalcOption(*rel);
  const TriggersT& triggers = store_->Options().TriggerRemove;
  // Without a filter, field set or trigger the files are deleted unread, and doc stays null.
  const bool read = filter_.Any() || !fieldset_.empty() || !triggers.empty();

  const std::string prefix = folder + "/";
  int count = 0;
  for (const std::string& name : *names) {
    const std::string file = prefix + name;
    cross_def::MapPtr doc;
    if (read) {
      auto r = store_->ReadDocument(file, options);
      if (!r.ok()) return {count, r.error()};
      doc = std::move(*r);
      if (!filter_.Passes(*doc)) continue;
    }
    if (!fieldset_.empty()) {
      cross_def::Map copy = *doc;
      int removed = 0;
      for (const std::string& path : fieldset_) {
        // A path that fails is left out of the count but does not stop the others.
        if (!RemoveFields(copy, path)) ++removed;
      }
      auto bytes =
          store_->EncodeDocument(std::make_shared<const cross_def::Map>(std::move(copy)), options);
      if (!bytes.ok()) return {count, bytes.error()};
      if (Error err = store_->WriteDocument(folder, name, std::move(*bytes), PlaceT::kReplace)) {
        return {count, err};
      }
      count += removed;
      // Triggers run only for whole documents; a field removal never reaches them.
      continue;
    }
    for (const auto& [pattern, trigger] : triggers) {
      if (!trigger || !TriggerMatches(pattern, prefix)) continue;
      TriggerResultT r = trigger->F(*store_, from_, doc, options);
      if (r.err || r.cancel) return {count, r.err};
    }
    bool removed = false;
    Error err = store_->DeleteDocument(folder, name, removed);
    // Counted before the error check, so that a delete reporting both a removal and an error still
    // counts.
    if (removed) ++count;
    if (err) return {count, err};
  }
  return {count, {}};
}

}  // namespace cobaltine
