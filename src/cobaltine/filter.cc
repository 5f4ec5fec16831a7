/*
 * Parses the condition text into a reusable condition, then decides document by document whether
 * it passes.
 */
#include "cobaltine/filter.h"

namespace cobaltine {

cust_error::Error FilterT::Prepare() {
  // Cleared first, so a failed parse or empty text leaves no earlier condition for Passes.
  condition_.reset();
  if (where_.empty()) return {};
  auto parsed = ParseCondition(where_);
  if (!parsed.ok()) return parsed.error();
  condition_.emplace(std::move(*parsed));
  return {};
}

bool FilterT::Passes(const cross_def::Map& doc) const {
  bool pass = true;
  if (where_func_) pass = where_func_(doc);
  if (condition_) {
    auto matched = condition_->Match(doc);
    pass = matched.ok() && *matched;
  }
  return pass;
}

}  // namespace cobaltine
