/*
 * Builds a constant expression tree from scanned tokens. Parse reads one expression and then
 * insists on the end of the text. ParseExpr alternates operands and operators and joins them by
 * precedence; ParseOperand makes a leaf from one token or, at an opening parenthesis, calls
 * ParseExpr one level deeper. The token that ends an expression is pushed back for the caller to
 * judge. Nodes carry their depth, which is checked as they are joined or grouped, and the first
 * error ends the parse.
 */
#include "cobaltine/conditions/parser.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "cobaltine/conditions/pattern.h"

namespace cobaltine {
namespace {

using cust_error::Error;
using cust_error::Result;

Error TooDeep() {
  return Error::Plain("condition nested too deeply (more than " +
                      std::to_string(kMaxConditionDepth) + " levels)");
}

Error Unexpected(const ScannedToken& t) {
  return Error::Plain("Parsing error: tok=" + std::string(String(t.tok)) + ", lit=" + t.lit);
}

// Looks through groups, so that the pattern in !~ ("x") is still found as a literal. A loop does
// it without using stack for nested groups.
const Expr& Unparen(const Expr& e) {
  const Expr* p = &e;
  while (const auto* g = std::get_if<ParenExpr>(p)) p = g->Expr.get();
  return *p;
}

// A list literal, read as JSON so that escapes in its texts are interpreted.
Result<ExprPtr> ParseList(const std::string& lit) {
  // The token text comes without its brackets, so they are put back. With exceptions off,
  // malformed text gives a discarded value, and "1, 2," ends in the same error as an empty list.
  const auto list = nlohmann::json::parse("[" + lit + "]", nullptr, /*allow_exceptions=*/false);
  if (list.is_discarded() || !list.is_array() || list.empty()) {
    return Error::Plain("Empty Slice not castable");
  }
  // The replace handler makes dump substitute invalid UTF-8 instead of throwing.
  const auto unknown = [](const nlohmann::json& el) {
    return Error::Plain("Slice of unknow type " +
                        el.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + " " +
                        el.type_name());
  };
  // The first element fixes the type of the list; the first later one that differs is named in the
  // error, as "x" is in [1, "x"].
  if (list.front().is_number()) {
    SliceNumberLiteral out;
    out.Val.reserve(list.size());
    for (const auto& el : list) {
      // Must be tested before is_number_integer, which is true for unsigned values too; read as
      // int64, those above its maximum would be lost.
      if (el.is_number_unsigned()) {
        out.Val.push_back(Number::Uint(el.get<uint64_t>()));
      } else if (el.is_number_integer()) {
        out.Val.push_back(Number::Int(el.get<int64_t>()));
      } else if (el.is_number_float() && std::isfinite(el.get<double>())) {
        out.Val.push_back(Number::Double(el.get<double>()));
      } else {
        return unknown(el);
      }
    }
    return std::make_unique<const Expr>(std::move(out));
  }
  if (list.front().is_string()) {
    SliceStringLiteral out;
    out.Val.reserve(list.size());
    for (const auto& el : list) {
      if (!el.is_string()) return unknown(el);
      out.Val.push_back(el.get<std::string>());
    }
    return std::make_unique<const Expr>(std::move(out));
  }
  return unknown(list.front());
}

}  // namespace

// One slot is enough: ParseExpr pushes back a single token as it finishes, and its caller reads
// next through here.
ScannedToken Parser::Next() {
  if (pushed_) {
    ScannedToken t = std::move(*pushed_);
    pushed_.reset();
    return t;
  }
  return scanner_.Scan();
}

Result<ExprPtr> Parser::Parse() {
  auto root = ParseExpr(1);
  if (!root.ok()) return root.error();
  const ScannedToken rest = Next();
  if (rest.tok != Token::EOF_) return Unexpected(rest);  // not silently cut
  return std::move(root->expr);
}

// Operands and operators are read left to right onto two stacks; an operator
// joins the operands above it once a weaker or equal-level operator follows,
// so no recursion is spent on long chains.
Result<Parser::Node> Parser::ParseExpr(int depth) {
  // At the top of the loop there is one operand more than there are operators, and operators never
  // get weaker towards the top of the stack. For a AND b OR c, the OR forces AND(a, b) to be
  // joined first; for a AND b AND c, the second AND waits on the stack.
  std::vector<Node> operands;
  std::vector<Token> ops;
  const auto reduce = [&]() -> Error {
    Node rhs = std::move(operands.back());
    operands.pop_back();
    Node lhs = std::move(operands.back());
    operands.pop_back();
    const Token op = ops.back();
    ops.pop_back();
    const int d = 1 + std::max(lhs.depth, rhs.depth);
    if (d > kMaxConditionDepth) return TooDeep();
    BinaryExpr b{op, std::move(lhs.expr), std::move(rhs.expr), nullptr};
    // Only a literal on the right can be compiled ahead; for other operands Pattern stays null.
    if (op == Token::EREG || op == Token::NEREG) {
      if (const auto* s = std::get_if<StringLiteral>(&Unparen(*b.RHS))) {
        auto re = CompilePattern(s->Val);
        if (!re.ok()) return re.error();
        b.Pattern = std::move(*re);
      }
    }
    operands.push_back({std::make_unique<const Expr>(std::move(b)), d});
    // A default Error tests false, which the callers of reduce take as success.
    return Error();
  };

  auto first = ParseOperand(depth);
  if (!first.ok()) return first.error();
  operands.push_back(std::move(*first));
  for (;;) {
    ScannedToken t = Next();
    // An illegal token where an operator belongs gets this message; one in place of an operand is
    // reported by ParseOperand through Unexpected.
    if (t.tok == Token::ILLEGAL) return Error::Plain("ILLEGAL " + t.lit);
    if (!IsOperator(t.tok)) {
      Unread(std::move(t));
      break;
    }
    // Strictly stronger operators on the stack are joined first; an equal
    // one waits, which groups a level to the right.
    while (!ops.empty() && Precedence(ops.back()) > Precedence(t.tok)) {
      if (Error err = reduce()) return err;
    }
    ops.push_back(t.tok);
    // Pending operators all end up on one path, so a long chain is refused
    // here rather than after reading the rest of a huge text.
    if (ops.size() > static_cast<size_t>(kMaxConditionDepth)) return TooDeep();
    auto operand = ParseOperand(depth);
    if (!operand.ok()) return operand.error();
    operands.push_back(std::move(*operand));
  }
  // Joining from the top takes the strongest operators first and pairs equal ones from the right,
  // giving AND(a, AND(b, c)).
  while (!ops.empty()) {
    if (Error err = reduce()) return err;
  }
  return std::move(operands.back());
}

Result<Parser::Node> Parser::ParseOperand(int depth) {
  ScannedToken t = Next();
  switch (t.tok) {
    case Token::IDENT:
      return Node{std::make_unique<const Expr>(VarRef{std::move(t.lit)}), 0};
    case Token::NUMBER: {
      const auto n = Number::Parse(t.lit);
      // A token can look like a number and still not read, such as 0x or 1e400.
      if (!n) return Error::Plain("Unable to parse number");
      return Node{std::make_unique<const Expr>(NumberLiteral{*n}), 0};
    }
    case Token::STRING:
      // Quotes or slashes dropped; escapes are left as written.
      return Node{std::make_unique<const Expr>(StringLiteral{t.lit.substr(1, t.lit.size() - 2)}),
                  0};
    case Token::TRUE:
    case Token::FALSE:
      return Node{std::make_unique<const Expr>(BooleanLiteral{t.tok == Token::TRUE}), 0};
    case Token::ARRAY: {
      auto list = ParseList(t.lit);
      if (!list.ok()) return list.error();
      return Node{std::move(*list), 0};
    }
    case Token::LPAREN: {
      // Checked before recursing, so a long run of opening parentheses stops at the limit instead
      // of using up the stack.
      if (depth >= kMaxConditionDepth) return TooDeep();
      auto inner = ParseExpr(depth + 1);
      if (!inner.ok()) return inner.error();
      if (Next().tok != Token::RPAREN) return Error::Plain("Missing )");
      // The group adds a level to whatever it holds. The check above counts open groups only, so a
      // long chain inside one has to be caught here.
      const int d = inner->depth + 1;
      if (d > kMaxConditionDepth) return TooDeep();
      return Node{std::make_unique<const Expr>(ParenExpr{std::move(inner->expr)}), d};
    }
    default:
      return Unexpected(t);
  }
}

}  // namespace cobaltine
