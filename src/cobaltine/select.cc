/*
 * Turns a select request into records. Select settles the options and the names, cuts the names to
 * a window, and only then reads documents, so names outside the window cost no read. Filter and
 * field choice come after the window, so Top(2) may return fewer than two records even if later
 * documents would match.
 */
#include "cobaltine/select.h"

#include <algorithm>

#include "cobaltine/cobaltine.h"
#include "cobaltine/util/store_paths.h"

namespace cobaltine {

using cust_error::Error;

cust_error::Result<Recs> SelectT::Select() {
  if (store_ == nullptr) return SelectIsClosed;
  auto rel = NormalizeCollection(from_);
  if (!rel.ok()) return rel.error();
  const OptionsInstT options = store_->Options().CalcOption(*rel);
  const std::string folder = JoinPath(store_->Path(), *rel);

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
  if (Error err = filter_.Prepare()) return err;

  const size_t n = names->size();
  // A negative skip becomes 0 before the cast, which would otherwise turn it into a huge number.
  const size_t skip = static_cast<size_t>(std::max(skip_, 0));
  size_t begin = 0;
  size_t end = n;
  if (last_ > 0) {
    // With n = 4, skip 1 and last 2, end is 3 and begin is 1.
    end = n - std::min(skip, n);
    begin = end - std::min(static_cast<size_t>(last_), end);
  } else if (top_ > 0) {
    // Clamped to n, so that n - begin cannot wrap around below zero.
    begin = std::min(skip, n);
    end = begin + std::min(static_cast<size_t>(top_), n - begin);
  }

  Recs out;
  out.reserve(end - begin);
  // One path buffer for the whole walk: no allocation per document once it
  // has grown to the longest name.
  std::string file = folder + "/";
  const size_t base = file.size();
  for (size_t i = begin; i < end; ++i) {
    const std::string& name = (*names)[i];
    file.resize(base);
    file += name;
    auto doc = store_->ReadDocument(file, options);
    if (!doc.ok()) return doc.error();
    if (!filter_.Passes(**doc)) continue;
    if (fields_.empty()) {
      out.push_back(RecT{name, std::move(*doc)});
      continue;
    }
    cross_def::Map narrowed;
    for (const std::string& f : fields_) {
      if (auto it = (*doc)->find(f); it != (*doc)->end()) narrowed.insert(*it);
    }
    if (narrowed.empty()) continue;
    out.push_back(RecT{name, std::make_shared<const cross_def::Map>(std::move(narrowed))});
  }
  return out;
}

}  // namespace cobaltine
