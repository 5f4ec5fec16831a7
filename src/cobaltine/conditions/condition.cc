/*
 * Joins the parser to the evaluator: parsing yields the tree that a Condition and its copies
 * share, and matching runs that tree over one document at a time.
 */
#include "cobaltine/conditions/condition.h"

#include "cobaltine/conditions/evaluator.h"
#include "cobaltine/conditions/parser.h"

namespace cobaltine {

cust_error::Result<bool> Condition::Match(const cross_def::Map& doc) const {
  return Evaluate(root_.get(), doc);
}

std::string Condition::String() const { return cobaltine::String(*root_); }

cust_error::Result<Condition> ParseCondition(std::string_view text) {
  auto root = Parser(text).Parse();
  if (!root.ok()) return root.error();
  return Condition(std::shared_ptr<const Expr>(std::move(*root)));
}

}  // namespace cobaltine
