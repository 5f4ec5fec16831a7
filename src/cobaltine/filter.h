// The document filter of a select, update or removal: a condition text,
// parsed once per request, and/or a predicate.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cobaltine/conditions/condition.h"
#include "foundation/cross_def/value.h"
#include "foundation/cust_error/error.h"

namespace cobaltine {

using WhereFuncT = std::function<bool(const cross_def::Map&)>;

class FilterT {
 public:
  void SetWhere(std::string_view text) { where_ = std::string(text); }
  void SetWhereFunc(WhereFuncT fn) { where_func_ = std::move(fn); }

  bool Any() const { return !where_.empty() || where_func_ != nullptr; }

  // Parses the condition text, once per request; a text that does not parse
  // is the request's error.
  cust_error::Error Prepare();

  // Passes by default; the predicate's answer when set, replaced by the
  // condition's when set. A condition that fails to evaluate is a no.
  bool Passes(const cross_def::Map& doc) const;

 private:
  std::string where_;
  WhereFuncT where_func_;
  std::optional<Condition> condition_;
};

}  // namespace cobaltine
