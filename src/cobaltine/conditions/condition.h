// Condition: what a select, update or remove keeps after parsing its
// condition text once. Cheap to copy; the tree is shared and immutable, so
// one condition may be matched from many threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cobaltine/conditions/ast.h"
#include "foundation/cross_def/value.h"
#include "foundation/cust_error/result.h"

namespace cobaltine {

class Condition {
 public:
  explicit Condition(std::shared_ptr<const Expr> root) : root_(std::move(root)) {}

  const Expr& Root() const { return *root_; }

  // True when the document passes. An error (a missing entry, operands of
  // the wrong kind) means the document does not pass.
  cust_error::Result<bool> Match(const cross_def::Map& doc) const;
  // Match with a failed evaluation counted as no, as the store's requests do.
  bool Passes(const cross_def::Map& doc) const {
    const auto r = Match(doc);
    return r.ok() && *r;
  }

  // The printed form of the tree.
  std::string String() const;

 private:
  std::shared_ptr<const Expr> root_;
};

// Parses `text` as one whole condition; fails with the parser's error.
cust_error::Result<Condition> ParseCondition(std::string_view text);

}  // namespace cobaltine
