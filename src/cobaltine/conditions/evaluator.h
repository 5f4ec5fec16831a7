// Evaluator: a parsed condition over one document's top-level entries. Reads
// the tree and the document only; both may be shared with other threads.
#pragma once

#include "cobaltine/conditions/ast.h"
#include "foundation/cross_def/value.h"
#include "foundation/cust_error/result.h"

namespace cobaltine {

// True when the condition holds. Both sides of every operator are evaluated
// and the first error met is the result; a caller counts a document whose
// evaluation fails as not passing.
cust_error::Result<bool> Evaluate(const Expr* expr, const cross_def::Map& doc);

}  // namespace cobaltine
