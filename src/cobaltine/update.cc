/*
 * Applies a set of fields to stored documents. Update() picks the names, from explicit keys or a
 * folder listing, then reads, filters, merges, runs triggers, encodes and writes one document at a
 * time. Documents are not updated as one unit: when a later one fails, those already written stay
 * changed.
 */
#include "cobaltine/update.h"

#include <cerrno>

#include "cobaltine/cobaltine.h"
#include "cobaltine/structs/key_text.h"
#include "cobaltine/util/store_paths.h"
#include "foundation/util/file.h"

namespace cobaltine {

using cross_def::Value;
using cust_error::Error;

namespace {

Error KeyError(std::string_view what, std::string_view key) {
  return Error::Plain(std::string(what) + " \"" + std::string(key) + "\"");
}

}  // namespace

// Maps merge key by key and other values replace what is there: {a:{x:1,y:2}} with {a:{y:3}} gives
// {a:{x:1,y:3}}. An error can leave doc partly changed, so callers should pass a copy.
Error UpdateFields(cross_def::Map& doc, const cross_def::Map& fields, bool strict) {
  for (const auto& [k, v] : fields) {
    auto it = doc.find(k);
    if (const cross_def::Map* sub = v.AsMap()) {
      if (it == doc.end()) {
        if (strict) return KeyError("invalid key name", k);
        doc.emplace(k, v);
      } else if (const cross_def::Map* have = it->second.AsMap()) {
        // Merges into a copy, so a strict error deeper down leaves this nested map untouched.
        cross_def::Map merged = *have;
        if (Error err = UpdateFields(merged, *sub, strict)) return err;
        it->second = Value(std::move(merged));
      } else {
        if (strict) return KeyError("invalid filed type", k);
        it->second = v;
      }
      continue;
    }
    if (it == doc.end()) {
      if (strict) return KeyError("invalid key name", k);
      doc.emplace(k, v);
    } else {
      it->second = v;
    }
  }
  return {};
}

Error UpdateT::Update() {
  if (store_ == nullptr) return IncorrectBaseNotOpened;
  if (!fieldset_) return NoFieldSet;
  auto rel = NormalizeCollection(to_);
  if (!rel.ok()) return rel.error();
  const OptionsInstT options = store_->Options().CalcOption(*rel);
  const std::string folder = JoinPath(store_->Path(), *rel);
  if (Error err = filter_.Prepare()) return err;

  // Keeps the listed names alive while names points into them.
  ListingT listing;
  const std::vector<std::string>* names = &pk_;
  if (!pk_.empty()) {
    for (const std::string& key : pk_) {
      if (Error err = CheckKey(key)) return err;
    }
  } else {
    auto l = store_->Names(folder);
    if (!l.ok()) return l.error();
    listing = std::move(*l);
    names = listing.get();
  }

  // A field set holding the key entry names the document's new key.
  std::optional<std::string> new_key;
  // One new key fits one document: once the first has moved there, a second match fails as taken.
  if (auto it = fieldset_->find(options.PK); !options.PK.empty() && it != fieldset_->end()) {
    auto text = KeyText(it->second);
    if (!text.ok()) return text.error();
    if (Error err = CheckKey(*text)) return err;
    new_key = std::move(*text);
  }

  const std::string prefix = folder + "/";
  for (const std::string& name : *names) {
    const std::string file = prefix + name;
    auto mode = FileMode(file);
    if (!mode.ok()) return mode.error();
    // Mode 0444 has no write bit and is refused before reading; 0644 & 0222 leaves 0200 and
    // passes.
    if ((*mode & 0222) == 0) return FsError("open", file, EACCES);
    auto doc = store_->ReadDocument(file, options);
    if (!doc.ok()) return doc.error();
    if (!filter_.Passes(**doc)) continue;

    const std::string& final_name = new_key ? *new_key : name;
    const bool moves = final_name != name;
    // Also used after the write, because the name may be taken between the check and the create.
    const Error taken = Error::Plain("pk " + final_name + " value already exist", ErrExist);
    if (moves) {
      auto exists = util::IsExistsFile(prefix + final_name);
      if (!exists.ok()) return exists.error();
      if (*exists) return taken;
    }
    cross_def::Map copy = **doc;
    if (Error err = UpdateFields(copy, *fieldset_, strict_)) return err;
    auto work = std::make_shared<const cross_def::Map>(std::move(copy));

    // Triggers run before anything moves, so a cancel leaves the document
    // where and as it was.
    for (const auto& [pattern, trigger] : store_->Options().TriggerUpdate) {
      if (!trigger || !TriggerMatches(pattern, prefix)) continue;
      TriggerResultT r = trigger->F(*store_, to_, work, options);
      if (r.err) return r.err;
      // A cancel ends the whole run without an error, so the remaining names are not visited.
      if (r.cancel) return {};
      if (r.replacement) work = std::move(r.replacement);
    }
    auto bytes = store_->EncodeDocument(work, options);
    if (!bytes.ok()) return bytes.error();
    // A move creates the new name and passes the old one along; otherwise the document is replaced
    // in place.
    Error err = store_->WriteDocument(folder, final_name, std::move(*bytes),
                                      moves ? PlaceT::kCreate : PlaceT::kReplace,
                                      moves ? std::string_view(name) : std::string_view());
    if (err && moves && cust_error::Is(err, ErrExist)) return taken;
    if (err) return err;
  }
  return {};
}

}  // namespace cobaltine
