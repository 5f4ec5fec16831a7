// The tree of a parsed condition and its printed form. A tree is immutable
// once parsed and may be evaluated by many threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cobaltine/conditions/number.h"
#include "cobaltine/conditions/token.h"

namespace re2 {
class RE2;
}

namespace cobaltine {

struct Expr;
using ExprPtr = std::unique_ptr<const Expr>;

struct BinaryExpr {
  Token Op = Token::ILLEGAL;
  ExprPtr LHS;
  ExprPtr RHS;
  // For =~ and !~ with a literal pattern: the pattern, compiled at parse time.
  std::shared_ptr<const re2::RE2> Pattern;
};

// A parenthesised group, kept so that the printed form shows it.
struct ParenExpr {
  ExprPtr Expr;
};

// A document entry, by its whole top-level key ("a.b" is one key).
struct VarRef {
  std::string Val;
};

struct StringLiteral {
  std::string Val;
};

struct NumberLiteral {
  Number Val;
};

struct BooleanLiteral {
  bool Val = false;
};

struct SliceStringLiteral {
  std::vector<std::string> Val;
};

struct SliceNumberLiteral {
  std::vector<Number> Val;
};

using ExprVariant = std::variant<BinaryExpr, ParenExpr, VarRef, StringLiteral, NumberLiteral,
                                 BooleanLiteral, SliceStringLiteral, SliceNumberLiteral>;

struct Expr : ExprVariant {
  using ExprVariant::ExprVariant;
};

// The printed form used inside error texts: "%s %s %s" for a binary node,
// "(%s)" for a group, numbers with three decimals, texts quoted.
std::string String(const Expr& e);

// Double quotes around `s`, with line feed, backslash and double quote escaped.
std::string Quote(std::string_view s);

// `s` itself when it is non-empty and only of a-z, A-Z, "_" and "."; otherwise Quote(s).
std::string QuoteIdent(std::string_view s);

}  // namespace cobaltine
