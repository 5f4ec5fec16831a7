// Parser: condition text to tree. Comparisons bind tighter than AND and NAND,
// which bind tighter than OR and XOR; operators of one level group to the
// right (a AND b AND c is AND(a, AND(b, c))). The whole text must be one
// condition. Patterns of =~ and !~ literals are compiled here, once.
#pragma once

#include <optional>
#include <string_view>

#include "cobaltine/conditions/ast.h"
#include "cobaltine/conditions/scanner.h"
#include "foundation/cust_error/result.h"

namespace cobaltine {

// Deepest tree accepted (binary nodes and groups on one path). Bounds the
// recursion of parsing, evaluation, printing and destruction, so hostile
// texts cannot exhaust the stack.
inline constexpr int kMaxConditionDepth = 256;

class Parser {
 public:
  // `text` must outlive the parser (the tree does not refer to it).
  explicit Parser(std::string_view text) : scanner_(text) {}

  // Parses the whole text; use each parser once.
  cust_error::Result<ExprPtr> Parse();

 private:
  struct Node {
    ExprPtr expr;
    int depth = 0;
  };

  cust_error::Result<Node> ParseExpr(int depth);
  cust_error::Result<Node> ParseOperand(int depth);
  ScannedToken Next();
  void Unread(ScannedToken t) { pushed_ = std::move(t); }

  Scanner scanner_;
  std::optional<ScannedToken> pushed_;
};

}  // namespace cobaltine
